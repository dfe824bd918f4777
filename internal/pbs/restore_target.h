// A folder that restores write into, reached so that nothing planted in it
// can redirect a write: every folder below it is entered one name at a time
// with openat and O_NOFOLLOW (a symbolic link where a folder belongs is an
// error, never followed), and every file is written under a temporary name
// and renamed over whatever was at its name (a planted link, FIFO or hard
// link is replaced, not written through). New folders get 0700, new files
// 0600: the archives carry no real permissions to restore.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "sys/files.h"

namespace corvid::pbs {

// The names of an archive path ("/docs/a.txt" -> docs, a.txt). Refused:
// a path not starting with "/", and any name that is empty, ".", ".." or
// holds a NUL. The root ("/" or "") has no names.
Result<std::vector<std::string>> SplitArchivePath(std::string_view path);

// One name from an archive: "pxar: ungültiger Name %q" for "", ".", "..", or
// a name with "/" or NUL.
Result<void> CheckEntryName(std::string_view name);

class RestoreTarget;

// A file being restored: written under a temporary name, put in place by
// Commit. Dropped without Commit, the temporary file is removed and
// whatever was at the name stays.
class RestoreFile : public Writer {
 public:
  RestoreFile(sys::File file, int dir_fd, std::string temp_name, std::string name);
  ~RestoreFile() override;
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  Result<void> Write(std::string_view data) override;
  // The modification time (Unix seconds) Commit gives the file.
  void SetMtime(int64_t sec) { mtime_ = sec; }
  // Closes the file and renames it over the name.
  Result<void> Commit();

 private:
  sys::File file_;
  int dir_fd_;  // owned
  std::string temp_name_;
  std::string name_;
  std::optional<int64_t> mtime_;
  bool done_ = false;
};

class RestoreTarget {
 public:
  // Creates dir and its missing parents (0700) and opens it. dir itself is
  // the caller's choice and may be reached through symbolic links. On a
  // mount that finds every name by path, no folder on the way may be
  // another user's (sys::OpenDirAt).
  static Result<std::unique_ptr<RestoreTarget>> Open(const std::string& dir);
  // The folder name in the open folder parent, created (0700) where missing
  // and entered as the folders below it are (a link there is refused, never
  // followed); path names it in messages. For a parent the caller reached
  // under rules of its own. The folder is the restore's own: one that stands
  // there already and that another user owns or may write is refused
  // (sys::OpenOwnDirAt).
  static Result<std::unique_ptr<RestoreTarget>> OpenAt(const sys::File& parent, const std::string& name,
                                                       std::string path);
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  const std::string& path() const { return path_; }

  // The folder at names below the target, created (0700) where missing.
  Result<void> MakeDirs(const std::vector<std::string>& names);
  // A new file name in the folder dirs (created where missing), created
  // with mode (before the process's file-creation mask; only its 0666 bits
  // count).
  Result<std::unique_ptr<RestoreFile>> CreateFile(const std::vector<std::string>& dirs, const std::string& name,
                                                  mode_t mode = 0600);
  // What is at name in the folder dirs (created where missing), without
  // following a symbolic link there; none when nothing is.
  Result<std::optional<struct stat>> Stat(const std::vector<std::string>& dirs, const std::string& name);

 private:
  explicit RestoreTarget(std::string path, int fd) : path_(std::move(path)), root_fd_(fd) {}
  // The descriptor of the folder at names, opened along the way; folders
  // opened for the previous call are kept while the paths share a prefix.
  Result<int> enter(const std::vector<std::string>& names, size_t count);
  std::string display(const std::vector<std::string>& names, size_t count) const;

  std::string path_;
  int root_fd_;
  std::vector<std::string> open_names_;
  std::vector<int> open_fds_;
};

}  // namespace corvid::pbs
