// Restore and RestoreSelective: dump files found anywhere below the restore
// directory fed back to the engines' client programs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "database/database.h"
#include "database/names.h"
#include "database/pgtoc.h"
#include "database/runner.h"
#include "sys/files.h"

namespace corvid::database {
namespace {

using internal::Concat;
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

std::vector<std::string> MySQLConnArgs(const Config& cfg) {
  std::vector<std::string> args = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kMySQLPort))};
  if (!cfg.Username.empty()) args.push_back("--user=" + cfg.Username);
  return args;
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

// A temporary file that is removed when the handle goes, on every path.
class TempFile {
 public:
  // A new file in dir (mode 0600) holding content.
  static Result<TempFile> Write(const std::string& dir, std::string_view pattern, std::string_view content) {
    CORVID_ASSIGN_OR_RETURN(sys::File f, sys::CreateTemp(dir, pattern, 0600));
    TempFile t(f.path());
    CORVID_TRY(f.Write(content));
    CORVID_TRY(f.Close());
    return t;
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The entry ids that pg_restore itself picks for one chosen table. Its
// --table matches the bare table name exactly and takes the schema
// separately, so "schema.table" is tried at every dot it can be split at; a
// bare name matches in every schema.
Result<std::set<int>> TocIdsOf(const Context& ctx, const Runner& runner, const std::string& file,
                               const std::string& name, Writer& log) {
  std::set<int> ids;
  for (const auto& [schema, table] : internal::SchemaTableSplits(name)) {
    std::vector<std::string> args = {"--list"};
    if (!schema.empty()) args.push_back("--schema=" + schema);
    args.push_back("--table=" + table);
    args.push_back(file);
    StringWriter out;
    CORVID_TRY(runner.RunInto(ctx, "pg_restore", args, {}, out, log));
    for (const auto& e : internal::ParseToc(out.str())) ids.insert(e.Id);
  }
  return ids;
}

// The database a dump was made from, as its archive records it. The file
// name holds only its sanitized form ("we'ird" becomes we_ird.dump), which
// may name another database of the server, or none; a file whose recorded
// name does not give its own name is refused rather than restored
// somewhere unexpected.
Result<std::string> DumpDatabaseName(const std::string& file, const std::string& stem) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::Open(file));
  std::string head(64 << 10, '\0');
  CORVID_ASSIGN_OR_RETURN(size_t n, f.ReadAtMost(head.data(), head.size(), 0));
  head.resize(n);
  auto name = internal::ArchiveDatabaseName(head);
  if (!name) return Unexpected(Errorf("Dump %q: %w", sys::BaseName(file), name.error()));
  if (Sanitize(*name) != stem) {
    return Unexpected(Errorf("Dump %q stammt aus der Datenbank %q, die nicht zum Dateinamen passt",
                             sys::BaseName(file), *name));
  }
  return *name;
}

// Restores the chosen tables of one database's dump into the existing
// database. pg_restore's --table mode would bring back only the tables and
// their rows (and, with --clean, drop their keys, defaults, indexes and
// owned sequences for good), so the tables and everything that hangs off
// them are picked from the dump's table of contents and restored by list:
// dropped when there, made anew, filled. One transaction, so a restore that
// fails half way (a view still depending on the table, say) leaves the
// tables as they were.
Result<void> RestorePostgresTables(const Context& ctx, const Runner& runner, const std::string& dir,
                                   const std::string& file, const std::string& stem,
                                   const std::vector<std::string>& tables, Writer& log, const Config& cfg) {
  const std::string base = sys::BaseName(file);
  (void)log.Write(Sprintf("Restore %s (pg_restore, Auswahl) …\n", internal::LogText(base)));
  CORVID_ASSIGN_OR_RETURN(std::string db, DumpDatabaseName(file, stem));
  std::set<int> chosen;
  for (const auto& name : tables) {
    CORVID_ASSIGN_OR_RETURN(std::set<int> ids, TocIdsOf(ctx, runner, file, name, log));
    if (ids.empty()) {
      (void)log.Write(
          Sprintf("Hinweis: Tabelle %q nicht in %s gefunden — übersprungen.\n", name, internal::LogText(base)));
    }
    chosen.insert(ids.begin(), ids.end());
  }
  if (chosen.empty()) return {};
  StringWriter listing;
  CORVID_TRY(runner.RunInto(ctx, "pg_restore", {"--list", "--verbose", file}, {}, listing, log));
  std::string use = internal::UseListFor(internal::ParseToc(listing.str()), chosen);
  if (use.empty()) return {};
  CORVID_ASSIGN_OR_RETURN(TempFile list, TempFile::Write(dir, ".pg_restore-list-*", use));
  std::vector<std::string> args =
      Concat({"--no-password", "--dbname=" + internal::PostgresDbname(db)}, internal::PostgresConnArgs(cfg));
  for (const char* a : {"--clean", "--if-exists", "--single-transaction"}) args.push_back(a);
  args.push_back("--use-list=" + list.path());
  args.push_back(file);
  return runner.Run(ctx, "pg_restore", args, internal::PostgresEnv(cfg), "", log);
}

