// The VHD restore job: an image from the chunk store, a restic snapshot or
// a backup server written as fixed VHD files (the raw image, then the
// footer).
#include <algorithm>
#include <limits>
#include <optional>

#include "base/format.h"
#include "diskimage/textclean.h"
#include "engine/cbtjobs.h"
#include "engine/pbsimages.h"
#include "engine/restorefiles.h"
#include "engine/vhdjobs.h"
#include "imgstore/store.h"
#include "pbs/client.h"
#include "resticfile/file.h"
#include "sys/files.h"
#include "sys/imageoutput.h"
#include "vhd/vhd.h"

namespace corvid::engine::vhdjobs {

namespace {

// Counts what reaches the file, so that an image that ends early is told
// from a whole one before the footer makes it look complete.
class countingWriter final : public Writer {
 public:
  explicit countingWriter(Writer& w) : w_(w) {}
  Result<void> Write(std::string_view data) override {
    CORVID_TRY(w_.Write(data));
    n_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t n() const { return n_; }

 private:
  Writer& w_;
  int64_t n_ = 0;
};

// Writes one VHD, name in the restore's folder dir (whose path is folder):
// produce writes the image (exactly size bytes), image_done runs once it is
// whole, then the footer follows. The restore makes the name itself, so
// nothing that stood there decides where the image goes (a link, a device
// or a FIFO there is replaced, sys::ImageOutput::OpenIn). A new file takes
// the VHD only then: on any failure no partial disk is left that looks
// like a VHD, and a file that was there stays as it was. A file that can
// only be written in place is, and note tells the job log so. Gives the
// VHD's path.
Result<std::string> writeVHD(JobKit& kit, const sys::File& dir, const std::string& folder, const std::string& name,
                             int64_t size, const std::function<Result<void>(Writer&)>& produce, const NoteFunc& note,
                             const std::function<void()>& image_done = {}) {
  const uint64_t total = static_cast<uint64_t>(size) + vhd::kFooterSize;
  CORVID_ASSIGN_OR_RETURN(sys::ImageOutput f, sys::ImageOutput::OpenIn(dir, folder, name, {.size = total}));
  if (const std::string text = inPlaceNote(f); !text.empty() && note) note(text);
  countingWriter counted(f);
  CORVID_TRY(produce(counted));
  if (counted.n() != size) {
    return Unexpected(Errorf("%s: Image unvollständig: %d von %d Bytes gelesen", f.path(), counted.n(), size));
  }
  if (image_done) image_done();
  CORVID_TRY(vhd::WriteFooter(f, size, kit.now().Unix()));
  CORVID_TRY(f.Commit());
  return f.path();
}

// The VHD file name of an image named name (its final ".img" gone): one
// path component that stays inside the target folder.
std::string vhdName(std::string_view name) {
  if (name.ends_with(".img")) name.remove_suffix(4);
  return diskimage::SafeFileComponent(name) + ".vhd";
}

// name, or "stem (2).vhd", "stem (3).vhd", … when an earlier disk of the
// same restore took it.
std::string unusedName(const std::string& name, std::vector<std::string>& used) {
  std::string out = name;
  for (int n = 2; std::find(used.begin(), used.end(), out) != used.end(); ++n) {
    out = Sprintf("%s (%d).vhd", name.substr(0, name.size() - 4), n);
  }
  used.push_back(out);
  return out;
}

uint64_t addSaturating(uint64_t a, int64_t b) {
  const uint64_t ub = b > 0 ? static_cast<uint64_t>(b) : 0;
  return a > std::numeric_limits<uint64_t>::max() - ub ? std::numeric_limits<uint64_t>::max() : a + ub;
}

// One image file of a restic snapshot as target/<name>.vhd.
Result<std::string> restoreImageRestic(JobKit& kit, const Context& ctx, const restic::Repo& repo,
                                       const std::string& snapshot_id, const std::string& target,
                                       const std::string& job_id, const NoteFunc& note) {
  CORVID_ASSIGN_OR_RETURN(restic::Client client, kit.resticClient());
  auto shared = std::make_shared<const restic::Client>(std::move(client));
  CORVID_ASSIGN_OR_RETURN(resticfile::File::Opened opened, resticfile::File::Open(ctx, shared, repo, snapshot_id));
  const int64_t size = opened.file->Size();
  CORVID_ASSIGN_OR_RETURN(sys::File dir, openRestoreFolder(target, 0755));
  CORVID_TRY(ensureFreeSpace(kit, target, size > 0 ? static_cast<uint64_t>(size) : 0));
  std::optional<restoreProgressWriter> progress;
  return writeVHD(
      kit, dir, target, vhdName(opened.name), size,
      [&](Writer& w) {
        progress.emplace(newRestoreProgress(kit, w, job_id, static_cast<uint64_t>(size)));
        return opened.file->WriteTo(ctx, *progress);
      },
      note, [&] { progress->finish(); });
}

}  // namespace

Result<std::string> restoreImageCBT(JobKit& kit, const Context& ctx, const restic::Repo& repo,
                                    const std::string& snapshot_id, const std::string& target,
                                    const std::string& job_id, const NoteFunc& note) {
  CORVID_ASSIGN_OR_RETURN(imgstore::Store store, cbtjobs::imgStoreFor(repo));
  auto idx = store.ReadIndex(snapshot_id);
  if (!idx) return Unexpected(Errorf("Snapshot %s: %w", snapshot_id, idx.error()));
  const int64_t size = idx->VolumeSize;
  if (size < 0) return Unexpected(Errorf("Snapshot %s: ungültige Abbildgröße %d", snapshot_id, size));
  // The source first: a damaged start never reaches a file written in place.
  CORVID_TRY(store.CheckReadable(*idx));
  CORVID_ASSIGN_OR_RETURN(sys::File dir, openRestoreFolder(target, 0755));
  CORVID_TRY(ensureFreeSpace(kit, target, static_cast<uint64_t>(size)));
  std::optional<restoreProgressWriter> progress;
  return writeVHD(
      kit, dir, target, vhdName(idx->Volume), size,
      [&](Writer& w) {
        progress.emplace(newRestoreProgress(kit, w, job_id, static_cast<uint64_t>(size)));
        return store.Reassemble(ctx, *idx, *progress);
      },
      note, [&] { progress->finish(); });
}

Result<std::string> restoreImagePBS(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                    const std::string& target, const std::string& job_id,
                                    const model::Vault& vault, const NoteFunc& note) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  auto op = client.WithOpContext(ctx);
  CORVID_ASSIGN_OR_RETURN(pbsjobs::PBSImageArchives found, pbsjobs::pbsArchivesFor(ctx, client, snapshot_id));
  CORVID_TRY(kit.pbsOpenRead(client, found.type, found.id, found.time));
  Releaser close_client([&client] { (void)client.Close(); });

