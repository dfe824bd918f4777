// The backup job on backup-server vaults: its dispatch by item kind, the
// file backup (one pxar archive and file list per source folder), and the
// end both backups share (finish, protection on append-only vaults).
#include <chrono>

#include "engine/pbsjobs.h"
#include "pbs/snapshot.h"

namespace corvid::engine::pbsjobs {

namespace {

constexpr double kBytesPerMiB = 1048576.0;

// Ends a job that failed: the row as "cancelled" when the job's context
// ended, else "error" with text; the error is returned either way, so the
// caller never sees success while the row says otherwise.
Result<void> endFailed(const Context& ctx, const FinishFunc& finish, const std::string& text, const Error& err) {
  // The context is checked before the error text is used, because a cancelled job makes client
  // calls fail with errors of their own, and the row would otherwise show a user's stop as a
  // fault.
  if (ctx.Done()) {
    finish("cancelled", std::string(kCancelledText));
  } else {
    finish("error", text);
  }
  return Unexpected(err);
}

// Progress of one source folder's upload: a log line per band of twenty
// percent, an event at most every 400 ms while the percentage stands.
class SourceProgress {
 public:
  SourceProgress(JobKit& kit, jobLog& log, const std::string& job_id, const std::string& item_id,
                 const std::string& base, size_t index, size_t count)
      : kit_(kit), log_(log), job_id_(job_id), item_id_(item_id), base_(base), index_(index), count_(count), meter_(kit.newRateMeter()) {}

  // Called with running byte totals for one source. The rate meter is fed on every call with a
  // positive total, also on those that report nothing, so throttling does not starve it.
  void operator()(int64_t done, int64_t total, int64_t uploaded) {
    // Guards both divisions by total below, for instance for an empty source.
    if (total <= 0) return;
    const int64_t percent = done * 100 / total;
    const auto [read_bps, write_bps] = meter_->update(done, uploaded);
    const auto t = Clock::now();
    // A change of percentage is reported at once; the 400 ms limit applies only while it stands
    // still. The start value -1 lets the first call through.
    if (percent == last_ && t - last_at_ < std::chrono::milliseconds(400)) return;
    const std::string rd = fmtRate(read_bps);
    const std::string wr = fmtRate(write_bps);
    // Integer division gives the band: 19 to 20 moves from 0 to 1 and writes a line, and a jump
    // from 19 to 45 also writes just one. As -1 / 20 is 0, the first call writes none below 20
    // percent. last_ must be updated after this test.
    if (last_ / 20 != percent / 20) {
      log_.line("Quelle %s: %d %% (%d / %d MiB) — lesen %s/s, schreiben %s/s", base_, percent, done >> 20,
                total >> 20, rd, wr);
    }
    last_ = percent;
    last_at_ = t;
    Progress p;
    p.JobID = job_id_;
    p.ItemID = item_id_;
    p.Type = "backup";
    // A fraction over all sources, each with the same weight whatever its size: the second of four
    // sources at half gives (1 + 0.5) / 4 = 0.375.
    p.PercentDone = (static_cast<double>(index_) + static_cast<double>(done) / static_cast<double>(total)) /
                    static_cast<double>(count_);
    p.ReadBytesPerSec = read_bps;
    p.WriteBytesPerSec = write_bps;
    p.CurrentFiles = {Sprintf("%s → PBS — %d / %d MiB (%d %%) · lesen %s/s · schreiben %s/s", base_, done >> 20,
                              total >> 20, percent, rd, wr)};
    kit_.progress(p);
  }

