/*
 * Decides whether a volume can be read incrementally and, after the run, which state to keep for
 * the next one. PlanVolumeBackup compares the saved state with the journal, the stored index and
 * the current geometry, then turns journal records into changed extents. NextState takes that plan
 * back: a plan still holding its previous index keeps the old full-read time.
 */
#include "imgcbt/plan.h"

#include <set>

namespace corvid::imgcbt {

namespace {

constexpr uint64_t kRefMask = 0x0000FFFFFFFFFFFFull;  // record number without sequence

}  // namespace

Plan PlanVolumeBackup(const imgstore::Store& store, const diskimage::VolumeSource& src, usn::Journal& journal,
                      const PlanInput& in) {
  Plan plan;
  const diskimage::AllocationMap& current = *src.Alloc();
  const LoadedState& loaded = *in.Loaded;
  const State& st = loaded.state;
  const Result<usn::State>& jq = *in.Journal;

  // Empties the incremental parts, so a full plan never carries half-collected ranges. It moves
  // the captured plan out, so the caller must return at once.
  auto full = [&plan](FullCause cause, std::optional<Error> err = std::nullopt) {
    plan.Cause = cause;
    plan.Err = std::move(err);
    plan.Previous.reset();
    plan.PreviousMap.reset();
    plan.Changed.clear();
    return std::move(plan);
  };

  if (!loaded.found) return full(FullCause::kNoState, loaded.discarded);
  if (!jq) return full(FullCause::kNoJournal, jq.error());
  auto idx = store.ReadIndex(st.Snapshot);
  if (!idx) return full(FullCause::kPreviousUnreadable, idx.error());
  if (idx->Item != in.ItemID || idx->Volume != in.VolumeName) return full(FullCause::kPreviousForeign);
  if (jq->JournalID != st.USNJournalID) return full(FullCause::kJournalReset);
  // With a saved position of 500 and a lowest valid one of 800, the records between are gone and
  // their changes unknown. A lowest value of 0 skips this test.
  if (jq->LowestValidUSN != 0 && st.USNNextUSN < jq->LowestValidUSN) return full(FullCause::kJournalTruncated);
  // A volume formatted anew may keep its size.
  if (st.BytesPerCluster != current.BytesPerCluster || st.ClusterCount != current.ClusterCount) {
    return full(FullCause::kGeometryChanged);
  }

  auto changes = journal.ScanSince(in.Volume, jq->JournalID, st.USNNextUSN, usn::kMaxScanRecords);
  if (!changes) return full(FullCause::kScanFailed, changes.error());
  plan.JournalEntries = static_cast<int64_t>(changes->size());
  std::set<uint64_t> parents;
  for (const usn::Change& c : *changes) {
    if (auto x = src.FileExtents(c.FileRef); !x.empty()) plan.Changed.push_back(std::move(x));
    // Dropping the sequence bits lets the set merge references to one folder, so its index is read
    // once however many of its files changed.
    parents.insert(c.ParentRef & kRefMask);
  }
  for (uint64_t p : parents) {
    if (auto x = src.IndexExtents(p); !x.empty()) plan.Changed.push_back(std::move(x));
  }
  plan.Changed.push_back(src.MFTExtents());

  // An empty or malformed time fails to parse and forces a full read; an age of exactly 14 days
  // still passes.
  auto last_full = Time::ParseRFC3339(st.LastFull);
  if (!last_full || in.Now.Sub(*last_full) > std::chrono::duration_cast<Duration>(kMaxSinceFull)) {
    return full(FullCause::kFullDue);  // the journal was read: JournalEntries stays
  }

  plan.Previous = std::move(*idx);
  // The product cannot overflow for a state from LoadState, which bounds the cluster count by the
  // cluster size.
  plan.PreviousMap =
      diskimage::NewAllocationMap(st.BytesPerCluster, st.ClusterCount, st.BytesPerCluster * st.ClusterCount,
                                  loaded.bitmap);
  return plan;
}

State NextState(const Plan& plan, const LoadedState& loaded, const usn::State& journal,
                const diskimage::AllocationMap& current, std::string name, Time started) {
  // A changed volume size counts as a full read even with a previous index, so LastFull then moves
  // to this run's start.
  const bool read_incrementally = plan.Previous && plan.Previous->VolumeSize == current.VolumeSize;
  return State{.Snapshot = std::move(name),
               .BytesPerCluster = current.BytesPerCluster,
               .ClusterCount = current.ClusterCount,
               .USNJournalID = journal.JournalID,
               .USNNextUSN = journal.NextUSN,
               .LastFull = read_incrementally ? loaded.state.LastFull : started.UTC().Format("%Y-%m-%dT%H:%M:%SZ")};
}

}  // namespace corvid::imgcbt
