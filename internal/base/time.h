// Points in time with the zone they were read or made in: RFC 3339 keeps the
// writer's offset, history rows come back in local time, and the zero time is
// year 1, January 1, UTC (the "never set" value of the configuration).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int year, month, day;        // month 1-12
  int hour, minute, second;
  int nanosecond;
  int weekday;                 // 0 = Sunday
  int yearday;                 // 1-366
  int offset;                  // seconds east of UTC
};

class Time {
 public:
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };

  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time Now();
  // Unix seconds (and nanoseconds) in local time.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // A civil time in local time or UTC; out-of-range fields are normalised, and
  // a local time in a daylight-saving gap or overlap is resolved by mktime.
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nsec, Zone zone);
  // A civil time at a fixed offset from UTC.
  static Time DateFixed(int year, int month, int day, int hour, int minute, int second, int nsec, int offset);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  // Wraps around outside the years 1678 to 2262, as Go's does.
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u + static_cast<uint64_t>(nsec_));
  }
  int Nanosecond() const { return nsec_; }
  Zone zone() const { return zone_; }

  Time UTC() const { return WithZone(Zone::kUTC, 0); }
  Time Local() const { return WithZone(Zone::kLocal, 0); }
  Time InFixed(int offset) const { return WithZone(Zone::kFixed, offset); }

  // Calendar fields in this time's own zone.
  CivilTime Civil() const;
  int Offset() const;

  Time Add(Duration d) const;
  // Saturates at the smallest or largest Duration when the difference does
  // not fit (about 292 years), as Go's does.
  Duration Sub(Time other) const;

  // Compare instants; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // RFC 3339 with up to nine fraction digits (trailing zeros dropped) and
  // the zone's numeric offset, or "Z" for UTC.
  std::string FormatRFC3339() const;
  // "2006/01/02 15:04:05"-style layouts: yyyy mm dd HH MM SS as in strftime
  // (%Y %m %d %H %M %S %a %b %z), evaluated in this time's zone.
  std::string Format(std::string_view strftime_layout) const;
  static Result<Time> ParseRFC3339(std::string_view s);

  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  Time WithZone(Zone z, int off) const {
    Time t = *this;
    t.zone_ = z;
    t.fixed_ = off;
    return t;
  }
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
  int32_t fixed_ = 0;
};

// "1h2m5s", "0s", "-42s": a duration rounded to whole seconds.
std::string FormatSeconds(int64_t seconds);

// The local zone's offset from UTC in seconds at that Unix second (0 when
// the C library cannot tell).
int64_t LocalUtcOffset(int64_t unix_sec);

}  // namespace corvid
