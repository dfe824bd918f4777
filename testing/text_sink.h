// A Writer that keeps everything written to it (a child's standard error,
// say) and lets a test wait until a given text has appeared.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/timer.h"

namespace corvid::testkit {

class TextSink final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  // True once `part` was written, false when `limit` passed first.
  bool WaitFor(const std::string& part, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace corvid::testkit