  CORVID_ASSIGN_OR_RETURN(sys::File dir, openRestoreFolder(target, 0755));
  std::vector<pbs::FixedIndex> indexes;
  uint64_t total = 0;
  for (const auto& a : found.archives) {
    CORVID_ASSIGN_OR_RETURN(pbs::FixedIndex idx, client.DownloadFIDX(a));
    total = addSaturating(total, idx.Size);
    indexes.push_back(std::move(idx));
  }
  CORVID_TRY(ensureFreeSpace(kit, target, total));

  // Progress runs across all disks: start and last report are the
  // restore's, the rate meter is each disk's.
  const Clock::time_point started = kit.clock();
  std::optional<Clock::time_point> last_report;
  uint64_t before = 0;
  std::vector<std::string> used;
  std::string first_path;
  for (size_t i = 0; i < found.archives.size(); ++i) {
    const std::string name = unusedName(pbsjobs::pbsDiskFileName(found.archives[i]), used);
    std::unique_ptr<rateMeter> meter = kit.newRateMeter();
    auto report = [&](int64_t written, int64_t, int64_t) {
      const uint64_t a = addSaturating(before, written);
      const uint64_t rate = meter->update(static_cast<int64_t>(std::min<uint64_t>(a, INT64_MAX)), 0).first;
      const Clock::time_point now = kit.clock();
      if (total == 0) return;
      if (last_report && now - *last_report < std::chrono::milliseconds(300) && a < total) return;
      last_report = now;
      Progress p;
      p.JobID = job_id;
      p.Type = "restore";
      p.PercentDone = static_cast<double>(a) / static_cast<double>(total);
      p.BytesDone = a;
      p.TotalBytes = total;
      const double elapsed = std::chrono::duration<double>(now - started).count();
      if (a > 0 && a < total && elapsed > 0) {
        const double speed = static_cast<double>(a) / elapsed;
        if (speed > 0) p.SecondsLeft = static_cast<uint64_t>(static_cast<double>(total - a) / speed);
      }
      p.ReadBytesPerSec = rate;
      p.WriteBytesPerSec = rate;
      kit.progress(p);
    };
    const pbs::FixedIndex& idx = indexes[i];
    CORVID_ASSIGN_OR_RETURN(
        std::string path,
        writeVHD(kit, dir, target, name, idx.Size, [&](Writer& w) { return client.RestoreImage(idx, w, report); }, note));
    if (i == 0) first_path = path;
    before = addSaturating(before, idx.Size);
  }
  return found.archives.size() == 1 ? first_path : target;
}

namespace {

Result<std::string> restoreBody(JobKit& kit, const Context& ctx, const model::JobRecord& rec,
                                const model::Vault& vault, const std::string& snapshot_id, const std::string& target,
                                const NoteFunc& note) {
  if (vault.Type == "pbs") return restoreImagePBS(kit, ctx, snapshot_id, target, rec.ID, vault, note);
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  if (snapshot_id.starts_with("img-")) return restoreImageCBT(kit, ctx, access.repo, snapshot_id, target, rec.ID, note);
  return restoreImageRestic(kit, ctx, access.repo, snapshot_id, target, rec.ID, note);
}

}  // namespace

Result<std::string> restoreImageAsVHD(JobKit& kit, const Context& ctx, const model::JobRecord& rec,
                                      const FinishFunc& finish, const model::Vault& vault,
                                      const std::string& snapshot_id, const std::string& target) {
  jobLog log = kit.openJobLog(rec.LogFile);
  log.line("Disk-Image-Wiederherstellung als VHD — Snapshot %s → %s", snapshot_id, target);
  Result<std::string> path =
      restoreBody(kit, ctx, rec, vault, snapshot_id, target, [&log](const std::string& text) { log.line("%s", text); });
  if (path) {
    log.line("FERTIG: VHD erstellt: %s", *path);
    log.close();
    finish("success", "");
    return path;
  }
  log.line("FEHLER: %v", path.error());
  log.close();
  if (ctx.Done()) {
    finish("cancelled", std::string(kCancelledText));
  } else {
    finish("error", path.error().message());
  }
  return Unexpected(path.error());
}

}  // namespace corvid::engine::vhdjobs
