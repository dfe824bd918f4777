/*
 * Answers requests to open or capture live volumes and disks with a fixed "unsupported" error. The
 * free functions pass their arguments to the one LiveVolumes object that PlatformVolumes returns,
 * so callers get the same result through either way.
 */
#include "diskimage/platform.h"

namespace corvid::diskimage {
namespace {

// No volume snapshots and no raw disks on this platform: each answer is the
// fixed message, without looking at the arguments or touching anything.
class Stubs : public LiveVolumes {
 public:
  Result<VolumeSource> OpenVolumeVSS(std::string_view) override { return Unexpected(ErrVolumeBackupUnsupported); }
  Result<CaptureSummary> CaptureVolume(const Context&, std::string_view, std::string_view,
                                       const ProgressFunc&) override {
    return Unexpected(ErrVolumeBackupUnsupported);
  }
  Result<DiskSource> OpenPhysicalDisk(int) override { return Unexpected(ErrWholeDiskUnsupported); }
  Result<DiskSource> OpenPhysicalDiskVSS(int, const std::vector<int>&) override {
    return Unexpected(ErrWholeDiskUnsupported);
  }
};

}  // namespace

// The object is created on the first call, once even with several threads, and the reference stays
// valid until static objects are destroyed at exit. It has no data members, so calls share no
// state.
LiveVolumes& PlatformVolumes() {
  static Stubs stubs;
  return stubs;
}

Result<VolumeSource> OpenVolumeVSS(std::string_view volume) { return PlatformVolumes().OpenVolumeVSS(volume); }

Result<CaptureSummary> CaptureVolume(const Context& ctx, std::string_view volume, std::string_view output,
                                     const ProgressFunc& progress) {
  return PlatformVolumes().CaptureVolume(ctx, volume, output, progress);
}

Result<DiskSource> OpenPhysicalDisk(int disk) { return PlatformVolumes().OpenPhysicalDisk(disk); }

Result<DiskSource> OpenPhysicalDiskVSS(int disk, const std::vector<int>& partitions) {
  return PlatformVolumes().OpenPhysicalDiskVSS(disk, partitions);
}

}  // namespace corvid::diskimage
