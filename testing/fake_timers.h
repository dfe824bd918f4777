// A hand-driven clock for the scheduler: timers fire, in time order, when
// a test moves the clock past them, and the tasks they spawn run right
// after each one.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/time.h"
#include "scheduler/scheduler.h"

namespace corvid::testkit {

// One mutex guards the clock, the timer queue and the task list. Timer callbacks and tasks run
// with it released, so they may call At, Cancel, Spawn or Now themselves.
class FakeTimers final : public scheduler::Timers {
 public:
  explicit FakeTimers(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  uint64_t At(Time when, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = ++next_;
    // The id breaks ties: timers due at the same instant fire in the order they were set.
    const Key key{when.UnixNano(), id};
    queue_.emplace(key, std::move(fn));
    keys_.emplace(id, key);
    return id;
  }
  // False for an unknown id and for a timer that has fired, since AdvanceTo drops the id before it
  // runs the callback.
  bool Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return false;
    queue_.erase(it->second);
    keys_.erase(it);
    return true;
  }
  void Spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  // The returned function holds this, so it must not be called after the clock is gone.
  std::function<void(std::function<void()>)> Spawner() {
    return [this](std::function<void()> fn) { Spawn(std::move(fn)); };
  }
  // Also runs tasks that tasks spawn, until none is left.
  void RunTasks() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }
  void AdvanceTo(Time t) {
    RunTasks();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A timer due exactly at t still fires, and so does one that a callback adds, if due by
        // then.
        if (queue_.empty() || queue_.begin()->first.first > t.UnixNano()) break;
        auto it = queue_.begin();
        // The clock never goes back: at 100, a timer set for 90 fires with Now at 100.
        now_ = std::max(now_, Time::Unix(0, it->first.first));
        fn = std::move(it->second);
        keys_.erase(it->first.second);
        queue_.erase(it);
      }
      fn();
      RunTasks();
    }
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::max(now_, t);
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<int64_t, uint64_t>;
  std::mutex mu_;
  Time now_;
  uint64_t next_ = 0;
  std::map<Key, std::function<void()>> queue_;
  std::map<uint64_t, Key> keys_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace corvid::testkit
