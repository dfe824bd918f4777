// The image backup on backup-server vaults: the volumes or disks of a
// disk-image item as fixed-index archives of one snapshot. When the saved
// changed-block state of a medium still names the newest earlier snapshot,
// only the 4 MiB chunks that may have changed are read; every other
// position is taken over from that snapshot's index unread.
#include <algorithm>

#include "base/strings.h"
#include "diskimage/changed.h"
#include "diskimage/volume.h"
#include "engine/pbsjobs.h"
#include "imgcbt/state.h"
#include "pbs/snapshot.h"

namespace corvid::engine::pbsjobs {

namespace {

// The saved bitmap comparison, the read count and the byte totals all use this one chunk size, the
// same as the client's. Chunk positions are indexes in these units, so position 3 starts at 12
// MiB.
constexpr int64_t kChunk = pbs::kImageChunkSize;
// Caps how long incremental runs may build on each other before staleState asks for a complete
// read again.
constexpr int64_t kFullReadDays = 14;
constexpr auto kProgressGap = std::chrono::milliseconds(400);

// Files no image needs: they are rebuilt by the system or hold nothing
// worth keeping.
const std::vector<std::string>& defaultImageExcludes() {
  // Built on the first call and shared from then on. Callers get a const reference and must copy
  // the list before adding names of their own.
  static const std::vector<std::string> names = {"pagefile.sys", "hiberfil.sys", "swapfile.sys",
                                                 "System Volume Information", "$RECYCLE.BIN"};
  return names;
}

// The shift is done on a 64-bit one and the division in floating point, so fractions survive:
// 1610612736 bytes give 1.5.
double gib(int64_t n) { return static_cast<double>(n) / static_cast<double>(int64_t{1} << 30); }

// Bytes a full read takes from the medium: its allocated clusters.
int64_t occupiedBytes(const diskimage::AllocationMap& m) {
  // The allocated count is capped at the cluster count, so the result never exceeds the mapped
  // size. With 4096-byte clusters, 1000 clusters and a count of 1200, it is 4096000.
  return m.BytesPerCluster * std::min(m.ClusterCount, m.AllocatedClusters());
}

// A state older than this, or with an unreadable time, forces a full read.
bool staleState(const imgcbt::State& s, Time now) {
  // The age is counted from the last complete read, not from the last run, because saveState
  // carries LastFull through incremental runs. Exactly 14 days (1209600 seconds) still passes; one
  // second more does not.
  auto t = Time::ParseRFC3339(s.LastFull);
  if (!t) return true;
  return now.Unix() - t->Unix() > kFullReadDays * 86400;
}

// The returned function shares ownership of the reader, so the reader lives as long as any copy of
// the function does.
pbs::ReadAtFn readerOf(std::shared_ptr<diskimage::ImageReaderAt> r) {
  return [r = std::move(r)](char* buf, size_t n, uint64_t off) { return r->ReadAt(buf, n, static_cast<int64_t>(off)); };
}

// What one medium's progress callback remembers.
struct ProgressMemory {
  // Percentage and time of the last event actually sent. Calls dropped by the throttle leave both
  // untouched, so the gap is measured between sent events.
  int last_percent = -1;
  Clock::time_point last_event{};
  // Must be set before the first callback, which uses it without a check; both backup functions
  // fill it right after creating the memory.
  std::unique_ptr<rateMeter> meter;
};

// What the media of one job share.
struct ImageJob {
  // The job only borrows what it refers to. Everything here lives in runPBSImageBackup or its
  // caller and has to outlast the progress callbacks, which hold the job by reference.
  JobKit& kit;
  const Context& ctx;
  pbs::Client& client;
  const model::ProtectedItem& item;
  const model::Vault& vault;
  const std::string& job_id;
  jobLog& log;
  std::string previous;  // newest earlier snapshot of the group, or ""
  std::string snapshot;  // this run's snapshot id
  // Starts as the number of volumes; a whole-disk run overwrites it with the number of disks
  // before the first one is opened. Progress lines and the volume share depend on it.
  int media = 0;         // volumes or disks selected
};

// What one volume or disk adds to the job's totals. It is returned only after a successful upload.
struct MediumResult {
  int64_t bytes_added = 0;
  int64_t bytes_read = 0;
  bool incremental = false;
};

// Builds one event for the interface. The rates pair holds reading first and writing second, in
// the order the rate meter returns them.
void sendProgress(ImageJob& job, double percent, uint64_t done, uint64_t total, std::string line,
                  std::pair<uint64_t, uint64_t> rates) {
  Progress p;
  p.JobID = job.job_id;
  p.ItemID = job.item.ID.String();
  p.Type = "backup";
  // Both callers pass a fraction here, so half done is 0.5 and not 50.
  p.PercentDone = percent;
  p.BytesDone = done;
  p.TotalBytes = total;
  p.CurrentFiles = {std::move(line)};
  p.ReadBytesPerSec = rates.first;
  p.WriteBytesPerSec = rates.second;
  job.kit.progress(p);
}

// Progress of volume k: a log line at the first event of each band of
// twenty percent, events at most every 400 ms within one percentage.
pbs::Progress volumeProgress(ImageJob& job, const std::string& volume, int k, std::shared_ptr<ProgressMemory> mem) {
  // The callback changes what it remembers through the shared pointer, since values captured by a
  // lambda that is not mutable are read-only.
  return [&job, volume, k, mem](int64_t done, int64_t total, int64_t uploaded) {
    // An empty medium would otherwise divide by zero below.
    if (total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    // The meter is fed before the throttle can return, so it sees the counters of dropped events
    // too.
    const auto rates = mem->meter->update(done, uploaded);
    const auto now = Clock::now();
    if (percent == mem->last_percent && now - mem->last_event < kProgressGap) return;
    // Integer division gives the band: going from 39 to 40 percent moves from band 1 to band 2 and
    // writes a line, going from 40 to 41 does not.
    if (mem->last_percent / 20 != percent / 20) {
      job.log.line("Laufwerk %s: %d %% (%d / %d MiB) — lesen %s/s, schreiben %s/s", volume, percent, done >> 20,
                   total >> 20, fmtRate(rates.first), fmtRate(rates.second));
    }
    mem->last_percent = percent;
    mem->last_event = now;
    const double frac = static_cast<double>(done) / static_cast<double>(total);
    // Each volume gets an equal share of the bar whatever its size: halfway through the second of
    // four volumes, (1 + 0.5) / 4 gives 0.375. The byte fields stay zero, as the counts are given
    // in the text only.
    sendProgress(job, (k + frac) / std::max(job.media, 1), 0, 0,
                 Sprintf("Laufwerk %s → PBS — %d / %d MiB (%d %%) · lesen %s/s · schreiben %s/s", volume, done >> 20,
                         total >> 20, percent, fmtRate(rates.first), fmtRate(rates.second)),
                 rates);
  };
}

// Progress of a whole disk, shown against its occupied bytes.
pbs::Progress diskProgress(ImageJob& job, int64_t disk, const std::string& label, int position, int64_t occupied,
                           std::shared_ptr<ProgressMemory> mem) {
  return [&job, disk, label, position, occupied, mem](int64_t done, int64_t total, int64_t uploaded) {
    if (total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    const auto rates = mem->meter->update(done, uploaded);
    const auto now = Clock::now();
    if (percent == mem->last_percent && now - mem->last_event < kProgressGap) return;
    const double frac = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    // The position on the disk is scaled to the occupied bytes. With 25 of 100 GiB passed and 40
    // GiB occupied, the display shows 10 of 40 GiB, still 25 percent. Without an occupied figure
    // the raw counts are shown.
    const int64_t shown_total = occupied > 0 ? occupied : total;
    const int64_t shown_done = occupied > 0 ? static_cast<int64_t>(frac * static_cast<double>(occupied)) : done;
    if (mem->last_percent / 20 != percent / 20) {
      job.log.line("Platte %d: %d %% (%d / %d MiB) — lesen %s/s, schreiben %s/s", disk, percent, shown_done >> 20,
                   shown_total >> 20, fmtRate(rates.first), fmtRate(rates.second));
    }
    mem->last_percent = percent;
    mem->last_event = now;
    sendProgress(job, frac, static_cast<uint64_t>(shown_done), static_cast<uint64_t>(shown_total),
                 Sprintf("Platte %d (%s) [%d/%d] → PBS — %d / %d MiB (%d %%) · lesen %s/s · schreiben %s/s", disk,
                         label, position + 1, job.media, shown_done >> 20, shown_total >> 20, percent,
                         fmtRate(rates.first), fmtRate(rates.second)),
                 rates);
  };
}

// The saved state of a medium and whether it can carry an incremental run.
struct SavedState {
  bool usable = false;  // found, not stale, naming the previous snapshot
  imgcbt::State state;
  std::string bitmap;
};

// Loads by vault, item and medium name. A failed load and a missing state are treated alike: the
// result stays unusable and the caller reads everything.
SavedState loadState(ImageJob& job, const std::string& name) {
  SavedState out;
  auto loaded = imgcbt::LoadState(job.kit.pbsCbtRoot(job.vault.ID), job.item.ID.String(), name);
  if (!loaded || !loaded->found) return out;
  out.state = std::move(loaded->state);
  out.bitmap = std::move(loaded->bitmap);
  // Chunks are taken over from the index of the previous snapshot, so the state must describe
  // exactly that one. If another snapshot has become the newest, or none could be found, the
  // bitmap and journal position do not fit and are ignored.
  out.usable = !staleState(out.state, job.kit.now()) && !job.previous.empty() && out.state.Snapshot == job.previous;
  return out;
}

// A failed save only costs the next run its incremental read.
void saveState(ImageJob& job, const std::string& name, const diskimage::AllocationMap& map, uint64_t journal_id,
               int64_t next_usn, const SavedState& saved, bool incremental) {
  imgcbt::State st;
  st.Snapshot = job.snapshot;
  st.BytesPerCluster = map.BytesPerCluster;
  st.ClusterCount = map.ClusterCount;
  st.USNJournalID = journal_id;
  st.USNNextUSN = next_usn;
  // Only a complete read renews this time. Incremental runs pass the old one on, otherwise daily
  // runs would push the 14-day limit ahead of themselves and a full read would never come due.
  st.LastFull = incremental ? saved.state.LastFull : job.kit.now().FormatRFC3339();
  (void)imgcbt::SaveState(job.kit.pbsCbtRoot(job.vault.ID), job.item.ID.String(), name, map.Bitmap(), st);
}

// Which 4 MiB chunks of the volume may have changed since the saved state:
// none (read everything) whenever the journal cannot vouch for every change
// since then.
std::optional<std::unordered_set<int64_t>> pbsVolumeChanged(const diskimage::VolumeSource& source,
                                                            std::string_view volume, usn::Journal& journal,
                                                            const Result<usn::State>& current,
                                                            const imgcbt::State& saved, const std::string& bitmap) {
  // A journal that could not be queried is no error for the backup; it only rules out the
  // incremental read.
  if (!current) return std::nullopt;
  // Positions are comparable only within one journal. A recreated journal has a new id, and an id
  // of 0 is what backupVolume stores when its query failed.
  if (saved.USNJournalID == 0 || saved.USNJournalID != current->JournalID) return std::nullopt;
  // After a resize the saved bitmap no longer lines up with the volume's clusters.
  if (saved.ClusterCount != source.Alloc()->ClusterCount) return std::nullopt;
  // The journal discards its oldest records. If the saved position is 5000 and the lowest valid
  // one is 8000, the changes between them are lost and cannot be listed.
  if (current->LowestValidUSN != 0 && saved.USNNextUSN < current->LowestValidUSN) return std::nullopt;
  auto changes = journal.ScanSince(volume, saved.USNJournalID, saved.USNNextUSN, usn::kMaxScanRecords);
  if (!changes) return std::nullopt;

  std::vector<std::vector<diskimage::Extent>> extents;
  std::vector<uint64_t> parents;
  // Collects where each changed file lies now, and each parent directory once however many of its
  // entries changed.
  for (const auto& c : *changes) {
    auto e = source.FileExtents(c.FileRef);
    if (!e.empty()) extents.push_back(std::move(e));
    if (std::find(parents.begin(), parents.end(), c.ParentRef) == parents.end()) parents.push_back(c.ParentRef);
  }
  // Creating, renaming or deleting a file rewrites its directory's index, which the file's own
  // extents do not cover.
  for (uint64_t p : parents) {
    auto e = source.IndexExtents(p);
    if (!e.empty()) extents.push_back(std::move(e));
  }
  // Always included: NTFS keeps file metadata, and the content of very small files, inside the MFT
  // itself, so nearly any change touches it.
  extents.push_back(source.MFTExtents());
  // Rebuilds the allocation as it was at the saved run, so that it can be compared with the
  // current one alongside the collected extents.
  const diskimage::AllocationMap before = diskimage::NewAllocationMap(
      saved.BytesPerCluster, saved.ClusterCount, saved.BytesPerCluster * saved.ClusterCount, bitmap);
  return diskimage::ChangedChunkPositions(&before, source.Alloc().get(), extents, kChunk);
}

// One volume of the selection; ends the job itself on failure.
Result<MediumResult> backupVolume(ImageJob& job, const FinishFunc& finish, const std::string& v, int k,
                                  const std::vector<std::string>& excludes) {
  // Checked before the shadow copy is opened, so a cancelled job does not start on another volume.
  if (auto err = job.ctx.Err()) {
    job.log.line("Abgebrochen vor Laufwerk %s.", v);
    finish("cancelled", std::string(kCancelledText));
    return Unexpected(*err);
  }
  const std::string name = diskimage::VolumeName(v);
  job.log.section("Laufwerk %s: VSS-Schattenkopie öffnen …", name);
  // Queried before the shadow copy is made. A change falling between the two is then in this image
  // and also after the saved position, so the next run reads it once more. In the opposite order
  // it could be missing from the image and from the next scan.
  const Result<usn::State> journal = job.kit.changeJournal().Query(v);
  auto opened = job.kit.liveVolumes().OpenVolumeVSS(v);
  if (!opened) {
    job.log.line("FEHLER: VSS für %s fehlgeschlagen: %v", v, opened.error());
    finish("error", Sprintf("VSS %s: %v", v, opened.error()));
    return Unexpected(opened.error());
  }
  diskimage::VolumeSource& src = *opened;
  // Runs before the map is used, so the size figures, the comparison and the saved bitmap all come
  // from the map after this step. Its result is ignored: a failure here does not stop the backup.
  if (!excludes.empty()) (void)src.ApplyExcludes(excludes);

  const diskimage::AllocationMap& map = *src.Alloc();
  const int64_t size = map.VolumeSize;
  const std::string archive = "drive-" + base::ToLowerAscii(name) + ".img.fidx";
  const std::string state_name = "vol-" + base::ToLowerAscii(name);
  const SavedState saved = loadState(job, state_name);

  std::optional<pbs::FixedIndex> previous;
  std::optional<std::unordered_set<int64_t>> changed;
  // Three things must hold for an incremental read: a usable state, a previous index of the same
  // size, and a journal without gaps. The index is handed on only together with a set of changed
  // chunks; otherwise the volume is read in full.
  if (saved.usable) {
    auto prev = job.client.DownloadPreviousFixedIndex(archive);
    if (prev && prev->Size == size) {
      changed = pbsVolumeChanged(src, v, job.kit.changeJournal(), journal, saved.state, saved.bitmap);
      if (changed) previous = std::move(prev);
    }
  }
  // Fixed before the set is moved into the request, because the saved state and the result need it
  // afterwards.
  const bool incremental = changed.has_value();
  job.log.line("Laufwerk %s: %.2f GiB, Archiv %q — %s …", v, gib(size), archive,
               incremental ? "read-inkrementell" : "voll lesen");

  auto mem = std::make_shared<ProgressMemory>();
  mem->meter = job.kit.newRateMeter();
  pbs::UploadResult r = job.client.BackupImage(job.ctx, pbs::ImageBackupRequest{.Reader = readerOf(src.ImageReader()),
                                                                                .Size = size,
                                                                                .Archive = archive,
                                                                                .Previous = std::move(previous),
                                                                                .Changed = std::move(changed),
                                                                                .OnProgress = volumeProgress(
                                                                                    job, v, k, mem)});
  (void)src.Close();
  if (!r.ok()) {
    // A cancelled upload also comes back as an error, so the context decides which of the two the
    // job reports.
    if (job.ctx.Err()) {
      job.log.line("Laufwerk %s abgebrochen.", v);
      finish("cancelled", std::string(kCancelledText));
    } else {
      job.log.line("FEHLER: PBS-Backup von %s: %v", v, *r.err);
      finish("error", Sprintf("PBS-Backup von %s: %v", v, *r.err));
    }
    return Unexpected(*r.err);
  }
  // Stored before the snapshot is finished. Should finishing fail, the state names a snapshot that
  // is not the newest one listed next time, and loadState then rejects it. A failed journal query
  // is stored as 0, which makes the next run read everything.
  saveState(job, state_name, map, journal ? journal->JournalID : 0, journal ? journal->NextUSN : 0, saved,
            incremental);
  // A full read is reported by its allocated clusters, an incremental one by what the client
  // counted.
  const int64_t read = incremental ? r.stats.BytesRead : occupiedBytes(map);
  job.log.line("Laufwerk %s fertig: %d Chunks (%d neu, %d wiederverwendet), %s gelesen, %.1f MiB übertragen.", v,
               r.stats.ChunkCount, r.stats.NewChunks, r.stats.ReusedChunks, humanBytes(static_cast<uint64_t>(read)),
               static_cast<double>(r.stats.NewChunks * kChunk) / (1 << 20));
  // New chunks count at their full 4 MiB, before any compression: 3 new chunks are reported as 12
  // MiB.
  return MediumResult{r.stats.NewChunks * kChunk, read, incremental};
}

// One whole disk; the caller reports a failure.
Result<MediumResult> backupWholeDisk(ImageJob& job, const model::DiskSelection& sel, int position) {
  const int64_t disk = sel.PhysicalDisk;
  const std::string label = sel.Partitions.empty() ? std::string("ganze Platte")
                                                   : Sprintf("%d ausgewählte Partitionen", sel.Partitions.size());
  job.log.section("Bare-Metal — PhysicalDrive%d (%s) per VSS öffnen …", disk, label);
  std::vector<int> parts;
  for (int64_t p : sel.Partitions) parts.push_back(static_cast<int>(p));
  CORVID_ASSIGN_OR_RETURN(diskimage::DiskSource src,
                          job.kit.liveVolumes().OpenPhysicalDiskVSS(static_cast<int>(disk), parts));
  // Closes the source on every way out from here on, including a failed upload.
  Releaser release([&src] { (void)src.Close(); });

  const diskimage::AllocationMap& map = *src.Alloc();
  const int64_t size = src.VolumeSize();
  const int64_t occupied = occupiedBytes(map);
  const std::string archive = Sprintf("disk%d.img.fidx", disk);
  job.log.line("Platte: %.2f GiB gesamt, %.2f GiB belegt, %d Partitionen, Archiv %q — lade 4-MiB-Chunks …", gib(size),
               gib(occupied), src.Partitions.size(), archive);

  const std::string state_name = Sprintf("disk%d", disk);
  const SavedState saved = loadState(job, state_name);
  std::optional<pbs::FixedIndex> previous;
  std::optional<std::unordered_set<int64_t>> changed;
  // The old and the current bitmap can be compared only if both cover the same number of clusters.
  if (saved.usable && saved.state.ClusterCount == map.ClusterCount) {
    auto prev = job.client.DownloadPreviousFixedIndex(archive);
    if (prev && prev->Size == size) {
      // Outside the partitions' file systems nothing says what changed, so
      // every chunk is read; the previous index still spares the uploads.
      const diskimage::AllocationMap before =
          diskimage::NewAllocationMap(saved.state.BytesPerCluster, saved.state.ClusterCount,
                                      saved.state.BytesPerCluster * saved.state.ClusterCount, saved.bitmap);
      changed = diskimage::ChangedChunkPositions(&before, &map, {{diskimage::Extent{0, size}}}, kChunk);
      previous = std::move(prev);
      // The total is rounded up, so a partial last chunk counts: 10 MiB make 3 chunks.
      job.log.line("Read-inkrementell: %d von %d Chunks zu lesen (%s).", changed->size(), (size + kChunk - 1) / kChunk,
                   humanBytes(static_cast<uint64_t>(changed->size()) * kChunk));
    }
  }
  const bool incremental = changed.has_value();
  if (!incremental) job.log.line("Voller Lauf (kein passender Vorlauf) — danach inkrementell.");

  auto mem = std::make_shared<ProgressMemory>();
  mem->meter = job.kit.newRateMeter();
  pbs::UploadResult r = job.client.BackupImage(
      job.ctx, pbs::ImageBackupRequest{.Reader = readerOf(src.ImageReader()),
                                       .Size = size,
                                       .Archive = archive,
                                       .Previous = std::move(previous),
                                       .Changed = std::move(changed),
                                       .OnProgress = diskProgress(job, disk, label, position, occupied, mem)});
  // Returned without calling finish, unlike backupVolume; runPBSImageBackup reports it, so the job
  // is ended just once.
  if (!r.ok()) return Unexpected(*r.err);
  // No journal is consulted for a whole disk, so its position is stored as zeros. The next run
  // relies on the bitmap and the snapshot id.
  saveState(job, state_name, map, 0, 0, saved, incremental);
  job.log.line("Ganze Platte fertig: %d Chunks (%d neu, %d wiederverwendet), %s gelesen, %.1f MiB übertragen.",
               r.stats.ChunkCount, r.stats.NewChunks, r.stats.ReusedChunks,
               humanBytes(static_cast<uint64_t>(r.stats.BytesRead)),
               static_cast<double>(r.stats.NewChunks * kChunk) / (1 << 20));
  return MediumResult{r.stats.NewChunks * kChunk, r.stats.BytesRead, incremental};
}

}  // namespace

// Runs the job in order: check the selection, open the log, connect, find the previous snapshot,
// back up each medium, finish the snapshot. Every way out calls finish exactly once, and the first
// failing medium ends the job before the snapshot is finished.
Result<void> runPBSImageBackup(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault) {
  const bool whole = item.DiskImage && item.DiskImage->IsWholeDisk();
  // A whole-disk item needs no volumes; any other item without them has nothing to back up.
  if (!item.DiskImage || (!whole && item.DiskImage->Volumes.empty())) {
    Error err = Errorf("Disk-Image-Sicherung %q hat keine Laufwerke ausgewählt", item.Name);
    finish("error", err.message());
    return Unexpected(err);
  }
  const model::DiskImageCfg& di = *item.DiskImage;
  const std::vector<std::string> volumes(di.Volumes.begin(), di.Volumes.end());

  jobLog log = kit.openJobLog(rec.LogFile);
  // Releasers run in reverse order of their creation, so the client is closed first and the log
  // last.
  Releaser close_log([&log] { log.close(); });
  auto cfg = kit.pbsConfig(vault);
  if (!cfg) {
    log.line("FEHLER: PBS-Konfiguration/Token: %v", cfg.error());
    finish("error", cfg.error().message());
    return Unexpected(cfg.error());
  }
  pbs::Client client(*cfg);
  auto op = client.WithOpContext(ctx);

  const std::string backup_id = pbsBackupID(item);
  // Taken once and used for the connection, the snapshot id and the search for the previous
  // snapshot. Reading the clock again could make these disagree.
  const int64_t start = kit.now().Unix();
  log.line("Proxmox-Backup-Server-Sicherung: %q", item.Name);
  logPBSTarget(log, *cfg);
  log.line("Token-ID: %s   Fingerprint: %s", cfg->AuthID, cfg->Fingerprint);
  log.line("Snapshot: host/%s/%d   Laufwerke: %v", backup_id, start, volumes);
  log.section("Verbinde (HTTP/2-Upgrade, Fingerprint-Prüfung) …");
  if (auto c = client.Connect("host", backup_id, start); !c) {
    log.line("FEHLER: PBS-Verbindung fehlgeschlagen: %v", c.error());
    Error err = Errorf("PBS-Verbindung: %w", c.error());
    finish("error", err.message());
    return Unexpected(err);
  }
  log.line("Verbindung steht.");
  // Set up only once the connection stands; from here on each return closes it.
  Releaser close_client([&client] { (void)client.Close(); });

  std::vector<std::string> excludes = defaultImageExcludes();
  excludes.insert(excludes.end(), di.Excludes.begin(), di.Excludes.end());
  log.line("Ausschlüsse: %v", excludes);

  ImageJob job{kit, ctx, client, item, vault, job_id, log, "", pbs::SnapshotIDText("host", backup_id, start),
               static_cast<int>(volumes.size())};
  // A failed listing is not fatal: the previous id stays empty, no saved state is usable, and the
  // media are read in full.
  if (auto snaps = client.ListSnapshots(ctx)) job.previous = newestSnapshotID(*snaps, "host", backup_id, start);

  MediumResult total;
  int64_t media_done = 0;
  auto add = [&](const MediumResult& m) {
    total.bytes_added += m.bytes_added;
    total.bytes_read += m.bytes_read;
    // One incremental medium is enough to mark the whole run as incremental, even if the others
    // were read in full.
    total.incremental = total.incremental || m.incremental;
    ++media_done;
  };
  if (whole) {
    const std::vector<model::DiskSelection> disks = di.EffectiveDisks();
    job.media = static_cast<int>(disks.size());
    for (size_t pos = 0; pos < disks.size(); ++pos) {
      auto m = backupWholeDisk(job, disks[pos], static_cast<int>(pos));
      if (!m) {
        // The error alone does not tell a cancellation from a real failure, so the context is
        // asked.
        if (ctx.Err()) {
          finish("cancelled", std::string(kCancelledText));
        } else {
          log.line("FEHLER: PBS-Backup der Platte %d: %v", disks[pos].PhysicalDisk, m.error());
          finish("error", Sprintf("PBS-Backup Platte %d: %v", disks[pos].PhysicalDisk, m.error()));
        }
        return Unexpected(m.error());
      }
      add(*m);
    }
  } else {
    for (size_t k = 0; k < volumes.size(); ++k) {
      // On failure this returns at once; backupVolume has already logged the error and called
      // finish.
      CORVID_ASSIGN_OR_RETURN(MediumResult m, backupVolume(job, finish, volumes[k], static_cast<int>(k), excludes));
      add(m);
    }
  }

  // Yields either an error, which fails the job, or a text that is empty when there is nothing to
  // warn about.
  auto warning = finishPBSSnapshot(ctx, client, vault, job.snapshot, log);
  if (!warning) {
    log.line("FEHLER: PBS-Abschluss: %v", warning.error());
    Error err = Errorf("PBS-Abschluss: %w", warning.error());
    finish(ctx.Done() ? "cancelled" : "error", ctx.Done() ? std::string(kCancelledText) : err.message());
    return Unexpected(err);
  }
  // The record is filled only after the snapshot is finished and before finish is called, so a
  // failed run leaves these fields as they were.
  rec.SnapshotID = job.snapshot;
  rec.BytesAdded = total.bytes_added;
  rec.BytesRead = total.bytes_read;
  rec.ReadIncremental = total.incremental;
  // Counts volumes or disks here, not files: an item with two volumes gives 2.
  rec.FilesNew = media_done;
  log.line("FERTIG: Snapshot %s, %.1f MiB neu übertragen.", job.snapshot,
           static_cast<double>(total.bytes_added) / 1048576.0);
  // A warning text does not fail the job: the snapshot stands and the function still returns
  // success.
  finish(warning->empty() ? "success" : "warning", *warning);
  return {};
}

}  // namespace corvid::engine::pbsjobs
