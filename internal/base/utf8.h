// Small UTF-8 helpers shared by the formatters, the JSON writer and the mailers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvid {

// Length of the valid UTF-8 sequence at the start of s (its code point in
// *cp), or 0 when the first bytes are not valid UTF-8 (including surrogates
// and overlong forms).
size_t Utf8Decode(std::string_view s, uint32_t* cp);
std::string Utf8Encode(uint32_t cp);
bool Utf8Valid(std::string_view s);
// The offset of the first byte that starts no valid sequence; s.size()
// when s is valid UTF-8.
size_t Utf8FirstInvalid(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string Utf8Sanitize(std::string_view s);
// Lower case by Unicode's simple mappings (Ä becomes ä); invalid bytes
// stay as they are.
std::string Utf8ToLower(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t Utf8Count(std::string_view s);
// The longest prefix of at most n code points.
std::string_view Utf8Prefix(std::string_view s, size_t n);
// The longest prefix of at most n bytes that does not cut a character.
std::string_view Utf8PrefixBytes(std::string_view s, size_t n);
// The end of a text whose start was cut off at a byte count (a log's or a
// tool's output's last bytes): without the rest of a character the cut
// went through, so the tail starts on a character.
std::string_view Utf8AfterCut(std::string_view tail);
// Whether a code point shows as itself in quoted text: false for control,
// format, separator (other than the ASCII space), private-use and
// non-character code points (close to Go's strconv.IsPrint; code points that
// are merely unassigned count as printable).
bool Utf8IsPrint(uint32_t cp);

// The walk behind every quoter (Go-style %q, JSON strings): calls
// ascii(byte) for each byte below 0x80, invalid(byte) for a byte that starts
// no valid sequence, and rune(code point, its bytes) for the rest.
template <class Ascii, class Invalid, class Rune>
void Utf8Walk(std::string_view s, Ascii&& ascii, Invalid&& invalid, Rune&& rune) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8Decode(s.substr(i), &cp);
    if (len == 0) {
      invalid(c);
      ++i;
      continue;
    }
    rune(cp, s.substr(i, len));
    i += len;
  }
}

}  // namespace corvid
