// Dump: the engines' dump programs writing into the dump directory.
#include <map>

#include "base/format.h"
#include "database/database.h"
#include "database/names.h"
#include "database/runner.h"
#include "sys/files.h"

namespace corvid::database {

using internal::Runner;

// The directory is made before the names are checked, so refused names still leave an empty
// directory behind, but no tool has started by then. An engine other than the three handled here
// ends in an error that quotes it.
Result<void> Tools::Dump(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  CORVID_TRY(cfg.ValidateNames());
  if (cfg.Engine == kMySQL) return DumpMySQL(ctx, dir, log, cfg);
  if (cfg.Engine == kPostgres) return DumpPostgres(ctx, dir, log, cfg);
  if (cfg.Engine == kMongoDB) return DumpMongo(ctx, dir, log, cfg);
  return Unexpected(Errorf("unbekannte Datenbank-Engine %q", cfg.Engine));
}

// There are three ways to one dump.sql: no chosen database gives a single run over all of them,
// chosen databases without table lists give a single run with --databases, and any table list
// switches to one run per database appended to a shared file.
Result<void> Tools::DumpMySQL(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  Runner runner(opts_);
  const std::vector<std::string> env = internal::MySQLEnv(cfg);
  std::vector<std::string> base = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMySQLPort)),
                                   "--single-transaction", "--quick", "--routines", "--triggers", "--events"};
  if (!cfg.Username.empty()) base.push_back("--user=" + cfg.Username);
  const std::string file = sys::JoinPath(dir, "dump.sql");
  // Each call copies base, so the names of one run cannot leak into the next. The tail comes last
  // because mysqldump reads its database and table names after the options.
  auto with = [&base](std::vector<std::string> tail) {
    std::vector<std::string> args = base;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };

  if (cfg.Databases.empty()) return runner.Run(ctx, "mysqldump", with({"--all-databases"}), env, file, log);
  bool any_tables = false;
  // Only the lists of chosen databases count; a table list for a database outside cfg.Databases
  // does not lead to sections.
  for (const auto& db : cfg.Databases) any_tables = any_tables || !cfg.TablesFor(db).empty();
  if (!any_tables) {
    // Without --databases, mysqldump would take the first name as the database and the following
    // ones as its tables, and would write no CREATE DATABASE and USE lines.
    std::vector<std::string> tail = {"--databases"};
    tail.insert(tail.end(), cfg.Databases.begin(), cfg.Databases.end());
    return runner.Run(ctx, "mysqldump", with(tail), env, file, log);
  }

  // One section per database; a table selection gets the header that makes
  // and selects its database, which mysqldump leaves out for single tables.
  CORVID_ASSIGN_OR_RETURN(sys::File out, sys::File::Create(file, 0666));
  for (const auto& db : cfg.Databases) {
    const auto& tables = cfg.TablesFor(db);
    // A database without a table list may stand next to one that has a list; --databases makes
    // mysqldump write its header itself.
    if (tables.empty()) {
      CORVID_TRY(runner.Append(ctx, "mysqldump", with({"--databases", db}), env, out, log));
      continue;
    }
    // For the name a`b, q is `a``b`. The USE line built from it is also what
    // WriteFilteredMySQLDump recognises as the start of this database.
    std::string q = internal::QuoteMySQLName(db);
    CORVID_TRY(out.Write(Sprintf("\n-- Corvid: Datenbank %s (Tabellen-Auswahl)\nCREATE DATABASE IF NOT EXISTS %s;\n"
                                 "USE %s;\n",
                                 db, q, q)));
    // Here the first plain name is the database and the rest are its tables, so --databases must
    // not be given.
    std::vector<std::string> tail = {db};
    tail.insert(tail.end(), tables.begin(), tables.end());
    CORVID_TRY(runner.Append(ctx, "mysqldump", with(tail), env, out, log));
  }
  // Returning the result of Close lets an error that shows up only at closing fail the dump.
  return out.Close();
}

Result<void> Tools::DumpPostgres(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  Runner runner(opts_);
  const std::vector<std::string> env = internal::PostgresEnv(cfg);
  const std::vector<std::string> conn = internal::PostgresConnArgs(cfg);
  if (cfg.Databases.empty()) {
    if (!runner.Has("pg_dumpall")) {
      return Unexpected(Error("pg_dumpall nicht gefunden — bitte die PostgreSQL-Client-Tools installieren"));
    }
    // With --no-password the tool fails when a password is missing instead of waiting at a prompt.
    std::vector<std::string> args = {"--no-password"};
    args.insert(args.end(), conn.begin(), conn.end());
    return runner.Run(ctx, "pg_dumpall", args, env, sys::JoinPath(dir, "dump.sql"), log);
  }
  // Two names that share a file name would overwrite each other's dump.
  std::map<std::string, std::string> owner;
  // All names are compared before the first pg_dump starts, so a clash leaves no dump files
  // behind. The same name listed twice is no clash: it is dumped twice into the same file.
  for (const auto& db : cfg.Databases) {
    auto [it, fresh] = owner.emplace(Sanitize(db), db);
    if (!fresh && it->second != db) {
      return Unexpected(Errorf("Datenbanken %q und %q ergeben denselben Dateinamen %q", it->second, db,
                               it->first + ".dump"));
    }
  }
  for (const auto& db : cfg.Databases) {
    // The name is wrapped as a connection string, because a bare name containing "=" would itself
    // be read as one. Host, port and user still come from conn.
    std::vector<std::string> args = {"--no-password", "--format=custom", "--dbname=" + internal::PostgresDbname(db)};
    args.insert(args.end(), conn.begin(), conn.end());
    for (const auto& t : cfg.TablesFor(db)) {
      // A dotted name can be split into schema and table in several ways, and pg_dump adds up all
      // --table patterns. For a.b.c both "a"."b.c" and "a.b"."c" are passed, and whichever exists
      // is dumped.
      for (const auto& pattern : internal::PgDumpTablePatterns(t)) args.push_back("--table=" + pattern);
    }
    CORVID_TRY(runner.Run(ctx, "pg_dump", args, env, sys::JoinPath(dir, Sanitize(db) + ".dump"), log));
  }
  return {};
}

// mongodump takes at most one --db and one --collection per run, so a selection needs one run per
// database or per collection. All runs share --out and fill one tree. The first failing run ends
// the dump and leaves what earlier runs wrote.
Result<void> Tools::DumpMongo(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  Runner runner(opts_);
  std::vector<std::string> base = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMongoPort)),
                                   "--out=" + dir, "--gzip"};
  if (!cfg.Username.empty()) {
    base.push_back("--username=" + cfg.Username);
    // Without this option mongodump would look the user up in the database given by --db.
    base.push_back("--authenticationDatabase=admin");
  }
  if (cfg.Databases.empty()) return runner.MongoRun(ctx, "mongodump", base, cfg.Password, log);
  for (const auto& db : cfg.Databases) {
    const auto& collections = cfg.TablesFor(db);
    if (collections.empty()) {
      std::vector<std::string> args = base;
      args.push_back("--db=" + db);
      CORVID_TRY(runner.MongoRun(ctx, "mongodump", args, cfg.Password, log));
      continue;
    }
    for (const auto& c : collections) {
      std::vector<std::string> args = base;
      args.push_back("--db=" + db);
      args.push_back("--collection=" + c);
      CORVID_TRY(runner.MongoRun(ctx, "mongodump", args, cfg.Password, log));
    }
  }
  return {};
}

Result<void> Dump(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) {
  return Tools().Dump(ctx, dir, log, cfg);
}

}  // namespace corvid::database
