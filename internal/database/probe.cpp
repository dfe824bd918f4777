// Connection tests and listings for setting up a database item.
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/names.h"
#include "database/runner.h"

namespace corvid::database {
namespace {

using internal::Concat;
using internal::Runner;

// An empty user name yields no option at all, so the client falls back to its own default login. A
// set one is a single argument: "root" gives "--user=root".
std::vector<std::string> MySQLUser(const Config& cfg) {
  if (cfg.Username.empty()) return {};
  return {"--user=" + cfg.Username};
}

std::vector<std::string> PostgresUser(const Config& cfg) {
  if (cfg.Username.empty()) return {};
  return {"--username=" + cfg.Username};
}

std::vector<std::string> MongoUser(const Config& cfg) {
  if (cfg.Username.empty()) return {};
  // Each value glued to its option: a user name such as "--eval=..." must
  // stay the value and never become an option (a script) of the shell.
  return {"--username=" + cfg.Username, "--authenticationDatabase=admin"};
}

// The host becomes part of a connection URI, where "@", "/", "?" or "," would
// change the login, the database or the options; only a host name or an IP
// address is taken (a bare IPv6 address gets its brackets).
Result<std::string> MongoAddress(const Config& cfg) {
  const std::string host = cfg.HostOr();
  // An empty string fails the check, so host.front() below is reached only for a host with at
  // least one character.
  auto all_of = [](std::string_view s, std::string_view allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
  };
  // Hex digits and colons spell an IPv6 address; the dot admits a form with an IPv4 tail, such as
  // ::ffff:10.0.0.1.
  constexpr std::string_view kHex = "0123456789abcdefABCDEF:.";
  std::string shown;
  // Host names and IPv4 addresses end here, as neither contains a colon. A leading "-" is refused
  // even though the character is allowed further in.
  if (all_of(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") && host.front() != '-') {
    shown = host;
  } else if (host.find(':') != std::string::npos && all_of(host, kHex)) {
    shown = "[" + host + "]";
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
             all_of(std::string_view(host).substr(1, host.size() - 2), kHex)) {
    // Already bracketed: only the text between the brackets is checked, and the size test rules
    // out a bare "[]".
    shown = host;
  } else {
    return Unexpected(Errorf("ungültiger MongoDB-Host %q", host));
  }
  // Ends after the port, with no slash, so that ListTables can append "/" and a database name
  // while the other callers use it as it is.
  return Sprintf("mongodb://%s:%d", shown, cfg.PortOr(kMongoPort));
}

// mongosh when it is there, else the old mongo shell.
std::string MongoShell(const Runner& runner) { return runner.Has("mongosh") ? "mongosh" : "mongo"; }

std::vector<std::string> MySQLConn(const Config& cfg) {
  return {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMySQLPort))};
}

std::vector<std::string> PostgresConn(const Config& cfg) {
  // --no-password keeps psql from prompting: a login that needs a password it was not given fails
  // at once instead of waiting for input.
  return {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kPostgresPort)), "--no-password"};
}

// A client's arguments: where to connect, then args, then the login.
std::vector<std::string> MySQLArgs(const Config& cfg, const std::vector<std::string>& args) {
  // args stays in one piece between connection and login, so an option and its value given as two
  // items, such as "-e" and the SQL, remain neighbours.
  return Concat(Concat(MySQLConn(cfg), args), MySQLUser(cfg));
}
std::vector<std::string> PostgresArgs(const Config& cfg, const std::vector<std::string>& args) {
  return Concat(Concat(PostgresConn(cfg), args), PostgresUser(cfg));
}

// What mysql prints for a query: tab-separated rows, no column names.
Result<std::string> MySQLBatch(const Runner& runner, const Context& ctx, const Config& cfg, const std::string& sql) {
  // In batch mode mysql writes a tab, newline or backslash inside a value as an escape sequence,
  // so each row stays on one line and real tabs only separate columns. Callers therefore split
  // first and unescape afterwards.
  return runner.Query(ctx, "mysql", MySQLArgs(cfg, {"--batch", "--skip-column-names", "-e", sql}),
                      internal::MySQLEnv(cfg));
}

