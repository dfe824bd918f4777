// The failure every system call of this module reports: "op path: reason".
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvid::sys {

Unexpected Sys(std::string_view op, std::string_view path, int err);

}  // namespace corvid::sys
