#include "diskspace/diskspace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/context.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::diskspace {
namespace {

TEST(DiskspaceTest, AgreesWithStatF) {
  auto dir = sys::MkdirTemp("", "diskspace-test-*");
  ASSERT_TRUE(dir);
  for (const std::string& path : {std::string("/"), *dir}) {
    auto out = sys::RunCapture(Context::Background(),
                                sys::Command{.path = "/usr/bin/stat", .args = {"-f", "-c", "%S %b %a", path}});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->status.ok()) << out->err;
    auto got = Usage(path);
    ASSERT_TRUE(got) << got.error().message();

    std::istringstream in(out->out);
    uint64_t block = 0, blocks = 0, avail = 0;
    in >> block >> blocks >> avail;
    ASSERT_TRUE(in) << out->out;
    EXPECT_EQ(got->total, block * blocks) << path;
    // Other programs write meanwhile: the free space may move a little.
    const uint64_t want = block * avail;
    const uint64_t diff = got->available > want ? got->available - want : want - got->available;
    EXPECT_LE(diff, uint64_t{256} << 20) << path << " got " << got->available << " want " << want;
    EXPECT_LE(got->available, got->total);
  }
  ASSERT_TRUE(sys::RemoveAll(*dir));
}

TEST(DiskspaceTest, MissingPathGivesTheStatError) {
  auto got = Usage("/nonexistent/corvid-diskspace-test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotExist)) << got.error().message();
  EXPECT_NE(got.error().message().find("/nonexistent/corvid-diskspace-test"), std::string::npos);
}

}  // namespace
}  // namespace corvid::diskspace
