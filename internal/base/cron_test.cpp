/*
 * Checks parsing, next-firing search and wall-clock matching of cron expressions, and the duration
 * parser, with tables of cases and one long walk. A fixture sets the process zone to
 * Europe/Berlin, whose clock changes are the hard cases. Tests on it build local times only after
 * SetUp has loaded that zone. Most rows parse an expression, ask Next for the firing after a given
 * instant and compare whole instants; the walk feeds each firing back in as the next starting
 * point.
 */
#include "base/cron.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/env.h"

namespace corvid::base {
namespace {

// Error texts are compared in full, so a changed word in the parser fails here. The field errors
// quote the offending part alone ("5-1"), while a wrong field count repeats the whole expression.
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
      {"@every 0s", "@every needs a positive interval: 0s"},
      {"@every -5m", "@every needs a positive interval: -5m"},
      {"@every 0", "@every needs a positive interval: 0"},
      // Below a second the timers would fire every second instead.
      {"@every 1ns", "@every needs an interval of at least 1s: 1ns"},
      {"@every 999ms", "@every needs an interval of at least 1s: 999ms"},
      {"@every 0.5s", "@every needs an interval of at least 1s: 0.5s"},
      {"@every 10ms", "@every needs an interval of at least 1s: 10ms"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5", "failed to parse duration 5: time: missing unit in duration \"5\""},
      {"@every 5d", "failed to parse duration 5d: time: unknown unit \"d\" in duration \"5d\""},
      {"@every h", "failed to parse duration h: time: invalid duration \"h\""},
  };
  for (const auto& c : cases) {
    auto s = CronSpec::Parse(c.expr);
    // ASSERT rather than EXPECT: error() may only be read from a result that holds no value.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().message(), c.error) << c.expr;
  }
}

// Next, evaluated in a zone with daylight saving time.
class CronNextTest : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so TZ already names Berlin when tzset reads
  // it.
  void SetUp() override { ::tzset(); }
  // Members go in reverse order: TZ is restored first, then read again.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;
  testkit::ScopedEnv tz_{"TZ", std::string("Europe/Berlin")};
};

// Resolves in the process zone, so it belongs inside tests on CronNextTest, after SetUp. It can't
// tell the two runs of a repeated hour apart; rows that need one of them use UTC instead.
Time Local(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kLocal); }

// "@every" rows show the rounding: 10:00:01.5 drops to 10:00:01, and 90 minutes later is 11:30:01.
// For the same reason "1.5s" fires after one second. Calendar rows land on whole minutes even when
// the start has seconds.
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
      {"0 0 31 2 *", Local(2026, 3, 1, 0, 0), Time()},  // never (no next run at all)
      {"0 12 13 * 5", Local(2026, 12, 1, 0, 0), Local(2026, 12, 4, 12, 0)},  // 13th OR Friday
      {"0 12 13 * *", Local(2026, 12, 1, 0, 0), Local(2026, 12, 13, 12, 0)},
      {"0 0 * * 7", Local(2026, 12, 14, 0, 0), Local(2026, 12, 20, 0, 0)},  // 7 is Sunday
      {"@monthly", Local(2026, 12, 14, 0, 0), Local(2027, 1, 1, 0, 0)},
      {"0 3 * * *", Local(2026, 3, 29, 1, 0), Local(2026, 3, 29, 3, 0)},
      {"@every 90m", Local(2026, 3, 1, 10, 0).Add(std::chrono::milliseconds(1500)),
       Local(2026, 3, 1, 11, 30).Add(std::chrono::seconds(1))},
      {"@every 1.5s", Local(2026, 3, 1, 10, 0), Local(2026, 3, 1, 10, 0).Add(std::chrono::seconds(1))},
      {"@every 1s", Local(2026, 3, 1, 10, 0), Local(2026, 3, 1, 10, 0).Add(std::chrono::seconds(1))},
      {"@every 90s", Local(2026, 3, 1, 10, 0), Local(2026, 3, 1, 10, 1).Add(std::chrono::seconds(30))},
  };
  for (const auto& c : cases) {
    auto s = CronSpec::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr << ": " << s.error().message();
    // A missing firing becomes the zero Time, which is how the 31 February row states that it
    // expects none.
    Time got = s->Next(c.after).value_or(Time());
    EXPECT_EQ(got, c.want) << c.expr << " after " << c.after.FormatRFC3339() << " gave " << got.FormatRFC3339()
                           << ", want " << c.want.FormatRFC3339();
    // Matches must agree with Next, except where there is no firing to test or the expression is a
    // descriptor: "@every" never matches a minute.
    if (!c.want.IsZero() && c.expr[0] != '@') {
      EXPECT_TRUE(s->Matches(got)) << c.expr;
    }
  }
}

// Names one exact instant, also where the local clock skips or repeats. 02:30 in Berlin on
// 2026-10-25 is either 00:30 or 01:30 UTC.
Time UTC(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kUTC); }

