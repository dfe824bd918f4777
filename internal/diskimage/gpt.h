// GUID partition tables of whole-disk images, and the NTFS volumes on them.
// Only GPT disks are understood; MBR partition tables are not read. The
// header and array checksums and the backup header are not checked: a disk
// image whose primary table is damaged still shows what it can.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diskimage/ntfs.h"
#include "diskimage/readerat.h"

namespace corvid::diskimage {

// One used entry of the partition array.
struct Partition {
  int Index = 0;  // position in the array, from 0
  uint64_t StartLBA = 0;
  uint64_t EndLBA = 0;   // inclusive
  std::string TypeGUID{};  // upper-case text form
  // The partition's name as the disk stores it: data from the disk, never a
  // path component (see ListingFileName).
  std::string Name{};

  // Byte offset and length for a sector size; -1 when they do not fit in 64
  // bits, and a length of 0 or less for an end before the start.
  int64_t StartBytes(int64_t sector_size) const;
  int64_t LenBytes(int64_t sector_size) const;
  bool operator==(const Partition&) const = default;
};

struct GPT {
  std::string DiskGUID;
  uint64_t FirstUsableLBA = 0;
  uint64_t LastUsableLBA = 0;
  uint64_t EntryArrayLBA = 0;
  uint32_t NumEntries = 0;
  uint32_t EntrySize = 0;
  std::vector<Partition> Partitions;  // in table order
};

// The largest entry size read: the standard size is 128, larger ones are
// multiples of it; bigger values are damage and would make the array huge.
inline constexpr uint32_t kMaxGPTEntrySize = 4096;
inline constexpr uint32_t kMaxGPTEntries = 4096;

// The table of a disk with the given sector size (0 or less: 512).
Result<GPT> ParseGPT(ReaderAt& r, int64_t sector_size);

struct FoundGPT {
  GPT Table;
  int64_t SectorSize = 0;
};
// Tries the hint, 512 and 4096; the first size whose table has partitions
// wins. Else the result of ParseGPT with the hint (a table without
// partitions, or its error).
Result<FoundGPT> ParseGPTAuto(ReaderAt& r, int64_t sector_hint);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of 16 bytes in GPT's mixed-endian
// layout; empty for fewer bytes.
std::string GUIDString(std::string_view b);

// Whether an NTFS boot sector (its OEM id) starts at off.
bool IsNTFSBoot(ReaderAt& r, int64_t off);

// Display name of a partition type: "EFI", "MSR", "Windows/Daten",
// "Recovery", else "Sonstige".
std::string PartitionKind(std::string_view type_guid);

// One NTFS partition of a whole-disk image.
struct NTFSVolume {
  // The kind, or "kind (name)" when the partition's name differs from the
  // kind; control characters of the name are shown as U+FFFD. Not unique.
  std::string Label;
  NTFSReader Reader;  // over a window of the disk
  Partition Part;
  int64_t Offset = 0;  // the volume's first byte in the disk image
  int64_t Length = 0;
};

// Every partition of the disk that opens as NTFS, in table order; the
// others are skipped without a message. None: "keine NTFS-Partitionen im
// Image gefunden".
Result<std::vector<NTFSVolume>> WholeDiskNTFSVolumes(std::shared_ptr<ReaderAt> r, int64_t sector_hint);

}  // namespace corvid::diskimage
