/*
 * Stands in for the backup API in tests: each API method passes its name, the caller's context or
 * null, and its arguments to record, then returns what answer yields for that name and return
 * type. The name, called op here, is also the key under which a test plants errors, hooks and
 * holds, so a test must spell it exactly as the method does. One mutex guards the call list and
 * these tables, as a test thread may change them while another is inside a call. A hook runs
 * before the wait of a held op, and that wait ends with Release or with a cancelled context.
 */
#include "testing/fakeapi/fakeapi.h"

#include "base/format.h"

namespace corvid::testkit {

// The time limit shows up only when the call had one, in brackets between name and arguments. A
// call of Busy with no limit and empty args reads "Busy()".
std::string FakeAPI::Call::Text() const {
  std::string out = op;
  if (limit_s) out += "[" + std::to_string(*limit_s) + "s]";
  return out + "(" + args + ")";
}

// The error stays planted: with skip 2, the first two lookups of op pass and the third and all
// later ones fail. A second Fail for the same op replaces both the error and what is left of its
// skip count.
void FakeAPI::Fail(const std::string& op, Error e, int skip) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, Failing{.error = std::move(e), .skip = skip});
}

// One hook per op, the last one set wins. An empty function switches the hook off, because during
// tests it before calling.
void FakeAPI::During(const std::string& op, std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  during_[op] = std::move(fn);
}

// A flag, not a count: after two Holds a single Release opens the op. It stops calls that reach
// the wait in during from now on; a call already past that point goes on.
void FakeAPI::Hold(const std::string& op) {
  std::lock_guard lock(mu_);
  held_[op] = true;
}

// Releasing an op that is not held does no harm.
void FakeAPI::Release(const std::string& op) {
  {
    std::lock_guard lock(mu_);
    held_[op] = false;
  }
  // Waiters of different ops share this condition, so all are woken; those whose own op is still
  // held check their flag and go back to waiting.
  released_.notify_all();
}

// Returns a copy made under the lock, so the test can walk it while other threads add calls.
std::vector<FakeAPI::Call> FakeAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeAPI::CallTexts() const {
  std::vector<std::string> out;
  // Works on the copy from Calls, which takes the lock itself. Holding mu_ around this loop would
  // lock it twice.
  for (const Call& c : Calls()) out.push_back(c.Text());
  return out;
}

// Forgets the calls only. Planted errors with their remaining skip counts, hooks and holds stay in
// force.
void FakeAPI::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// These six fields are written in fixed order even when empty or zero, so an expected text has to
// spell out all of them, down to "limit=0 offset=0".
std::string FakeAPI::Describe(const history::Filter& f) {
  return Sprintf("{item=%q vault=%q type=%q status=%q limit=%d offset=%d}", f.ItemID, f.VaultID, f.Type, f.Status,
                 f.Limit, f.Offset);
}

// Rounds toward zero to whole milliseconds: 90 seconds read "90000ms", while 1.5 milliseconds read
// "1ms".
std::string FakeAPI::Describe(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// Looking up a failure uses up one skip, so it has to be asked once per call for the count in Fail
// to mean calls.
std::optional<Error> FakeAPI::failure(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  // With skip 1 the first lookup lowers it to 0 and passes, the second finds 0 and fails. A
  // negative skip acts like 0.
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  return it->second.error;
}

// The hook comes first and the wait second, so a hook can itself Hold or Release the op and
// thereby decide whether this very call blocks.
void FakeAPI::during(const std::string& op, const Context* ctx) {
  // Methods without a context pass null. Background takes its place, so the hook gets a context in
  // either case, but the caller then has nothing to cancel and a held call needs Release.
  const Context c = ctx != nullptr ? *ctx : Context::Background();
  std::function<void(const Context&)> fn;
  {
    std::lock_guard lock(mu_);
    auto it = during_.find(op);
    // Copied rather than referenced, because During may replace the entry while the hook is
    // running.
    if (it != during_.end()) fn = it->second;
  }
  // Called without mu_, so that the hook may use Fail, Hold, Release or Calls, which all take it.
  if (fn) fn(c);
  // A cancel must wake the wait below. The callback passes through mu_ before it notifies: the
  // waiter holds mu_ from checking its condition until it sleeps, so the notification cannot fall
  // into the gap between the two and get lost.
  auto reg = c.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    released_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so an op that is not held, or a context already
    // cancelled by the hook, passes straight through. Looking up an op that was never held adds it
    // as false.
    released_.wait(lock, [&] { return !held_[op] || c.Done(); });
  }
  // Done after the lock scope has closed, since a callback still under way needs mu_ to finish.
  reg.Release();
}

