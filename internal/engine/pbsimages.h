// Disk images on backup-server (PBS) vaults as image sessions and VHD
// restores see them: which archives of a snapshot are disk images, and the
// names they show as volumes and become as files.
//
// Files: pbsimages.cpp (naming and the archive lookup).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pbs/client.h"
#include "pbs/snapshot.h"

namespace corvid::engine::pbsjobs {

inline constexpr std::string_view kImageArchiveSuffix = ".img.fidx";

// The disk-image archives of one snapshot and the snapshot they belong to.
struct PBSImageArchives {
  std::string type;
  std::string id;
  int64_t time = 0;
  std::vector<std::string> archives;  // "….img.fidx", in the server's order
};

// The disk-image archives of every listed snapshot whose id is snapshot_id,
// in the order the list names them.
std::vector<std::string> pbsDiskArchives(const std::vector<pbs::Snapshot>& snaps, std::string_view snapshot_id);

// Parses snapshot_id, lists the datastore and collects the snapshot's
// disk-image archives. Parse and listing errors come back unchanged; no
// archive at all is "kein Disk-Image-Archiv (.img.fidx) im Snapshot %s".
Result<PBSImageArchives> pbsArchivesFor(const Context& ctx, pbs::Client& client, const std::string& snapshot_id);

// The label an archive shows as a volume: "disk0.img.fidx" is "Platte 0",
// "drive-c.img.fidx" is "C", anything else its stem in upper case; made
// safe as one file-name component as pbsDiskFileName says, since volume
// keys name folders of extractions.
std::string pbsDiskLabel(std::string_view archive);

// The file a restored archive becomes: its stem without "drive-", case
// kept, as one safe path component, with ".vhd" ("drive-c.img.fidx" gives
// "c.vhd"; separators and control characters become "_", and so does
// every character of a stem of dots only).
std::string pbsDiskFileName(std::string_view archive);

}  // namespace corvid::engine::pbsjobs
