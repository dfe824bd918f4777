// Staging folders: the short-lived folders in the engine's work folder that
// a job fills before handing them on (database dumps, mailbox downloads,
// snapshot contents read back for a restore, exports of virtual machines or
// mailboxes) and removes when it ends.
//
// Each folder has a lock file beside it, "<folder>.lock", that its owner
// holds (flock) while the folder lives and that is made before the folder
// and removed after it. A folder whose lock nobody holds is the leftover of
// an owner that died (kill -9, power loss); sweepStaging removes those at
// engine start while every live folder, of this process or another one,
// stays.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::engine {

// The name beginnings of every staging folder that the engine makes; the
// sweep only ever touches names that begin with one of them.
inline constexpr std::string_view kStagingPrefixes[] = {
    "corvid-db-",
    "corvid-mail-",
    "db-restore-",
};

// One staging folder, owned: removed with everything in it (symbolic links
// removed, never followed) and its lock released on remove() or when the
// handle ends, on every path.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(StagingDir&& o) noexcept;
  StagingDir& operator=(StagingDir&& o) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  // parent/<prefix><random decimal number>, new (never an existing
  // folder), with mode (umask aside); parent is made when missing (0700).
  static Result<StagingDir> Create(const std::string& parent, std::string_view prefix, mode_t mode = 0700);
  // parent/name exactly, for names that are unique already (a new UUID);
  // an existing folder of that name is refused.
  static Result<StagingDir> CreateNamed(const std::string& parent, const std::string& name, mode_t mode = 0700);

  const std::string& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

  // Removes the folder, then its lock file. A failure is returned and the
  // handle is done anyway (a later sweep finds what stayed).
  Result<void> remove();

 private:
  StagingDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_ = -1;
};

// The lock file of a staging folder.
std::string stagingLockPath(const std::string& folder);

// Removes from parent every staging folder (name beginning with one of
// prefixes) whose lock no one holds, with its lock file, and lock files
// left without a folder. Returns the paths removed; entries that cannot be
// removed are skipped.
std::vector<std::string> sweepStaging(const std::string& parent,
                                      const std::vector<std::string_view>& prefixes = {std::begin(kStagingPrefixes),
                                                                                      std::end(kStagingPrefixes)});

}  // namespace corvid::engine
