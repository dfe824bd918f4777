// Which image snapshots a retention rule keeps.
#pragma once

#include <cstdint>
#include <vector>

namespace corvid::imgstore {

// Six counts: 0 = rule not used, N > 0 = at most N, negative = without limit.
// Last keeps the N newest snapshots; each period rule keeps the newest
// snapshot of each of its N most recent periods that hold one (periods in
// the process's local time zone; weeks are ISO 8601 weeks). The union of
// all rules is kept.
struct KeepPolicy {
  int64_t Last = 0;
  int64_t Hourly = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;

  // All six counts are 0: everything is kept.
  bool empty() const { return Last == 0 && Hourly == 0 && Daily == 0 && Weekly == 0 && Monthly == 0 && Yearly == 0; }
};

// One flag per snapshot time (Unix seconds), in the input order: true =
// keep. Equal times keep their input order when ranked.
std::vector<bool> Keep(const std::vector<int64_t>& times, const KeepPolicy& policy);

}  // namespace corvid::imgstore
