// Reaching folders so that nothing planted on the way can redirect a write:
// every folder is entered one name at a time with openat and O_NOFOLLOW from
// a folder already open, so a symbolic link where a folder belongs is never
// followed unless the caller's rule trusts it, and a folder swapped after it
// was entered cannot change where the descriptor leads. And the place a path
// names for the kernel, for checks made before anything is created there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/files.h"

namespace corvid::sys {

// The folder name inside the open folder dir_fd, entered without following
// a link (ELOOP for a link, ENOTDIR for anything else that is no folder).
// With create_mode other than 0 a missing folder is made first (mode before
// umask), and the folder is one to write into: on a mount that resolves by
// path (MountResolvingByPath) neither dir_fd nor the folder entered may be
// another user's (RefuseOthersFolderByPath), dir_fd judged before anything
// is made in it; one made here and refused is removed again while empty.
// shown names the folder in errors.
Result<File> OpenDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown);

// A folder entered by OpenDirAt's rules, and how it came to be there.
struct EnteredDir {
  File dir;
  // This call made it: its mkdirat succeeded and the name was entered right
  // after, without following a link. Whether something was put in its
  // place in between is the holder's to judge (who may rename there).
  bool made = false;
};
// OpenDirAt, telling also whether the folder was made by this call.
Result<EnteredDir> EnterDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown);

// Where a FUSE daemon passes another folder through (bindfs, mergerfs,
// sshfs), it resolves every request by path: an open descriptor pins
// nothing there. Whoever may rename in the tree it shows can swap a folder
// for another, or for a link to anywhere, in that tree, and neither the
// kernel nor the daemon learns of it. The mount point of the file system
// that holds the open file fd where that is so: a FUSE mount that no block
// device backs (its device is an anonymous one); nullopt elsewhere,
// including FUSE on a block device (ntfs-3g, fuseblk), which has no other
// tree beneath.
Result<std::optional<std::string>> MountResolvingByPath(int fd);

// Test seam: the file system of device dev is judged to resolve by path
// (true) or not (false) whatever the kernel says; nullopt: as the kernel
// says. So a FUSE view stands in for NFS (false). For tests only.
void SetResolvesByPathForTesting(dev_t dev, std::optional<bool> judged);

// Another user's folder (one that another user owns or may write, as the
// mount shows it) on a mount that resolves by path.
inline const Error ErrOthersFolderByPath =
    Error("another user's folder on a mount that resolves by path: nothing is restored there");

// A folder on a FUSE mount whose daemon a user other than root and the
// running user started: that daemon decides what every name there leads
// to, whatever the folders show (her own tree shown as root's folders).
inline const Error ErrOthersFuseMount =
    Error("a FUSE mount that another user started: nothing is restored there");

// Refuses the open folder dir (shown names it) as a place to write into:
// on any FUSE mount of a daemon on this machine (fuse, fuseblk; not
// virtiofs, which a VM's host serves) that a user other than root and the
// running user started (the "user_id=" the kernel keeps among the mount's
// own options), or where the table does not tell who started it,
// ErrOthersFuseMount, naming the folder, the mount and that user; on a
// mount that resolves by path, where another user owns or may write it as
// the mount shows it (OthersMayWrite), ErrOthersFolderByPath, naming the
// folder, its owner and mode, and the mount, and saying what works
// instead. Nothing elsewhere.
Result<void> RefuseOthersFolderByPath(int dir, std::string_view shown);

// The same for the folder a writer that works by path (restic) writes
// into for path: path where it exists, else the nearest folder above it
// that does (where it would make the rest), links followed.
Result<void> RefuseOthersFolderByPathAt(std::string_view path);

// The same for the folder at path alone, as a writer that works by path
// reaches it (links followed): whether one stood there to be judged
// (false: nothing, or no folder, which the writer makes or meets itself).
Result<bool> RefuseOthersFolderByPathIfThere(std::string_view path);

// Whether a writer that works by path (restic) into path may meet, below
// it, a folder that RefuseOthersFolderByPath refuses although the folder
// it writes into passes: where that folder (path, or the nearest one above
// it that exists) is on a mount that resolves by path, or a FUSE mount
// lies at or below the place path leads to (links resolved). Elsewhere the
// rule lets every folder below pass unseen.
Result<bool> FoldersBelowNeedJudging(std::string_view path);

// A folder that another user owns or may write, found where a restore
// makes a folder of its own.
inline const Error ErrForeignFolder =
    Error("a folder that another user owns or may write: nothing is restored into it");

// Whether others than root and the running user may write into the folder
// dir (put, move or replace things there): its group or everyone may (an
// ACL that lets another user write shows in the group bits, its mask), or
// it belongs to a user who is neither root nor the running user.
bool OthersMayWrite(const struct stat& dir);

// Whether users other than root and the running user may rename or remove
// what the folder dir holds, by its mode: its group or everyone may write
// it and it is not sticky. Its owner is not counted: where a restore makes
// its own folders, that is the target the operator chose (or a folder the
// restore made), and a file system that shows one owner for everything
// (ntfs-3g, SMB or exFAT mounted with uid=) shows another user there.
bool OthersMayRename(const struct stat& dir);

