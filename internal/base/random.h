// The kernel's secure random source (getrandom), for identifiers, nonces,
// keys and temporary names alike.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace corvid::base {

Result<void> RandomBytes(void* buf, size_t n);
// For identities where a failing random source leaves nothing sensible to do.
void RandomBytesOrDie(void* buf, size_t n);
Result<std::string> RandomString(size_t n);

}  // namespace corvid::base
