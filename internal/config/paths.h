// Where this process keeps its state: the configuration file, the data
// directory (secrets key, history, chunk stores), the job logs and restic's
// cache. KESTREL_HOME (when set and not empty) puts all of it under one home
// directory; otherwise the user's XDG configuration and data directories hold
// it under "kestrel".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::config {

struct Paths {
  std::string ConfigFile;
  std::string DataDir;
  std::string LogDir;       // DataDir/logs
  std::string ResticCache;  // DataDir/restic-cache
};

// PathsAt($KESTREL_HOME) when it is set and not empty, else DefaultPaths().
Result<Paths> Resolve();
// home/config.json with home as the data directory.
Result<Paths> PathsAt(std::string_view home);
// $XDG_CONFIG_HOME/kestrel/config.json (when absolute; else
// $HOME/.config/...) and $XDG_DATA_HOME/kestrel (when not empty; else
// $HOME/.local/share/kestrel).
Result<Paths> DefaultPaths();

// All three create the configuration file's directory, the data, log and
// cache directories (mode 0700, existing ones left alone) and give no Paths
// when that fails.

}  // namespace corvid::config
