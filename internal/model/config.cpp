/*
 * Bounds name lengths and builds the default configuration from a zeroed Config.
 */
#include "model/config.h"

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::model {

Result<void> CheckNameLength(std::string_view what, std::string_view name) {
  // A character takes at least one byte, so a name of 1024 bytes or fewer passes without being
  // counted.
  if (name.size() <= kMaxNameLength || Utf8Count(name) <= kMaxNameLength) return {};
  return Unexpected(Errorf("%s name must not be longer than %d characters", what, kMaxNameLength));
}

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
