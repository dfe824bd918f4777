#include "sys/undoatend.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace corvid::sys {

struct UndoAtEnd::Entry {
  std::timed_mutex mu;  // held by the owner around each write and commit, and by the undo
  std::function<void()> undo;  // under mu
  bool ended = false;   // under mu: undone or released
  bool undone = false;  // under mu
};

namespace {

struct Registry {
  std::mutex mu;
  std::set<std::shared_ptr<UndoAtEnd::Entry>> live;  // under mu
  bool ending = false;                                // under mu
};

Registry& registry() {
  static auto* r = new Registry();  // leaked: owners may still release during exit
  return *r;
}

// How long the undo waits at a time for one entry whose owner writes: the
// others are tried again in between.
constexpr std::chrono::milliseconds kWaitSlice{5};

// The entry's undo, its mu held; whether it ran.
bool undoHeld(UndoAtEnd::Entry& e) {
  if (e.ended) return false;
  if (e.undo) e.undo();
  e.undo = nullptr;
  e.ended = true;
  e.undone = true;
  return true;
}

}  // namespace

UndoAtEnd UndoAtEnd::Register(std::function<void()> undo) {
  auto e = std::make_shared<Entry>();
  e->undo = std::move(undo);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.ending) {
      r.live.insert(e);
      return UndoAtEnd(std::move(e));
    }
  }
  std::lock_guard<std::timed_mutex> lock(e->mu);
  (void)undoHeld(*e);
  return UndoAtEnd(std::move(e));
}

UndoAtEnd::UndoAtEnd(UndoAtEnd&& o) noexcept : entry_(std::move(o.entry_)) {}

UndoAtEnd& UndoAtEnd::operator=(UndoAtEnd&& o) noexcept {
  if (this != &o) {
    (void)Release();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

Result<UndoAtEnd::Held> UndoAtEnd::Hold() const {
  if (!entry_) return Held();
  std::unique_lock<std::timed_mutex> lock(entry_->mu);
  if (entry_->undone) return Unexpected(ErrProcessEnding);
  return Held(std::move(lock));
}

bool UndoAtEnd::Release() {
  if (!entry_) return false;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.erase(entry_);
  }
  bool undone = false;
  {
    std::lock_guard<std::timed_mutex> lock(entry_->mu);
    undone = entry_->undone;
    entry_->ended = true;
    entry_->undo = nullptr;
  }
  entry_.reset();
  return undone;
}

bool UndoAtEnd::UndoNow() {
  if (!entry_) return false;
  {
    std::lock_guard<std::timed_mutex> lock(entry_->mu);
    (void)undoHeld(*entry_);
  }
  (void)Release();
  return true;
}

UndoneAtEnd UndoAllAtEnd(Clock::time_point until) {
  std::vector<std::shared_ptr<UndoAtEnd::Entry>> pending;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.ending = true;
    pending.assign(r.live.begin(), r.live.end());
  }
  UndoneAtEnd out;
  for (;;) {
    // Every entry no write holds, then a short wait for one that is held.
    for (auto it = pending.begin(); it != pending.end();) {
      const std::shared_ptr<UndoAtEnd::Entry> e = *it;
      std::unique_lock<std::timed_mutex> lock(e->mu, std::try_to_lock);
      if (!lock.owns_lock()) {
        ++it;
        continue;
      }
      if (undoHeld(*e)) ++out.undone;
      it = pending.erase(it);
    }
    const Clock::time_point now = Clock::now();
    if (pending.empty() || now >= until) break;
    const std::shared_ptr<UndoAtEnd::Entry> first = pending.front();
    std::unique_lock<std::timed_mutex> lock(first->mu, std::defer_lock);
    if (lock.try_lock_until(std::min<Clock::time_point>(until, now + kWaitSlice))) {
      if (undoHeld(*first)) ++out.undone;
      pending.erase(pending.begin());
    } else {
      std::rotate(pending.begin(), pending.begin() + 1, pending.end());
    }
  }
  out.left = static_cast<int>(pending.size());
  return out;
}

void UndoAllAtEndWithin(Clock::time_point until) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> undone = done->get_future();
  std::thread([done, until] {
    (void)UndoAllAtEnd(until);
    done->set_value();
  }).detach();
  undone.wait_until(until);
}

}  // namespace corvid::sys
