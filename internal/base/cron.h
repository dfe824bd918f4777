// Five-field cron expressions (minute, hour, day of month, month, day of
// week) in local time, as the schedules and vault jobs store them.
//
// Each field is "*" (or "?" for the day fields), a number, a range "a-b", a
// list "a,b-c", any of them with a step "/n"; months and weekdays also take
// their English three-letter names (JAN, SUN; any case), and 7 is Sunday
// too. "@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@midnight" and "@hourly" stand for their usual expressions. As in classic
// cron, when both day fields are restricted a day matches either of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvid::base {

class CronSpec {
 public:
  static Result<CronSpec> Parse(std::string_view expr);

  // The first whole minute after t that matches, in local time; the zero
  // Time when none comes within five years (a 31st of February).
  Time Next(Time t) const;
  // Whether the minute holding t matches (local time).
  bool Matches(Time t) const;

 private:
  bool dayMatches(const CivilTime& c) const;

  uint64_t minutes_ = 0;  // bit n: minute n
  uint32_t hours_ = 0;
  uint32_t days_ = 0;     // bit n: day n (1-31)
  uint32_t months_ = 0;   // bit n: month n (1-12)
  uint32_t weekdays_ = 0; // bit n: weekday n (0-6, 0 = Sunday)
  bool day_star_ = false;
  bool weekday_star_ = false;
};

}  // namespace corvid::base