const std::set<std::string> kMySQLSystem = {"information_schema", "performance_schema", "sys"};
const std::set<std::string> kMongoSystem = {"admin", "local", "config"};

// The schema name travels as a hexadecimal literal, which no character of
// the name can end, and is compared byte for byte.
std::string MySQLTablesQuery(std::string_view database) {
  // Yields name, row count and size in bytes (data plus indexes), the column order ParseTableInfo
  // is given. COALESCE turns the NULLs that views have there into 0. The name "ab" is sent as
  // X'6162'.
  return "SELECT table_name, COALESCE(table_rows,0), COALESCE(data_length,0)+COALESCE(index_length,0) "
         "FROM information_schema.tables WHERE CAST(table_schema AS BINARY) = X'" +
         base::HexEncode(database) + "' ORDER BY table_name";
}

constexpr std::string_view kPostgresTablesQuery =
    "SELECT schemaname||'.'||tablename, COALESCE((SELECT reltuples::bigint FROM pg_class WHERE "
    "oid=format('%I.%I',schemaname,tablename)::regclass),0), "
    "COALESCE(pg_total_relation_size(format('%I.%I',schemaname,tablename)::regclass),0) FROM pg_tables WHERE "
    "schemaname NOT IN ('pg_catalog','information_schema') ORDER BY 1";

}  // namespace

Result<void> Tools::Test(const Context& ctx, const Config& cfg) const {
  Runner runner(opts_);
  auto limited = WithTimeout(ctx, opts_.TestLimit);
  // Releases the timeout on every way out, including the early returns inside the CORVID_ macros.
  ScopedCancel release(limited.cancel);
  if (cfg.Engine == kMySQL) {
    // The client's own limit of 8 seconds covers connecting only; TestLimit bounds the whole run.
    return runner.Probe(limited.ctx, "mysql", MySQLArgs(cfg, {"--connect-timeout=8", "-e", "SELECT 1"}),
                        internal::MySQLEnv(cfg));
  }
  if (cfg.Engine == kPostgres) {
    // Without --dbname psql would look for a database named after the user, which need not exist.
    return runner.Probe(limited.ctx, "psql", PostgresArgs(cfg, {"--dbname=postgres", "-c", "SELECT 1"}),
                        internal::PostgresEnv(cfg));
  }
  if (cfg.Engine == kMongoDB) {
    CORVID_ASSIGN_OR_RETURN(std::string address, MongoAddress(cfg));
    std::vector<std::string> args = {address, "--quiet", "--eval", "db.runCommand({ping:1})"};
    // The captured output is dropped; only a failure of the run reaches the caller.
    CORVID_TRY(runner.MongoCapture(limited.ctx, MongoShell(runner), Concat(args, MongoUser(cfg)), cfg.Password));
    return {};
  }
  return Unexpected(Errorf("unbekannte Datenbank-Engine %q", cfg.Engine));
}

Result<std::vector<std::string>> Tools::ListDatabases(const Context& ctx, const Config& cfg) const {
  Runner runner(opts_);
  auto limited = WithTimeout(ctx, opts_.ListLimit);
  ScopedCancel release(limited.cancel);
  if (cfg.Engine == kMySQL) {
    CORVID_ASSIGN_OR_RETURN(std::string out, MySQLBatch(runner, limited.ctx, cfg, "SHOW DATABASES"));
    std::vector<std::string> names = internal::FilterList(out, kMySQLSystem);
    // Unescaping has to wait until the output is split into names, or a newline within a name
    // would break it in two.
    for (auto& n : names) n = internal::UnescapeMySQLBatch(n);
    return names;
  }
  if (cfg.Engine == kPostgres) {
    // -t drops header and footer and -A the padding, which leaves one bare name per line.
    // Templates are excluded in the query itself, hence the empty exclusion set below.
    CORVID_ASSIGN_OR_RETURN(
        std::string out,
        runner.Query(limited.ctx, "psql",
                     PostgresArgs(cfg, {"--dbname=postgres", "-t", "-A", "-c",
                                        "SELECT datname FROM pg_database WHERE datistemplate=false"}),
                     internal::PostgresEnv(cfg)));
    return internal::FilterList(out, {});
  }
  if (cfg.Engine == kMongoDB) {
    CORVID_ASSIGN_OR_RETURN(std::string address, MongoAddress(cfg));
    std::vector<std::string> args = {
        address, "--quiet", "--eval",
        "db.adminCommand('listDatabases').databases.forEach(function(d){print(d.name)})"};
    CORVID_ASSIGN_OR_RETURN(std::string out, runner.MongoCapture(limited.ctx, MongoShell(runner),
                                                                 Concat(args, MongoUser(cfg)), cfg.Password));
    return internal::FilterList(out, kMongoSystem);
  }
  return Unexpected(Errorf("unbekannte Datenbank-Engine %q", cfg.Engine));
}

