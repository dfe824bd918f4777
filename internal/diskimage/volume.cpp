#include "diskimage/volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/format.h"
#include "sys/files.h"

namespace corvid::diskimage {

// ---- raw image stream ----

namespace {

// Zeros to write from, allocated once for the process. calloc takes fresh
// pages that are never written, so they stay the kernel's zero page.
std::string_view ZeroPiece() {
  static const char* zeros = static_cast<const char*>(std::calloc(static_cast<size_t>(kStreamPiece), 1));
  if (zeros == nullptr) std::abort();
  return std::string_view(zeros, static_cast<size_t>(kStreamPiece));
}

Result<void> WriteZeros(Writer& w, int64_t n) {
  std::string_view zeros = ZeroPiece();
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(zeros.size())));
    CORVID_TRY(w.Write(zeros.substr(0, k)));
    n -= static_cast<int64_t>(k);
  }
  return {};
}

int64_t MulSaturated(int64_t a, int64_t b) {
  int64_t v;
  return __builtin_mul_overflow(a, b, &v) ? INT64_MAX : v;
}

// Live runs of an image file that stream into a pipe go with splice(2): the
// kernel hands the file's cached pages to the pipe, so the bytes are not
// copied through this process, whose buffer would leave the CPU cache
// between the read and the write. Everything else (other sources and
// outputs, zeros, runs the file does not hold in full) goes through Write.
class SpliceRoute {
 public:
  // A route when raw is an image file and w a pipe; none otherwise.
  static std::optional<SpliceRoute> Between(ReaderAt& raw, Writer& w) {
    auto* in = dynamic_cast<FileReaderAt*>(&raw);
    auto* out = dynamic_cast<sys::File*>(&w);
    if (in == nullptr || out == nullptr || in->fd() < 0 || out->fd() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(out->fd(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    if (::fstat(in->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SpliceRoute(in->fd(), out->fd(), in->path() + " into " + out->path(), st.st_size);
  }

  // Moves bytes [*pos, end) of the file into the pipe and advances *pos.
  // Stops early, leaving the rest to Write, when the file no longer holds
  // them all or splice does not work between these two; then the route is
  // off for the rest of the stream. Errors of the transfer end the stream.
  Result<void> Move(int64_t* pos, int64_t end) {
    if (!on_ || end > size_) return {};
    loff_t off = *pos;
    while (off < end) {
      const ssize_t n = ::splice(in_, &off, out_, nullptr, static_cast<size_t>(end - off), SPLICE_F_MORE);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // The file shrank (0), or the kernel cannot splice these (EINVAL):
      // the reads that follow tell which bytes are missing.
      if (n == 0 || errno == EINVAL || errno == ENOSYS) {
        on_ = false;
        break;
      }
      const int err = errno;
      *pos = off;
      return Unexpected(SysError("splice", what_, err));
    }
    *pos = off;
    return {};
  }

 private:
  SpliceRoute(int in, int out, std::string what, int64_t size)
      : in_(in), out_(out), what_(std::move(what)), size_(size) {}
  int in_;
  int out_;
  std::string what_;  // "<image> into <pipe>", for errors
  int64_t size_;
  bool on_ = true;
};

}  // namespace

Result<void> StreamImage(const Context& ctx, Writer& w, ReaderAt& raw, const AllocationMap& alloc,
                         const ProgressFunc& progress) {
  const int64_t bpc = alloc.BytesPerCluster;
  const int64_t total = std::max<int64_t>(alloc.VolumeSize, 0);
  if (bpc <= 0) return Unexpected(Errorf("allocation map without cluster size (%d)", bpc));
  // A run ends as soon as it holds kStreamPiece bytes or more.
  const int64_t run_clusters = std::max<int64_t>((kStreamPiece + bpc - 1) / bpc, 1);
  std::optional<SpliceRoute> route = SpliceRoute::Between(raw, w);
  std::string buf;
  int64_t c = 0;
  int64_t pos = 0;  // bytes written
  int64_t last = 0;
  while (c < alloc.ClusterCount && pos < total) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    const int64_t end = alloc.LiveRunEnd(c, std::min(alloc.ClusterCount, AddSaturated(c, run_clusters)));
    const int64_t end_byte = std::min(MulSaturated(end, bpc), total);
    if (alloc.Live(c)) {
      if (route) CORVID_TRY(route->Move(&pos, end_byte));
      // Clusters larger than the buffer, or runs cut to cluster boundaries
      // that pass it, are read in pieces.
      if (buf.empty()) buf.resize(static_cast<size_t>(std::min<int64_t>(kStreamPiece, end_byte - pos)));
      while (pos < end_byte) {
        const size_t k = static_cast<size_t>(std::min<int64_t>(end_byte - pos, kStreamPiece));
        if (buf.size() < k) buf.resize(k);
        CORVID_ASSIGN_OR_RETURN(size_t got, raw.ReadAt(buf.data(), k, pos));
        // Used clusters the source does not hold: an image with zeros there
        // would restore "successfully" with the data gone.
        if (got < k) {
          return Unexpected(Errorf("%w (nothing at byte %d)", ErrTruncatedVolume, pos + static_cast<int64_t>(got)));
        }
        CORVID_TRY(w.Write(std::string_view(buf.data(), k)));
        pos += static_cast<int64_t>(k);
      }
    } else {
      CORVID_TRY(WriteZeros(w, end_byte - pos));
      pos = end_byte;
    }
    c = end;
    if (progress && pos - last >= kStreamProgressStep) {
      progress(pos, total);
      last = pos;
    }
  }
  // A map whose clusters cover less than its volume size: the rest is
  // outside the map and streams as zeros.
  if (pos < total) CORVID_TRY(WriteZeros(w, total - pos));
  if (progress) progress(total, total);
  return {};
}

// ---- sources ----

ImageSource::ImageSource(ImageSource&& o) noexcept
    : alloc_(std::move(o.alloc_)), ra_(std::move(o.ra_)), closer_(std::move(o.closer_)) {
  o.closer_ = nullptr;
}

ImageSource& ImageSource::operator=(ImageSource&& o) noexcept {
  if (this != &o) {
    (void)Close();
    alloc_ = std::move(o.alloc_);
    ra_ = std::move(o.ra_);
    closer_ = std::move(o.closer_);
    o.closer_ = nullptr;
  }
  return *this;
}

ImageSource::~ImageSource() { (void)Close(); }

Result<void> ImageSource::Close() {
  if (!closer_) return {};
  Closer c = std::move(closer_);
  closer_ = nullptr;
  return c();
}

std::shared_ptr<ImageReaderAt> ImageSource::ImageReader() const { return NewImageReaderAt(ra_, alloc_); }

int64_t ImageSource::UsedBytes() const { return MulSaturated(alloc_->AllocatedClusters(), alloc_->BytesPerCluster); }

Result<void> ImageSource::StreamImage(const Context& ctx, Writer& w, const ProgressFunc& progress) const {
  return diskimage::StreamImage(ctx, w, *ra_, *alloc_, progress);
}

Result<VolumeSource> VolumeSource::New(std::shared_ptr<ReaderAt> ra, Closer closer) {
  auto fail = [&](Error e) -> Result<VolumeSource> {
    if (closer) (void)closer();
    return Unexpected(std::move(e));
  };
  auto map = ReadNTFSAllocationMap(*ra);
  if (!map) return fail(map.error());
  auto reader = OpenNTFS(ra);
  if (!reader) return fail(reader.error());
  return VolumeSource(std::move(*reader), std::make_shared<AllocationMap>(std::move(*map)), std::move(ra),
                      std::move(closer));
}

Result<void> VolumeSource::ApplyExcludes(const std::vector<std::string>& patterns) {
  CORVID_ASSIGN_OR_RETURN(auto extents, Reader.ExcludedRanges(patterns));
  alloc_->MarkExcluded(extents);
  return {};
}

std::vector<Extent> VolumeSource::FileExtents(uint64_t ref) const {
  auto data = Reader.FileData(ref);
  if (!data) return {};
  return std::move(data->Extents);
}

Result<Listing> VolumeSource::ListingExcluding(std::string_view label, const std::vector<std::string>& patterns) const {
  return BuildListingExcluding(Reader, label, patterns);
}

Result<void> VolumeSource::WriteListingExcluding(std::string_view label, const std::vector<std::string>& patterns,
                                                 Writer& w) const {
  return diskimage::WriteListingExcluding(Reader, label, patterns, w);
}

std::string VolumeName(std::string_view volume) {
  while (!volume.empty() && (volume.back() == ':' || volume.back() == '\\' || volume.back() == '/')) {
    volume.remove_suffix(1);
  }
  return std::string(volume);
}

Result<VolumeSource> OpenVolumeFile(std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(auto f, FileReaderAt::Open(path));
  return VolumeSource::New(f, [f]() { return f->Close(); });
}

// ---- disk sources ----

namespace {

std::mutex debug_mu;
DiskDebugFunc& DebugHook() {
  static DiskDebugFunc fn;
  return fn;
}

template <class... A>
void Debugf(std::string_view fmt, const A&... args) {
  std::lock_guard<std::mutex> lock(debug_mu);
  if (DebugHook()) DebugHook()(Sprintf(fmt, args...));
}

void ClearBit(std::string& bits, int64_t c) {
  bits[static_cast<size_t>(c / 8)] = static_cast<char>(bits[static_cast<size_t>(c / 8)] & ~(1 << (c % 8)));
}

// Marks the disk clusters under the free clusters of the NTFS volume in p
// as unused, where the two kinds of cluster line up.
void MapNTFSFreeSpace(const std::shared_ptr<ReaderAt>& ra, const Partition& p, int64_t sector, std::string& bits,
                      int64_t disk_clusters) {
  const int64_t start = p.StartBytes(sector);
  const int64_t len = p.LenBytes(sector);
  if (start < 0 || len <= 0 || !IsNTFSBoot(*ra, start)) return;
  if (start % kDiskCluster != 0) {
    Debugf("partition %d: NTFS at byte %d, not aligned to %d: copied whole", p.Index, start, kDiskCluster);
    return;
  }
  WindowReaderAt window(ra, start, len);
  auto m = ReadNTFSAllocationMap(window);
  if (!m) {
    Debugf("partition %d: %s: copied whole", p.Index, m.error().message());
    return;
  }
  if (m->BytesPerCluster % kDiskCluster != 0) {
    Debugf("partition %d: NTFS clusters of %d bytes: copied whole", p.Index, m->BytesPerCluster);
    return;
  }
  const int64_t ratio = m->BytesPerCluster / kDiskCluster;
  const int64_t first = start / kDiskCluster;
  const int64_t limit = std::min(m->ClusterCount, len / m->BytesPerCluster);
  int64_t freed = 0;
  for (int64_t c = 0; c < limit; c++) {
    if (m->Allocated(c)) continue;
    for (int64_t k = 0; k < ratio; k++) {
      const int64_t d = first + c * ratio + k;
      if (d < disk_clusters) ClearBit(bits, d);
    }
    freed++;
  }
  Debugf("partition %d: NTFS, %d of %d clusters free", p.Index, freed, m->ClusterCount);
}

}  // namespace

void SetDiskDebug(DiskDebugFunc fn) {
  std::lock_guard<std::mutex> lock(debug_mu);
  DebugHook() = std::move(fn);
}

Result<DiskSource> NewDiskSource(std::shared_ptr<ReaderAt> ra, int64_t size, int64_t sector_hint, Closer closer) {
  // The map costs a bit per 4 KiB: 1 GiB of memory for a disk of 32 TiB.
  constexpr int64_t kMaxDisk = int64_t{32} << 40;
  if (size <= 0 || size > kMaxDisk) {
    if (closer) (void)closer();
    return Unexpected(Errorf("disk of %d bytes: not supported", size));
  }
  DiskSource d;
  d.ra_ = std::move(ra);
  d.closer_ = std::move(closer);
  d.DiskSize = size;
  d.SectorSize = sector_hint > 0 ? sector_hint : 512;
  const int64_t clusters = size / kDiskCluster + (size % kDiskCluster != 0 ? 1 : 0);
  std::string bits(static_cast<size_t>((clusters + 7) / 8), '\xFF');
  if (clusters % 8 != 0) bits.back() = static_cast<char>((1 << (clusters % 8)) - 1);
  if (auto g = ParseGPTAuto(*d.ra_, sector_hint)) {
    d.Partitions = std::move(g->Table.Partitions);
    d.SectorSize = g->SectorSize;
    for (const Partition& p : d.Partitions) MapNTFSFreeSpace(d.ra_, p, d.SectorSize, bits, clusters);
  } else {
    Debugf("no partition table (%s): the disk is copied whole", g.error().message());
  }
  // The last cluster may be partial: the map ends at the disk's last byte.
  d.alloc_ = std::make_shared<AllocationMap>(NewAllocationMap(kDiskCluster, clusters, size, std::move(bits)));
  return d;
}

Result<DiskSource> OpenDiskFile(std::string_view path, int64_t sector_hint) {
  CORVID_ASSIGN_OR_RETURN(auto f, FileReaderAt::Open(path));
  auto size = f->Size();
  if (!size) {
    (void)f->Close();
    return Unexpected(size.error());
  }
  return NewDiskSource(f, static_cast<int64_t>(*size), sector_hint, [f]() { return f->Close(); });
}

}  // namespace corvid::diskimage
