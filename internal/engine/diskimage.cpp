// Volume and whole-disk images on this build: the live volume and disk
// openers exist only on Windows, so these jobs end with the platform's
// message; the older restic image snapshots can still be listed.
#include "engine/engine.h"

namespace corvid::engine {

namespace {

// Reads the message for finish before err is moved into the return value; swapping the two lines
// would pass finish a moved-from error.
Result<void> failWith(const FinishFunc& finish, Error err) {
  finish("error", err.message());
  return Unexpected(std::move(err));
}

}  // namespace

Result<void> Engine::streamDiskImage(const Context&, model::JobRecord&, const std::string&, restic::Client&,
                                     const FinishFunc& finish, const model::ProtectedItem& item,
                                     const restic::Repo&) {
  // An unset DiskImage and an empty volume list both fall through to the second message, which
  // names the item; one selected volume is enough for the platform message.
  if (item.DiskImage && !item.DiskImage->Volumes.empty()) {
    return failWith(finish, Error("Disk-Image-Sicherung wird nur unter Windows unterstützt"));
  }
  return failWith(finish, Errorf("Disk-Image-Sicherung %q hat keine Laufwerke ausgewählt", item.Name));
}

Result<void> Engine::streamWholeDisk(const Context&, model::JobRecord&, const std::string&, restic::Client&,
                                     const FinishFunc& finish, const model::ProtectedItem&, const restic::Repo&) {
  return failWith(finish, Error("Ganze-Platte-Sicherung wird nur unter Windows unterstützt"));
}

// Stands behind the streamWholeDiskCBT entry of KindOps when the options leave that entry empty.
Result<void> Engine::streamWholeDiskCBT(const Context&, model::JobRecord&, const std::string&,
                                        const FinishFunc& finish, const model::ProtectedItem&, const restic::Repo&) {
  return failWith(finish, Error("Ganze-Platte-Sicherung wird nur unter Windows unterstützt"));
}

Result<std::vector<restic::Snapshot>> Engine::legacyImageSnapshots(const Context& ctx, const restic::Repo& repo,
                                                                   const model::ProtectedItem& item) {
  // The empty log path gives a client without job logs, as a mere listing has no job row to write
  // for.
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> all, restic.client.Snapshots(ctx, repo, itemTag(item.ID)));
  std::vector<restic::Snapshot> out;
  for (auto& s : all) {
    bool listing = false;
    for (const auto& t : s.Tags) listing = listing || t == "_listing";
    // One "_listing" tag is enough to drop a snapshot, wherever it stands among the tags. The
    // others are moved out of all, which must not be read after this loop; their order is kept.
    if (!listing) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvid::engine
