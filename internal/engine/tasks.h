// The engine's own threads (queued backups, notification sends), so that a
// test can wait for all of them before the engine goes away.
#pragma once

#include <atomic>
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

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace corvid::engine
