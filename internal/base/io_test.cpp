#include "base/io.h"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(TailBufferTest, KeepsLastBytes) {
  TailBuffer tail(8);
  ASSERT_TRUE(tail.Write("abc"));
  EXPECT_EQ(tail.str(), "abc");
  ASSERT_TRUE(tail.Write("defgh"));
  EXPECT_EQ(tail.str(), "abcdefgh");
  ASSERT_TRUE(tail.Write("ij"));
  EXPECT_EQ(tail.str(), "cdefghij");
  ASSERT_TRUE(tail.Write("0123456789XYZ"));  // one write longer than the limit
  EXPECT_EQ(tail.str(), "56789XYZ");
  ASSERT_TRUE(tail.Write(""));
  EXPECT_EQ(tail.str(), "56789XYZ");

  TailBuffer none(0);
  ASSERT_TRUE(none.Write("anything"));
  EXPECT_EQ(none.str(), "");
}

TEST(IoTest, CopyAndReadAll) {
  std::string big(300000, 'x');
  big[299999] = 'y';
  StringReader r(big);
  StringWriter w;
  auto n = Copy(w, r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(w.str(), big);
  StringReader again("short");
  EXPECT_EQ(*ReadAll(again), "short");
  EXPECT_EQ(*ReadAll(again), "");  // at the end
}

}  // namespace
}  // namespace corvid
