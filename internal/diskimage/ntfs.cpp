/*
 * Finds the $MFT of an NTFS volume and reads its records. OpenNTFS decodes the boot sector, loads
 * record 0 of the $MFT and turns its $DATA attribute into a run list, which the reader keeps
 * together with the cluster and record sizes. Later record reads go through that list, because the
 * $MFT may be scattered over the volume. Run lists map file positions, counted from the first run,
 * to clusters on the volume, and a sparse run takes up file space without having any clusters.
 */
#include "diskimage/ntfs.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace corvid::diskimage {
namespace {

// An attribute list never grows beyond this (the format's own limit).
constexpr int64_t kMaxAttributeList = 256 << 10;

}  // namespace

// Decodes fields without judging the volume: a buffer under 512 bytes, or a size out of bounds,
// leaves the defaults in place, and OpenNTFS does the refusing.
BootSector ParseBootSector(std::string_view b) {
  BootSector bs;
  if (b.size() < 512) return bs;
  bs.OEMID.assign(b.data() + 3, 8);
  bs.BytesPerSector = static_cast<uint16_t>(ReadLE(b.substr(11, 2)));
  bs.SectorsPerClusterByte = static_cast<uint8_t>(b[13]);
  bs.TotalSectors = ReadLE(b.substr(40, 8));
  bs.MFTCluster = ReadLE(b.substr(48, 8));
  // Up to 0x80 the byte is the sector count itself. Above that it is a negated power of two: 0xF4
  // is 244, 256 - 244 = 12, so 1 << 12 = 4096 sectors. Bytes 0x81 to 0xE0 would shift by more than
  // 31 and set nothing.
  uint8_t v = bs.SectorsPerClusterByte;
  if (v <= 0x80) {
    bs.SectorsPerCluster = v;
  } else if (256 - v <= 31) {
    bs.SectorsPerCluster = int64_t{1} << (256 - v);
  }
  int64_t bpc = bs.BytesPerSector * bs.SectorsPerCluster;
  if (bpc > 0 && bpc <= kMaxClusterSize) bs.BytesPerCluster = bpc;
  // Read as signed: a positive value counts clusters, a negative one is a power of two in bytes.
  // 0xF6 is -10, giving 1 << 10 = 1024 bytes, which allows records smaller than a cluster.
  int8_t rs = static_cast<int8_t>(b[64]);
  int64_t size = 0;
  if (rs > 0) {
    size = rs * bs.BytesPerCluster;
  } else if (rs < 0 && -rs < 63) {
    size = int64_t{1} << -rs;
  }
  if (size >= kMinRecordSize && size <= kMaxRecordSize) bs.RecordSize = size;
  return bs;
}

// Fills buf, which must hold rs bytes, with record i as stored, before any fixup. The record is
// gathered piece by piece since it may straddle runs: with 512-byte clusters, 1024-byte records
// and a first run of 3 clusters, record 1 starts at 1024 and takes 512 bytes from each of two
// runs. On failure buf may be partly written.
Result<void> ReadMFTRecord(ReaderAt& r, const std::vector<Run>& runs, int64_t bpc, int64_t rs, uint64_t i,
                           char* buf) {
  auto outOfRange = [i] { return Unexpected(Errorf("MFT record %d out of range", i)); };
  int64_t pos;
  if (i > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(static_cast<int64_t>(i), rs, &pos)) {
    return outOfRange();
  }
  int64_t run_start = 0;
  int64_t filled = 0;
  for (const Run& run : runs) {
    int64_t run_end = AddSaturated(run_start, run.Bytes(bpc));
    int64_t cur = pos + filled;
    if (cur >= run_start && cur < run_end) {
      int64_t piece = std::min(rs - filled, run_end - cur);
      // A hole holds no record, so it is refused instead of being read as zeros.
      if (run.Sparse()) return outOfRange();
      int64_t off = AddSaturated(run.LCN * bpc, cur - run_start);
      CORVID_TRY(ReadFullAt(r, buf + filled, static_cast<size_t>(piece), off));
      filled += piece;
      if (filled == rs) return {};
    }
    run_start = run_end;
  }
  return outOfRange();
}

// Unlike ReadMFTRecord, accepts holes: the buffer is zeroed first and sparse runs are merely
// stepped over. Runs past len are ignored, while runs that end before len are an error.
Result<void> ReadRuns(ReaderAt& r, const std::vector<Run>& runs, int64_t bpc, char* buf, size_t len) {
  std::memset(buf, 0, len);
  size_t c = 0;
  for (const Run& run : runs) {
    if (c >= len) break;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(run.Bytes(bpc)), len - c));
    if (!run.Sparse()) {
      const int64_t off = run.LCN * bpc;
      CORVID_ASSIGN_OR_RETURN(size_t got, r.ReadAt(buf + c, piece, off));
      if (got < piece) {
        return Unexpected(Errorf("%w (nothing at byte %d)", ErrTruncatedVolume, off + static_cast<int64_t>(got)));
      }
    }
    c += piece;
  }
  if (c < len) return Unexpected(Errorf("%w (%d of %d bytes mapped)", ErrShortRuns, c, len));
  return {};
}

