// The whole configuration file (config.json): items, vaults and settings.
#pragma once

#include <cstdint>
#include <tuple>

#include "json/json.h"
#include "base/nullable.h"
#include "model/item.h"
#include "model/settings.h"
#include "model/vault.h"

namespace corvid::model {

// Schema version written by this build; older files are migrated on load.
inline constexpr int64_t kConfigVersion = 3;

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
