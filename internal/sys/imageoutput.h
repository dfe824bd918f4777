// Where restored and captured images go: one writer for every image
// restore and disk capture, whatever the output is (a new file, a file to
// replace, a file that can only be written in place, a device, a pipe, a
// FIFO or a socket), and the folders that restores write their own names
// into.
//
// Two ways to name an output:
// - A path the operator named whole (OpenNamed) leads where the kernel
//   would take it: links are followed, also a last one (which stays a
//   link).
// - A name the program makes in a folder (OpenIn) is only ever given to a
//   new file of our own, or to a file there that is ours to write: a link,
//   a device node, a FIFO or a socket at that name is replaced, never
//   written through, and so is a file of another user in a folder that
//   others may write, unless that user owns the folder too.
// What other users put where we write is judged as the kernel's four
// protected_* rules (symlinks, hardlinks, fifos, regular) would judge it,
// whatever this machine's settings, on the path as on the name:
// - a link in a sticky folder that everyone may write, neither ours nor
//   the folder owner's, is not followed (at a name we make, no link is);
// - a FIFO or a file in a sticky folder that everyone or its group may
//   write, neither ours nor the folder owner's, is refused at a path the
//   operator named (at a name we make, such a file is replaced);
// - a file with several names in a folder that others may write (its
//   group or everyone, or its owner when that is neither root nor us) is
//   replaced by a new file, never written through, since another user may
//   have linked it to a file elsewhere. In a folder only root and we may
//   write, such a file is written in place, so that every name shows the
//   image.
// A file replaced in a folder that others may write keeps its owner,
// group and mode only where it is the folder owner's and not ours, and a
// replacement never keeps a set-user-ID, set-group-ID or sticky bit; a file
// written in place loses its set-ID bits before the image is written, as
// the kernel takes them from any writer without CAP_FSETID.
// A regular file reached through a descriptor (/proc/self/fd/N, /dev/fd/N,
// /dev/stdout sent into a file) has no name here to replace: it is written
// in place, from its start, and cut to the image.
// The image's size, where known, is judged by the room it needs only on a
// file system known to write a file's blocks over in place (ext2/3/4, XFS,
// tmpfs, FAT, exFAT; sys::OverwritesInPlace), and on every other (btrfs,
// ZFS, bcachefs, overlayfs, NFS, SMB, FUSE, the unknown) only a file that
// must be written in place and holds something is refused, where the image
// is above the free space. In detail: on the first kind an output the
// image cannot fit is refused before anything is written (a new file needs
// the free space; a file written in place the free space and those of its
// own blocks below the image's end that no other file shares, such as an
// XFS reflinked copy's, and where the file system can set the rest aside
// before the first byte it is asked to, see sys/overwrite.h), and a file
// is written in place where no second copy fits beside it. A refusal by
// count opens nothing for writing. The free space is what this writer may fill
// (sys::RoomToWrite: root's reserve counts only on ext2/3/4, less the
// clusters ext4 keeps for itself; a tmpfs without a size limit judges no
// size). On the others the bytes written say nothing of the room taken and
// writing over a file frees nothing first: a file is replaced by a new one
// whatever the size, and if the file system fills, the new file goes and
// the old one stays.
// Nothing is written on the kernel's own file systems (/proc, /sys and
// their kind) but streams and devices reached through /proc/self/fd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "sys/files.h"
#include "sys/overwrite.h"

namespace corvid::sys {

// A FIFO that no process has open for reading, where nothing may wait for
// one (a job of the agent).
inline const Error ErrNoReader = Error("no process reads the FIFO");
// A link that another user put into a sticky folder that everyone may write.
inline const Error ErrLinkNotFollowed =
    Error("a link of another user in a folder that everyone may write: not followed");
// A file of the kernel's own file systems (/proc, /sys, ...).
inline const Error ErrKernelFile = Error("a file of the kernel (/proc, /sys): no image is written there");
// An image of known size that the output's file system cannot hold.
inline const Error ErrNoRoom = Error("no room for the image");
// A FIFO or a file of another user in a sticky folder that others may
// write, at a path the operator named: that user could read or change the
// image (the kernel's protected_fifos and protected_regular rules).
inline const Error ErrOthersObject =
    Error("not ours nor the folder owner's, in a sticky folder that others may write: no image is written there");

// The kernel's protected_symlinks rule: a link in a sticky folder that
// everyone may write is followed only when it is the follower's own or the
// folder owner's (a sys::FollowLink).
bool ProtectedSymlinkRule(const struct stat& holder, const struct stat& link);

// The folder at path (named by the operator), reached as the kernel would
// reach it, but under the rule above; missing folders are made with
// create_mode (before the file-creation mask), and below a folder made here
// no link is followed. accept judges each folder's path (links resolved)
// before it is made, and the folder reached: the restore-target guard
// sees where the images really go. Refused on the kernel's file systems.
struct OutputFolder {
  mode_t create_mode = 0755;
  std::function<Result<void>(const std::string& place)> accept{};
};
Result<File> OpenOutputFolder(std::string_view path, const OutputFolder& how);

class ImageOutput final : public Writer {
 public:
  // Why a file is written in place.
  enum class InPlace {
    kNo,
    kNoNewFile,   // no new file can be made beside it (a read-only or locked folder)
    kOwner,       // a new file could not take its owner (a writer that is not root)
    kNoRoom,      // the file system has no room for a second copy
    kHardLinks,   // it has several names, and each is to show the image
    kDescriptor,  // named only through a descriptor: no name to put a new file at
  };

