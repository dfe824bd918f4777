// The bytes of single NTFS MFT records: update-sequence fix-ups, attribute
// walks, run lists and the facts of one record that the directory tree
// needs. Everything here works on a buffer that came from a possibly
// damaged or hostile volume: every offset and length is checked against the
// record and the attribute it belongs to, and nothing outside them is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace corvid::diskimage {

// One element of a decoded run list: Length clusters from cluster LCN of
// the volume; LCN -1 is a sparse run (no clusters on disk, reads as zeros).
struct Run {
  int64_t Length = 0;
  int64_t LCN = 0;
  bool Sparse() const { return LCN < 0; }
  // Length in bytes, INT64_MAX where that would overflow.
  int64_t Bytes(int64_t bytes_per_cluster) const {
    int64_t b;
    return __builtin_mul_overflow(Length, bytes_per_cluster, &b) ? INT64_MAX : b;
  }
  bool operator==(const Run&) const = default;
};

// A byte range on the volume; Off -1 marks a sparse range (reads as zeros).
struct Extent {
  int64_t Off = 0;
  int64_t Len = 0;
  bool operator==(const Extent&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple(json::Field("off", &Extent::Off), json::Field("len", &Extent::Len));
  }
};

// Attribute types this reader looks at.
// A file reference's record number: its low 48 bits (the high 16 are the
// record's sequence number).
inline constexpr uint64_t kFileRefRecordMask = 0xFFFFFFFFFFFFULL;

inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrReparsePoint = 0xC0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// Attribute flags.
inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;

// NTFS protects every 512 bytes of a record with the update sequence,
// whatever the sector size of the volume.
inline constexpr size_t kFixupStride = 512;

// Run lengths and cluster numbers beyond this are damage: no NTFS volume
// has that many clusters, and it keeps byte offsets far from overflowing.
inline constexpr int64_t kMaxClusterNumber = int64_t{1} << 40;

// The file-name namespace of DOS 8.3 short names.
inline constexpr uint8_t kNameSpaceDos = 2;

// a + b, INT64_MAX where that would overflow.
inline int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t s;
  return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
}

// Little-endian unsigned number of up to 8 bytes (bytes past the eighth add
// nothing), and its sign-extended form.
uint64_t ReadLE(std::string_view b);
int64_t ReadSignedLE(std::string_view b);

// Checks the "FILE" signature and the update sequence array of one record
// and puts the saved bytes back at the end of every stride-sized block that
// fits in the buffer.
Result<void> ApplyFixup(char* rec, size_t len, size_t stride = kFixupStride);

// Decodes a run list (mapping pairs).
Result<std::vector<Run>> ParseRunList(std::string_view b);

// One attribute of a record; every accessor stays inside the attribute.
class Attribute {
 public:
  explicit Attribute(std::string_view bytes) : b_(bytes) {}
  std::string_view Bytes() const { return b_; }
  uint32_t Type() const;
  bool NonResident() const;
  uint8_t NameLength() const;
  uint16_t Flags() const;
  // Resident only: the value, when it lies inside the attribute.
  std::optional<std::string_view> Value() const;
  // Resident only: the value-length field as stored.
  uint32_t ValueLength() const;
  // Non-resident only: the run list, from its offset to the attribute's end
  // (nullopt when the attribute is too short or the offset points outside).
  std::optional<std::string_view> RunList() const;
  // Non-resident header fields; nullopt when the attribute is too short.
  std::optional<int64_t> LowestVCN() const;
  std::optional<int64_t> RealSize() const;
  std::optional<int64_t> InitializedSize() const;

 private:
  std::optional<int64_t> Field64(size_t off) const;
  std::string_view b_;
};

// Walks the attributes of a record in order, from the first-attribute offset
// to the end marker. Stops when fewer than 8 bytes remain; a zero length or
// an attribute reaching past the record stops it as damaged.
class AttributeWalker {
 public:
  explicit AttributeWalker(std::string_view rec);
  std::optional<Attribute> Next();
  bool damaged() const { return damaged_; }

 private:
  std::string_view rec_;
  size_t pos_ = 0;
  bool done_ = false;
  bool damaged_ = false;
};

struct DataRuns {
  std::vector<Run> Runs;
  int64_t Size = 0;  // real data size in bytes
};
// The run list and real size of the record's first non-resident $DATA
// attribute, whatever its name.
Result<DataRuns> FirstDataRuns(std::string_view rec);

// What the directory tree needs of one record.
struct MFTInfo {
  std::string Name;
  uint64_t Parent = 0;  // record number of the parent directory
  bool IsDir = false;
  bool InUse = false;
  int64_t Size = 0;
  uint8_t NameSpace = 0;
  bool HasName = false;
  // Whether Size came from the unnamed data stream (not from a file name).
  bool HasDataSize = false;
  // Record number of the base record (full reference at offset 32); an
  // extension record (BaseRef != 0) is part of its base record's file.
  uint64_t BaseRef = 0;
};
MFTInfo ParseInfo(std::string_view rec);

// The same facts with the name left in the record as UTF-16LE bytes, so a
// caller that walks many records decodes each name once, into storage of
// its own choosing.
struct MFTFacts {
  std::string_view Name16;  // points into the record
  uint64_t Parent = 0;
  bool IsDir = false;
  bool InUse = false;
  int64_t Size = 0;
  uint8_t NameSpace = 0;
  bool HasName = false;
  bool HasDataSize = false;
  uint64_t BaseRef = 0;
};
MFTFacts ParseFacts(std::string_view rec);

// Names in UTF-16LE to UTF-8: surrogate pairs joined, lone surrogates
// become U+FFFD, an odd trailing byte is dropped.
std::string Utf16LE(std::string_view b);
// Utf16LE appended to out.
void AppendUtf16LE(std::string& out, std::string_view b);
std::string Utf16Decode(const uint16_t* units, size_t n);

}  // namespace corvid::diskimage