// A folder that a restore makes by name for itself, made and entered as
// OpenDirAt does (EnterDirAt). One this call made is the restore's own
// where it shows the owner this file system gives what the restore makes:
// the user it makes as (MakingUser), or else what a file made beside it
// shows, in dir_fd, for the purpose (".corvid-owner-" and a random part,
// made exclusively, its owner read through its own descriptor, removed
// again). So a mount that shows one user for everything (SMB, ntfs-3g or
// bindfs with uid= or -u) or nobody for root's (NFS with root_squash)
// keeps the folders made there, at every level, and one that shows
// another owner was put in its place by someone who may rename in dir_fd
// (its owner, whom its mode does not tell), on every file system. That
// one, one made where the owner given cannot be learnt (no file can be
// made beside it: no room, read-only), and one made where others may
// rename what dir_fd holds (OthersMayRename), where a folder put in its
// place cannot be told from it, are judged as one already there is. One
// that stands there already must be safe to write into: root's or the
// running user's, and writable by no one else (OthersMayWrite); otherwise
// ErrForeignFolder, naming the folder (shown), its owner and its mode,
// and for one made here why it was judged so, before anything is written
// there. A folder made here and refused is removed again while the name
// still leads to it and it is empty. Judged on the folder opened, so
// nothing swapped in after the look is written into. On a mount that
// resolves by path, where the folder opened says nothing of what the name
// will lead to, OpenDirAt's rule alone holds: nothing for another user's
// folder there, made or found, and no file is made to learn an owner.
Result<File> OpenOwnDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown);

// Test seam: called right after a missing folder was made and before it is
// entered, with the folder that holds it and its name (nullptr: nothing).
// For tests only.
void SetDirMadeForTesting(std::function<void(int dir_fd, const std::string& name)> seam);

// Test seam: OpenOwnDirAt learns the owner the file system gives what it
// makes from a file with a name, as on a file system that has no files
// without one (no O_TMPFILE). For tests only.
void SetProbeWithNameForTesting(bool named);

// Whether a symbolic link met where a folder belongs may be followed:
// holder is the folder that holds the link, link the link itself.
using FollowLink = std::function<bool(const struct stat& holder, const struct stat& link)>;

// Trusts a link that root owns in a folder that root owns and no one else
// may write to: no other user can have made it or moved it there (system
// links such as /lib -> usr/lib, /var/run -> /run, or a NAS's /home).
bool RootOwnedLink(const struct stat& holder, const struct stat& link);

struct DirWalk {
  // Mode of missing folders made on the way; 0: a missing folder fails.
  // Other than 0, the walk is a writer's: every folder on it is entered
  // under OpenDirAt's rule for mounts that resolve by path.
  mode_t create_mode = 0;
  FollowLink follow;       // the links that may be followed; empty: none
  // Judges the path (links resolved) of each folder before it is made,
  // and (OpenDirPath) of the folder reached; empty: every place will do.
  std::function<Result<void>(const std::string& place)> accept{};
  // The error a link that `follow` refuses ends the walk with (after the
  // link's path); none: ELOOP.
  const Error* refused = nullptr;
};

// The folder at path, entered from "/" one name at a time with OpenDirAt
// (a relative path from the working folder). "." and empty names are
// skipped; ".." goes back to the folder it came from. A link that
// how.follow trusts is replaced by its target, whose names are walked the
// same way (an absolute target from "/"); a link in /proc (the kernel's
// own, /proc/self/cwd) is followed by the kernel. Below a folder that the
// walk made no link is followed. More than 40 links fail with ELOOP, as in
// the kernel. A link not trusted fails with ELOOP, naming the link.
Result<File> OpenDirPath(std::string_view path, const DirWalk& how);

// Where a walk to the last name of a path ended.
struct LastName {
  File dir;           // the folder that holds the last name
  std::string place;  // its path, links resolved
  std::string name;   // the last name; empty when the path names a folder
  // A last name that is a link of the kernel's own (/proc/self/fd/1, also
  // reached from /dev/stdout): what it leads to (opened O_PATH), for the
  // caller to open; it may be a pipe or a socket, which has no path.
  std::optional<File> object{};
};

// The folders of path walked as OpenDirPath walks them (none is made),
// then the last name: a link there is followed under the same rule (it
// may lead to a name that does not exist yet); anything else there, or
// nothing, is the caller's to judge.
Result<LastName> WalkToLastName(std::string_view path, const DirWalk& how);

// The place path names for the kernel once its missing folders are made:
// walked one name at a time from "/" (a relative path from the working
// folder), every symbolic link replaced by its target (also a last one, and
// one whose target does not exist yet: creating there writes at the target),
// ".." taken from the folder reached so far, after links. Names below a
// missing one are taken as they are, until ".." leads back to one that
// exists. More than 40 links fail with ELOOP.
Result<std::string> ResolvePath(std::string_view path);

}  // namespace corvid::sys
