// What tells a process on this machine apart from every other one, ever:
// for records that may outlive the process that wrote them (a job row of a
// console killed outright), so that whoever reads them next can tell
// whether their writer still runs. A pid alone is reused; with its start
// time (in clock ticks since boot) it names one process of one boot, and
// the boot and the pid namespace say whether this process can look at it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvid::sys {

struct ProcessMark {
  int64_t pid = 0;
  uint64_t start_ticks = 0;  // since the boot (/proc/<pid>/stat, field 22)
  std::string boot;          // the kernel's boot id
  std::string pid_ns;        // the pid namespace ("pid:[4026531836]")
  std::string machine;       // /etc/machine-id; empty where it has none
};

// The mark of a process that runs (in our pid namespace). An error where
// /proc cannot tell.
Result<ProcessMark> MarkOfProcess(pid_t pid);
// This process's mark, read once.
Result<ProcessMark> ThisProcessMark();

enum class ProcessFate {
  kRunning,  // the process still runs
  kGone,     // it surely ended
  kUnknown,  // this process cannot see it: another pid namespace or machine, or /proc hides it
};

// What became of the process a mark was taken of. A process of an earlier
// boot of this machine has surely ended; one of another machine or of a pid
// namespace other than ours is not looked for. A process ended but not yet
// reaped by its parent (a zombie) has ended.
ProcessFate FateOf(const ProcessMark& mark);

}  // namespace corvid::sys