// Holes count too, and a sum too large for 64 bits saturates instead of wrapping.
int64_t MappedBytes(const std::vector<Run>& runs, int64_t bpc) {
  int64_t total = 0;
  for (const Run& run : runs) total = AddSaturated(total, run.Bytes(bpc));
  return total;
}

// Cuts the runs off at size, so slack in the last cluster is left out: 10000 bytes over two runs
// of two 4096-byte clusters give extents of 8192 and 1808. Holes get offset -1. Runs shorter than
// size give a shorter total, with no error.
std::vector<Extent> ExtentsFromRuns(const std::vector<Run>& runs, int64_t bpc, int64_t size) {
  std::vector<Extent> out;
  int64_t remaining = size;
  for (const Run& run : runs) {
    if (remaining <= 0) break;
    int64_t len = std::min(remaining, run.Bytes(bpc));
    out.push_back(Extent{run.Sparse() ? -1 : run.LCN * bpc, len});
    remaining -= len;
  }
  return out;
}

namespace {

// One attribute list entry: the first cluster of the file it covers, and the file reference of the
// record holding it, still unmasked.
struct Segment {
  int64_t vcn = 0;
  uint64_t record = 0;
};

// The unnamed $DATA segments named by an attribute list value, by VCN.
std::vector<Segment> DataSegments(std::string_view list) {
  std::vector<Segment> segs;
  size_t p = 0;
  while (list.size() - p >= 26) {
    const char* e = list.data() + p;
    uint32_t type = static_cast<uint32_t>(ReadLE(std::string_view(e, 4)));
    size_t len = ReadLE(std::string_view(e + 4, 2));
    // A length under 26 could stall the loop, and one past the end would make the unsigned
    // subtraction above wrap. Segments found so far are kept.
    if (len < 26 || len > list.size() - p) break;
    uint8_t name_len = static_cast<uint8_t>(e[6]);
    if (type == kAttrData && name_len == 0) {
      segs.push_back(Segment{ReadSignedLE(std::string_view(e + 8, 8)), ReadLE(std::string_view(e + 16, 8))});
    }
    p += len;
  }
  // Stable, so among entries with the same VCN the one listed first is used.
  std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.vcn < b.vcn; });
  return segs;
}

// The unnamed non-resident $DATA attribute of rec that starts at vcn.
std::optional<Attribute> DataSegmentAt(std::string_view rec, int64_t vcn) {
  AttributeWalker walk(rec);
  while (auto a = walk.Next()) {
    // Only non-resident attributes have a VCN range, hence the order of the tests.
    if (a->Type() == kAttrData && a->NameLength() == 0 && a->NonResident() && a->LowestVCN() == vcn) return a;
  }
  return std::nullopt;
}

}  // namespace

// Joins the $DATA runs of a system file whose attributes may be spread over several records. A
// null mft_runs means the $MFT itself is being mapped: each extension record is then found through
// the runs gathered so far, which is why segments are taken in VCN order.
Result<DataRuns> SystemFileDataRuns(ReaderAt& r, std::string_view rec0, uint64_t base_number, int64_t bpc,
                                    int64_t rs, const std::vector<Run>* mft_runs) {
  std::optional<Attribute> list_attr;
  {
    AttributeWalker walk(rec0);
    while (auto a = walk.Next()) {
      if (a->Type() == kAttrAttributeList) {
        list_attr = a;
        break;
      }
    }
  }
  if (!list_attr) return FirstDataRuns(rec0);
  // Record 0 of the $MFT maps the start of the $MFT, where its extension
  // records lie; without it nothing else can be read.
  std::vector<Run> first_runs;
  if (mft_runs == nullptr) {
    CORVID_ASSIGN_OR_RETURN(DataRuns first, FirstDataRuns(rec0));
    first_runs = std::move(first.Runs);
  }

  std::string list;
  if (list_attr->NonResident()) {
    auto runs_bytes = list_attr->RunList();
    auto size = list_attr->RealSize();
    // The size comes from the volume, so it is bounded before it sets the allocation below.
    if (!runs_bytes || !size || *size < 0 || *size > kMaxAttributeList) {
      return Unexpected(Error("bad attribute length"));
    }
    CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*runs_bytes));
    list.resize(static_cast<size_t>(*size));
    CORVID_TRY(ReadRuns(r, runs, bpc, list.data(), list.size()));
  } else {
    auto v = list_attr->Value();
    if (!v) return Unexpected(Error("bad attribute length"));
    list.assign(*v);
  }
  std::vector<Segment> segs = DataSegments(list);
  if (segs.empty()) return FirstDataRuns(rec0);

  DataRuns out;
  int64_t clusters = 0;  // VCN where the next segment continues
  std::string rec(static_cast<size_t>(rs), '\0');
  for (const Segment& seg : segs) {
    if (seg.vcn < clusters) continue;  // a repeated or overlapping segment
    std::string_view holder = rec0;
    // The upper bits of a file reference are a sequence number, not part of the record number.
    uint64_t number = seg.record & kFileRefRecordMask;
    if (number != base_number) {
      // Extension records of the $MFT lie in the part of it already mapped.
      const std::vector<Run>& map = mft_runs != nullptr ? *mft_runs : out.Runs.empty() ? first_runs : out.Runs;
      CORVID_TRY(ReadMFTRecord(r, map, bpc, rs, number, rec.data()));
      // Must precede the attribute walk: on disk the last two bytes of each protected block are
      // replaced by a check value.
      CORVID_TRY(ApplyFixup(rec.data(), rec.size()));
      holder = rec;
    }
    auto attr = DataSegmentAt(holder, seg.vcn);
    if (!attr) return Unexpected(Errorf("$DATA segment at VCN %d missing in record %d", seg.vcn, number));
    auto runs_bytes = attr->RunList();
    if (!runs_bytes) return Unexpected(Error("bad attribute length"));
    CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*runs_bytes));
    // A gap becomes a sparse run so that later runs keep their file positions: after 100 clusters,
    // a segment at VCN 120 adds a hole of 20.
    if (seg.vcn > clusters) {
      if (seg.vcn - clusters > kMaxClusterNumber) return Unexpected(Error("truncated data run"));
      out.Runs.push_back(Run{seg.vcn - clusters, -1});
    }
    clusters = seg.vcn;
    for (const Run& run : runs) {
      out.Runs.push_back(run);
      clusters = AddSaturated(clusters, run.Length);
    }
    // NTFS records the sizes in the segment at VCN 0 only. A size of 0 makes OpenNTFS count
    // records from the runs.
    if (seg.vcn == 0) out.Size = attr->RealSize().value_or(0);
  }
  return out;
}

