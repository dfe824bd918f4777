/*
 * Converts bytes to base64 and hex text and back. One encoder and one decoder serve both base64
 * forms; the public functions only choose the alphabet and whether padding is used. Decoding fails
 * with an error that names the bad position or byte, and never returns partial output.
 */
#include "base/encoding.h"

#include "base/format.h"

namespace corvid::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A tail of one or two bytes
// is filled with zero bits: "f" (0x66) gives indexes 25 and 32, so "Zg", plus "==" when padding.
std::string Encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and spill ones over its
  // neighbours in v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Positions in its errors count characters after CR and LF have been dropped.
Result<std::string> Decode(std::string_view in, const char* alpha, bool pad) {
  int rev[256];
  for (int& r : rev) r = -1;
  // "=" is in neither alphabet and keeps -1, so one left inside the data is refused like any other
  // foreign character.
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alpha[k])] = k;
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto corrupt = [&](size_t at) {
    return Unexpected(Errorf("illegal base64 data at input byte %d", at));
  };
  // Points at the start of the incomplete group: six characters report byte 4.
  if (pad && text.size() % 4 != 0) return corrupt(text.size() / 4 * 4);
  size_t end = text.size();
  if (pad) {
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  }
  // One character over a full group carries only 6 bits, too few for a byte.
  if (!pad && end % 4 == 1) return corrupt(end);
  std::string out;
  out.reserve(end / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  // At most 6 bits wait between rounds, so older bits may fall off the top of acc. For "Zg" the 12
  // bits are 1632: 1632 >> 4 is 102 ("f"), and the 4 left over are zero. "Zh" leaves a 1 there and
  // is refused.
  for (size_t i = 0; i < end; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return corrupt(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding), as Go's strict decoder wants.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return corrupt(end - 1);
  if (pad) {
    size_t groups = text.size() / 4;
    size_t padded = text.size() - end;
    if (groups > 0 && padded > 0 && (end % 4) + padded != 4) return corrupt(end);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrl, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl, false); }

std::string HexEncode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which can then read text[i + 1] freely.
  if (text.size() % 2 != 0) return Unexpected(Error("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is named.
      return Unexpected(Errorf("encoding/hex: invalid byte: %q", std::string(1, hi < 0 ? text[i] : text[i + 1])));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace corvid::base
