// Things planted where a reader expects one of its own regular files (a FIFO,
// a symbolic link to /dev/zero, a character device), a link of another
// user, and a watchdog that turns a reader hung on them into a test failure
// instead of a hung test.
#pragma once

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

enum class Planted { kFifo, kZeroLink, kCharDevice };

inline const char* PlantedName(Planted what) {
  switch (what) {
    case Planted::kFifo:
      return "FIFO";
    case Planted::kZeroLink:
      return "symbolic link to /dev/zero";
    case Planted::kCharDevice:
      return "character device (zero)";
  }
  return "?";
}

// Replaces whatever is at path with the planted thing; false when that
// fails (a device node needs privileges).
inline bool Plant(Planted what, const std::string& path) {
  ::unlink(path.c_str());
  switch (what) {
    case Planted::kFifo:
      return ::mkfifo(path.c_str(), 0644) == 0;
    case Planted::kZeroLink:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case Planted::kCharDevice:
      return ::mknod(path.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
  }
  return false;
}

// A symbolic link at `at` to target as another user would plant it (handed
// to nobody, which needs root); false when that fails.
inline bool PlantForeignLink(const std::string& target, const std::string& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 && ::lchown(at.c_str(), 65534, 65534) == 0;
}

// Where a restore-target test leads its restores: a folder in /etc (a
// system folder), and a sticky folder that everyone may write ("shared",
// below work) holding another user's link ("theirs") and the operator's own
// ("mine"), each to a folder of its own. Needs root; planted tells whether
// it all stands.
struct LinkedTargets {
  explicit LinkedTargets(const std::string& work_folder) : work(work_folder), shared(work_folder + "/shared") {
    planted = ::mkdir(work.c_str(), 0755) == 0 && ::mkdir(shared.c_str(), 0755) == 0 &&
              ::chmod(shared.c_str(), 01777) == 0 && PlantForeignLink(theirs_lead.path(), shared + "/theirs") &&
              ::symlink(mine_lead.path().c_str(), (shared + "/mine").c_str()) == 0;
  }
  TempDir system{"corvid-test-", "/etc"};
  std::string work;
  std::string shared;
  TempDir theirs_lead;
  TempDir mine_lead;
  bool planted = false;

  // Replaces what stands at `at` by a link to `to`, when called (as a
  // restore waits or runs).
  static std::function<void()> SwapForLink(const std::string& at, const std::string& to) {
    return [at, to] {
      EXPECT_TRUE(sys::RemoveAll(at)) << at;
      EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    };
  }
};
// What a restore may find already standing where it makes a folder of its
// own by name below its target (the archive's folder, a VM's folder, ...):
// a folder that another user (uid 1001) made first, one of root's that
// others may write, or one of the operator's own. refused: the restore must
// not write into it.
struct FoundFolder {
  const char* name;
  uid_t owner;
  mode_t mode;
  bool refused;
};
inline const std::vector<FoundFolder>& FoundFolders() {
  static const std::vector<FoundFolder> all = {
      {"another user's folder", 1001, 0755, true},
      {"another user's private folder", 1001, 0700, true},
      {"root's folder that everyone may write", 0, 0777, true},
      {"root's folder that its group may write", 0, 0775, true},
      {"root's sticky folder that everyone may write", 0, 01777, true},
      {"the operator's own folder", ::geteuid(), 0755, false},
      {"the operator's own private folder", ::geteuid(), 0700, false},
  };
  return all;
}

// Makes the folder at path as found describes it (giving it to another
// user needs root); false when that fails.
inline bool MakeFoundFolder(const std::string& path, const FoundFolder& found) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), found.owner, found.owner) == 0 &&
         ::chmod(path.c_str(), found.mode) == 0;
}

// While it lives, the calling thread makes files and folders as uid (its
// file-system user id; groups and other threads stay as they were), as an
// NFS server with root_squash makes root's new folders nobody's. Needs
// root.
class MakingAs {
 public:
  explicit MakingAs(uid_t uid) : before_(static_cast<uid_t>(::setfsuid(uid))) {}
  ~MakingAs() { ::setfsuid(before_); }
  MakingAs(const MakingAs&) = delete;
  MakingAs& operator=(const MakingAs&) = delete;
  // Whether the switch took (setfsuid tells only by a second call).
  bool ok(uid_t uid) const { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid; }

 private:
  uid_t before_;
};

// What the owner of a folder (uid) may do there right after a restore made
// a folder by name in it (holder, the folder open): as herself, she moves
// the folder made away (to name + ".moved") and makes one of her own under
// its name, holding a file of hers ("theirs"), so that it is not empty.
// Needs root.
inline void SwapInFolderOf(uid_t uid, int holder, const std::string& name) {
  MakingAs as(uid);
  ASSERT_TRUE(as.ok(uid));
  ASSERT_EQ(::renameat(holder, name.c_str(), holder, (name + ".moved").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdirat(holder, name.c_str(), 0755), 0) << std::strerror(errno);
  const int fd = ::openat(holder, (name + "/theirs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
}

// A folder that everyone may write, sticky, as /tmp is: where another user
// may make a folder before the restore does. false when that fails.
inline bool MakeSharedFolder(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 && ::chmod(path.c_str(), 01777) == 0;
}

// The guard's answer to a restore that leads into such a folder.
inline const std::string kRefusedSystemEtc = "Wiederherstellung in das Systemverzeichnis \"/etc\" ist nicht erlaubt";

// Runs op on a thread of its own and tells whether it ended within limit.
// When it has not, every FIFO among fifos gets a writer and a reader that
// close at once, so an open or read blocked on one returns and the test
// goes on to report the hang. A reader that loops on a device cannot be
// freed so.
inline bool EndsWithin(std::chrono::milliseconds limit, const std::vector<std::string>& fifos,
                       const std::function<void()>& op) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread runner([&] {
    op();
    done.set_value();
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    for (const auto& f : fifos) {
      for (const int how : {O_WRONLY, O_RDONLY}) {
        const int fd = ::open(f.c_str(), how | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  runner.join();
  return in_time;
}

}  // namespace corvid::testkit
