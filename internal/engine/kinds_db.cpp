// The engine's entries into the staging kinds and the database restore
// (dbjobs.h).
#include "engine/dbjobs.h"
#include "engine/engine.h"
#include "engine/enginekit.h"

namespace corvid::engine {

namespace {

StagedFolder handOver(dbjobs::Staged s) {
  StagedFolder out;
  out.err = std::move(s.err);
  if (s.dir) {
    out.folder = s.dir.path();
    out.dir = std::make_shared<StagingDir>(std::move(s.dir));
  }
  return out;
}

}  // namespace

StagedFolder Engine::stageEmailDump(const Context& ctx, const std::string& log_path, const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return handOver(dbjobs::stageEmailDump(kit, ctx, log_path, item));
}

Result<void> Engine::TestMailbox(const Context&, const model::EmailCfg& cfg) { return dbjobs::testMailbox(cfg); }

Result<std::vector<model::FolderInfo>> Engine::ListMailFolders(const Context&, const model::EmailCfg& cfg) {
  return dbjobs::listMailFolders(cfg);
}

StagedFolder Engine::stageDatabaseDump(const Context& ctx, const std::string& log_path,
                                       const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return handOver(dbjobs::stageDatabaseDump(kit, ctx, log_path, item));
}

Result<void> Engine::TestDatabase(const Context& ctx, const model::DatabaseCfg& cfg) {
  return dbjobs::testDatabase(ctx, cfg);
}

Result<std::vector<std::string>> Engine::ListDatabases(const Context& ctx, const model::DatabaseCfg& cfg) {
  return dbjobs::listDatabases(ctx, cfg);
}

Result<std::vector<model::TableInfo>> Engine::ListTables(const Context& ctx, const std::string& database,
                                                         const model::DatabaseCfg& cfg) {
  return dbjobs::listTables(ctx, database, cfg);
}

Result<void> Engine::extractDumpToDir(const Context& ctx, const std::string& snapshot_id, const std::string& target,
                                      const model::Vault& vault) {
  EngineKit kit(*this);
  return dbjobs::extractDumpToDir(kit, ctx, snapshot_id, target, vault);
}

Result<std::string> Engine::RestoreDatabase(const Context&, const Uuid& item_id, const std::string& snapshot_id,
                                            const std::optional<model::DatabaseCfg>& target,
                                            const std::map<std::string, std::vector<std::string>>& selection) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  if (item.Kind() != "database" || !item.Database) return Unexpected(Error("das ist keine Datenbank-Sicherung"));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
  EngineKit kit(*this);
  CORVID_ASSIGN_OR_RETURN(model::DatabaseCfg conn, dbjobs::restoreConnection(kit, item, target));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow("restore", vault, item.ID.String()));
  const std::string job_id = rec.ID;
  // Neither queued nor registered for cancelling: a restore half loaded
  // into a server is worse than one that runs to its end.
  jobTasks_.Go([this, rec = std::move(rec), snapshot_id, conn = std::move(conn), selection, item = std::move(item),
                vault = std::move(vault)]() mutable {
    EngineKit task_kit(*this);
    auto r = dbjobs::runDatabaseRestore(task_kit, Context::Background(), snapshot_id, conn, selection, rec.LogFile,
                                        item, vault);
    finishJob(rec, r ? "success" : "error", r ? "" : r.error().message(), /*notify=*/false);
  });
  return job_id;
}

}  // namespace corvid::engine
