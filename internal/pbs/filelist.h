// The file list kept beside each directory archive: every directory and
// file with its size and, for files, the byte range of the content inside
// the archive. Stored as a plain blob whose payload is the gzip of a JSON
// array (null when there are no entries) and a line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pbs/codec.h"
#include "pbs/pxar.h"

namespace corvid::pbs {

// Largest decompressed list the reader takes (about ten million entries).
inline constexpr size_t kMaxFileListJson = 1u << 30;

// "docs.pxar.didx" -> "docs"; a name without that ending is kept.
std::string ArchiveBaseName(std::string_view archive);
// base + ".pxarlist.blob".
std::string FileListBlobName(std::string_view base);

// The blob payload of a list.
Result<std::string> EncodeFileList(const std::vector<PxarEntry>& entries);
// A stored list blob back: no list for the JSON null; an error for a blob,
// gzip stream or document that is damaged, a list bigger than
// kMaxFileListJson, or an entry whose range runs past 2^64.
Result<std::optional<std::vector<PxarEntry>>> DecodeFileList(std::string_view blob, ZstdDecoder& decoder,
                                                             size_t limit = kMaxFileListJson);

}  // namespace corvid::pbs
