// Whether the next image of a volume may take unchanged positions from the
// previous image, and which byte ranges changed since. Every program that
// writes changed-block images into a chunk store decides through here, so
// none of them can trust a state that another would distrust.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "diskimage/alloc.h"
#include "diskimage/ntfsrecord.h"
#include "diskimage/volume.h"
#include "imgcbt/state.h"
#include "imgstore/store.h"
#include "usn/usn.h"

namespace corvid::imgcbt {

// A state older than this no longer spares a full read: changes the journal
// missed cannot outlive it.
inline constexpr auto kMaxSinceFull = std::chrono::hours(24 * 14);

// Why the volume is read in full (kNone: it is not).
enum class FullCause {
  kNone,
  kNoState,             // none saved, or the saved one was unusable (Err says why)
  kNoJournal,           // the journal could not be queried (Err)
  kPreviousUnreadable,  // the state's image cannot be read (Err)
  kPreviousForeign,     // the state's image belongs to another item or volume
  kJournalReset,        // the journal has another id than the state's
  kJournalTruncated,    // the journal no longer reaches back to the state
  kGeometryChanged,     // other cluster size or count than the state's
  kScanFailed,          // reading the journal since the state failed (Err)
  kFullDue,             // the last full read is unknown or too old
};

struct Plan {
  // Both set exactly when the run may be incremental.
  std::optional<imgstore::Index> Previous;
  std::optional<diskimage::AllocationMap> PreviousMap;
  // Data of changed files, index blocks of their folders, the MFT.
  std::vector<std::vector<diskimage::Extent>> Changed;
  // Journal records read since the state (-1: the journal was not read).
  int64_t JournalEntries = -1;
  FullCause Cause = FullCause::kNone;
  std::optional<Error> Err;  // the failure behind Cause, where there is one
};

struct PlanInput {
  std::string_view Volume;      // as the journal knows it ("C:")
  std::string_view ItemID;      // the images' owner ("cli" for the tool)
  std::string_view VolumeName;  // within the item ("C")
  const LoadedState* Loaded = nullptr;
  // The journal queried before the volume was opened, so that changes made
  // while it is read are named again next time.
  const Result<usn::State>* Journal = nullptr;
  Time Now;
};

// Trusts the saved state only when all of these hold: it was found, the
// journal answers with the same id and still reaches back to the saved
// position, the saved image is readable and of this item and volume, the
// geometry is unchanged, the journal scan succeeds and the last full read
// is at most kMaxSinceFull ago. The first that fails is the cause.
Plan PlanVolumeBackup(const imgstore::Store& store, const diskimage::VolumeSource& src, usn::Journal& journal,
                      const PlanInput& in);

// The state to save once the image `name`, started at `started`, is
// written: the journal's position before the read, the current geometry,
// and the time of the last full read (kept over an incremental run).
State NextState(const Plan& plan, const LoadedState& loaded, const usn::State& journal,
                const diskimage::AllocationMap& current, std::string name, Time started);

}  // namespace corvid::imgcbt
