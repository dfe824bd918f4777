#include "model/config.h"

namespace corvid::model {

Config DefaultConfig() {
  Config c;
  c.Version = kConfigVersion;
  c.Settings.ParallelVaults = 2;
  c.Settings.Language = "de";
  c.Settings.DiskImageUsnSkip = true;
  c.Settings.DiskImageIncremental = true;
  return c;
}

}  // namespace corvid::model
