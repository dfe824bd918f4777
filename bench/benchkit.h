// Small helpers that benchmark programs share: settings from the
// environment, a fatal exit, a scratch folder, tools on PATH, peak memory,
// CPU time, medians, the wall time of an external command, reference tools
// started directly (posix_spawn) and waited for with their CPU time,
// flushing a file system between rounds, reading a file back into the page
// cache as from disk, pinning to CPUs, rounds paired with
// a reference tool, and test data (pseudo-random bytes, an image of half
// random bytes and half zeros).
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::benchkit {

using Seconds = std::chrono::duration<double>;

// Prints "<program>: what" and exits 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Dies with "what: <error>" when r failed.
inline void Check(const Result<void>& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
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

// Wall seconds of a process, and the CPU seconds (user and system) of it and
// of every descendant it waited for.
struct ProcessCost {
  double wall = 0;
  double cpu = 0;
  ProcessCost& operator+=(const ProcessCost& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};

inline double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The CPU seconds (user and system) of this process (RUSAGE_SELF) or of the
// children it waited for (RUSAGE_CHILDREN) so far.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  ::getrusage(who, &ru);
  return TimevalSeconds(ru.ru_utime) + TimevalSeconds(ru.ru_stime);
}

// This process's environment without any RESTIC_* setting (a reference
// restic run gets only what the benchmark gives it), then extra.
inline std::vector<std::string> EnvWithoutRestic(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (auto& kv : sys::Environ()) {
    if (kv.rfind("RESTIC_", 0) != 0) env.push_back(std::move(kv));
  }
  for (auto& kv : extra) env.push_back(std::move(kv));
  return env;
}

// A reference tool to start directly, with nothing of ours in between.
struct SpawnRequest {
  std::string path{};               // the program, also its argv[0]
  std::vector<std::string> args{};  // the arguments after argv[0]
  // The complete environment; unset: this process's.
  std::optional<std::vector<std::string>> env{};
  int in_fd = -1;                      // standard input; -1: in_file
  std::string in_file = "/dev/null";   // read-only
  int out_fd = -1;                     // standard output; -1: out_file
  std::string out_file = "/dev/null";  // created (0600) or truncated
  std::string err_file{};              // standard error, likewise; empty: this process's
};

// Starts a process with posix_spawn (no helper threads, no process runner);
// a failed start is fatal. Descriptors are dup'ed onto the standard ones, so
// the caller's may stay close-on-exec.
inline pid_t Spawn(const SpawnRequest& r) {
  std::vector<char*> argv = {const_cast<char*>(r.path.c_str())};
  for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (r.env) {
    for (const auto& e : *r.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (r.in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, r.in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, r.in_file.c_str(), O_RDONLY, 0);
  }
  if (r.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, r.out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!r.err_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, r.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, r.path.c_str(), &fa, nullptr, argv.data(), r.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("spawn " + r.path + ": " + std::strerror(rc));
  return pid;
}

// How a process ended, with the CPU seconds (user and system) and the peak
// resident memory of it and of every descendant it waited for.
struct Ended {
  int status = 0;  // as waitpid gives it
  double cpu = 0;
  long rss_kib = 0;
  long page_faults = 0;  // minor ones: memory touched for the first time
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Waits for pid to end.
inline Ended WaitEnd(pid_t pid) {
  Ended e;
  rusage ru{};
  while (::wait4(pid, &e.status, 0, &ru) < 0) {
    if (errno != EINTR) Die(std::string("wait4: ") + std::strerror(errno));
  }
  e.cpu = TimevalSeconds(ru.ru_utime) + TimevalSeconds(ru.ru_stime);
  e.rss_kib = ru.ru_maxrss;
  e.page_faults = ru.ru_minflt;
  return e;
}

// Waits for pid; fatal unless it exited with 0 ("<what> failed" with its
// status and what it wrote to err_file).
inline Ended Reap(pid_t pid, const std::string& what, const std::string& err_file = "") {
  Ended e = WaitEnd(pid);
  if (!e.ok()) {
    Die(what + " failed (status " + std::to_string(e.status) + "):\n" +
        (err_file.empty() ? "" : sys::ReadFile(err_file).value_or("")));
  }
  return e;
}

// Runs path with args and the complete environment env to its end, started
// here with Spawn, standard output to /dev/null and standard error into
// err_file, which is shown when the run fails; a failed start or an
// unsuccessful exit is fatal.
inline ProcessCost RunMeasured(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& err_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn({.path = path, .args = args, .env = env, .err_file = err_file});
  const Ended e = Reap(pid, path + " " + base::Join(args, " "), err_file);
  return ProcessCost{.wall = Seconds(std::chrono::steady_clock::now() - start).count(), .cpu = e.cpu};
}

// Flushes the file system under dir: what the benchmark itself wrote or
// removed (an image, the store of the round before) is then not written
// back or discarded inside a timed run, where only the side under test
// would pay for it.
inline void SettleDisk(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die("open " + dir + ": " + std::strerror(errno));
  const bool ok = ::syncfs(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) Die("syncfs " + dir + ": " + std::strerror(err));
}

// Drops a file's pages from the page cache and reads its data back (holes
// skipped) in large sequential reads, so that it is cached as a file read
// from disk is. A file written a moment ago in small pieces (an image made
// by a tool writing 4 KiB at a time) sits in small pages, which the kernel
// copies out several times slower than the large ones readahead makes: a
// benchmark would measure how its fixture was written.
inline void RecacheFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  if (::fdatasync(fd) != 0) Die("fdatasync " + path + ": " + std::strerror(errno));
  if (const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0) {
    Die("posix_fadvise " + path + ": " + std::strerror(rc));
  }
  std::string buf(1 << 20, '\0');
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data after at
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) Die("lseek " + path + ": " + std::strerror(errno));
    for (at = data; at < hole;) {
      const ssize_t n = ::pread(fd, buf.data(), std::min<off_t>(static_cast<off_t>(buf.size()), hole - at), at);
      if (n <= 0) Die("read " + path + ": " + (n < 0 ? std::strerror(errno) : "unexpected end"));
      at += n;
    }
  }
  ::close(fd);
}

// Pins this process (and so everything it starts) to CPUs: spec lists them
// ("0,1"); "all" leaves the affinity as it is; empty takes the first count
// CPUs this process may use. Returns the CPUs in use, as a list.
inline std::string PinToCPUs(const std::string& spec, int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    Die(std::string("sched_getaffinity: ") + std::strerror(errno));
  }
  cpu_set_t want;
  CPU_ZERO(&want);
  if (spec == "all") {
    want = allowed;
  } else if (spec.empty()) {
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < count; ++c) {
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &want);
        ++n;
      }
    }
  } else {
    for (const auto& part : base::Split(spec, ",")) CPU_SET(std::atoi(part.c_str()), &want);
  }
  if (::sched_setaffinity(0, sizeof want, &want) != 0) Die(std::string("sched_setaffinity: ") + std::strerror(errno));
  std::string list;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &want)) list += (list.empty() ? "" : ",") + std::to_string(c);
  }
  return list;
}

