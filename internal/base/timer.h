// One background thread that runs short callbacks at given times: deadlines
// of contexts, and the SIGKILL that follows a SIGTERM after a grace period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvid {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  Timer() = default;
  // Stops the timer when it has not fired yet; true when it was stopped in time.
  bool Stop();
  bool active() const { return id_ != 0; }

 private:
  friend Timer AfterFunc(Clock::time_point, std::function<void()>);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs fn on the timer thread at `when` (at once when that has passed).
// fn must be short and must not block.
Timer AfterFunc(Clock::time_point when, std::function<void()> fn);
inline Timer AfterFunc(Clock::duration d, std::function<void()> fn) { return AfterFunc(Clock::now() + d, std::move(fn)); }

}  // namespace corvid
