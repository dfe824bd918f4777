// Leftovers of a writer that died: temporary chunk and index files that
// never got their final names.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "imgstore/store.h"

namespace corvid::imgstore {

// Removes every temporary file ("….tmp") in the chunk folders and the index
// folder that a dead writer left, whatever its age; gives how many went.
// A live writer holds a lock on each of its temporary files, so those stay,
// as do entries that are no regular files. Writers make named temporary
// files only where the file system has no unnamed ones, or for the moment
// of a rename.
Result<int64_t> SweepStaging(const Context& ctx, const Store& store);

}  // namespace corvid::imgstore