// The op is typed out twice, for record and for answer, and the compiler does not compare them.
// Both must match the method name, or a call would be noted under one key and answered under
// another.
std::vector<model::Progress> FakeAPI::ActiveJobs() {
  record("ActiveJobs", nullptr);
  return answer<std::vector<model::Progress>>("ActiveJobs", nullptr);
}

// Shares its result type with BrowseSnapshotByItem but not its op, so an error planted for one
// leaves the other alone.
Result<std::vector<restic::Node>> FakeAPI::BrowseImageSession(const std::string& session_id, const std::string& volume, const std::string& dir) {
  record("BrowseImageSession", nullptr, session_id, volume, dir);
  return answer<Result<std::vector<restic::Node>>>("BrowseImageSession", nullptr);
}

// Passing the address of ctx is enough: the caller's object outlives the call, and during takes
// its own copy.
Result<std::vector<restic::Node>> FakeAPI::BrowseSnapshotByItem(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& dir) {
  record("BrowseSnapshotByItem", &ctx, item_id, snapshot_id, dir);
  return answer<Result<std::vector<restic::Node>>>("BrowseSnapshotByItem", &ctx);
}

// A bare bool leaves no room in the return type for an Error, unlike the methods that return a
// Result.
bool FakeAPI::Busy() {
  record("Busy", nullptr);
  return answer<bool>("Busy", nullptr);
}

bool FakeAPI::CancelJob(const std::string& job_id) {
  record("CancelJob", nullptr, job_id);
  return answer<bool>("CancelJob", nullptr);
}

Result<void> FakeAPI::ClearHistory() {
  record("ClearHistory", nullptr);
  return answer<Result<void>>("ClearHistory", nullptr);
}

Result<void> FakeAPI::CloseImageSession(const std::string& session_id) {
  record("CloseImageSession", nullptr, session_id);
  return answer<Result<void>>("CloseImageSession", nullptr);
}

Result<void> FakeAPI::CloseMailboxSnapshot(const std::string& session_id) {
  record("CloseMailboxSnapshot", nullptr, session_id);
  return answer<Result<void>>("CloseMailboxSnapshot", nullptr);
}

Result<api::CreatedVault> FakeAPI::CreateVault(const Context& ctx, const api::NewVaultRequest& req) {
  record("CreateVault", &ctx, req);
  return answer<Result<api::CreatedVault>>("CreateVault", &ctx);
}

Result<std::vector<model::DumpDatabase>> FakeAPI::DatabaseDumpTree(const Uuid& item_id, const std::string& snapshot_id) {
  record("DatabaseDumpTree", nullptr, item_id, snapshot_id);
  return answer<Result<std::vector<model::DumpDatabase>>>("DatabaseDumpTree", nullptr);
}

Result<void> FakeAPI::DeleteItem(const Uuid& item_id) {
  record("DeleteItem", nullptr, item_id);
  return answer<Result<void>>("DeleteItem", nullptr);
}

Result<void> FakeAPI::DeleteSnapshot(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id) {
  record("DeleteSnapshot", &ctx, vault_id, snapshot_id);
  return answer<Result<void>>("DeleteSnapshot", &ctx);
}

