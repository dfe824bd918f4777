#include "engine/vaultgate.h"

namespace corvid::engine {

void VaultGate::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
}

Result<void> VaultGate::acquire(const Context& ctx) {
  // The cancel callback only wakes the waiters; taking the mutex first keeps
  // the wake-up from falling between a waiter's check and its sleep.
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
  if (auto err = ctx.Err()) return Unexpected(*err);
  held_ = true;
  return {};
}

void VaultGate::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace corvid::engine
