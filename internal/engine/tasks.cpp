/*
 * Starts functions on threads of their own, joins them again, and turns the calling thread's stack
 * into text. A task thread ends by setting its done flag and notifying under the mutex, which is
 * what WaitUntil wakes on. Go and Wait take tasks out of the shared list under that mutex but join
 * them after releasing it, since an ending thread needs the mutex itself.
 */
#include "engine/tasks.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

namespace corvid::engine {

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // The first frame is this function.
  for (int i = 1; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);  // one block from malloc for all frames
  return out;
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into ended: stepping on from it afterwards
      // would walk the wrong list.
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                            fn();
                            std::lock_guard<std::mutex> ending(mu_);
                            done->store(true);
                            ended_.notify_all();
                          }),
                          done});
  }
  for (auto& t : ended) t.thread.join();
}

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    const bool all = ended_.wait_until(lock, deadline, [this] {
      return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.done->load(); });
    });
    if (!all) return false;
  }
  Wait();
  return true;
}

void TaskGroup::Wait() {
  // Repeats until the list is found empty, because a task being joined may have called Go
  // meanwhile.
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace corvid::engine
