/*
 * Runs CheckHead on hand-written heads: a table of whole ones with the state, status or body size
 * each must give, then one good head cut at each length, then bad heads that have not ended yet.
 * The first two tests use the default limits, the last one small limits from which its byte counts
 * are worked out.
 */
#include "webui/head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid::webui {
namespace {

using State = HeadCheck::State;

// Each name carries its number, so none repeats, and there is neither a request line nor a blank
// line: Lines(2) is "X-0: v\r\nX-1: v\r\n".
std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(CheckHead, WholeHeads) {
  const HeadLimits limits;
  // Both starts already hold a Host and lack the blank line, so a case can add header lines; "two
  // hosts" needs only one more.
  const std::string get = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8752\r\n";
  const std::string post = "POST /api/login HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string name, bytes;
    State state;
    // Given by position: a complete case that declares a body writes 0 here to reach body_size.
    int status = 0;          // refused
    size_t body_size = 0;    // complete
  };
  // Complete means the head alone: "a body" declares 12 bytes and brings 9. "one length twice"
  // repeats the same value and is refused all the same. The literal after \x01 is split because
  // the c would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"no body", get + "\r\n", State::kComplete},
      {"a body", post + "Content-Length: 12\r\n\r\n{\"a\":\"b\"}", State::kComplete, 0, 12},
      {"a length with blanks", post + "content-length:\t 7 \r\n\r\n", State::kComplete, 0, 7},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", State::kComplete},
      {"a value of another encoding", get + "X-Name: K\xc3\xb6ln\r\n\r\n", State::kComplete},
      {"an empty value", get + "X-Empty:\r\n\r\n", State::kComplete},
      {"64 lines", "GET / HTTP/1.1\r\n" + Lines(64) + "\r\n", State::kComplete},
      {"a body at the limit", post + "Content-Length: 65536\r\n\r\n", State::kComplete, 0, 65536},

      {"65 lines", "GET / HTTP/1.1\r\n" + Lines(65) + "\r\n", State::kRefused, 431},
      {"a body over the limit", post + "Content-Length: 65537\r\n\r\n", State::kRefused, 413},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", State::kRefused, 400},
      {"one length twice", post + "Content-Length: 1\r\ncontent-length: 1\r\n\r\n", State::kRefused, 400},
      {"a list of lengths", post + "Content-Length: 1, 1\r\n\r\n", State::kRefused, 400},
      {"an empty length", post + "Content-Length: \r\n\r\n", State::kRefused, 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", State::kRefused, 400},
      {"a huge length", post + "Content-Length: 99999999999999999999\r\n\r\n", State::kRefused, 400},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", State::kRefused, 400},
      {"any transfer coding", post + "transfer-encoding: identity\r\n\r\n", State::kRefused, 400},
      {"two hosts", get + "Host: b\r\n\r\n", State::kRefused, 400},
      {"a bare LF", get + "X-A: b\n\r\n", State::kRefused, 400},
      {"a bare LF ends the head", get + "\n", State::kRefused, 400},
      {"a bare CR", get + "X-A: b\rc\r\n\r\n", State::kRefused, 400},
      {"a folded line", get + "X-A: b\r\n\tc\r\n\r\n", State::kRefused, 400},
      {"a blank before the colon", get + "X-A : b\r\n\r\n", State::kRefused, 400},
      {"no colon", get + "X-A\r\n\r\n", State::kRefused, 400},
      {"a control character", get + "X-A: b\x01" "c\r\n\r\n", State::kRefused, 400},
      {"a NUL", get + std::string("X-A: b\0c\r\n\r\n", 11), State::kRefused, 400},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"no version", "GET /\r\n\r\n", State::kRefused, 400},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", State::kRefused, 505},
      {"no HTTP", "GET / FTP/1.1\r\n\r\n", State::kRefused, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadCheck h = CheckHead(c.bytes, limits);
    EXPECT_EQ(h.state, c.state) << h.reason;
    if (c.state == State::kRefused) {
      EXPECT_EQ(h.status, c.status) << h.reason;
      EXPECT_FALSE(h.reason.empty());
    } else {
      // The first blank line ends the head, so body bytes behind it must not be counted.
      EXPECT_EQ(h.head_size, c.bytes.find("\r\n\r\n") + 4);
      EXPECT_EQ(h.body_size, c.body_size);
    }
  }
}

// A head that arrives a byte at a time waits until its blank line, and the
// body that follows it does not change what the head says.
TEST(CheckHead, EveryPrefixOfAGoodHeadWaitsForMore) {
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  // Starts at no bytes at all and passes through cuts between CR and LF: at n = 25 the last byte
  // is the CR of the request line, which must wait and not be taken for a bare one.
  for (size_t n = 0; n < head.size(); ++n) {
    EXPECT_EQ(CheckHead(head.substr(0, n), HeadLimits{}).state, State::kIncomplete) << n;
  }
  const HeadCheck h = CheckHead(head + "{}GET / HTTP/1.1\r\n", HeadLimits{});
  EXPECT_EQ(h.state, State::kComplete);
  EXPECT_EQ(h.head_size, head.size());
  EXPECT_EQ(h.body_size, 2u);
}

// A head that breaks a rule is refused as soon as the bytes show it, not
// when (or if) it ends.
TEST(CheckHead, RefusedBeforeTheHeadEnds) {
  const HeadLimits limits{.max_bytes = 1024, .max_lines = 4, .max_body = 10};
  const std::string start = "GET / HTTP/1.1\r\n";
  struct Case {
    std::string name, bytes;
    int status;
  };
  // No case has its blank line. The request line takes 16 bytes and "X-A: " 5, so "one byte too
  // many" adds 1004 letters to reach 1025; with no LF after them, it is the size that refuses it.
  const std::vector<Case> cases = {
      {"a bare LF", start + "X-A: b\nX-B", 400},
      {"a bare CR", start + "X-A: b\rX", 400},
      {"one line too many", start + Lines(5), 431},
      {"one byte too many", start + "X-A: " + std::string(1024 - start.size() - 5 + 1, 'a'), 431},
      {"a body too large", start + "Content-Length: 11\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadCheck h = CheckHead(c.bytes, limits);
    if (c.status == 413) {
      // Known only once the head ends.
      EXPECT_EQ(h.state, State::kIncomplete);
      EXPECT_EQ(CheckHead(c.bytes + "\r\n", limits).status, 413);
      continue;
    }
    EXPECT_EQ(h.state, State::kRefused);
    EXPECT_EQ(h.status, c.status) << h.reason;
  }
  // Exactly at the limit still waits; the head may end with its next bytes.
  const std::string full = start + "X-A: " + std::string(1024 - start.size() - 5 - 4, 'a');
  // 16 + 5 + 999 letters make 1020 bytes, which leaves room for just the four that end the head.
  EXPECT_EQ(CheckHead(full, limits).state, State::kIncomplete);
  EXPECT_EQ(CheckHead(full + "\r\n\r\n", limits).state, State::kComplete);
  EXPECT_EQ((full + "\r\n\r\n").size(), 1024u);
  // One letter more puts the final LF at index 1024, past the last allowed, 1023.
  EXPECT_EQ(CheckHead(full + "a\r\n\r\n", limits).status, 431);
}

}  // namespace
}  // namespace corvid::webui
