// The tool's signal context: SIGINT and SIGTERM cancel it instead of ending
// the process, for as long as it lives.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace corvid::cli {

class SignalContext {
 public:
  // Installs the handlers; the previous ones come back when the object is
  // destroyed. At most one may live at a time.
  static Result<std::unique_ptr<SignalContext>> New();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return cc_.ctx; }

 private:
  SignalContext(int rd, int wr);
  void watch();

  CancellableContext cc_;
  int rd_;
  int wr_;
  std::thread watcher_;
};

}  // namespace corvid::cli
