// Something to undo exactly once: a vault lock to release, a job to take out
// of the registry, a repository to disconnect, log files to close. Runs when
// release() is called, when the function form from func() is called, or on
// destruction, whichever comes first, on whatever thread that is.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace corvid::engine {

class Releaser {
 public:
  Releaser() = default;
  explicit Releaser(std::function<void()> fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }
  Releaser(Releaser&&) noexcept = default;
  Releaser& operator=(Releaser&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() { release(); }

  void release() {
    if (state_) state_->run();
  }
  // The same release as a function, for code that hands it on.
  std::function<void()> func() const {
    auto st = state_;
    return [st] {
      if (st) st->run();
    };
  }
  // True until the release has run.
  bool active() const { return state_ && !state_->done.load(); }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::function<void()> fn;
    void run() {
      if (!done.exchange(true) && fn) fn();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvid::engine
