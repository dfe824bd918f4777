/*
 * Builds the footer that turns a raw image into a fixed VHD, its numbers stored big-endian.
 * WriteFooter pads the image to a whole sector and appends what Footer returns. Footer fills a
 * zeroed buffer at fixed offsets, takes the disk shape from geometry and stores the checksum last,
 * because it sums the finished bytes. Nothing is kept between calls.
 */
#include "vhd/vhd.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"

namespace corvid::vhd {

namespace {

constexpr int64_t kMaxSectors = 65535LL * 16 * 255;
constexpr int64_t kLargeSectors = 65535LL * 16 * 63;
constexpr size_t kChecksumOffset = 64;

// Writes from the last byte backwards, dropping bits of v above the given width; b must already
// reach off + bytes.
void put(std::string& b, size_t off, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    b[off + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

Geometry geometry(int64_t total_sectors) {
  const int64_t t = std::clamp<int64_t>(total_sectors, 0, kMaxSectors);
  int64_t spt = 0;
  int64_t heads = 0;
  if (t >= kLargeSectors) {
    spt = 255;
    heads = 16;
  } else {
    spt = 17;
    int64_t cyl_heads = t / spt;
    // One head per 1024 tracks, rounded up, and at least 4: 200000 sectors make 11764 tracks and
    // so 12 heads.
    heads = std::max<int64_t>((cyl_heads + 1023) / 1024, 4);
    if (cyl_heads >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cyl_heads = t / spt;
    }
    // For 4 GiB, 8388608 sectors make 270600 tracks at 31 per track, far above 16 × 1024, so 63 is
    // taken.
    if (cyl_heads >= heads * 1024) {
      spt = 63;
      heads = 16;
    }
  }
  const int64_t per_cylinder = spt * heads;
  const int64_t cylinders = std::min<int64_t>((t + per_cylinder - 1) / per_cylinder, 65535);
  return Geometry{static_cast<uint16_t>(cylinders), static_cast<uint8_t>(heads), static_cast<uint8_t>(spt)};
}

uint32_t checksum(std::string_view footer) {
  uint32_t sum = 0;
  for (size_t i = 0; i < footer.size(); ++i) {
    if (i >= kChecksumOffset && i < kChecksumOffset + 4) continue;
    sum += static_cast<unsigned char>(footer[i]);
  }
  return ~sum;
}

std::string Footer(int64_t size, int64_t unix_time, const std::array<uint8_t, 16>& unique_id) {
  std::string b(kFooterSize, '\0');
  b.replace(0, 8, "conectix");
  put(b, 8, 0x00000002, 4);                   // features: reserved bit, always set
  put(b, 12, 0x00010000, 4);                  // file format version 1.0
  put(b, 16, 0xFFFFFFFFFFFFFFFFULL, 8);       // no dynamic header
  // Seconds since 2000; an earlier clock gives 0, a far later one the largest stamp.
  const int64_t stamp = unix_time < kVHDEpoch ? 0 : std::min<int64_t>(unix_time - kVHDEpoch, UINT32_MAX);
  put(b, 24, static_cast<uint64_t>(stamp), 4);
  b.replace(28, 4, "mwtz");
  put(b, 32, 0x000D0000, 4);
  b.replace(36, 4, "Wi2k");
  put(b, 40, static_cast<uint64_t>(size), 8);  // original size
  put(b, 48, static_cast<uint64_t>(size), 8);  // current size
  const Geometry g = geometry(size / kSectorSize);
  put(b, 56, g.cylinders, 2);
  put(b, 58, g.heads, 1);
  put(b, 59, g.sectors, 1);
  put(b, 60, 2, 4);  // fixed disk
  std::copy(unique_id.begin(), unique_id.end(), b.begin() + 68);
  put(b, kChecksumOffset, checksum(b), 4);
  return b;
}

Result<void> WriteFooter(Writer& w, int64_t size, int64_t unix_time) {
  if (size < 0) return Unexpected(Errorf("VHD: ungültige Bildgröße %d", size));
  std::array<uint8_t, 16> id{};
  CORVID_TRY(base::RandomBytes(id.data(), id.size()));
  // The outer remainder turns a full sector of padding into none: size 1000 gives 24, size 1024
  // gives 0.
  const size_t pad = static_cast<size_t>((kSectorSize - size % kSectorSize) % kSectorSize);
  std::string out(pad, '\0');
  out += Footer(size, unix_time, id);
  return w.Write(out);
}

}  // namespace corvid::vhd
