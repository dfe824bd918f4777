#include "email/utf7.h"

#include <gtest/gtest.h>

namespace corvid::email {
namespace {

TEST(MailboxName, EncodesAndDecodesBothWays) {
  struct Case {
    std::string utf8;
    std::string wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Entw\u00fcrfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501 example
      {"\u00e4\u00f6\u00fc", "&AOQA9gD8-"},
      {"Gr\u00fc\u00dfe & Co", "Gr&APwA3w-e &- Co"},
      {"\U0001f600", "&2D3eAA-"},  // outside the BMP: a surrogate pair
      {"a\r\nb", "a&AA0ACg-b"},    // line ends can only travel encoded
      {"Sent Items", "Sent Items"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMailboxName(c.utf8), c.wire) << c.utf8;
    auto back = DecodeMailboxName(c.wire);
    ASSERT_TRUE(back) << c.wire << ": " << back.error().message();
    EXPECT_EQ(*back, c.utf8) << c.wire;
  }
}

TEST(MailboxName, EncodingIsAlwaysPrintableAscii) {
  std::string hostile = std::string("x\0y\x7f\xff\xfe", 6) + "\"\\{3}\r\n* OK";
  std::string wire = EncodeMailboxName(hostile);
  for (unsigned char c : wire) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << wire;
  auto back = DecodeMailboxName(wire);
  ASSERT_TRUE(back);
  // Invalid UTF-8 comes back as U+FFFD, the rest unchanged.
  EXPECT_EQ(*back, std::string("x\0y\x7f\ufffd\ufffd", 4 + 6) + "\"\\{3}\r\n* OK");
}

TEST(MailboxName, RefusesWhatNoEncoderWrites) {
  for (const char* bad : {
           "A&B",            // stray "&" without "-"
           "&AOQ",           // unterminated
           "&A*Q-",          // not in the alphabet
           "&AOR-",          // bits left over
           "&AGE-",          // "a" encoded
           "&2D0-",          // lone high surrogate
           "&3gA-",          // lone low surrogate
           "&AOQ-&APY-",     // two runs back to back
           "caf\xc3\xa9",    // raw 8-bit
           "tab\there",      // control character
       }) {
    EXPECT_FALSE(DecodeMailboxName(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvid::email
