// The tool's signal context: SIGINT and SIGTERM cancel it instead of ending
// the process, for as long as it lives. Once one has come, the process is
// ending by it: later ones change nothing, also after it is gone.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace corvid::cli {

class SignalContext {
 public:
  // Installs the handlers; the previous ones come back when the object is
  // destroyed, unless a signal came: then the process is ending by it, and
  // a further one in the moments before it exits is taken in silence
  // rather than ending it with another status. At most one may live at a
  // time.
  static Result<std::unique_ptr<SignalContext>> New();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return cc_.ctx; }

 private:
  SignalContext(int rd, int wr);
  void watch();

  CancellableContext cc_;
  std::atomic<bool> signalled_{false};
  int rd_;
  int wr_;
  std::thread watcher_;
};

}  // namespace corvid::cli
