#include "base/cron.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/civil.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace corvid::base {
namespace {

struct FieldRange {
  int min, max;
  const char* const* names;  // names[i] stands for min + i, or nullptr
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr FieldRange kMinute{0, 59, nullptr};
constexpr FieldRange kHour{0, 23, nullptr};
constexpr FieldRange kDay{1, 31, nullptr};
constexpr FieldRange kMonth{1, 12, kMonthNames};
// 7 is accepted as Sunday and folded onto 0 afterwards.
constexpr FieldRange kWeekday{0, 7, kWeekdayNames};

Result<int> ParseValue(std::string_view text, const FieldRange& r) {
  if (r.names != nullptr) {
    for (int i = 0; r.names[i] != nullptr; ++i) {
      if (EqualFoldAscii(text, r.names[i])) return r.min == 0 ? i : r.min + i;
    }
  }
  if (text.empty() || text.size() > 4) return Unexpected(Errorf("failed to parse int from %q", text));
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Unexpected(Errorf("failed to parse int from %q", text));
    v = v * 10 + (c - '0');
  }
  return v;
}

// One comma-separated part: "*", "a", "a-b", each with an optional "/n".
Result<uint64_t> ParseRange(std::string_view part, const FieldRange& r, bool* star) {
  std::string_view range = part, step_text;
  if (size_t slash = part.find('/'); slash != std::string_view::npos) {
    range = part.substr(0, slash);
    step_text = part.substr(slash + 1);
    if (step_text.find('/') != std::string_view::npos) return Unexpected(Errorf("too many slashes: %q", part));
  }
  int lo = 0, hi = 0;
  if (range == "*" || range == "?") {
    lo = r.min;
    hi = r.max == 7 ? 6 : r.max;
    if (step_text.empty()) *star = true;
  } else {
    size_t dash = range.find('-');
    if (dash != std::string_view::npos && range.find('-', dash + 1) != std::string_view::npos) {
      return Unexpected(Errorf("too many hyphens: %q", part));
    }
    CORVID_ASSIGN_OR_RETURN(lo, ParseValue(range.substr(0, dash), r));
    hi = lo;
    if (dash != std::string_view::npos) {
      CORVID_ASSIGN_OR_RETURN(hi, ParseValue(range.substr(dash + 1), r));
    } else if (!step_text.empty()) {
      hi = r.max;  // "a/n": from a to the end
    }
  }
  if (lo < r.min) return Unexpected(Errorf("beginning of range (%d) below minimum (%d): %q", lo, r.min, part));
  if (hi > r.max) return Unexpected(Errorf("end of range (%d) above maximum (%d): %q", hi, r.max, part));
  if (lo > hi) return Unexpected(Errorf("beginning of range (%d) beyond end of range (%d): %q", lo, hi, part));
  int step = 1;
  if (!step_text.empty() || part.find('/') != std::string_view::npos) {
    auto s = ParseValue(step_text, FieldRange{0, 0, nullptr});
    if (!s || *s <= 0) return Unexpected(Errorf("step of range should be a positive number: %q", part));
    step = *s;
  }
  uint64_t bits = 0;
  for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  return bits;
}

Result<uint64_t> ParseField(std::string_view field, const FieldRange& r, bool* star) {
  uint64_t bits = 0;
  for (const std::string& part : Split(field, ",")) {
    CORVID_ASSIGN_OR_RETURN(uint64_t b, ParseRange(part, r, star));
    bits |= b;
  }
  return bits;
}

std::string_view Descriptor(std::string_view expr) {
  static const std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const auto& [name, spec] : kDescriptors) {
    if (expr == name) return spec;
  }
  return {};
}

bool Has(uint64_t bits, int n) { return (bits >> n) & 1u; }

using civil::CivilFromDays;
using civil::DaysFromCivil;
using civil::FloorDiv;

// The wall-clock minute (minutes since 1970-01-01 00:00 of the local
// calendar) that holds the instant sec.
int64_t CivilMinute(int64_t sec) { return FloorDiv(sec + LocalUtcOffset(sec), 60); }

