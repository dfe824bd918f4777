// The engine's side of the job-kind seam: the services a kind gets.
#include "engine/jobkit.h"

#include "base/format.h"
#include "engine/enginekit.h"
#include "engine/engine.h"

namespace corvid::engine {

// Only builds the error. The caller compares the snapshot with the item and returns this when they
// don't match.
Error snapshotNotOfItem(std::string_view snapshot_id, const model::ProtectedItem& item) {
  return Errorf("Snapshot %q gehört nicht zur Sicherung %q", snapshot_id, item.Name);
}

jobLog EngineKit::openJobLog(const std::string& summary_path) { return e_.openJobLog(summary_path); }

void EngineKit::progress(const Progress& p) { e_.bus_.JobProgress(p); }

std::unique_ptr<rateMeter> EngineKit::newRateMeter() const { return e_.newRateMeter(); }

Time EngineKit::now() const { return e_.now(); }

// The lock lasts as long as the returned Releaser, so the caller must keep it until its work on
// the vault has ended. Dropping the result opens the gate at once.
Result<Releaser> EngineKit::lockVault(const Context& ctx, const Uuid& vault_id) { return e_.lockVault(ctx, vault_id); }

Result<model::ProtectedItem> EngineKit::item(const Uuid& item_id) { return e_.cfg_.ItemByID(item_id); }

Result<model::Vault> EngineKit::vault(const Uuid& vault_id) { return e_.cfg_.VaultByID(vault_id); }

Result<RepoAccess> EngineKit::repoFor(const Context& ctx, const model::Vault& vault) { return e_.repoFor(ctx, vault); }

Result<pbs::Config> EngineKit::pbsConfig(const model::Vault& vault) { return e_.pbsConfigFor(vault); }

Result<void> EngineKit::pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id,
                                    int64_t time) {
  return e_.pbsOpenRead(client, type, id, time);
}

std::string EngineKit::pbsCbtRoot(const Uuid& vault_id) const { return e_.pbsCbtRoot(vault_id); }

Result<restic::Client> EngineKit::resticClient() {
  CORVID_ASSIGN_OR_RETURN(ResticAccess access, e_.client(""));
  // Only the client is moved out; the rest of the access ends with this function. That suits a
  // client opened with an empty log path, while one that writes job logs must come from the
  // overload taking log_path, which keeps the access alive.
  return std::move(access.client);
}

Result<uint64_t> EngineKit::roomToWrite(std::string_view path) { return e_.opts_.room_to_write(path); }

// An implementation set in the engine's options wins, otherwise the platform's own is used. The
// kit hands out a reference and owns neither, so an object passed in the options must outlive its
// users. changeJournal, hyperV and exchangeServer choose the same way.
diskimage::LiveVolumes& EngineKit::liveVolumes() {
  return e_.opts_.volumes != nullptr ? *e_.opts_.volumes : diskimage::PlatformVolumes();
}

usn::Journal& EngineKit::changeJournal() {
  return e_.opts_.journal != nullptr ? *e_.opts_.journal : usn::PlatformJournal();
}

std::string EngineKit::workDir() const { return e_.workDir(); }

hyperv::Platform& EngineKit::hyperV() {
  return e_.opts_.hyperv != nullptr ? *e_.opts_.hyperv : hyperv::LinuxPlatform();
}

exchange::Platform& EngineKit::exchangeServer() {
  return e_.opts_.exchange != nullptr ? *e_.opts_.exchange : exchange::LinuxPlatform();
}

// The answer of kits that don't override this: an error whatever the input, so a job needing a
// credential fails instead of running on with an empty one.
Result<std::string> JobKit::openSecret(std::string_view) { return Unexpected(Error("kein Schlüsselspeicher")); }

Result<std::string> EngineKit::openSecret(std::string_view sealed) { return e_.sec_->Open(sealed); }


Clock::time_point EngineKit::clock() const { return e_.opts_.clock(); }

std::shared_ptr<Writer> EngineKit::appendLog(const std::string& summary_path) {
  auto f = e_.logs_.Open(summary_path);
  // The reason for a failed open is dropped here, so callers must test for nullptr before writing.
  return f ? std::shared_ptr<Writer>(*f) : nullptr;
}

Result<model::JobRecord> EngineKit::startJobRow(const std::string& type, const model::Vault& vault,
                                               const std::string& item_id) {
  return e_.startJobRow(type, vault, item_id);
}

void EngineKit::finishJob(model::JobRecord& rec, const std::string& status, const std::string& error_text,
                          bool notify, std::string_view persist_failure) {
  e_.finishJob(rec, status, error_text, notify, persist_failure);
}

Result<std::string> EngineKit::jobLogPath(const std::string& job_id) { return e_.hist_.LogPath(job_id); }

Result<void> EngineKit::recordJob(const model::JobRecord& rec, bool queued) {
  // With queued true, only the id and start time of rec reach the history; otherwise the whole
  // record is inserted. A failure returns here, before noteJobRecord, so the engine never notes a
  // row the history didn't take.
  CORVID_TRY(queued ? e_.hist_.SetRunning(rec.ID, rec.StartedAt) : e_.hist_.Insert(rec));
  e_.noteJobRecord(rec);
  return {};
}

Releaser EngineKit::track(const std::string& job_id, CancelFunc cancel) { return e_.track(job_id, std::move(cancel)); }

void EngineKit::goTask(std::function<void(JobKit&)> fn) {
  // Captures the engine, not this: the calling kit may be gone by the time the task runs.
  e_.jobTasks_.Go([&e = e_, fn = std::move(fn)] {
    // This kit lives on the task's stack, so fn must not keep a reference to it after returning.
    EngineKit kit(e);
    fn(kit);
  });
}

Result<std::shared_ptr<restic::Client>> EngineKit::resticClient(const std::string& log_path) {
  CORVID_ASSIGN_OR_RETURN(ResticAccess access, e_.client(log_path));
  // The client shares the life of its access, which closes the logs.
  auto holder = std::make_shared<ResticAccess>(std::move(access));
  // The aliasing constructor points at the client but counts references on the whole access. The
  // logs therefore close when the last copy of the pointer goes, not when this function returns.
  return std::shared_ptr<restic::Client>(holder, &holder->client);
}

void EngineKit::clearStaleLocks(const Context& ctx, restic::Client& client, std::string_view op_name, bool shared,
                                const restic::Repo& repo) {
  e_.clearStaleLocks(ctx, client, op_name, shared, repo);
}

model::Retention EngineKit::effectiveRetention(const model::ProtectedItem& item) {
  return e_.effectiveRetention(item);
}

Result<void> EngineKit::applyRetention(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                       const model::ProtectedItem& item, const model::Retention& keep) {
  return e_.applyRetention(ctx, client, repo, item, keep);
}

}  // namespace corvid::engine
