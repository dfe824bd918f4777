// Whole-disk images with a GUID partition table, built in memory for tests
// that need what sgdisk cannot make (sectors of 4096 bytes, damaged tables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvid::testkit::ntfs {

struct GptPart {
  uint64_t FirstLBA = 0;
  uint64_t LastLBA = 0;  // inclusive
  std::string TypeGUID{};  // "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
  std::string Name{};    // UTF-8, characters of the basic plane
};

struct GptLayout {
  int64_t SectorSize = 512;
  int64_t DiskBytes = 1 << 20;
  uint32_t NumEntries = 128;
  uint32_t EntrySize = 128;
  std::vector<GptPart> Parts;
};

// A protective MBR, the primary header at LBA 1 and the entry array at LBA
// 2, the backup array and header at the end, checksums right; the
// partitions' contents are zero.
std::string BuildGPTDisk(const GptLayout& layout);

// The 16 bytes of a GUID text in GPT's mixed-endian layout.
std::string GUIDBytes(const std::string& text);

}  // namespace corvid::testkit::ntfs
