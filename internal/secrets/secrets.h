// The secrets store: seals credentials with a machine-local AES-256-GCM key
// so that they never stand in the configuration file in clear.
//
// Sealed form: 12-byte random nonce || ciphertext || 16-byte GCM tag, no
// associated data; the empty value seals to (and opens from) zero bytes. In
// JSON a sealed value is the standard Base64 text of those bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::secrets {

inline const Error ErrTooShort = Error("secrets: sealed value too short");

// Name of the key file in the data directory: exactly 32 raw key bytes, 0600.
inline constexpr std::string_view kKeyFileName = ".devkey";

class Store {
 public:
  virtual ~Store() = default;
  // ErrTooShort below 12 bytes; crypto::ErrAuthFailed for a wrong key or
  // changed bytes.
  virtual Result<std::string> Open(std::string_view sealed) const = 0;
  virtual Result<std::string> Seal(std::string_view clear) const = 0;
};

// Loads the key file of dir, creating it from the secure random source when
// it is missing. Two processes that start together on a fresh directory end
// up with one key; a symbolic link at the key's place is refused, never
// followed. A key file of the wrong length is an error and stays untouched.
// The store is immutable and safe for concurrent use.
Result<std::shared_ptr<const Store>> New(std::string_view dir);

}  // namespace corvid::secrets
