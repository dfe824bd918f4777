/*
 * Splits IMAP responses into tokens over one buffered line segment at a time. Begin loads the
 * first segment into line_, and the token methods move pos_ through it. A "{n}" at the end of a
 * segment switches the scanner into a literal, whose bytes come raw from the reader; EndLiteral
 * drops what is left and loads the next segment. A literal therefore has to be ended before the
 * next token is read. Account and EnterLiteral keep the per-response totals, and an error from
 * either stops the walk.
 */
#include "email/scanner.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::email {
namespace {

constexpr size_t kMaxTextChars = 300;

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsDecimalDigit(int c) { return c >= '0' && c <= '9'; }

// The size of a literal marker "{n}" or "{n+}" that ends s at or after
// from, or nullopt.
std::optional<uint64_t> TrailingLiteral(std::string_view s, size_t from, size_t* start) {
  // The shortest marker, "{0}", has three characters; the size test also keeps back() away from an
  // empty view.
  if (s.size() < from + 3 || s.back() != '}') return std::nullopt;
  size_t open = s.rfind('{');
  if (open == std::string_view::npos || open < from) return std::nullopt;
  std::string_view digits = s.substr(open + 1, s.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);  // LITERAL+ form
  // Nineteen digits give at most 9999999999999999999, which still fits 64 bits, so the loop below
  // cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDecimalDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *start = open;
  return n;
}

}  // namespace

std::string PrintableText(std::string_view s) {
  // Sanitizing comes first; in valid UTF-8 a byte below 0x80 is a whole character, so the loop can
  // overwrite control bytes without damaging a longer one.
  std::string clean = Utf8Sanitize(s);
  for (char& c : clean) {
    if (IsControl(c)) c = ' ';
  }
  if (Utf8Count(clean) <= kMaxTextChars) return clean;
  return std::string(Utf8Prefix(clean, kMaxTextChars)) + "\u2026";
}

Error Scanner::Malformed(std::string_view what) const {
  return Errorf("imap: malformed response (%s): %q", what, PrintableText(line_));
}

Result<void> Scanner::Account(uint64_t n) {
  // Compares with the room left instead of adding first, so a huge n cannot wrap around. With a
  // limit of 100 and 90 counted, 10 passes and 11 is refused.
  if (n > limits_.max_response - std::min(response_bytes_, limits_.max_response)) {
    return Unexpected(Errorf("imap: response larger than %d bytes", limits_.max_response));
  }
  response_bytes_ += n;
  return {};
}

Result<void> Scanner::EnterLiteral(uint64_t size) {
  if (++literals_ > limits_.max_literals) {
    return Unexpected(Errorf("imap: response with more than %d literals", limits_.max_literals));
  }
  in_literal_ = true;
  literal_left_ = size;
  return {};
}

Result<void> Scanner::NextSegment() {
  CORVID_ASSIGN_OR_RETURN(line_, reader_->ReadLine());
  pos_ = 0;
  return Account(line_.size());
}

// Resets the totals here and not in NextSegment, which also runs after each literal of the same
// response. The previous response must be used up, literals included, or its remaining bytes would
// be read as a new line.
Result<void> Scanner::Begin() {
  in_literal_ = false;
  literal_left_ = 0;
  literals_ = 0;
  response_bytes_ = 0;
  return NextSegment();
}

bool Scanner::Accept(char c) {
  if (AtEnd() || line_[pos_] != c) return false;
  ++pos_;
  return true;
}

Result<void> Scanner::Expect(char c) {
  if (!Accept(c)) return Unexpected(Malformed(Sprintf("expected %q", std::string(1, c))));
  return {};
}

Result<void> Scanner::ExpectEnd() {
  if (!AtEnd()) return Unexpected(Malformed("unexpected data at the end"));
  return {};
}

// An empty result is no error here, so callers that need a value test for it. With brackets,
// "BODY[HEADER.FIELDS (DATE)]<0> x" yields everything before the last space.
Result<std::string> Scanner::Atom(bool brackets) {
  size_t start = pos_;
  while (!AtEnd()) {
    char c = line_[pos_];
    if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || IsControl(c)) break;
    if (c == '[' && brackets) {
      size_t close = line_.find(']', pos_);
      if (close == std::string::npos) return Unexpected(Malformed("unterminated section"));
      pos_ = close + 1;
      if (!AtEnd() && line_[pos_] == '<') {
        size_t gt = line_.find('>', pos_);
        if (gt == std::string::npos) return Unexpected(Malformed("unterminated partial"));
        pos_ = gt + 1;
      }
      break;
    }
    ++pos_;
  }
  return line_.substr(start, pos_ - start);
}

Result<uint32_t> Scanner::Number() {
  uint64_t n = 0;
  size_t start = pos_;
  while (!AtEnd() && IsDecimalDigit(line_[pos_])) {
    n = n * 10 + static_cast<uint64_t>(line_[pos_] - '0');
    // Checked after each digit, so n is below 2^32 before the next multiplication; 4294967296
    // fails at its last digit.
    if (n > 0xffffffffULL) return Unexpected(Malformed("number out of range"));
    ++pos_;
  }
  if (pos_ == start) return Unexpected(Malformed("expected a number"));
  return static_cast<uint32_t>(n);
}

// A bare NIL goes through Atom here and comes back as the text "NIL"; only NString reads it as no
// value.
Result<std::string> Scanner::AString() {
  int c = Peek();
  if (c == '"' || c == '{') {
    CORVID_ASSIGN_OR_RETURN(auto s, NString());
    if (!s) return Unexpected(Malformed("expected a string"));
    return *s;
  }
  CORVID_ASSIGN_OR_RETURN(std::string atom, Atom());
  if (atom.empty()) return Unexpected(Malformed("expected a string"));
  return atom;
}

