#include "notify/smtp.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace corvid::notify {
namespace {

TEST(EncodeSmtpData, LineEndingsBecomeCrLfAndDotsAreStuffed) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ".\r\n"},
      {"crlf kept", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"lone lf", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"lone cr", "a\rb\r", "a\r\nb\r\n.\r\n"},
      {"lf cr is two endings", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"last line without ending", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"empty lines", "\n\n", "\r\n\r\n.\r\n"},
      {"leading dots", ".a\n..\n.", "..a\r\n...\r\n..\r\n.\r\n"},
      {"dot inside a line", "a.b\n", "a.b\r\n.\r\n"},
      // A lone CR or LF before a dot must not end the data early: the dot
      // line is stuffed like any other.
      {"end marker smuggled with lone lf", "x\n.\nRSET\n", "x\r\n..\r\nRSET\r\n.\r\n"},
      {"end marker smuggled with lone cr", "x\r.\rQUIT", "x\r\n..\r\nQUIT\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSmtpData(c.in), c.want) << c.name;
}

// Splits encoded data into its lines (without CR LF); every line must have
// ended with CR LF.
std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find("\r\n", start);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) break;
    out.push_back(data.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(EncodeSmtpData, LongLinesAreWrappedAtCharacterBoundaries) {
  // 997 ASCII bytes then "ä" (2 bytes): the cut may not halve the "ä".
  std::string line = std::string(997, 'a') + "\u00e4" + std::string(1500, 'b');
  auto lines = Lines(EncodeSmtpData(line + "\n"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(997, 'a'));
  EXPECT_EQ(lines[1], "\u00e4" + std::string(996, 'b'));
  EXPECT_EQ(lines[2], std::string(504, 'b'));
  EXPECT_EQ(lines[3], ".");

  // A piece starting with a dot leaves room for the stuffed one.
  std::string dotted = "." + std::string(2000, 'c');
  auto d = Lines(EncodeSmtpData(dotted));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], ".." + std::string(996, 'c'));
  EXPECT_EQ(d[0].size(), 998u);
  std::string rejoined;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    EXPECT_LE(d[i].size(), 998u);
    EXPECT_TRUE(Utf8Valid(d[i]));
    rejoined += d[i].front() == '.' ? d[i].substr(1) : d[i];
  }
  EXPECT_EQ(rejoined, dotted);

  // 4-byte characters throughout.
  std::string emoji;
  for (int i = 0; i < 600; ++i) emoji += "\U0001f6ab";
  for (const auto& l : Lines(EncodeSmtpData(emoji))) {
    EXPECT_LE(l.size(), 998u);
    EXPECT_TRUE(Utf8Valid(l));
  }
}

TEST(IsLocalHostName, OnlyTheLiteralNames) {
  for (const char* yes : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(IsLocalHostName(yes)) << yes;
  for (const char* no : {"", "localhost.", "localhost.example.com", "127.0.0.2", "127.1", "0:0:0:0:0:0:0:1",
                         "mail.example.com", "::ffff:127.0.0.1", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(IsLocalHostName(no)) << no;
  }
}

}  // namespace
}  // namespace corvid::notify
