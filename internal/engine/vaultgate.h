// The lock of one vault: every job that changes or checks a vault holds it
// for its whole run. It may be released on another thread than the one that
// took it (a job kind may hand it to a task of its own), so it is a gate with
// a held flag rather than a std::mutex, which only its owner may unlock.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace corvid::engine {

class VaultGate {
 public:
  // Waits until the gate is free, then takes it.
  void acquire();
  // The same; a done context ends the wait with its error.
  Result<void> acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace corvid::engine
