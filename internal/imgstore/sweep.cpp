#include "imgstore/sweep.h"

#include <time.h>

#include <string>

#include "sys/files.h"

namespace corvid::imgstore {

namespace {

bool isTemp(std::string_view name) { return name.ends_with(".tmp"); }

}  // namespace

Result<int64_t> SweepStaging(const Context& ctx, const Store& store) {
  // Whatever is there now and unlocked is a dead writer's.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 1;
  int64_t removed = 0;
  auto top = sys::ReadDir(store.Root() + "/chunks");
  if (top) {
    for (const sys::DirEntry& e : *top) {
      if (auto err = ctx.Err()) return Unexpected(*err);
      if (!e.stat_ok || !S_ISDIR(e.st.st_mode)) continue;
      // A folder that cannot be read is passed over.
      if (auto n = sys::SweepStaleTemps(store.Root() + "/chunks/" + e.name, isTemp, now)) removed += *n;
    }
  }
  if (auto n = sys::SweepStaleTemps(store.Root() + "/index", isTemp, now)) removed += *n;
  return removed;
}

}  // namespace corvid::imgstore
