// The backup job of Proxmox VE guests: without a vault, the host's vzdump
// writes all guests into a storage and prunes there; with a restic vault,
// each guest's vzdump stream goes into restic as one snapshot per guest.
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/pvejobs.h"
#include "pve/pve.h"
#include "sys/files.h"

namespace corvid::engine::pvejobs {

using namespace std::chrono_literals;

namespace {

std::string shortID(const std::string& id) { return id.substr(0, 8); }

// The vault-less form: one vzdump run for all guests, its output in the
// job's log, which is made afresh for this run.
Result<void> backupToStorage(const Context& ctx, const std::vector<int64_t>& vmids, const model::JobRecord& rec,
                             const model::ProtectedItem& item) {
  // The log is the tool's own output, readable as Proxmox VE's task logs are.
  CORVID_ASSIGN_OR_RETURN(sys::File log, sys::File::OpenFile(rec.LogFile, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  pve::BackupRequest req;
  req.VMIDs = vmids;
  req.Storage = item.PVE->Storage;
  req.Mode = item.PVE->Mode;
  req.Compress = item.PVE->Compress;
  req.Prune = pvePruneSpec(item.Retention);
  Result<void> r = pve::Backup(ctx, req, &log);
  (void)log.Close();
  return r;
}

}  // namespace

Result<void> toolOutputLog::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!log_) return {};
  size_t start = 0;
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
    partial_.append(data.substr(start, nl + 1 - start));
    (void)log_->Write(partial_);
    partial_.clear();
    start = nl + 1;
  }
  partial_.append(data.substr(start));
  // A line without end is written in pieces rather than held.
  if (partial_.size() >= 64 * 1024) {
    partial_ += '\n';
    (void)log_->Write(partial_);
    partial_.clear();
  }
  return {};
}

void toolOutputLog::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!log_ || partial_.empty()) return;
  partial_ += '\n';
  (void)log_->Write(partial_);
  partial_.clear();
}

std::string pvePruneSpec(const model::Retention& keep) {
  const std::pair<const char*, int64_t> counts[] = {
      {"keep-last", keep.KeepLast},       {"keep-hourly", keep.KeepHourly},   {"keep-daily", keep.KeepDaily},
      {"keep-weekly", keep.KeepWeekly}, {"keep-monthly", keep.KeepMonthly}, {"keep-yearly", keep.KeepYearly},
  };
  std::vector<std::string> parts;
  for (const auto& [name, n] : counts) {
    if (n > 0) parts.push_back(Sprintf("%s=%d", name, n));
  }
  return base::Join(parts, ",");
}

std::string pveGuestFileName(const std::string& type, int64_t vmid) {
  const std::string t = type.empty() ? "guest" : type;
  return Sprintf("vzdump-%s-%d.%s", t, vmid, t == "lxc" ? "tar" : "vma");
}

std::vector<std::string> pveGuestTags(const Uuid& item_id, int64_t vmid) {
  return {"item:" + item_id.String(), "_pve", Sprintf("pve-%d", vmid)};
}

PVEJobResult runPVEBackup(JobKit& kit, const Context& ctx, const std::string& job_id,
                          const model::ProtectedItem& item) {
  if (!item.PVE || item.PVE->VMIDs.empty()) return {{}, Error("PVE-Sicherung ohne Gäste")};
  if (!pve::IsHost()) return {{}, Error("dieser Client läuft nicht auf einem Proxmox-Host")};

  model::JobRecord rec;
  rec.ID = job_id.empty() ? Uuid::NewRandom().String() : job_id;
  rec.ItemID = item.ID.String();
  rec.Type = "backup";
  rec.Status = "running";
  rec.StartedAt = kit.now();
  auto log_path = kit.jobLogPath(rec.ID);
  if (!log_path) return {rec, log_path.error()};
  rec.LogFile = *log_path;
  if (auto r = kit.recordJob(rec, !job_id.empty()); !r) return {rec, r.error()};

  std::vector<int64_t> vmids(item.PVE->VMIDs.begin(), item.PVE->VMIDs.end());
  std::sort(vmids.begin(), vmids.end());
  std::vector<std::string> numbers;
  for (int64_t id : vmids) numbers.push_back(std::to_string(id));
  Progress first;
  first.JobID = rec.ID;
  first.ItemID = rec.ItemID;
  first.Type = rec.Type;
  first.StartedAt = rec.StartedAt;
  first.CurrentFiles = {"vzdump: " + base::Join(numbers, ", ")};
  kit.progress(first);

  CancellableContext job = WithCancel(ctx);
  ScopedCancel cancel_job(job.cancel);
  Releaser untrack = kit.track(rec.ID, job.cancel);

  Result<void> r = item.VaultID.IsNil() ? backupToStorage(job.ctx, vmids, rec, item)
                                        : runPVEBackupToVault(kit, job.ctx, vmids, rec, rec.ID, item);
  constexpr std::string_view kPersist = "persisting PVE job result";
  if (!r) {
    if (job.ctx.Done()) {
      kit.finishJob(rec, "cancelled", std::string(kPVECancelledText), true, kPersist);
      return {rec, *job.ctx.Err()};
    }
    kit.finishJob(rec, "error", r.error().message(), true, kPersist);
    return {rec, r.error()};
  }
  kit.finishJob(rec, "success", "", true, kPersist);
  return {rec, std::nullopt};
}

