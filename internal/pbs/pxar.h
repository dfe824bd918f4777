// The pxar archive format of directory backups, as far as this client
// writes and reads it: directories and regular files with a reduced set of
// metadata, in the element order and with the goodbye lookup tables the
// format prescribes, plus the file list the system keeps beside each
// archive. All integers are little-endian; every element starts with a
// 16-byte header (type, size including the header).
//
//   archive   = ENTRY(root) child* GOODBYE
//   file      = FILENAME ENTRY PAYLOAD
//   directory = FILENAME ENTRY child* GOODBYE
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "json/json.h"

namespace corvid::pbs {

// Element types and the name-hash key: SipHash-2-4 values of the format
// (the types hash "__PROXMOX_FORMAT_<NAME>__" under the key).
inline constexpr uint64_t kPxarHashKey0 = 0x83ac3f1cfbb450dbull;
inline constexpr uint64_t kPxarHashKey1 = 0xaa4f1b6879369fbdull;
inline constexpr uint64_t kPxarEntry = 0xd5956474e588acefull;
inline constexpr uint64_t kPxarFilename = 0x16701121063917b3ull;
inline constexpr uint64_t kPxarPayload = 0x28147a1b0b7c1a25ull;
inline constexpr uint64_t kPxarGoodbye = 0x2fec4fa642d5731dull;
inline constexpr uint64_t kPxarGoodbyeTail = 0xef5eed5b753e1555ull;

inline constexpr size_t kPxarHeaderSize = 16;
inline constexpr size_t kPxarEntrySize = 56;
inline constexpr size_t kPxarGoodbyeItemSize = 24;
inline constexpr uint64_t kPxarModeTypeMask = 0170000;
inline constexpr uint64_t kPxarModeDir = 0040000;
inline constexpr uint64_t kPxarModeFile = 0100000;

// Reading limits for damaged or hostile archives: a longer name or a
// deeper nesting ends the walk with an error instead of exhausting memory,
// stack or descriptors.
inline constexpr size_t kPxarMaxNameLength = 4095;
inline constexpr size_t kPxarMaxDepth = 1024;

// SipHash-2-4 of a name under the format's key: the goodbye table's hash.
uint64_t PxarNameHash(std::string_view name);

// One directory or file of an archive, as the file list keeps it.
struct PxarEntry {
  std::string Path{};  // "/" first, "/" between names; the root has none
  bool IsDir = false;
  int64_t Size = 0;  // file size; 0 for directories
  uint64_t Off = 0;  // archive offset of the first content byte
  uint64_t Len = 0;  // content length (Size for files)

  friend bool operator==(const PxarEntry&, const PxarEntry&) = default;
  static constexpr auto JsonFields() {
    using S = PxarEntry;
    return std::tuple(json::Field("Path", &S::Path), json::Field("IsDir", &S::IsDir), json::Field("Size", &S::Size),
                      json::OmitEmpty("Off", &S::Off), json::OmitEmpty("Len", &S::Len));
  }
};

// A goodbye table entry in the making: child name hash, start, length.
struct GoodbyeItem {
  uint64_t hash = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
};

// Sorted items (ascending hash) laid out as a complete binary search tree
// stored breadth-first: the children of slot i are slots 2i+1 and 2i+2.
std::vector<GoodbyeItem> caMakeBst(const std::vector<GoodbyeItem>& sorted);

// --- writing ---

// Receives every piece of the archive in order and must copy what it keeps
// (the writer reuses its buffers). An error stops the writer at once and
// becomes its result.
using PxarOutput = std::function<Result<void>(std::string_view piece)>;

// Writes the archive of one directory tree.
//
// Every directory is opened relative to its parent and every file relative
// to its directory, with O_NOFOLLOW (files also O_NONBLOCK) and a check of
// the opened object's type: an entry swapped for a symbolic link, FIFO or
// device between listing and reading is skipped like one found at listing,
// so the walk never leaves the tree and never blocks. Files keep the size
// they had when opened (a shrunken one is padded with zeros, a grown one
// cut), so headers, goodbye tables and the file list always agree.
class PxarWriter {
 public:
  explicit PxarWriter(PxarOutput out) : out_(std::move(out)) {}

  // Lets file contents be read straight into the consumer's memory instead
  // of being handed to the output function: room(want) gives where up to
  // want bytes may land (at least 1 byte), and filled(n) says that the
  // first n bytes there are the archive's next bytes. Everything else still
  // goes through the output function.
  struct DirectOutput {
    std::function<std::pair<char*, size_t>(size_t want)> room;
    std::function<Result<void>(size_t n)> filled;
  };
  void SetDirectOutput(DirectOutput direct) { direct_ = std::move(direct); }

