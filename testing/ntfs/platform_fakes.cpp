/*
 * Serves volume and disk requests from image files, and answers change-journal queries from
 * scripted records. Opening or capturing first logs the call under the mutex, then looks up an
 * image path and hands it to the diskimage openers, so a request for an unknown volume or disk
 * still shows up in the log. The path maps are filled by the constructor and only read afterwards,
 * which is why the lookups take no lock. The journal keeps state and records per volume under a
 * mutex of its own, and a volume has no journal until Set has been called for it.
 */
#include "testing/ntfs/platform_fakes.h"

#include "base/format.h"
#include "sys/files.h"

namespace corvid::testkit::ntfs {

namespace di = diskimage;

Result<std::string> ImageVolumes::VolumePath(std::string_view volume) const {
  auto it = volumes_.find(std::string(volume));
  if (it == volumes_.end()) return Unexpected(Errorf("volume %q: %w", volume, ErrNotExist));
  return it->second;
}

Result<std::string> ImageVolumes::DiskPath(int disk) const {
  auto it = disks_.find(disk);
  if (it == disks_.end()) return Unexpected(Errorf("disk %d: %w", disk, ErrNotExist));
  return it->second;
}

void ImageVolumes::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ImageVolumes::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

Result<di::VolumeSource> ImageVolumes::OpenVolumeVSS(std::string_view volume) {
  Record(Sprintf("OpenVolumeVSS %s", volume));
  CORVID_ASSIGN_OR_RETURN(std::string path, VolumePath(volume));
  return di::OpenVolumeFile(path);
}

Result<di::CaptureSummary> ImageVolumes::CaptureVolume(const Context& ctx, std::string_view volume,
                                                       std::string_view output,
                                                       const di::ProgressFunc& progress) {
  Record(Sprintf("CaptureVolume %s %s", volume, output));
  CORVID_ASSIGN_OR_RETURN(std::string path, VolumePath(volume));
  CORVID_ASSIGN_OR_RETURN(di::VolumeSource src, di::OpenVolumeFile(path));
  CORVID_ASSIGN_OR_RETURN(sys::File out, sys::File::Create(output, 0600));
  CORVID_TRY(src.StreamImage(ctx, out, progress));
  // Closing is checked like the writes, so an error reported only at close fails the capture
  // instead of returning a summary.
  CORVID_TRY(out.Close());
  di::CaptureSummary s;
  s.Volume = std::string(volume);
  s.VolumeSize = src.VolumeSize();
  s.ClusterSize = src.Alloc()->BytesPerCluster;
  s.UsedBytes = src.UsedBytes();
  CORVID_TRY(src.Close());
  return s;
}

Result<di::DiskSource> ImageVolumes::OpenPhysicalDisk(int disk) {
  Record(Sprintf("OpenPhysicalDisk %d", disk));
  CORVID_ASSIGN_OR_RETURN(std::string path, DiskPath(disk));
  return di::OpenDiskFile(path);
}

Result<di::DiskSource> ImageVolumes::OpenPhysicalDiskVSS(int disk, const std::vector<int>& partitions) {
  std::vector<std::string> parts;
  for (int p : partitions) parts.push_back(std::to_string(p));
  Record(Sprintf("OpenPhysicalDiskVSS %d %v", disk, parts));
  CORVID_ASSIGN_OR_RETURN(std::string path, DiskPath(disk));
  return di::OpenDiskFile(path);
}

void ScriptedJournal::Set(const std::string& volume, usn::State state, std::vector<Entry> entries) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever was scripted for the volume. State and records change under one lock, so a
  // scan cannot pair a new state with old records.
  volumes_[volume] = Volume{state, std::move(entries)};
}

Result<usn::State> ScriptedJournal::Query(std::string_view volume) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return Unexpected(Errorf("volume %q has no change journal", volume));
  return it->second.state;
}

Result<std::vector<usn::Change>> ScriptedJournal::ScanSince(std::string_view volume, uint64_t journal_id,
                                                            int64_t from, int64_t max_records) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return Unexpected(Errorf("volume %q has no change journal", volume));
  const Volume& v = it->second;
  // The id is compared before the range, because a USN only has meaning within the journal that
  // issued it.
  if (journal_id != v.state.JournalID) {
    return Unexpected(Errorf("journal of %q was recreated (id %d, asked for %d)", volume, v.state.JournalID, journal_id));
  }
  if (from < v.state.LowestValidUSN) {
    return Unexpected(Errorf("journal of %q no longer holds USN %d (oldest %d)", volume, from, v.state.LowestValidUSN));
  }
  std::vector<usn::Change> out;
  for (const Entry& e : v.entries) {
    // The start is inclusive and skipped records do not count towards the limit: with records at
    // 10, 20 and 30, from 20 and max_records 1 return just the one at 20.
    if (e.USN < from) continue;
    if (static_cast<int64_t>(out.size()) >= max_records) break;
    out.push_back(e.Change);
  }
  return out;
}

}  // namespace corvid::testkit::ntfs
