// Pieces the restores that write images and files into a folder share: the
// folder itself, the free-space check before an image is written, what the
// job log or the console says of an image output, the writer that reports
// a restore's progress as its bytes go out, and a free name beside a file
// that must not be replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "engine/jobkit.h"
#include "engine/progressbus.h"
#include "sys/files.h"
#include "sys/imageoutput.h"

namespace corvid::engine {

// The bytes a writer may still fill on the file system holding path.
using RoomFunc = std::function<Result<uint64_t>(std::string_view path)>;

// Refuses to write need bytes into folder when the file system holding it
// has room for less than need + 5 % + 64 MiB: "nicht genug freier Speicher
// am Ziel: benötigt ca. %.1f GiB, verfügbar %.1f GiB". No check (and no
// error) for need 0, an empty folder, or a file system that cannot be
// asked. The margin saturates, so a size from a damaged index is refused
// rather than wrapped round to a small one.
Result<void> ensureFreeSpace(const RoomFunc& room, const std::string& folder, uint64_t need);
// The same with the room the kit gives (sys::RoomToWrite, the figure the
// image writer counts too), made only where the folder's file system is
// known to write a file's blocks over in place (sys::OverwritesInPlace):
// elsewhere (btrfs, ZFS, overlayfs, NFS, SMB, FUSE, the unknown) free
// space says nothing of whether an image of a given raw size fits, and the
// image's writer keeps what was there if it does not.
Result<void> ensureFreeSpace(JobKit& kit, const std::string& folder, uint64_t need);

// The folder a restore writes names of its own into: target as the
// operator named it, made with mode where missing (sys::OpenOutputFolder:
// links followed as the kernel would, but not another user's in a shared
// sticky folder), and refused when it leads into a system folder
// (SafeRestoreTarget judges every folder made and the one reached).
Result<sys::File> openRestoreFolder(const std::string& target, mode_t mode);

// The line that tells the job log or the console that out is written in
// place, and why ("Hinweis: … wird an Ort und Stelle überschrieben …");
// empty when it is not.
std::string inPlaceNote(const sys::ImageOutput& out);

// Refuses a block device that holds fewer than size bytes before anything
// is written to it: "%s: das Gerät fasst %d Bytes, das Abbild hat %d".
Result<void> checkDeviceFits(const sys::ImageOutput& out, uint64_t size);

// Passes a restore's bytes on to w and reports them as the progress of job
// job_id ("restore", done of total): on the first write, then at most every
// 300 ms, and once more, whole, from finish. One task uses it.
class restoreProgressWriter final : public Writer {
 public:
  using SendFunc = std::function<void(const Progress&)>;
  using ClockFunc = std::function<Clock::time_point()>;

  restoreProgressWriter(Writer& w, std::string job_id, uint64_t total, SendFunc send, ClockFunc clock);

  Result<void> Write(std::string_view data) override;
  // Sends one progress record of what is done now.
  void emit();
  // Counts everything as done and reports it, whatever the throttle says;
  // called once the last byte is out, before anything follows the image.
  void finish();
  uint64_t done() const { return done_; }

 private:
  Writer& w_;
  const std::string jobID_;
  uint64_t done_ = 0;
  const uint64_t total_;
  const SendFunc send_;
  const ClockFunc clock_;
  const Clock::time_point started_;
  bool emitted_ = false;  // nothing sent yet: the first write reports at once
  Clock::time_point lastEmit_{};
};

// A progress writer that reports through the kit's bus and clock.
restoreProgressWriter newRestoreProgress(JobKit& kit, Writer& w, const std::string& job_id, uint64_t total);

// Most names uniqueRestorePath tries before it gives up.
inline constexpr int kMaxRestoreNameTries = 10000;

// A name beside path that nothing (not even a dangling symbolic link)
// holds: "bericht.docx" gives "bericht (wiederhergestellt).docx", then
// "bericht (wiederhergestellt 2).docx" and so on. Gives up with an error
// when a name cannot be looked up for another reason than its absence
// (one that has grown too long, say), or after kMaxRestoreNameTries names.
Result<std::string> uniqueRestorePath(const std::string& path);

}  // namespace corvid::engine
