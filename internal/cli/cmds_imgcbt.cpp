// The local changed-block chunk store driven from the console: imgcbt images
// a live volume into a store folder, keyed by a text from the environment,
// and imgcbt-restore writes an image of it back into a file. Whether a run
// may be incremental is decided exactly as the agent's image job decides it.
#include <cstdlib>
#include <string>

#include "base/time.h"
#include "cli/cli.h"
#include "cli/diagkit.h"
#include "crypto/crypto.h"
#include "diskimage/volume.h"
#include "imgcbt/backup.h"
#include "imgcbt/plan.h"
#include "imgcbt/state.h"
#include "imgstore/build.h"
#include "imgstore/store.h"
#include "imgstore/sweep.h"
#include "sys/files.h"

namespace corvid::cli::diag {

namespace {

// The images' owner in the state files and indexes of the local store.
constexpr std::string_view kSource = "cli";
constexpr double kMiB = 1048576.0;

// The store in dir under the SHA-256 of the key text; without a key text
// nothing is opened or made.
Result<imgstore::Store> openStore(const std::string& dir) {
  const char* text = std::getenv(kImgCBTKeyVar);
  if (text == nullptr || *text == '\0') {
    return Unexpected(Errorf("%s is not set: the key text of the chunk store is required", kImgCBTKeyVar));
  }
  std::string key = crypto::Sha256(text);
  auto store = imgstore::Store::New(dir, key);
  crypto::WipeSecret(key);
  return store;
}

// The line that says why a run that could have been incremental reads the
// whole volume.
void printFullCause(Env& env, const imgcbt::Plan& plan) {
  using C = imgcbt::FullCause;
  const Error none("");
  const Error& err = plan.Err ? *plan.Err : none;
  switch (plan.Cause) {
    case C::kNone:
    case C::kNoJournal:  // warned about on its own
      return;
    case C::kNoState:
      if (plan.Err) Out(env, "WARN Zustand unbrauchbar (%s) — voller Lauf\n", shown(err.message()));
      return;
    case C::kPreviousUnreadable:
      Out(env, "WARN Vorindex unlesbar (%s) — voller Lauf\n", shown(err.message()));
      return;
    case C::kPreviousForeign:
      Out(env, "Vorindex gehört zu einem anderen Laufwerk — voller Lauf\n");
      return;
    case C::kJournalReset:
      Out(env, "USN-Journal zurückgesetzt/neu — voller Lauf\n");
      return;
    case C::kJournalTruncated:
      Out(env, "USN-Journal reicht nicht bis zum letzten Lauf zurück — voller Lauf\n");
      return;
    case C::kGeometryChanged:
      Out(env, "Cluster-Geometrie geändert — voller Lauf\n");
      return;
    case C::kScanFailed:
      Out(env, "WARN USN-Scan (%s) — voller Lauf\n", shown(err.message()));
      return;
    case C::kFullDue:
      Out(env, "letzter voller Lauf unbekannt oder älter als 14 Tage — voller Lauf\n");
      return;
  }
}

}  // namespace

Result<void> ImgCBT(Env& env, const Words& w) {
  const std::string& volume = w[0];
  const std::string name = diskimage::VolumeName(volume);
  CORVID_ASSIGN_OR_RETURN(imgstore::Store store, openStore(w[1]));
  // Runs to its end once started: a cancelled run would only leave chunks
  // without an index.
  const Context& ctx = Context::Background();
  CORVID_ASSIGN_OR_RETURN(sys::FileLock lock, store.Lock(ctx));
  // What killed runs left behind (only where the file system has no
  // unnamed files, or from the moment of a rename) goes first.
  (void)imgstore::SweepStaging(ctx, store);

  // Where the journal stands before the volume is read: changes made while
  // it is read are then named again by the next run.
  usn::Journal& journal = Journal(env);
  const Result<usn::State> jq = journal.QueryEnsure(volume);
  auto opened = Volumes(env).OpenVolumeVSS(volume);
  if (!opened) return Unexpected(Errorf("VSS %s: %w", volume, opened.error()));
  diskimage::VolumeSource src = std::move(*opened);  // closed when it goes
  const diskimage::AllocationMap& current = *src.Alloc();

  CORVID_ASSIGN_OR_RETURN(imgcbt::LoadedState loaded, imgcbt::LoadState(store.Root(), kSource, name));
  if (!jq) Out(env, "WARN USN nicht verfügbar (%s) — voller Lauf\n", shown(jq.error().message()));

  const Time started = env.now ? env.now() : Time::Now();
  imgcbt::Plan plan = imgcbt::PlanVolumeBackup(
      store, src, journal,
      imgcbt::PlanInput{
          .Volume = volume, .ItemID = kSource, .VolumeName = name, .Loaded = &loaded, .Journal = &jq, .Now = started});
  if (plan.JournalEntries >= 0) {
    Out(env, "USN: %d geänderte Journal-Einträge seit letztem Lauf\n", plan.JournalEntries);
  }
  printFullCause(env, plan);

  const std::string snapshot = Sprintf("img-%s-%d", name, started.UnixNano());
  imgstore::BuildResult built = imgcbt::BackupVolume(
      ctx, store, src,
      imgcbt::VolumeBackup{.ItemID = std::string(kSource),
                           .Volume = name,
                           .SnapshotName = snapshot,
                           .Previous = plan.Previous ? &*plan.Previous : nullptr,
                           .PreviousMap = plan.PreviousMap ? &*plan.PreviousMap : nullptr,
                           .ChangedExtents = std::move(plan.Changed),
                           .CreatedUnix = started.Unix()});
  if (built.err) return Unexpected(*built.err);

  if (jq) {
    const imgcbt::State next = imgcbt::NextState(plan, loaded, *jq, current, snapshot, started);
    CORVID_TRY(imgcbt::SaveState(store.Root(), kSource, name, current.Bitmap(), next));
  }

  const imgstore::BuildStats& st = built.stats;
  Out(env, "snapshot=%s  Volumegröße=%d MiB\n", shown(snapshot), src.VolumeSize() / (int64_t{1} << 20));
  Out(env, "Positionen=%d  Null=%d  gelesen=%d (%.0f MiB)  neu=%d (%.0f MiB)  wiederverwendet=%d\n", st.Positions,
      st.Zero, st.Read, static_cast<double>(st.Read * imgstore::kChunkSize) / kMiB, st.New,
      static_cast<double>(st.New * imgstore::kChunkSize) / kMiB, st.Reused);
  return {};
}

Result<void> ImgCBTRestore(Env& env, const Words& w) {
  const std::string& snapshot = w[1];
  const std::string& out_path = w[2];
  CORVID_ASSIGN_OR_RETURN(imgstore::Store store, openStore(w[0]));
  CORVID_ASSIGN_OR_RETURN(imgstore::Index index, store.ReadIndex(snapshot));
  // The source first: a wrong key or a damaged start never reaches a
  // device or a file written in place.
  CORVID_TRY(store.CheckReadable(index));
  // A file takes the image only once it is whole: a failed restore leaves
  // what was there as it was, and no new file. A device or a stream is
  // written as it comes; with the image on standard output, the lines go
  // to standard error.
  Writer& say = MessagesBeside(env, out_path);
  CORVID_ASSIGN_OR_RETURN(sys::ImageOutput out, OpenImageOutput(env, say, out_path, index.VolumeSize));
  CORVID_TRY(store.Reassemble(env.ctx, index, out));
  CORVID_TRY(out.Commit());
  Print(say, "restored %s -> %s (%d bytes)\n", shown(snapshot), shown(out_path), index.VolumeSize);
  return {};
}

}  // namespace corvid::cli::diag
