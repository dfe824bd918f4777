// Test data that neither compresses nor deduplicates: an xorshift stream,
// the same for the same seed, whole (Noise) or in pieces (NoiseStream); and
// data that compresses well (Lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvid::testkit {

// The next n bytes of the xorshift stream at state, which moves on
// (testing/noise: compiled optimised in every configuration).
void FillNoise(uint64_t& state, char* buf, size_t n);

class NoiseStream {
 public:
  explicit NoiseStream(uint64_t seed = 0) : x_(0x9E3779B97F4A7C15ull ^ seed) {}
  // The next n bytes of the stream.
  void Fill(char* buf, size_t n) { FillNoise(x_, buf, n); }

 private:
  uint64_t x_;
};

inline std::string Noise(size_t n, uint64_t seed = 0) {
  std::string s(n, '\0');
  NoiseStream(seed).Fill(s.data(), n);
  return s;
}

// Test data that compresses well but is no run of zeros: numbered lines of
// text, as much of a used disk's content is.
inline std::string Lines(size_t n, uint64_t seed = 0) {
  std::string s;
  s.reserve(n + 64);
  for (uint64_t i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(seed) + "." + std::to_string(i) + " of a thin disk's data\n";
  }
  s.resize(n);
  return s;
}

}  // namespace corvid::testkit
