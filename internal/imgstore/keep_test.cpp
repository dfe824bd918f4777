#include "imgstore/keep.h"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/env.h"

namespace corvid::imgstore {
namespace {

// Period keys follow the local time zone; these tables are written for
// Berlin, whose clocks change on the last Sundays of March and October.
class KeepTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  testkit::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

// Local wall-clock time in Berlin; isdst picks the reading of an hour that
// occurs twice (-1: let the library choose).
int64_t at(int y, int mo, int d, int h, int mi, int isdst = -1) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = isdst;
  return static_cast<int64_t>(::mktime(&tm));
}

struct Case {
  const char* name;
  std::vector<int64_t> times;
  KeepPolicy policy;
  std::vector<bool> keep;
};

TEST_F(KeepTest, Table) {
  const std::vector<Case> cases = {
      {"nothing set keeps everything", {at(2024, 5, 1, 10, 0), at(2024, 5, 2, 10, 0)}, {}, {true, true}},
      {"no snapshots", {}, {.Last = 3}, {}},
      {"last 2 of five, input unordered",
       {at(2024, 5, 3, 0, 0), at(2024, 5, 5, 0, 0), at(2024, 5, 1, 0, 0), at(2024, 5, 4, 0, 0), at(2024, 5, 2, 0, 0)},
       {.Last = 2},
       {false, true, false, true, false}},
      {"last -1 keeps all", {at(2024, 5, 1, 0, 0), at(2024, 5, 2, 0, 0)}, {.Last = -1}, {true, true}},
      {"daily 2 keeps the evening of each day",
       {at(2024, 5, 1, 10, 0), at(2024, 5, 1, 18, 0), at(2024, 5, 2, 10, 0), at(2024, 5, 2, 18, 0)},
       {.Daily = 2},
       {false, true, false, true}},
      {"daily 1 keeps only the newest day",
       {at(2024, 5, 1, 10, 0), at(2024, 5, 1, 18, 0), at(2024, 5, 2, 10, 0), at(2024, 5, 2, 18, 0)},
       {.Daily = 1},
       {false, false, false, true}},
      {"daily -1 keeps the newest of every day",
       {at(2024, 5, 1, 10, 0), at(2024, 5, 1, 18, 0), at(2024, 5, 3, 9, 0), at(2024, 5, 7, 23, 59)},
       {.Daily = -1},
       {false, true, true, true}},
      {"one snapshot fills hourly and daily at once",
       {at(2024, 5, 1, 9, 10), at(2024, 5, 1, 9, 50)},
       {.Hourly = 1, .Daily = 1},
       {false, true}},
      {"equal times: the earlier in the input wins",
       {at(2024, 5, 1, 9, 0), at(2024, 5, 1, 9, 0)},
       {.Last = 1},
       {true, false}},
      {"periods without snapshots use up nothing",
       {at(2024, 1, 10, 0, 0), at(2024, 4, 10, 0, 0), at(2024, 4, 20, 0, 0)},
       {.Monthly = 2},
       {true, false, true}},
      {"yearly", {at(2022, 6, 1, 0, 0), at(2023, 2, 1, 0, 0), at(2023, 12, 31, 23, 0), at(2024, 1, 1, 0, 30)},
       {.Yearly = 2},
       {false, false, true, true}},
      {"union of last and monthly",
       {at(2024, 1, 5, 0, 0), at(2024, 2, 5, 0, 0), at(2024, 3, 5, 0, 0), at(2024, 3, 6, 0, 0)},
       {.Last = 1, .Monthly = 3},
       {true, true, false, true}},
      // 23:30 on 31 March and 00:30 that day are 22 hours apart but one
      // Berlin day; in UTC they would be two days.
      {"daily across the spring change", {at(2024, 3, 31, 0, 30), at(2024, 3, 31, 23, 30)}, {.Daily = -1}, {false, true}},
      // The hour 02:00-03:00 of 27 October happens twice; it is one period.
      {"hourly across the autumn change",
       {at(2024, 10, 27, 2, 30, 1), at(2024, 10, 27, 2, 30, 0), at(2024, 10, 27, 3, 30)},
       {.Hourly = -1},
       {false, true, true}},
      // ISO weeks: Tuesday 31 December 2024 lies in week 1 of 2025, with
      // Thursday 2 January 2025; Sunday 29 December 2024 is week 52.
      {"weekly at the turn of the year",
       {at(2024, 12, 29, 12, 0), at(2024, 12, 31, 12, 0), at(2025, 1, 2, 12, 0)},
       {.Weekly = -1},
       {true, false, true}},
      // Friday 1 January 2021 belongs to week 53 of 2020, with Monday 28 December.
      {"weekly in a 53-week year",
       {at(2020, 12, 27, 12, 0), at(2020, 12, 28, 12, 0), at(2021, 1, 1, 12, 0), at(2021, 1, 4, 12, 0)},
       {.Weekly = 2},
       {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keep(c.times, c.policy), c.keep);
  }
}

TEST_F(KeepTest, TheDstFixturesAreWhatTheyClaim) {
  // Guards the table above: the two readings of 02:30 are an hour apart,
  // and the spring day has 23 hours.
  EXPECT_EQ(at(2024, 10, 27, 2, 30, 0) - at(2024, 10, 27, 2, 30, 1), 3600);
  EXPECT_EQ(at(2024, 4, 1, 0, 0) - at(2024, 3, 31, 0, 0), 23 * 3600);
}

}  // namespace
}  // namespace corvid::imgstore
