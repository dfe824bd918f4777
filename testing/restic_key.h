// Test repositories of the real restic with a key that opens quickly.
//
// restic calibrates its key derivation (scrypt) to about half a second of
// CPU when it makes a repository, and every later command that opens the
// repository pays it again. The tests' repositories guard nothing and are
// opened hundreds of times, so that derivation was most of the tests' CPU.
#pragma once

#include <string>

#include "base/error.h"

namespace corvid::testkit {

// Replaces the one key of the local restic repository at repo, which
// password opens, by a key of the same master key derived with scrypt
// N=1024, r=8, p=1 (restic's own format, which records the parameters in
// the key). Everything stored stays readable with the same password.
Result<void> UseQuickResticKey(const std::string& repo, const std::string& password);

// Makes an empty local restic repository at repo (a new folder) that
// password opens with such a key: restic's layout, a new repository id and
// master key. `restic init` would spend seconds of CPU calibrating a
// derivation that the quick key then replaces, in every test process.
Result<void> MakeQuickResticRepo(const std::string& repo, const std::string& password);

}  // namespace corvid::testkit
