/*
 * Checks that Parse brings every accepted spelling to one canonical text, that bad input gives the
 * exact error message, and that random and nil UUIDs keep their bit patterns. Parse and String are
 * mostly tested through each other, with a few direct looks at the bytes so that matching mistakes
 * in both would show.
 */
#include "base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace corvid {
namespace {

// This is a version 1 UUID (the first 1 in 11d1), so the tests also show that Parse does not
// insist on version 4.
constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesEveryForm) {
  for (const char* s : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                        "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                        "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                        "Urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto u = Uuid::Parse(s);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(u) << s << ": " << u.error().message();
    EXPECT_EQ(u->String(), kCanonical) << s;
  }
  EXPECT_EQ(Uuid::Parse(kCanonical)->bytes()[0], 0x6b);
}

TEST(UuidTest, RejectsBadInput) {
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urx:uuid:\""},
  };
  // The rows reach different checks: "6ba7b8109-dad" has the right total length but its first
  // hyphen at index 9 instead of 8, and the row in parentheses has the 38 characters of the braced
  // form.
  for (const auto& c : cases) {
    auto u = Uuid::Parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.err) << c.in;
  }
}

TEST(UuidTest, RandomIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::NewRandom();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    std::string s = u.String();
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which is the high nibble of
    // byte 6.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(*Uuid::Parse(s), u);
    seen.insert(s);
  }
  // A repeated UUID would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, Nil) {
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::Parse("00000000-0000-0000-0000-000000000000")->IsNil());
  EXPECT_FALSE(Uuid::Parse(kCanonical)->IsNil());
  // Ordering goes byte by byte from the front, and 0x00 is below 0x6b.
  EXPECT_LT(Uuid(), *Uuid::Parse(kCanonical));
}

}  // namespace
}  // namespace corvid
