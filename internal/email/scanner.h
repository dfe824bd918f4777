// A pull parser of IMAP server responses (RFC 3501, section 9).
//
// A response is one line, or several line segments joined by literals
// ("{n}" at the end of a segment, then n raw bytes, then the next segment).
// The caller walks a response token by token; small strings are handed out
// in memory (at most max_string bytes, so a hostile "{99999999999}" cannot
// make us allocate), large literals are read piece by piece through
// ReadLiteral so a message body can stream to a file.
//
// One response may hold at most max_literals literals and max_response
// bytes of line segments and of literals the scanner reads or skips itself
// (what the caller streams through ReadLiteral does not count), so a server
// that chains literals without end gets an error instead of keeping us busy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/linereader.h"

namespace corvid::email {

struct ScannerLimits {
  size_t max_string = 64 * 1024;
  size_t max_literals = 1000;
  uint64_t max_response = 16 * 1024 * 1024;
};

class Scanner {
 public:
  Scanner(sys::LineReader* reader, ScannerLimits limits) : reader_(reader), limits_(limits) {}

  // Reads the first line segment of the next response.
  Result<void> Begin();

  // The current segment is used up and no literal follows.
  bool AtEnd() const { return pos_ >= line_.size(); }
  // The next character, or -1 at the end of the segment.
  int Peek() const { return AtEnd() ? -1 : static_cast<unsigned char>(line_[pos_]); }
  // Consumes c when it comes next.
  bool Accept(char c);
  Result<void> Expect(char c);
  Result<void> ExpectEnd();

  // An atom (possibly empty): the characters up to a space, "(", ")", "{",
  // a quote, a control character or the end. With brackets, a "[...]"
  // section (spaces included) and a "<n>" suffix belong to it, as in
  // "BODY[]<0>".
  Result<std::string> Atom(bool brackets = false);
  // A number of up to 32 bits.
  Result<uint32_t> Number();
  // An atom, quoted string or literal.
  Result<std::string> AString();
  // A quoted string or literal; nullopt for NIL.
  Result<std::optional<std::string>> NString();
  // The rest of the segment, as human-readable text.
  std::string Text();

  // When a literal starts here ("{n}" ending the segment): its size, and the
  // scanner is then inside it. nullopt when something else comes next.
  Result<std::optional<uint64_t>> BeginLiteral();
  // Bytes of the current literal; 0 once it is used up.
  Result<size_t> ReadLiteral(char* buf, size_t n);
  // Discards the rest of the literal and reads the segment after it.
  Result<void> EndLiteral();

  // One value of any kind (NIL, number, atom, string, literal, a
  // parenthesised list with nested values to any depth), discarded.
  Result<void> SkipValue();
  // Everything up to the end of the response, literals included.
  Result<void> SkipRest();

  // A malformed-response error quoting the current segment.
  Error Malformed(std::string_view what) const;

 private:
  Result<void> NextSegment();
  // Enters a literal of size bytes, counting it against the limits.
  Result<void> EnterLiteral(uint64_t size);
  // Counts n more bytes of the response against max_response.
  Result<void> Account(uint64_t n);

  sys::LineReader* reader_;
  ScannerLimits limits_;
  std::string line_;
  size_t pos_ = 0;
  uint64_t literal_left_ = 0;
  bool in_literal_ = false;
  size_t literals_ = 0;       // literals of the current response
  uint64_t response_bytes_ = 0;  // what counts against max_response
};

// Server text made safe for messages and logs: control characters become
// blanks, invalid UTF-8 becomes U+FFFD, and it is cut at 300 characters.
std::string PrintableText(std::string_view s);

}  // namespace corvid::email
