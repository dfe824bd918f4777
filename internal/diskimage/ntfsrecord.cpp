/*
 * Decodes raw NTFS file records held in memory, doing no I/O of its own. A record first has its
 * sector ends restored in place by ApplyFixup; AttributeWalker then steps through its attributes,
 * and ParseFacts or FirstDataRuns picks names, sizes and cluster runs out of them. Attributes,
 * values and run lists are views into the caller's buffer, so that buffer must outlive them.
 * Lengths and offsets come from the volume and are checked against the bytes at hand before they
 * are followed.
 */
#include "diskimage/ntfsrecord.h"

#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::diskimage {
namespace {

// Goes through uint8_t because a signed char would smear its sign over the high byte; the bytes 34
// 12 give 0x1234 on any host.
uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}
uint64_t Le64(const char* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Fixed offsets of the record header.
constexpr size_t kMinRecord = 48;
constexpr size_t kUsaOffset = 4;
constexpr size_t kUsaCount = 6;
constexpr size_t kFirstAttr = 20;
constexpr size_t kRecordFlags = 22;
constexpr size_t kBaseRef = 32;

// Header sizes of the attribute forms.
constexpr size_t kResidentHeader = 24;
constexpr size_t kNonResidentHeader = 64;

}  // namespace

uint64_t ReadLE(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

int64_t ReadSignedLE(std::string_view b) {
  if (b.empty() || b.size() > 8) return 0;
  uint64_t v = ReadLE(b);
  // Fills the bytes above the value with its sign: the single byte F0 becomes -16. Eight bytes are
  // left out, as they need no filling and a shift by 64 is undefined.
  if (b.size() < 8 && (static_cast<uint8_t>(b.back()) & 0x80) != 0) v |= ~uint64_t{0} << (8 * b.size());
  return static_cast<int64_t>(v);
}

// Changes rec in place and stops at the first mismatch, so after an error the earlier strides are
// already restored and the record is neither raw nor fixed.
Result<void> ApplyFixup(char* rec, size_t len, size_t stride) {
  if (len < kMinRecord || std::memcmp(rec, "FILE", 4) != 0) return Unexpected(Error("bad MFT record signature"));
  size_t off = Le16(rec + kUsaOffset);
  size_t count = Le16(rec + kUsaCount);
  if (count == 0 || off + 2 * count > len) return Unexpected(Error("bad update sequence array"));
  const char* usa = rec + off;
  const char check0 = usa[0], check1 = usa[1];
  // Entry 0 is the check value and entry i holds the true last two bytes of stride i. With a
  // stride of 512 and a count of 3, the bytes at 510 and 1022 are checked and replaced.
  for (size_t i = 1; i < count; i++) {
    size_t end = stride * i;
    if (stride == 0 || end > len) break;
    if (rec[end - 2] != check0 || rec[end - 1] != check1) {
      return Unexpected(Errorf("update sequence mismatch at %d", end - 2));
    }
    rec[end - 2] = usa[2 * i];
    rec[end - 1] = usa[2 * i + 1];
  }
  return {};
}

// Each run starts with a byte whose low half counts the length bytes and whose high half counts
// the offset bytes. 21 10 00 01 is 16 clusters at 256; a following 11 08 F0 is 8 clusters at 256 -
// 16 = 240.
Result<std::vector<Run>> ParseRunList(std::string_view b) {
  std::vector<Run> runs;
  size_t p = 0;
  int64_t lcn = 0;
  auto damaged = [] { return Unexpected(Error("truncated data run")); };
  while (p < b.size()) {
    uint8_t h = static_cast<uint8_t>(b[p]);
    // RunList hands over everything up to the attribute's end, so this zero byte, not the size of
    // b, normally ends the list.
    if (h == 0) break;
    size_t n = h & 0x0F, m = h >> 4;
    if (n == 0 || p + 1 + n + m > b.size()) return damaged();
    uint64_t length = ReadLE(b.substr(p + 1, n));
    // Lengths beyond any volume would overflow byte offsets later on.
    if (length > static_cast<uint64_t>(kMaxClusterNumber)) return damaged();
    if (m > 0) {
      int64_t delta = m > 8 ? 0 : ReadSignedLE(b.substr(p + 1 + n, m));
      if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0 || lcn > kMaxClusterNumber) return damaged();
      runs.push_back(Run{static_cast<int64_t>(length), lcn});
    } else {
      // No offset bytes mean a sparse run, marked by -1. lcn stays as it was, since the next
      // offset counts from the last run that had clusters.
      runs.push_back(Run{static_cast<int64_t>(length), -1});
    }
    p += 1 + n + m;
  }
  return runs;
}

