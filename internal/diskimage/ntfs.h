// Read-only access to an NTFS volume on any random-access source: the boot
// sector, the $MFT and its records, the directory tree, where each file's
// data lies, and single-file extraction. Nothing is ever written to the
// volume, and nothing is cached: every call reads the source again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "diskimage/ntfsrecord.h"
#include "diskimage/readerat.h"

namespace corvid::diskimage {

// The fields of the boot sector this reader uses, with the derived sizes.
struct BootSector {
  std::string OEMID;  // the 8 bytes at offset 3
  uint16_t BytesPerSector = 0;
  uint8_t SectorsPerClusterByte = 0;  // as stored
  int64_t SectorsPerCluster = 0;      // 0 when the byte is 0 or absurd
  int64_t BytesPerCluster = 0;        // 0 when the geometry is unusable
  uint64_t TotalSectors = 0;
  uint64_t MFTCluster = 0;
  int64_t RecordSize = 0;  // 0 when the size byte is 0 or out of range

  bool IsNTFS() const { return OEMID == "NTFS    "; }
  bool GeometryValid() const { return BytesPerCluster > 0; }
};
// Decodes the first 512 bytes of a volume. A sectors-per-cluster byte above
// 0x80 means 2^(256-v) sectors (clusters of 128 KiB and more). Clusters
// above 2 MiB and MFT records outside 512 B..64 KiB count as invalid.
BootSector ParseBootSector(std::string_view first512);

inline constexpr int64_t kMaxClusterSize = int64_t{2} << 20;

// The source ends before bytes that the volume's own structures point at: a
// truncated or cut image. Such bytes are never taken as zeros (only sparse
// runs read as zeros).
inline const Error ErrTruncatedVolume = Error("the image ends inside the volume");
// A run list that maps fewer bytes than the data size of its attribute.
inline const Error ErrShortRuns = Error("the data runs end before the data size");
// The boot sector's size of the volume does not fit the volume's $Bitmap.
inline const Error ErrVolumeSize = Error("the volume size does not fit its $Bitmap");
inline constexpr int64_t kMinRecordSize = 512;
inline constexpr int64_t kMaxRecordSize = 64 << 10;

// One file or directory found in the MFT.
struct FileEntry {
  std::string Path;  // from the volume root, "/" between names
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  uint64_t Ref = 0;  // MFT record number
  bool operator==(const FileEntry&) const = default;
  static constexpr auto JsonFields() {
    using S = FileEntry;
    return std::tuple(json::Field("path", &S::Path), json::Field("name", &S::Name), json::Field("isDir", &S::IsDir),
                      json::Field("size", &S::Size), json::Field("ref", &S::Ref));
  }
};

// Where a file's unnamed data stream lies: its bytes when they sit in the
// record (Extents empty), else byte extents on the volume covering exactly
// the data size (sparse ranges with Off -1).
struct DataLocation {
  std::string Resident;
  std::vector<Extent> Extents;
  // Bytes from the start that hold written data; the rest of the stream reads
  // as zeros whatever its clusters hold. Equals the data size for resident
  // data.
  int64_t InitializedSize = 0;
};

class NTFSReader {
 public:
  int64_t BytesPerSector() const { return bytes_per_sector_; }
  int64_t BytesPerCluster() const { return bytes_per_cluster_; }
  int64_t MFTRecordSize() const { return record_size_; }
  // Number of MFT records (used and unused).
  int64_t MFTRecords() const { return mft_records_; }
  const std::vector<Run>& MFTRuns() const { return mft_runs_; }
  const std::shared_ptr<ReaderAt>& Source() const { return r_; }

  // MFT record i, signature checked and fix-ups applied.
  Result<std::string> Record(uint64_t i) const;

  // Every in-use named file and directory, sorted by path (bytewise). The
  // system files, the root and whatever lies below a top-level name starting
  // with "$" are left out; unreadable records are skipped.
  Result<std::vector<FileEntry>> List() const;

  // Where the unnamed data stream of record ref (low 48 bits) lies. Files
  // whose data cannot be located this way (attribute list, compressed,
  // encrypted, behind a reparse point, runs that end before the data size)
  // are refused.
  Result<DataLocation> FileData(uint64_t ref) const;

  // Byte extents of the directory index allocations of record ref; none
  // when the index lives in the record or the record is unreadable.
  std::vector<Extent> IndexExtents(uint64_t ref) const;

  // Writes the unnamed data stream of the record to w. Bytes past the
  // initialized size are written as zeros. Runs that end before the data
  // size fail before anything is written (ErrShortRuns); a source that ends
  // before the file's clusters fails there (ErrTruncatedVolume), after the
  // bytes that were present.
  Result<void> ExtractFile(uint64_t record, Writer& w) const;

  // Byte extents of the $MFT itself.
  std::vector<Extent> MFTExtents() const;

  // Extents of the files that the exclude patterns match (see MatchExclude);
  // none, without reading the MFT, when there are no patterns.
  Result<std::vector<Extent>> ExcludedRanges(const std::vector<std::string>& patterns) const;

 private:
  friend Result<NTFSReader> OpenNTFS(std::shared_ptr<ReaderAt> r);
  std::shared_ptr<ReaderAt> r_;
  int64_t bytes_per_sector_ = 0;
  int64_t bytes_per_cluster_ = 0;
  int64_t record_size_ = 0;
  std::vector<Run> mft_runs_;
  int64_t mft_records_ = 0;
};

// Checks the boot sector and prepares the MFT reader.
Result<NTFSReader> OpenNTFS(std::shared_ptr<ReaderAt> r);

// Building blocks shared with the allocation map.

// Reads raw MFT record i (record-size bytes at i × record size of the $MFT's
// data) into buf, piece by piece where the record spans several runs.
Result<void> ReadMFTRecord(ReaderAt& r, const std::vector<Run>& mft_runs, int64_t bytes_per_cluster,
                           int64_t record_size, uint64_t i, char* buf);

// The run list and data size of a system file's unnamed $DATA from its base
// record (record base_number, fixed up), following every $DATA segment in
// VCN order when the record has an attribute list. Extension records are
// read through mft_runs; for the $MFT's own record 0 (mft_runs null)
// through the part of the $MFT mapped so far.
Result<DataRuns> SystemFileDataRuns(ReaderAt& r, std::string_view base_record, uint64_t base_number,
                                    int64_t bytes_per_cluster, int64_t record_size,
                                    const std::vector<Run>* mft_runs);
inline Result<DataRuns> MFTDataRuns(ReaderAt& r, std::string_view record0, int64_t bytes_per_cluster,
                                    int64_t record_size) {
  return SystemFileDataRuns(r, record0, 0, bytes_per_cluster, record_size, nullptr);
}

// Fills buf (len bytes) from the runs in order; sparse runs read as zeros.
// Runs that map fewer than len bytes fail with ErrShortRuns, a source that
// ends before a run's bytes with ErrTruncatedVolume.
Result<void> ReadRuns(ReaderAt& r, const std::vector<Run>& runs, int64_t bytes_per_cluster, char* buf,
                      size_t len);

// Bytes the runs map (sparse ones included), INT64_MAX where that overflows.
int64_t MappedBytes(const std::vector<Run>& runs, int64_t bytes_per_cluster);

// One extent per run covering size bytes (the last one cut to it); fewer
// bytes when the runs end first.
std::vector<Extent> ExtentsFromRuns(const std::vector<Run>& runs, int64_t bytes_per_cluster, int64_t size);

}  // namespace corvid::diskimage
