// Size and free space of the file system that holds a path, for the
// low-space note after backups and the vault statistics.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvid::diskspace {

struct Space {
  uint64_t total = 0;      // block size × blocks
  uint64_t available = 0;  // block size × blocks available to unprivileged users
};

// Fails with the statistics call's error ("statvfs PATH: reason").
Result<Space> Usage(std::string_view path);

}  // namespace corvid::diskspace