// Pins this process to CPUs as PinToCPUs does, after running start (which
// starts a peer standing in for another machine, such as a server) on the
// CPUs outside that set, so that the peer's work is not charged to the
// measured side. Returns the pinned CPUs and whether other CPUs were there;
// without any, start runs on the pinned ones.
template <class Start>
std::pair<std::string, bool> PinBesidePeer(const std::string& spec, int count, Start&& start) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) Die("sched_getaffinity");
  const std::string cpus = PinToCPUs(spec, count);
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  if (::sched_getaffinity(0, sizeof pinned, &pinned) != 0) Die("sched_getaffinity");
  cpu_set_t others;
  CPU_ZERO(&others);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed) && !CPU_ISSET(c, &pinned)) CPU_SET(c, &others);
  }
  const bool apart = CPU_COUNT(&others) > 0 && ::sched_setaffinity(0, sizeof others, &others) == 0;
  start();
  if (apart && ::sched_setaffinity(0, sizeof pinned, &pinned) != 0) Die("sched_setaffinity");
  return {cpus, apart};
}

// Paired rounds of whole processes (wall and CPU time): each round runs both
// sides, alternating which goes first, so that a changing machine load hits
// both alike; medians of the per-round ratios are the steadiest figures.
class CostRounds {
 public:
  template <class Mine, class Reference>
  ProcessCost Run(Mine&& mine, Reference&& reference) {
    ProcessCost m, r;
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
  const std::vector<ProcessCost>& reference() const { return reference_; }
  double Median(bool mine, double ProcessCost::*field) const {
    std::vector<double> v;
    for (const auto& c : mine ? mine_ : reference_) v.push_back(c.*field);
    return benchkit::Median(v);
  }
  double MedianRatio(double ProcessCost::*field) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < mine_.size(); ++i) ratios.push_back(mine_[i].*field / reference_[i].*field);
    return benchkit::Median(ratios);
  }
  // "round N: <mine_name> X s (cpu C s), <reference_name> Y s (cpu D s)", a line a round.
  void PrintEach(const char* mine_name, const char* reference_name) const {
    for (size_t i = 0; i < mine_.size(); ++i) {
      std::printf("round %zu: %s %.3f s (cpu %.3f s), %s %.3f s (cpu %.3f s)\n", i + 1, mine_name, mine_[i].wall,
                  mine_[i].cpu, reference_name, reference_[i].wall, reference_[i].cpu);
    }
  }

 private:
  std::vector<ProcessCost> mine_, reference_;
};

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