  struct Request {
    mode_t mode = 0666;  // of a new file, before the file-creation mask
    // The image's size when known, judged as above: where a file's
    // replacement would not fit beside it, it is written in place instead,
    // and an output the image cannot fit is refused (ErrNoRoom) before
    // anything is written.
    std::optional<uint64_t> size{};
    // OpenNamed: judges the place the path leads to (links followed)
    // before anything is opened or made there.
    std::function<Result<void>(const std::string& place)> accept{};
    // The context of the operator's command. With one, a FIFO that no
    // process reads yet is waited for, as a plain open would wait
    // (waiting_for_reader is called first), and writing into a stream ends
    // once the context is done, also while it waits for the reader; both
    // end with the context's error, whatever the FIFO's owner and mode.
    // Without one (a job of the agent, which holds the vault's lock and
    // which nothing cancels) such a FIFO is refused at once (ErrNoReader).
    // No other open waits, with or without one: a FIFO swapped in at a
    // name after it was looked at is refused.
    const Context* ctx = nullptr;
    std::function<void()> waiting_for_reader{};
  };

  // The path as the operator named it.
  static Result<ImageOutput> OpenNamed(std::string_view path, const Request& req);
  // name (one name, made by the program) in the open folder dir, whose
  // path shown_dir is.
  static Result<ImageOutput> OpenIn(const File& dir, const std::string& shown_dir, std::string_view name,
                                    const Request& req);

  ImageOutput(ImageOutput&& o) noexcept = default;
  ImageOutput& operator=(ImageOutput&&) = delete;
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;
  ~ImageOutput() override = default;

  Result<void> Write(std::string_view data) override;
  // Where the data goes, for writers that hand its descriptor on (jobs:
  // with a context, a FIFO or pipe opened here is non-blocking, for Write).
  File& file() { return staged_ ? staged_->file() : direct_; }
  // The path as given (OpenIn: the folder's path and the name).
  const std::string& path() const { return path_; }
  InPlace in_place() const { return in_place_; }
  // A block device's size in bytes, so that an image too large for it is
  // refused before anything is written; nullopt for anything else.
  std::optional<uint64_t> DeviceSize() const { return device_size_; }
  // A new file takes its name (a replacing one with the old file's owner,
  // group and mode where it keeps them, without set-ID or sticky bits,
  // flushed first, the folder after); a file written in place is cut to
  // what was written and flushed, a device flushed. Dropped without a
  // successful Commit, a new file goes and whatever was at the path stays
  // as it was (written in place or streamed: as far as it was written).
  Result<void> Commit();

 private:
  enum class Kind {
    kNew,      // a new file, named on Commit
    kReplace,  // a new file beside the old one, renamed over it on Commit
    kInPlace,  // the file there, written from its start and cut on Commit
    kDevice,   // a block or character device, written in place
    kStream,   // a pipe, a socket or a FIFO: written as it comes
  };

  ImageOutput() = default;
  Result<void> openExisting(const File& dir, const std::string& name, bool program_made);
  Result<void> openFile(const File& dir, const std::string& name, const struct stat& st, bool program_made);
  Result<void> stage(const File& dir, const std::string& name);
  Result<void> inPlace(const File& dir, const std::string& name, const struct stat& st, InPlace why);
  Result<void> openObject(File object, const std::string& name, bool in_fd_folder);
  Result<File> openFifo(const std::function<Result<File>(int flags)>& open);
  Result<void> writeWithoutWaiting(const File& f) const;
  Result<void> writeStream(std::string_view data);
  Result<void> openFileObject(const File& object, const std::string& name, bool in_fd_folder, const struct stat& st);
  Result<void> checkRoomForNew(int dir_fd) const;
  Result<std::optional<OverwriteNeed>> judgeInPlace(int fd, const struct stat& old, const std::string& shown) const;
  Result<void> refuseOthersObject(const struct stat& folder, const struct stat& st) const;
  Result<void> keepOwner(const struct stat& st, bool must);
  Error noRoomForReplacement(int fd, const Error& err) const;
  Result<UndoAtEnd::Held> holdAgainstEnd() const;

  std::string path_;
  std::string target_;
  Kind kind_ = Kind::kNew;
  InPlace in_place_ = InPlace::kNo;
  mode_t mode_ = 0666;
  std::optional<uint64_t> size_;         // of the image, when known
  std::optional<struct stat> old_;       // kReplace: the file replaced, when it keeps its owner and mode
  std::optional<StagedFile> staged_;     // kNew, kReplace
  std::string name_;                     // kNew, kReplace: the name in the staged file's folder
  File folder_;                          // kNew, kReplace: that folder
  File direct_;                          // kInPlace, kDevice, kStream
  SetAside set_aside_;                   // kInPlace: room the file system set aside for the image
  std::optional<uint64_t> device_size_;  // kDevice: a block device
  bool committed_ = false;
  std::optional<Context> ctx_;               // Request::ctx
  std::function<void()> waiting_for_reader_;  // Request::waiting_for_reader
};

}  // namespace corvid::sys
