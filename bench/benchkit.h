// Small helpers that benchmark programs share: settings from the
// environment, a fatal exit, peak memory, medians and a test image of half
// random bytes and half zeros.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/files.h"

namespace corvid::benchkit {

// An integer setting from the environment, fallback when unset or empty.
inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes size bytes to path: the first half random (xorshift), the rest
// zeros. Returns an error text, empty on success.
inline std::string WriteHalfRandomImage(const std::string& path, int64_t size) {
  auto f = sys::File::Create(path, 0600);
  if (!f) return f.error().message();
  std::string buf(4 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    if (off < size / 2) {
      for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
      }
    } else {
      std::fill(buf.begin(), buf.end(), '\0');
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    if (auto w = f->Write(std::string_view(buf).substr(0, n)); !w) return w.error().message();
  }
  if (auto c = f->Close(); !c) return c.error().message();
  return "";
}

}  // namespace corvid::benchkit
