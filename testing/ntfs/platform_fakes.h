// Stand-ins for the platform's live volumes, disks and change journal, so
// the code that backs up live volumes runs here against image files.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diskimage/platform.h"
#include "usn/usn.h"

namespace corvid::testkit::ntfs {

// Live volumes served from image files: a volume name stands for a raw NTFS
// volume image, a disk number for a whole-disk image. Unknown names and
// numbers fail as a missing volume would.
class ImageVolumes : public diskimage::LiveVolumes {
 public:
  ImageVolumes(std::map<std::string, std::string> volumes, std::map<int, std::string> disks)
      : volumes_(std::move(volumes)), disks_(std::move(disks)) {}

  Result<diskimage::VolumeSource> OpenVolumeVSS(std::string_view volume) override;
  // Streams the volume's image into output (created or truncated).
  Result<diskimage::CaptureSummary> CaptureVolume(const Context& ctx, std::string_view volume,
                                                  std::string_view output,
                                                  const diskimage::ProgressFunc& progress) override;
  Result<diskimage::DiskSource> OpenPhysicalDisk(int disk) override;
  // The partition choice is recorded, not applied: the whole disk opens.
  Result<diskimage::DiskSource> OpenPhysicalDiskVSS(int disk, const std::vector<int>& partitions) override;

  // Every call so far, as "OpenVolumeVSS C:", "OpenPhysicalDiskVSS 1 [2 3]"...
  std::vector<std::string> Calls() const;

 private:
  Result<std::string> VolumePath(std::string_view volume) const;
  Result<std::string> DiskPath(int disk) const;
  void Record(std::string call);

  std::map<std::string, std::string> volumes_;
  std::map<int, std::string> disks_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A change journal scripted per volume: its state and its records in USN
// order. ScanSince fails as the platform's would when the journal id no
// longer matches or the start lies before the oldest record kept.
class ScriptedJournal : public usn::Journal {
 public:
  struct Entry {
    int64_t USN = 0;
    usn::Change Change;
  };
  void Set(const std::string& volume, usn::State state, std::vector<Entry> entries);

  Result<usn::State> Query(std::string_view volume) override;
  Result<usn::State> QueryEnsure(std::string_view volume) override { return Query(volume); }
  Result<std::vector<usn::Change>> ScanSince(std::string_view volume, uint64_t journal_id, int64_t from,
                                             int64_t max_records) override;

 private:
  struct Volume {
    usn::State state;
    std::vector<Entry> entries;
  };
  std::mutex mu_;
  std::map<std::string, Volume, std::less<>> volumes_;
};

}  // namespace corvid::testkit::ntfs
