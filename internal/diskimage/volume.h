// Opened volumes and disks, and the raw image stream that backups write:
// the whole volume in order, free and excluded clusters as zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "diskimage/alloc.h"
#include "diskimage/gpt.h"
#include "diskimage/listing.h"
#include "diskimage/ntfs.h"
#include "diskimage/readerat.h"

namespace corvid::diskimage {

// Called with (bytes done, total bytes).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Runs of live clusters are read and written in pieces of this size.
inline constexpr int64_t kStreamPiece = 8 << 20;
// Progress comes after a run that brings this much since the last report,
// and once more at the end.
inline constexpr int64_t kStreamProgressStep = 256 << 20;

// Writes the volume to w, exactly alloc.VolumeSize bytes: cluster n at byte
// n × BytesPerCluster, clusters that are free or excluded as zeros without
// reading raw. A raw source that ends before a live cluster fails with
// ErrTruncatedVolume. Stops at the first read or write error, or before the
// next run once ctx is done. From an image file (FileReaderAt) into a pipe
// (a sys::File on a FIFO), live runs move with splice(2) instead of Write.
Result<void> StreamImage(const Context& ctx, Writer& w, ReaderAt& raw, const AllocationMap& alloc,
                         const ProgressFunc& progress = nullptr);

// Releases what an opener acquired.
using Closer = std::function<Result<void>()>;

// What volume and disk sources share: an allocation map over their bytes,
// the raw bytes and what closes them. The owner closes a source (the
// destructor does too); Close runs the closer once, later calls do nothing.
class ImageSource {
 public:
  ImageSource(ImageSource&& o) noexcept;
  ImageSource& operator=(ImageSource&& o) noexcept;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  ~ImageSource();

  const std::shared_ptr<AllocationMap>& Alloc() const { return alloc_; }
  // The bytes as images hold them (see ImageReaderAt); shares the map.
  std::shared_ptr<ImageReaderAt> ImageReader() const;
  const std::shared_ptr<ReaderAt>& Raw() const { return ra_; }
  int64_t VolumeSize() const { return alloc_->VolumeSize; }
  // Allocated clusters (excluded ones included) × cluster size.
  int64_t UsedBytes() const;
  Result<void> StreamImage(const Context& ctx, Writer& w, const ProgressFunc& progress = nullptr) const;
  Result<void> Close();

 protected:
  ImageSource() = default;
  ImageSource(std::shared_ptr<AllocationMap> alloc, std::shared_ptr<ReaderAt> ra, Closer closer)
      : alloc_(std::move(alloc)), ra_(std::move(ra)), closer_(std::move(closer)) {}
  std::shared_ptr<AllocationMap> alloc_;
  std::shared_ptr<ReaderAt> ra_;
  Closer closer_;
};

// An opened NTFS volume: its MFT reader, its allocation map (excluded
// clusters included once applied) and its raw bytes. One job uses it at a
// time.
class VolumeSource : public ImageSource {
 public:
  // Reads the allocation map and opens the NTFS reader over ra; on failure
  // the closer has run before the error returns.
  static Result<VolumeSource> New(std::shared_ptr<ReaderAt> ra, Closer closer);

  NTFSReader Reader;

  // Marks the clusters of the files the patterns match as excluded, so they
  // read and stream as zeros; on an error nothing is marked. Apply once,
  // right after opening, before any read.
  Result<void> ApplyExcludes(const std::vector<std::string>& patterns);
  // Extents of the file's unnamed data; none when it cannot be located or
  // lives in its record.
  std::vector<Extent> FileExtents(uint64_t ref) const;
  std::vector<Extent> IndexExtents(uint64_t ref) const { return Reader.IndexExtents(ref); }
  std::vector<Extent> MFTExtents() const { return Reader.MFTExtents(); }
  Result<Listing> ListingExcluding(std::string_view label, const std::vector<std::string>& patterns) const;
  // The same listing written straight into its stored form.
  Result<void> WriteListingExcluding(std::string_view label, const std::vector<std::string>& patterns,
                                     Writer& w) const;

 private:
  VolumeSource(NTFSReader reader, std::shared_ptr<AllocationMap> alloc, std::shared_ptr<ReaderAt> ra, Closer closer)
      : ImageSource(std::move(alloc), std::move(ra), std::move(closer)), Reader(std::move(reader)) {}
};

// The volume's name without its drive punctuation: "C:", "C:\\" and "C:/"
// all name volume "C".
std::string VolumeName(std::string_view volume);

// A raw NTFS volume image file, opened read-only. On failure the file is
// already closed. Close closes it: reads through readers taken from the
// source fail afterwards.
Result<VolumeSource> OpenVolumeFile(std::string_view path);

// An opened whole disk: its GPT partitions, a map over the whole disk and
// its raw bytes. The map has clusters of kDiskCluster bytes; all of them
// count as used except the free clusters of NTFS partitions that line up
// with them, so a disk image holds the partitions' data and every byte
// outside them (boot code, tables, other file systems).
class DiskSource : public ImageSource {
 public:
  std::vector<Partition> Partitions;
  int64_t DiskSize = 0;
  int64_t SectorSize = 0;

 private:
  friend Result<DiskSource> NewDiskSource(std::shared_ptr<ReaderAt> ra, int64_t size, int64_t sector_hint,
                                          Closer closer);
  DiskSource() = default;
};

inline constexpr int64_t kDiskCluster = 4096;

// A disk of size bytes on ra. A disk without a GPT has no partitions and
// every byte counts as used. On failure the closer has run.
Result<DiskSource> NewDiskSource(std::shared_ptr<ReaderAt> ra, int64_t size, int64_t sector_hint, Closer closer);
// A whole-disk image file, opened read-only.
Result<DiskSource> OpenDiskFile(std::string_view path, int64_t sector_hint = 512);

// Diagnostics of the disk openers (which partitions were mapped and why
// others were not); none by default. The hook runs under a lock and must not
// call SetDiskDebug itself.
using DiskDebugFunc = std::function<void(const std::string&)>;
void SetDiskDebug(DiskDebugFunc fn);

}  // namespace corvid::diskimage