// One SQL identifier at the start of text as pg_dump writes it (bare, or
// in double quotes with "" for a quote); its length in *used, 0 when none.
std::string LeadingIdentifier(std::string_view text, size_t* used) {
  *used = 0;
  std::string out;
  if (!text.empty() && text[0] == '"') {
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        out += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        *used = i + 1;
        return out;
      }
    }
    return {};
  }
  size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '$' ||
                             static_cast<unsigned char>(text[i]) >= 0x80)) {
    ++i;
  }
  *used = i;
  return std::string(text.substr(0, i));
}

// The schemas that tables of a dump live in without the dump making them
// ("public" aside, which every new database has), from the dump's schema
// script. pg_dump --table leaves CREATE SCHEMA out, so such a dump restored
// with --create into a fresh database would fail at its first table outside
// "public".
std::vector<std::string> SchemasNotMade(std::string_view script) {
  std::set<std::string> made, used;
  for (const std::string& line : base::Split(script, "\n")) {
    std::string_view rest = line;
    size_t n = 0;
    if (rest.rfind("CREATE SCHEMA ", 0) == 0) {
      std::string name = LeadingIdentifier(rest.substr(14), &n);
      if (n > 0) made.insert(name);
      continue;
    }
    for (std::string_view head : {"CREATE TABLE ", "CREATE UNLOGGED TABLE "}) {
      if (rest.rfind(head, 0) != 0) continue;
      rest.remove_prefix(head.size());
      std::string schema = LeadingIdentifier(rest, &n);
      if (n > 0 && n < rest.size() && rest[n] == '.') used.insert(schema);
    }
  }
  std::vector<std::string> out;
  for (const std::string& s : used) {
    if (s != "public" && made.count(s) == 0) out.push_back(s);
  }
  return out;
}