// A separate op from DeleteSnapshot, even when the list holds a single id. An empty list is not
// turned away here.
Result<void> FakeAPI::DeleteSnapshots(const Context& ctx, const Uuid& vault_id, const std::vector<std::string>& snapshot_ids, bool prune) {
  record("DeleteSnapshots", &ctx, vault_id, snapshot_ids, prune);
  return answer<Result<void>>("DeleteSnapshots", &ctx);
}

Result<void> FakeAPI::DeleteVault(const Uuid& vault_id) {
  record("DeleteVault", nullptr, vault_id);
  return answer<Result<void>>("DeleteVault", nullptr);
}

// Only record is given target; answer gets just the op and the context, so the returned string is
// not derived from the path.
Result<std::string> FakeAPI::DownloadDatabaseDump(const Uuid& item_id, const std::string& snapshot_id, const api::TableMap& tables, const std::string& target) {
  record("DownloadDatabaseDump", nullptr, item_id, snapshot_id, tables, target);
  return answer<Result<std::string>>("DownloadDatabaseDump", nullptr);
}

Result<std::vector<api::VaultSecret>> FakeAPI::ExportVaultSecrets() {
  record("ExportVaultSecrets", nullptr);
  return answer<Result<std::vector<api::VaultSecret>>>("ExportVaultSecrets", nullptr);
}

// The arguments go to record in the order of the signature. Keep the two in step, as tests that
// compare call texts depend on that order.
Result<void> FakeAPI::ExtractImageFiles(const Context& ctx, const std::string& session_id, const std::string& volume, const std::vector<std::string>& paths, const std::string& target, bool keep_tree, const std::string& overwrite) {
  record("ExtractImageFiles", &ctx, session_id, volume, paths, target, keep_tree, overwrite);
  return answer<Result<void>>("ExtractImageFiles", &ctx);
}

// The count does not follow from paths, which answer never receives: three paths do not by
// themselves give 3.
Result<int64_t> FakeAPI::ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths, const std::string& target) {
  record("ExtractMailboxMessages", nullptr, session_id, paths, target);
  return answer<Result<int64_t>>("ExtractMailboxMessages", nullptr);
}

model::Settings FakeAPI::GetSettings() {
  record("GetSettings", nullptr);
  return answer<model::Settings>("GetSettings", nullptr);
}

bool FakeAPI::HyperVAvailable() {
  record("HyperVAvailable", nullptr);
  return answer<bool>("HyperVAvailable", nullptr);
}

// The limit is handed to record but not applied to the text that comes back.
Result<std::string> FakeAPI::JobLog(const std::string& job_id, int64_t limit) {
  record("JobLog", nullptr, job_id, limit);
  return answer<Result<std::string>>("JobLog", nullptr);
}

Result<std::string> FakeAPI::JobLogFull(const std::string& job_id, int64_t limit) {
  record("JobLogFull", nullptr, job_id, limit);
  return answer<Result<std::string>>("JobLogFull", nullptr);
}

Result<std::vector<linuximage::BlockDevice>> FakeAPI::ListBlockDevices() {
  record("ListBlockDevices", nullptr);
  return answer<Result<std::vector<linuximage::BlockDevice>>>("ListBlockDevices", nullptr);
}

Result<std::vector<std::string>> FakeAPI::ListDatabases(const model::DatabaseCfg& db) {
  record("ListDatabases", nullptr, db);
  return answer<Result<std::vector<std::string>>>("ListDatabases", nullptr);
}

Result<std::vector<hyperv::VM>> FakeAPI::ListHyperVVMs() {
  record("ListHyperVVMs", nullptr);
  return answer<Result<std::vector<hyperv::VM>>>("ListHyperVVMs", nullptr);
}

std::vector<model::ProtectedItem> FakeAPI::ListItems() {
  record("ListItems", nullptr);
  return answer<std::vector<model::ProtectedItem>>("ListItems", nullptr);
}

