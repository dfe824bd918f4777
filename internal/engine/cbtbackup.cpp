// Volume images into the chunk store beside a restic repository, reading
// only the chunks that changed since the volume's previous image when its
// saved changed-block state can be trusted, and everything otherwise.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "diskimage/platform.h"
#include "diskimage/volume.h"
#include "engine/cbtjobs.h"
#include "imgcbt/backup.h"
#include "imgcbt/plan.h"
#include "imgcbt/state.h"
#include "imgstore/sweep.h"
#include "usn/usn.h"

namespace corvid::engine::cbtjobs {

namespace {

// Writes an image of each of an item's volumes into the chunk store and reports the job through
// its finish callback. The job function takes the store lock, then hands the volumes one after the
// other to backupVolumeCBT, which plans what to read, builds the image and saves the state the
// next run starts from. Sums and the last snapshot name go into the job record only after all
// volumes succeeded. A failure or cancellation ends the job at that volume; images of earlier
// volumes stay in the store with their saved state.
constexpr double kMiB = 1048576.0;

// Windows files that are never worth an image, ahead of the item's own.
const std::vector<std::string> kDefaultImageExcludes = {"pagefile.sys", "hiberfil.sys", "swapfile.sys",
                                                        "System Volume Information", "$RECYCLE.BIN"};

// Also used for the excludes: C: and D: give "[C: D:]", an empty list gives "[]".
std::string joinVolumes(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Ends the job and hands the error back in one step, so a caller must return its result and not
// call finish again. A cancelled job shows the fixed text in its row, while the returned error
// keeps the real cause.
Result<void> endWith(const FinishFunc& finish, const std::string& status, Error err) {
  finish(status, status == "cancelled" ? std::string(kCancelledText) : err.message());
  return Unexpected(std::move(err));
}

}  // namespace

Result<void> streamDiskImageCBT(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                const FinishFunc& finish, const model::ProtectedItem& item, const restic::Repo& repo) {
  // Checked before imgStoreFor, which creates missing folders: an item without volumes leaves
  // nothing on the vault.
  if (!item.DiskImage || item.DiskImage->Volumes.empty()) {
    return endWith(finish, "error", Errorf("Disk-Image-Sicherung %q hat keine Laufwerke ausgewählt", item.Name));
  }
  const std::vector<std::string> volumes(item.DiskImage->Volumes.begin(), item.DiskImage->Volumes.end());
  auto opened = imgStoreFor(repo);
  if (!opened) return endWith(finish, "error", Errorf("Chunk-Store: %v", opened.error()));
  const imgstore::Store& store = *opened;
  // Held until the job returns, whichever way.
  auto locked = store.Lock(ctx);
  if (!locked) return endWith(finish, "error", Errorf("Chunk-Store sperren: %v", locked.error()));
  // Under the lock no other writer can be midway: temporary files are a
  // crashed run's.
  if (auto swept = imgstore::SweepStaging(ctx, store); !swept) {
    base::LogWarn("chunk store: leftover staging not swept", {{"store", store.Root()}, {"err", swept.error()}});
  }

  // The item can add to the default excludes but cannot take one away.
  std::vector<std::string> excludes = kDefaultImageExcludes;
  excludes.insert(excludes.end(), item.DiskImage->Excludes.begin(), item.DiskImage->Excludes.end());
  jobLog log = kit.openJobLog(rec.LogFile);
  // Covers every return below. Declared after log, it runs before log itself is destroyed.
  Releaser close_log([&log] { log.close(); });
  log.line("Disk-Image-Sicherung (read-inkrementell): %q", item.Name);
  log.line("Laufwerke: %v   Chunk-Store: %s", joinVolumes(volumes), store.Root());
  log.line("Ausschlüsse: %v", joinVolumes(excludes));

  const std::string item_id = item.ID.String();
  const size_t n = volumes.size();
  // percent is a fraction of the whole job from 0 to 1, not of one volume.
  auto send = [&](double percent, std::string message) {
    Progress p;
    p.JobID = job_id;
    p.ItemID = item_id;
    p.Type = "backup";
    p.PercentDone = percent;
    p.CurrentFiles = {std::move(message)};
    kit.progress(p);
  };

  int64_t added = 0, read = 0;
  bool incremental = false;
  std::string last;
  for (size_t i = 0; i < n; ++i) {
    const std::string& vol = volumes[i];
    // Asked before each volume, so a cancelled job does not open one more VSS snapshot.
    if (auto err = ctx.Err()) {
      log.line("Abgebrochen vor Laufwerk %s.", vol);
      return endWith(finish, "cancelled", *err);
    }
    log.section("Laufwerk %s: VSS öffnen, geänderte Blöcke ermitteln (USN-CBT) und lesen …", vol);
    send(static_cast<double>(i) / static_cast<double>(n), Sprintf("Laufwerk %s wird gelesen (nur geänderte Blöcke) …", vol));

    // Per volume: the last percent sent and when.
    int64_t last_percent = -1;
    // Empty until something was sent, so the first report of a volume always goes out.
    std::optional<Clock::time_point> last_sent;
    // Captures the two variables above by reference, so the callback must not be used after this
    // pass of the loop.
    imgstore::BuildProgress report = [&, i](int64_t done, int64_t total) {
      // With no blocks to read there is nothing to divide by.
      if (total == 0) return;
      const int64_t percent = done * 100 / total;
      const Clock::time_point t = kit.clock();
      // Held back only if the percent is unchanged and the last message is less than 400 ms old. A
      // new percent goes out at once, and within one percent of a large volume the block count
      // still moves.
      if (percent == last_percent && last_sent && t - *last_sent < std::chrono::milliseconds(400)) return;
      last_percent = percent;
      last_sent = t;
      // The bar covers all volumes, the text only this one: block 50 of 200 on the second of two
      // volumes gives (1 + 0.25) / 2 = 0.625 for the bar and 25 % in the text.
      send((static_cast<double>(i) + static_cast<double>(done) / static_cast<double>(total)) / static_cast<double>(n),
           Sprintf("Laufwerk %s — %d / %d Blöcke (%d %%) gelesen …", vol, done, total, percent));
    };

    auto r = backupVolumeCBT(kit, ctx, store, item_id, report, diskimage::VolumeName(vol), vol, excludes);
    if (!r) {
      // The context decides, not the kind of error: whatever fails after a cancel is a result of
      // it and ends as cancelled.
      if (ctx.Done()) {
        log.line("Laufwerk %s abgebrochen.", vol);
        return endWith(finish, "cancelled", r.error());
      }
      log.line("FEHLER: Disk-Image von %s: %v", vol, r.error());
      return endWith(finish, "error", Errorf("Disk-Image von %s: %w", vol, r.error()));
    }
    log.line("Laufwerk %s fertig: Snapshot %s, %.1f MiB gelesen, %.1f MiB neu gespeichert.", vol, r->snapshot,
             static_cast<double>(r->bytesRead) / kMiB, static_cast<double>(r->bytesAdded) / kMiB);
    send(static_cast<double>(i + 1) / static_cast<double>(n), Sprintf("Laufwerk %s fertig", vol));
    added += r->bytesAdded;
    read += r->bytesRead;
    // One volume that reused chunks is enough to mark the whole job as incremental.
    incremental = incremental || r->reused;
    last = r->snapshot;
  }

  // Filled before finish, which is given only a status and a text. With several volumes the record
  // names the last one's snapshot, and FilesNew holds the number of volumes.
  rec.SnapshotID = last;
  rec.BytesAdded = added;
  rec.BytesRead = read;
  rec.ReadIncremental = incremental;
  rec.FilesNew = static_cast<int64_t>(n);
  log.line("FERTIG: %d Laufwerk(e), %.1f MiB gelesen, %.1f MiB neu.", n, static_cast<double>(read) / kMiB,
           static_cast<double>(added) / kMiB);
  finish("success", "");
  return {};
}

// volume is what the journal and VSS are opened with; volume_name is the key of the saved state
// and part of the snapshot's name. Mixing them up would look for the state in the wrong place.
Result<VolumeResult> backupVolumeCBT(JobKit& kit, const Context& ctx, const imgstore::Store& store,
                                     const std::string& item_id, const imgstore::BuildProgress& progress,
                                     const std::string& volume_name, const std::string& volume,
                                     const std::vector<std::string>& excludes) {
  usn::Journal& journal = kit.changeJournal();
  diskimage::LiveVolumes& live = kit.liveVolumes();
  const std::string& store_root = store.Root();

  // Where the journal stands before the volume is read: changes made while
  // it is read are then named again by the next run.
  Result<usn::State> jq = journal.QueryEnsure(volume);
  auto opened = live.OpenVolumeVSS(volume);
  if (!opened) return Unexpected(Errorf("VSS: %w", opened.error()));
  diskimage::VolumeSource src = std::move(*opened);  // closed when it goes
  // Comes before Alloc, so that the map used below is the one after the excludes. Its result is
  // dropped: a failed exclude does not stop the backup.
  if (!excludes.empty()) (void)src.ApplyExcludes(excludes);
  const diskimage::AllocationMap& current = *src.Alloc();

  // An error here ends the volume before anything is written to the store.
  CORVID_ASSIGN_OR_RETURN(imgcbt::LoadedState loaded, imgcbt::LoadState(store_root, item_id, volume_name));
  // Taken once and used for the plan, the name, the creation time and the next state, so that all
  // four agree.
  const Time started = kit.now();

  // Whatever makes the state untrustworthy means a full read, never a
  // failed backup.
  imgcbt::Plan plan = imgcbt::PlanVolumeBackup(store, src, journal,
                                               imgcbt::PlanInput{.Volume = volume,
                                                                 .ItemID = item_id,
                                                                 .VolumeName = volume_name,
                                                                 .Loaded = &loaded,
                                                                 .Journal = &jq,
                                                                 .Now = started});

  // The nanoseconds keep two runs of one volume apart: an item ID beginning 1a2b3c4d and volume
  // name C give img-1a2b3c4d-C- and the time.
  const std::string name = Sprintf("img-%s-%s-%d", item_id.substr(0, 8), volume_name, started.UnixNano());
  // Previous and PreviousMap point into plan, which must outlive this call; null means there is no
  // image to build on. Changed is moved out, so nothing after this may count on it.
  imgstore::BuildResult built = imgcbt::BackupVolume(
      ctx, store, src,
      imgcbt::VolumeBackup{.ItemID = item_id,
                           .Volume = volume_name,
                           .SnapshotName = name,
                           .Previous = plan.Previous ? &*plan.Previous : nullptr,
                           .PreviousMap = plan.PreviousMap ? &*plan.PreviousMap : nullptr,
                           .ChangedExtents = std::move(plan.Changed),
                           .CreatedUnix = started.Unix(),
                           .Progress = progress});
  // Returns before SaveState, so the old state stays and still belongs to the image it names.
  if (built.err) return Unexpected(*built.err);

  // Without an answer from the journal there is no position to save; the image is kept and the
  // earlier state is left as it was.
  if (jq) {
    imgcbt::State next = imgcbt::NextState(plan, loaded, *jq, current, name, started);
    // Without a saved state the next run reads in full; this one stands.
    if (auto saved = imgcbt::SaveState(store_root, item_id, volume_name, current.Bitmap(), next); !saved) {
      base::LogWarn("changed-block state not saved", {{"volume", volume}, {"err", saved.error()}});
    }
  }
  // Counted in whole chunks, not in the size of the files written: 3 new and 10 read chunks give
  // 12 MiB and 40 MiB.
  return VolumeResult{.snapshot = name,
                         .bytesAdded = built.stats.New * imgstore::kChunkSize,
                         .bytesRead = built.stats.Read * imgstore::kChunkSize,
                         .reused = built.stats.Reused > 0};
}

}  // namespace corvid::engine::cbtjobs
