/*
 * Builds an AllocationMap from an NTFS volume's $Bitmap, marks excluded clusters in it, and serves
 * volume reads in which live clusters come from the source and the rest are zeros. Exclusion runs
 * from path patterns through NTFSReader::ExcludedRanges to extents, which MarkExcluded turns into
 * bits. ImageReaderAt asks the shared map at each read, so exclusions have to be marked before the
 * reads that should honour them.
 */
#include "diskimage/alloc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "diskimage/ntfs.h"

namespace corvid::diskimage {
namespace {

// The MFT record number that NTFS reserves for $Bitmap.
constexpr uint64_t kBitmapRecord = 6;
// NTFS volumes have at most 2^32 clusters; a boot sector claiming more is
// damaged (and would make the bitmap buffer absurdly large).
constexpr uint64_t kMaxClusters = uint64_t{1} << 32;

// The caller has checked that c is not negative and that byte c / 8 exists. Cluster 19 is bit 3 of
// byte 2, so a byte of 0x0F there gives true.
bool BitAt(const std::string& bits, int64_t c) {
  return (static_cast<uint8_t>(bits[static_cast<size_t>(c / 8)]) >> (c % 8) & 1) != 0;
}

}  // namespace

bool AllocationMap::Allocated(int64_t c) const {
  // The sign needs its own test: -1 / 8 is 0 in C++, so the size test alone would let cluster -1
  // through to a negative shift. Answering true outside the bitmap makes a reader fetch those
  // bytes instead of inventing zeros.
  if (c < 0 || static_cast<uint64_t>(c / 8) >= bitmap_.size()) return true;
  return BitAt(bitmap_, c);
}

bool AllocationMap::Excluded(int64_t c) const {
  // The default is the opposite of Allocated's, so a cluster outside both bitmaps is live, and a
  // map with an empty excluded_ excludes nothing.
  if (c < 0 || static_cast<uint64_t>(c / 8) >= excluded_.size()) return false;
  return BitAt(excluded_, c);
}

// Steps bit by bit up to a byte boundary, then by whole bytes while they are uniform, then by bits
// again. With bitmap FF 00 0F, c = 16 and limit 24, it passes 17 to 19 and stops at 20.
int64_t AllocationMap::LiveRunEnd(int64_t c, int64_t limit) const {
  const bool live = Live(c);
  int64_t e = c + 1;
  while (e < limit) {
    // Whole bytes of one state are skipped at once.
    if (e % 8 == 0 && limit - e >= 8) {
      size_t j = static_cast<size_t>(e / 8);
      // Bytes past the end of either bitmap take the same defaults as Allocated and Excluded, so
      // the byte steps and the bit steps agree.
      uint8_t alloc = j < bitmap_.size() ? static_cast<uint8_t>(bitmap_[j]) : 0xFF;
      uint8_t excl = j < excluded_.size() ? static_cast<uint8_t>(excluded_[j]) : 0x00;
      uint8_t bits = alloc & static_cast<uint8_t>(~excl);
      // A mixed byte such as 0x0F equals neither value and is left to the single-bit step below.
      if (bits == (live ? 0xFF : 0x00)) {
        e += 8;
        continue;
      }
    }
    if (Live(e) != live) break;
    e++;
  }
  // The loop cannot pass limit, but e starts at c + 1 and is already beyond it when c is at or
  // past limit.
  return std::min(e, limit);
}

int64_t AllocationMap::AllocatedClusters() const {
  int64_t n = 0;
  for (char b : bitmap_) n += std::popcount(static_cast<uint8_t>(b));
  // The last byte may have bits set past the last cluster: FF FF for 10 clusters has 16 set bits
  // and reports 10.
  return std::min(n, ClusterCount);
}

void AllocationMap::MarkExcluded(const std::vector<Extent>& extents) {
  if (extents.empty() || BytesPerCluster <= 0) return;
  // Same length as bitmap_, so one byte index serves both.
  if (excluded_.empty()) excluded_.assign(bitmap_.size(), '\0');
  // Keeps the writes below inside excluded_ and leaves the padding bits after the last cluster
  // clear.
  const int64_t limit = std::min<int64_t>(ClusterCount, static_cast<int64_t>(excluded_.size()) * 8);
  for (const Extent& e : extents) {
    if (e.Off < 0 || e.Len <= 0) continue;
    int64_t end_byte;
    // The end is the extent's last byte, not one past it, so an extent that ends on a cluster
    // boundary does not take the next cluster. A sum too large for int64_t is held at the maximum
    // and cut by limit below.
    if (__builtin_add_overflow(e.Off, e.Len - 1, &end_byte)) end_byte = INT64_MAX;
    int64_t c = e.Off / BytesPerCluster;
    // A cluster touched in part is excluded whole. With 4096-byte clusters, offset 4097 and length
    // 4096 end at byte 8192, so c is 1, stop is 3, and clusters 1 and 2 are marked.
    const int64_t stop = std::min(end_byte / BytesPerCluster + 1, limit);
    while (c < stop) {
      if (c % 8 == 0 && stop - c >= 8) {  // whole bytes at once
        int64_t bytes = (stop - c) / 8;
        std::memset(excluded_.data() + c / 8, 0xFF, static_cast<size_t>(bytes));
        c += bytes * 8;
        continue;
      }
      excluded_[static_cast<size_t>(c / 8)] = static_cast<char>(excluded_[static_cast<size_t>(c / 8)] | (1 << (c % 8)));
      c++;
    }
  }
}

AllocationMap NewAllocationMap(int64_t bytes_per_cluster, int64_t cluster_count, int64_t volume_size,
                               std::string bitmap) {
  return AllocationMap(bytes_per_cluster, cluster_count, volume_size, std::move(bitmap));
}

// Goes from the boot sector to the $MFT's own record, from there to the MFT's runs, through them
// to record 6, and through that record's runs to the bitmap bytes. The geometry and size checks
// come before the buffers and offsets that depend on them.
Result<AllocationMap> ReadNTFSAllocationMap(ReaderAt& r) {
  std::string boot(512, '\0');
  if (auto ok = ReadFullAt(r, boot.data(), boot.size(), 0); !ok) {
    return Unexpected(Errorf("reading boot sector: %w", ok.error()));
  }
  BootSector bs = ParseBootSector(boot);
  if (!bs.IsNTFS()) return Unexpected(Errorf("not an NTFS volume (OEM id %q)", bs.OEMID));
  // Computed before GeometryValid is asked, hence the guard against dividing by zero. Sectors that
  // do not fill a cluster are dropped: 8191 sectors at 8 per cluster make 1023 clusters.
  uint64_t clusters = bs.SectorsPerCluster > 0 ? bs.TotalSectors / static_cast<uint64_t>(bs.SectorsPerCluster) : 0;
  if (!bs.GeometryValid() || clusters > kMaxClusters) {
    return Unexpected(Errorf("invalid NTFS geometry (%d bytes/sector, %d sectors/cluster)", bs.BytesPerSector,
                             bs.SectorsPerCluster > 0 ? bs.SectorsPerCluster : bs.SectorsPerClusterByte));
  }
  if (bs.RecordSize == 0) return Unexpected(Error("invalid MFT record size"));
  const int64_t bpc = bs.BytesPerCluster;
  const int64_t rs = bs.RecordSize;

  std::string rec(static_cast<size_t>(rs), '\0');
  int64_t mft_off;
  // Starts as an end-of-file error, so a cluster number that is out of range or overflows the
  // multiplication is reported like a read past the source's end.
  Result<void> read_mft = Unexpected(ErrEof);
  if (bs.MFTCluster <= static_cast<uint64_t>(kMaxClusterNumber) &&
      !__builtin_mul_overflow(static_cast<int64_t>(bs.MFTCluster), bpc, &mft_off)) {
    read_mft = ReadFullAt(r, rec.data(), rec.size(), mft_off);
  }
  if (!read_mft) return Unexpected(Errorf("reading $MFT record: %w", read_mft.error()));
  // NTFS replaces the last two bytes of each sector of a record with a sequence number; they must
  // be put back before the record is parsed.
  if (auto ok = ApplyFixup(rec.data(), rec.size()); !ok) return Unexpected(Errorf("$MFT fixup: %w", ok.error()));
  auto mft = MFTDataRuns(r, rec, bpc, rs);
  if (!mft) return Unexpected(Errorf("parsing $MFT data runs: %w", mft.error()));

  // The MFT may be fragmented, so record 6 is found through its runs and not by counting on from
  // mft_off. It overwrites the $MFT record in rec.
  if (auto ok = ReadMFTRecord(r, mft->Runs, bpc, rs, kBitmapRecord, rec.data()); !ok) {
    return Unexpected(Errorf("reading $Bitmap record: %w", ok.error()));
  }
  if (auto ok = ApplyFixup(rec.data(), rec.size()); !ok) return Unexpected(Errorf("$Bitmap fixup: %w", ok.error()));
  auto bm = SystemFileDataRuns(r, rec, kBitmapRecord, bpc, rs, &mft->Runs);
  if (!bm) return Unexpected(Errorf("parsing $Bitmap data runs: %w", bm.error()));

  const int64_t cluster_count = static_cast<int64_t>(clusters);
  // Rounded up to whole bytes: 1023 clusters need 128.
  const int64_t needed = (cluster_count + 7) / 8;
  // A volume the $Bitmap does not cover is a damaged sector count (or
  // bitmap): its clusters past the bitmap would count as allocated and be
  // read from wherever the count points.
  if (bm->Size < needed) {
    return Unexpected(Errorf("%w: the boot sector claims %d clusters, the $Bitmap of %d bytes covers %d",
                             ErrVolumeSize, cluster_count, bm->Size, std::max<int64_t>(bm->Size, 0) * 8));
  }
  // A bitmap is never sparse: zeros there would mark used clusters free.
  {
    int64_t at = 0;
    for (const Run& run : bm->Runs) {
      // Runs past the needed bytes are not read below, so a sparse one there does not matter.
      if (at >= needed) break;
      if (run.Sparse()) {
        return Unexpected(Errorf("parsing $Bitmap data runs: a sparse run at byte %d of the $Bitmap", at));
      }
      at = AddSaturated(at, run.Bytes(bpc));
    }
  }
  // The source must hold the whole volume (a partition or a block device may
  // be a little larger); checked before the bitmap buffer is sized by it.
  const int64_t volume_size = cluster_count * bpc;
  if (volume_size > 0) {
    char last;
    // One byte at the last offset shows whether the source reaches the volume's end.
    auto got = r.ReadAt(&last, 1, volume_size - 1);
    if (!got) return Unexpected(Errorf("reading the end of the volume: %w", got.error()));
    if (*got == 0) {
      return Unexpected(Errorf("%w (the volume has %d bytes, nothing at byte %d)", ErrTruncatedVolume, volume_size,
                               volume_size - 1));
    }
  }
  std::string bitmap(static_cast<size_t>(needed), '\0');
  if (auto ok = ReadRuns(r, bm->Runs, bpc, bitmap.data(), bitmap.size()); !ok) {
    return Unexpected(Errorf("reading $Bitmap data: %w", ok.error()));
  }
  return AllocationMap(bpc, cluster_count, volume_size, std::move(bitmap));
}

std::string NormExclude(std::string_view pattern) {
  std::string s(pattern);
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t b = s.find_first_not_of('/');
  // Nothing but separators, or an empty pattern.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return Utf8ToLower(std::string_view(s).substr(b, e - b + 1));
}

bool MatchExclude(std::string_view path, const std::vector<std::string>& patterns) {
  std::string p = NormExclude(path);
  for (const std::string& raw : patterns) {
    std::string pat = NormExclude(raw);
    if (pat.empty()) continue;
    // The separator after the prefix keeps "windows/temp" from matching "windows/tempfiles/a.log".
    if (p == pat || (p.size() > pat.size() && p.compare(0, pat.size(), pat) == 0 && p[pat.size()] == '/')) {
      return true;
    }
  }
  return false;
}

Result<std::vector<Extent>> NTFSReader::ExcludedRanges(const std::vector<std::string>& patterns) const {
  std::vector<Extent> out;
  if (patterns.empty()) return out;
  CORVID_ASSIGN_OR_RETURN(auto entries, List());
  for (const FileEntry& e : entries) {
    // Directories are passed over because the files under them match by their own paths.
    if (e.IsDir || e.Size == 0 || !MatchExclude(e.Path, patterns)) continue;
    auto data = FileData(e.Ref);
    // A file whose extents cannot be read adds nothing, so its clusters stay live and its contents
    // stay in the image.
    if (!data) continue;
    out.insert(out.end(), data->Extents.begin(), data->Extents.end());
  }
  return out;
}

// Splits the request into spans of one live state, with one raw read for each live span. A request
// that crosses VolumeSize is shortened, and the count returned says by how much.
Result<size_t> ImageReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  const AllocationMap& m = *alloc_;
  if (m.BytesPerCluster <= 0) return Unexpected(Error("allocation map without cluster size"));
  if (off < 0 || off >= m.VolumeSize) return size_t{0};
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(m.VolumeSize - off)) n = static_cast<size_t>(m.VolumeSize - off);
  const int64_t bpc = m.BytesPerCluster;
  const int64_t end = off + static_cast<int64_t>(n);
  int64_t pos = off;
  while (pos < end) {
    int64_t c = pos / bpc;
    int64_t last = (end - 1) / bpc + 1;  // one past the last cluster touched
    // A span ends on a cluster boundary or at the end of the request. With 512-byte clusters, 100
    // bytes at 4618 lie in cluster 9: last is 10, the run ends at 5120, and the span is cut to
    // 4718.
    int64_t span_end = std::min(m.LiveRunEnd(c, last) * bpc, end);
    char* dst = buf + (pos - off);
    size_t len = static_cast<size_t>(span_end - pos);
    if (m.Live(c)) {
      CORVID_ASSIGN_OR_RETURN(size_t got, raw_->ReadAt(dst, len, pos));
      // Used clusters that the source does not hold are lost data, not zeros.
      if (got < len) {
        return Unexpected(Errorf("%w (nothing at byte %d)", ErrTruncatedVolume, pos + static_cast<int64_t>(got)));
      }
    } else {
      std::memset(dst, 0, len);
    }
    pos = span_end;
  }
  return n;
}

std::shared_ptr<ImageReaderAt> NewImageReaderAt(std::shared_ptr<ReaderAt> raw,
                                                std::shared_ptr<const AllocationMap> alloc) {
  return std::make_shared<ImageReaderAt>(std::move(raw), std::move(alloc));
}

}  // namespace corvid::diskimage
