#include "events/queue.h"

namespace corvid::events {

bool EventQueue::TryPush(EventPtr e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    // A waiting reader stands for one free place even without a buffer.
    const size_t room = capacity_ > 0 ? capacity_ : waiting_;
    if (items_.size() >= room) return false;
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<EventPtr> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  EventPtr e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<EventPtr> EventQueue::Pop(const Context& ctx) {
  // Wake this reader when the context ends; taking the lock first makes
  // sure the wake-up cannot slip in between the check and the wait.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
  --waiting_;
  if (items_.empty()) return std::nullopt;
  EventPtr e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

}  // namespace corvid::events
