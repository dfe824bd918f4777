/*
 * Checks the base64 and hex functions against fixed vectors, by round trips and with malformed
 * input that must be refused.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace corvid::base {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  struct {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two alphabets differ only here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64UrlEncode(c.plain), c.url);
    EXPECT_EQ(*Base64Decode(c.std), c.plain) << c.std;
    EXPECT_EQ(*Base64UrlDecode(c.url), c.plain) << c.url;
  }
}

TEST(Base64Test, AllBytesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths (0, 37, 74, ...) go through
  // each tail size.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(part)), part);
  }
}

TEST(Base64Test, StrictDecoding) {
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");  // line breaks are skipped
  // Covers wrong lengths, misplaced padding, nonzero leftover bits ("Zh==", "Zm9=") and foreign
  // characters. The byte 0x80 checks that the lookup treats characters as unsigned.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v YmFy", "Zm9v-_",
                          "Zm9\x80"}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // rfind with position 0 tests for the prefix only; the byte number differs per input.
      EXPECT_EQ(r.error().message().rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
  for (const char* bad : {"Zg==", "Z", "+/+/", "Zh"}) EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(HexTest, EncodeDecode) {
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(*HexDecode("666F6f626172"), "foobar");
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: \"z\"");
  EXPECT_FALSE(HexDecode("0g"));
}

}  // namespace
}  // namespace corvid::base
