// The bodies of the GPT and listing fuzz targets, shared by the libFuzzer
// programs in fuzz/ and the corpus replay test of the diskimage module.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/utf8.h"
#include "diskimage/gpt.h"
#include "diskimage/gzipstream.h"
#include "diskimage/listing.h"
#include "testing/ntfs/ntfs_fuzz.h"

namespace corvid::testkit::ntfs {

// A partition table from arbitrary disk bytes: bounded work, names that are
// valid text, labels without control characters.
inline void FuzzGPT(std::string_view data) {
  auto disk = std::make_shared<diskimage::BytesReaderAt>(std::string(data));
  for (int64_t sector : {0, 512, 4096, 100}) {
    auto g = diskimage::ParseGPT(*disk, sector);
    if (!g) continue;
    if (g->Partitions.size() > diskimage::kMaxGPTEntries) std::abort();
    int last = -1;
    for (const auto& p : g->Partitions) {
      if (p.Index <= last || !Utf8Valid(p.Name)) std::abort();
      last = p.Index;
      (void)p.StartBytes(sector > 0 ? sector : 512);
      (void)p.LenBytes(sector > 0 ? sector : 512);
    }
  }
  auto vols = diskimage::WholeDiskNTFSVolumes(disk, 512);
  if (!vols) return;
  for (const auto& v : *vols) {
    for (char c : v.Label) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    (void)v.Reader.MFTExtents();
  }
}

// What a listing that was read must satisfy: its data fits its sizes,
// entries found impossible carry no data, and it is written and read back
// unchanged (impossible entries as plain unreadable ones); extraction stays
// bounded and fails for impossible entries.
inline void CheckListing(const diskimage::Listing& l, const diskimage::ListingLimits& limits) {
  diskimage::Listing want = l;
  for (auto& e : want.Entries) {
    int64_t total = static_cast<int64_t>(e.Resident.size());
    for (const auto& x : e.Extents) {
      if (x.Len < 0 || x.Off < -1) std::abort();
      total += x.Len;
    }
    if (total > (e.Size > 0 ? e.Size : 0)) std::abort();
    if (!e.Invalid.empty() && (total != 0 || !e.Extents.empty() || !e.Unreadable)) std::abort();
    e.Invalid.clear();
  }
  StringWriter stored;
  if (!l.WriteGzip(stored)) std::abort();
  StringReader in(stored.str());
  auto back = diskimage::ReadListing(in, limits);
  if (!back || !(*back == want)) std::abort();
  diskimage::BytesReaderAt image(std::string(1 << 16, '\x5A'));
  CappedSink sink;  // one budget for all: zero ranges can be huge
  int n = 0;
  for (const auto& e : l.Entries) {
    if (n++ == 16) break;
    auto ok = e.ExtractFromImage(image, sink);
    if (ok && !e.Invalid.empty()) std::abort();
  }
}

// Arbitrary bytes as a stored listing, and (so the parser sees the fuzzer's
// bytes) as the JSON text inside a gzip stream.
inline void FuzzListing(std::string_view data) {
  diskimage::ListingLimits limits;
  limits.MaxDocumentBytes = 16 << 20;
  limits.MaxTextBytes = 64 << 10;
  limits.MaxExtents = 4096;
  limits.MaxEntries = 100000;
  {
    StringReader in{std::string(data)};
    auto l = diskimage::ReadListing(in, limits);
    if (l) CheckListing(*l, limits);
  }
  if (data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b') return;
  StringWriter gz;
  {
    auto w = diskimage::GzipWriter::Open(gz, 1);
    if (!w || !(*w)->Write(data) || !(*w)->Close()) std::abort();
  }
  StringReader in(gz.str());
  auto l = diskimage::ReadListing(in, limits);
  if (l) CheckListing(*l, limits);
}

}  // namespace corvid::testkit::ntfs
