// The file list kept beside each directory archive: every directory and
// file with its size and, for files, the byte range of the content inside
// the archive. Its payload is the gzip of a JSON array (null when there are
// no entries) and a line feed, stored in one of two forms:
//
//   <base>.pxarlist.blob  a blob, while it fits the server's blob limit;
//   <base>.pxarlist.didx  otherwise the same payload cut into chunks under
//                         a dynamic index: the server takes any size there,
//                         but only under a name ending in ".didx".
//
// On a vault that encrypts, the blob is an encrypted blob and the chunks are
// encrypted chunks (crypt mode "encrypt" in the manifest), since the list
// holds every path and size in clear. Readers take whichever form and
// crypt mode the snapshot's manifest lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pbs/codec.h"
#include "pbs/crypt.h"
#include "pbs/pxar.h"

namespace corvid::pbs {

// Most decompressed bytes the reader takes (about ten million entries).
inline constexpr size_t kMaxFileListJson = 1u << 30;
// Longest JSON text of one entry.
inline constexpr size_t kMaxFileListElement = 4u << 20;

// A list kept whole costs memory per entry and per path byte, so both are
// capped in proportion to the stored list: at most one entry per stored
// byte (real lists take 2.5 bytes or more per entry, even with sequential
// names) and 128 path bytes per stored byte (files below a 2 KiB deep
// prefix take about 120), each plus a floor for small lists. Readers that
// handle entries one at a time are not capped.
inline constexpr uint64_t kFileListEntriesFloor = 1u << 16;
inline constexpr uint64_t kFileListPathBytesPerByte = 128;
inline constexpr uint64_t kFileListPathBytesFloor = 16u << 20;

// The ending of a directory archive's name (a pxar stream in a dynamic index).
inline constexpr std::string_view kDirArchiveSuffix = ".pxar.didx";
// "docs.pxar.didx" -> "docs"; a name without that ending is kept.
std::string ArchiveBaseName(std::string_view archive);
// base + ".pxarlist.blob" and base + ".pxarlist.didx".
std::string FileListBlobName(std::string_view base);
std::string FileListIndexName(std::string_view base);

// The payload of a list.
Result<std::string> EncodeFileList(const std::vector<PxarEntry>& entries);

// Gets each entry as it is decoded.
using FileListEntryFn = std::function<Result<void>(PxarEntry&& entry)>;

// Decodes a list payload given in pieces, in order, without keeping the
// decompressed text: memory stays at one entry's text besides what fn
// keeps. Errors: a damaged gzip stream or document, more than limit
// decompressed bytes, an entry longer than kMaxFileListElement, or one
// whose range runs past 2^64.
class FileListDecoder : public Writer {
 public:
  explicit FileListDecoder(FileListEntryFn fn, size_t limit = kMaxFileListJson);
  ~FileListDecoder() override;
  FileListDecoder(const FileListDecoder&) = delete;
  FileListDecoder& operator=(const FileListDecoder&) = delete;

  Result<void> Write(std::string_view gz) override;
  // After the last piece: true for a list, false for the JSON null.
  Result<bool> Finish();

 private:
  Result<void> scan(std::string_view text);
  Result<void> element();

  enum class State { kTop, kNull, kFirst, kNext, kElement, kTrail };

  FileListEntryFn fn_;
  size_t limit_;
  struct Inflater;
  std::unique_ptr<Inflater> z_;
  State state_ = State::kTop;
  size_t null_seen_ = 0;
  bool is_null_ = false;
  std::string elem_;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The payload of a stored list blob: plain or Zstandard-compressed, or,
// with keys, encrypted. Errors: "Blob zu kurz (%d Bytes)",
// "Blob: unbekannte/verschlüsselte Magic" (an encrypted blob without keys),
// the decoder's, and the decryption's.
Result<std::string> FileListPayload(std::string_view blob, ZstdDecoder& decoder, const CryptKeys* keys = nullptr);

// A whole stored list blob: no list for the JSON null; the caps above are
// measured against the blob's length.
Result<std::optional<std::vector<PxarEntry>>> DecodeFileList(std::string_view blob, ZstdDecoder& decoder,
                                                             size_t limit = kMaxFileListJson,
                                                             const CryptKeys* keys = nullptr);

}  // namespace corvid::pbs
