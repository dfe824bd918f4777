// Cancels a context as soon as something has happened (a tool recorded its
// call, a file appeared), or after a limit. Tests of "cancel while X runs"
// must not guess how long X takes to start: under sanitizers and load a
// fixed short deadline fires before X even began.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace corvid::testkit {

class CancelWhen {
 public:
  CancelWhen(std::function<bool()> happened, std::function<void()> cancel,
             std::chrono::milliseconds limit = std::chrono::seconds(60))
      : thread_([this, happened = std::move(happened), cancel = std::move(cancel), limit] {
          const auto end = std::chrono::steady_clock::now() + limit;
          while (!stop_ && !happened() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          cancel();
        }) {}
  ~CancelWhen() {
    stop_ = true;
    thread_.join();
  }
  CancelWhen(const CancelWhen&) = delete;
  CancelWhen& operator=(const CancelWhen&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvid::testkit
