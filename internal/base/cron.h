// Five-field cron expressions (minute, hour, day of month, month, day of
// week) in local time, as the schedules and vault jobs store them.
//
// Each field is "*" (or "?" for the day fields), a number, a range "a-b", a
// list "a,b-c", any of them with a step "/n"; months and weekdays also take
// their English three-letter names (JAN, SUN; any case), and 7 is Sunday
// too. "@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@midnight" and "@hourly" stand for their usual expressions, and
// "@every <duration>" (Go's duration form: "90m", "1h30m", "45s"; at least
// one second) fires at that fixed interval. As in classic cron, when both day fields are
// restricted a day matches either of them.
//
// Daylight-saving changes: an expression that fires in every hour of the
// day follows the clock (an hour that is skipped has no firings, an hour
// that repeats fires in both of its runs). Any other expression fires once
// per matching wall-clock minute: a minute inside a skipped hour fires at
// the instant the clock jumps, a repeated minute fires at its first run
// only. So a daily backup runs exactly once on every calendar day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvid::base {

class CronSpec {
 public:
  static Result<CronSpec> Parse(std::string_view expr);

  // The first firing strictly after t (whole minutes, or t's whole second
  // plus the interval for "@every"); nullopt when none comes within five
  // years (a 31st of February).
  std::optional<Time> Next(Time t) const;
  // Whether the wall-clock minute holding t matches (local time); never for
  // "@every".
  bool Matches(Time t) const;

 private:
  bool dayMatches(const CivilTime& c) const;
  bool dayMatches(int64_t days) const;
  // The first matching wall-clock minute (minutes since 1970-01-01 00:00 of
  // the local calendar) after the given one; -1 when none within limit.
  int64_t nextCivilMinute(int64_t after, int64_t limit) const;

  uint64_t minutes_ = 0;  // bit n: minute n
  uint32_t hours_ = 0;
  uint32_t days_ = 0;     // bit n: day n (1-31)
  uint32_t months_ = 0;   // bit n: month n (1-12)
  uint32_t weekdays_ = 0; // bit n: weekday n (0-6, 0 = Sunday)
  bool day_star_ = false;
  bool weekday_star_ = false;
  int64_t every_sec_ = 0;  // "@every": the interval in whole seconds
};

// Go's duration text ("1h30m", "90s", "1.5h", "-2m"): an optional sign, then
// numbers with units ns, us, µs, ms, s, m or h.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace corvid::base
