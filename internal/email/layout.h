// Where mailbox folders land in an export tree, and where stored messages go
// back on a server. The export tree is read back by the mail browse and
// restore code, so its layout is fixed:
//
//   root/<part>/<part>/.../<uid>.eml     (or seq-<n>.eml without UID)
//
// where each part is a level of the folder name with every character other
// than A-Z a-z 0-9 - _ . replaced by one "_".
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::email {

// The levels of a folder name split on the server's hierarchy delimiter
// ("/" when the server names none).
std::vector<std::string> SplitFolder(std::string_view name, std::string_view delimiter);

// One level made safe as a directory name: every code point (an invalid
// byte counts as one) outside A-Z a-z 0-9 - _ . becomes "_"; "." and ".."
// become "_" and "__", so a level can never leave the export root.
std::string SanitizeLevel(std::string_view level);

// The folder's directory below the export root ("" for a name without
// levels), built from the sanitized non-empty levels joined with "/".
std::string FolderDir(std::string_view name, std::string_view delimiter);

// "%d.eml" for a message with a UID, "seq-%d.eml" for one without (UID 0).
std::string MessageFileName(uint32_t seq, uint32_t uid);

// The server folder for a stored message's folder (levels separated by
// "/", "INBOX" for the export root): "/" at either end removed; "INBOX"
// for an empty name or any letter case of inbox; "/" replaced by the
// delimiter; a name with "_" whose longest "_"-joined leading parts name an
// existing folder (existing holds lower-cased names) becomes that prefix,
// the delimiter and the remaining parts joined with the delimiter; anything
// else stays as it is.
std::string ResolveTargetFolder(std::string_view stored, std::string_view delimiter,
                                const std::set<std::string>& existing);

// The paths of every level of target from the top ("A", "A.B", "A.B.C" for
// the delimiter "."), for creating missing parents.
std::vector<std::string> HierarchyLevels(std::string_view target, std::string_view delimiter);

}  // namespace corvid::email
