/*
 * Builds the database configuration from the stored model, fills in defaults and checks names
 * before they reach the tools. ValidateNames applies ValidName to the chosen databases and,
 * through TablesFor, to their tables, while Sanitize rewrites a name instead of refusing it.
 */
#include "database/config.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvid::database {

std::string Config::HostOr() const {
  if (base::TrimSpace(Host).empty()) return "localhost";
  // Trimming serves only the blank test; " db" comes back with its space.
  return Host;
}

const std::vector<std::string>& Config::TablesFor(const std::string& database) const {
  // Static because a reference to it is returned.
  static const std::vector<std::string> kNone;
  auto it = Tables.find(database);
  return it == Tables.end() ? kNone : it->second;
}

Result<void> Config::ValidateNames() const {
  for (const auto& db : Databases) {
    CORVID_TRY(ValidName(db));
    // Stops at the first bad name; tables of databases not chosen are never looked at.
    for (const auto& t : TablesFor(db)) CORVID_TRY(ValidName(t));
  }
  return {};
}

Config FromModel(const model::DatabaseCfg& cfg, std::string password) {
  // cfg.Password is left out: the password comes from the argument.
  Config c{.Engine = cfg.Engine,
           .Host = cfg.Host,
           .Port = cfg.Port,
           .Username = cfg.Username,
           .Password = std::move(password),
           .Databases = cfg.Databases};
  for (const auto& [db, tables] : cfg.Tables) c.Tables[db] = std::vector<std::string>(tables.begin(), tables.end());
  return c;
}

Result<void> ValidName(std::string_view name) {
  if (name.empty()) return Unexpected(Error("leerer Datenbank-/Tabellenname"));
  if (name[0] == '-') return Unexpected(Errorf("ungültiger Name %q (darf nicht mit '-' beginnen)", name));
  // Undecodable bytes count as U+FFFD and pass; only real control characters
  // are refused.
  std::string_view rest = name;
  while (!rest.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(rest, &cp);
    if (n == 0) {
      // Without this step of one byte the loop would never end.
      n = 1;
      cp = 0xFFFD;
    }
    if (cp < 0x20) return Unexpected(Errorf("ungültiges Steuerzeichen im Namen %q", name));
    rest.remove_prefix(n);
  }
  return {};
}

std::string Sanitize(std::string_view name) {
  std::string out;
  std::string_view rest = name;
  while (!rest.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(rest, &cp);
    if (n == 0) n = 1;
    char c = rest[0];
    bool keep = n == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_');
    // One "_" per character, so a two-byte "ß" yields a single one.
    out += keep ? c : '_';
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace corvid::database
