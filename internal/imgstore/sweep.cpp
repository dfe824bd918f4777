#include "imgstore/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvid::imgstore {

namespace fs = std::filesystem;

namespace {

Result<int64_t> sweepFolder(const Context& ctx, const std::string& dir) {
  int64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".tmp")) continue;
    const std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

Result<int64_t> SweepStaging(const Context& ctx, const Store& store) {
  int64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator top(store.Root() + "/chunks", ec);
  for (; !ec && top != fs::directory_iterator(); top.increment(ec)) {
    std::error_code kind_ec;
    if (!top->is_directory(kind_ec) || top->is_symlink(kind_ec)) continue;
    CORVID_ASSIGN_OR_RETURN(int64_t n, sweepFolder(ctx, top->path().string()));
    removed += n;
  }
  CORVID_ASSIGN_OR_RETURN(int64_t n, sweepFolder(ctx, store.Root() + "/index"));
  return removed + n;
}

}  // namespace corvid::imgstore