// Restores one database's whole dump. A full dump replaces the database
// (dropped when there, made anew). A dump of chosen tables (whose schemas
// it does not make) goes into the database as it is, made when missing,
// with those schemas made first; only what the dump holds is replaced, so
// the database's other tables stay.
Result<void> RestorePostgresDatabase(const Context& ctx, const Runner& runner, const std::string& dir,
                                     const std::string& file, Writer& log, const Config& cfg) {
  const auto env = internal::PostgresEnv(cfg);
  const auto conn = internal::PostgresConnArgs(cfg);
  StringWriter pre_data;
  CORVID_TRY(runner.RunInto(ctx, "pg_restore", {"--schema-only", "--section=pre-data", "--file=-", file}, {}, pre_data, log));
  const std::vector<std::string> schemas = SchemasNotMade(pre_data.str());
  if (schemas.empty()) {
    return runner.Run(ctx, "pg_restore",
                      Concat({"--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres", file}, conn),
                      env, "", log);
  }
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::Open(file));
  std::string head(64 << 10, '\0');
  CORVID_ASSIGN_OR_RETURN(size_t n, f.ReadAtMost(head.data(), head.size(), 0));
  head.resize(n);
  CORVID_ASSIGN_OR_RETURN(std::string db, internal::ArchiveDatabaseName(head));
  // Names reach psql as variables only, quoted by format's %I.
  CORVID_ASSIGN_OR_RETURN(
      TempFile make_db,
      TempFile::Write(dir, ".psql-db-*",
                      "SELECT format('CREATE DATABASE %I', :'db') WHERE NOT EXISTS "
                      "(SELECT 1 FROM pg_database WHERE datname = :'db') \\gexec\n"));
  CORVID_TRY(runner.RunStdin(ctx, "psql",
                             Concat({"--no-password", "--dbname=postgres", "--set=ON_ERROR_STOP=1", "--set=db=" + db},
                                    conn),
                             env, make_db.path(), log));
  std::string script;
  std::vector<std::string> args = {"--no-password", "--dbname=" + internal::PostgresDbname(db), "--set=ON_ERROR_STOP=1"};
  for (size_t i = 0; i < schemas.size(); ++i) {
    script += Sprintf("SELECT format('CREATE SCHEMA IF NOT EXISTS %%I', :'s%d') \\gexec\n", i);
    args.push_back(Sprintf("--set=s%d=%s", i, schemas[i]));
  }
  CORVID_ASSIGN_OR_RETURN(TempFile make_schemas, TempFile::Write(dir, ".psql-schemas-*", script));
  CORVID_TRY(runner.RunStdin(ctx, "psql", Concat(args, conn), env, make_schemas.path(), log));
  return runner.Run(ctx, "pg_restore",
                    Concat({"--no-password", "--clean", "--if-exists", "--dbname=" + internal::PostgresDbname(db), file},
                           conn),
                    env, "", log);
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
    (void)log.Write(
        Sprintf("Restore ausgewählter Tabellen in MySQL/MariaDB @ %s …\n", internal::LogText(cfg.HostOr())));
  } else {
    (void)log.Write(Sprintf("Restore in MySQL/MariaDB @ %s …\n", internal::LogText(cfg.HostOr())));
  }
  return Runner(opts_).RunStdin(ctx, "mysql", MySQLConnArgs(cfg), internal::MySQLEnv(cfg), input, log);
}

Result<void> Tools::RestorePostgres(const Context& ctx, const std::string& dir, Writer& log, const Config& cfg) const {
  Runner runner(opts_);
  const auto env = internal::PostgresEnv(cfg);
  const auto conn = internal::PostgresConnArgs(cfg);
  std::vector<std::string> whole = FindFiles(dir, "dump.sql", "");
  if (!whole.empty()) {
    (void)log.Write(Sprintf("Restore in PostgreSQL @ %s (psql) …\n", internal::LogText(cfg.HostOr())));
    return runner.RunStdin(ctx, "psql", Concat({"--no-password", "--dbname=postgres"}, conn), env, whole.front(), log);
  }
  std::vector<std::string> files = FindFiles(dir, "", ".dump");
  if (files.empty()) return Unexpected(Error("keine PostgreSQL-Dump-Dateien im Backup gefunden"));
  // "--if-exists": a database that is gone (the usual reason to restore) or
  // was never on this server must not fail the restore of its dump.
  for (const auto& file : files) {
    (void)log.Write(Sprintf("Restore %s (pg_restore) …\n", internal::LogText(sys::BaseName(file))));
    CORVID_TRY(RestorePostgresDatabase(ctx, runner, dir, file, log, cfg));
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
    // The selection names a dump by its file's name, the sanitized one.
    std::string stem = base.substr(0, base.size() - std::string_view(".dump").size());
    auto it = selection.find(stem);
    if (it == selection.end()) continue;
    if (it->second.empty()) {
      (void)log.Write(Sprintf("Restore %s (pg_restore, Auswahl) …\n", internal::LogText(base)));
      CORVID_TRY(RestorePostgresDatabase(ctx, runner, dir, file, log, cfg));
      continue;
    }
    CORVID_TRY(RestorePostgresTables(ctx, runner, dir, file, stem, it->second, log, cfg));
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
    (void)log.Write(Sprintf("Restore in MongoDB @ %s (mongorestore) …\n", internal::LogText(cfg.HostOr())));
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
  (void)log.Write(Sprintf("Restore ausgewählter Collections in MongoDB @ %s …\n", internal::LogText(cfg.HostOr())));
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
