#include "base/format.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(SprintfTest, Verbs) {
  const std::vector<std::string> list = {"a", "b c"};
  const Error err("connection refused");
  struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%s/%s", std::string("x"), std::string_view("y")), "x/y"},
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 5), "   42|42   |-0042|+5"},
      {Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%q", "say \"hi\"\n"), R"("say \"hi\"\n")"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v %s %w", err, err, err), "connection refused connection refused connection refused"},
      {Sprintf("%q", err), R"("connection refused")"},
      {Sprintf("%.1f", 3.14159), "3.1"},
      {Sprintf("%.1f%%", 99.0), "99.0%"},
      {Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {Sprintf("%.1f", 7), "7.0"},  // integers print as numbers too
      {Sprintf("%v %v %v %v", 1.5, 100.0, 1e21, 0.00001), "1.5 100 1e+21 1e-05"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%6s|%-6s|", "äb", "äb"), "    äb|äb    |"},  // width counts characters
      {Sprintf("%.2s", "äbc"), "äb"},
      {Sprintf("%c%c", 'o', 'k'), "ok"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Sprintf("x", 1).rfind("x%!(EXTRA ", 0), 0u);
}

TEST(QuoteTest, EscapesLikeGo) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\\b\"c", R"("a\\b\"c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},          // invalid UTF-8, byte by byte
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"Grüße €😀", "\"Grüße €😀\""},       // printable characters stay
      {"\u0085", R"("\u0085")"},              // C1 control
      {"a\u00a0b", R"("a\u00a0b")"},          // no-break space
      {"\u200b\ufeff", R"("\u200b\ufeff")"},  // zero-width space, BOM
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},              // private use
      {"\U000f0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ErrorfTest, KeepsCauseThroughWraps) {
  const Error sentinel("not found");
  Error inner = Errorf("vault %s: %w", "6ba7b810", sentinel);
  Error outer = Errorf("job %d: %w", 7, inner);
  EXPECT_EQ(outer.message(), "job 7: vault 6ba7b810: not found");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(inner));
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_TRUE(outer.cause()->SameAs(inner));
  EXPECT_FALSE(sentinel.Is(outer));

  // %v formats the text only: the chain is cut.
  Error flat = Errorf("job: %v", inner);
  EXPECT_EQ(flat.message(), "job: vault 6ba7b810: not found");
  EXPECT_FALSE(flat.Is(sentinel));
  EXPECT_FALSE(flat.cause().has_value());

  // Identity, never text: an equal message is a different error.
  EXPECT_FALSE(Errorf("x: %w", Error("not found")).Is(sentinel));

  const Error other("other");
  Error two = Errorf("%w and %w", sentinel, other);  // the first %w is the cause
  EXPECT_TRUE(two.Is(sentinel));
  EXPECT_FALSE(two.Is(other));
}

TEST(FormatFloatTest, ShortestRoundTrip) {
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(-2.5), "-2.5");
  EXPECT_EQ(FormatFloat(1e20), "100000000000000000000");
  EXPECT_EQ(FormatFloat(1.5e-7), "1.5e-07");
  EXPECT_EQ(FormatFloat(1e100), "1e+100");
  EXPECT_EQ(FormatFloat(0.0), "0");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
}

}  // namespace
}  // namespace corvid