Result<NTFSReader> OpenNTFS(std::shared_ptr<ReaderAt> r) {
  std::string boot(512, '\0');
  if (auto ok = ReadFullAt(*r, boot.data(), boot.size(), 0); !ok) {
    return Unexpected(Errorf("reading boot sector: %w", ok.error()));
  }
  BootSector bs = ParseBootSector(boot);
  if (!bs.IsNTFS()) return Unexpected(Error("not an NTFS volume"));
  if (!bs.GeometryValid()) return Unexpected(Error("invalid NTFS geometry"));
  if (bs.RecordSize == 0) return Unexpected(Error("invalid MFT record size"));

  std::string rec0(static_cast<size_t>(bs.RecordSize), '\0');
  int64_t mft_off;
  // Checked while still unsigned, since a huge cluster number would turn negative in the cast.
  if (bs.MFTCluster > static_cast<uint64_t>(kMaxClusterNumber) ||
      __builtin_mul_overflow(static_cast<int64_t>(bs.MFTCluster), bs.BytesPerCluster, &mft_off)) {
    return Unexpected(ErrEof);
  }
  CORVID_TRY(ReadFullAt(*r, rec0.data(), rec0.size(), mft_off));
  if (auto ok = ApplyFixup(rec0.data(), rec0.size()); !ok) {
    return Unexpected(Errorf("$MFT fixup: %w", ok.error()));
  }
  auto runs = MFTDataRuns(*r, rec0, bs.BytesPerCluster, bs.RecordSize);
  if (!runs) return Unexpected(Errorf("$MFT data runs: %w", runs.error()));

  NTFSReader nr;
  // Moved only now, as the reads above still use r.
  nr.r_ = std::move(r);
  nr.bytes_per_sector_ = bs.BytesPerSector;
  nr.bytes_per_cluster_ = bs.BytesPerCluster;
  nr.record_size_ = bs.RecordSize;
  nr.mft_runs_ = std::move(runs->Runs);
  if (runs->Size > 0) {
    // Division drops a partial record at the end.
    nr.mft_records_ = runs->Size / bs.RecordSize;
  } else {
    int64_t total = 0;
    for (const Run& run : nr.mft_runs_) total = AddSaturated(total, run.Bytes(bs.BytesPerCluster));
    nr.mft_records_ = total / bs.RecordSize;
  }
  return nr;
}

// Returns a repaired copy. The limit on i is what the runs map, not mft_records_.
Result<std::string> NTFSReader::Record(uint64_t i) const {
  std::string rec(static_cast<size_t>(record_size_), '\0');
  CORVID_TRY(ReadMFTRecord(*r_, mft_runs_, bytes_per_cluster_, record_size_, i, rec.data()));
  if (std::memcmp(rec.data(), "FILE", 4) != 0) return Unexpected(Errorf("record %d not a FILE record", i));
  CORVID_TRY(ApplyFixup(rec.data(), rec.size()));
  return rec;
}

// Covers the mapped clusters in full, so it can reach beyond the $MFT's recorded size.
std::vector<Extent> NTFSReader::MFTExtents() const {
  int64_t total = 0;
  for (const Run& run : mft_runs_) total = AddSaturated(total, run.Bytes(bytes_per_cluster_));
  return ExtentsFromRuns(mft_runs_, bytes_per_cluster_, total);
}

}  // namespace corvid::diskimage
