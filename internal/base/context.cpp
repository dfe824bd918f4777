/*
 * Implements cancellation as a tree of mutex-guarded states, to which Context, CancelFunc and
 * CancelRegistration are handles. Cancellation enters through a CancelFunc, a deadline timer or a
 * check in Err that finds the deadline passed, and all three end in ContextState::Cancel. That
 * marks the state done, wakes sleepers and descriptor waiters, then cancels the children, and last
 * runs the callbacks. No state's lock is held while a child is cancelled or a callback runs, so
 * either may use the context again.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace corvid {
namespace detail {

// Links up the tree are shared and links down are weak: a child keeps its ancestors alive, while a
// parent neither owns its children nor forms a cycle with them.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  std::vector<std::weak_ptr<ContextState>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 0;
  int efd = -1;
  Timer timer;
  CancelRegistration parent_reg;

  ~ContextState() {
    timer.Stop();
    if (efd >= 0) ::close(efd);
  }

  // The callback that Cancel is running right now (0: none), and its thread,
  // so that releasing its registration can wait for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first caller wins and its reason stays. A later caller returns here at once, possibly
      // while the first is still running callbacks.
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
      // Done under the same lock as fd(), so a descriptor is either signalled here or created
      // already signalled.
      if (efd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(efd, &one, sizeof one);
        (void)r;
      }
      timer.Stop();
    }
    cv.notify_all();
    for (auto& kid : kids) {
      if (auto k = kid.lock()) k->Cancel(why);
    }
    // Callbacks are taken one at a time under the lock: a registration
    // released before its callback was taken never runs it, and one released
    // while it runs waits for it (see CancelRegistration::Release).
    std::unique_lock<std::mutex> lock(mu);
    while (!callbacks.empty()) {
      auto cb = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      running_id = cb.first;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      cb.second();
      cb.second = nullptr;  // destroy captures before the waiter goes on
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// A callback that has been taken is no longer in the list, so erasing cannot stop it; running_id
// tells whether it is still going. Releasing from within the callback skips the wait, which would
// otherwise never end.
void CancelRegistration::Release() {
  if (id_ == 0) return;
  if (auto st = st_.lock()) {
    std::unique_lock<std::mutex> lock(st->mu);
    auto& v = st->callbacks;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.first == id_; }), v.end());
    // Running on another thread right now: wait, so that the caller may free
    // what the callback uses once this returns.
    while (st->running_id == id_ && st->running_thread != std::this_thread::get_id()) st->cv.wait(lock);
  }
  id_ = 0;
}

Context Context::Background() {
  // Allocated once and never deleted, so the root stays usable while other static objects are
  // being destroyed.
  static auto* bg = [] {
    auto st = std::make_shared<ContextState>();
    st->cancellable = false;
    return new std::shared_ptr<ContextState>(st);
  }();
  return Context(*bg);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (st_->done) return st_->err;
  // Reports an expired deadline even if the timer has not fired yet. The lock is dropped first
  // because Cancel takes it again.
  if (st_->deadline && Clock::now() >= *st_->deadline) {
    lock.unlock();
    st_->Cancel(ErrDeadlineExceeded);
    return ErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!st_->cancellable) return {};
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->done) {
      uint64_t id = ++st_->next_id;
      st_->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(st_, id);
    }
  }
  // Reached only when already done; called outside the lock so that fn can query this context.
  fn();
  return {};
}

int Context::fd() const {
  if (!st_->cancellable) return -1;
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->efd < 0) {
    // Starting the counter at 1 makes a descriptor requested after cancellation readable at once.
    // The state owns it and closes it when destroyed.
    st_->efd = ::eventfd(st_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return st_->efd;
}

Result<void> Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(st_->mu);
  // The loop absorbs spurious wakeups and the notifications meant for Release.
  while (!st_->done) {
    auto wake = until;
    if (st_->deadline && *st_->deadline < wake) wake = *st_->deadline;
    if (Clock::now() >= wake) break;
    st_->cv.wait_until(lock, wake);
  }
  // Err locks the same mutex, so it must be free before the call.
  lock.unlock();
  if (auto e = Err()) return Unexpected(*e);
  return {};
}

void CancelFunc::operator()() const {
  if (st_) st_->Cancel(ErrCancelled);
}

struct ContextFactory {
  static CancellableContext Make(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto st = std::make_shared<ContextState>();
    st->parent = parent.st_;
    auto pd = parent.Deadline();
    // With a parent due in 1h, a request for 10h becomes 1h, while a request for 1min stays.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    st->deadline = deadline;
    std::weak_ptr<ContextState> weak = st;
    // Checking done and joining the child list under one lock means a concurrent Cancel of the
    // parent either finds the child or is seen here.
    if (parent.st_->cancellable) {
      std::unique_lock<std::mutex> lock(parent.st_->mu);
      if (parent.st_->done) {
        Error why = *parent.st_->err;
        lock.unlock();
        st->Cancel(why);
      } else {
        auto& kids = parent.st_->children;
        // Dropping dead entries on each insertion keeps a long-lived parent's list from growing
        // without bound.
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
        kids.push_back(weak);
      }
    }
    if (deadline) {
      std::lock_guard<std::mutex> lock(st->mu);
      // The parent may have cancelled the child since it was listed; then no timer is armed.
      if (!st->done) {
        st->timer = AfterFunc(*deadline, [weak] {
          if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
        });
      }
    }
    return {Context(st), CancelFunc(st)};
  }
};

CancellableContext WithCancel(const Context& parent) { return ContextFactory::Make(parent, std::nullopt); }

CancellableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

CancellableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return ContextFactory::Make(parent, Clock::now() + timeout);
}

}  // namespace corvid