// AttributeWalker lets through attributes as short as one byte, so each accessor checks the size
// itself and falls back to a neutral value.
uint32_t Attribute::Type() const { return b_.size() >= 4 ? Le32(b_.data()) : kAttrEnd; }
bool Attribute::NonResident() const { return b_.size() > 8 && b_[8] != 0; }
uint8_t Attribute::NameLength() const { return b_.size() > 9 ? static_cast<uint8_t>(b_[9]) : 0; }
uint16_t Attribute::Flags() const { return b_.size() >= 14 ? Le16(b_.data() + 12) : 0; }

uint32_t Attribute::ValueLength() const { return b_.size() >= kResidentHeader ? Le32(b_.data() + 16) : 0; }

std::optional<std::string_view> Attribute::Value() const {
  if (b_.size() < kResidentHeader) return std::nullopt;
  uint64_t len = Le32(b_.data() + 16);
  uint64_t off = Le16(b_.data() + 20);
  // An empty value at the very end passes and gives an empty view, which callers must tell apart
  // from nullopt.
  if (off > b_.size() || len > b_.size() - off) return std::nullopt;
  return b_.substr(off, len);
}

std::optional<std::string_view> Attribute::RunList() const {
  if (b_.size() < kNonResidentHeader) return std::nullopt;
  size_t off = Le16(b_.data() + 32);
  if (off == 0 || off > b_.size()) return std::nullopt;
  return b_.substr(off);
}

// The one size check covers the offsets used below, the last being 56 + 8 = 64. Values with the
// top bit set come out negative, so callers must expect that.
std::optional<int64_t> Attribute::Field64(size_t off) const {
  if (b_.size() < kNonResidentHeader) return std::nullopt;
  return static_cast<int64_t>(Le64(b_.data() + off));
}
std::optional<int64_t> Attribute::LowestVCN() const { return Field64(16); }
std::optional<int64_t> Attribute::RealSize() const { return Field64(48); }
std::optional<int64_t> Attribute::InitializedSize() const { return Field64(56); }

AttributeWalker::AttributeWalker(std::string_view rec) : rec_(rec) {
  if (rec_.size() < kMinRecord) {
    done_ = true;
    return;
  }
  pos_ = Le16(rec_.data() + kFirstAttr);
}

std::optional<Attribute> AttributeWalker::Next() {
  if (done_) return std::nullopt;
  if (pos_ > rec_.size() || rec_.size() - pos_ < 8) {
    done_ = true;
    return std::nullopt;
  }
  const char* p = rec_.data() + pos_;
  uint32_t type = Le32(p);
  if (type == kAttrEnd) {
    done_ = true;
    return std::nullopt;
  }
  uint32_t len = Le32(p + 4);
  // A length of zero would keep the walk on the same attribute forever. Only this case sets
  // damaged_; running out of bytes ends the walk quietly.
  if (len == 0 || len > rec_.size() - pos_) {
    done_ = damaged_ = true;
    return std::nullopt;
  }
  Attribute a(rec_.substr(pos_, len));
  pos_ += len;
  return a;
}

// Takes the first non-resident $DATA whatever its name, and reports a broken attribute chain
// differently from a record that has none.
Result<DataRuns> FirstDataRuns(std::string_view rec) {
  AttributeWalker walk(rec);
  while (auto a = walk.Next()) {
    if (a->Type() != kAttrData || !a->NonResident()) continue;
    auto list = a->RunList();
    auto size = a->RealSize();
    if (!list || !size) return Unexpected(Error("bad attribute length"));
    CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*list));
    return DataRuns{std::move(runs), *size};
  }
  if (walk.damaged()) return Unexpected(Error("bad attribute length"));
  return Unexpected(Error("no non-resident $DATA attribute found"));
}

