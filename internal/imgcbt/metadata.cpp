/*
 * Walks the low-numbered MFT records and gathers the byte extents of the volume's metadata files
 * in one flat list. isSystemFile picks the records by number, base record or parent folder; the
 * attribute walker and run-list parser then turn their non-resident attributes into extents.
 */
#include "imgcbt/metadata.h"

#include <algorithm>
#include <cstdint>

namespace corvid::imgcbt {

namespace {

bool isSystemFile(uint64_t record, const diskimage::MFTInfo& info) {
  if (record < kFirstUserRecord) return true;
  // Extension records carry attributes of their base record's file.
  uint64_t base = info.BaseRef & 0xFFFFFFFFFFFFull;
  // The whole reference is tested, not the masked number: an extension of record 0 with sequence 1
  // has BaseRef 0x0001000000000000, which masks to 0 yet is a real base.
  if (info.BaseRef != 0) return base < kFirstUserRecord;
  return info.Parent == kExtendRecord;
}

}  // namespace

std::vector<diskimage::Extent> systemFileExtents(const diskimage::NTFSReader& reader) {
  std::vector<diskimage::Extent> out;
  const int64_t bpc = reader.BytesPerCluster();
  // A negative count would become a huge unsigned number, so it is clamped to 0 first.
  const uint64_t records = static_cast<uint64_t>(std::max<int64_t>(reader.MFTRecords(), 0));
  for (uint64_t i = 0; i < std::min(records, kSystemScanRecords); ++i) {
    auto rec = reader.Record(i);
    if (!rec) continue;
    diskimage::MFTInfo info = diskimage::ParseInfo(*rec);
    if (!info.InUse || !isSystemFile(i, info)) continue;
    diskimage::AttributeWalker walk(*rec);
    while (auto attr = walk.Next()) {
      if (!attr->NonResident()) continue;
      auto list = attr->RunList();
      if (!list) continue;
      auto runs = diskimage::ParseRunList(*list);
      if (!runs) continue;
      for (const auto& e : diskimage::ExtentsFromRuns(*runs, bpc, INT64_MAX)) {
        if (e.Off >= 0 && e.Len > 0) out.push_back(e);
      }
    }
  }
  return out;
}

}  // namespace corvid::imgcbt
