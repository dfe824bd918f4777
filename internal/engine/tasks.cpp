#include "engine/tasks.h"

#include <execinfo.h>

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
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : ended) t.thread.join();
}

void TaskGroup::Wait() {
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
