// Restore and RestoreSelective: dump files found anywhere below the restore
// directory fed back to the engines' client programs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "database/database.h"
#include "database/names.h"
#include "database/runner.h"
#include "sys/files.h"

namespace corvid::database {
namespace {

using internal::Runner;

bool IsMongoDumpFile(std::string_view name) { return name.ends_with(".bson") || name.ends_with(".bson.gz"); }

// Depth first, entries in byte order; calls fn for every regular file.
template <class Fn>
void Walk(const std::string& dir, const Fn& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = sys::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, fn);
    } else if (S_ISREG(st.st_mode)) {
      fn(path, name);
    }
  }
}

std::vector<std::string> MySQLArgs(const Config& cfg) {
  std::vector<std::string> args = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMySQLPort))};
  if (!cfg.Username.empty()) args.push_back("--user=" + cfg.Username);
  return args;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The folder that holds the database folders of a mongodump tree: two levels
// above its first collection file. It must lie inside the restore folder, or
// mongorestore would load whatever sits beside it.
Result<std::string> MongoRoot(const std::string& dir) {
  std::string first;
  Walk(dir, [&](const std::string& path, const std::string& name) {
    if (first.empty() && IsMongoDumpFile(name)) first = path;
  });
  if (first.empty()) return Unexpected(Error("keine MongoDB-Dump-Dateien im Backup gefunden"));
  std::string root = sys::DirName(sys::DirName(first));
  std::string base = sys::CleanPath(dir);
  if (root != base && root.rfind(base == "/" ? base : base + "/", 0) != 0) {
    return Unexpected(Errorf("MongoDB-Dump-Wurzel %q liegt außerhalb des Wiederherstellungsordners %q", root, base));
  }
  return root;
}

}  // namespace

std::vector<std::string> FindFiles(const std::string& root, std::string_view name, std::string_view suffix) {
  std::vector<std::string> found;
  Walk(root, [&](const std::string& path, const std::string& base) {
    if ((!name.empty() && base == name) || (!suffix.empty() && std::string_view(base).ends_with(suffix))) found.push_back(path);
  });
  return found;
}

std::vector<model::DumpDatabase> MongoDumpTree(const std::string& dir) {
  std::vector<model::DumpDatabase> dbs;
  std::map<std::string, size_t> index;
  Walk(dir, [&](const std::string& path, const std::string& name) {
    if (!IsMongoDumpFile(name)) return;
    std::string collection = name;
    if (std::string_view(collection).ends_with(".gz")) collection.resize(collection.size() - 3);
    collection.resize(collection.size() - 5);  // ".bson"
    if (collection.rfind("system.", 0) == 0) return;
    std::string db = sys::BaseName(sys::DirName(path));
    auto [it, fresh] = index.emplace(db, dbs.size());
    if (fresh) dbs.push_back(model::DumpDatabase{.Name = db, .Tables = std::vector<std::string>{}});
    dbs[it->second].Tables.push_back(collection);
  });
  for (auto& db : dbs) std::sort(db.Tables.begin(), db.Tables.end());
  return dbs;
}

Result<void> Tools::Restore(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  CORVID_TRY(cfg.ValidateNames());
  if (cfg.Engine == kMySQL) return RestoreMySQL(ctx, dir, nullptr, log, cfg);
  if (cfg.Engine == kPostgres) return RestorePostgres(ctx, dir, log, cfg);
  if (cfg.Engine == kMongoDB) return RestoreMongo(ctx, dir, nullptr, log, cfg);
  return Unexpected(Errorf("unbekannte Datenbank-Engine %q", cfg.Engine));
}

Result<void> Tools::RestoreSelective(const Context& ctx, const std::string& dir, const Selection& selection,
                                     Writer& log, const Config& cfg) const {
  if (selection.empty()) return Restore(ctx, dir, log, cfg);
  if (cfg.Engine == kMySQL) return RestoreMySQL(ctx, dir, &selection, log, cfg);
  if (cfg.Engine == kPostgres) return RestorePostgresSelective(ctx, dir, selection, log, cfg);
  if (cfg.Engine == kMongoDB) return RestoreMongo(ctx, dir, &selection, log, cfg);
  return Restore(ctx, dir, log, cfg);
}

Result<void> Tools::RestoreMySQL(const Context& ctx, const std::string& dir, const Selection* selection, Writer& log,
                                 const Config& cfg) const {
  std::vector<std::string> dumps = FindFiles(dir, "dump.sql", "");
  if (dumps.empty()) return Unexpected(Error("keine dump.sql im Backup gefunden"));
  std::string input = dumps.front();
  if (selection != nullptr) {
    input = sys::JoinPath(dir, "dump.selective.sql");
    CORVID_ASSIGN_OR_RETURN(sys::File out, sys::File::Create(input, 0666));
    CORVID_TRY(WriteFilteredMySQLDump(dumps.front(), *selection, out));
    CORVID_TRY(out.Close());
    (void)log.Write(Sprintf("Restore ausgewählter Tabellen in MySQL/MariaDB @ %s …\n", cfg.HostOr()));
  } else {
    (void)log.Write(Sprintf("Restore in MySQL/MariaDB @ %s …\n", cfg.HostOr()));
  }
  return Runner(opts_).RunStdin(ctx, "mysql", MySQLArgs(cfg), internal::MySQLEnv(cfg), input, log);
}

