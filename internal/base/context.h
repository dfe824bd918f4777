// Cancellation and deadlines for every long or blocking call.
//
// A Context is a cheap handle. Children are cancelled with their parent; a
// deadline cancels with ErrDeadlineExceeded. Blocking code either polls
// Done(), waits on fd() (readable once cancelled), or registers a callback
// with OnCancel (to kill a child process or shut a socket).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/timer.h"

namespace corvid {

inline const Error ErrCancelled = Error("context canceled");
inline const Error ErrDeadlineExceeded = Error("context deadline exceeded");

namespace detail {
struct ContextState;
}

// Unregisters an OnCancel callback when destroyed (or on Release()). Once
// Release returns, the callback is not running and never will (as with
// std::stop_callback): when it is running on another thread at that moment,
// Release waits for it, so do not hold a lock that the callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // ErrCancelled or ErrDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Runs fn once when the context is cancelled; at once (in this thread) when
  // it is already done. fn may run on any thread and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // A descriptor that becomes readable once the context is done, for poll();
  // -1 for a context that can never be cancelled.
  int fd() const;

  // Sleeps for d or until cancelled; returns the context error when cancelled.
  Result<void> Sleep(Clock::duration d) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

// Cancels its context (and all children) with ErrCancelled. Copyable; calling
// it more than once does nothing more.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> st_;
};

struct CancellableContext {
  Context ctx;
  CancelFunc cancel;
};

CancellableContext WithCancel(const Context& parent);
// The earlier of the parent's deadline and `deadline` applies.
CancellableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancellableContext WithTimeout(const Context& parent, Clock::duration timeout);

// Cancels when destroyed: `ScopedCancel guard(cc.cancel);`
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace corvid
