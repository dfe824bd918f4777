// The whole configuration file (config.json): items, vaults and settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/json.h"
#include "base/error.h"
#include "base/nullable.h"
#include "model/item.h"
#include "model/settings.h"
#include "model/vault.h"

namespace corvid::model {

// Schema version written by this build; older files are migrated on load.
inline constexpr int64_t kConfigVersion = 3;

// The longest name an item or a vault may be given, in characters: far
// above any label a person or the management server gives, low enough that
// a pasted file or a runaway script cannot make a name of megabytes travel
// in every listing, heartbeat, job log and notification. Checked only where
// a name is set or changed: a record stored with a longer name (by an older
// version, by hand) keeps working in everything that leaves its name alone.
inline constexpr size_t kMaxNameLength = 1024;
// Fails with "<what> name must not be longer than 1024 characters" when the
// name has more characters (code points; an invalid byte counts as one).
Result<void> CheckNameLength(std::string_view what, std::string_view name);

struct Config {
  int64_t Version = 0;
  List<ProtectedItem> Items;  // in creation order
  List<Vault> Vaults;         // in creation order
  model::Settings Settings;

  friend bool operator==(const Config&, const Config&) = default;
  static constexpr auto JsonFields() {
    using S = Config;
    return std::tuple(json::Field("version", &S::Version), json::Field("items", &S::Items),
                      json::Field("vaults", &S::Vaults), json::Field("settings", &S::Settings));
  }
};

// The configuration written when no file exists: version 3, no items or
// vaults (null), two parallel vaults, language "de", and both disk-image
// options on; everything else zero.
Config DefaultConfig();

}  // namespace corvid::model
