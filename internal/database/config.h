// The connection and selection that every database operation receives, and
// the checks of the names that reach the tools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/item.h"

namespace corvid::database {

inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kMongoDB = "mongodb";

inline constexpr int64_t kMySQLPort = 3306;
inline constexpr int64_t kPostgresPort = 5432;
inline constexpr int64_t kMongoPort = 27017;

// Database name -> tables (collections for MongoDB). A database without an
// entry, or with an empty list, is meant whole.
using TableMap = std::map<std::string, std::vector<std::string>>;

struct Config {
  std::string Engine{};    // "mysql", "postgres" or "mongodb"
  std::string Host{};      // blank means "localhost"; otherwise passed as given
  int64_t Port = 0;        // 0 or less: the engine's default
  std::string Username{};  // passed only when not empty
  // Reaches the tools only through their environment or standard input.
  std::string Password{};
  std::vector<std::string> Databases{};  // empty: all
  TableMap Tables{};

  // The host, or "localhost" when it is empty or white space only.
  std::string HostOr() const;
  int64_t PortOr(int64_t fallback) const { return Port > 0 ? Port : fallback; }
  // The chosen tables of one database (none when it has no entry).
  const std::vector<std::string>& TablesFor(const std::string& database) const;
  // ValidName over each chosen database and, right after it, its tables.
  Result<void> ValidateNames() const;
};

// The item's block with the password in clear (the caller unseals it).
Config FromModel(const model::DatabaseCfg& cfg, std::string password);

// A database, table or collection name that may reach a tool: not empty, not
// beginning with "-", no character below U+0020.
Result<void> ValidName(std::string_view name);

// The dump file name of a PostgreSQL database: every character other than
// A-Z, a-z, 0-9, "-" and "_" becomes "_".
std::string Sanitize(std::string_view name);

}  // namespace corvid::database
