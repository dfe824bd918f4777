// Database staging: the item's databases dumped by the engine's own dump
// program into a folder of their own, before the file backup takes that
// folder; and the probes used while an item is set up.
#include "base/format.h"
#include "database/database.h"
#include "engine/dbjobs.h"

namespace corvid::engine::dbjobs {

namespace {

database::Config toolConfig(const model::DatabaseCfg& cfg, std::string password) {
  return database::FromModel(cfg, std::move(password));
}

}  // namespace

Staged stageDatabaseDump(JobKit& kit, const Context& ctx, const std::string& log_path,
                         const model::ProtectedItem& item) {
  Staged out;
  if (!item.Database || item.Database->Engine.empty()) {
    out.err = Error("keine Datenbank-Konfiguration");
    return out;
  }
  const model::DatabaseCfg& db = *item.Database;
  std::string password = db.Password;
  if (password.empty() && !db.PasswordSealed.empty()) {
    auto opened = kit.openSecret(db.PasswordSealed);
    if (!opened) {
      out.err = Errorf("Datenbank-Passwort entschlüsseln: %w", opened.error());
      return out;
    }
    password = std::move(*opened);
  }
  auto dir = StagingDir::Create(kit.workDir(), "corvid-db-");
  if (!dir) {
    out.err = dir.error();
    return out;
  }
  out.dir = std::move(*dir);

  std::shared_ptr<Writer> file = log_path.empty() ? nullptr : kit.appendLog(log_path);
  DiscardWriter discard;  // the dump goes on when the job log cannot be opened
  Writer& log = file ? *file : static_cast<Writer&>(discard);
  (void)log.Write(Sprintf("=== Datenbank-Dump (%s @ %s) — %s ===\n", db.Engine, db.Host.empty() ? "localhost" : db.Host,
                          kit.now().Local().Format("%Y-%m-%d %H:%M:%S")));
  if (auto r = database::Dump(ctx, out.dir.path(), log, toolConfig(db, std::move(password))); !r) {
    out.err = r.error();
    return out;
  }
  (void)log.Write("Dump fertig — wird jetzt gesichert.\n");
  return out;
}

Result<void> testDatabase(const Context& ctx, const model::DatabaseCfg& cfg) {
  return database::Test(ctx, toolConfig(cfg, cfg.Password));
}

Result<std::vector<std::string>> listDatabases(const Context& ctx, const model::DatabaseCfg& cfg) {
  return database::ListDatabases(ctx, toolConfig(cfg, cfg.Password));
}

Result<std::vector<model::TableInfo>> listTables(const Context& ctx, const std::string& database,
                                                 const model::DatabaseCfg& cfg) {
  return database::ListTables(ctx, database, toolConfig(cfg, cfg.Password));
}

}  // namespace corvid::engine::dbjobs
