// The test server's own reading of directory archives and their file
// lists, written apart from the client (OpenSSL's SipHash, zlib and
// nlohmann straight), so that a fault shared by the client's writer and
// reader cannot hide. Checks everything the format fixes: element sizes,
// the fixed metadata the client writes, children in byte order of their
// names, and every goodbye table (hashes, offsets, sizes, tail, and the
// breadth-first binary-search-tree layout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testkit::pbsfmt {

struct PxarItem {
  std::string path;  // "/a/b", bytes as stored
  bool dir = false;
  uint64_t size = 0;    // payload length
  uint64_t offset = 0;  // payload start in the archive
  int64_t mtime = 0;
};

// SipHash-2-4 of name under the archive key, through OpenSSL.
uint64_t PxarHash(std::string_view name);

// Every directory and file of a whole archive in archive order, or nullopt
// with *why.
std::optional<std::vector<PxarItem>> ParsePxar(std::string_view archive, std::string* why);

struct FileListItem {
  std::string path;
  bool dir = false;
  int64_t size = 0;
  uint64_t off = 0, len = 0;
  bool has_off = false, has_len = false;
};

// A stored file list blob; *is_null for the JSON null.
std::optional<std::vector<FileListItem>> ParseFileList(std::string_view blob, bool* is_null, std::string* why);

// Whether a file list describes an archive exactly: same entries in the
// same order (paths with bytes that are not UTF-8 carry U+FFFD instead),
// directories without Off and Len, files with Off and with Len unless empty.
bool FileListMatches(const std::vector<FileListItem>& list, const std::vector<PxarItem>& archive, std::string* why);

}  // namespace corvid::testkit::pbsfmt
