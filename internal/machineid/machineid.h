// A stable identity of this machine, for enrolment with the management server.
#pragma once

#include <string>
#include <string_view>

namespace corvid::machineid {

// 32 lower-case hex digits derived from the operating system's machine id
// (/etc/machine-id, then /var/lib/dbus/machine-id); empty when there is none.
std::string Native();

// The configured id when it is not empty, else Native(), else 32 random hex
// digits (a new value on every call: callers store what they use).
std::string Stable(std::string_view configured);

// The same, reading the machine-id files below root instead of "/".
std::string NativeAt(std::string_view root);
std::string StableAt(std::string_view root, std::string_view configured);

}  // namespace corvid::machineid
