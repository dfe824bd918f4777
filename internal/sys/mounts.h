// The mounts of this process's mount namespace, as the kernel lists them in
// /proc/self/mountinfo.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::sys {

// One mount, its fields' escapes ("\040" for a space) decoded.
struct MountInfo {
  uint64_t id = 0;
  std::string device;         // "major:minor" of its file system
  std::string point;          // where it is mounted
  std::string type;           // "ext4", "fuse.bindfs", "fuseblk", ...
  std::string super_options;  // the file system's own ("rw,user_id=0,group_id=0")
};

// Every mount in the table's order; empty where the table cannot be read.
std::vector<MountInfo> Mounts();

// The mount that holds the open file fd (of device dev): the one of its
// mount id where the kernel tells it (statx), else the first of its device;
// nullopt where the table shows none.
std::optional<MountInfo> MountOf(int fd, dev_t dev);

// The value of the option name among comma-separated options ("0" for
// "user_id" in "rw,user_id=0"); nullopt where it is not there.
std::optional<std::string> MountOption(std::string_view options, std::string_view name);

// Whether a mount of this type is served by a FUSE daemon (on a block
// device or not).
bool IsFuseType(std::string_view type);

// The user who started the FUSE daemon of mount, as the kernel recorded it
// ("user_id=" among the file system's options); nullopt where it shows
// none.
std::optional<uid_t> FuseDaemonUser(const MountInfo& mount);

}  // namespace corvid::sys
