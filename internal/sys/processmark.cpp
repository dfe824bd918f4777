#include "sys/processmark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"

namespace corvid::sys {
namespace {

struct StatLine {
  char state = '?';
  uint64_t start_ticks = 0;
};

// The state and start time of /proc/<pid>/stat. The name in parentheses
// may hold spaces and parentheses itself: the fields start after the last
// ')'.
std::optional<StatLine> readStat(const std::string& pid) {
  auto text = ReadFile("/proc/" + pid + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = base::Fields(std::string_view(*text).substr(close + 1));
  // state is field 3, starttime field 22 of the whole line.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  StatLine out;
  out.state = fields[0][0];
  if (!base::ParseUint(fields[19], &out.start_ticks)) return std::nullopt;
  return out;
}

std::string firstLine(std::string_view path) {
  auto text = ReadFile(path);
  if (!text) return {};
  return std::string(base::TrimSpace(text->substr(0, text->find('\n'))));
}

}  // namespace

Result<ProcessMark> MarkOfProcess(pid_t pid) {
  ProcessMark m;
  m.pid = pid;
  const std::string at = "/proc/" + std::to_string(pid) + "/stat";
  const auto stat = readStat(std::to_string(pid));
  if (!stat) return Unexpected(Error(at + ": no start time to be read"));
  m.start_ticks = stat->start_ticks;
  m.boot = firstLine("/proc/sys/kernel/random/boot_id");
  if (m.boot.empty()) return Unexpected(Error("/proc/sys/kernel/random/boot_id: no boot id to be read"));
  char ns[128];
  const std::string ns_at = "/proc/" + std::to_string(pid) + "/ns/pid";
  const ssize_t n = ::readlink(ns_at.c_str(), ns, sizeof ns);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof ns) return Unexpected(Error(ns_at + ": no pid namespace to be read"));
  m.pid_ns.assign(ns, static_cast<size_t>(n));
  m.machine = firstLine("/etc/machine-id");
  if (m.machine.empty()) m.machine = firstLine("/var/lib/dbus/machine-id");
  return m;
}

Result<ProcessMark> ThisProcessMark() {
  // Read once: the pid is fixed for the process's life (a fork's child
  // reads its own: pid differs, so it reads again).
  static std::mutex mu;
  static std::optional<Result<ProcessMark>> mark;
  std::lock_guard<std::mutex> lock(mu);
  if (!mark || (*mark && (*mark)->pid != ::getpid())) mark = MarkOfProcess(::getpid());
  return *mark;
}

ProcessFate FateOf(const ProcessMark& rec) {
  auto mine = ThisProcessMark();
  if (!mine || rec.boot.empty() || rec.pid <= 0) return ProcessFate::kUnknown;
  if (rec.boot != mine->boot) {
    // Another kernel ran it: an earlier boot of this machine (gone), or
    // another machine that shares this home, which is not ours to judge.
    return !rec.machine.empty() && rec.machine == mine->machine ? ProcessFate::kGone : ProcessFate::kUnknown;
  }
  if (rec.pid_ns != mine->pid_ns) return ProcessFate::kUnknown;
  if (rec.pid == mine->pid) return rec.start_ticks == mine->start_ticks ? ProcessFate::kRunning : ProcessFate::kGone;
  if (rec.pid > INT32_MAX) return ProcessFate::kGone;  // no such pid on Linux
  // ESRCH: no process has that pid. Another user's process answers EPERM,
  // and /proc may hide it (hidepid): then its start time cannot be read.
  if (::kill(static_cast<pid_t>(rec.pid), 0) != 0 && errno == ESRCH) return ProcessFate::kGone;
  const auto stat = readStat(std::to_string(rec.pid));
  if (!stat) {
    return ::kill(static_cast<pid_t>(rec.pid), 0) != 0 && errno == ESRCH ? ProcessFate::kGone : ProcessFate::kUnknown;
  }
  if (stat->start_ticks != rec.start_ticks) return ProcessFate::kGone;  // the pid was taken again
  if (stat->state == 'Z' || stat->state == 'X') return ProcessFate::kGone;
  return ProcessFate::kRunning;
}

}  // namespace corvid::sys