// Name16 points into rec and is valid only as long as that buffer. The signature is not checked
// here, so callers run ApplyFixup first.
MFTFacts ParseFacts(std::string_view rec) {
  MFTFacts info;
  if (rec.size() < kMinRecord) return info;
  uint16_t flags = Le16(rec.data() + kRecordFlags);
  info.InUse = (flags & 1) != 0;
  info.IsDir = (flags & 2) != 0;
  info.BaseRef = Le64(rec.data() + kBaseRef);
  AttributeWalker walk(rec);
  while (auto a = walk.Next()) {
    std::string_view b = a->Bytes();
    if (a->Type() == kAttrFileName) {
      if (a->NonResident() || b.size() < kResidentHeader) continue;
      size_t voff = Le16(b.data() + 20);
      if (voff > b.size()) continue;
      size_t avail = b.size() - voff;
      if (avail < 66) continue;
      const char* v = b.data() + voff;
      size_t nameLen = static_cast<uint8_t>(v[64]);
      if (avail < 66 + 2 * nameLen) continue;
      uint8_t ns = static_cast<uint8_t>(v[65]);
      // The first name stays, except that a DOS name gives way to the first one of another kind.
      if (info.HasName && !(info.NameSpace == kNameSpaceDos && ns != kNameSpaceDos)) continue;
      info.Name16 = std::string_view(v + 66, 2 * nameLen);
      info.Parent = Le64(v) & kFileRefRecordMask;
      info.NameSpace = ns;
      info.HasName = true;
      int64_t alloc = static_cast<int64_t>(Le64(v + 40));
      // Provisional size from the name attribute; an unnamed $DATA overrides it, whichever of the
      // two comes first.
      if (alloc > 0 && !info.HasDataSize) info.Size = alloc;
    } else if (a->Type() == kAttrData && a->NameLength() == 0) {
      if (a->NonResident()) {
        // Only the first segment of a data stream carries its sizes.
        auto vcn = a->LowestVCN();
        auto size = a->RealSize();
        if (!vcn || !size || *vcn != 0) continue;
        info.Size = *size;
      } else {
        if (b.size() < kResidentHeader) continue;
        info.Size = a->ValueLength();
      }
      info.HasDataSize = true;
    }
  }
  return info;
}

// Decodes the name into a string of its own, so unlike MFTFacts the result does not depend on rec.
MFTInfo ParseInfo(std::string_view rec) {
  MFTFacts f = ParseFacts(rec);
  MFTInfo info;
  if (f.HasName) info.Name = Utf16LE(f.Name16);
  info.Parent = f.Parent;
  info.IsDir = f.IsDir;
  info.InUse = f.InUse;
  info.Size = f.Size;
  info.NameSpace = f.NameSpace;
  info.HasName = f.HasName;
  info.HasDataSize = f.HasDataSize;
  info.BaseRef = f.BaseRef;
  return info;
}

namespace {

// UTF-16 units (unit(i) for i < n) to UTF-8 at the end of out.
template <class Unit>
void AppendUtf16(std::string& out, size_t n, const Unit& unit) {
  for (size_t i = 0; i < n; i++) {
    uint32_t cp = unit(i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. A
    // surrogate without its partner becomes U+FFFD below, and the unit after it is decoded on its
    // own.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (unit(i + 1) - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    out += Utf8Encode(cp);
  }
}

}  // namespace

std::string Utf16Decode(const uint16_t* u, size_t n) {
  std::string out;
  out.reserve(n);
  AppendUtf16(out, n, [u](size_t i) { return u[i]; });
  return out;
}

// Appends to out, as ScanMFT needs for its shared name arena; an odd last byte is ignored.
void AppendUtf16LE(std::string& out, std::string_view b) {
  const size_t n = b.size() / 2;
  const char* p = b.data();
  // Most names are ASCII: each unit is then its low byte.
  size_t ascii = 0;
  while (ascii < n && p[2 * ascii + 1] == 0 && static_cast<uint8_t>(p[2 * ascii]) < 0x80) ascii++;
  // Nothing has been written yet, so a name with even one other unit is decoded from its start by
  // the general loop.
  if (ascii == n) {
    const size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; i++) out[at + i] = p[2 * i];
    return;
  }
  AppendUtf16(out, n, [p](size_t i) { return Le16(p + 2 * i); });
}

std::string Utf16LE(std::string_view b) {
  std::string out;
  out.reserve(b.size() / 2);
  AppendUtf16LE(out, b);
  return out;
}

}  // namespace corvid::diskimage
