// Transfer rates and byte counts as the job logs and progress events show
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/timer.h"

namespace corvid::engine {

// Turns growing byte counters into smoothed rates. The progress callback of
// a job feeds it while another task may read the job's progress, hence the
// lock.
class rateMeter {
 public:
  using ClockFunc = std::function<Clock::time_point()>;

  // sample: shortest span between two computed rates; smoothing: weight of a
  // new rate against the stored one.
  rateMeter(Clock::duration sample, double smoothing, ClockFunc now);

  // Totals read and written so far; returns the smoothed read and write rates
  // in bytes per second. The first call only starts the meter (0, 0); a call
  // within the sample span of the last computed rate returns that rate.
  std::pair<uint64_t, uint64_t> update(int64_t read_total, int64_t write_total);

 private:
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point lastT_{};
  int64_t lastRead_ = 0;
  int64_t lastWrite_ = 0;
  double readBps_ = 0;
  double writeBps_ = 0;
  const Clock::duration sample_;
  const double smoothing_;
  const ClockFunc nowFn_;
};

// "512 B", "1.5 KiB", "5.0 GiB".
std::string humanBytes(uint64_t n);
// "512 B", "1.5 KB" (callers append "/s").
std::string fmtRate(uint64_t bytes_per_sec);

// A name made safe as one file name: "/", "\", ":", "*", "?", '"', "<", ">",
// "|" and the blank become "_"; every other character stays.
std::string fileNameReplacer(std::string_view name);

}  // namespace corvid::engine
