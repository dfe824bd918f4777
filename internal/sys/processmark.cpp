#include "sys/processmark.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"

namespace corvid::sys {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

struct StatLine {
  std::string pid;  // as the /proc that was read numbers it
  char state = '?';
  uint64_t start_ticks = 0;  // as the reader's time namespace counts them
};

// The pid, state and start time of a /proc/<pid>/stat file. The name in
// parentheses may hold spaces and parentheses itself: the fields start
// after the last ')'.
std::optional<StatLine> readStat(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = base::Fields(std::string_view(*text).substr(close + 1));
  // state is field 3, starttime field 22 of the whole line.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  StatLine out;
  out.pid = std::string(base::TrimSpace(std::string_view(*text).substr(0, text->find('('))));
  out.state = fields[0][0];
  if (!base::ParseUint(fields[19], &out.start_ticks)) return std::nullopt;
  return out;
}

std::string firstLine(std::string_view path) {
  auto text = ReadFile(path);
  if (!text) return {};
  return std::string(base::TrimSpace(text->substr(0, text->find('\n'))));
}

bool parseInt64(std::string_view s, int64_t* v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The target of a namespace link; empty with errno set where there is none.
std::string nsLink(const std::string& path) {
  char buf[128];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int64_t nowNanos(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// How this process sees the machine: its own mark, and what turns its
// readings into those of the machine's first time namespace.
struct View {
  ProcessMark self;
  int64_t offset_ticks = 0;  // this time namespace's boot-time offset
  int64_t boot_began = 0;    // Unix seconds at which this boot began
};

// The boot-time offset of this process's time namespace, in nanoseconds:
// 0 on a kernel without time namespaces. /proc/self/timens_offsets shows
// the namespace of the children to come; it is this process's own only
// where both are the same one.
Result<int64_t> bootOffsetNanos() {
  const std::string ns = nsLink("/proc/self/ns/time");
  if (ns.empty()) {
    if (errno == ENOENT) return int64_t{0};
    return Unexpected(SysError("readlink", "/proc/self/ns/time", errno));
  }
  if (nsLink("/proc/self/ns/time_for_children") != ns) {
    return Unexpected(Error("/proc/self/timens_offsets: this process is not in its children's time namespace"));
  }
  CORVID_ASSIGN_OR_RETURN(std::string text, ReadFile("/proc/self/timens_offsets"));
  for (const std::string& line : base::Split(text, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() != 3 || (f[0] != "boottime" && f[0] != "7")) continue;
    int64_t sec = 0, nsec = 0;
    if (!parseInt64(f[1], &sec) || !parseInt64(f[2], &nsec) || nsec < 0 || nsec >= kNanosPerSecond ||
        sec > INT64_MAX / kNanosPerSecond - 1 || sec < INT64_MIN / kNanosPerSecond + 1) {
      break;
    }
    return sec * kNanosPerSecond + nsec;
  }
  return Unexpected(Errorf("/proc/self/timens_offsets: no boot-time offset in %q", text));
}

Result<View> readView() {
  View v;
  // /proc/self is this process as the pid namespace of /proc numbers it;
  // that is ours only where it gives our pid, and NSpid lists no
  // namespace above it.
  const pid_t pid = ::getpid();
  const auto stat = readStat("/proc/self/stat");
  if (!stat) return Unexpected(Error("/proc/self/stat: no start time to be read"));
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t nspid = status.find("\nNSpid:");
  const size_t levels =
      nspid == std::string::npos ? 1 : base::Fields(status.substr(nspid + 7, status.find('\n', nspid + 1) - nspid - 7)).size();
  if (stat->pid != std::to_string(pid) || levels != 1) {
    return Unexpected(Errorf("/proc shows this process as pid %s, not %d: it belongs to another pid namespace", stat->pid,
                             pid));
  }
  CORVID_ASSIGN_OR_RETURN(const int64_t offset_ns, bootOffsetNanos());
  const int64_t tick_ns = kNanosPerSecond / ::sysconf(_SC_CLK_TCK);
  // The kernel adds the offset before it rounds to ticks: only an offset
  // of whole ticks converts exactly.
  if (tick_ns <= 0 || offset_ns % tick_ns != 0) {
    return Unexpected(Errorf("/proc/self/timens_offsets: a boot-time offset of %d ns is no whole number of ticks",
                             offset_ns));
  }
  v.offset_ticks = offset_ns / tick_ns;
  if (static_cast<int64_t>(stat->start_ticks) < v.offset_ticks) {
    return Unexpected(Error("/proc/self/stat: a start time before the boot"));
  }
  v.self.pid = pid;
  v.self.start_ticks = stat->start_ticks - static_cast<uint64_t>(v.offset_ticks);
  v.self.boot = firstLine("/proc/sys/kernel/random/boot_id");
  if (v.self.boot.empty()) return Unexpected(Error("/proc/sys/kernel/random/boot_id: no boot id to be read"));
  v.self.pid_ns = nsLink("/proc/self/ns/pid");
  if (v.self.pid_ns.empty()) return Unexpected(Error("/proc/self/ns/pid: no pid namespace to be read"));
  v.self.machine = firstLine("/etc/machine-id");
  if (v.self.machine.empty()) v.self.machine = firstLine("/var/lib/dbus/machine-id");
  // The wall clock less the time since the boot, as the first time
  // namespace counts it.
  const int64_t since_boot = nowNanos(CLOCK_BOOTTIME) - offset_ns;
  v.boot_began = (nowNanos(CLOCK_REALTIME) - since_boot) / kNanosPerSecond;
  return v;
}

Result<View> thisView() {
  // Read once: the facts hold for the process's life (a fork's child reads
  // its own: its pid differs, so it reads again).
  static std::mutex mu;
  static std::optional<Result<View>> view;
  std::lock_guard<std::mutex> lock(mu);
  if (!view || (*view && (*view)->self.pid != ::getpid())) view = readView();
  return *view;
}

// The start time of pid in the first time namespace's count, with its state.
std::optional<StatLine> statOf(const View& v, int64_t pid) {
  auto stat = readStat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || static_cast<int64_t>(stat->start_ticks) < v.offset_ticks) return std::nullopt;
  stat->start_ticks -= static_cast<uint64_t>(v.offset_ticks);
  return stat;
}

}  // namespace

Result<ProcessMark> ThisProcessMark() {
  CORVID_ASSIGN_OR_RETURN(View v, thisView());
  return v.self;
}

Result<ProcessMark> MarkOfProcess(pid_t pid) {
  CORVID_ASSIGN_OR_RETURN(View v, thisView());
  const std::string at = "/proc/" + std::to_string(pid);
  const auto stat = statOf(v, pid);
  if (!stat) return Unexpected(Error(at + "/stat: no start time to be read"));
  ProcessMark m = v.self;
  m.pid = pid;
  m.start_ticks = stat->start_ticks;
  m.pid_ns = nsLink(at + "/ns/pid");
  if (m.pid_ns.empty()) return Unexpected(Error(at + "/ns/pid: no pid namespace to be read"));
  return m;
}

ProcessFate FateOf(const ProcessMark& rec, const Time& job_began) {
  auto view = thisView();
  if (!view || rec.boot.empty() || rec.pid <= 0) return ProcessFate::kUnknown;
  const ProcessMark& mine = view->self;
  if (rec.boot != mine.boot) {
    // Another kernel ran it: an earlier boot of this machine (gone), or
    // another machine that shares this home, which is not ours to judge;
    // so is one cloned from the same image, which has the same id: a job
    // that began after this boot began cannot be of an earlier one.
    const bool this_machine = !rec.machine.empty() && rec.machine == mine.machine;
    return this_machine && job_began.Unix() < view->boot_began ? ProcessFate::kGone : ProcessFate::kUnknown;
  }
  if (rec.pid_ns != mine.pid_ns) return ProcessFate::kUnknown;
  if (rec.pid == mine.pid) return rec.start_ticks == mine.start_ticks ? ProcessFate::kRunning : ProcessFate::kGone;
  if (rec.pid > INT32_MAX) return ProcessFate::kGone;  // no such pid on Linux
  // ESRCH: no process has that pid. Another user's process answers EPERM,
  // and /proc may hide it (hidepid): then its start time cannot be read.
  if (::kill(static_cast<pid_t>(rec.pid), 0) != 0 && errno == ESRCH) return ProcessFate::kGone;
  const auto stat = statOf(*view, rec.pid);
  if (!stat) {
    return ::kill(static_cast<pid_t>(rec.pid), 0) != 0 && errno == ESRCH ? ProcessFate::kGone : ProcessFate::kUnknown;
  }
  if (stat->start_ticks != rec.start_ticks) return ProcessFate::kGone;  // the pid was taken again
  if (stat->state == 'Z' || stat->state == 'X') return ProcessFate::kGone;
  return ProcessFate::kRunning;
}

}  // namespace corvid::sys