// Wider than any daylight-saving shift: instants this far apart can come
// out of order against their wall-clock minutes.
constexpr int64_t kShiftMargin = 3 * 3600;

bool NearShift(int64_t sec) { return LocalUtcOffset(sec - kShiftMargin) != LocalUtcOffset(sec + kShiftMargin); }

// The instants whose wall clock shows minute n, ascending: one, two when the
// hour repeats, none when it is skipped; then *jump is the instant at which
// the clock leaps over the minute.
int Instants(int64_t n, int64_t out[2], int64_t* jump) {
  const int64_t u = n * 60;
  const int64_t before = LocalUtcOffset(u - 86400);
  const int64_t after = LocalUtcOffset(u + 86400);
  if (before == after && LocalUtcOffset(u - before) == before) {
    out[0] = u - before;
    return 1;
  }
  int count = 0;
  for (int64_t off : {before, after}) {
    int64_t x = u - off;
    if (LocalUtcOffset(x) == off && (count == 0 || out[0] != x)) out[count++] = x;
  }
  if (count == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
  if (count > 0) return count;
  // Skipped: the first instant whose wall clock is at or past the minute.
  int64_t lo = u - std::max(before, after), hi = u - std::min(before, after);
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (mid + LocalUtcOffset(mid) >= u) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  *jump = lo;
  return 0;
}

// "@every <duration>": whole seconds (a fraction above them dropped). An
// interval below one second is refused: the timers count whole seconds, so
// it would fire every second, not at the interval asked for.
Result<int64_t> ParseEvery(std::string_view text) {
  std::string_view arg = TrimSpace(text.substr(std::string_view("@every").size()));
  auto d = ParseDuration(arg);
  if (!d) return Unexpected(Errorf("failed to parse duration %s: %w", arg, d.error()));
  if (d->count() <= 0) return Unexpected(Errorf("@every needs a positive interval: %s", arg));
  if (*d < std::chrono::seconds(1)) return Unexpected(Errorf("@every needs an interval of at least 1s: %s", arg));
  return d->count() / 1000000000;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] { return Unexpected(Errorf("time: invalid duration %q", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1.0}, {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9},
  };
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Unexpected(Errorf("time: missing unit in duration %q", orig));
    double scale = 0;
    for (const auto& [name, ns] : kUnits) {
      if (unit == name) scale = ns;
    }
    if (scale == 0) return Unexpected(Errorf("time: unknown unit %q in duration %q", unit, orig));
    total += v * scale;
    if (total > 9.2e18) return bad();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

Result<CronSpec> CronSpec::Parse(std::string_view expr) {
  std::string_view text = TrimSpace(expr);
  if (text.empty()) return Unexpected(Error("empty spec string"));
  if (text.front() == '@') {
    if (text.substr(0, 7) == "@every " || text.substr(0, 7) == "@every\t") {
      CronSpec s;
      CORVID_ASSIGN_OR_RETURN(s.every_sec_, ParseEvery(text));
      return s;
    }
    std::string_view spec = Descriptor(text);
    if (spec.empty()) return Unexpected(Errorf("unrecognized descriptor: %s", text));
    text = spec;
  }
  std::vector<std::string> fields = Fields(text);
  if (fields.size() != 5) {
    return Unexpected(Errorf("expected exactly 5 fields, found %d: %s", fields.size(), text));
  }
  CronSpec s;
  bool unused = false;
  CORVID_ASSIGN_OR_RETURN(s.minutes_, ParseField(fields[0], kMinute, &unused));
  CORVID_ASSIGN_OR_RETURN(uint64_t hours, ParseField(fields[1], kHour, &unused));
  CORVID_ASSIGN_OR_RETURN(uint64_t days, ParseField(fields[2], kDay, &s.day_star_));
  CORVID_ASSIGN_OR_RETURN(uint64_t months, ParseField(fields[3], kMonth, &unused));
  CORVID_ASSIGN_OR_RETURN(uint64_t weekdays, ParseField(fields[4], kWeekday, &s.weekday_star_));
  if (Has(weekdays, 7)) weekdays = (weekdays | 1u) & ~(uint64_t{1} << 7);
  s.hours_ = static_cast<uint32_t>(hours);
  s.days_ = static_cast<uint32_t>(days);
  s.months_ = static_cast<uint32_t>(months);
  s.weekdays_ = static_cast<uint32_t>(weekdays);
  return s;
}

bool CronSpec::dayMatches(const CivilTime& c) const {
  const bool day = Has(days_, c.day);
  const bool weekday = Has(weekdays_, c.weekday);
  if (day_star_ || weekday_star_) return day && weekday;
  return day || weekday;
}

bool CronSpec::dayMatches(int64_t days) const {
  CivilTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return Has(months_, c.month) && dayMatches(c);
}

bool CronSpec::Matches(Time t) const {
  if (every_sec_ > 0) return false;
  CivilTime c = t.Local().Civil();
  return Has(minutes_, c.minute) && Has(hours_, c.hour) && Has(months_, c.month) && dayMatches(c);
}

int64_t CronSpec::nextCivilMinute(int64_t after, int64_t limit) const {
  int64_t m = after + 1;
  while (m <= limit) {
    const int64_t day = FloorDiv(m, 1440);
    const int64_t in_day = m - day * 1440;
    int h = static_cast<int>(in_day / 60), mi = static_cast<int>(in_day % 60);
    if (!dayMatches(day)) {
      m = (day + 1) * 1440;
      continue;
    }
    if (!Has(hours_, h)) {
      while (h < 24 && !Has(hours_, h)) ++h;
      m = day * 1440 + int64_t{h} * 60;  // hour 24: the next day
      continue;
    }
    while (mi < 60 && !Has(minutes_, mi)) ++mi;
    if (mi == 60) {
      m = day * 1440 + int64_t{h + 1} * 60;
      continue;
    }
    return day * 1440 + int64_t{h} * 60 + mi;
  }
  return -1;
}

std::optional<Time> CronSpec::Next(Time t) const {
  const int64_t ts = t.Unix();  // whole seconds; an instant x is after t when x > ts
  if (every_sec_ > 0) return Time::Unix(ts + every_sec_);
  const bool every_hour = hours_ == (uint32_t{1} << 24) - 1;
  const int64_t here = CivilMinute(ts);
  int year, month, day;
  CivilFromDays(FloorDiv(here, 1440), &year, &month, &day);
  const int64_t limit = DaysFromCivil(year + 6, 1, 1) * 1440 - 1;

  // Near a shift, wall-clock minutes before t's own can still lie ahead
  // (the second run of a repeated hour), and later ones can map to the
  // same instant: look at a few hours around and take the earliest.
  int64_t cur = NearShift(ts) ? here - kShiftMargin / 60 : here;
  std::optional<int64_t> best;
  int64_t best_minute = 0;
  bool settle = false;  // the best so far lies near a shift: look on a little
  for (;;) {
    cur = nextCivilMinute(cur, limit);
    if (cur < 0) break;
    if (best && (!settle || cur > best_minute + kShiftMargin / 60)) break;
    int64_t at[2] = {0, 0}, jump = 0;
    const int n = Instants(cur, at, &jump);
    int64_t cands[2];
    int nc = 0;
    if (n == 0) {
      if (!every_hour) cands[nc++] = jump;  // fires as the clock leaps over it
    } else if (every_hour) {
      for (int i = 0; i < n; ++i) cands[nc++] = at[i];
    } else {
      cands[nc++] = at[0];  // a repeated minute fires at its first run only
    }
    for (int i = 0; i < nc; ++i) {
      if (cands[i] > ts && (!best || cands[i] < *best)) {
        best = cands[i];
        best_minute = cur;
        settle = NearShift(*best);
      }
    }
  }
  if (!best) return std::nullopt;
  return Time::Unix(*best);
}

}  // namespace corvid::base
