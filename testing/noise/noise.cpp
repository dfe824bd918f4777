/*
 * Steps a xorshift state once per byte, so filling in pieces gives the same stream.
 */
#include "testing/noise.h"

namespace corvid::testkit {

void FillNoise(uint64_t& state, char* buf, size_t n) {
  uint64_t x = state;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buf[i] = static_cast<char>(x);
  }
  state = x;
}

}  // namespace corvid::testkit
