/*
 * Runs LineReader against in-memory sources whose read boundaries the tests choose, so that line
 * ends, limits and the end of data fall at known places. ChunkReader gives at most one chunk per
 * Read and then 0 for the end of data. The expected Buffered() counts rest on that, since the
 * reader holds only what its reads so far have delivered.
 */
#include "sys/linereader.h"

#include <gtest/gtest.h>

#include <deque>

namespace corvid::sys {
namespace {

// Hands out its chunks one Read at a time, as a socket delivers segments.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (chunks_.empty()) return size_t{0};
    std::string& c = chunks_.front();
    // An empty chunk would return 0 here and pass for the end of data.
    size_t k = std::min(n, c.size());
    c.copy(buf, k);
    // When n is smaller than the chunk, the rest stays in front for the next Read.
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

TEST(LineReader, SplitsLinesAcrossReadsAndReportsReadAhead) {
  ChunkReader src({"220 mail.exa", "mple ESMTP\r\n250-A\n250 B\r", "\n354 go\r\nleft"});
  LineReader r(&src);
  auto l1 = r.ReadLine();
  ASSERT_TRUE(l1);
  EXPECT_EQ(*l1, "220 mail.example ESMTP");
  // The second read completed the first line and brought these 12 bytes with it.
  EXPECT_EQ(r.Buffered(), std::string("250-A\n250 B\r").size());
  EXPECT_EQ(*r.ReadLine(), "250-A");
  EXPECT_EQ(*r.ReadLine(), "250 B");  // "\r" and "\n" arrived in different reads
  EXPECT_EQ(*r.ReadLine(), "354 go");
  EXPECT_EQ(r.Buffered(), 4u);
  auto tail = r.ReadLine();
  ASSERT_FALSE(tail);
  EXPECT_TRUE(tail.error().Is(ErrUnexpectedEof));
}

TEST(LineReader, EndAtLineBoundaryIsEof) {
  ChunkReader src({"a\r\n", "\n"});
  LineReader r(&src);
  EXPECT_EQ(*r.ReadLine(), "a");
  // A lone "\n" is an empty line, which must not be mistaken for the end of data.
  EXPECT_EQ(*r.ReadLine(), "");
  auto end = r.ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEof));
  EXPECT_FALSE(end.error().Is(ErrUnexpectedEof));
}

TEST(LineReader, LineLongerThanLimitFails) {
  // Ten bytes arrive, but the line end does not count, so the length compared with the limit is 8.
  ChunkReader ok({std::string(8, 'x') + "\r\n"});
  LineReader r1(&ok, 8);
  EXPECT_EQ(*r1.ReadLine(), std::string(8, 'x'));

  // Here the newline is found, so it is the check on the finished line that fails, with 9 > 8.
  ChunkReader longline({std::string(9, 'x') + "\n"});
  LineReader r2(&longline, 8);
  auto l = r2.ReadLine();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrLineTooLong));

  // Without any line end the reader stops soon after the limit instead of
  // buffering an endless stream.
  std::deque<std::string> endless(1000, std::string(100, 'y'));
  ChunkReader flood(endless);
  LineReader r3(&flood, 256);
  auto f = r3.ReadLine();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrLineTooLong));
  // The reader gives up once more than 257 bytes are pending, which is after the third read, at
  // 300.
  EXPECT_LT(flood.reads, 10);
}

TEST(LineReader, ResetDropsReadAhead) {
  ChunkReader plain({"220 go\r\ninjected\r\n"});
  ChunkReader upgraded({"250 fresh\r\n"});
  LineReader r(&plain);
  EXPECT_EQ(*r.ReadLine(), "220 go");
  EXPECT_GT(r.Buffered(), 0u);
  r.Reset(&upgraded);
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_EQ(*r.ReadLine(), "250 fresh");
}

TEST(LineReader, ReadRawTakesBufferedBytesFirstThenTheSource) {
  // A line announcing 10 raw bytes, which arrive partly with the line and
  // partly in later reads, followed by the next line.
  ChunkReader src({"* 1 FETCH {10}\r\n0123", "456789", " more\r\nnext\r\n"});
  LineReader r(&src);
  EXPECT_EQ(*r.ReadLine(), "* 1 FETCH {10}");
  std::string raw;
  char buf[8];
  while (raw.size() < 10) {
    // Capping the request at what is still owed keeps the loop from eating into " more". The
    // pieces are 4 buffered bytes, then 6 from the source.
    auto n = r.ReadRaw(buf, std::min<size_t>(sizeof buf, 10 - raw.size()));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    raw.append(buf, *n);
  }
  EXPECT_EQ(raw, "0123456789");
  EXPECT_EQ(*r.ReadLine(), " more");
  EXPECT_EQ(*r.ReadLine(), "next");
  // At the end of data ReadRaw succeeds with 0, where ReadLine would fail with ErrEof.
  auto end = r.ReadRaw(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(LineReader, SourceErrorPassesThrough) {
  class Failing : public Reader {
   public:
    Result<size_t> Read(char*, size_t) override { return Unexpected(Error("read tcp: i/o timeout")); }
  } src;
  LineReader r(&src);
  auto l = r.ReadLine();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "read tcp: i/o timeout");
}

}  // namespace
}  // namespace corvid::sys