Result<std::optional<std::string>> Scanner::NString() {
  if (Accept('"')) {
    std::string out;
    for (;;) {
      if (AtEnd()) return Unexpected(Malformed("unterminated quoted string"));
      char c = line_[pos_++];
      if (c == '"') return std::optional<std::string>(std::move(out));
      if (c == '\\') {
        if (AtEnd()) return Unexpected(Malformed("unterminated quoted string"));
        c = line_[pos_++];
      }
      out += c;
    }
  }
  CORVID_ASSIGN_OR_RETURN(auto size, BeginLiteral());
  if (size) {
    if (*size > limits_.max_string) {
      return Unexpected(Errorf("imap: literal of %d bytes where at most %d are expected", *size, limits_.max_string));
    }
    // Size and total are checked before the allocation. EndLiteral later adds nothing, because
    // literal_left_ is 0 by then.
    CORVID_TRY(Account(*size));
    std::string out(static_cast<size_t>(*size), '\0');
    size_t got = 0;
    while (got < out.size()) {
      CORVID_ASSIGN_OR_RETURN(size_t n, ReadLiteral(out.data() + got, out.size() - got));
      got += n;
    }
    CORVID_TRY(EndLiteral());
    return std::optional<std::string>(std::move(out));
  }
  CORVID_ASSIGN_OR_RETURN(std::string atom, Atom());
  if (atom.size() == 3 && (atom[0] | 0x20) == 'n' && (atom[1] | 0x20) == 'i' && (atom[2] | 0x20) == 'l') {
    return std::optional<std::string>();
  }
  return Unexpected(Malformed("expected a string or NIL"));
}

std::string Scanner::Text() {
  std::string out = line_.substr(std::min(pos_, line_.size()));
  pos_ = line_.size();
  return out;
}

Result<std::optional<uint64_t>> Scanner::BeginLiteral() {
  if (Peek() != '{') return std::optional<uint64_t>();
  size_t start = 0;
  auto size = TrailingLiteral(line_, pos_, &start);
  // The marker must start at the current position and end the segment, so "{5} x" is refused.
  if (!size || start != pos_) return Unexpected(Malformed("bad literal"));
  pos_ = line_.size();
  CORVID_TRY(EnterLiteral(*size));
  return size;
}

Result<size_t> Scanner::ReadLiteral(char* buf, size_t n) {
  if (!in_literal_ || literal_left_ == 0 || n == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, literal_left_));
  CORVID_ASSIGN_OR_RETURN(size_t got, reader_->ReadRaw(buf, want));
  // An end of input becomes an error, because a return of 0 tells the caller that the literal is
  // complete.
  if (got == 0) return Unexpected(Errorf("imap: connection closed inside a literal: %w", ErrUnexpectedEof));
  literal_left_ -= got;
  return got;
}

// Also needed after a literal that was read completely or has size 0: the segment behind it is
// loaded only here.
Result<void> Scanner::EndLiteral() {
  // What the caller left unread is skipped here and counts: refused before
  // a byte of it is read when it would pass the limit.
  CORVID_TRY(Account(literal_left_));
  char sink[64 * 1024];
  while (literal_left_ > 0) {
    CORVID_ASSIGN_OR_RETURN(size_t n, ReadLiteral(sink, sizeof sink));
    (void)n;
  }
  in_literal_ = false;
  return NextSegment();
}

Result<void> Scanner::SkipValue() {
  // A loop with a depth count rather than recursion: the nesting is the
  // server's to choose, the stack is not.
  size_t depth = 0;
  for (;;) {
    if (depth > 0) {
      while (Accept(' ')) {
      }
      if (Accept(')')) {
        // In "(a (b) c)" the depth runs 1, 2, 1, 0, and the value ends at the last parenthesis.
        if (--depth == 0) return {};
        continue;
      }
      if (AtEnd()) return Unexpected(Malformed("unterminated list"));
    }
    int c = Peek();
    if (c == '(') {
      ++pos_;
      ++depth;
      continue;
    }
    if (c == '"' || c == '{') {
      CORVID_ASSIGN_OR_RETURN(auto size, BeginLiteral());
      if (size) {
        // The literal is dropped in pieces, so max_string does not apply to skipped values, only
        // max_response.
        CORVID_TRY(EndLiteral());
      } else {
        CORVID_ASSIGN_OR_RETURN(auto s, NString());
        (void)s;
      }
    } else {
      CORVID_ASSIGN_OR_RETURN(std::string atom, Atom(true));
      // A stray ")" outside a list gives an empty atom; without this error nothing would be
      // consumed and the value would count as skipped.
      if (atom.empty()) return Unexpected(Malformed("expected a value"));
    }
    if (depth == 0) return {};
  }
}

Result<void> Scanner::SkipRest() {
  for (;;) {
    if (in_literal_) {
      CORVID_TRY(EndLiteral());
      continue;
    }
    size_t start = 0;
    // Looks only at the end of the segment, without parsing the tokens before it. If a marker is
    // there, the next round ends that literal and examines the following segment.
    auto size = TrailingLiteral(line_, pos_, &start);
    if (!size) {
      pos_ = line_.size();
      return {};
    }
    CORVID_TRY(EnterLiteral(*size));
  }
}

}  // namespace corvid::email
