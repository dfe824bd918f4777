// The bodies of the NTFS fuzz targets, shared by the libFuzzer programs in
// fuzz/ and the corpus replay test of the diskimage module, so the seed
// corpus also runs under the g++ sanitizer build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "diskimage/alloc.h"
#include "diskimage/ntfs.h"
#include "diskimage/ntfsrecord.h"

namespace corvid::testkit::ntfs {

// One record: fix-ups, then everything that parses a record.
inline void FuzzRecord(std::string_view data) {
  std::string rec(data);
  if (!diskimage::ApplyFixup(rec.data(), rec.size())) return;
  (void)diskimage::ParseInfo(rec);
  (void)diskimage::FirstDataRuns(rec);
  diskimage::AttributeWalker walk(rec);
  while (auto a = walk.Next()) {
    (void)a->Value();
    (void)a->LowestVCN();
    (void)a->InitializedSize();
    if (auto runs = a->RunList()) (void)diskimage::ParseRunList(*runs);
  }
}

inline void FuzzRunList(std::string_view data) {
  auto runs = diskimage::ParseRunList(data);
  if (!runs) return;
  for (const auto& r : *runs) {
    if (r.Length < 0 || r.Length > diskimage::kMaxClusterNumber) std::abort();
    if (!r.Sparse() && r.LCN > diskimage::kMaxClusterNumber) std::abort();
  }
  (void)diskimage::ExtentsFromRuns(*runs, 4096, INT64_MAX);
}

// A volume from a compact input: its first 512 bytes are the boot sector,
// the rest lies where the boot sector puts the $MFT. Everything between
// reads as zeros; the volume ends after the $MFT bytes.
class CompactVolume : public diskimage::ReaderAt {
 public:
  explicit CompactVolume(std::string_view data) : data_(data) {
    if (data_.size() < 512) data_.resize(512, '\0');
    diskimage::BootSector bs = diskimage::ParseBootSector(data_.substr(0, 512));
    int64_t off = 0;
    if (bs.GeometryValid() && bs.MFTCluster < (uint64_t{1} << 40)) off = static_cast<int64_t>(bs.MFTCluster) * bs.BytesPerCluster;
    mft_off_ = std::max<int64_t>(off, 512);
    size_ = mft_off_ + static_cast<int64_t>(data_.size() - 512);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off < 0 || off >= size_) return size_t{0};
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
    for (size_t i = 0; i < take;) {
      int64_t p = off + static_cast<int64_t>(i);
      if (p < 512) {
        size_t k = std::min<size_t>(take - i, static_cast<size_t>(512 - p));
        std::memcpy(buf + i, data_.data() + p, k);
        i += k;
      } else if (p < mft_off_) {
        size_t k = std::min<size_t>(take - i, static_cast<size_t>(mft_off_ - p));
        std::memset(buf + i, 0, k);
        i += k;
      } else {
        size_t k = take - i;
        std::memcpy(buf + i, data_.data() + 512 + (p - mft_off_), k);
        i += k;
      }
    }
    return take;
  }

 private:
  std::string data_;
  int64_t mft_off_ = 512;
  int64_t size_ = 512;
};

// Stops extraction of absurd sizes.
class CappedSink : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    written_ += data.size();
    if (written_ > (1u << 20)) return Unexpected(Error("enough"));
    return {};
  }

 private:
  size_t written_ = 0;
};

inline void FuzzVolume(std::string_view data) {
  auto source = std::make_shared<CompactVolume>(data);
  if (auto m = diskimage::ReadNTFSAllocationMap(*source)) {
    if (m->Bitmap().size() != static_cast<size_t>((m->ClusterCount + 7) / 8)) std::abort();
  }
  auto r = diskimage::OpenNTFS(source);
  if (!r) return;
  (void)r->MFTExtents();
  auto list = r->List();
  if (!list) return;
  int n = 0;
  for (const auto& e : *list) {
    if (n++ == 16) break;
    (void)r->FileData(e.Ref);
    (void)r->IndexExtents(e.Ref);
    CappedSink sink;
    (void)r->ExtractFile(e.Ref, sink);
  }
}

}  // namespace corvid::testkit::ntfs
