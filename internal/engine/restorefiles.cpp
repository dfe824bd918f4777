// Folders, free space, image outputs, progress and free names of the
// restores into folders.
#include "engine/restorefiles.h"

#include <errno.h>
#include <sys/stat.h>

#include <limits>

#include "base/format.h"

namespace corvid::engine {

namespace {

// Checks and reporting around restores that write images and files into a folder. The JobKit
// overload of ensureFreeSpace first decides whether free space means anything for the folder, then
// leaves the arithmetic to the RoomFunc overload; checkDeviceFits compares exact sizes for a
// device instead. restoreProgressWriter stands in front of the real writer: Write passes the bytes
// on and counts them, the clock decides when emit sends a record, and finish closes the count.
// Failures come back as Result errors, so the caller has to check before it goes on.
constexpr uint64_t kSpaceMargin = 64ull << 20;
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// Tests a against the distance from b to the maximum, so the check itself cannot overflow; a sum
// that would wrap becomes the largest value instead.
uint64_t saturatingSum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

Result<void> ensureFreeSpace(const RoomFunc& room, const std::string& folder, uint64_t need) {
  if (need == 0 || folder.empty()) return {};
  auto available = room(folder);
  if (!available) return {};
  // For a need of 10 GiB this is 10 + 0.5 + 0.0625 = 10.5625 GiB. The message below names the bare
  // need, so a refusal may show slightly more available than needed.
  const uint64_t wanted = saturatingSum(saturatingSum(need, need / 20), kSpaceMargin);
  if (*available < wanted) {
    return Unexpected(Errorf("nicht genug freier Speicher am Ziel: benötigt ca. %.1f GiB, verfügbar %.1f GiB",
                             static_cast<double>(need) / kBytesPerGiB, static_cast<double>(*available) / kBytesPerGiB));
  }
  return {};
}

Result<sys::File> openRestoreFolder(const std::string& target, mode_t mode) {
  return sys::OpenOutputFolder(
      target, {.create_mode = mode, .accept = [](const std::string& place) { return SafeRestoreTarget(place); }});
}

std::string inPlaceNote(const sys::ImageOutput& out) {
  // The switch has no default: each case either returns or sets the reason, and a new enumerator
  // needs a case here because the text below prints it with %s.
  const char* why = nullptr;
  switch (out.in_place()) {
    case sys::ImageOutput::InPlace::kNo:
      return "";
    case sys::ImageOutput::InPlace::kNoNewFile:
    case sys::ImageOutput::InPlace::kOwner:
      why = "daneben lässt sich keine neue Datei mit Besitzer und Rechten der alten anlegen";
      break;
    case sys::ImageOutput::InPlace::kNoRoom:
      why = "für eine zweite Kopie daneben reicht der Platz nicht";
      break;
    case sys::ImageOutput::InPlace::kHardLinks:
      why = "die Datei hat weitere Namen, die das Abbild ebenso zeigen";
      break;
    case sys::ImageOutput::InPlace::kDescriptor:
      why = "sie ist nur über einen offenen Deskriptor benannt";
      break;
  }
  return Sprintf("Hinweis: %s wird an Ort und Stelle überschrieben (%s); bricht der Vorgang ab, bleibt die Datei "
                 "unvollständig",
                 out.path(), why);
}

Result<void> checkDeviceFits(const sys::ImageOutput& out, uint64_t size) {
  // An exact fit passes. Size 0 and an output without a device size skip the comparison.
  if (auto dev = out.DeviceSize(); dev && size > 0 && *dev < size) {
    return Unexpected(Errorf("%s: das Gerät fasst %d Bytes, das Abbild hat %d", out.path(), *dev, size));
  }
  return {};
}

Result<void> ensureFreeSpace(JobKit& kit, const std::string& folder, uint64_t need) {
  // Where a byte written need not take a byte (a compressing, copy-on-write
  // file system, or what lies below overlayfs or a network share) the raw
  // size says nothing: a thin image far larger than the free space fits
  // there, and a new file that does not goes, leaving what was there.
  if (!folder.empty() && !sys::OverwritesInPlace(folder)) return {};
  return ensureFreeSpace([&kit](std::string_view path) { return kit.roomToWrite(path); }, folder, need);
}

// The start time is read through clock_, which works because members are initialised in
// declaration order and clock_ is declared before started_.
restoreProgressWriter::restoreProgressWriter(Writer& w, std::string job_id, uint64_t total, SendFunc send,
                                             ClockFunc clock)
    : w_(w),
      jobID_(std::move(job_id)),
      total_(total),
      send_(std::move(send)),
      clock_(std::move(clock)),
      started_(clock_()) {}

Result<void> restoreProgressWriter::Write(std::string_view data) {
  Result<void> r = w_.Write(data);
  // Bytes of a failed write are not counted, though a record with the old count may still go out
  // before the error is returned.
  if (r) done_ += data.size();
  const Clock::time_point now = clock_();
  if (!emitted_ || now - lastEmit_ >= std::chrono::milliseconds(300)) {
    emitted_ = true;
    lastEmit_ = now;
    emit();
  }
  return r;
}

void restoreProgressWriter::emit() {
  Progress p;
  p.JobID = jobID_;
  p.Type = "restore";
  p.BytesDone = done_;
  p.TotalBytes = total_;
  if (total_ > 0) {
    p.PercentDone = static_cast<double>(done_) / static_cast<double>(total_);
    // Needs some progress to derive a rate, and done below total so the unsigned subtraction
    // cannot wrap. 100 of 400 bytes after 5 s make 20 bytes/s, which leaves 300 / 20 = 15 s.
    if (done_ > 0 && done_ < total_) {
      const double elapsed = std::chrono::duration<double>(clock_() - started_).count();
      const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
      if (rate > 0) p.SecondsLeft = static_cast<uint64_t>(static_cast<double>(total_ - done_) / rate);
    }
  }
  if (send_) send_(p);
}

void restoreProgressWriter::finish() {
  done_ = total_;
  emit();
}

// Both lambdas hold the kit by reference and the result holds w by reference, so both must outlive
// the returned writer.
restoreProgressWriter newRestoreProgress(JobKit& kit, Writer& w, const std::string& job_id, uint64_t total) {
  return restoreProgressWriter(
      w, job_id, total, [&kit](const Progress& p) { kit.progress(p); }, [&kit] { return kit.clock(); });
}

Result<std::string> uniqueRestorePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder and does not split the name: "a.b/file" has no
  // extension. "x.tar.gz" splits at its last dot and gives "x.tar (wiederhergestellt).gz".
  const size_t split = dot != std::string::npos && dot >= start ? dot : path.size();
  const std::string stem = path.substr(0, split);
  const std::string ext = path.substr(split);
  for (int n = 1; n <= kMaxRestoreNameTries; ++n) {
    const std::string candidate =
        n == 1 ? stem + " (wiederhergestellt)" + ext : Sprintf("%s (wiederhergestellt %d)%s", stem, n, ext);
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as a taken name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    return Unexpected(Errorf("kein freier Name neben %s: %w", path, SysError("lstat", candidate, errno)));
  }
  return Unexpected(Errorf("kein freier Name neben %s nach %d Versuchen", path, kMaxRestoreNameTries));
}

}  // namespace corvid::engine
