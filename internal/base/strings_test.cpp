#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace corvid::base {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeSpacesAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // NBSP, ideographic space
  EXPECT_EQ(TrimSpace("\n"), "");
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");  // invalid bytes are kept
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");  // and are no white space
}

TEST(StringsTest, TrimSplitJoin) {
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimRight("abc\n\n", "\n"), "abc");
  EXPECT_EQ(Split(",a, b,,", ","), (std::vector<std::string>{"", "a", " b", "", ""}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(StringsTest, FieldsSplitAtRunsOfWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fields("restic 0.18.0 compiled with go1.24"), (V{"restic", "0.18.0", "compiled", "with", "go1.24"}));
  EXPECT_EQ(Fields("  a \t\n b\xC2\xA0" "c  "), (V{"a", "b", "c"}));  // NBSP separates too
  EXPECT_EQ(Fields("\xFF\xFE x"), (V{"\xFF\xFE", "x"}));  // invalid bytes are kept
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \n\t "), V{});
}

TEST(StringsTest, CaseAndControls) {
  EXPECT_EQ(ToLowerAscii("AbC-Ä"), "abc-Ä");
  EXPECT_TRUE(EqualFoldAscii("Items", "iTEMS"));
  EXPECT_TRUE(HasControl("a\nb"));
  EXPECT_TRUE(HasControl("a\x7f"));
  EXPECT_FALSE(HasControl("ä b"));
}

// The refusal names the field and never shows the value (it may be a
// password); a NUL anywhere counts, also first or last.
// Numbers read from the kernel's files (ids, counts): the whole text or
// nothing, never a wrapped value.
TEST(StringsTest, ParseUintTakesOnlyAWholeNumber) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } rows[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12x", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    uint64_t v = 7;
    EXPECT_EQ(ParseUint(row.text, &v), row.ok);
    EXPECT_EQ(v, row.ok ? row.value : 7u);
  }
}

TEST(StringsTest, RefuseNulNamesTheField) {
  using namespace std::string_literals;
  for (const std::string& bad : {"/etc\0/../tmp/x"s, "\0"s, "x\0"s, "\0x"s}) {
    auto r = RefuseNul("target", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "target contains a NUL byte");
    EXPECT_TRUE(r.error().Is(ErrNulByte));
  }
  EXPECT_TRUE(RefuseNul("target", "/srv/restore"));
  EXPECT_TRUE(RefuseNul("target", ""));
  EXPECT_TRUE(HasNul("a\0b"s));
  EXPECT_FALSE(HasNul("a\\0b"));
}

TEST(StringsTest, EscapeControlsKeepsTextOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain Größe ü", "plain Größe ü"},
      {"V\nFAKE-ROW\x1b[31m", "V\\nFAKE-ROW\\x1b[31m"},
      {"a\r\tb\x7f\x01", "a\\r\\tb\\x7f\\x01"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      // C1 controls (the 8-bit CSI among them) as code points.
      {"x\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0", "x\\u009b2J\\u0080\\u009f\xc2\xa0"},
      // Invalid UTF-8 stays as it is; a lone lead byte at the end too.
      {"\xff\x9b\xc2", "\xff\x9b\xc2"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in), want) << in;
  std::string out = "kept:";
  AppendEscapedControls(out, "\n");
  EXPECT_EQ(out, "kept:\\n");
}

// Text that spans lines keeps its line feeds and tabs; every other control
// character is escaped as on one line, and backslashes stay as they are.
TEST(StringsTest, EscapeControlsCanKeepLines) {
  const EscapeStyle lines{.keep_line_feeds_and_tabs = true};
  const std::pair<std::string, std::string> cases[] = {
      {"failed (exit 1)\nFatal: weg\tda", "failed (exit 1)\nFatal: weg\tda"},
      {"ESC\x1b[31m CR\r\n", "ESC\\x1b[31m CR\\r\n"},
      {"C:\\x1b \x1b", "C:\\x1b \\x1b"},
      {"\xc2\x9b\x7f", "\\u009b\\x7f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControls(in, lines), want) << in;
}

// For a terminal, a byte that is no part of a character is escaped too
// (a lone 0x9B is the 8-bit CSI): the text comes out valid UTF-8, every
// character of it kept as it was.
TEST(StringsTest, EscapeControlsCanEscapeBytesThatAreNoCharacter) {
  const EscapeStyle terminal{.escape_invalid_bytes = true};
  const std::pair<std::string, std::string> cases[] = {
      {"A\x80" "B\x9b" "C\xff" "D", "A\\x80B\\x9bC\\xffD"},
      // A character cut short: each of its bytes; a whole one after it stays.
      {"\xe2\x82" "a\xc3\xa4", "\\xe2\\x82a\xc3\xa4"},
      {"caf\xe9", "caf\\xe9"},
      // Overlong forms and encoded surrogates are no characters.
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      // Controls as always, C1 as code points; other characters stay.
      {"\x1b\xc2\x9b\xc2\xa0€𝄞", "\\x1b\\u009b\xc2\xa0€𝄞"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = EscapeControls(in, terminal);
    EXPECT_EQ(got, want) << in;
    EXPECT_TRUE(Utf8Valid(got)) << got;
  }
  const EscapeStyle lines{.keep_line_feeds_and_tabs = true, .escape_invalid_bytes = true};
  EXPECT_EQ(EscapeControls("Fatal: caf\xe9\n\tweiter\r\n", lines), "Fatal: caf\\xe9\n\tweiter\\r\n");
}

}  // namespace
}  // namespace corvid::base