 private:
  JobKit& kit_;
  jobLog& log_;
  std::string job_id_;
  std::string item_id_;
  std::string base_;
  size_t index_;
  size_t count_;
  std::unique_ptr<rateMeter> meter_;
  int64_t last_ = -1;
  Clock::time_point last_at_{};
};

}  // namespace

void logPBSTarget(jobLog& log, const pbs::Config& cfg) {
  // Port 0 is shown as 8007, the usual port of a Proxmox Backup Server; cfg itself stays
  // unchanged.
  log.line("Ziel: %s:%d  Datastore: %s  Namespace: %q", cfg.Host, cfg.Port == 0 ? 8007 : cfg.Port, cfg.Datastore,
           cfg.Namespace);
}

// Returns an error if the snapshot could not be finished, an empty string if all went well, and a
// warning text if the snapshot stands but could not be protected. Callers must tell the last two
// apart by testing for empty.
Result<std::string> finishPBSSnapshot(const Context& ctx, pbs::Client& client, const model::Vault& vault,
                                      const std::string& snapshot_id, jobLog& log) {
  log.section("Snapshot abschließen (Manifest + finish) …");
  CORVID_TRY(client.FinishSnapshot());
  if (!vault.AppendOnly) return std::string();
  // The lambda gives the try macro its own function to return from, so a failed parse ends up in
  // the warning branch below and not as an error of the finish.
  auto protect = [&]() -> Result<void> {
    CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
    return client.SetProtected(ctx, ref.BackupType, ref.BackupID, ref.BackupTime, true);
  };
  // The snapshot is already complete on the server here, so a refused protection must not turn the
  // job into a failure.
  if (auto r = protect(); !r) {
    log.line("WARN: PBS-Snapshot konnte nicht als geschützt markiert werden: %v", r.error());
    return Sprintf("PBS-Snapshot konnte nicht als geschützt markiert werden: %v", r.error());
  }
  log.line("PBS-Snapshot als geschützt markiert (Immutability/WORM — kann nicht mehr gelöscht/geprunt werden).");
  return std::string();
}

// Kinds other than the two named here go to the file backup, so a new kind that is not a folder
// backup needs its own branch.
Result<void> runBackupPBS(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                          const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault) {
  const std::string kind = item.Kind();
  if (kind == "diskimage") return runPBSImageBackup(kit, ctx, rec, job_id, finish, item, vault);
  if (kind == "linuximage") {
    // A block device is no folder: the file backup would archive the
    // device node's folder, not the device.
    Error err = Errorf("Linux-Block-Image-Sicherung %q: auf einem Proxmox-Backup-Server-Speicherziel nicht möglich "
                       "— bitte ein restic-Speicherziel wählen",
                       item.Name);
    finish("error", err.message());
    return Unexpected(err);
  }
  return runBackupPBSFiles(kit, ctx, rec, job_id, finish, item, vault);
}

// Every return path calls finish once beforehand, and returns an error when the row ends as
// "error" or "cancelled". Code added here must keep both, or the row and the job's result would
// disagree.
Result<void> runBackupPBSFiles(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault) {
  if (item.Sources.empty()) {
    Error err = Errorf("Sicherung %q hat keine Quellordner", item.Name);
    finish("error", err.message());
    return Unexpected(err);
  }
  jobLog log = kit.openJobLog(rec.LogFile);
  // Closes the log on every way out. It is declared before the client and its guard, so the
  // session is closed first and the log last.
  struct CloseLog {
    jobLog& l;
    ~CloseLog() { l.close(); }
  } close_log{log};

  auto cfg = kit.pbsConfig(vault);
  if (!cfg) {
    log.line("FEHLER: PBS-Konfiguration/Token: %v", cfg.error());
    finish("error", cfg.error().message());
    return Unexpected(cfg.error());
  }
  pbs::Client client(*cfg);
  auto op = client.WithOpContext(ctx);

  const std::string backup_id = pbsBackupID(item);
  // Read once and then used for the snapshot ID, the connection and the log, so that all three
  // name the same snapshot.
  const int64_t start = kit.now().Unix();
  const std::string snapshot_id = pbs::SnapshotIDText("host", backup_id, start);
  log.line("Proxmox-Backup-Server-Sicherung (Dateien): %q", item.Name);
  logPBSTarget(log, *cfg);
  log.line("Snapshot: host/%s/%d   Quellen: %v", backup_id, start, item.Sources);
  log.section("Verbinde (HTTP/2-Upgrade, Fingerprint-Prüfung) …");
  if (auto c = client.Connect("host", backup_id, start); !c) {
    log.line("FEHLER: PBS-Verbindung fehlgeschlagen: %v", c.error());
    Error err = Errorf("PBS-Verbindung: %w", c.error());
    finish("error", err.message());
    return Unexpected(err);
  }
  log.line("Verbindung steht.");
  // Closing the session without a finish makes the server drop the
  // unfinished snapshot.
  struct CloseClient {
    pbs::Client& c;
    ~CloseClient() { (void)c.Close(); }
  } close_client{client};

  // Fixes the base name, slug and archive name of each source before the first upload.
  const std::vector<SourceArchive> archives = pbsSourceArchives(item.Sources);
  int64_t added = 0;
  for (size_t r = 0; r < archives.size(); ++r) {
    const SourceArchive& a = archives[r];
    // Catches a stop between two sources, before the next upload begins.
    if (ctx.Done()) {
      log.line("Abgebrochen vor Quelle %s.", a.source);
      finish("cancelled", std::string(kCancelledText));
      return Unexpected(ctx.Err().value_or(Error("cancelled")));
    }
    log.section("Quelle %q → %q — packe als pxar und lade Chunks …", a.source, a.archive());
    // A new object per source restarts the bands and the rate meter; r places the source within
    // the overall fraction.
    SourceProgress progress(kit, log, job_id, item.ID.String(), a.base, r, archives.size());
    // The callback refers to progress instead of holding a copy, so last_ and last_at_ stay in one
    // object.
    pbs::DirectoryUploadResult res = client.BackupDirectory(
        ctx, a.source, a.archive(), [&progress](int64_t d, int64_t t, int64_t u) { progress(d, t, u); });
    if (!res.ok()) {
      if (ctx.Done()) {
        log.line("Quelle %s abgebrochen.", a.source);
      } else {
        log.line("FEHLER: pxar-Backup von %s: %v", a.source, *res.err);
      }
      Error err = Errorf("PBS-Backup von %s: %w", a.source, *res.err);
      return endFailed(ctx, finish, err.message(), err);
    }
    // Skipped names appear in the log only; they do not change the job's status.
    if (res.unstorable_names > 0) {
      log.line("WARN: %d Einträge in %s ausgelassen (Name im Archiv nicht speicherbar).", res.unstorable_names,
               a.source);
    }
    // The archive itself is already uploaded, so a missing file list is logged and the backup goes
    // on.
    if (auto fl = client.UploadFileList(a.slug, res.files); !fl) {
      log.line("WARN: Datei-Index für %s konnte nicht gespeichert werden: %v", a.base, fl.error());
    }
    log.line("Quelle %s fertig: %d Chunks (%d neu, %d dedupliziert), %d Einträge, %.1f MiB neu.", a.base,
             res.stats.ChunkCount, res.stats.NewChunks, res.stats.ReusedChunks, res.files.size(),
             static_cast<double>(res.stats.BytesRead) / kBytesPerMiB);
    added += res.stats.BytesRead;
  }

  auto warning = finishPBSSnapshot(ctx, client, vault, snapshot_id, log);
  if (!warning) {
    log.line("FEHLER: PBS-Abschluss: %v", warning.error());
    Error err = Errorf("PBS-Abschluss: %w", warning.error());
    return endFailed(ctx, finish, err.message(), err);
  }
  // Set only after the snapshot is finished, so a failed run leaves the record without a snapshot
  // ID, and before finish ends the row.
  rec.SnapshotID = snapshot_id;
  rec.BytesAdded = added;
  // Counts archives, not the files inside them: two source archives give 2.
  rec.FilesNew = static_cast<int64_t>(archives.size());
  log.line("FERTIG: Snapshot %s, %.1f MiB neu übertragen.", snapshot_id, static_cast<double>(added) / kBytesPerMiB);
  // A warning still returns success to the caller, since the snapshot exists and can be used.
  if (!warning->empty()) {
    finish("warning", *warning);
  } else {
    finish("success", "");
  }
  return {};
}

}  // namespace corvid::engine::pbsjobs
