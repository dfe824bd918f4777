// Test data that neither compresses nor deduplicates: n bytes of an
// xorshift stream, the same for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvid::testkit {

inline std::string Noise(size_t n, uint64_t seed = 0) {
  std::string s(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace corvid::testkit