Result<void> runPVEBackupToVault(JobKit& kit, const Context& ctx, const std::vector<int64_t>& vmids,
                                 model::JobRecord& rec, const std::string& job_id, const model::ProtectedItem& item) {
  auto found = kit.vault(item.VaultID);
  if (!found) return Unexpected(Errorf("Ziel-Vault: %w", found.error()));
  const model::Vault vault = std::move(*found);
  if (vault.Type == "pbs") {
    return Unexpected(Error(
        "PVE→Corvid-Vault unterstützt derzeit nur restic-Ziele (SMB/lokal/USB); für PBS bitte ein PVE-PBS-Storage "
        "direkt nutzen"));
  }
  rec.VaultID = vault.ID.String();
  CORVID_ASSIGN_OR_RETURN(Releaser vault_lock, kit.lockVault(ctx, vault.ID));
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<restic::Client> restic, kit.resticClient(rec.LogFile));
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  restic::Client& client = *restic;
  const restic::Repo& repo = access.repo;
  kit.clearStaleLocks(ctx, client, "pve-backup", !vault.GlobalID.empty(), repo);

  const std::string mode = item.PVE->Mode.empty() ? "snapshot" : item.PVE->Mode;
  client.LogLine("=== PVE-Sicherung %q → Vault %q (Modus %s) ===", item.Name, vault.Name, mode);
  // vzdump's diagnostics go into the job's plain log, line by line.
  toolOutputLog tool_log(kit.appendLog(rec.LogFile));

  const size_t n = vmids.size();
  for (size_t i = 0; i < n; ++i) {
    const int64_t vmid = vmids[i];
    const std::string type = pve::GuestType(ctx, vmid);
    const std::string shown = type.empty() ? "guest" : type;
    const std::string file = pveGuestFileName(type, vmid);

    Progress p;
    p.JobID = job_id;
    p.ItemID = rec.ItemID;
    p.Type = rec.Type;
    p.StartedAt = rec.StartedAt;
    p.PercentDone = static_cast<double>(i) / static_cast<double>(n);
    p.CurrentFiles = {Sprintf("Gast %d (%s) → %s [%d/%d]", vmid, shown, vault.Name, i + 1, n)};
    kit.progress(p);
    client.LogLine("Gast %d (%s) → %s …", vmid, shown, file);

    // restic runs under a context of its own: a failing vzdump stops it
    // before restic could see the end of a truncated archive.
    CancellableContext restic_run = WithCancel(ctx);
    ScopedCancel end_restic_run(restic_run.cancel);
    auto stream = pve::BackupStream(ctx, vmid, item.PVE->Mode, &tool_log, [stop = restic_run.cancel] { stop(); });
    if (!stream) return Unexpected(Errorf("Gast %d: %w", vmid, stream.error()));
    restic::StdinBackupRequest req;
    req.FileName = file;
    req.Tags = pveGuestTags(item.ID, vmid);
    req.NoCompression = item.NoCompression;
    // restic reads vzdump's pipe itself.
    restic::BackupResult res = client.BackupStdin(restic_run.ctx, repo, req, **stream);

    // restic has ended. A vzdump that has not exited failed on restic's side
    // and must not write on into nothing: it is stopped.
    if ((*stream)->exited()) {
      (*stream)->Close();
    } else {
      (*stream)->Stop();
    }
    Result<void> dumped = (*stream)->Wait();
    tool_log.flush();
    // A truncated snapshot goes, also when the job was cancelled.
    auto discard = [&](const std::string& sid) {
      auto forget_ctx = WithTimeout(Context::Background(), 5min);
      ScopedCancel stop_forget(forget_ctx.cancel);
      if (auto f = client.ForgetIDs(forget_ctx.ctx, repo, {sid}); f) {
        client.LogLine("vzdump abgebrochen — truncierten Snapshot %s verworfen.", shortID(sid));
      } else {
        client.LogLine("WARN: truncierten Snapshot %s nach vzdump-Fehler nicht verworfen: %v", shortID(sid),
                       f.error());
      }
    };
    // A snapshot restic made although the run failed goes as well.
    const std::string made = res.summary ? res.summary->SnapshotID : res.stray_snapshot;
    // A vzdump that we stopped failed because restic did; then restic's
    // error is the one to report. vzdump's own failure counts first.
    if (!dumped && (!(*stream)->stopped() || !res.err)) {
      if (!made.empty()) discard(made);
      return Unexpected(Errorf("Gast %d (vzdump): %w", vmid, dumped.error()));
    }
    if (res.err && !res.err->Is(restic::ErrWarnings)) {
      if (!res.stray_snapshot.empty()) discard(res.stray_snapshot);
      return Unexpected(Errorf("Gast %d (restic): %w", vmid, *res.err));
    }
    if (res.summary) {
      client.LogLine("Gast %d fertig: Snapshot %s, %s neu übertragen.", vmid, shortID(res.summary->SnapshotID),
                     humanBytes(res.summary->DataAdded));
    }
  }

  const model::Retention keep = kit.effectiveRetention(item);
  if (keep.KeepsAny()) {
    if (auto r = kit.applyRetention(ctx, client, repo, item, keep); !r) {
      client.LogLine("Aufbewahrung fehlgeschlagen: %v", r.error());
    }
  }
  return {};
}

}  // namespace corvid::engine::pvejobs
