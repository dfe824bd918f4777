// Fixed VHD footers: the geometry table, the footer fields read back byte
// by byte, and qemu-img reading what WriteFooter ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/qemuimg.h"
#include "testing/tempdir.h"
#include "vhd/vhd.h"

namespace corvid::vhd {
namespace {

using testkit::IsOk;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1LL << 20;
constexpr int64_t kGiB = 1LL << 30;
constexpr int64_t kTiB = 1LL << 40;

uint64_t be(std::string_view b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
  return v;
}

TEST(VHDGeometry, Table) {
  struct Case {
    int64_t sectors;
    Geometry want;
  };
  const Case cases[] = {
      {10 * kMiB / 512, {302, 4, 17}},         // 20480 / 68 = 301.2, rounded up
      {40 * kGiB / 512, {20561, 16, 255}},     // 83886080 / 4080 = 20560.8, rounded up
      {2 * kTiB / 512, {65535, 16, 255}},      // capped at 65535 × 16 × 255 sectors
      {8 * kTiB / 512, {65535, 16, 255}},
      {65535LL * 16 * 255, {65535, 16, 255}},
      {65535LL * 16 * 63, {16191, 16, 255}},   // the first size with 255 sectors per track
      {65535LL * 16 * 63 - 1, {65535, 16, 63}},
      {200000, {981, 12, 17}},                 // 17 sectors, heads from the cylinder count
      {300000, {605, 16, 31}},                 // too many heads at 17 sectors: 31
      {4 * kGiB / 512, {8323, 16, 63}},        // still too many cylinders at 31: 63
      {1, {1, 4, 17}},
      {0, {0, 4, 17}},
      {-5, {0, 4, 17}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geometry(c.sectors), c.want) << c.sectors << " sectors";
    // Never less than the image, unless capped.
    const Geometry g = geometry(c.sectors);
    if (c.sectors > 0 && c.sectors <= 65535LL * 16 * 255) {
      EXPECT_GE(int64_t{g.cylinders} * g.heads * g.sectors, c.sectors) << c.sectors;
    }
  }
}

TEST(VHDFooter, FieldsForEverySize) {
  const std::array<uint8_t, 16> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    int64_t size;
    int64_t unix_time;
    uint32_t stamp;
    Geometry geo;
  };
  const Case cases[] = {
      {10 * kMiB, 1700000000, 1700000000 - 946684800, {302, 4, 17}},
      {40 * kGiB, 946684800, 0, {20561, 16, 255}},
      {2 * kTiB, 946684801, 1, {65535, 16, 255}},
      // Not a whole number of sectors: the sizes keep every byte, the
      // geometry counts whole sectors (2 of them).
      {1000 + 512, 1700000000, 1700000000 - 946684800, {1, 4, 17}},
      // A clock before 2000.
      {10 * kMiB, 946684799, 0, {302, 4, 17}},
      {10 * kMiB, -1000, 0, {302, 4, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string f = Footer(c.size, c.unix_time, id);
    ASSERT_EQ(f.size(), 512u);
    EXPECT_EQ(f.substr(0, 8), "conectix");
    EXPECT_EQ(be(f, 8, 4), 2u);
    EXPECT_EQ(be(f, 12, 4), 0x00010000u);
    EXPECT_EQ(be(f, 16, 8), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(be(f, 24, 4), c.stamp);
    EXPECT_EQ(f.substr(28, 4), "mwtz");
    EXPECT_EQ(f.substr(32, 4), std::string("\x00\x0D\x00\x00", 4));
    EXPECT_EQ(f.substr(36, 4), "Wi2k");
    EXPECT_EQ(be(f, 40, 8), static_cast<uint64_t>(c.size));
    EXPECT_EQ(be(f, 48, 8), static_cast<uint64_t>(c.size));
    EXPECT_EQ(be(f, 56, 2), c.geo.cylinders);
    EXPECT_EQ(be(f, 58, 1), c.geo.heads);
    EXPECT_EQ(be(f, 59, 1), c.geo.sectors);
    EXPECT_EQ(be(f, 60, 4), 2u);
    EXPECT_EQ(f.substr(68, 16), std::string(id.begin(), id.end()));
    EXPECT_EQ(f.substr(84), std::string(428, '\0'));
    // The checksum as a reader recomputes it.
    uint32_t sum = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      if (i < 64 || i >= 68) sum += static_cast<unsigned char>(f[i]);
    }
    EXPECT_EQ(be(f, 64, 4), static_cast<uint32_t>(~sum));
  }
}

// Every write the writer got, in order.
class RecordingWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    if (fail) return Unexpected(Error("Datenträger voll"));
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
  bool fail = false;
};

TEST(VHDFooter, WriteFooterPadsToASectorInOneWrite) {
  RecordingWriter w;
  ASSERT_THAT(WriteFooter(w, 1000, 1700000000), IsOk());
  ASSERT_EQ(w.writes.size(), 1u);
  const std::string out = w.writes[0];
  ASSERT_EQ(out.size(), 24u + 512u);  // 1000 + 24 = 1024
  EXPECT_EQ(out.substr(0, 24), std::string(24, '\0'));
  EXPECT_EQ(out.substr(24, 8), "conectix");
  EXPECT_EQ(be(out, 24 + 40, 8), 1000u);

  ASSERT_THAT(WriteFooter(w, 10 * kMiB, 1700000000), IsOk());
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[1].size(), 512u);
  // The unique ids come from the random source.
  EXPECT_NE(w.writes[1].substr(68, 16), out.substr(24 + 68, 16));
  EXPECT_NE(w.writes[1].substr(68, 16), std::string(16, '\0'));
  EXPECT_EQ(be(w.writes[1], 64, 4), checksum(w.writes[1]));
}

TEST(VHDFooter, WriteFooterErrors) {
  RecordingWriter w;
  auto neg = WriteFooter(w, -1, 0);
  ASSERT_FALSE(neg);
  EXPECT_THAT(neg.error().message(), HasSubstr("Bildgröße"));
  w.fail = true;
  EXPECT_THAT(WriteFooter(w, 512, 0), testkit::ErrorMessageIs("Datenträger voll"));
  EXPECT_TRUE(w.writes.empty());
}

// A file of size bytes holding data at its start and a few marks further in
// (the rest a hole), and a copy of it ended as a VHD.
void MakeRawAndVHD(const std::string& raw, const std::string& vhd, int64_t size) {
  std::string head(static_cast<size_t>(std::min<int64_t>(size, 3 * kMiB + 77)), '\0');
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& path : {raw, vhd}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    if (size > 8 * kMiB) {
      ASSERT_EQ(::pwrite(fd, "mark", 4, size / 2), 4);
    }
    ASSERT_EQ(::pwrite(fd, "end!", 4, size - 4), 4);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto f = sys::File::OpenFile(vhd, O_WRONLY | O_APPEND);
  ASSERT_THAT(f, IsOk());
  ASSERT_THAT(WriteFooter(*f, size, 1700000000), IsOk());
  ASSERT_THAT(f->Close(), IsOk());
}

TEST(VHDPeer, QemuImgReadsTheSizeAndTheImage) {
  const std::string missing = testkit::MissingQemuImg();
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir;
  // 200 GiB has the largest geometry; qemu refuses disks above 2040 GiB,
  // so 2 TiB is checked by its footer fields only.
  for (const int64_t size : {10 * kMiB, 40 * kGiB, 200 * kGiB, 10 * kMiB + 4096}) {
    SCOPED_TRACE(size);
    const std::string raw = dir / "disk.raw";
    const std::string vhd = dir / "disk.vhd";
    MakeRawAndVHD(raw, vhd, size);
    auto info = testkit::QemuVHDInfo(vhd);
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->format, "vpc");
    EXPECT_EQ(info->virtual_size, size);
    // Byte for byte where that is quick; the big ones by the size qemu
    // reads from their footers.
    if (size <= 64 * kMiB) {
      EXPECT_THAT(testkit::QemuSameImage(raw, vhd), IsOk());
    }
    ::unlink(raw.c_str());
    ::unlink(vhd.c_str());
  }
}

TEST(VHDPeer, QemuImgReadsAPaddedImage) {
  const std::string missing = testkit::MissingQemuImg();
  if (!missing.empty()) GTEST_SKIP() << missing;
  testkit::TempDir dir;
  const int64_t size = 10 * kMiB + 1000;
  MakeRawAndVHD(dir / "disk.raw", dir / "disk.vhd", size);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "disk.vhd").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 * kMiB + 1024 + 512);
  // qemu finds the footer (cookie and checksum) at the end of the padded
  // file and counts the whole sectors of the recorded size.
  auto info = testkit::QemuVHDInfo(dir / "disk.vhd");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->virtual_size, size / 512 * 512);
}

}  // namespace
}  // namespace corvid::vhd
