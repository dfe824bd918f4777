/*
 * Pins the UTF-8 helpers at their edges: which byte sequences decode, how invalid bytes are
 * replaced, kept or counted, where prefixes end, and which code points print. Decode runs a table
 * whose accepted rows are also encoded back, so decoder and encoder check each other. The other
 * tests compare fixed inputs with literal results and share no state.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(Utf8Test, Decode) {
  struct {
    std::string in;
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa4x", 2, 0xe4},                 // ä
      {"\xe2\x82\xac", 3, 0x20ac},            // €
      {"\xf0\x9f\x98\x80", 4, 0x1f600},       // 😀
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},      // largest code point
      {"\xf4\x90\x80\x80", 0, 0},             // above U+10FFFF
      {"\xc0\x80", 0, 0},                     // overlong NUL
      {"\xe0\x80\xaf", 0, 0},                 // overlong '/'
      {"\xed\xa0\x80", 0, 0},                 // surrogate
      {"\x80", 0, 0},                         // lone continuation byte
      {"\xe2\x82", 0, 0},                     // truncated
      {"\xc3\x28", 0, 0},                     // bad continuation
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    // Only the first sequence counts: the three bytes of "\xc3\xa4x" give 2, and the round trip
    // below compares just those two bytes. A len of 0 marks a refused input, whose cp is not
    // compared.
    EXPECT_EQ(Utf8Decode(c.in, &cp), c.len) << testing::PrintToString(c.in);
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp);
      EXPECT_EQ(Utf8Encode(cp), c.in.substr(0, c.len));
    }
  }
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD (ef bf bd) comes back
  // instead.
  EXPECT_EQ(Utf8Encode(0xd800), "\xef\xbf\xbd");
  EXPECT_EQ(Utf8Encode(0x110000), "\xef\xbf\xbd");
}

TEST(Utf8Test, ToLowerFoldsBeyondAscii) {
  EXPECT_EQ(Utf8ToLower("ÄRGER Über ÉTÉ"), "ärger über été");
  EXPECT_EQ(Utf8ToLower("ΣΟΦΙΑ"), "σοφια");
  // The literal is split because a hex escape swallows every hex digit after it, and B is one.
  EXPECT_EQ(Utf8ToLower(std::string("A\xff" "B", 3)), std::string("a\xff" "b", 3));
}

TEST(Utf8Test, ValidSanitizeCount) {
  EXPECT_TRUE(Utf8Valid("Grüße"));
  EXPECT_TRUE(Utf8Valid(""));
  EXPECT_FALSE(Utf8Valid("ab\xff"));
  // The truncated e2 82 gives two replacements, one per byte rather than one for the sequence.
  EXPECT_EQ(Utf8Sanitize("a\xffz\xe2\x82"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Utf8Count("Grüße"), 5u);
  EXPECT_EQ(Utf8Count("a\xff"), 2u);
}

TEST(Utf8Test, PrefixesNeverCutACharacter) {
  EXPECT_EQ(Utf8Prefix("äöü", 2), "äö");
  EXPECT_EQ(Utf8Prefix("ab", 5), "ab");
  EXPECT_EQ(Utf8PrefixBytes("a€b", 3), "a");  // € needs bytes 1-3
  EXPECT_EQ(Utf8PrefixBytes("a€b", 4), "a€");
  EXPECT_EQ(Utf8PrefixBytes("abc", 10), "abc");
  EXPECT_EQ(Utf8PrefixBytes("a\xff", 2), "a\xff");
}

TEST(Utf8Test, IsPrint) {
  // U+E0100 is a variation selector and prints, while U+E0001 in the next list is a format
  // character and does not.
  for (uint32_t cp : {0x20u, 0x41u, 0xe4u, 0x20acu, 0x1f600u, 0xe0100u}) EXPECT_TRUE(Utf8IsPrint(cp)) << cp;
  for (uint32_t cp : {0x0u, 0x1fu, 0x7fu, 0x85u, 0xa0u, 0xadu, 0x2000u, 0x200bu, 0x2028u, 0x202eu, 0x3000u, 0xe000u,
                      0xfeffu, 0xffffu, 0xe0001u, 0x10fffdu}) {
    EXPECT_FALSE(Utf8IsPrint(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace corvid
