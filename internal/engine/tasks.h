// The engine's own threads (queued backups, notification sends), so that a
// test can wait for all of them before the engine goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvid::engine {

// The calling thread's stack, one frame a line, for the reports of the
// crash guards.
std::string stackTrace();

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; threads that have ended are joined here.
  void Go(std::function<void()> fn);
  // Joins every thread, also those started meanwhile.
  void Wait();
  // Waits until every thread has ended or the deadline has passed; whether
  // all have ended (then they are joined).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable ended_;  // with mu_: a task has ended
  std::list<Task> tasks_;
};

}  // namespace corvid::engine
