#include "base/cron.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/env.h"

namespace corvid::base {
namespace {

TEST(CronSpecTest, ParseErrors) {
  struct Case {
    const char* expr;
    const char* error;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: * * * *"},
      {"60 * * * *", "end of range (60) above maximum (59): \"60\""},
      {"* * 0 * *", "beginning of range (0) below minimum (1): \"0\""},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): \"5-1\""},
      {"*/0 * * * *", "step of range should be a positive number: \"*/0\""},
      {"*/x * * * *", "step of range should be a positive number: \"*/x\""},
      {"1-2-3 * * * *", "too many hyphens: \"1-2-3\""},
      {"*/2/3 * * * *", "too many slashes: \"*/2/3\""},
      {"a * * * *", "failed to parse int from \"a\""},
      {"* * * FOO *", "failed to parse int from \"FOO\""},
      {"@often", "unrecognized descriptor: @often"},
  };
  for (const auto& c : cases) {
    auto s = CronSpec::Parse(c.expr);
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().message(), c.error) << c.expr;
  }
}

// Next, evaluated in a zone with daylight saving time.
class CronNextTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  // Members go in reverse order: TZ is restored first, then read again.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;
  testkit::ScopedEnv tz_{"TZ", std::string("Europe/Berlin")};
};

Time Local(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kLocal); }

TEST_F(CronNextTest, Table) {
  struct Case {
    const char* expr;
    Time after;
    Time want;
  } cases[] = {
      {"0 * * * *", Local(2026, 3, 1, 10, 0), Local(2026, 3, 1, 11, 0)},  // strictly after
      {"0 * * * *", Local(2026, 3, 1, 10, 0).Add(std::chrono::seconds(30)), Local(2026, 3, 1, 11, 0)},
      {"30 2 * * *", Local(2026, 12, 31, 3, 0), Local(2027, 1, 1, 2, 30)},
      {"30 2 * * 1", Local(2026, 12, 14, 12, 0), Local(2026, 12, 21, 2, 30)},  // Monday
      {"*/15 8-18 * * MON-FRI", Local(2026, 12, 18, 18, 50), Local(2026, 12, 21, 8, 0)},
      {"0 0 29 2 *", Local(2026, 3, 1, 0, 0), Local(2028, 2, 29, 0, 0)},
      {"0 0 31 2 *", Local(2026, 3, 1, 0, 0), Time()},  // never
      {"0 12 13 * 5", Local(2026, 12, 1, 0, 0), Local(2026, 12, 4, 12, 0)},  // 13th OR Friday
      {"0 12 13 * *", Local(2026, 12, 1, 0, 0), Local(2026, 12, 13, 12, 0)},
      {"0 0 * * 7", Local(2026, 12, 14, 0, 0), Local(2026, 12, 20, 0, 0)},  // 7 is Sunday
      {"@monthly", Local(2026, 12, 14, 0, 0), Local(2027, 1, 1, 0, 0)},
      // 02:30 does not exist on 2026-03-29 in Berlin; the next day has it.
      {"30 2 * * *", Local(2026, 3, 28, 12, 0), Local(2026, 3, 30, 2, 30)},
      {"0 3 * * *", Local(2026, 3, 29, 1, 0), Local(2026, 3, 29, 3, 0)},
  };
  for (const auto& c : cases) {
    auto s = CronSpec::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr << ": " << s.error().message();
    Time got = s->Next(c.after);
    EXPECT_EQ(got, c.want) << c.expr << " after " << c.after.FormatRFC3339() << " gave " << got.FormatRFC3339()
                           << ", want " << c.want.FormatRFC3339();
    if (!c.want.IsZero()) {
      EXPECT_TRUE(s->Matches(got)) << c.expr;
    }
  }
}

}  // namespace
}  // namespace corvid::base
