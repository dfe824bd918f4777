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
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/files.h"

namespace corvid::sys {

// The folder name inside the open folder dir_fd, entered without following
// a link (ELOOP for a link, ENOTDIR for anything else that is no folder).
// With create_mode other than 0 a missing folder is made first (mode before
// umask). shown names the folder in errors.
Result<File> OpenDirAt(int dir_fd, std::string_view name, mode_t create_mode, std::string_view shown);

// Whether a symbolic link met where a folder belongs may be followed:
// holder is the folder that holds the link, link the link itself.
using FollowLink = std::function<bool(const struct stat& holder, const struct stat& link)>;

// Trusts a link that root owns in a folder that root owns and no one else
// may write to: no other user can have made it or moved it there (system
// links such as /lib -> usr/lib, /var/run -> /run, or a NAS's /home).
bool RootOwnedLink(const struct stat& holder, const struct stat& link);

struct DirWalk {
  mode_t create_mode = 0;  // mode of missing folders made on the way; 0: a missing folder fails
  FollowLink follow;       // the links that may be followed; empty: none
};

// The folder at the absolute path, entered from "/" one name at a time with
// OpenDirAt. "." and empty names are skipped; ".." goes back to the folder it
// came from. A link that how.follow trusts is replaced by its target, whose
// names are walked the same way (an absolute target from "/"); more than 40
// links fail with ELOOP, as in the kernel. A link not trusted fails with
// ELOOP, naming the link.
Result<File> OpenDirPath(std::string_view path, const DirWalk& how);

// The place path names for the kernel once its missing folders are made:
// walked one name at a time from "/" (a relative path from the working
// folder), every symbolic link replaced by its target (also a last one, and
// one whose target does not exist yet: creating there writes at the target),
// ".." taken from the folder reached so far, after links. Names below a
// missing one are taken as they are, until ".." leads back to one that
// exists. More than 40 links fail with ELOOP.
Result<std::string> ResolvePath(std::string_view path);

}  // namespace corvid::sys
