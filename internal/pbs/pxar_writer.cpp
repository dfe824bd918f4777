// Writing pxar archives: a depth-first walk that emits each directory's
// ENTRY, its children in byte order of their names, and its goodbye table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/codec.h"
#include "pbs/pxar.h"
#include "pbs/restore_target.h"

namespace corvid::pbs {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int openAt(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

enum class Kind { kDir, kFile, kOther };

struct Listed {
  std::string name;
  Kind kind;
};

// The names in a directory, sorted by bytes, with their kind as the listing
// reports it (symbolic links are not followed).
Result<std::vector<Listed>> listDir(int fd, const std::string& path) {
  const int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Unexpected(SysError("open", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return Unexpected(SysError("open", path, err));
  }
  std::vector<Listed> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return Unexpected(SysError("readdirent", path, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::kOther;
    unsigned char type = e->d_type;
    // A name that is not one path component is never looked up: it would
    // name another entry.
    if (type == DT_UNKNOWN && CheckEntryName(name)) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) kind = Kind::kDir;
    if (type == DT_REG) kind = Kind::kFile;
    out.push_back(Listed{std::string(name), kind});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

void putLe64(std::string& out, uint64_t v) { AppendLe64(out, v); }

void makeBstInner(const GoodbyeItem* a, size_t count, unsigned exp, size_t slot, std::vector<GoodbyeItem>& out) {
  while (count > 0) {
    const size_t p = size_t{1} << exp;
    const size_t t = p + p / 2 - 1;
    const size_t m = count >= t ? p - 1 : p - 1 - (t - count);
    out[slot] = a[m];
    makeBstInner(a, m, exp - 1, 2 * slot + 1, out);
    // The right part continues in this frame: it is the deeper one only by
    // at most one level, so recursion depth stays logarithmic.
    a += m + 1;
    count -= m + 1;
    --exp;
    slot = 2 * slot + 2;
  }
}

}  // namespace

uint64_t PxarNameHash(std::string_view name) { return crypto::SipHash24(kPxarHashKey0, kPxarHashKey1, name); }

std::vector<GoodbyeItem> caMakeBst(const std::vector<GoodbyeItem>& sorted) {
  std::vector<GoodbyeItem> out(sorted.size());
  if (sorted.empty()) return out;
  unsigned exp = 0;
  for (size_t n = sorted.size(); n > 1; n >>= 1) ++exp;
  makeBstInner(sorted.data(), sorted.size(), exp, 0, out);
  return out;
}

Result<void> PxarWriter::emit(std::string_view data) {
  if (data.empty()) return {};
  CORVID_TRY(out_(data));
  pos_ += data.size();
  return {};
}

void PxarWriter::appendEntry(std::string& out, uint64_t mode, int64_t mtime) const {
  putLe64(out, kPxarEntry);
  putLe64(out, kPxarEntrySize);
  putLe64(out, mode | 0777);
  putLe64(out, 0);  // flags
  AppendLe32(out, 1000);  // uid
  AppendLe32(out, 1000);  // gid
  putLe64(out, static_cast<uint64_t>(mtime));
  AppendLe32(out, 0);  // nanoseconds
  AppendLe32(out, 0);  // padding
}

void PxarWriter::appendFilename(std::string& out, std::string_view name) const {
  putLe64(out, kPxarFilename);
  putLe64(out, kPxarHeaderSize + name.size() + 1);
  out.append(name);
  out.push_back('\0');
}

Result<void> PxarWriter::WriteTree(const std::string& folder, const std::string& only) {
  if (!buf_) buf_ = std::make_unique<char[]>(kReadPiece);
  only_ = only;
  const int fd = openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Unexpected(SysError("open", folder, errno));
  Fd dir(fd);
  return writeDir(fd, folder, "", "", true);
}

Result<void> PxarWriter::writeDir(int fd, const std::string& disk_path, std::string_view name,
                                  const std::string& archive_path, bool root) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(SysError("stat", disk_path, errno));
  CORVID_ASSIGN_OR_RETURN(std::vector<Listed> listing, listDir(fd, disk_path));

  header_.clear();
  if (!root) appendFilename(header_, name);
  if (!archive_path.empty()) entries_.push_back(PxarEntry{.Path = archive_path, .IsDir = true});
  const uint64_t entry_pos = pos_ + header_.size();
  appendEntry(header_, kPxarModeDir, st.st_mtim.tv_sec);
  CORVID_TRY(emit(header_));

  std::vector<GoodbyeItem> items;
  for (const Listed& child : listing) {
    // A name the archive cannot hold (empty, or with "/" or NUL; only a
    // damaged or foreign file system lists one) is no path component, so
    // the entry cannot be opened as itself either: it is left out and
    // counted rather than ending the archive or making it unreadable.
    if (!CheckEntryName(child.name)) {
      ++unstorable_;
      continue;
    }
    if (child.kind == Kind::kOther) continue;
    const uint64_t start = pos_;
    const std::string child_disk = disk_path + "/" + child.name;
    const std::string child_archive = archive_path + "/" + child.name;
    if (!only_.empty() && only_ != child_archive && !only_.starts_with(child_archive + "/")) continue;
    if (child.kind == Kind::kDir) {
      // Opened relative to this directory and never through a link: a
      // directory swapped for a link since the listing is passed over.
      const int child_fd = openAt(fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (child_fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return Unexpected(SysError("open", child_disk, errno));
      }
      Fd child_dir(child_fd);
      CORVID_TRY(writeDir(child_fd, child_disk, child.name, child_archive, false));
    } else {
      CORVID_ASSIGN_OR_RETURN(bool written, writeFile(fd, child_disk, child.name, child_archive));
      if (!written) continue;
    }
    items.push_back(GoodbyeItem{PxarNameHash(child.name), start, pos_ - start});
  }

  std::sort(items.begin(), items.end(), [](const GoodbyeItem& a, const GoodbyeItem& b) { return a.hash < b.hash; });
  const std::vector<GoodbyeItem> tree = caMakeBst(items);
  const uint64_t goodbye_pos = pos_;
  const uint64_t goodbye_size = kPxarHeaderSize + kPxarGoodbyeItemSize * (tree.size() + 1);
  header_.clear();
  putLe64(header_, kPxarGoodbye);
  putLe64(header_, goodbye_size);
  for (const GoodbyeItem& it : tree) {
    putLe64(header_, it.hash);
    putLe64(header_, goodbye_pos - it.offset);
    putLe64(header_, it.len);
  }
  putLe64(header_, kPxarGoodbyeTail);
  putLe64(header_, goodbye_pos - entry_pos);
  putLe64(header_, goodbye_size);
  return emit(header_);
}

Result<bool> PxarWriter::writeFile(int dir_fd, const std::string& disk_path, std::string_view name,
                                   const std::string& archive_path) {
  // O_NOFOLLOW and O_NONBLOCK: a link swapped in since the listing is not
  // followed, and a FIFO or device does not block the open; the type check
  // on the opened object then passes over anything but a regular file.
  // O_NOATIME: a backup reads every file, and marking each one accessed
  // would dirty every inode of the tree (and mislead tools that judge
  // files by their last access).
  const std::string name_z(name);
  int fd = -1;
  if (noatime_) {
    fd = openAt(dir_fd, name_z.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM) noatime_ = false;
  }
  if (!noatime_) fd = openAt(dir_fd, name_z.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return false;
    return Unexpected(SysError("open", disk_path, errno));
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected(SysError("stat", disk_path, errno));
  if (!S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  header_.clear();
  appendFilename(header_, name);
  appendEntry(header_, kPxarModeFile, st.st_mtim.tv_sec);
  putLe64(header_, kPxarPayload);
  putLe64(header_, kPxarHeaderSize + size);
  CORVID_TRY(emit(header_));
  entries_.push_back(PxarEntry{.Path = archive_path,
                               .IsDir = false,
                               .Size = static_cast<int64_t>(size),
                               .Off = pos_,
                               .Len = size});

  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, size - done));
    char* dst = buf_.get();
    if (direct_.room) {
      auto [room, room_size] = direct_.room(want);
      dst = room;
      want = std::min(want, room_size);
    }
    const ssize_t n = ::read(fd, dst, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("read", disk_path, errno));
    }
    if (n == 0) break;  // shrank since it was opened
    if (direct_.room) {
      CORVID_TRY(direct_.filled(static_cast<size_t>(n)));
      pos_ += static_cast<uint64_t>(n);
    } else {
      CORVID_TRY(emit(std::string_view(dst, static_cast<size_t>(n))));
    }
    done += static_cast<uint64_t>(n);
  }
  if (done < size) {
    std::memset(buf_.get(), 0, kReadPiece);
    while (done < size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadPiece, size - done));
      CORVID_TRY(emit(std::string_view(buf_.get(), n)));
      done += n;
    }
  }
  return true;
}

namespace {

int64_t sumTree(int fd, size_t depth) {
  if (depth > 4096) return 0;
  int64_t total = 0;
  auto listing = listDir(fd, "");
  if (!listing) return 0;
  for (const Listed& child : *listing) {
    if (!CheckEntryName(child.name)) continue;  // left out of the archive
    if (child.kind == Kind::kFile) {
      struct stat st {};
      if (::fstatat(fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total += st.st_size;
      }
    } else if (child.kind == Kind::kDir) {
      const int child_fd = openAt(fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (child_fd < 0) continue;
      Fd child_dir(child_fd);
      total += sumTree(child_fd, depth + 1);
    }
  }
  return total;
}

}  // namespace

int64_t TreeDataSize(const std::string& folder) {
  const int fd = openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  Fd dir(fd);
  return sumTree(fd, 0);
}

}  // namespace corvid::pbs
