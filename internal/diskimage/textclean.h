// Text that comes from disks (partition names, volume labels) made safe to
// show in a terminal or a log line.
#pragma once

#include <string>
#include <string_view>

namespace corvid::diskimage {

// Every control character (C0, DEL, C1) and every byte that is not valid
// UTF-8 replaced by `with`.
std::string ReplaceControls(std::string_view s, std::string_view with);

}  // namespace corvid::diskimage
