/*
 * Decides which snapshots a retention policy keeps, given only their times. Keep walks the
 * snapshots from newest to oldest and turns each time into local-time period keys. Every period
 * rule keeps the first snapshot it meets in a new period, so the newest of each period survives.
 * The rules work independently, and one match is enough.
 */
#include "imgstore/keep.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>

#include "base/format.h"

namespace corvid::imgstore {

namespace {

struct tm localTm(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// p gives the weekday of 31 December, Sunday being 0. A year has 53 weeks if it ends or starts on
// a Thursday.
int isoWeeksInYear(int y) {
  auto p = [](int year) { return (year + year / 4 - year / 100 + year / 400) % 7; };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

std::string hourKey(const struct tm& t) {
  return Sprintf("%04d-%02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour);
}
std::string dayKey(const struct tm& t) { return Sprintf("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday); }
std::string weekKey(const struct tm& t) {
  int year = t.tm_year + 1900;
  int weekday = (t.tm_wday + 6) % 7 + 1;  // Monday 1 … Sunday 7
  // Friday 1 January 2021 gives (1 - 5 + 10) / 7 = 0, so it belongs to 2020 and its key is
  // "2020-53".
  int week = (t.tm_yday + 1 - weekday + 10) / 7;
  if (week < 1) {
    --year;
    week = isoWeeksInYear(year);
  } else if (week > isoWeeksInYear(year)) {
    ++year;
    week = 1;
  }
  return Sprintf("%04d-%02d", year, week);
}
std::string monthKey(const struct tm& t) { return Sprintf("%04d-%02d", t.tm_year + 1900, t.tm_mon + 1); }
std::string yearKey(const struct tm& t) { return Sprintf("%04d", t.tm_year + 1900); }

// The running state of one period rule.
struct bucket {
  int64_t count;     // slots left; negative = unlimited
  std::string last;  // period of the snapshot this rule kept last
  std::function<std::string(const struct tm&)> key;
};

}  // namespace

std::vector<bool> Keep(const std::vector<int64_t>& times, const KeepPolicy& policy) {
  std::vector<bool> keep(times.size(), policy.empty());
  if (policy.empty()) return keep;

  std::vector<size_t> order(times.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // With equal times the earlier input entry ranks first and wins the period.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });

  std::vector<bucket> buckets;
  auto add = [&](int64_t count, std::string (*key)(const struct tm&)) {
    if (count != 0) buckets.push_back(bucket{count, "", key});
  };
  add(policy.Hourly, hourKey);
  add(policy.Daily, dayKey);
  add(policy.Weekly, weekKey);
  add(policy.Monthly, monthKey);
  add(policy.Yearly, yearKey);

  for (size_t rank = 0; rank < order.size(); ++rank) {
    size_t i = order[rank];
    if (policy.Last < 0 || (policy.Last > 0 && static_cast<int64_t>(rank) < policy.Last)) keep[i] = true;
    struct tm t = localTm(times[i]);
    for (auto& b : buckets) {
      if (b.count == 0) continue;
      std::string k = b.key(t);
      // Comparing with the last key alone suffices because descending times keep a period's
      // snapshots adjacent.
      if (k == b.last) continue;
      keep[i] = true;
      b.last = std::move(k);
      // A slot is spent even if another rule already kept this snapshot.
      if (b.count > 0) --b.count;
    }
  }
  return keep;
}

}  // namespace corvid::imgstore
