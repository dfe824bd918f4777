// The NTFS metadata files that change without the change journal naming
// them: $MFTMirr, $LogFile, $Bitmap, the MFT's own record bitmap, $Secure's
// streams and the indexes and journal below $Extend. An incremental image
// that took their positions from the previous image would no longer be the
// volume, so their extents are re-read on every incremental run.
#pragma once

#include <vector>

#include "diskimage/ntfs.h"
#include "diskimage/ntfsrecord.h"

namespace corvid::imgcbt {

// Records 0-15 and the records below $Extend (found among the first 64).
inline constexpr uint64_t kFirstUserRecord = 16;
inline constexpr uint64_t kExtendRecord = 11;
inline constexpr uint64_t kSystemScanRecords = 64;

// Byte extents of every non-resident attribute of the metadata files;
// sparse ranges and unreadable records are left out.
std::vector<diskimage::Extent> systemFileExtents(const diskimage::NTFSReader& reader);

}  // namespace corvid::imgcbt