Result<void> Tools::RestorePostgres(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  Runner runner(opts_);
  const auto env = internal::PostgresEnv(cfg);
  const auto conn = internal::PostgresConnArgs(cfg);
  std::vector<std::string> whole = FindFiles(dir, "dump.sql", "");
  if (!whole.empty()) {
    (void)log.Write(Sprintf("Restore in PostgreSQL @ %s (psql) …\n", cfg.HostOr()));
    return runner.RunStdin(ctx, "psql", Concat({"--no-password", "--dbname=postgres"}, conn), env, whole.front(), log);
  }
  std::vector<std::string> files = FindFiles(dir, "", ".dump");
  if (files.empty()) return Unexpected(Error("keine PostgreSQL-Dump-Dateien im Backup gefunden"));
  // "--if-exists": a database that is gone (the usual reason to restore) or
  // was never on this server must not fail the restore of its dump.
  for (const auto& file : files) {
    (void)log.Write(Sprintf("Restore %s (pg_restore) …\n", sys::BaseName(file)));
    CORVID_TRY(runner.Run(ctx, "pg_restore",
                          Concat({"--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres", file},
                                 conn),
                          env, "", log));
  }
  return {};
}

Result<void> Tools::RestorePostgresSelective(const Context& ctx, const std::string& dir, const Selection& selection,
                                             Writer& log, const Config& cfg) const {
  std::vector<std::string> files = FindFiles(dir, "", ".dump");
  if (files.empty()) {
    (void)log.Write("Hinweis: PostgreSQL-Gesamt-Dump — Tabellenauswahl nicht möglich, spiele alles ein.\n");
    return RestorePostgres(ctx, dir, log, cfg);
  }
  Runner runner(opts_);
  const auto env = internal::PostgresEnv(cfg);
  const auto conn = internal::PostgresConnArgs(cfg);
  for (const auto& file : files) {
    std::string base = sys::BaseName(file);
    std::string db = base.substr(0, base.size() - std::string_view(".dump").size());
    auto it = selection.find(db);
    if (it == selection.end()) continue;
    if (it->second.empty()) {
      (void)log.Write(Sprintf("Restore %s (pg_restore, Auswahl) …\n", base));
      CORVID_TRY(runner.Run(ctx, "pg_restore",
                            Concat(Concat({"--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres"}, conn),
                                   {file}),
                            env, "", log));
      continue;
    }
    // pg_restore matches --table against the bare table name and takes the
    // schema separately, so the "schema.table" names of the listing are
    // split, one run per schema. The tables are dropped first (when there)
    // and made anew, so existing tables do not stop the restore.
    std::vector<std::pair<std::string, std::vector<std::string>>> by_schema;
    for (const auto& name : it->second) {
      size_t dot = name.find('.');
      std::string schema = dot == std::string::npos ? "" : name.substr(0, dot);
      std::string table = dot == std::string::npos ? name : name.substr(dot + 1);
      auto group = std::find_if(by_schema.begin(), by_schema.end(), [&](const auto& g) { return g.first == schema; });
      if (group == by_schema.end()) group = by_schema.insert(by_schema.end(), {schema, {}});
      group->second.push_back(table);
    }
    for (const auto& [schema, tables] : by_schema) {
      std::vector<std::string> args =
          Concat({"--no-password", "--dbname=" + internal::PostgresDbname(db)}, conn);
      args.push_back("--clean");
      args.push_back("--if-exists");
      if (!schema.empty()) args.push_back("--schema=" + schema);
      for (const auto& t : tables) args.push_back("--table=" + t);
      args.push_back(file);
      (void)log.Write(Sprintf("Restore %s (pg_restore, Auswahl) …\n", base));
      CORVID_TRY(runner.Run(ctx, "pg_restore", args, env, "", log));
    }
  }
  return {};
}

Result<void> Tools::RestoreMongo(const Context& ctx, const std::string& dir, const Selection* selection, Writer& log,
                                 const Config& cfg) const {
  CORVID_ASSIGN_OR_RETURN(std::string root, MongoRoot(dir));
  std::vector<std::string> args = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMongoPort)), "--gzip",
                                   "--drop"};
  std::vector<std::string> user;
  if (!cfg.Username.empty()) user = {"--username=" + cfg.Username, "--authenticationDatabase=admin"};
  if (selection == nullptr) {
    (void)log.Write(Sprintf("Restore in MongoDB @ %s (mongorestore) …\n", cfg.HostOr()));
    args.push_back(root);
    return Runner(opts_).MongoRun(ctx, "mongorestore", Concat(args, user), cfg.Password, log);
  }
  std::vector<std::string> patterns;
  for (const auto& db : MongoDumpTree(dir)) {
    auto it = selection->find(db.Name);
    if (it == selection->end()) continue;
    if (it->second.empty()) patterns.push_back(db.Name + ".*");
    for (const auto& c : it->second) patterns.push_back(db.Name + "." + c);
  }
  if (patterns.empty()) return Unexpected(Error("keine Auswahl für die Wiederherstellung"));
  (void)log.Write(Sprintf("Restore ausgewählter Collections in MongoDB @ %s …\n", cfg.HostOr()));
  for (const auto& p : patterns) args.push_back("--nsInclude=" + p);
  args = Concat(args, user);
  args.push_back(root);
  return Runner(opts_).MongoRun(ctx, "mongorestore", args, cfg.Password, log);
}

Result<void> Restore(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) {
  return Tools().Restore(ctx, dir, log, cfg);
}

Result<void> RestoreSelective(const Context& ctx, const std::string& dir, const Selection& selection, Writer& log,
                              const Config& cfg) {
  return Tools().RestoreSelective(ctx, dir, selection, log, cfg);
}

}  // namespace corvid::database
