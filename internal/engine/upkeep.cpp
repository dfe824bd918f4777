// The upkeep jobs of a vault: maintenance (stale locks, prune, a check of a
// twentieth of the data, chunk-store upkeep) and verify (a check of a tenth,
// one sample file read back, the chunk store read back; on a backup server
// the datastore listed and one archive read back).
#include "base/log.h"
#include "engine/engine.h"
#include "pbs/filelist.h"

namespace corvid::engine {

using base::LogError;
using base::LogWarn;

namespace {

// 16 MiB. A longer sample file is read back only up to here and reported as a checked prefix.
constexpr uint64_t kSampleLimit = 16777216;    // one restic sample file
// 32 MiB, an upper bound: a shorter archive is read to its end.
constexpr uint64_t kPBSReadBack = 33554432;    // bytes of one backup-server archive

}  // namespace

// The frame around both upkeep jobs: finds the vault, takes its lock, opens the history row, runs
// body and closes the row with the outcome. If one of the first three steps fails, body does not
// run and finishJob is not called; the caller just gets the error.
Result<void> Engine::runUpkeepJob(
    const Context& parent, const Uuid& vault_id, const std::string& type,
    const std::function<Result<void>(const Context&, const model::JobRecord&, const model::Vault&)>& body) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  CORVID_ASSIGN_OR_RETURN(Releaser vault_lock, lockVault(parent, vault.ID));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow(type, vault, ""));

  // The job gets a context of its own below parent. Its cancel function is tracked under the row's
  // ID, so one job can be cancelled by ID without cancelling the caller's context.
  CancellableContext job = WithCancel(parent);
  ScopedCancel cancel_job(job.cancel);
  Releaser untrack = track(rec.ID, job.cancel);

  // These jobs never end as "cancelled": a cancelled run is a failed upkeep.
  Result<void> r = body(job.ctx, rec, vault);
  // The row stores the message of the same error that is returned below; on success the text is
  // empty.
  finishJob(rec, r ? "success" : "error", r ? "" : r.error().message(), true,
            type == "check" ? "persisting verify result" : "persisting maintenance result");
  return r;
}

Result<void> Engine::Maintenance(const Context& ctx, const Uuid& vault_id) {
  return runUpkeepJob(ctx, vault_id, "prune", [this](const Context& c, const model::JobRecord& rec,
                                                       const model::Vault& v) { return maintainRestic(c, rec.LogFile, v); });
}

// Runs prune, then a check of a twentieth, then the chunk-store upkeep. An error of prune or check
// ends the job as failed, while one of the chunk store is only logged.
Result<void> Engine::maintainRestic(const Context& ctx, const std::string& log_path, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(log_path));
  restic::Client& c = restic.client;
  const bool shared = !vault.GlobalID.empty();
  // restic prune needs an exclusive lock, so a lock left by a run that died would make it fail;
  // this has to come first.
  clearStaleLocks(ctx, c, "prune", shared, repo.repo);

  if (vault.AppendOnly) {
    c.LogLine("Append-only-Ziel: kein Prune (Aufbewahrung serverseitig); nur Integritätsprüfung.");
  } else {
    // Kept as a function because it may run twice: once now and once more after a missing global
    // repository has been created.
    auto prune = [&] { return retryTransient(ctx, "prune", [&] { return c.Prune(ctx, repo.repo); }); };
    Result<void> pruned = prune();
    // Only a missing repository of a global vault is handled here. Any other error, and a missing
    // repository of an ordinary vault, goes on to CORVID_TRY below.
    if (!pruned && shared && pruned.error().Is(restic::ErrRepoNotExist)) {
      // A global vault known to hold a repository may lie on a target that
      // is not mounted right now: a fresh repository there would hide the
      // real one.
      if (vault.Initialized) {
        LogError("Wartung: globales Repository verschwunden trotz Initialized=true — Auto-Init unterbunden "
                 "(moeglicher Datenverlust)",
                 {{"vault", vault.Name}, {"repo", repo.repo.Location}});
        return pruned;
      }
      LogWarn("Wartung: globales Repository fehlt — initialisiere und wiederhole", {{"vault", vault.Name}});
      // If the creation fails, the caller still gets the first prune error; the reason of the
      // failed creation is found in the log only.
      if (auto init = c.Init(ctx, repo.repo); !init) {
        LogWarn("Wartung: Auto-Init fehlgeschlagen", {{"vault", vault.Name}, {"err", init.error()}});
        return pruned;
      }
      (void)cfg_.Update(markVaultInitialized(vault.ID));
      clearStaleLocks(ctx, c, "prune", true, repo.repo);
      pruned = prune();
    }
    // Holds the first outcome or, after a creation, that of the second prune.
    CORVID_TRY(pruned);
  }

  CORVID_TRY(retryTransient(ctx, "check", [&] { return c.Check(ctx, repo.repo, "1/20"); }));
  if (auto r = maintainImageStore(repo.repo); !r) {
    LogWarn("chunk-store maintenance", {{"vault", vault.ID.String()}, {"err", r.error()}});
  }
  return {};
}

