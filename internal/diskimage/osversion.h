// A readable name of the operating system, for the heartbeat report.
#pragma once

#include <string>
#include <string_view>

namespace corvid::diskimage {

// "Synology DSM 7.2.1" on a Synology NAS, else PRETTY_NAME of os-release,
// else "Linux". Never fails.
std::string OSVersion();

// The same, reading the system files below root instead of "/".
std::string OSVersionAt(std::string_view root);

}  // namespace corvid::diskimage
