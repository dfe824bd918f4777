/*
 * Converts between text and 16-byte UUIDs and makes random ones. Parse first reduces each accepted
 * spelling to a body of 36 characters with hyphens or 32 without, and a single loop then reads
 * either. String writes just the canonical form, so parsing and printing again drops braces,
 * prefix and upper case.
 */
#include "base/uuid.h"

#include "base/random.h"
#include "base/format.h"

namespace corvid {
namespace {

// The -1 for a character that is no hex digit lets Parse check both halves of a pair in one test.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s starts with the lower-case ASCII text p, in any case.
bool PrefixFoldEqual(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != p[i]) return false;
  }
  return true;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  std::string_view body = s;
  // Length alone picks the form: 45 is 36 plus the nine characters of "urn:uuid:", 38 is 36 plus
  // two braces.
  switch (s.size()) {
    case 36: break;
    case 36 + 9:
      if (!PrefixFoldEqual(s, "urn:uuid:")) {
        return Unexpected(Errorf("invalid urn prefix: %q", s.substr(0, 9)));
      }
      body = s.substr(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Unexpected(Error("invalid UUID format"));
      body = s.substr(1, 36);
      break;
    case 32: break;
    default: return Unexpected(Errorf("invalid UUID length: %d", s.size()));
  }
  std::array<uint8_t, 16> b{};
  size_t pos = 0;
  // The body is 36 or 32 characters long here, which keeps the fixed indexes below in range.
  bool hyphens = body.size() == 36;
  if (hyphens && (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-')) {
    return Unexpected(Error("invalid UUID format"));
  }
  for (size_t i = 0; i < 16; ++i) {
    // After byte 3 pos is 8, a hyphen, so byte 4 is read from 9 and 10. Sixteen pairs and four
    // hyphens use up all 36 characters.
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = HexVal(body[pos]);
    int lo = HexVal(body[pos + 1]);
    if (hi < 0 || lo < 0) return Unexpected(Error("invalid UUID format"));
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(b);
}

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b{};
  base::RandomBytesOrDie(b.data(), b.size());
  // The high nibble becomes version 4 (0xab turns into 0x4b); the next line sets the top two bits
  // to the variant 10 (0xff turns into 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

bool Uuid::IsNil() const {
  for (auto v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

std::string Uuid::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 15];
  }
  return out;
}

}  // namespace corvid
