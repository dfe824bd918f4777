// A restic stand-in script for the engine's upkeep and listing tests: it
// records every run and fails or delays chosen runs of chosen commands
// before handing over to the real restic.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "sys/files.h"
#include "sys/process.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::testkit {

struct ResticFault {
  std::string command;        // restic command, such as "prune" or "snapshots"
  std::string args_contain{};  // only runs whose arguments hold this text
  int times = 1;              // runs hit; -1: all
  std::string stderr_text = "Fatal: connection reset by peer";
  int exit_code = 1;
  int sleep_seconds = 0;  // a delay before the run (and no failure) when set
};

// Writes dir/restic-faults; calls are appended to dir/calls as with
// WriteResticWrapper (read them with WrapperCommands).
inline std::string WriteFaultyRestic(const std::string& dir, const std::vector<ResticFault>& faults) {
  std::string real = sys::LookPath("restic").value_or("/usr/bin/restic");
  std::string path = dir + "/restic-faults";
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir + "/calls'\n";
  for (size_t i = 0; i < faults.size(); ++i) {
    const ResticFault& f = faults[i];
    const std::string counter = dir + "/fault" + std::to_string(i);
    script += "hit=0; for a in \"$@\"; do [ \"$a\" = '" + f.command + "' ] && hit=1; done\n";
    if (!f.args_contain.empty()) {
      script += "case \"$*\" in *'" + f.args_contain + "'*) ;; *) hit=0;; esac\n";
    }
    script += "if [ $hit = 1 ]; then\n"
              "  n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter + "'\n"
              "  if [ " + std::to_string(f.times) + " -lt 0 ] || [ $n -le " + std::to_string(f.times) + " ]; then\n";
    if (f.sleep_seconds > 0) {
      script += "    sleep " + std::to_string(f.sleep_seconds) + "\n";
    } else {
      script += "    echo '" + f.stderr_text + "' >&2; exit " + std::to_string(f.exit_code) + "\n";
    }
    script += "  fi\nfi\n";
  }
  script += "exec '" + real + "' \"$@\"\n";
  MustOk(sys::WriteFile(path, script, 0755), "faulty restic");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace corvid::testkit
