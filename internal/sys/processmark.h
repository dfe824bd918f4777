// What tells a process on this machine apart from every other one, ever:
// for records that may outlive the process that wrote them (a job row of a
// console killed outright), so that whoever reads them next can tell
// whether their writer still runs. A pid alone is reused; with its start
// time (in clock ticks since boot) it names one process of one boot, and
// the boot and the pid namespace say whether this process can look at it.
//
// Each view of the machine shows these facts its own way: /proc shows the
// pids of the pid namespace it was mounted for, which need not be the
// reader's (`unshare -p -f` without a /proc of its own), and start times
// as the reader's time namespace counts its boot time. A mark is therefore
// taken through /proc/self only, where /proc shows this process as its own
// pid namespace does, and its start time is counted as the machine's first
// time namespace counts it, whatever namespace reads it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace corvid::sys {

struct ProcessMark {
  int64_t pid = 0;
  // Clock ticks since the boot, as the machine's first time namespace
  // counts them (/proc/<pid>/stat's field 22, less the reader's boot-time
  // offset).
  uint64_t start_ticks = 0;
  std::string boot;     // the kernel's boot id
  std::string pid_ns;   // the pid namespace ("pid:[4026531836]")
  std::string machine;  // /etc/machine-id; empty where it has none
};

// This process's mark, read once through /proc/self. An error where it
// cannot be told right: /proc belongs to another pid namespace than this
// process's, or this time namespace's offsets cannot be read or do not
// convert to whole ticks. A process without a mark records none and
// judges no other process.
Result<ProcessMark> ThisProcessMark();

// The mark of another process that runs, as this process sees it: for
// tests that need the mark of a child. An error where this process has no
// mark of its own (its view would be wrong) or /proc cannot tell.
Result<ProcessMark> MarkOfProcess(pid_t pid);

enum class ProcessFate {
  kRunning,  // the process still runs
  kGone,     // it surely ended
  kUnknown,  // this process cannot see it: another pid namespace or machine, or /proc hides it
};

// What became of the process a mark was taken of, for a job it began at
// job_began. A process of an earlier boot of this machine has surely
// ended, but a job that began after this boot began is of another
// machine cloned from the same image (the same machine id), not of an
// earlier boot. One of another machine or of a pid namespace other than
// ours is not looked for. A process ended but not yet reaped by its
// parent (a zombie) has ended. Without a mark of its own, this process
// judges nothing: kUnknown.
ProcessFate FateOf(const ProcessMark& mark, const Time& job_began);

}  // namespace corvid::sys