// A backup-server vault takes a path of its own. For the others the images are verified only once
// the restic part has succeeded, so one run reports the first failure.
Result<void> Engine::Verify(const Context& ctx, const Uuid& vault_id) {
  return runUpkeepJob(ctx, vault_id, "check",
                      [this](const Context& c, const model::JobRecord& rec, const model::Vault& v) -> Result<void> {
                        if (v.Type == "pbs") return verifyPBS(c, rec.LogFile, v);
                        CORVID_TRY(verifyRestic(c, rec.LogFile, v));
                        return verifyImages(c, rec.LogFile, v);
                      });
}

// Checks a tenth of the data, then reads one file of the newest snapshot back. A failed check or
// read-back is an error; having nothing to sample is only noted in the log and leaves the job
// successful.
Result<void> Engine::verifyRestic(const Context& ctx, const std::string& log_path, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(log_path));
  restic::Client& c = restic.client;
  const bool shared = !vault.GlobalID.empty();

  // LogLine formats its text, so the doubled percent sign appears as a single one in the log.
  c.LogLine("=== Integritaetspruefung: restic check --read-data-subset=1/10 (liest ~10%% der Daten zurueck) ===");
  clearStaleLocks(ctx, c, "check", shared, repo.repo);
  auto check = [&] { return retryTransient(ctx, "check", [&] { return c.Check(ctx, repo.repo, "1/10"); }); };
  Result<void> checked = check();
  // The same guard as in maintainRestic: once Initialized is set, a missing repository stays an
  // error and none is created. Here a failing Init is itself the error returned.
  if (!checked && shared && !vault.Initialized && checked.error().Is(restic::ErrRepoNotExist)) {
    c.LogLine("Globales Ziel: Repository fehlt — initialisiere …");
    CORVID_TRY(c.Init(ctx, repo.repo));
    (void)cfg_.Update(markVaultInitialized(vault.ID));
    clearStaleLocks(ctx, c, "check", true, repo.repo);
    checked = check();
  }
  CORVID_TRY(checked);

  auto snaps = c.Snapshots(ctx, repo.repo, "");
  // The check has passed by now, so an unreadable listing skips the sample without failing the
  // job.
  if (!snaps) {
    c.LogLine("Stichproben-Restore uebersprungen: Snapshots nicht lesbar: %v", snaps.error());
    return {};
  }
  if (snaps->empty()) {
    c.LogLine("Stichproben-Restore uebersprungen: noch kein Snapshot im Ziel.");
    return {};
  }
  // Searches by time and so does not depend on the order of the listing; of equal times the first
  // one stays.
  const restic::Snapshot* newest = &snaps->front();
  for (const auto& s : *snaps) {
    if (s.Time > newest->Time) newest = &s;
  }
  c.LogLine("=== Stichproben-Restore aus Snapshot %s (%s) ===", newest->ShortID,
            newest->Time.Local().Format("%Y-%m-%d %H:%M:%S"));
  restic::SampleResult sample = c.VerifySampleFile(ctx, repo.repo, newest->ID, kSampleLimit);
  if (sample.err && sample.err->Is(restic::ErrNoSampleFile)) {
    c.LogLine("Stichproben-Restore uebersprungen: %v.", *sample.err);
    return {};
  }
  if (sample.err) {
    c.LogLine("FEHLER Stichproben-Restore: %v", *sample.err);
    return Unexpected(Errorf("Stichproben-Restore fehlgeschlagen: %w", *sample.err));
  }
  if (sample.over_limit) {
    c.LogLine("Stichproben-Restore ok: %q - erste %d Bytes fehlerfrei zurueckgeholt (grosse Datei, Prefix geprueft).",
              sample.name, sample.count);
  } else {
    c.LogLine("Stichproben-Restore ok: %q - %d Bytes vollstaendig zurueckgeholt und Groesse bestaetigt.", sample.name,
              sample.count);
  }
  return {};
}

