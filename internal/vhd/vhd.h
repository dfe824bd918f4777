// Fixed-size VHD files: the raw image followed by one 512-byte footer in
// the published VHD layout. Image restores write the image and then the
// footer; nothing else of the format is needed for a fixed disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace corvid::vhd {

inline constexpr size_t kFooterSize = 512;
inline constexpr int64_t kSectorSize = 512;
// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC, the VHD epoch.
inline constexpr int64_t kVHDEpoch = 946684800;

// Cylinders, heads and sectors per track of a disk.
struct Geometry {
  uint16_t cylinders = 0;
  uint8_t heads = 0;
  uint8_t sectors = 0;
  bool operator==(const Geometry&) const = default;
};

// The geometry the footer records for a disk of total_sectors sectors: the
// VHD format's rule, except that cylinders are rounded up so that the
// geometry never describes less than the image (capped at 65535 × 16 × 255
// sectors).
Geometry geometry(int64_t total_sectors);

// One's complement of the sum of all footer bytes, the checksum field
// (bytes 64 to 67) counted as zeros.
uint32_t checksum(std::string_view footer);

// The footer of a fixed disk of size bytes made at unix_time (seconds;
// before 2000 counts as 2000) with the given unique id. The geometry counts
// whole sectors only; both size fields carry the exact byte count.
std::string Footer(int64_t size, int64_t unix_time, const std::array<uint8_t, 16>& unique_id);

// Ends a fixed VHD whose size image bytes w has already taken: zeros up to
// the next whole sector when size is not one, then the footer with a
// unique id from the secure random source, all in one write. Errors: a
// negative size, the random source's, the write's.
Result<void> WriteFooter(Writer& w, int64_t size, int64_t unix_time);

}  // namespace corvid::vhd
