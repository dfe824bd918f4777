/*
 * Checks the in-memory writers and the copy helpers of base/io.h. Both buffers report success for
 * a write even when they drop data: TailBuffer gives up its oldest bytes to keep the newest, while
 * CappedBuffer keeps the first ones and remembers in truncated() that it lost some. The cases take
 * each buffer below, up to and over its limit, and try a limit of zero.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvid {
namespace {

TEST(TailBufferTest, KeepsLastBytes) {
  TailBuffer tail(8);
  ASSERT_TRUE(tail.Write("abc"));
  EXPECT_EQ(tail.str(), "abc");
  ASSERT_TRUE(tail.Write("defgh"));
  EXPECT_EQ(tail.str(), "abcdefgh");
  // Ten bytes against a limit of 8, so the two oldest, 'a' and 'b', go.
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

TEST(CappedBufferTest, KeepsFirstBytesAndTellsWhetherItDropped) {
  CappedBuffer buf(8);
  ASSERT_TRUE(buf.Write("abc"));
  ASSERT_TRUE(buf.Write("defgh"));  // exactly full
  EXPECT_EQ(buf.str(), "abcdefgh");
  EXPECT_FALSE(buf.truncated());
  ASSERT_TRUE(buf.Write(""));
  EXPECT_FALSE(buf.truncated());
  ASSERT_TRUE(buf.Write("ij"));  // dropped, and no failure for the writer
  EXPECT_EQ(buf.str(), "abcdefgh");
  EXPECT_TRUE(buf.truncated());
  EXPECT_EQ(buf.Take(), "abcdefgh");
  EXPECT_EQ(buf.str(), "");

  CappedBuffer split(5);
  ASSERT_TRUE(split.Write("0123456789"));  // one write across the limit
  EXPECT_EQ(split.str(), "01234");
  EXPECT_TRUE(split.truncated());

  CappedBuffer none(0);
  ASSERT_TRUE(none.Write("anything"));
  EXPECT_EQ(none.str(), "");
  EXPECT_TRUE(none.truncated());
}

TEST(CappedBufferTest, ConcurrentWritersNeverExceedTheLimit) {
  // The threads offer 4 * 500 * 3 = 6000 bytes. 1000 is not a multiple of 3, so after 333 whole
  // writes (999 bytes) one more must be cut to a single byte to reach the limit exactly.
  CappedBuffer buf(1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&buf, t] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(buf.Write(std::string(3, static_cast<char>('a' + t))));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(buf.str().size(), 1000u);
  EXPECT_TRUE(buf.truncated());
}

TEST(IoTest, CopyAndReadAll) {
  std::string big(300000, 'x');
  // A different last byte shows that the tail of the data arrives too.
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
