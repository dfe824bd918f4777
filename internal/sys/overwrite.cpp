#include "sys/overwrite.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/syserr.h"

namespace corvid::sys {
namespace {

uint64_t roundUp(uint64_t n, uint64_t unit) {
  const uint64_t rest = n % unit;
  return rest == 0 || n > UINT64_MAX - (unit - rest) ? n : n + (unit - rest);
}

uint64_t ceilDiv(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The old file's blocks below end, as its block map tells them.
struct BlocksBelow {
  bool known = false;
  uint64_t own = 0;
  uint64_t shared = 0;
  std::vector<ByteRange> unallocated;
};

// Appends [from, to) to the unallocated ranges, joined to the last one
// where they meet.
void addGap(std::vector<ByteRange>& gaps, uint64_t from, uint64_t to) {
  if (to <= from) return;
  if (!gaps.empty() && gaps.back().start + gaps.back().length == from) {
    gaps.back().length += to - from;
    return;
  }
  gaps.push_back({from, to - from});
}

// From the file's extent map (FIEMAP, the file flushed first so that no
// extent is still to be placed). Extents whose blocks are not surely the
// file's own on disk (not yet placed, packed into metadata, encoded)
// count neither as its own nor as a hole.
std::optional<BlocksBelow> fromExtentMap(int fd, uint64_t end) {
  constexpr uint32_t kBatch = 256;
  constexpr uint32_t kNotOwn = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                               FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
  std::vector<char> buf(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  BlocksBelow b;
  uint64_t at = 0;  // everything below is accounted for
  while (at < end) {
    std::fill(buf.begin(), buf.end(), 0);
    map->fm_start = at;
    map->fm_length = end - at;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents && i < kBatch; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      const uint64_t from = std::max<uint64_t>(e.fe_logical, at);
      const uint64_t to = std::min<uint64_t>(saturatingAdd(e.fe_logical, e.fe_length), end);
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      if (to <= from) continue;
      addGap(b.unallocated, at, from);
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        b.shared += to - from;
      } else if ((e.fe_flags & kNotOwn) == 0) {
        b.own += to - from;
      }
      at = to;
    }
    // A batch not full holds the rest of the range.
    if (last || map->fm_mapped_extents < kBatch) break;
    const struct fiemap_extent& tail = map->fm_extents[kBatch - 1];
    const uint64_t next = saturatingAdd(tail.fe_logical, tail.fe_length);
    if (next <= map->fm_start) break;  // no progress: the rest counts as holes
    at = std::max(at, next);
  }
  addGap(b.unallocated, at, end);
  b.known = true;
  return b;
}

// From SEEK_DATA and SEEK_HOLE, where the file system has no extent map
// to show (tmpfs, exFAT): it shares no blocks there, and what it calls
// data is the file's own. The descriptor's offset is put back (it may be
// shared with whoever handed the file over).
std::optional<BlocksBelow> fromDataAndHoles(int fd, const struct stat& st, uint64_t end, uint64_t block) {
  const off_t was = ::lseek(fd, 0, SEEK_CUR);
  if (was < 0) return std::nullopt;
  BlocksBelow b;
  const uint64_t stored = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), end);
  uint64_t at = 0;
  bool ok = true;
  while (at < stored) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      ok = errno == ENXIO;  // ENXIO: no data from here to the end
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      ok = false;
      break;
    }
    const uint64_t from = std::max<uint64_t>(at, static_cast<uint64_t>(data) / block * block);
    const uint64_t to = std::min<uint64_t>(roundUp(static_cast<uint64_t>(hole), block), end);
    if (from >= end) break;
    if (to <= from) {
      ok = false;  // no progress
      break;
    }
    addGap(b.unallocated, at, from);
    b.own += to - from;
    at = to;
  }
  (void)::lseek(fd, was, SEEK_SET);
  if (!ok) return std::nullopt;
  addGap(b.unallocated, at, end);
  b.known = true;
  return b;
}

// ext2/3 files mapped by indirect blocks: each new data block may need a
// share of a new indirect block (one per block/4 data blocks), of a
// doubly indirect one above it, and each run of new blocks a few partial
// ones at its edges; never more than map all of [0, end).
uint64_t indirectMargin(const std::vector<ByteRange>& unallocated, uint64_t end, uint64_t block) {
  uint64_t blocks = 0;
  for (const ByteRange& r : unallocated) blocks += ceilDiv(r.length, block);
  if (blocks == 0) return 0;
  const uint64_t per = block / 4;
  const uint64_t all = ceilDiv(end / block, per) + ceilDiv(end / block, per * per) + 3;
  return std::min(ceilDiv(blocks, per) + ceilDiv(blocks, per * per) + 5 * unallocated.size() + 3, all) * block;
}

