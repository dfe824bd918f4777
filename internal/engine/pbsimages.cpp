// Naming of backup-server disk images and the archive lookup that image
// sessions and VHD restores share.
#include "engine/pbsimages.h"

#include "base/format.h"
#include "diskimage/textclean.h"

namespace corvid::engine::pbsjobs {

namespace {

// Takes off one suffix at most, and a name without it comes back whole. The result is a view into
// the caller's characters and owns nothing.
std::string_view stemOf(std::string_view archive) {
  if (archive.ends_with(kImageArchiveSuffix)) archive.remove_suffix(kImageArchiveSuffix.size());
  return archive;
}

}  // namespace

std::vector<std::string> pbsDiskArchives(const std::vector<pbs::Snapshot>& snaps, std::string_view snapshot_id) {
  std::vector<std::string> out;
  for (const auto& s : snaps) {
    // No early exit after a match, since entries that share an id all add their archives.
    if (s.ID() != snapshot_id) continue;
    for (const auto& f : s.Files) {
      if (f.ends_with(kImageArchiveSuffix)) out.push_back(f);
    }
  }
  return out;
}

Result<PBSImageArchives> pbsArchivesFor(const Context& ctx, pbs::Client& client, const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  // The lookup compares the id text as passed in, not the parsed parts, so another spelling of the
  // same snapshot ends in the error below.
  PBSImageArchives out{ref.BackupType, ref.BackupID, ref.BackupTime, pbsDiskArchives(snaps, snapshot_id)};
  if (out.archives.empty()) {
    return Unexpected(Errorf("kein Disk-Image-Archiv (.img.fidx) im Snapshot %s", snapshot_id));
  }
  return out;
}

std::string pbsDiskLabel(std::string_view archive) {
  std::string_view stem = stemOf(archive);
  // Tested before the "drive-" prefix goes, so "drive-disk0" becomes "DISK0" and not "Platte 0".
  if (stem.starts_with("disk")) return diskimage::SafeFileComponent("Platte " + std::string(stem.substr(4)));
  if (stem.starts_with("drive-")) stem.remove_prefix(6);
  std::string out(stem);
  for (char& c : out) {
    // Touches ASCII letters only; the bytes of "ä" in UTF-8 stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return diskimage::SafeFileComponent(out);
}

std::string pbsDiskFileName(std::string_view archive) {
  std::string_view stem = stemOf(archive);
  if (stem.starts_with("drive-")) stem.remove_prefix(6);
  // The ending is added after the cleaning, so a stem of ".." is still seen as dots only.
  return diskimage::SafeFileComponent(stem) + ".vhd";
}

}  // namespace corvid::engine::pbsjobs