// Lists the datastore, picks the newest snapshot and reads the start of its first directory
// archive through the client. An empty datastore or a snapshot without such an archive passes on
// the listing alone.
Result<void> Engine::verifyPBS(const Context& ctx, const std::string& log_path, const model::Vault& vault) {
  // Summary log only; without it the lines are dropped and the check goes on.
  std::shared_ptr<LogFile> log;
  if (auto f = logs_.Open(log_path)) log = *f;
  auto write = [&](const std::string& text) {
    if (log) (void)log->Write(text);
  };
  write(Sprintf("=== Integritaetspruefung PBS-Speicherziel %q — %s ===\n", vault.Name,
                now().Local().Format("%Y-%m-%d %H:%M:%S")));
  auto cfg = pbsConfigFor(vault);
  if (!cfg) {
    write(Sprintf("FEHLER: PBS-Konfiguration: %v\n", cfg.error()));
    return Unexpected(cfg.error());
  }
  pbs::Client client(*cfg);
  auto snaps = client.ListSnapshots(ctx);
  if (!snaps) {
    write(Sprintf("FEHLER: Datastore nicht erreichbar/lesbar: %v\n", snaps.error()));
    return Unexpected(snaps.error());
  }
  write(Sprintf("Datastore erreichbar, %d Snapshot(s) lesbar.\n", snaps->size()));
  if (snaps->empty()) {
    write("Keine Snapshots vorhanden — kein Stichproben-Restore moeglich (Listing-Test bestanden).\n");
    return {};
  }
  const pbs::Snapshot* newest = &snaps->front();
  for (const auto& s : *snaps) {
    if (s.BackupTime > newest->BackupTime) newest = &s;
  }
  const std::string id = newest->ID();
  std::string archive;
  for (const auto& f : newest->Files) {
    if (f.ends_with(pbs::kDirArchiveSuffix)) {
      archive = f;
      break;
    }
  }
  if (archive.empty()) {
    write(Sprintf("Neuester Snapshot %s enthaelt kein pxar-Archiv (z. B. reines Image-Backup) — Listing-Test "
                  "bestanden.\n",
                  id));
    return {};
  }
  auto ref = pbs::ParseSnapshotID(id);
  if (!ref) {
    write(Sprintf("FEHLER: Snapshot-ID %q: %v\n", id, ref.error()));
    return Unexpected(ref.error());
  }
  // The open and read calls below take no context argument, so ctx is handed to the client here;
  // op lives to the end of the function.
  auto op = client.WithOpContext(ctx);
  if (auto r = pbsOpenRead(client, ref->BackupType, ref->BackupID, ref->BackupTime); !r) {
    write(Sprintf("FEHLER: Reader-Verbindung: %v\n", r.error()));
    (void)client.Close();
    return r;
  }
  // Set up only after a successful open, hence the Close by hand in the branch above. It is
  // declared before stream, so the reader is destroyed before the client is closed.
  Releaser close_client([&client] { (void)client.Close(); });
  auto stream = client.PxarReader(archive);
  if (!stream) {
    write(Sprintf("FEHLER: Archiv %q nicht lesbar: %v\n", archive, stream.error()));
    return Unexpected(stream.error());
  }
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  // Reads up to 1 MiB at a time, and the last request shrinks to what is left of the limit, so
  // total cannot pass it. An archive of 300000 bytes ends earlier, at a read of 0, and is reported
  // as 293.0 KiB.
  while (total < kPBSReadBack) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    auto n = (*stream)->Read(buf.data(), std::min<uint64_t>(buf.size(), kPBSReadBack - total));
    if (!n) {
      write(Sprintf("FEHLER: Stichproben-Restore fehlgeschlagen (Rueckladung/Entschluesselung von %q): %v\n", archive,
                    n.error()));
      return Unexpected(Errorf("PBS-Stichproben-Restore fehlgeschlagen: %w", n.error()));
    }
    if (*n == 0) break;
    total += *n;
  }
  write(Sprintf("Stichproben-Restore OK: %s aus Archiv %q (Snapshot %s) zurueckgeladen und entschluesselt.\n",
                humanBytes(total), archive, id));
  write("Hinweis: Proxmox Backup Server prueft die Chunk-Integritaet zusaetzlich serverseitig (Verify-Job im PBS).\n");
  // Reached only after a good read-back. The server's verify is merely started, not awaited, and a
  // failure to start it is a warning that leaves the job successful.
  if (vault.AppendOnly) {
    if (auto r = client.VerifySnapshot(ctx, ref->BackupType, ref->BackupID, ref->BackupTime); r) {
      write("PBS-Server-Verify für den Snapshot angestoßen (läuft serverseitig).\n");
    } else {
      write(Sprintf("WARN: PBS-Server-Verify konnte nicht angestoßen werden: %v\n", r.error()));
    }
  }
  return {};
}

}  // namespace corvid::engine
