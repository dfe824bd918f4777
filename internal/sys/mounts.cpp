/*
 * Reads the kernel's mount table and answers questions about single mounts from it. Mounts turns
 * each line into a MountInfo and drops those that do not parse; MountOf searches a fresh reading
 * of that list, and FuseDaemonUser takes its answer from a found mount's super options through
 * MountOption. Nothing is cached, so a result shows the table as it stood at the call.
 */
#include "sys/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"

namespace corvid::sys {
namespace {

// A field of the table with its escapes (an octal "\040" for a space, a
// tab, a line feed or a backslash) decoded.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // The three octal digits weigh 64, 8 and 1: "\040" gives 0 + 32 + 0 = 32, a space, and
      // "\134" gives 64 + 24 + 4 = 92, a backslash. A backslash without three such digits after it
      // is kept as it is.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// "36 35 98:0 /root /mount/point options [optional fields] - type source
// super-options": fields are split at single spaces only (a name may hold
// any other white space).
std::optional<MountInfo> parseMountLine(std::string_view line) {
  const std::vector<std::string> f = base::Split(line, " ");
  MountInfo m;
  if (f.size() < 10 || !base::ParseUint(f[0], &m.id)) return std::nullopt;
  // The optional fields vary in number, so the "-" is searched for from index 6, where it stands
  // when there are none; type and super options are then counted from it.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 3 >= f.size()) return std::nullopt;
  m.device = f[2];
  m.point = unescapeMountField(f[4]);
  m.type = unescapeMountField(f[dash + 1]);
  m.super_options = unescapeMountField(f[dash + 3]);
  return m;
}

}  // namespace

std::vector<MountInfo> Mounts() {
  std::vector<MountInfo> out;
  auto table = ReadFile("/proc/self/mountinfo");
  if (!table) return out;
  for (const std::string& line : base::Split(*table, "\n")) {
    if (std::optional<MountInfo> m = parseMountLine(line)) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<MountInfo> MountOf(int fd, dev_t dev) {
  std::optional<uint64_t> id;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID) != 0) {
    id = stx.stx_mnt_id;
  }
  const std::string want_dev = Sprintf("%d:%d", major(dev), minor(dev));
  std::optional<MountInfo> by_dev;
  for (MountInfo& m : Mounts()) {
    // Once the id is known, the device is not consulted: one file system mounted at two places has
    // the same device twice, and only the id tells them apart.
    if (id && m.id == *id) return std::move(m);
    if (!id && !by_dev && m.device == want_dev) by_dev = std::move(m);
  }
  return by_dev;
}

std::optional<std::string> MountOption(std::string_view options, std::string_view name) {
  for (const std::string& opt : base::Split(options, ",")) {
    // The "=" must follow the name directly, so "user" does not match "user_id=0", and an option
    // without a value is passed over.
    if (opt.size() > name.size() && opt.compare(0, name.size(), name) == 0 && opt[name.size()] == '=') {
      return opt.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool IsFuseType(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0 || type.rfind("fuseblk.", 0) == 0;
}

std::optional<uid_t> FuseDaemonUser(const MountInfo& mount) {
  const std::optional<std::string> text = MountOption(mount.super_options, "user_id");
  uint64_t uid = 0;
  // The range is checked before the cast, which would otherwise cut 4294967296 down to 0, root's
  // id.
  if (!text || !base::ParseUint(*text, &uid) || uid > UINT32_MAX) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace corvid::sys