// The filter is not applied to the answer: a Limit of 10 does not shorten a longer list.
Result<std::vector<model::JobRecord>> FakeAPI::ListJobs(const history::Filter& filter) {
  record("ListJobs", nullptr, filter);
  return answer<Result<std::vector<model::JobRecord>>>("ListJobs", nullptr);
}

Result<std::vector<model::FolderInfo>> FakeAPI::ListMailFolders(const model::EmailCfg& mail) {
  record("ListMailFolders", nullptr, mail);
  return answer<Result<std::vector<model::FolderInfo>>>("ListMailFolders", nullptr);
}

Result<std::vector<restic::Snapshot>> FakeAPI::ListSnapshots(const Context& ctx, const Uuid& item_id) {
  record("ListSnapshots", &ctx, item_id);
  return answer<Result<std::vector<restic::Snapshot>>>("ListSnapshots", &ctx);
}

Result<std::vector<model::TableInfo>> FakeAPI::ListTables(const model::DatabaseCfg& db, const std::string& database) {
  record("ListTables", nullptr, db, database);
  return answer<Result<std::vector<model::TableInfo>>>("ListTables", nullptr);
}

std::vector<model::Vault> FakeAPI::ListVaults() {
  record("ListVaults", nullptr);
  return answer<std::vector<model::Vault>>("ListVaults", nullptr);
}

bool FakeAPI::MoveQueued(const std::string& job_id, bool to_front) {
  record("MoveQueued", nullptr, job_id, to_front);
  return answer<bool>("MoveQueued", nullptr);
}

Result<api::ImageSession> FakeAPI::OpenImageSession(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id) {
  record("OpenImageSession", &ctx, item_id, snapshot_id);
  return answer<Result<api::ImageSession>>("OpenImageSession", &ctx);
}

Result<api::MailSession> FakeAPI::OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id) {
  record("OpenMailboxSnapshot", &ctx, item_id, snapshot_id);
  return answer<Result<api::MailSession>>("OpenMailboxSnapshot", &ctx);
}

std::vector<engine::QueuedJob> FakeAPI::QueuedJobs() {
  record("QueuedJobs", nullptr);
  return answer<std::vector<engine::QueuedJob>>("QueuedJobs", nullptr);
}

// Has no result to carry an error. Returning the void expression is legal and keeps the method in
// the same shape as the others.
void FakeAPI::RefreshVaultUsage(const Context& ctx, Clock::duration max_age) {
  record("RefreshVaultUsage", &ctx, max_age);
  return answer<void>("RefreshVaultUsage", &ctx);
}

Result<void> FakeAPI::RepairVault(const Context& ctx, const Uuid& vault_id) {
  record("RepairVault", &ctx, vault_id);
  return answer<Result<void>>("RepairVault", &ctx);
}

// An absent target is passed on as the empty optional, without being opened here.
Result<std::string> FakeAPI::RestoreDatabase(const Uuid& item_id, const std::string& snapshot_id, const std::optional<model::DatabaseCfg>& target, const api::TableMap& tables) {
  record("RestoreDatabase", nullptr, item_id, snapshot_id, target, tables);
  return answer<Result<std::string>>("RestoreDatabase", nullptr);
}

Result<std::string> FakeAPI::RestoreExchange(const Uuid& item_id, const std::string& snapshot_id, const std::string& target) {
  record("RestoreExchange", nullptr, item_id, snapshot_id, target);
  return answer<Result<std::string>>("RestoreExchange", nullptr);
}

Result<void> FakeAPI::RestoreFilesZip(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::vector<std::string>& paths, const std::string& target) {
  record("RestoreFilesZip", &ctx, item_id, snapshot_id, paths, target);
  return answer<Result<void>>("RestoreFilesZip", &ctx);
}

Result<std::string> FakeAPI::RestoreHyperV(const Uuid& item_id, const std::string& snapshot_id, const std::string& target) {
  record("RestoreHyperV", nullptr, item_id, snapshot_id, target);
  return answer<Result<std::string>>("RestoreHyperV", nullptr);
}