// Berlin leaves 02:00-03:00 out on 2026-03-29 (01:00 UTC) and runs it twice
// on 2026-10-25 (00:00-02:00 UTC). A schedule that fires in every hour
// follows the clock; any other fires once per wall-clock minute: at the
// jump when its minute is skipped, at the first run when it repeats.
TEST_F(CronNextTest, DaylightSavingChanges) {
  struct Case {
    const char* expr;
    Time after;
    Time want;
  } cases[] = {
      {"30 2 * * *", Local(2026, 3, 28, 12, 0), UTC(2026, 3, 29, 1, 0)},  // at the jump (03:00 CEST)
      {"30 2 * * *", UTC(2026, 3, 29, 1, 0), Local(2026, 3, 30, 2, 30)},  // once that day
      {"*/15 2 * * *", UTC(2026, 3, 29, 0, 45), UTC(2026, 3, 29, 1, 0)},
      {"*/15 2 * * *", UTC(2026, 3, 29, 1, 0), Local(2026, 3, 30, 2, 0)},
      {"0 2,3 * * *", UTC(2026, 3, 29, 0, 0), UTC(2026, 3, 29, 1, 0)},
      {"0 2,3 * * *", UTC(2026, 3, 29, 1, 0), Local(2026, 3, 30, 2, 0)},
      {"0 * * * *", UTC(2026, 3, 29, 0, 0), UTC(2026, 3, 29, 1, 0)},     // 01:00 CET, then 03:00 CEST
      {"30 * * * *", UTC(2026, 3, 29, 0, 30), UTC(2026, 3, 29, 1, 30)},  // an hour later by the clock
      {"30 2 * * *", Local(2026, 10, 24, 12, 0), UTC(2026, 10, 25, 0, 30)},  // first run (CEST)
      {"30 2 * * *", UTC(2026, 10, 25, 0, 30), Local(2026, 10, 26, 2, 30)},  // not again at 02:30 CET
      {"30 2 * * *", UTC(2026, 10, 25, 1, 10), Local(2026, 10, 26, 2, 30)},  // inside the second run
      {"*/15 2 * * *", UTC(2026, 10, 25, 0, 45), Local(2026, 10, 26, 2, 0)},
      {"0 * * * *", UTC(2026, 10, 25, 0, 0), UTC(2026, 10, 25, 1, 0)},  // 02:00 CEST, then 02:00 CET
      {"0 * * * *", UTC(2026, 10, 24, 23, 50), UTC(2026, 10, 25, 0, 0)},
      {"0 * * * *", UTC(2026, 10, 25, 1, 0), UTC(2026, 10, 25, 2, 0)},
      {"*/20 * * * *", UTC(2026, 10, 25, 0, 50), UTC(2026, 10, 25, 1, 0)},  // 02:50 CEST, then 02:00 CET
  };
  for (const auto& c : cases) {
    auto s = CronSpec::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    // Matches is not asserted in this loop: "30 2 * * *" fires at the jump, when the clock reads
    // 03:00, a minute its fields don't name.
    Time got = s->Next(c.after).value_or(Time());
    EXPECT_EQ(got, c.want) << c.expr << " after " << c.after.Local().FormatRFC3339() << " gave "
                           << got.Local().FormatRFC3339() << ", want " << c.want.Local().FormatRFC3339();
  }
}

// Walking a schedule for two years through four changes: a daily schedule
// fires once on every calendar day, an hourly one once in every real hour.
TEST_F(CronNextTest, WalksEveryDayAndEveryHourOnce) {
  // The times sit in and around the changed hour: 02:30 and 02:00 are skipped in March and
  // repeated in October, 01:59 is the last minute before it and 03:00 the first after it.
  for (const char* expr : {"30 2 * * *", "0 2 * * *", "59 1 * * *", "0 3 * * *"}) {
    auto s = CronSpec::Parse(expr);
    ASSERT_TRUE(s);
    Time t = Local(2026, 1, 1, 0, 0);
    int days = 0;
    // Comparing with the previous firing alone is enough, since firings only move forward. -1
    // equals no day of the year, so the first firing passes.
    int last_yday = -1;
    while (auto next = s->Next(t)) {
      if (*next >= Local(2028, 1, 1, 0, 0)) break;
      CivilTime c = next->Local().Civil();
      ASSERT_NE(c.yearday, last_yday) << expr << " twice on " << next->Local().FormatRFC3339();
      last_yday = c.yearday;
      ++days;
      // Next is strictly after its argument, so passing the firing back in moves the walk on.
      t = *next;
    }
    // 2026 and 2027 have 365 days each. The check above catches a doubled day, this count a missed
    // one.
    EXPECT_EQ(days, 2 * 365) << expr;
  }
  auto hourly = CronSpec::Parse("0 * * * *");
  ASSERT_TRUE(hourly);
  Time t = UTC(2026, 1, 1, 0, 0);
  const Time end = UTC(2027, 1, 1, 0, 0);
  int hours = 0;
  while (auto next = hourly->Next(t)) {
    // The start is excluded and the end included, so the year holds exactly 365 * 24 = 8760
    // firings.
    if (*next > end) break;
    // Measured in real time, so it holds over the changes too: 01:00 CET to 03:00 CEST is one
    // hour.
    ASSERT_EQ(next->Sub(t), std::chrono::hours(1)) << t.Local().FormatRFC3339();
    ++hours;
    t = *next;
  }
  EXPECT_EQ(hours, 365 * 24);
}

// Counts are nanoseconds: "1h1m1s1ms" is 3661 seconds and a millisecond, 3661001000000. A bare "0"
// needs no unit but a bare "1" is refused, and "1.h2" ends in a number without one.
TEST(ParseDurationTest, GoForms) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0}, {"90s", 90000000000}, {"1h30m", 5400000000000}, {"1.5h", 5400000000000},
      {"-2m", -120000000000}, {"250ms", 250000000}, {"3us", 3000}, {"1h1m1s1ms", 3661001000000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  for (const char* bad : {"", "-", "1x", "h", "1", "1.h2"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvid::base