  // The whole archive of folder (a symbolic link given as folder itself is
  // followed). File system errors come back as the system's error naming
  // the path; the first one ends the archive. With only (an archive path,
  // "/a/b") the archive holds just that entry and the folders on its way.
  Result<void> WriteTree(const std::string& folder, const std::string& only = "");

  // Bytes given to the output so far.
  uint64_t pos() const { return pos_; }
  // The file list collected so far.
  const std::vector<PxarEntry>& entries() const { return entries_; }
  std::vector<PxarEntry> TakeEntries() { return std::move(entries_); }
  // Entries left out because the archive cannot hold their names (empty,
  // or with "/" or NUL, which readers refuse): such a name is no path
  // component, so the entry cannot be opened as itself either. Only a
  // damaged or foreign file system lists one.
  int64_t unstorable() const { return unstorable_; }

  static constexpr size_t kReadPiece = 256u << 10;

 private:
  Result<void> emit(std::string_view data);
  void appendEntry(std::string& out, uint64_t mode, int64_t mtime) const;
  void appendFilename(std::string& out, std::string_view name) const;
  Result<void> writeDir(int fd, const std::string& disk_path, std::string_view name, const std::string& archive_path,
                        bool root);
  // false: the entry turned out not to be a regular file and was skipped.
  Result<bool> writeFile(int dir_fd, const std::string& disk_path, std::string_view name,
                         const std::string& archive_path);

  PxarOutput out_;
  DirectOutput direct_;
  std::string only_;
  uint64_t pos_ = 0;
  int64_t unstorable_ = 0;
  std::vector<PxarEntry> entries_;
  std::string header_;
  std::unique_ptr<char[]> buf_;
  // Files are opened without updating their access time while the
  // system allows it (owner or CAP_FOWNER); after the first refusal not
  // asked again.
  bool noatime_ = true;
};

// Sum of the sizes of the regular files below folder (symbolic links not
// followed; what cannot be read is left out): the progress total of a
// directory backup.
int64_t TreeDataSize(const std::string& folder);

// --- reading ---

// Accepts an archive path ("/docs/a.txt") for extraction.
using PxarFilter = std::function<bool(const std::string& archive_path)>;

// Recreates the folders and files of a pxar stream below target (created,
// 0700, when missing). With a filter only accepted files are written, and
// only the folders that hold them are created; without one every folder is
// created, empty ones included. No metadata of the archive is applied: new
// folders get 0700 and new files 0600.
//
// Nothing is ever written outside target: every name is checked to be one
// path component (a name with "/" or NUL, "", "." or ".." ends the walk with
// an error), folders are entered with O_NOFOLLOW one at a time (a symbolic
// link planted in the target is an error, never followed), and each file is
// written under a temporary name and renamed over whatever was there, so a
// planted link, FIFO or hard link at its name is replaced, not written
// through.
Result<void> ExtractPxarInto(Reader& stream, const std::string& target, const PxarFilter& filter = {});

// One entry as a raw walk meets it, valid only during the call.
struct PxarWalked {
  const std::vector<std::string>& Names;  // from the archive's root, its own last; as stored
  std::string_view Path{};
  bool IsDir = false;
  uint64_t Mode = 0;  // type and permission bits of the archive
  int64_t Mtime = 0;  // modification time, Unix seconds
  uint64_t Size = 0;
};
// content reads exactly the file's Size bytes (nothing for a folder); what
// fn leaves unread is skipped.
using PxarWalkFn = std::function<Result<void>(const PxarWalked& entry, Reader& content)>;

// Every entry of the stream in archive order, with its metadata. Names are
// handed over unchecked (only backslashes become "_"; length and nesting
// stay bounded): an empty, ".", ".." or "/" name is the caller's to make a
// safe path component of, never to use as it is.
Result<void> WalkPxarRaw(Reader& stream, const PxarWalkFn& fn);

// One entry as a listing meets it; Path is valid only during the call.
struct PxarListed {
  std::string_view Path{};
  bool IsDir = false;
  int64_t Size = 0;
};
using PxarListFn = std::function<Result<void>(const PxarListed& entry)>;

// Path, kind and size of every entry, in archive order (a directory before
// its contents), handed to fn as they are read; an error from fn ends the
// walk with it. Memory stays at one path whatever the archive holds.
Result<void> ListPxarPaths(Reader& stream, const PxarListFn& fn);

// The same entries as a list (Off and Len stay 0). Every entry keeps its
// whole path, so their total is capped: kPxarListPathBytesPerByte times the
// archive bytes read so far, plus kPxarListPathBytesFloor (a real tree
// stays far below; a small archive of deep, long names would otherwise
// expand to gigabytes).
inline constexpr uint64_t kPxarListPathBytesPerByte = 64;
inline constexpr uint64_t kPxarListPathBytesFloor = 16u << 20;
Result<std::vector<PxarEntry>> ListPxarPaths(Reader& stream);

}  // namespace corvid::pbs
