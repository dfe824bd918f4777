// Leftovers of a writer that died: temporary chunk and index files that
// never got their final names.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "imgstore/store.h"

namespace corvid::imgstore {

// Removes every temporary file ("….tmp") in the chunk folders and the index
// folder, whatever its age; gives how many went. Only for a caller that
// holds the store lock: every writer that keeps its temporary files across
// calls holds it too, so what remains then is a dead writer's. Entries that
// are no regular files stay.
Result<int64_t> SweepStaging(const Context& ctx, const Store& store);

}  // namespace corvid::imgstore
