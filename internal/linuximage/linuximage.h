// Linux block devices for raw image backups: the listing of disks,
// partitions and logical volumes, reading a device (directly or from a
// short-lived LVM snapshot, so the image stays consistent while the volume is
// in use), and opening an unmounted device as the target of an image restore.
//
// The tools (lsblk, blockdev, lvs, lvcreate, lvremove) are looked up on the
// search path and started with argument lists, never through a shell. Only
// block devices are accepted, and a device path is checked before it reaches
// any tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "json/json.h"
#include "sys/files.h"

namespace corvid::linuximage {

// One device or partition as lsblk lists it.
struct BlockDevice {
  std::string Path{};
  std::string Name{};  // full path form of the NAME column
  int64_t Size = 0;    // bytes
  std::string Type{};  // disk, part, lvm, ...
  std::string Model{};
  std::string FSType{};
  std::string Mountpoint{};  // empty when not mounted
  bool IsLVM = false;

  friend bool operator==(const BlockDevice&, const BlockDevice&) = default;
  static constexpr auto JsonFields() {
    using S = BlockDevice;
    return std::tuple(json::Field("path", &S::Path), json::Field("name", &S::Name), json::Field("size", &S::Size),
                      json::Field("type", &S::Type), json::Field("model", &S::Model),
                      json::Field("fstype", &S::FSType), json::Field("mountpoint", &S::Mountpoint),
                      json::Field("isLvm", &S::IsLVM));
  }
};

// Top-level devices and their direct children in lsblk's order; loop devices
// and entries without a type are left out. 15 s.
Result<std::vector<BlockDevice>> List(const Context& ctx);

struct Options {
  // Where LVM shows its volume groups: a snapshot of vg/lv is read from
  // <DevRoot>/vg/lv_crvsnap. Tests point it at a folder of their own.
  std::string DevRoot = "/dev";
};

// A device (or its LVM snapshot) opened for one sequential read through a
// 4 MiB buffer. Read it to its end, then Cleanup (which also runs on
// destruction): that closes the device and removes the snapshot.
class DeviceReader : public Reader {
 public:
  DeviceReader(sys::File file, int64_t size, std::optional<std::string> snapshot);
  ~DeviceReader() override;
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  int64_t Size() const { return size_; }
  // What is read: the device itself or the snapshot's device.
  const std::string& SourcePath() const { return file_.path(); }
  // Closes the device file; the snapshot stays until Cleanup.
  void Close();
  // Closes the file and removes the snapshot (lvremove -f), once. A removal
  // that fails leaves the snapshot without a message.
  void Cleanup();

 private:
  sys::File file_;
  int64_t size_;
  std::optional<std::string> snapshot_;  // "vg/name" while it exists
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Opens a block device for an image backup. With `snapshot` the device must
// be an LVM logical volume; a snapshot "<lv>_crvsnap" is made and read
// instead. Without it, a mounted device is read all the same after a warning
// to log (may be null). A failed Open leaves no snapshot behind.
Result<std::unique_ptr<DeviceReader>> Open(const Context& ctx, std::string_view device, bool snapshot, Writer* log,
                                           const Options& opts = {});

// An unmounted block device opened exclusively for writing an image back.
class DeviceWriter : public Writer {
 public:
  DeviceWriter(sys::File file, int64_t size) : file_(std::move(file)), size_(size) {}
  Result<void> Write(std::string_view data) override { return file_.Write(data); }
  int64_t Size() const { return size_; }
  const std::string& Path() const { return file_.path(); }
  // For a writer of its own (another program) to write the device directly.
  int fd() const { return file_.fd(); }
  // Flushes the written blocks to the device and closes it; success means
  // the image is on the device.
  Result<void> Close();

 private:
  sys::File file_;
  int64_t size_;
};

// Refuses anything but a block device, and a device that is mounted (or one
// of whose partitions or stacked devices is), or whose mount state cannot be
// checked. The open is exclusive, so a device that the kernel holds (mounted,
// in use by LVM or device-mapper) is refused as well.
Result<std::unique_ptr<DeviceWriter>> OpenForWrite(const Context& ctx, std::string_view device);

}  // namespace corvid::linuximage
