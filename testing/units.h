// Sizes the tests build their data in.
#pragma once

#include <cstdint>

namespace corvid::testkit {

inline constexpr int64_t MiB = int64_t{1} << 20;

}  // namespace corvid::testkit
