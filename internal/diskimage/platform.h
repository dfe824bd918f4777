// Live volumes and disks: reached through volume snapshots and raw disk
// access, which only Windows offers. On this Linux build every opener ends
// at once with its fixed message and acquires nothing; callers reach them
// through LiveVolumes, so tests (and tools) can serve image files instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diskimage/volume.h"

namespace corvid::diskimage {

// The operating system this build runs on, as the messages name it.
inline constexpr std::string_view kBuildOS = "linux";

// The causes of the openers' errors, so callers can tell "not on this
// platform" from a real failure with Is().
inline const Error ErrVolumeBackupUnsupported =
    Error("disk-image backup is only supported on Windows (current OS: linux)");
inline const Error ErrWholeDiskUnsupported = Error("Ganze-Platte-Sicherung wird nur unter Windows unterstützt");

// What a capture of a live volume into an image file did.
struct CaptureSummary {
  std::string Volume;
  int64_t VolumeSize = 0;
  int64_t ClusterSize = 0;
  int64_t UsedBytes = 0;
};

// The platform's way to live volumes and disks.
class LiveVolumes {
 public:
  virtual ~LiveVolumes() = default;
  // A volume (drive letter or volume name) through a fresh snapshot.
  virtual Result<VolumeSource> OpenVolumeVSS(std::string_view volume) = 0;
  // Writes an image of the volume to output (see StreamImage).
  virtual Result<CaptureSummary> CaptureVolume(const Context& ctx, std::string_view volume, std::string_view output,
                                               const ProgressFunc& progress) = 0;
  virtual Result<DiskSource> OpenPhysicalDisk(int disk) = 0;
  // The disk with its chosen partitions (empty: all) through snapshots.
  virtual Result<DiskSource> OpenPhysicalDiskVSS(int disk, const std::vector<int>& partitions) = 0;
};

// This build's openers: the stubs.
LiveVolumes& PlatformVolumes();

// The same operations on PlatformVolumes().
Result<VolumeSource> OpenVolumeVSS(std::string_view volume);
Result<CaptureSummary> CaptureVolume(const Context& ctx, std::string_view volume, std::string_view output,
                                     const ProgressFunc& progress);
Result<DiskSource> OpenPhysicalDisk(int disk);
Result<DiskSource> OpenPhysicalDiskVSS(int disk, const std::vector<int>& partitions);

}  // namespace corvid::diskimage
