/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 used on the wire. Encoding collects
 * neighbouring non-printable or non-ASCII characters as UTF-16 units in one run, and writes that
 * run in base64 as soon as a printable character or the end follows. Decoding reverses this and
 * rejects any spelling the encoder would not have chosen, so a wire name has one accepted form.
 */
#include "email/utf7.h"

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::email {
namespace {

// The position of a character is its 6-bit value; AlphabetIndex is the inverse and has to change
// together with this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool IsDirect(uint32_t cp) { return cp >= 0x20 && cp <= 0x7e; }

// Appends the base64 form of UTF-16 code units, without padding.
void AppendShifted(std::string& out, const std::u16string& units) {
  uint32_t bits = 0;
  int nbits = 0;
  for (char16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    // At most 4 bits stay over between units, so bits never holds more than 20. U+00FC gives the
    // groups 0 and 15 and the rest 1100, padded below to 48: "APw".
    while (nbits >= 6) {
      nbits -= 6;
      out += kAlphabet[(bits >> nbits) & 0x3f];
    }
    bits &= (1u << nbits) - 1;
  }
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
}

Error Invalid(std::string_view wire, std::string_view why) {
  return Errorf("imap: invalid mailbox name %q: %s", wire, why);
}

}  // namespace

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    AppendShifted(out, run);
    out += '-';
    run.clear();
  };
  while (!utf8.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(utf8, &cp);
    if (n == 0) {
      cp = 0xfffd;
      // Skips a single byte, so the loop advances and each invalid byte gets its own U+FFFD.
      n = 1;
    }
    utf8.remove_prefix(n);
    if (IsDirect(cp)) {
      // The pending run has to be written before the direct character, or the order of the name
      // would change.
      flush();
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D and DE00.
      run += static_cast<char16_t>(0xd800 + (cp >> 10));
      run += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      run += static_cast<char16_t>(cp);
    }
  }
  flush();
  return out;
}

Result<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  size_t i = 0;
  while (i < wire.size()) {
    char c = wire[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      return Unexpected(Invalid(wire, "byte outside printable ASCII"));
    }
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return Unexpected(Invalid(wire, "unterminated \"&\""));
    std::string_view b64 = wire.substr(i + 1, end - i - 1);
    i = end + 1;
    if (b64.empty()) {
      out += '&';
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    std::u16string units;
    for (char b : b64) {
      int v = AlphabetIndex(b);
      if (v < 0) return Unexpected(Invalid(wire, "bad base64"));
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units += static_cast<char16_t>((bits >> nbits) & 0xffff);
        bits &= (1u << nbits) - 1;
      }
    }
    // Only the zero padding of the last unit may be left over.
    if (nbits >= 6 || bits != 0) return Unexpected(Invalid(wire, "bad base64 padding"));
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t cp = units[k];
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (k + 1 >= units.size() || units[k + 1] < 0xdc00 || units[k + 1] > 0xdfff) {
          return Unexpected(Invalid(wire, "lone surrogate"));
        }
        // Reverses the split: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xd800) << 10) + (units[k + 1] - 0xdc00);
        ++k;
      } else if (cp >= 0xdc00 && cp <= 0xdfff) {
        return Unexpected(Invalid(wire, "lone surrogate"));
      } else if (IsDirect(cp)) {
        return Unexpected(Invalid(wire, "printable ASCII in an encoded run"));
      }
      out += Utf8Encode(cp);
    }
    // Two runs back to back would have been one.
    if (i < wire.size() && wire[i] == '&' && i + 1 < wire.size() && wire[i + 1] != '-') {
      // "&-" directly after a run is accepted, since it stands for an ampersand and starts no run.
      return Unexpected(Invalid(wire, "adjacent encoded runs"));
    }
  }
  return out;
}

}  // namespace corvid::email
