/*
 * Text helpers for parsing numbers, trimming, splitting, folding ASCII case and escaping control
 * characters. TrimSpace and Fields walk the text by UTF-8 code points and share IsSpaceRune, while
 * the trimmers that take a character set work on bytes. The trimming functions return views into
 * their argument, which must outlive them; splitting, joining and escaping build new strings.
 */
#include "base/strings.h"

#include <charconv>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::base {

// Accepts decimal digits only. A sign, a space, trailing text as in "12x" or a value over 64 bits
// gives false, and *v is then left untouched.
bool ParseUint(std::string_view s, uint64_t* v) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *v = n;
  return true;
}

// The code points with the Unicode White_Space property; the zero width space U+200B is not among
// them.
bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// One forward pass notes where the first non-space begins and where the latest one ends: " a b "
// gives begin 1 and end 4, so "a b". Text of nothing but spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0, pos = 0;
  bool seen = false;
  while (pos < s.size()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s.substr(pos), &cp);
    bool space = n != 0 && IsSpaceRune(cp);
    // An invalid byte counts as one byte of non-space, which also keeps the loop moving.
    if (n == 0) n = 1;
    if (!space) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + n;
    }
    pos += n;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// chars is a set of bytes, not a prefix: "-+a-" trimmed of "+-" gives "a-".
std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

// Keeps empty parts: "a,,b" split at "," gives "a", "" and "b", and an empty s gives one empty
// string.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving start on, so the loop below would
  // never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Unlike Split, treats a run of white space as one separator and yields no empty parts. start
// holds the beginning of the open field, or kNone between fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone, pos = 0;
  while (pos < s.size()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s.substr(pos), &cp);
    bool space = n != 0 && IsSpaceRune(cp);
    if (n == 0) n = 1;
    if (space && start != kNone) {
      out.emplace_back(s.substr(start, pos - start));
      start = kNone;
    } else if (!space && start == kNone) {
      start = pos;
    }
    pos += n;
  }
  // A field that reaches the end of the text has no space behind it to close it.
  if (start != kNone) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

bool HasControl(std::string_view s) {
  // unsigned char matters: as a negative signed char, a byte from 0x80 up would pass for a control
  // character.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<void> RefuseNul(std::string_view field, std::string_view value) {
  if (!HasNul(value)) return {};
  return Unexpected(Errorf("%s %w", field, ErrNulByte));
}

// Copies unchanged text in runs: s[done, i) is still waiting and is appended just before each
// escape, with the remainder appended at the end.
void AppendEscapedControls(std::string& out, std::string_view s, EscapeStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&out](std::string_view prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  size_t done = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80) {
      uint32_t cp = 0;
      len = Utf8Decode(s.substr(i), &cp);
      // A C1 code point (0xC2 0x80 to 0xC2 0x9F) is a control character.
      const bool c1 = len == 2 && cp <= 0x9F;
      if (len != 0 && !c1) {
        i += len;
        continue;
      }
      // i moves on but done does not, so the invalid byte goes out unchanged with its run.
      if (len == 0 && !style.escape_invalid_bytes) {
        ++i;
        continue;
      }
      out.append(s.substr(done, i - done));
      if (c1) {
        hex("\\u00", static_cast<unsigned char>(cp));
      } else {
        hex("\\x", c);
        // len is 0 here; left so, the loop would stay on this byte forever.
        len = 1;
      }
      i += len;
      done = i;
      continue;
    }
    // The style can spare only line feeds and tabs; a carriage return is escaped in either case.
    const bool kept = style.keep_line_feeds_and_tabs && (c == '\n' || c == '\t');
    if ((c >= 0x20 && c != 0x7F) || kept) {
      ++i;
      continue;
    }
    out.append(s.substr(done, i - done));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      hex("\\x", c);
    }
    done = ++i;
  }
  out.append(s.substr(done));
}

std::string EscapeControls(std::string_view s, EscapeStyle style) {
  std::string out;
  // Enough when nothing needs escaping; each escape makes the result longer than s.
  out.reserve(s.size());
  AppendEscapedControls(out, s, style);
  return out;
}

}  // namespace corvid::base