Result<std::vector<model::TableInfo>> Tools::ListTables(const Context& ctx, std::string_view database,
                                                        const Config& cfg) const {
  // A blank name gets its own message ahead of ValidName, and both checks finish before a client
  // is started.
  if (base::TrimSpace(database).empty()) return Unexpected(Error("keine Datenbank angegeben"));
  CORVID_TRY(ValidName(database));
  Runner runner(opts_);
  auto limited = WithTimeout(ctx, opts_.TablesLimit);
  ScopedCancel release(limited.cancel);
  if (cfg.Engine == kMySQL) {
    CORVID_ASSIGN_OR_RETURN(std::string out, MySQLBatch(runner, limited.ctx, cfg, MySQLTablesQuery(database)));
    std::vector<model::TableInfo> rows = internal::ParseTableInfo(out, '\t');
    // Done after the split at tabs, since a tab restored earlier would count as a column border.
    for (auto& r : rows) r.Name = internal::UnescapeMySQLBatch(r.Name);
    return rows;
  }
  if (cfg.Engine == kPostgres) {
    // Unaligned output separates columns with "|" by default; -F sets the tab that ParseTableInfo
    // is told to split at.
    CORVID_ASSIGN_OR_RETURN(
        std::string out,
        runner.Query(limited.ctx, "psql",
                     PostgresArgs(cfg, {"--dbname=" + internal::PostgresDbname(database), "-t", "-A", "-F", "\t", "-c",
                                        std::string(kPostgresTablesQuery)}),
                     internal::PostgresEnv(cfg)));
    return internal::ParseTableInfo(out, '\t');
  }
  if (cfg.Engine == kMongoDB) {
    // The database is the path of the address, so its name is never script text.
    CORVID_ASSIGN_OR_RETURN(std::string address, MongoAddress(cfg));
    // The shell would also log in against the database in the path; the
    // --authenticationDatabase=admin that MongoUser adds keeps the login at admin.
    std::vector<std::string> args = {address + "/" + internal::PercentEncode(database), "--quiet", "--eval",
                                     "db.getCollectionNames().forEach(function(c){print(c)})"};
    CORVID_ASSIGN_OR_RETURN(std::string out, runner.MongoCapture(limited.ctx, MongoShell(runner),
                                                                 Concat(args, MongoUser(cfg)), cfg.Password));
    std::vector<model::TableInfo> rows;
    // Only the name is filled in, as the script prints no counts or sizes; the other fields keep
    // their defaults.
    for (auto& name : internal::FilterList(out, {})) rows.push_back(model::TableInfo{.Name = name});
    return rows;
  }
  return Unexpected(Errorf("unbekannte Datenbank-Engine %q", cfg.Engine));
}

// The free functions here run on a default-constructed Tools, so its default options and time
// limits apply.
Result<void> Test(const Context& ctx, const Config& cfg) { return Tools().Test(ctx, cfg); }

Result<std::vector<std::string>> ListDatabases(const Context& ctx, const Config& cfg) {
  return Tools().ListDatabases(ctx, cfg);
}

Result<std::vector<model::TableInfo>> ListTables(const Context& ctx, std::string_view database, const Config& cfg) {
  return Tools().ListTables(ctx, database, cfg);
}

}  // namespace corvid::database
