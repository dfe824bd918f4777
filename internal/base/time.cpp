/*
 * Holds an instant as whole seconds since the Unix epoch plus 0 to 999999999 nanoseconds, and a
 * zone that decides only how it is shown. Unix() brings the pair into that form, and Date,
 * DateFixed and Add all go through it. Civil() goes the other way: it adds the zone's offset, then
 * splits the sum into calendar fields for both formatters. ParseRFC3339 checks the ranges itself
 * before it calls Date or DateFixed, since those would roll 30 February over into March instead of
 * refusing it.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include "base/civil.h"
#include "base/format.h"

namespace corvid {
namespace {

using civil::CivilFromDays;
using civil::DaysFromCivil;
using civil::FloorDiv;

// Normalises month overflow the way mktime does, then gives days since epoch.
int64_t NormalisedDays(int64_t year, int64_t month, int64_t day) {
  // A zero-based month lets floor division carry whole years in both directions: month 13 gives m0
  // = 12, so the next year's January; month 0 gives m0 = -1, so December of the year before.
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added as a plain count, so day 0 is the last day of the month before.
  return DaysFromCivil(year, m0 + 1, 1) + (day - 1);
}

}  // namespace

int64_t LocalUtcOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Floor division leaves a remainder that is never negative: (10, -1) becomes 9 s and 999999999
  // ns. Comparing and formatting rely on that range. The seconds come first because the next line
  // overwrites nsec.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec, Zone zone) {
  int64_t secs = NormalisedDays(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  if (zone == Zone::kLocal) {
    // mktime resolves DST; feed it the normalised civil fields.
    int y, mo, d;
    int64_t days = FloorDiv(secs, 86400);
    int64_t rem = secs - days * 86400;
    CivilFromDays(days, &y, &mo, &d);
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = static_cast<int>(rem / 3600);
    tm.tm_min = static_cast<int>(rem % 3600 / 60);
    tm.tm_sec = static_cast<int>(rem % 60);
    // -1 leaves it to the C library whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return Unix(static_cast<int64_t>(t), nsec);
  }
  // Unix() labels its result as local; UTC() changes the label, not the instant.
  Time t = Unix(secs, nsec);
  return t.UTC();
}

Time Time::DateFixed(int year, int month, int day, int hour, int minute, int second, int nsec, int offset) {
  Time t = Date(year, month, day, hour, minute, second, nsec, Zone::kUTC);
  // The fields were read as if they were UTC, so the offset comes off to give the true instant:
  // 15:04:05 at +07:00 is 08:04:05 UTC.
  t.sec_ -= offset;
  return t.InFixed(offset);
}

int Time::Offset() const {
  switch (zone_) {
    case Zone::kUTC: return 0;
    case Zone::kFixed: return fixed_;
    // Looked up for this very instant, since daylight saving changes the offset within one local
    // zone.
    case Zone::kLocal: return static_cast<int>(LocalUtcOffset(sec_));
  }
  return 0;
}

CivilTime Time::Civil() const {
  CivilTime c{};
  c.offset = Offset();
  int64_t s = sec_ + c.offset;
  // Floor division keeps times before 1970 right: s = -1 gives day -1 and rem 86399, which is
  // 23:59:59 on 31 December 1969.
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // days % 7 can be as low as -6, so 11 (4 for Thursday, plus 7) keeps the sum positive: day -1
  // gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  // Split first: nsec_ + d.count() alone could overflow for huge durations.
  int64_t dsec = d.count() / 1000000000;
  // For a negative d both parts are negative or zero; Unix() folds them back into range.
  int64_t dnsec = d.count() % 1000000000;
  Time t = Unix(sec_ + dsec, int64_t{nsec_} + dnsec);
  // Unix() returned a local time, so this time's own zone is put back.
  t.zone_ = zone_;
  t.fixed_ = fixed_;
  return t;
}

Duration Time::Sub(Time other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t dsec = sec_ - other.sec_;  // both within a few hundred billion: no overflow
  int64_t dnsec = int64_t{nsec_} - other.nsec_;
  // The margin of one second leaves room for dnsec, which may add or take away almost a second
  // after the multiplication.
  if (dsec > kMax / 1000000000 - 1) return Duration(kMax);
  if (dsec < kMin / 1000000000 + 1) return Duration(kMin);
  return Duration(dsec * 1000000000 + dnsec);
}

std::string Time::FormatRFC3339() const {
  CivilTime c = Civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf;
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    // nsec_ is not zero here, so the loop stops at a digit before it reaches the point: .120000000
    // becomes .12.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // The offset decides, not the zone: a local or fixed zone at offset 0 is written as Z too.
  if (c.offset == 0) {
    out += 'Z';
  } else {
    int off = c.offset;
    char sign = off < 0 ? '-' : '+';
    // Made positive before the division, so that -1800 gives -00:30 with the sign in one place.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

std::string Time::Format(std::string_view layout) const {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = Civil();
  std::string out;
  char buf[32];
  for (size_t i = 0; i < layout.size(); ++i) {
    // A % at the very end has no letter after it and is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", c.year); out += buf; break;
      case 'm': std::snprintf(buf, sizeof buf, "%02d", c.month); out += buf; break;
      case 'd': std::snprintf(buf, sizeof buf, "%02d", c.day); out += buf; break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", c.hour); out += buf; break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", c.minute); out += buf; break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", c.second); out += buf; break;
      case 'a': out += kDays[c.weekday]; break;
      case 'b': out += kMonths[c.month - 1]; break;
      case 'z': {
        int off = c.offset;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, off % 3600 / 60);
        out += buf;
        break;
      }
      case '%': out += '%'; break;
      default: out += '%'; out += layout[i]; break;
    }
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Unexpected(Errorf("parsing time %q as RFC 3339: invalid syntax", s)); };
  // Reads exactly len digits, with no sign or space; *out is set only on success.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // Date and time take 19 characters and the zone at least one, so the length test comes first and
  // keeps the fixed positions within s.
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
      !num(17, 2, &se)) {
    return bad();
  }
  size_t i = 19;
  int nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped without rounding, which also keeps nsec within
      // an int.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: .5 reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it serves as an index. 29 February passes the table and is left to
  // the leap test, which accepts 2000 and 2024 but not 1900 or 2023.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return Unexpected(Errorf("parsing time %q: value out of range", s));
  }
  if (i >= s.size()) return bad();
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    return Date(y, mo, d, h, mi, se, nsec, Zone::kUTC);
  }
  int oh, om;
  // The exact length is tested first, so s[i + 3] is within the text and nothing can follow the
  // offset.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !num(i + 1, 2, &oh) || s[i + 3] != ':' ||
      !num(i + 4, 2, &om)) {
    return bad();
  }
  if (oh > 23 || om > 59) return Unexpected(Errorf("parsing time %q: time zone offset out of range", s));
  int off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  return DateFixed(y, mo, d, h, mi, se, nsec, off);
}

std::string FormatSeconds(int64_t seconds) {
  bool neg = seconds < 0;
  // Negating INT64_MIN would overflow, so one is added before the negation and again after it, in
  // unsigned arithmetic.
  uint64_t s = neg ? static_cast<uint64_t>(-(seconds + 1)) + 1 : static_cast<uint64_t>(seconds);
  std::string out = neg ? "-" : "";
  uint64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  // Once a larger unit is shown the smaller ones stay, even at zero (3600 is 1h0m0s), and hours
  // are not turned into days.
  if (h > 0) out += Sprintf("%dh%dm%ds", h, m, sec);
  else if (m > 0) out += Sprintf("%dm%ds", m, sec);
  else out += Sprintf("%ds", sec);
  return out;
}

}  // namespace corvid
