/*
 * Runs callbacks one after another on a single detached thread, ordered by due time. queue_ sorts
 * ids by time and entries_ finds a callback and its queue position by id, so both change together
 * under mu_.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvid {
namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    // Leaked on purpose: callbacks may run while other statics are destroyed.
    static auto* t = new TimerThread();
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = ++next_;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(fn), it});
    // The thread starts with the first timer; it waits for mu_ until Add returns.
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // Wakes the loop, as the new entry may be due before the one it waits for.
    cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    // Already taken out to run, or removed before.
    if (it == entries_.end()) return false;
    queue_.erase(it->second.pos);
    entries_.erase(it);
    return true;
  }

 private:
  struct Entry {
    std::function<void()> fn;
    std::multimap<Clock::time_point, uint64_t>::iterator pos;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        // A copy: the entry may be removed (and freed) while we wait.
        const Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        // Looks at the queue afresh, since a wait can also end through a new entry or for no
        // reason.
        continue;
      }
      uint64_t id = first->second;
      queue_.erase(first);
      auto e = entries_.find(id);
      std::function<void()> fn = std::move(e->second.fn);
      entries_.erase(e);
      // Without the lock, fn can itself set or stop timers; holding it would deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, uint64_t> queue_;
  std::unordered_map<uint64_t, Entry> entries_;
  // Incremented before use, so ids start at 1 and 0 can mean no timer.
  uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool stopped = TimerThread::Get().Remove(id_);
  id_ = 0;
  return stopped;
}

Timer AfterFunc(Clock::time_point when, std::function<void()> fn) {
  return Timer(TimerThread::Get().Add(when, std::move(fn)));
}

}  // namespace corvid
