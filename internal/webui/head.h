// A strict reading of an HTTP/1.x request head, made on the bytes as they
// arrive and before any HTTP library sees them. It admits only heads that
// every parser reads alike: CRLF line ends, one request line, header lines
// of a token name, a colon and a plain value, at most one Content-Length
// and no Transfer-Encoding, so the body's length is never in doubt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvid::webui {

struct HeadLimits {
  size_t max_bytes = 16 << 10;  // the whole head, request line and blank line included
  size_t max_lines = 64;        // header lines, the request line not counted
  size_t max_body = 64 << 10;   // the declared Content-Length
};

struct HeadCheck {
  enum class State { kIncomplete, kComplete, kRefused };
  State state = State::kIncomplete;
  size_t head_size = 0;  // kComplete: bytes up to and with the blank line
  size_t body_size = 0;  // kComplete: the declared length, 0 without one
  int status = 0;        // kRefused: the status to answer with
  std::string reason;    // kRefused: why, for the reply
};

// Looks at the start of `bytes`, everything of the connection that has
// arrived so far. A head still arriving is refused as soon as what has
// arrived breaks a rule or a limit.
HeadCheck CheckHead(std::string_view bytes, const HeadLimits& limits);

}  // namespace corvid::webui
