// UUIDs: identities of items, vaults, schedules, jobs and devices.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid {

class Uuid {
 public:
  Uuid() { bytes_.fill(0); }  // the nil UUID: "no identifier set"
  explicit Uuid(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  // Accepts the canonical 36-character form, 32 hex digits, "{...}" and
  // "urn:uuid:..." (either case of hex digits).
  static Result<Uuid> Parse(std::string_view s);
  // A random version-4 UUID.
  static Uuid NewRandom();

  bool IsNil() const;
  // Canonical lower-case form with hyphens.
  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_;
};

}  // namespace corvid
