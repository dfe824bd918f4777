// Small helpers that benchmark programs share: settings from the
// environment, a fatal exit, a scratch folder, tools on PATH, peak memory,
// medians, the wall time of an external command, rounds paired with a
// reference tool, and test data (pseudo-random bytes, an image of half
// random bytes and half zeros).
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/io.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::benchkit {

using Seconds = std::chrono::duration<double>;

// Prints "<program>: what" and exits 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A setting from the environment, fallback when unset or empty.
inline std::string EnvString(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A fresh folder "corvid-<name>-*" for a benchmark's files: in
// $CORVID_BENCH_DIR when set (to measure another disk), else in $TMPDIR.
// The caller removes it at the end.
inline std::string TempRoot(const std::string& name) {
  auto root = sys::MkdirTemp(EnvString("CORVID_BENCH_DIR"), "corvid-" + name + "-*");
  if (!root) Die(root.error().message());
  return *root;
}

// The path of a program on $PATH; fatal when there is none.
inline std::string Tool(const std::string& name) {
  auto path = sys::LookPath(name);
  if (!path) Die(name + " not found on PATH");
  return *path;
}

// The peak resident memory of this process so far.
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

// Counts what is written and throws it away.
class Discard final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  uint64_t bytes = 0;
};

// Runs cmd to its end and returns its wall time in seconds; a failed start
// or an unsuccessful exit is fatal. Output goes where cmd says: /dev/null
// unless a writer is set.
inline double TimeCommand(sys::Command cmd) {
  const std::string what = cmd.path;
  const auto start = std::chrono::steady_clock::now();
  auto proc = sys::Process::Start(Context::Background(), std::move(cmd));
  if (!proc) Die(proc.error().message());
  auto st = (*proc)->Wait();
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!st) Die(what + ": " + st.error().message());
  if (!st->ok()) Die(what + " failed: " + st->String());
  return t;
}

// Seconds of the code under test and of a reference, taken in pairs. Each
// round runs both sides, alternating which goes first, so that a changing
// machine load hits both alike; the median of the per-round ratios is then
// the steadiest figure.
class Rounds {
 public:
  // One round: mine() and reference() each return their seconds. Returns
  // mine's, for State::SetIterationTime.
  template <class Mine, class Reference>
  double Run(Mine&& mine, Reference&& reference) {
    double m = 0, r = 0;
    if (mine_.size() % 2 == 0) {
      m = mine();
      r = reference();
    } else {
      r = reference();
      m = mine();
    }
    mine_.push_back(m);
    reference_.push_back(r);
    return m;
  }

  bool empty() const { return mine_.empty(); }
  size_t size() const { return mine_.size(); }
  double MedianMine() const { return Median(mine_); }
  double MedianReference() const { return Median(reference_); }
  double MedianRatio() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < mine_.size(); ++i) ratios.push_back(mine_[i] / reference_[i]);
    return Median(ratios);
  }
  // "round N: <mine_name> X s, <reference_name> Y s", a line a round.
  void PrintEach(const char* mine_name, const char* reference_name) const {
    for (size_t i = 0; i < mine_.size(); ++i) {
      std::printf("round %zu: %s %.3f s, %s %.3f s\n", i + 1, mine_name, mine_[i], reference_name, reference_[i]);
    }
  }

 private:
  std::vector<double> mine_, reference_;
};

// Registers a benchmark of paired rounds: $CORVID_BENCH_ROUNDS iterations
// (default_rounds when unset), each timed by what it gives
// State::SetIterationTime, shown in milliseconds.
inline benchmark::internal::Benchmark* RegisterRounds(const char* name, void (*fn)(benchmark::State&),
                                                      int default_rounds) {
  return benchmark::RegisterBenchmark(name, fn)
      ->Iterations(EnvInt("CORVID_BENCH_ROUNDS", default_rounds))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// The xorshift64 step: cheap pseudo-random numbers that no compressor shrinks.
inline uint64_t NextXorshift(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Fills buf with pseudo-random bytes, 8 at a time, going on from state x.
inline void FillNoise(std::string& buf, uint64_t& x) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const uint64_t v = NextXorshift(x);
    std::memcpy(buf.data() + i, &v, 8);
  }
}

// Writes size bytes to path: the first half pseudo-random, the rest zeros.
inline void WriteHalfRandomImage(const std::string& path, int64_t size) {
  auto f = sys::File::Create(path, 0600);
  if (!f) Die(f.error().message());
  std::string buf(4 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    if (off < size / 2) {
      FillNoise(buf, x);
    } else {
      std::fill(buf.begin(), buf.end(), '\0');
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    if (auto w = f->Write(std::string_view(buf).substr(0, n)); !w) Die("write " + path + ": " + w.error().message());
  }
  if (auto c = f->Close(); !c) Die("close " + path + ": " + c.error().message());
}

}  // namespace corvid::benchkit
