/*
 * Turns the partition table of a disk image into opened NTFS volumes. WholeDiskNTFSVolumes asks
 * ParseGPTAuto for a table, which runs ParseGPT with one candidate sector size after another. The
 * size that succeeds travels with the table, because block numbers become byte offsets only
 * through it. Each partition is then converted by StartBytes and LenBytes, probed with IsNTFSBoot
 * and opened through a window on the disk.
 */
#include "diskimage/gpt.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "diskimage/textclean.h"

namespace corvid::diskimage {
namespace {

constexpr int64_t kDefaultSector = 512;
// Sector sizes beyond this are no disk's; they would only make the header
// buffer large.
constexpr int64_t kMaxSectorSize = 64 << 10;
// The name takes 36 units of 2 bytes, so it ends at 56 + 72 = 128. ParseGPT refuses entries below
// 128 bytes, which keeps NameOf inside the entry.
constexpr size_t kNameOffset = 56;
constexpr size_t kNameUnits = 36;
constexpr size_t kArrayPiece = 64 << 10;

uint64_t LE(const char* p, size_t width) {
  uint64_t v = 0;
  // The step through uint8_t stops a char of 0x80 or more from sign-extending into the higher
  // bytes. Bytes 34 12 give 0x1234.
  for (size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// The name field: UTF-16LE units up to the first zero, each unit one
// character (a surrogate becomes U+FFFD).
std::string NameOf(const char* entry) {
  std::string out;
  for (size_t i = 0; i < kNameUnits; i++) {
    uint32_t u = static_cast<uint32_t>(LE(entry + kNameOffset + 2 * i, 2));
    if (u == 0) break;
    out += Utf8Encode(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

}  // namespace

int64_t Partition::StartBytes(int64_t sector_size) const {
  int64_t v;
  // The range test must precede the cast, which would turn a huge block number negative. Block
  // 2048 with 512-byte sectors starts at byte 1048576.
  if (StartLBA > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(static_cast<int64_t>(StartLBA), sector_size, &v)) {
    return -1;
  }
  return v;
}

int64_t Partition::LenBytes(int64_t sector_size) const {
  if (EndLBA < StartLBA) return 0;
  // The end is inclusive, so start 2048 and end 2048 make one sector. Blocks 0 to UINT64_MAX wrap
  // the sum to 0, which the next test reports as -1, not as an empty partition.
  uint64_t sectors = EndLBA - StartLBA + 1;
  int64_t v;
  if (sectors == 0 || sectors > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(sectors), sector_size, &v)) {
    return -1;
  }
  return v;
}

// Stored bytes 28 73 2A C1 1F F8 D2 11 come out as C12A7328-F81F-11D2. PartitionKind compares this
// text exactly, so the upper-case digits matter.
std::string GUIDString(std::string_view b) {
  if (b.size() < 16) return "";
  // Bytes in the order the text shows them: the first three fields are
  // little-endian, the last two as stored.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto v = static_cast<uint8_t>(b[static_cast<size_t>(kOrder[i])]);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

Result<GPT> ParseGPT(ReaderAt& r, int64_t sector_size) {
  if (sector_size <= 0) sector_size = kDefaultSector;
  if (sector_size > kMaxSectorSize) return Unexpected(Errorf("GPT: Sektorgröße %d ungültig", sector_size));
  // The header fields reach byte 92; a smaller "sector" still reads them.
  std::string hdr(static_cast<size_t>(std::max<int64_t>(sector_size, 92)), '\0');
  // The header sits in the second sector, so its byte offset equals the sector size. A wrong size
  // looks in the wrong place and normally fails the signature test, which is what lets
  // ParseGPTAuto probe sizes.
  auto got = r.ReadAt(hdr.data(), hdr.size(), sector_size);
  if (!got) return Unexpected(Errorf("GPT-Header lesen: %w", got.error()));
  if (hdr.compare(0, 8, "EFI PART") != 0) {
    return Unexpected(Error("keine GPT-Signatur (nur GPT-Datenträger werden für Bare-Metal unterstützt)"));
  }
  GPT g;
  g.FirstUsableLBA = LE(&hdr[40], 8);
  g.LastUsableLBA = LE(&hdr[48], 8);
  g.DiskGUID = GUIDString(std::string_view(hdr).substr(56, 16));
  g.EntryArrayLBA = LE(&hdr[72], 8);
  g.NumEntries = static_cast<uint32_t>(LE(&hdr[80], 4));
  g.EntrySize = static_cast<uint32_t>(LE(&hdr[84], 4));
  // Bounded before anything is allocated for the array.
  if (g.EntrySize < 128 || g.EntrySize > kMaxGPTEntrySize || g.NumEntries == 0 || g.NumEntries > kMaxGPTEntries) {
    return Unexpected(Errorf("GPT-Eintragsfeld ungültig (Größe=%d, Anzahl=%d)", g.EntrySize, g.NumEntries));
  }
  // With both limits at 4096 the array is at most 16 MiB, so the product below cannot overflow.
  // Checking the array's end here also keeps the offset of every later piece within 64 bits.
  int64_t array_off;
  if (g.EntryArrayLBA > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(g.EntryArrayLBA), sector_size, &array_off) ||
      array_off > INT64_MAX - int64_t{g.NumEntries} * g.EntrySize) {
    return Unexpected(Errorf("GPT-Partitionstabelle lesen: %w",
                             Errorf("the array at LBA %d lies beyond any disk", g.EntryArrayLBA)));
  }
  // Read in pieces of whole entries; what the disk does not hold reads as
  // zeros (unused entries).
  const size_t es = g.EntrySize;
  const size_t per_piece = std::max<size_t>(kArrayPiece / es, 1);
  std::string buf;
  for (uint32_t i = 0; i < g.NumEntries;) {
    size_t n = std::min<size_t>(per_piece, g.NumEntries - i);
    // Refilled with zeros for each piece, so that a short read cannot show entries left over from
    // the piece before.
    buf.assign(n * es, '\0');
    auto read = r.ReadAt(buf.data(), buf.size(), array_off + static_cast<int64_t>(i) * g.EntrySize);
    if (!read) return Unexpected(Errorf("GPT-Partitionstabelle lesen: %w", read.error()));
    for (size_t k = 0; k < n; k++) {
      const char* e = buf.data() + k * es;
      if (std::all_of(e, e + 16, [](char c) { return c == 0; })) continue;  // unused
      std::string type = GUIDString(std::string_view(e, 16));
      Partition p;
      // Unused slots still count: with slots 0 and 2 in use, the indexes are 0 and 2.
      p.Index = static_cast<int>(i + k);
      p.StartLBA = LE(e + 32, 8);
      p.EndLBA = LE(e + 40, 8);
      p.TypeGUID = std::move(type);
      p.Name = NameOf(e);
      g.Partitions.push_back(std::move(p));
    }
    i += static_cast<uint32_t>(n);
  }
  return g;
}

Result<FoundGPT> ParseGPTAuto(ReaderAt& r, int64_t sector_hint) {
  std::vector<int64_t> tried;
  for (int64_t size : {sector_hint, kDefaultSector, int64_t{4096}}) {
    if (size <= 0 || std::find(tried.begin(), tried.end(), size) != tried.end()) continue;
    tried.push_back(size);
    auto g = ParseGPT(r, size);
    // An empty table does not end the search, since another sector size may still find partitions.
    if (g && !g->Partitions.empty()) return FoundGPT{std::move(*g), size};
  }
  const int64_t size = sector_hint > 0 ? sector_hint : kDefaultSector;
  CORVID_ASSIGN_OR_RETURN(GPT g, ParseGPT(r, size));
  return FoundGPT{std::move(g), size};
}

bool IsNTFSBoot(ReaderAt& r, int64_t off) {
  char b[16] = {};
  auto got = r.ReadAt(b, sizeof b, off);
  if (!got) return false;
  // The OEM id fills bytes 3 to 10, padded with four spaces.
  return std::memcmp(b + 3, "NTFS    ", 8) == 0;
}

std::string PartitionKind(std::string_view type_guid) {
  if (type_guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") return "EFI";
  if (type_guid == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE") return "MSR";
  if (type_guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") return "Windows/Daten";
  if (type_guid == "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC") return "Recovery";
  return "Sonstige";
}

Result<std::vector<NTFSVolume>> WholeDiskNTFSVolumes(std::shared_ptr<ReaderAt> r, int64_t sector_hint) {
  CORVID_ASSIGN_OR_RETURN(FoundGPT found, ParseGPTAuto(*r, sector_hint));
  std::vector<NTFSVolume> out;
  for (const Partition& p : found.Table.Partitions) {
    const int64_t start = p.StartBytes(found.SectorSize);
    const int64_t len = p.LenBytes(found.SectorSize);
    // A start of -1 is an overflow; a length of 0 or less covers both an overflow and an end
    // before the start.
    if (start < 0 || len <= 0 || !IsNTFSBoot(*r, start)) continue;
    int64_t end;
    const int64_t window_len = __builtin_add_overflow(start, len, &end) ? -1 : len;
    auto reader = OpenNTFS(std::make_shared<WindowReaderAt>(r, start, window_len));
    if (!reader) continue;
    NTFSVolume v;
    v.Label = PartitionKind(p.TypeGUID);
    // A partition of kind "EFI" named "efi" stays "EFI", while a data partition named "System"
    // becomes "Windows/Daten (System)". Only the label is cleaned; Part keeps the name as read.
    if (!p.Name.empty() && !base::EqualFoldAscii(p.Name, v.Label)) v.Label = Sprintf("%s (%s)", v.Label, ReplaceControls(p.Name, "\uFFFD"));
    v.Reader = std::move(*reader);
    v.Part = p;
    v.Offset = start;
    v.Length = len;
    out.push_back(std::move(v));
  }
  if (out.empty()) return Unexpected(Error("keine NTFS-Partitionen im Image gefunden"));
  return out;
}

}  // namespace corvid::diskimage
