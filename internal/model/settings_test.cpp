#include "model/settings.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvid::model {
namespace {

Time Utc(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kUTC); }

TEST(TimeWindow, ContainsInUtc) {
  struct Case {
    TimeWindow w;
    int hour, minute;
    bool open;
  };
  const TimeWindow night{true, 22, 6};
  const TimeWindow early{true, 1, 5};
  const Case cases[] = {
      {night, 23, 30, true},  {night, 5, 59, true},   {night, 6, 0, false},  {night, 21, 59, false},
      {night, 22, 0, true},   {night, 0, 0, true},    {early, 5, 0, false},  {early, 1, 0, true},
      {early, 0, 59, false},  {early, 4, 59, true},   {{true, 8, 8}, 3, 0, true},
      {{false, 8, 8}, 3, 0, true}, {{false, 1, 5}, 12, 0, true}, {{true, 0, 23}, 23, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Contains(Utc(2026, 5, 10, c.hour, c.minute)), c.open)
        << c.w.StartHour << "-" << c.w.EndHour << " at " << c.hour << ":" << c.minute;
  }
}

// Hours must lie in 0-23. A window that holds others (from a file written
// by hand or an older build) counts as always open: its arithmetic would
// give "now" while closed, or an opening thousands of years ago.
TEST(TimeWindow, HoursOutsideTheDay) {
  struct Case {
    TimeWindow w;
    const char* refusal;  // "" when the hours are sound
  } cases[] = {
      {{true, 0, 23}, ""},
      {{true, 23, 0}, ""},
      {{false, 24, 6}, "backup window: start hour 24 outside 0-23"},
      {{true, 24, 6}, "backup window: start hour 24 outside 0-23"},
      {{true, -1, 6}, "backup window: start hour -1 outside 0-23"},
      {{true, 22, 24}, "backup window: end hour 24 outside 0-23"},
      {{true, 22, -1}, "backup window: end hour -1 outside 0-23"},
      {{true, 25, 6}, "backup window: start hour 25 outside 0-23"},
      {{true, 3594967296, 6}, "backup window: start hour 3594967296 outside 0-23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w.StartHour) + "-" + std::to_string(c.w.EndHour));
    auto v = c.w.Validate();
    EXPECT_EQ(v ? "" : v.error().message(), c.refusal);
    EXPECT_EQ(c.w.HoursValid(), std::string(c.refusal).empty());
    if (c.w.HoursValid()) continue;
    for (int h = 0; h < 24; ++h) {
      const Time t = Utc(2026, 5, 10, h, 30);
      EXPECT_TRUE(c.w.Contains(t)) << h;
      EXPECT_EQ(c.w.NextOpen(t), t) << h;
    }
  }
}

TEST(TimeWindow, NextOpenInUtcAndFixedOffsets) {
  const TimeWindow night{true, 22, 6};
  const TimeWindow early{true, 1, 5};
  EXPECT_EQ(night.NextOpen(Utc(2026, 5, 10, 7, 0)).FormatRFC3339(), "2026-05-10T22:00:00Z");
  EXPECT_EQ(early.NextOpen(Utc(2026, 5, 10, 6, 0)).FormatRFC3339(), "2026-05-11T01:00:00Z");
  EXPECT_EQ(early.NextOpen(Utc(2026, 12, 31, 23, 0)).FormatRFC3339(), "2027-01-01T01:00:00Z");
  Time inside = Utc(2026, 5, 10, 23, 17).Add(std::chrono::seconds(5));
  EXPECT_EQ(night.NextOpen(inside), inside);
  EXPECT_EQ(night.NextOpen(inside).FormatRFC3339(), "2026-05-10T23:17:05Z");

  // The hour is read in the time's own zone, and the result keeps it.
  Time tokyo = Time::DateFixed(2026, 5, 10, 7, 0, 0, 0, 9 * 3600);  // 22:00 UTC the day before
  EXPECT_FALSE(night.Contains(tokyo));
  EXPECT_EQ(night.NextOpen(tokyo).FormatRFC3339(), "2026-05-10T22:00:00+09:00");
  Time newfoundland = Time::DateFixed(2026, 5, 10, 5, 30, 0, 0, -(3 * 3600 + 30 * 60));
  EXPECT_TRUE(night.Contains(newfoundland));
  EXPECT_EQ(early.NextOpen(newfoundland).FormatRFC3339(), "2026-05-11T01:00:00-03:30");
}

// Runs the body with the process time zone set to tz, restoring it after.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

Time Berlin(int y, int mo, int d, int h, int mi) {
  return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kLocal);
}

