#include "base/cron.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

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

}  // namespace

Result<CronSpec> CronSpec::Parse(std::string_view expr) {
  std::string_view text = TrimSpace(expr);
  if (text.empty()) return Unexpected(Error("empty spec string"));
  if (text.front() == '@') {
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

bool CronSpec::Matches(Time t) const {
  CivilTime c = t.Local().Civil();
  return Has(minutes_, c.minute) && Has(hours_, c.hour) && Has(months_, c.month) && dayMatches(c);
}

Time CronSpec::Next(Time t) const {
  // Field by field from the largest: a field that does not match moves on
  // by its own unit and resets the smaller ones; a carry into a larger field
  // starts over. Times are rebuilt through the local calendar, so DST gaps
  // and overlaps resolve as mktime does.
  CivilTime c = t.Local().Civil();
  auto at = [](int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kLocal); };
  Time cur = at(c.year, c.month, c.day, c.hour, c.minute + 1);
  const int year_limit = c.year + 5;
  for (;;) {
    c = cur.Civil();
    if (c.year > year_limit) return Time();
    if (!Has(months_, c.month)) {
      cur = at(c.year, c.month + 1, 1, 0, 0);
      continue;
    }
    if (!dayMatches(c)) {
      cur = at(c.year, c.month, c.day + 1, 0, 0);
      continue;
    }
    if (!Has(hours_, c.hour)) {
      cur = at(c.year, c.month, c.day, c.hour + 1, 0);
      // A DST gap can make "hour + 1" land in the same hour again.
      if (cur.Civil().hour == c.hour) cur = cur.Add(std::chrono::hours(1));
      continue;
    }
    if (!Has(minutes_, c.minute)) {
      cur = cur.Add(std::chrono::minutes(1));
      continue;
    }
    return cur;
  }
}

}  // namespace corvid::base
