// The service facade: the one way every front end changes or queries the
// agent's state. It validates requests, seals every credential before it
// reaches the configuration file, keeps the configuration consistent
// through the store's update transaction and hands work to the engine.
//
// Credentials: requests carry them in clear and replies only as flags
// (hasPassword, hasToken); sealed fields in a request are ignored. A stored
// secret is kept when a request leaves it empty only while the address it
// was stored for is unchanged; the explicit export (ExportVaultSecrets) and
// a new vault's repository password are the only clear-text replies. The
// management link reads its credentials through ManagementLink, which no
// front end serves.
#pragma once

#include <functional>
#include <memory>

#include "api/api.h"
#include "config/store.h"
#include "engine/engine.h"
#include "engine/tasks.h"
#include "history/history.h"
#include "secrets/secrets.h"

namespace corvid::api {

// The settings as replies show them: mail password and Telegram token only
// as flags, the management credentials left out.
model::Settings GetSettingsOf(const model::Settings& stored, const secrets::Store& sec);
// The management block with its credentials in clear, for the link itself.
model::ManagementConfig ManagementOf(const model::Settings& stored);

class Service final : public API {
 public:
  // The components are shared with the scheduler and the management link
  // and must outlive the service.
  static std::unique_ptr<Service> New(config::Store& cfg, std::shared_ptr<const secrets::Store> sec,
                                      history::Store& hist, engine::Engine& eng);
  // Waits for the background jobs it started (restores, Proxmox VE jobs).
  ~Service() override;

  config::Store& Config() { return cfg_; }
  engine::Engine& Engine() { return eng_; }

  // Called after the configuration was changed through the service; set
  // before the first operation.
  std::function<void()> OnConfigChanged;
  // An extra check of an item before it is stored.
  std::function<Result<void>(const model::ProtectedItem&)> ValidateItem;

