// The job kinds of Linux block images on restic vaults: a disk, partition or
// logical volume streamed (directly or from a short-lived LVM snapshot) into
// restic as one file read from its standard input, and that file written
// back into a new image file or onto an unmounted block device. They reach
// the engine only through a JobKit (engine/jobkit.h); the engine's methods of
// the same names call them.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "engine/jobkit.h"
#include "linuximage/linuximage.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::engine::linuximagejobs {

// The image's file name in the repository: the device path without its
// leading "/", "/" as "-", blanks and ":" as "_", and ".img" appended
// ("/dev/mapper/vg0-root" → "dev-mapper-vg0-root.img").
std::string linuxImageName(std::string_view device);

// The tag that marks image snapshots next to the item's own tag.
inline constexpr std::string_view kImageTag = "_linuximage";

// The backup step: the device streamed into the vault. On success the row
// holds the snapshot and the bytes added; a producer that fails leaves no
// snapshot behind. The caller ends the job.
Result<void> streamLinuxImage(JobKit& kit, const Context& ctx, model::JobRecord& rec, restic::Client& client,
                              const model::ProtectedItem& item, const restic::Repo& repo,
                              const linuximage::Options& devices);

// Checks the request, records the job and starts its task; the job id at
// once. Refusals make no row.
Result<std::string> RestoreLinuxImage(JobKit& kit, const Uuid& item_id, const std::string& snapshot_id,
                                      const std::string& target, bool to_device);

// The body of the restore task, under the vault's lock.
Result<void> runLinuxImageRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                  const std::string& target, bool to_device, const model::Vault& vault,
                                  const model::ProtectedItem& item, const std::string& log_path);

}  // namespace corvid::engine::linuximagejobs