Result<std::string> FakeAPI::RestoreImageAsVHD(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& target) {
  record("RestoreImageAsVHD", &ctx, item_id, snapshot_id, target);
  return answer<Result<std::string>>("RestoreImageAsVHD", &ctx);
}

Result<std::string> FakeAPI::RestoreLinuxImage(const Uuid& item_id, const std::string& snapshot_id, const std::string& target, bool to_device) {
  record("RestoreLinuxImage", nullptr, item_id, snapshot_id, target, to_device);
  return answer<Result<std::string>>("RestoreLinuxImage", nullptr);
}

Result<int64_t> FakeAPI::RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths, const model::EmailCfg& server) {
  record("RestoreMailboxToServer", nullptr, session_id, paths, server);
  return answer<Result<int64_t>>("RestoreMailboxToServer", nullptr);
}

// No range check: a new_vmid of zero or below is passed to record like any other.
Result<std::string> FakeAPI::RestorePVEFromVault(const Uuid& item_id, const std::string& snapshot_id, int64_t new_vmid, const std::string& storage) {
  record("RestorePVEFromVault", nullptr, item_id, snapshot_id, new_vmid, storage);
  return answer<Result<std::string>>("RestorePVEFromVault", nullptr);
}

Result<api::RetentionPreviewResult> FakeAPI::RetentionPreview(const Context& ctx, const Uuid& item_id, const model::Retention& keep) {
  record("RetentionPreview", &ctx, item_id, keep);
  return answer<Result<api::RetentionPreviewResult>>("RetentionPreview", &ctx);
}

Result<std::string> FakeAPI::RevealVaultPassword(const Uuid& vault_id) {
  record("RevealVaultPassword", nullptr, vault_id);
  return answer<Result<std::string>>("RevealVaultPassword", nullptr);
}

Result<void> FakeAPI::RunMaintenance(const Context& ctx, const Uuid& vault_id) {
  record("RunMaintenance", &ctx, vault_id);
  return answer<Result<void>>("RunMaintenance", &ctx);
}

Result<void> FakeAPI::RunVerify(const Context& ctx, const Uuid& vault_id) {
  record("RunVerify", &ctx, vault_id);
  return answer<Result<void>>("RunVerify", &ctx);
}

// The returned item comes from answer, which is not given the one passed in, so a caller must not
// expect its own fields back by default.
Result<model::ProtectedItem> FakeAPI::SaveItem(model::ProtectedItem& item) {
  record("SaveItem", nullptr, item);
  return answer<Result<model::ProtectedItem>>("SaveItem", nullptr);
}

Result<void> FakeAPI::SaveSettings(const model::Settings& settings) {
  record("SaveSettings", nullptr, settings);
  return answer<Result<void>>("SaveSettings", nullptr);
}

Result<std::vector<restic::Node>> FakeAPI::SearchSnapshotByItem(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id, const std::string& pattern) {
  record("SearchSnapshotByItem", &ctx, item_id, snapshot_id, pattern);
  return answer<Result<std::vector<restic::Node>>>("SearchSnapshotByItem", &ctx);
}

Result<void> FakeAPI::SendTestEmail(const model::EmailSettings& mail) {
  record("SendTestEmail", nullptr, mail);
  return answer<Result<void>>("SendTestEmail", nullptr);
}

Result<void> FakeAPI::SendTestTelegram(const model::TelegramSettings& telegram) {
  record("SendTestTelegram", nullptr, telegram);
  return answer<Result<void>>("SendTestTelegram", nullptr);
}

Result<void> FakeAPI::SetVaultEncryption(const Uuid& vault_id, bool on) {
  record("SetVaultEncryption", nullptr, vault_id, on);
  return answer<Result<void>>("SetVaultEncryption", nullptr);
}

