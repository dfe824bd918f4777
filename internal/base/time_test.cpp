/*
 * Checks the parsing, formatting and arithmetic of times against fixed expected values. Formatting
 * and parsing are tested apart and then against each other, so that a text read and written again
 * must come out the same. The daylight-saving test depends on the process's zone, which it sets
 * through ZoneGuard for as long as its body runs; the guard needs the zone data for Europe/Berlin
 * to be installed.
 */
#include "base/time.h"

#include <time.h>

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace corvid {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Runs the test body with TZ set, restoring the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, since that may invalidate the text getenv pointed to.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset makes the C library take up the restored value; changing the environment alone need not
  // do so.
  ~ZoneGuard() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which the C library treats differently.
  bool had_ = false;
  std::string old_;
};

// The fraction ends at its last digit that is not zero: 120000000 ns gives .12, while 1 ns needs
// all nine digits.
TEST(TimeTest, FormatRFC3339) {
  struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Date(2024, 1, 2, 3, 4, 5, 0, Time::Zone::kUTC), "2024-01-02T03:04:05Z"},
      {Time::DateFixed(2024, 1, 2, 3, 4, 5, 120000000, 5 * 3600 + 1800), "2024-01-02T03:04:05.12+05:30"},
      {Time::DateFixed(2024, 1, 2, 3, 4, 5, 1, -7 * 3600), "2024-01-02T03:04:05.000000001-07:00"},
      {Time::DateFixed(1999, 12, 31, 23, 59, 59, 999999999, 0), "1999-12-31T23:59:59.999999999Z"},
      {Time::Unix(0).UTC(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.FormatRFC3339(), c.want);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// Each text is already in the form the formatter writes, so any difference means that the instant,
// fraction or offset was lost.
TEST(TimeTest, ParseRFC3339RoundTrips) {
  for (const char* s : {"2024-02-29T23:59:59.999999999Z", "2006-01-02T15:04:05+07:00", "2006-01-02T15:04:05-00:30",
                        "0001-01-01T00:00:00Z", "2024-06-01T12:00:00.5+02:00"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t) << s << ": " << t.error().message();
    EXPECT_EQ(t->FormatRFC3339(), s);
  }
  // Lower-case separators are accepted but written back in upper case.
  auto lower = Time::ParseRFC3339("2006-01-02t15:04:05z");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->FormatRFC3339(), "2006-01-02T15:04:05Z");
  // The same instant, whatever the offset.
  EXPECT_EQ(*Time::ParseRFC3339("2024-01-01T01:00:00+01:00"), *Time::ParseRFC3339("2024-01-01T00:00:00Z"));
  EXPECT_EQ(Time::ParseRFC3339("2024-01-01T00:00:00.100Z")->Nanosecond(), 100000000);
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// Some texts have the wrong shape (no zone, no colon in the offset, a point without digits,
// something after the Z); others have the shape but a value out of range, such as second 60 or 29
// February 2023.
TEST(TimeTest, ParseRFC3339Errors) {
  for (const char* s : {"", "2024-01-01", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+0100",
                        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zx", "2024-1-01T00:00:00Z",
                        "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z",
                        "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00",
                        "x024-01-01T00:00:00Z"}) {
    auto t = Time::ParseRFC3339(s);
    EXPECT_FALSE(t) << s;
    if (!t) {
      EXPECT_NE(t.error().message().find(std::string("\"") + s + "\""), std::string::npos);
    }
  }
}

TEST(TimeTest, UnixRoundTripAndArithmetic) {
  Time t = Time::Unix(1700000000, 123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(Time::Unix(10, -1).Unix(), 9);  // nanoseconds normalised
  EXPECT_EQ(Time::Unix(10, -1).Nanosecond(), 999999999);
  auto parsed = Time::ParseRFC3339(t.UTC().FormatRFC3339());
  ASSERT_TRUE(parsed);
  // One is in UTC and the other local; they are equal because only the instant counts.
  EXPECT_EQ(*parsed, t);

  // 123456789 + 900000000 is 1023456789 ns, so one second is carried and 23456789 ns remain.
  EXPECT_EQ(t.Add(nanoseconds(900000000)).Unix(), 1700000001);
  EXPECT_EQ(t.Add(nanoseconds(900000000)).Nanosecond(), 23456789);
  EXPECT_EQ(t.Add(hours(1)).Sub(t), hours(1));
  EXPECT_EQ(t.Sub(t.Add(nanoseconds(-5))), nanoseconds(5));
  EXPECT_LT(t, t.Add(nanoseconds(1)));

  // Far apart: saturates instead of overflowing.
  EXPECT_EQ(Time().Sub(t), nanoseconds::min());
  // Some two thousand years lie between them, and a Duration holds about 292.
  EXPECT_EQ(t.Sub(Time()), nanoseconds::max());
  Time far = Time::Unix(0).Add(nanoseconds::max());
  // The largest Duration is 9223372036854775807 ns, split here into seconds and the rest.
  EXPECT_EQ(far.Unix(), 9223372036);
  EXPECT_EQ(far.Nanosecond(), 854775807);
  (void)Time().UnixNano();  // defined (wraps) even for the zero time
}

TEST(TimeTest, LocalTimeAcrossDaylightSaving) {
  ZoneGuard zone("Europe/Berlin");
  // Clocks went from 02:00 CET to 03:00 CEST on 2024-03-31.
  Time before = Time::Date(2024, 3, 31, 1, 30, 0, 0, Time::Zone::kLocal);
  Time after = Time::Date(2024, 3, 31, 3, 30, 0, 0, Time::Zone::kLocal);
  EXPECT_EQ(before.Offset(), 3600);
  EXPECT_EQ(after.Offset(), 7200);
  // The clock moved on two hours, but one of them was skipped.
  EXPECT_EQ(after.Sub(before), hours(1));
  EXPECT_EQ(before.FormatRFC3339(), "2024-03-31T01:30:00+01:00");
  EXPECT_EQ(after.FormatRFC3339(), "2024-03-31T03:30:00+02:00");
  CivilTime c = after.Civil();
  EXPECT_EQ(c.weekday, 0);  // Sunday
  // 31 days of January, 29 of February in a leap year and 31 of March make 91.
  EXPECT_EQ(c.yearday, 91);
  // 02:30 does not exist that day: it comes out as a real time nearby.
  int gap_hour = Time::Date(2024, 3, 31, 2, 30, 0, 0, Time::Zone::kLocal).Civil().hour;
  // Which side of the gap is chosen is left to the C library, so both are accepted.
  EXPECT_TRUE(gap_hour == 1 || gap_hour == 3) << gap_hour;

  // 24 hours after noon on the day before is 13:00 local.
  Time noon = Time::Date(2024, 3, 30, 12, 0, 0, 0, Time::Zone::kLocal);
  EXPECT_EQ(noon.Add(hours(24)).Civil().hour, 13);

  // Autumn: 2024-10-27 03:00 CEST became 02:00 CET.
  Time instant = *Time::ParseRFC3339("2024-10-27T01:30:00Z");
  // The wall clock shows 02:30 twice that night; only the offset tells the two instants apart.
  EXPECT_EQ(instant.Local().FormatRFC3339(), "2024-10-27T02:30:00+01:00");
  EXPECT_EQ(instant.Add(-hours(1)).Local().FormatRFC3339(), "2024-10-27T02:30:00+02:00");

  // Out-of-range fields are normalised: month 13 is January of the next year.
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0, Time::Zone::kUTC).FormatRFC3339(), "2024-01-01T00:00:00Z");
  // Day 0 of March is the last day of February, the 29th in 2024.
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0, Time::Zone::kUTC).FormatRFC3339(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(after.Format("%Y/%m/%d %H:%M:%S %a %b %z"), "2024/03/31 03:30:00 Sun Mar +0200");
}

TEST(FormatSecondsTest, Table) {
  struct {
    int64_t in;
    const char* want;
  } cases[] = {{0, "0s"},         {42, "42s"},      {61, "1m1s"},      {3600, "1h0m0s"},
               {3725, "1h2m5s"},  {-42, "-42s"},    {-3725, "-1h2m5s"}, {90061, "25h1m1s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSeconds(c.in), c.want) << c.in;
  // The smallest value has no positive counterpart in int64_t, so a plain negation would overflow.
  EXPECT_EQ(FormatSeconds(std::numeric_limits<int64_t>::min()), "-2562047788015215h30m8s");
}

}  // namespace
}  // namespace corvid