// XFS writes over a shared block into a new one, and maps it first: a
// share of the new blocks for its map, and some to spare. Measured on
// XFS, 150 MiB of shared blocks written over needed 16 to 32 KiB beyond
// them; this counts 256 KiB and 1/256 of them.
uint64_t copyOnWriteMargin(uint64_t shared, uint64_t block) {
  if (shared == 0) return 0;
  return roundUp((256u << 10) + shared / 256, block);
}

// Whether the file has any block at or past offset (one it was given
// past its end, with fallocate's KEEP_SIZE); where that cannot be read,
// it may.
bool hasBlocksFrom(int fd, uint64_t offset) {
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buf);
  map->fm_start = offset;
  map->fm_length = FIEMAP_MAX_OFFSET - std::min<uint64_t>(offset, FIEMAP_MAX_OFFSET);
  map->fm_extent_count = 1;
  return map->fm_length == 0 || ::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents > 0;
}

bool outOfRoom(int err) { return err == ENOSPC || err == EDQUOT; }

int fallocateRange(int fd, int mode, const ByteRange& r) {
  for (;;) {
    if (::fallocate(fd, mode, static_cast<off_t>(r.start), static_cast<off_t>(r.length)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

uint64_t OverwriteNeed::room() const {
  const uint64_t all = saturatingAdd(free, own);
  return all > margin ? all - margin : 0;
}

Error OverwriteNeed::Refusal(const std::string& shown, const Error& no_room) const {
  const uint64_t r = room();
  const uint64_t short_by = size > r ? size - r : 0;
  std::string how;
  if (!map_known) {
    how = Sprintf("%d free; which of the old file's blocks it could write over in place cannot be told here, so "
                  "none counts",
                  free);
  } else {
    how = Sprintf("%d free and %d of the old file's own below the image's end, written over in place", free, own);
    if (shared > 0) {
      how += Sprintf("; %d bytes below that end are blocks it shares with another file, and writing over them "
                     "takes new room",
                     shared);
    }
  }
  if (margin > 0) how += Sprintf("; less %d the file system needs for its own blocks", margin);
  how += Sprintf("; %d bytes short", short_by);
  return Errorf("%s: the image has %d bytes, there is room for %d (%s), the old file stays as it was: %w", shown, size,
                r, how, no_room);
}

std::optional<OverwriteNeed> JudgeOverwrite(int fd, const struct stat& st, uint64_t size) {
  const Result<uint64_t> free_bytes = RoomToWrite(fd);
  if (!free_bytes || *free_bytes == UINT64_MAX) return std::nullopt;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return std::nullopt;
  OverwriteNeed need;
  need.size = size;
  need.free = *free_bytes;
  need.block = fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : 4096;
  const uint64_t end = roundUp(size, need.block);
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  std::optional<BlocksBelow> blocks = fromExtentMap(fd, end);
  // Not on ext4 and XFS, whose SEEK_HOLE calls preallocated blocks holes:
  // they would be punched when room set aside is given back.
  if (!blocks && type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC) {
    blocks = fromDataAndHoles(fd, st, end, need.block);
  }
  if (!blocks) return need;  // none of the old file's blocks counts, nothing is set aside
  need.map_known = true;
  need.own = blocks->own;
  need.shared = blocks->shared;
  need.unallocated = std::move(blocks->unallocated);
  switch (type) {
    case EXT4_SUPER_MAGIC: {
      int flags = 0;
      // Files with extents take fallocate; those mapped by indirect blocks
      // (ext2, ext3) do not.
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_EXTENT_FL) != 0) {
        need.can_set_aside = true;
        // Room set aside past the end is given back by a cut to the file's
        // length, which would take blocks the file already had there.
        need.cut_frees_past_end = true;
        need.set_aside_past_end = !hasBlocksFrom(fd, roundUp(static_cast<uint64_t>(st.st_size), need.block));
      } else {
        need.margin = indirectMargin(need.unallocated, end, need.block);
      }
      break;
    }
    case XFS_SUPER_MAGIC:
      need.can_set_aside = true;
      need.margin = copyOnWriteMargin(need.shared, need.block);
      break;
    case TMPFS_MAGIC:
      need.can_set_aside = true;
      break;
    default:
      break;  // FAT, exFAT: a file's clusters are all there is
  }
  return need;
}

namespace {

// Gives back what of room lies at or past `from` in the file open as fd
// (all of it, times included, from 0).
void giveBackRoom(int fd, const SetAside::Room& room, uint64_t from) {
  struct statfs fs {};
  const uint64_t block = ::fstatfs(fd, &fs) == 0 && fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : 4096;
  const uint64_t first = roundUp(from, block);
  for (const std::vector<ByteRange>* ranges : {&room.holes, &room.past_end}) {
    for (const ByteRange& r : *ranges) {
      const uint64_t start = std::max(r.start, first), stop = r.start + r.length;
      if (start < stop) {
        (void)fallocateRange(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, {start, stop - start});
      }
    }
  }
  struct stat now {};
  // ext4 punches nothing past a file's end: a cut to its own length frees
  // the blocks there.
  if (room.cut_past_end && ::fstat(fd, &now) == 0) (void)::ftruncate(fd, now.st_size);
  if (from == 0) (void)::futimens(fd, room.times);
}

// How far the write into the file open as fd (sharing the writer's
// offset) got.
uint64_t writtenUpTo(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

}  // namespace

SetAside::SetAside(SetAside&& o) noexcept
    : dup_(std::move(o.dup_)), room_(std::move(o.room_)), undo_(std::move(o.undo_)) {}

SetAside& SetAside::operator=(SetAside&& o) noexcept {
  if (this != &o) {
    release();
    dup_ = std::move(o.dup_);
    room_ = std::move(o.room_);
    undo_ = std::move(o.undo_);
  }
  return *this;
}

SetAside::~SetAside() { release(); }

void SetAside::release() {
  // Given back through the registered undo, which stays registered until
  // that is done (an end at once meanwhile waits for it), or already by the
  // process's end.
  if (undo_.UndoNow()) (void)dup_.Close();
  if (!dup_.is_open()) return;
  giveBack(writtenUpTo(dup_.fd()));
}

void SetAside::Keep() {
  (void)undo_.Release();
  (void)dup_.Close();
}

void SetAside::giveBack(uint64_t from) {
  if (!dup_.is_open()) return;
  giveBackRoom(dup_.fd(), room_, from);
  (void)dup_.Close();
}

Result<SetAside> SetAside::Make(const File& f, const OverwriteNeed& need, const struct stat& st,
                                const std::string& shown, const Error& no_room) {
  SetAside s;
  if (!need.can_set_aside) return s;
  const uint64_t old_end = roundUp(static_cast<uint64_t>(st.st_size), need.block);
  std::vector<ByteRange> wanted;
  for (const ByteRange& r : need.unallocated) {
    const uint64_t stop = r.start + r.length;
    if (r.start < old_end) {
      s.room_.holes.push_back({r.start, std::min(stop, old_end) - r.start});
      wanted.push_back(s.room_.holes.back());
    }
    if (stop > old_end && need.set_aside_past_end) {
      const uint64_t start = std::max(r.start, old_end);
      s.room_.past_end.push_back({start, stop - start});
      wanted.push_back(s.room_.past_end.back());
    }
  }
  if (wanted.empty()) return SetAside{};
  const int fd = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Sys("dup", shown, errno);
  s.dup_ = File(fd, shown);
  s.room_.cut_past_end = !s.room_.past_end.empty() && need.cut_frees_past_end;
  s.room_.times[0] = st.st_atim;
  s.room_.times[1] = st.st_mtim;
  uint64_t asked = 0, total = 0;
  for (const ByteRange& r : wanted) total += r.length;
  for (const ByteRange& r : wanted) {
    const int err = fallocateRange(fd, FALLOC_FL_KEEP_SIZE, r);
    if (err == 0) {
      asked += r.length;
      continue;
    }
    // What it took, it gives back (ext4 keeps what it got of a range it
    // could not finish), and the file's times and mode are as they were
    // (the kernel drops set-ID bits for a writer without CAP_FSETID).
    s.giveBack(0);
    struct stat now {};
    if (::fstat(f.fd(), &now) == 0 && now.st_mode != st.st_mode) (void)::fchmod(f.fd(), st.st_mode & 07777);
    if ((err == EOPNOTSUPP || err == ENOSYS) && asked == 0) return SetAside{};
    if (!outOfRoom(err)) return Sys("fallocate", shown, err);
    return Unexpected(Errorf("%s: the image has %d bytes, and written over the old file it takes %d bytes of new "
                             "blocks beside the %d of its own written over in place; the file system would not set "
                             "them aside with %d free (%s), as it needs some of that room for its own blocks, the "
                             "old file stays as it was: %w",
                             shown, need.size, total, need.own, need.free, std::strerror(err), no_room));
  }
  // For an end that skips the destructor: the same give-back, from where
  // the write got to (the descriptor stays open until the token goes).
  s.undo_ = UndoAtEnd::Register([fd, room = s.room_] { giveBackRoom(fd, room, writtenUpTo(fd)); });
  return s;
}

}  // namespace corvid::sys
