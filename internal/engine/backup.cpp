// The backup job: one backup of one protected item from its queued row to
// its end, branching into the job kinds where the item or its vault needs
// them, and otherwise running the restic file backup itself.
#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "notify/message.h"
#include "power/power.h"
#include "sys/files.h"

namespace corvid::engine {

using base::LogError;
using base::LogWarn;

namespace {

// Without a writer the line is dropped, and a failed write is ignored: the summary text must not
// decide how the backup ends.
void writeSummary(Writer* summary, const std::string& line) {
  if (summary != nullptr) (void)summary->Write(line + "\n");
}

}  // namespace

// The empty job ID means that no queued row exists, so runBackup makes up an ID and inserts a new
// row.
JobResult Engine::Backup(const Context& ctx, const Uuid& item_id) { return runBackup(ctx, "", item_id); }

// Sets up the record, context, lock and staging that the job kinds share, then hands over to one
// of them. Errors before the record is stored return directly; once finish exists, they go through
// fail so that the row gets an end status.
JobResult Engine::runBackup(const Context& parent, const std::string& job_id, const Uuid& item_id) {
  // Declared first, so it runs last: the keep-awake hold of the host.
  Releaser keep_awake([] { power::Release(); });

  auto item_found = cfg_.ItemByID(item_id);
  if (!item_found) return {{}, item_found.error()};
  model::ProtectedItem item = std::move(*item_found);
  // Leaves before the vault lookup, the job record and the lock, so this kind gets the parent
  // context and the job ID, which may be empty.
  if (item.Kind() == "pve") return kinds_.runPVEBackup(parent, job_id, item);
  auto vault_found = cfg_.VaultByID(item.VaultID);
  if (!vault_found) return {{}, vault_found.error()};
  const model::Vault vault = std::move(*vault_found);

  model::JobRecord rec;
  rec.ID = job_id.empty() ? Uuid::NewRandom().String() : job_id;
  rec.ItemID = item.ID.String();
  rec.VaultID = vault.ID.String();
  rec.Type = "backup";
  rec.Status = "running";
  rec.StartedAt = now();
  auto log_path = hist_.LogPath(rec.ID);
  if (!log_path) return {rec, log_path.error()};
  rec.LogFile = *log_path;
  // A job started directly inserts its row, a queued one only changes its existing row to running.
  if (auto w = job_id.empty() ? hist_.Insert(rec) : hist_.SetRunning(rec.ID, rec.StartedAt); !w) {
    return {rec, w.error()};
  }
  noteJobRecord(rec);

  Progress first;
  first.JobID = rec.ID;
  first.ItemID = rec.ItemID;
  first.Type = rec.Type;
  first.StartedAt = rec.StartedAt;
  first.CurrentFiles = {std::string(kPreparingText)};
  // Published before locking and staging, so listeners hear of the job before the first restic
  // status arrives.
  bus_.JobProgress(first);

  // What follows is undone in reverse order when the job returns: logs
  // closed, repository disconnected, staging removed, vault unlocked, job
  // out of the registry, its context cancelled.
  CancellableContext job = WithCancel(parent);
  ScopedCancel cancel_job(job.cancel);
  Releaser untrack = track(rec.ID, job.cancel);
  const Context& ctx = job.ctx;

  bool ended = false;
  FinishFunc finish = [this, &rec, &ended](const std::string& status, const std::string& text) {
    // The first status wins. A job kind may have ended the job itself, for example with a warning,
    // and a later call must not overwrite that.
    if (ended) return;
    ended = true;
    finishJob(rec, status, text);
  };
  // Job kinds must end the job through finish; one that returns an error
  // without doing so still leaves no row behind as "running".
  auto fail = [&](const Error& err) -> JobResult {
    // A cancelled job is stored as such with a fixed text, but the caller still receives the
    // original error.
    finish(isCancellation(ctx, err) ? "cancelled" : "error",
           isCancellation(ctx, err) ? std::string(kCancelledText) : err.message());
    return {rec, err};
  };

  // Taken before staging and held until the return, so it also covers the retention run after the
  // backup.
  auto vault_lock = lockVault(ctx, vault.ID);
  if (!vault_lock) return fail(vault_lock.error());

  // Staging by kind: the staged data replaces the item's sources.
  Releaser staged_folder;
  // Both releasers live outside the branches below, because the staged data has to exist until the
  // backup has read it.
  Releaser staging_cleanup;
  const std::string kind = item.Kind();
  std::optional<Error> stage_err;
  if (kind == "database" || kind == "email") {
    StagedFolder s = kind == "database" ? kinds_.stageDatabaseDump(ctx, rec.LogFile, item)
                                        : kinds_.stageEmailDump(ctx, rec.LogFile, item);
    // The cleanup is armed before s.err is looked at, so a dump that failed halfway is removed
    // too.
    if (s.dir) {
      staged_folder = Releaser([dir = s.dir] { (void)dir->remove(); });
    } else if (!s.folder.empty()) {
      staged_folder = Releaser([folder = s.folder] { (void)sys::RemoveAll(folder); });
    }
    if (s.err) {
      stage_err = s.err;
    } else {
      // Changes only the local item. From here on the backup reads the staging folder instead of
      // the configured sources.
      item.Sources = std::vector<std::string>{s.folder};
      item.UseVSS = false;
    }
  } else if (kind == "hyperv" || kind == "exchange") {
    PreparedSources p = kind == "hyperv" ? kinds_.prepareHyperVSources(ctx, rec.LogFile, item)
                                         : kinds_.prepareExchangeSources(ctx, rec.LogFile, item);
    // Taken over before the error test, so that preparation which failed after some steps is
    // undone as well.
    if (p.cleanup) staging_cleanup = Releaser(std::move(p.cleanup));
    if (p.err) {
      stage_err = p.err;
    } else {
      item.Sources = std::move(p.sources);
      item.UseVSS = false;
    }
  }
  // A staging step stopped by a cancel ends the job as cancelled, like
  // every other step.
  if (stage_err) return fail(*stage_err);

  // Comes after staging, so staged kinds work with this vault type too, and before the restic
  // repository and client are set up, which it does not use.
  if (vault.Type == "pbs") {
    auto r = kinds_.runBackupPBS(ctx, rec, rec.ID, finish, item, vault);
    if (!r) return fail(r.error());
    // Reports success only if the job kind has not set a status of its own.
    if (!ended) finish("success", "");
    return {rec, std::nullopt};
  }

  auto repo = repoFor(ctx, vault);
  if (!repo) return fail(repo.error());
  auto restic = client(rec.LogFile);
  if (!restic) return fail(restic.error());

  if (kind == "diskimage") {
    const bool incremental = cfg_.Get().Settings.DiskImageIncremental;
    const bool whole_disk = model::IsWholeDisk(item.DiskImage);
    // Two flags choose one of four ways. A whole disk with the incremental setting off goes to
    // streamWholeDisk, a smaller image with it on to streamDiskImageCBT. The two CBT variants are
    // not given the restic client.
    Result<void> r = whole_disk && incremental ? kinds_.streamWholeDiskCBT(ctx, rec, rec.ID, finish, item, repo->repo)
                     : whole_disk ? streamWholeDisk(ctx, rec, rec.ID, restic->client, finish, item, repo->repo)
                     : incremental ? kinds_.streamDiskImageCBT(ctx, rec, rec.ID, finish, item, repo->repo)
                                   : streamDiskImage(ctx, rec, rec.ID, restic->client, finish, item, repo->repo);
    if (!r) return fail(r.error());
    retentionAfterBackup(ctx, restic->client, repo->repo, item);
    if (!ended) finish("success", "");
    return {rec, std::nullopt};
  }

  if (kind == "linuximage") {
    auto r = kinds_.streamLinuxImage(ctx, rec, restic->client, item, repo->repo);
    if (!r) {
      finish("error", r.error().message());
      return {rec, r.error()};
    }
    retentionAfterBackup(ctx, restic->client, repo->repo, item);
    // Needs no test of ended, because streamLinuxImage is not handed finish and cannot have ended
    // the job.
    finish("success", "");
    return {rec, std::nullopt};
  }

  // Plain files arrive here, and so do the staged kinds, whose Sources now point at the prepared
  // data.
  return runFileBackup(ctx, rec, finish, item, vault, *restic, repo->repo);
}

// Runs restic, repeats the run where that can help, writes the summary and stores the result. The
// rec passed in is the one finish reports from, so its result fields must be filled before finish
// is called.
JobResult Engine::runFileBackup(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                                const model::ProtectedItem& item, const model::Vault& vault, ResticAccess& restic,
                                const restic::Repo& repo) {
  restic::Client& client = restic.client;
  std::unique_ptr<rateMeter> meter = newRateMeter();

  restic::BackupRequest req;
  req.Paths = item.Sources;
  req.Excludes = item.Excludes;
  // The same tag goes to the ledger below, which ties the snapshot to its item.
  req.Tags = {itemTag(item.ID)};
  req.UseFsSnapshot = false;  // no file-system snapshots in this build
  req.Force = item.AlwaysRescan;
  req.NoCompression = item.NoCompression;
  // Runs on this thread (the driver reads restic's output here).
  req.OnStatus = [&](const restic::StatusEvent& ev) {
    const auto bytes = static_cast<int64_t>(ev.BytesDone);
    Progress p = statusProgress(rec, ev);
    p.CurrentFiles = ev.CurrentFiles;
    p.ReadBytesPerSec = meter->update(bytes, bytes).first;
    bus_.JobProgress(p);
  };

  Writer* summary = restic.summary();
  const Time phase_start = now();
  writeSummary(summary, Sprintf("=== Sicherung %q — %s ===", item.Name,
                                phase_start.Local().Format("%Y-%m-%d %H:%M:%S")));
  writeSummary(summary, Sprintf("Quellen (%d):", req.Paths.size()));
  for (const auto& src : req.Paths) writeSummary(summary, Sprintf("  • %s", src));
  if (!req.Excludes.empty()) writeSummary(summary, Sprintf("Ausschlüsse: %s", base::Join(req.Excludes, ", ")));
  writeSummary(summary, Sprintf("VSS-Snapshot: %v", req.UseFsSnapshot));
  writeSummary(summary, "Starte restic backup …");

  const bool shared = !vault.GlobalID.empty();
  // Repeated before every further attempt below, since a run that broke off can leave a lock in
  // the repository.
  clearStaleLocks(ctx, client, "backup", shared, repo);
  restic::BackupResult res = client.Backup(ctx, repo, req);

  // A global vault's repository that vanished is created again, unless the
  // vault was known to hold one: then it may lie on an unmounted target.
  if (res.err && shared && res.err->Is(restic::ErrRepoNotExist)) {
    // Creating an empty repository here would hide the missing one. The error in res stays and is
    // handled below like any other failure.
    if (vault.Initialized) {
      LogError("globales Ziel: Repository verschwunden trotz Initialized=true — Auto-Init unterbunden (moeglicher "
               "Datenverlust)",
               {{"vault", vault.Name}, {"repo", repo.Location}});
    } else {
      LogWarn("globales Ziel: Repository fehlt — initialisiere und wiederhole",
              {{"vault", vault.Name}, {"repo", repo.Location}});
      // If this fails, res still holds the missing-repository error, and the job reports that one.
      if (auto init = client.Init(ctx, repo); !init) {
        LogWarn("globales Ziel: Auto-Init fehlgeschlagen", {{"vault", vault.Name}, {"err", init.error()}});
      } else {
        // Once the vault is marked, a later disappearance takes the branch above and is no longer
        // repaired by itself. A failed update is only logged, as the repository itself exists.
        if (auto mark = cfg_.Update(markVaultInitialized(vault.ID)); !mark) {
          LogWarn("marking vault initialized failed", {{"vault", vault.Name}, {"err", mark.error()}});
        }
        clearStaleLocks(ctx, client, "backup", true, repo);
        res = client.Backup(ctx, repo, req);
      }
    }
  }

  // At most two repeats, after pauses of 5 and 10 seconds. Other errors and a cancelled context
  // end the loop at once.
  for (int retry = 1; res.err && restic::IsTransient(*res.err) && retry <= 2 && !ctx.Done(); ++retry) {
    LogWarn("Backup: transienter Fehler — wiederhole", {{"item", item.Name}, {"versuch", retry}, {"err", *res.err}});
    if (!opts_.sleep(ctx, std::chrono::seconds(5 * retry))) break;  // cancelled: the last failure stands
    clearStaleLocks(ctx, client, "backup", shared, repo);
    res = client.Backup(ctx, repo, req);
  }

  const bool warnings = res.err && res.err->Is(restic::ErrWarnings);
  if (res.summary) {
    const auto& s = *res.summary;
    // DataAdded is in bytes: 3145728 shows as 3.0 MiB. The snapshot ID is cut to its first eight
    // characters for reading; the record below keeps it whole.
    writeSummary(summary, Sprintf("Ergebnis: %d neu · %d geändert · %d unverändert · %.1f MiB hinzugefügt · Snapshot %s",
                                  s.FilesNew, s.FilesChanged, s.FilesUnmodified,
                                  static_cast<double>(s.DataAdded) / 1048576.0, s.SnapshotID.substr(0, 8)));
  }
  if (!res.err || warnings) {
    writeSummary(summary,
                 Sprintf("FERTIG: Sicherung in %s abgeschlossen.", notify::JobDuration(phase_start, now())));
  } else {
    writeSummary(summary, Sprintf("FEHLER: %v", *res.err));
  }

  // Warnings together with a summary mean that a snapshot was made, so that case goes on. Warnings
  // without a summary count as a failure, like any other error.
  if (res.err && !(warnings && res.summary)) {
    if (isCancellation(ctx, *res.err)) {
      finish("cancelled", std::string(kCancelledText));
    } else {
      finish("error", res.err->message());
    }
    return {rec, res.err};
  }

  const auto& s = *res.summary;
  rec.SnapshotID = s.SnapshotID;
  rec.BytesAdded = static_cast<int64_t>(s.DataAdded);
  rec.FilesNew = static_cast<int64_t>(s.FilesNew);
  rec.FilesChanged = static_cast<int64_t>(s.FilesChanged);
  // Noted before retention runs, so the ledger already knows the new snapshot by then.
  ledger_.noteBackup(repo.Location, itemTag(item.ID), s.SnapshotID);
  if (warnings) {
    finish("warning", std::string(kWarningsText));
  } else if (std::string note = lowSpaceNote(repo); !note.empty()) {
    finish("warning", note);
  } else {
    finish("success", "");
  }
  // Runs after the status is set, so neither its duration nor its failure changes the reported
  // result. The vault is still locked, as runBackup has not returned.
  retentionAfterBackup(ctx, client, repo, item);
  return {rec, std::nullopt};
}

void Engine::retentionAfterBackup(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                  const model::ProtectedItem& item) {
  const model::Retention keep = effectiveRetention(item);
  // A policy without any keep rule means that nothing is pruned, not that every snapshot may go.
  if (!keep.KeepsAny()) return;
  // A failure is logged and not returned, because the new backup is complete either way.
  if (auto r = applyRetention(ctx, client, repo, item, keep); !r) {
    LogWarn("retention after backup failed", {{"item", item.Name}, {"err", r.error()}});
  }
}

}  // namespace corvid::engine
