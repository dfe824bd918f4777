// Writing an image over a file in place, from its start, on a file system
// that writes a file's blocks over in place (sys::OverwritesInPlace). The
// write must never start unless it can finish: a write that runs out of
// room halfway leaves a file that is neither the old one nor the image,
// under every name it has. So before the first byte:
// - what the image takes of new room is counted from the old file's own
//   block map, read through a descriptor opened only for reading, so that
//   a refusal opens nothing for writing (no watcher sees a write, no lease
//   or oplock is broken): only the old file's own blocks below the image's
//   end are written over in place; holes, blocks it shares with another
//   file (an XFS reflinked copy) and what lies past its end take new ones;
// - then, where the file system can set room aside (fallocate on ext4
//   files with extents, XFS, tmpfs), it is asked to, for the holes and what
//   lies past the old end, which answers for its own blocks too; where it
//   will not, what it took is given back (holes punched again, the end
//   trimmed, the times put back) and the write is refused. Where it cannot
//   (ext2/3 files mapped by indirect blocks, XFS's copies of shared blocks,
//   FAT), a margin for the file system's own blocks is counted instead.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/files.h"

namespace corvid::sys {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// What writing an image of `size` bytes over a file from its start takes.
struct OverwriteNeed {
  uint64_t size = 0;
  uint64_t free = 0;        // what this writer may fill (RoomToWrite)
  bool map_known = false;   // the old file's block map was read; else none of its blocks counts
  uint64_t own = 0;         // below the image's end, in blocks of the old file's own: written over in place
  uint64_t shared = 0;      // below the image's end, in blocks it shares with another file
  uint64_t margin = 0;      // counted for the file system's own blocks where it cannot set room aside
  bool can_set_aside = false;  // the file system sets room aside before writing (fallocate)
  bool set_aside_past_end = true;   // also what lies past the old end
  bool cut_frees_past_end = false;  // giving that back takes a cut to the file's length (ext4)
  uint64_t block = 4096;    // the file system's block
  // Below the image's end, where the old file has no block: its holes,
  // and from its last block on what lies past its end.
  std::vector<ByteRange> unallocated;

  // The free room, the old file's own blocks below the image's end, less
  // the margin.
  uint64_t room() const;
  bool fits() const { return size <= room(); }
  // The refusal of an image that does not fit, naming the file as shown
  // and what is missing; it Is(no_room).
  Error Refusal(const std::string& shown, const Error& no_room) const;
};

// Judges writing an image of size bytes over the file open as fd (any
// access mode; st: what it is), which lies on a file system that writes
// over in place. nullopt where nothing is to be judged: the room is not
// known, or the file system has no size limit.
std::optional<OverwriteNeed> JudgeOverwrite(int fd, const struct stat& st, uint64_t size);

// Room the file system set aside for an image written over the file in
// place (see above). Destroyed before Keep(), it gives back what the write
// did not reach: the holes past where it got to are punched again and
// what lies past the file's end is trimmed, so a write that stops halfway
// leaves no blocks it did not fill; where nothing was written yet, the
// file's times are put back too.
class SetAside {
 public:
  // Sets room aside in the file open for writing as f, whose end, times
  // and mode were st's, for the need's unallocated ranges. An empty
  // SetAside where nothing is to be set aside or the file system cannot.
  // Where it will not (no room, a quota), what it took is given back and
  // the refusal Is(no_room).
  static Result<SetAside> Make(const File& f, const OverwriteNeed& need, const struct stat& st,
                               const std::string& shown, const Error& no_room);

  SetAside() = default;
  SetAside(SetAside&& o) noexcept;
  SetAside& operator=(SetAside&& o) noexcept;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside();

  // The write finished: the room is its.
  void Keep();

  // Held by the writer around each write and its commit: where the
  // process ends without this object's destructor, sys::UndoAllAtEnd
  // gives back what the write did not reach, as the destructor would,
  // never in the middle of a write, and after it nothing more is written
  // (ErrProcessEnding).
  Result<UndoAtEnd::Held> Hold() const { return undo_.Hold(); }

  // What was set aside, and how it goes.
  struct Room {
    std::vector<ByteRange> holes;     // set aside below the old end, where it had holes
    std::vector<ByteRange> past_end;  // set aside past the old end
    bool cut_past_end = false;        // past_end is given back by a cut to the file's length
    struct timespec times[2]{};       // the old file's last access and change of content
  };

 private:
  // Gives back what lies at or past `from` (all of it, times included,
  // from 0).
  void giveBack(uint64_t from);
  // giveBack from where the write got to.
  void release();

  File dup_;  // shares the writer's open file and its offset
  Room room_;
  UndoAtEnd undo_;  // while room is set aside
};

}  // namespace corvid::sys