TEST(TimeWindow, AcrossDaylightSavingChangesInBerlin) {
  LocalZone zone("Europe/Berlin");
  const TimeWindow early{true, 1, 5};
  ASSERT_EQ(Berlin(2026, 3, 28, 12, 0).Offset(), 3600) << "no zone data for Europe/Berlin";

  // Spring: 02:00 CET jumps to 03:00 CEST on 2026-03-29.
  EXPECT_TRUE(early.Contains(Time::Unix(Utc(2026, 3, 29, 0, 30).Unix())));   // 01:30 CET
  EXPECT_TRUE(early.Contains(Time::Unix(Utc(2026, 3, 29, 1, 30).Unix())));   // 03:30 CEST
  EXPECT_FALSE(early.Contains(Time::Unix(Utc(2026, 3, 29, 3, 0).Unix())));   // 05:00 CEST
  EXPECT_EQ(early.NextOpen(Berlin(2026, 3, 28, 6, 0)).FormatRFC3339(), "2026-03-29T01:00:00+01:00");
  // 24 hours after 01:00 CET is 02:00 CEST: one hour beside the start hour.
  EXPECT_EQ(early.NextOpen(Berlin(2026, 3, 29, 6, 0)).FormatRFC3339(), "2026-03-30T02:00:00+02:00");

  // Autumn: 03:00 CEST falls back to 02:00 CET on 2026-10-25; both 02:30 are inside.
  EXPECT_TRUE(early.Contains(Time::Unix(Utc(2026, 10, 25, 0, 30).Unix())));  // 02:30 CEST
  EXPECT_TRUE(early.Contains(Time::Unix(Utc(2026, 10, 25, 1, 30).Unix())));  // 02:30 CET
  EXPECT_FALSE(early.Contains(Time::Unix(Utc(2026, 10, 25, 4, 0).Unix())));  // 05:00 CET
  EXPECT_EQ(early.NextOpen(Berlin(2026, 10, 24, 6, 0)).FormatRFC3339(), "2026-10-25T01:00:00+02:00");
  // 24 hours after 01:00 CEST is 00:00 CET: again one hour beside.
  EXPECT_EQ(early.NextOpen(Berlin(2026, 10, 25, 6, 0)).FormatRFC3339(), "2026-10-26T00:00:00+01:00");

  // A window across midnight reads local hours too.
  const TimeWindow night{true, 22, 6};
  EXPECT_EQ(night.NextOpen(Berlin(2026, 10, 25, 12, 0)).FormatRFC3339(), "2026-10-25T22:00:00+01:00");
  EXPECT_TRUE(night.Contains(Berlin(2026, 10, 25, 23, 0)));
  // A UTC time stays in UTC even when the process zone is Berlin.
  EXPECT_FALSE(night.Contains(Utc(2026, 7, 1, 21, 30)));  // 23:30 in Berlin, 21:30 UTC
  EXPECT_EQ(night.NextOpen(Utc(2026, 7, 1, 21, 30)).FormatRFC3339(), "2026-07-01T22:00:00Z");
}

TEST(ManagementConfig, UpdateBase) {
  ManagementConfig m;
  m.ServerURL = "https://trellis.example.org";
  EXPECT_EQ(m.UpdateBase(), "https://trellis.example.org");
  m.UpdateURL = "https://updates.example.org";
  EXPECT_EQ(m.UpdateBase(), "https://updates.example.org");
}

}  // namespace
}  // namespace corvid::model
