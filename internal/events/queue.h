// A small bounded FIFO of events whose producers never wait: a push onto a
// full queue is refused at once, and the publisher decides what to drop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "model/model.h"

namespace corvid::events {

// Events are published once and shared read-only by every subscriber.
using EventPtr = std::shared_ptr<const model::Event>;

class EventQueue {
 public:
  // Capacity 0 is a hand-over queue: a push is taken only while a reader
  // waits in Pop.
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Never waits; false when there is no room (or the queue is closed).
  bool TryPush(EventPtr e);
  // Never waits; nullopt when empty.
  std::optional<EventPtr> TryPop();
  // Waits for an event; nullopt once the queue is closed and drained or ctx
  // is done.
  std::optional<EventPtr> Pop(const Context& ctx);
  // Refuses further pushes and wakes waiting readers.
  void Close();

  size_t capacity() const { return capacity_; }
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> items_;
  size_t waiting_ = 0;  // readers blocked in Pop
  bool closed_ = false;
};

}  // namespace corvid::events
