// The engine's entries into the Linux block image kinds (linuximagejobs.h).
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/linuximagejobs.h"

namespace corvid::engine {

namespace {

// Links the engine to the Linux block image jobs. The backup runs within the call on the caller's
// job row and gets the device options built here; the restore takes no such options and returns a
// job ID.
linuximage::Options deviceOptions(const Options& opts) {
  linuximage::Options o;
  // An empty device_root leaves the default of linuximage::Options in place.
  if (!opts.device_root.empty()) o.DevRoot = opts.device_root;
  return o;
}

}  // namespace

Result<void> Engine::streamLinuxImage(const Context& ctx, model::JobRecord& rec, restic::Client& client,
                                      const model::ProtectedItem& item, const restic::Repo& repo) {
  EngineKit kit(*this);
  return linuximagejobs::streamLinuxImage(kit, ctx, rec, client, item, repo, deviceOptions(opts_));
}

Result<std::string> Engine::RestoreLinuxImage(const Context&, const Uuid& item_id, const std::string& snapshot_id,
                                              const std::string& target, bool to_device) {
  EngineKit kit(*this);
  return linuximagejobs::RestoreLinuxImage(kit, item_id, snapshot_id, target, to_device);
}

}  // namespace corvid::engine