Result<void> FakeAPI::SetVaultRetention(const Uuid& vault_id, const model::Retention& keep) {
  record("SetVaultRetention", nullptr, vault_id, keep);
  return answer<Result<void>>("SetVaultRetention", nullptr);
}

Result<std::vector<engine::ItemSnapshot>> FakeAPI::SnapshotsForVault(const Context& ctx, const Uuid& vault_id) {
  record("SnapshotsForVault", &ctx, vault_id);
  return answer<Result<std::vector<engine::ItemSnapshot>>>("SnapshotsForVault", &ctx);
}

Result<void> FakeAPI::StartBackup(const Uuid& item_id) {
  record("StartBackup", nullptr, item_id);
  return answer<Result<void>>("StartBackup", nullptr);
}

Result<std::string> FakeAPI::StartPVEBackup(const std::vector<int64_t>& vmids, const std::string& storage, const std::string& mode) {
  record("StartPVEBackup", nullptr, vmids, storage, mode);
  return answer<Result<std::string>>("StartPVEBackup", nullptr);
}

Result<std::string> FakeAPI::StartPVERestore(const std::string& volid, int64_t vmid, const std::string& storage) {
  record("StartPVERestore", nullptr, volid, vmid, storage);
  return answer<Result<std::string>>("StartPVERestore", nullptr);
}

Result<void> FakeAPI::StartRestore(const engine::RestoreRequest& req) {
  record("StartRestore", nullptr, req);
  return answer<Result<void>>("StartRestore", nullptr);
}

Result<void> FakeAPI::TestDatabase(const model::DatabaseCfg& db) {
  record("TestDatabase", nullptr, db);
  return answer<Result<void>>("TestDatabase", nullptr);
}

Result<void> FakeAPI::TestExistingVault(const Context& ctx, const Uuid& vault_id) {
  record("TestExistingVault", &ctx, vault_id);
  return answer<Result<void>>("TestExistingVault", &ctx);
}

Result<void> FakeAPI::TestMailbox(const model::EmailCfg& mail) {
  record("TestMailbox", nullptr, mail);
  return answer<Result<void>>("TestMailbox", nullptr);
}

// For a vault that is only described by a request; TestExistingVault takes an id and is a
// different op.
Result<void> FakeAPI::TestVault(const Context& ctx, const api::NewVaultRequest& req) {
  record("TestVault", &ctx, req);
  return answer<Result<void>>("TestVault", &ctx);
}

// Takes no context, unlike CreateVault, so a held update cannot be ended by its caller cancelling.
Result<void> FakeAPI::UpdateVault(const Uuid& vault_id, const api::NewVaultRequest& req) {
  record("UpdateVault", nullptr, vault_id, req);
  return answer<Result<void>>("UpdateVault", nullptr);
}

std::vector<engine::VaultDriftError> FakeAPI::VaultDrift() {
  record("VaultDrift", nullptr);
  return answer<std::vector<engine::VaultDriftError>>("VaultDrift", nullptr);
}

// Three outcomes are possible and callers must tell them apart: an error, success without a value,
// and success with statistics.
Result<std::optional<engine::VaultStatsResult>> FakeAPI::VaultStats(const Context& ctx, const Uuid& vault_id) {
  record("VaultStats", &ctx, vault_id);
  return answer<Result<std::optional<engine::VaultStatsResult>>>("VaultStats", &ctx);
}

// Keyed apart from RefreshVaultUsage, so a hold on the refresh does not block reading the usage.
std::map<std::string, engine::VaultUsage> FakeAPI::VaultUsage() {
  record("VaultUsage", nullptr);
  return answer<std::map<std::string, engine::VaultUsage>>("VaultUsage", nullptr);
}

Result<void> FakeAPI::WipeVault(const Context& ctx, const Uuid& vault_id) {
  record("WipeVault", &ctx, vault_id);
  return answer<Result<void>>("WipeVault", &ctx);
}

}  // namespace corvid::testkit
