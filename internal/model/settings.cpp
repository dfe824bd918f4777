/*
 * Decides whether a time lies in the daily backup window and when the window next opens, reading
 * the hour in the time's own zone. NextOpen asks Contains first, so disabled, empty or
 * out-of-range windows return before any date arithmetic.
 */
#include "model/settings.h"

#include <chrono>

#include "base/format.h"

namespace corvid::model {

bool TimeWindow::HoursValid() const { return StartHour >= 0 && StartHour <= 23 && EndHour >= 0 && EndHour <= 23; }

Result<void> TimeWindow::Validate() const {
  if (StartHour < 0 || StartHour > 23) return Unexpected(Errorf("backup window: start hour %d outside 0-23", StartHour));
  if (EndHour < 0 || EndHour > 23) return Unexpected(Errorf("backup window: end hour %d outside 0-23", EndHour));
  return {};
}

bool TimeWindow::Contains(const Time& t) const {
  if (!Enabled || StartHour == EndHour || !HoursValid()) return true;
  const int64_t h = t.Civil().hour;
  if (StartHour < EndHour) return StartHour <= h && h < EndHour;
  // The window wraps past midnight: for 22 to 6, hour 23 passes the first test, hour 5 the second
  // and hour 6 neither.
  return h >= StartHour || h < EndHour;
}

Time TimeWindow::NextOpen(const Time& t) const {
  if (Contains(t)) return t;
  const CivilTime day = t.Civil();
  // The narrowing loses nothing: for hours outside 0-23 Contains has already returned true.
  const int hour = static_cast<int>(StartHour);
  Time open;
  switch (t.zone()) {
    case Time::Zone::kLocal:
    case Time::Zone::kUTC: open = Time::Date(day.year, day.month, day.day, hour, 0, 0, 0, t.zone()); break;
    case Time::Zone::kFixed: open = Time::DateFixed(day.year, day.month, day.day, hour, 0, 0, 0, day.offset); break;
  }
  if (open > t) return open;
  // A fixed span, not a calendar day: across a daylight-saving change the
  // result lies an hour beside StartHour.
  return open.Add(std::chrono::hours(24));
}

std::string ManagementConfig::UpdateBase() const { return UpdateURL.empty() ? ServerURL : UpdateURL; }

}  // namespace corvid::model