  // --- the operation set ---
  std::vector<model::Progress> ActiveJobs() override;
  Result<std::vector<restic::Node>> BrowseImageSession(const std::string& session_id, const std::string& volume,
                                                       const std::string& dir) override;
  Result<std::vector<restic::Node>> BrowseSnapshotByItem(const Context& ctx, const Uuid& item_id,
                                                         const std::string& snapshot_id,
                                                         const std::string& dir) override;
  bool Busy() override;
  bool CancelJob(const std::string& job_id) override;
  Result<void> ClearHistory() override;
  Result<void> CloseImageSession(const std::string& session_id) override;
  Result<void> CloseMailboxSnapshot(const std::string& session_id) override;
  Result<CreatedVault> CreateVault(const Context& ctx, const NewVaultRequest& req) override;
  Result<std::vector<model::DumpDatabase>> DatabaseDumpTree(const Uuid& item_id,
                                                            const std::string& snapshot_id) override;
  Result<void> DeleteItem(const Uuid& item_id) override;
  Result<void> DeleteSnapshot(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id) override;
  Result<void> DeleteSnapshots(const Context& ctx, const Uuid& vault_id, const std::vector<std::string>& snapshot_ids,
                               bool prune) override;
  Result<void> DeleteVault(const Uuid& vault_id) override;
  Result<std::string> DownloadDatabaseDump(const Uuid& item_id, const std::string& snapshot_id,
                                           const TableMap& tables, const std::string& target) override;
  Result<std::vector<VaultSecret>> ExportVaultSecrets() override;
  Result<void> ExtractImageFiles(const Context& ctx, const std::string& session_id, const std::string& volume,
                                 const std::vector<std::string>& paths, const std::string& target, bool keep_tree,
                                 const std::string& overwrite) override;
  Result<int64_t> ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths,
                                         const std::string& target) override;
  model::Settings GetSettings() override;
  bool HyperVAvailable() override;
  Result<std::string> JobLog(const std::string& job_id, int64_t limit) override;
  Result<std::string> JobLogFull(const std::string& job_id, int64_t limit) override;
  Result<std::vector<linuximage::BlockDevice>> ListBlockDevices() override;
  Result<std::vector<std::string>> ListDatabases(const model::DatabaseCfg& db) override;
  Result<std::vector<hyperv::VM>> ListHyperVVMs() override;
  std::vector<model::ProtectedItem> ListItems() override;
  Result<std::vector<model::JobRecord>> ListJobs(const history::Filter& filter) override;
  Result<std::vector<model::FolderInfo>> ListMailFolders(const model::EmailCfg& mail) override;
  Result<std::vector<restic::Snapshot>> ListSnapshots(const Context& ctx, const Uuid& item_id) override;
  Result<std::vector<model::TableInfo>> ListTables(const model::DatabaseCfg& db, const std::string& database) override;
  std::vector<model::Vault> ListVaults() override;
  bool MoveQueued(const std::string& job_id, bool to_front) override;
  Result<ImageSession> OpenImageSession(const Context& ctx, const Uuid& item_id,
                                        const std::string& snapshot_id) override;
  Result<MailSession> OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id,
                                          const std::string& snapshot_id) override;
  std::vector<engine::QueuedJob> QueuedJobs() override;
  void RefreshVaultUsage(const Context& ctx, Clock::duration max_age) override;
  Result<void> RepairVault(const Context& ctx, const Uuid& vault_id) override;
  Result<std::string> RestoreDatabase(const Uuid& item_id, const std::string& snapshot_id,
                                      const std::optional<model::DatabaseCfg>& target,
                                      const TableMap& tables) override;
  Result<std::string> RestoreExchange(const Uuid& item_id, const std::string& snapshot_id,
                                      const std::string& target) override;
  Result<void> RestoreFilesZip(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                               const std::vector<std::string>& paths, const std::string& target) override;
  Result<std::string> RestoreHyperV(const Uuid& item_id, const std::string& snapshot_id,
                                    const std::string& target) override;
  Result<std::string> RestoreImageAsVHD(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                        const std::string& target) override;
  Result<std::string> RestoreLinuxImage(const Uuid& item_id, const std::string& snapshot_id,
                                        const std::string& target, bool to_device) override;
  Result<int64_t> RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths,
                                         const model::EmailCfg& server) override;
  Result<std::string> RestorePVEFromVault(const Uuid& item_id, const std::string& snapshot_id, int64_t new_vmid,
                                          const std::string& storage) override;
  Result<RetentionPreviewResult> RetentionPreview(const Context& ctx, const Uuid& item_id,
                                                  const model::Retention& keep) override;
  Result<std::string> RevealVaultPassword(const Uuid& vault_id) override;
  Result<void> RunMaintenance(const Context& ctx, const Uuid& vault_id) override;
  Result<void> RunVerify(const Context& ctx, const Uuid& vault_id) override;
  Result<model::ProtectedItem> SaveItem(model::ProtectedItem& item) override;
  Result<void> SaveSettings(const model::Settings& settings) override;
  Result<std::vector<restic::Node>> SearchSnapshotByItem(const Context& ctx, const Uuid& item_id,
                                                         const std::string& snapshot_id,
                                                         const std::string& pattern) override;
  Result<void> SendTestEmail(const model::EmailSettings& mail) override;
  Result<void> SendTestTelegram(const model::TelegramSettings& telegram) override;
  Result<void> SetVaultEncryption(const Uuid& vault_id, bool on) override;
  Result<void> SetVaultRetention(const Uuid& vault_id, const model::Retention& keep) override;
  Result<std::vector<engine::ItemSnapshot>> SnapshotsForVault(const Context& ctx, const Uuid& vault_id) override;
  Result<void> StartBackup(const Uuid& item_id) override;
  Result<std::string> StartPVEBackup(const std::vector<int64_t>& vmids, const std::string& storage,
                                     const std::string& mode) override;
  Result<std::string> StartPVERestore(const std::string& volid, int64_t vmid, const std::string& storage) override;
  Result<void> StartRestore(const engine::RestoreRequest& req) override;
  Result<void> TestDatabase(const model::DatabaseCfg& db) override;
  Result<void> TestExistingVault(const Context& ctx, const Uuid& vault_id) override;
  Result<void> TestMailbox(const model::EmailCfg& mail) override;
  Result<void> TestVault(const Context& ctx, const NewVaultRequest& req) override;
  Result<void> UpdateVault(const Uuid& vault_id, const NewVaultRequest& req) override;
  std::vector<engine::VaultDriftError> VaultDrift() override;
  Result<std::optional<engine::VaultStatsResult>> VaultStats(const Context& ctx, const Uuid& vault_id) override;
  std::map<std::string, engine::VaultUsage> VaultUsage() override;
  Result<void> WipeVault(const Context& ctx, const Uuid& vault_id) override;

  // --- operations of the command-line tool ---
  // Runs the item's backup now in the caller's task; the finished row.
  engine::JobResult RunBackup(const Context& ctx, const Uuid& item_id);
  engine::JobResult Restore(const Context& ctx, const engine::RestoreRequest& req);
  Result<std::vector<restic::Node>> BrowseSnapshot(const Context& ctx, const Uuid& vault_id,
                                                   const std::string& snapshot_id, const std::string& dir);

  // Changes the settings in one transaction over the stored ones (the same
  // sealing as SaveSettings), so that concurrent callers never undo each
  // other's changes.
  Result<void> UpdateSettings(const std::function<Result<void>(model::Settings&)>& change);
  // The management block with its credentials, for the management link
  // only (never a reply to a front end).
  model::ManagementConfig ManagementLink();

 private:
  Service(config::Store& cfg, std::shared_ptr<const secrets::Store> sec, history::Store& hist, engine::Engine& eng)
      : cfg_(cfg), sec_(std::move(sec)), hist_(hist), eng_(eng) {}

  void configChanged();
  // Seals the item's database and mail passwords; stored ones are resolved
  // inside the update against the stored item.
  Result<void> sealItemSecrets(model::ProtectedItem& item);
  Result<model::Vault> buildVault(const NewVaultRequest& req);
  // Seals the clear credentials of settings and keeps stored ones (the
  // stored settings as they are inside the update).
  // How a request brings the management credentials: Masked, as replies
  // show them (empty keeps the stored one for the same server and user), or
  // AsGiven by the link's own updates (empty removes it).
  enum class ManagementSecrets { Masked, AsGiven };
  Result<void> sealSettings(model::Settings& next, const model::Settings& stored, ManagementSecrets given);
  void recordRestoreFailure(const engine::RestoreRequest& req, const std::string& text);
  Result<std::string> startPVEJob(const std::string& what, std::function<Result<void>(const Context&, Writer*)> run);
  // The request with the stored password of the same account put in when
  // it brings none (the probes and the mail restore into a server).
  model::DatabaseCfg resolveDBPassword(const model::DatabaseCfg& db);
  model::EmailCfg resolveEmailPassword(const model::EmailCfg& mail);

  config::Store& cfg_;
  const std::shared_ptr<const secrets::Store> sec_;
  history::Store& hist_;
  engine::Engine& eng_;
  engine::TaskGroup tasks_;
};

}  // namespace corvid::api
