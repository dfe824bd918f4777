// Database sources: dumps of MySQL/MariaDB, PostgreSQL and MongoDB servers
// with the engines' own client programs, connection tests and listings, and
// full or selective restores of such dumps. The module never speaks a
// database protocol itself and keeps no state between calls.
//
// Dump directory layout (Dump writes it, Restore reads it back from anywhere
// below the restore directory):
//   mysql     "dump.sql" (one run, or one section per chosen database when a
//             table list is given: a header block, then those tables)
//   postgres  Sanitize(name) + ".dump" per chosen database (custom format),
//             or "dump.sql" from pg_dumpall when none is chosen
//   mongodb   the gzip tree of mongodump: <database>/<collection>.bson.gz
//
// Passwords reach the tools only as MYSQL_PWD / PGPASSWORD in their
// environment or, for MongoDB, on standard input; never as an argument and
// never in the log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "database/config.h"
#include "model/listing.h"

namespace corvid::database {

// Settings that only tests change.
struct Options {
  // Where the tools are looked for (colon separated); empty: $PATH.
  std::string SearchPath{};
  std::chrono::milliseconds TestLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds ListLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds TablesLimit{std::chrono::seconds(20)};
};

// A restore selection: database -> tables (collections); an empty list
// selects the whole database, an empty map everything in the dump.
using Selection = TableMap;

class Tools {
 public:
  explicit Tools(Options opts = {}) : opts_(std::move(opts)) {}

  // Creates dir (0700), checks the chosen names and writes the dump of the
  // chosen databases (all when none) into it. The log receives the command
  // lines and the tools' messages.
  Result<void> Dump(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;

  // Loads every dump found below dir.
  Result<void> Restore(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;
  // Loads only the selected databases and tables; Restore when the selection
  // is empty.
  Result<void> RestoreSelective(const Context& ctx, const std::string& dir, const Selection& selection, Writer& log,
                                const Config& cfg) const;

  // Runs a trivial query (15 s).
  Result<void> Test(const Context& ctx, const Config& cfg) const;
  // The server's databases without its own system databases (15 s).
  Result<std::vector<std::string>> ListDatabases(const Context& ctx, const Config& cfg) const;
  // The tables (collections) of one database with size estimates (20 s).
  Result<std::vector<model::TableInfo>> ListTables(const Context& ctx, std::string_view database,
                                                   const Config& cfg) const;

 private:
  Result<void> DumpMySQL(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;
  Result<void> DumpPostgres(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;
  Result<void> DumpMongo(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;
  Result<void> RestoreMySQL(const Context& ctx, const std::string& dir, const Selection* selection, Writer& log,
                            const Config& cfg) const;
  Result<void> RestorePostgres(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const;
  Result<void> RestorePostgresSelective(const Context& ctx, const std::string& dir, const Selection& selection,
                                        Writer& log, const Config& cfg) const;
  Result<void> RestoreMongo(const Context& ctx, const std::string& dir, const Selection* selection, Writer& log,
                            const Config& cfg) const;

  Options opts_;
};

// The operations with the default options, for the engine's job kinds.
Result<void> Dump(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg);
Result<void> Restore(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg);
Result<void> RestoreSelective(const Context& ctx, const std::string& dir, const Selection& selection, Writer& log,
                              const Config& cfg);
Result<void> Test(const Context& ctx, const Config& cfg);
Result<std::vector<std::string>> ListDatabases(const Context& ctx, const Config& cfg);
Result<std::vector<model::TableInfo>> ListTables(const Context& ctx, std::string_view database, const Config& cfg);

// The databases and collections of a mongodump tree below dir, in the order
// first met; collections sorted, "system." collections left out.
std::vector<model::DumpDatabase> MongoDumpTree(const std::string& dir);

// Every regular file below root whose name equals name (when given) or ends
// with suffix (when given): depth first, each folder's entries in byte
// order; unreadable entries and symbolic links are skipped.
std::vector<std::string> FindFiles(const std::string& root, std::string_view name, std::string_view suffix);

// Copies a mysqldump file to out, keeping only the selected databases and
// tables (everything when the selection is empty). Streams line by line
// (lines up to 64 MiB).
Result<void> WriteFilteredMySQLDump(const std::string& source, const Selection& selection, Writer& out);

}  // namespace corvid::database
