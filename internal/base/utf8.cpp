/*
 * Decodes, encodes and scans UTF-8, with Utf8Decode as the one place that decides what a valid
 * sequence is. It returns 0 where there is none. Utf8FirstInvalid stops at that point, while the
 * functions that count, cut, repair or lower-case a text take the byte as a unit of its own and go
 * on with the next, so their loops always move forward.
 */
#include "base/utf8.h"

#include <locale.h>

#include <cwchar>
#include <cwctype>

namespace corvid {

// Gives the length in bytes of the first character; for an empty, invalid or cut-short input it
// gives 0 and leaves *cp unset.
size_t Utf8Decode(std::string_view s, uint32_t* cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v;
  uint32_t min;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms, as are leads above
  // 0xf4, which would pass U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    v = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    v = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    v = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    // Each further byte adds six bits: for e2 82 ac, v goes from 0x2 to 0x82 to 0x20ac, the euro
    // sign.
    v = (v << 6) | (b(i) & 0x3f);
  }
  // min refuses characters written longer than needed: e0 80 af would give 0x2f, which is below
  // 0x800. Surrogates are no characters either.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

std::string Utf8Encode(uint32_t cp) {
  // Values that are no character become U+FFFD, so the result is valid UTF-8 for every input.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

bool Utf8Valid(std::string_view s) { return Utf8FirstInvalid(s) == s.size(); }

size_t Utf8FirstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = Utf8Decode(s.substr(i), &cp);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

std::string Utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    uint32_t cp;
    size_t n = Utf8Decode(s.substr(i), &cp);
    if (n == 0) {
      // One U+FFFD for each invalid byte, so a character cut short after two bytes gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t Utf8Count(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = Utf8Decode(s.substr(i), &cp);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view Utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    uint32_t cp;
    size_t len = Utf8Decode(s.substr(i), &cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string_view Utf8PrefixBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = Utf8Decode(s.substr(i), &cp);
    if (len == 0) len = 1;
    // A character that would go past n is left out whole: "a" followed by a two-byte character
    // gives just "a" for n = 2.
    if (i + len > n) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string_view Utf8AfterCut(std::string_view tail) {
  // A character has at most three bytes after its first.
  for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i) {
    // Stopping after three keeps a longer run of stray continuation bytes from being dropped
    // whole.
    tail.remove_prefix(1);
  }
  return tail;
}

bool Utf8IsPrint(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  // Sorted ranges of code points that are not printable.
  static constexpr Range kNotPrint[] = {
      {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f}, {0xf0000, 0xffffffff},
  };
  for (const auto& r : kNotPrint) {
    // The ranges are sorted, so a value below this one lies in a gap: 0x41 is above the first
    // range and below 0x7f, hence printable.
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

namespace {

// The locale whose character classes are Unicode's, whatever the process's
// own locale is; null where the C library lacks it (then only ASCII folds).
locale_t utf8Locale() {
  // Created at the first call and kept for the life of the process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string Utf8ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  while (!s.empty()) {
    uint32_t cp;
    size_t n = Utf8Decode(s, &cp);
    if (n == 0) {
      // Invalid bytes are kept, not replaced as in Utf8Sanitize.
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (cp < 0x80) {
      // ASCII letters need no locale, so they fold even when loc is null.
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      const uint32_t lower =
          loc != static_cast<locale_t>(nullptr) ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      // Encoded anew because the lower-case form may take a different number of bytes, so the
      // result can differ in length from the input.
      out += Utf8Encode(lower);
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace corvid
