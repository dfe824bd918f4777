/*
 * Builds a GPT disk image in memory: protective MBR in sector 0, header in sector 1, entry array
 * from sector 2 and, where there is room, a backup at the end. The checksums fix the order: the
 * entries come first, then the header with the array's CRC, then the header's own CRC, and only
 * then the backup made from both.
 */
#include "testing/ntfs/gptdisk.h"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::testkit::ntfs {
namespace {

// Reflected CRC-32, bit by bit: 0 - (c & 1) is all ones when the low bit is set, else zero, so the
// polynomial is applied without a branch. The range must lie within b.
uint32_t Crc32(const std::string& b, size_t off, size_t len) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = off; i < off + len; i++) {
    c ^= static_cast<uint8_t>(b[i]);
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

}  // namespace

// "0A0B0C0D-0E0F-1011-1213-..." becomes 0D 0C 0B 0A 0F 0E 11 10 12 13 and so on.
std::string GUIDBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::abort();  // a test wrote a bad GUID
  };
  if (hex.size() != 32) std::abort();
  std::string raw(16, '\0');
  for (size_t i = 0; i < 16; i++) raw[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  std::string out = raw;
  // The first three fields are little-endian.
  for (size_t i = 0; i < 4; i++) out[i] = raw[3 - i];
  out[4] = raw[5];
  out[5] = raw[4];
  out[6] = raw[7];
  out[7] = raw[6];
  return out;
}

std::string BuildGPTDisk(const GptLayout& l) {
  const size_t ss = static_cast<size_t>(l.SectorSize);
  std::string disk(static_cast<size_t>(l.DiskBytes), '\0');
  const uint64_t last_lba = static_cast<uint64_t>(l.DiskBytes / l.SectorSize) - 1;
  // Protective MBR: one partition of type 0xEE over the disk.
  PutLE(disk, 446 + 4, 1, 0xEE);
  PutLE(disk, 446 + 8, 4, 1);
  // The field has 32 bits, so larger disks are given as 0xFFFFFFFF.
  PutLE(disk, 446 + 12, 4, last_lba > 0xFFFFFFFF ? 0xFFFFFFFF : last_lba);
  PutLE(disk, 510, 2, 0xAA55);

  const size_t array_off = 2 * ss;
  const size_t array_len = static_cast<size_t>(l.NumEntries) * l.EntrySize;
  // Rounded up to whole sectors: 128 entries of 128 bytes take 32 sectors of 512.
  const uint64_t array_sectors = (array_len + ss - 1) / ss;
  for (size_t i = 0; i < l.Parts.size() && i < l.NumEntries; i++) {
    const GptPart& p = l.Parts[i];
    const size_t e = array_off + i * l.EntrySize;
    disk.replace(e, 16, GUIDBytes(p.TypeGUID));
    std::string unique = GUIDBytes("11111111-2222-3333-4444-555555555555");
    unique[15] = static_cast<char>(i);
    disk.replace(e + 16, 16, unique);
    PutLE(disk, e + 32, 8, p.FirstLBA);
    PutLE(disk, e + 40, 8, p.LastLBA);
    std::string_view name = p.Name;
    size_t unit = 0;
    while (!name.empty() && unit < 36) {
      uint32_t cp = 0;
      size_t n = Utf8Decode(name, &cp);
      // A byte that doesn't decode is stepped over, so the loop moves on.
      if (n == 0) n = 1;
      name.remove_prefix(n);
      // U+1F600 becomes D83D DE00, two of the name's 36 units.
      if (cp >= 0x10000) {  // a surrogate pair
        cp -= 0x10000;
        PutLE(disk, e + 56 + 2 * unit++, 2, 0xD800 + (cp >> 10));
        if (unit == 36) break;
        cp = 0xDC00 + (cp & 0x3FF);
      }
      PutLE(disk, e + 56 + 2 * unit++, 2, cp);
    }
  }
  const size_t h = ss;
  disk.replace(h, 8, "EFI PART");
  PutLE(disk, h + 8, 4, 0x00010000);
  PutLE(disk, h + 12, 4, 92);
  PutLE(disk, h + 24, 8, 1);
  PutLE(disk, h + 32, 8, last_lba);
  // First and last usable sector: with 2048 sectors and an array of 32, they are 34 and 2014.
  PutLE(disk, h + 40, 8, 2 + array_sectors);
  PutLE(disk, h + 48, 8, last_lba - 1 - array_sectors);
  disk.replace(h + 56, 16, GUIDBytes("0A0B0C0D-0E0F-1011-1213-141516171819"));
  PutLE(disk, h + 72, 8, 2);
  PutLE(disk, h + 80, 4, l.NumEntries);
  PutLE(disk, h + 84, 4, l.EntrySize);
  PutLE(disk, h + 88, 4, Crc32(disk, array_off, std::min(array_len, disk.size() - array_off)));
  // Taken while the CRC field itself is still zero, as the format asks.
  PutLE(disk, h + 16, 4, Crc32(disk, h, 92));

  // The backup: the array just before the last sector, the header in it.
  const uint64_t backup_array = last_lba - array_sectors;
  if (backup_array > 2 + array_sectors && array_off + array_len <= disk.size()) {
    disk.replace(backup_array * ss, array_len, disk.substr(array_off, array_len));
    const size_t b = static_cast<size_t>(last_lba) * ss;
    disk.replace(b, 92, disk.substr(h, 92));
    // The copied CRC must be cleared before the new one is taken; the header's own place and its
    // partner's swap.
    PutLE(disk, b + 16, 4, 0);
    PutLE(disk, b + 24, 8, last_lba);
    PutLE(disk, b + 32, 8, 1);
    PutLE(disk, b + 72, 8, backup_array);
    PutLE(disk, b + 16, 4, Crc32(disk, b, 92));
  }
  return disk;
}

}  // namespace corvid::testkit::ntfs
