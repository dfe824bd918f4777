// Text that comes from disks (partition names, volume labels) made safe to
// show in a terminal or a log line.
#pragma once

#include <string>
#include <string_view>

namespace corvid::diskimage {

// Every control character (C0, DEL, C1) and every byte that is not valid
// UTF-8 replaced by `with`.
std::string ReplaceControls(std::string_view s, std::string_view with);

// A name from a disk, a listing or a server as one file-name component that
// stays inside the folder it is joined to: control characters and invalid
// UTF-8 as in ReplaceControls, "/" and "\" each become "_", and a name that
// is empty or only dots ("", ".", "..") becomes "_" for each of its
// characters (at least one).
std::string SafeFileComponent(std::string_view name);

}  // namespace corvid::diskimage
