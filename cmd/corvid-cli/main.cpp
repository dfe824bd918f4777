// corvid-cli: the operator's console over the agent's state.
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "base/log.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
  using namespace corvid;
  // Before any thread starts: the signals that end the console reach only
  // the thread that waits for them.
  cli::HoldEndSignals();
  // First of all: a standard descriptor left closed (`>&-`) must not be
  // taken by the first file opened (the history database, a job log).
  const cli::ClosedAtStart closed = cli::FillClosedStandardStreams();
  // A reader of an image output that goes away is a write error naming the
  // output, not the silent end of the console. Programs it starts get the
  // default back (sys::Process). The console's own standard output ends
  // as by SIGPIPE all the same (Main).
  ::signal(SIGPIPE, SIG_IGN);
  cli::FdWriter out(STDOUT_FILENO);
  cli::FdWriter err(STDERR_FILENO);
  // The log goes where the console's own lines go: once a signal came, a
  // standard error that nobody reads holds no job that logs.
  base::SetLogOutput(&err);
  cli::Console con{.out = out,
                   .err = err,
                   .terminal = ::isatty(STDOUT_FILENO) == 1,
                   .ask_password = {},
                   .end_writes_with =
                       [&out, &err](const Context& signals, cli::WriteFailureFunc out_failed) {
                         out.EndWritesWith(signals, std::move(out_failed));
                         err.EndWritesWith(signals);
                       },
                   .out_failure = [&out] { return out.Failure(); },
                   .closed_at_start = closed};
  const int status = cli::Main(cli::Words(argv + 1, argv + argc), con);
  base::SetLogOutput(nullptr);
  if (status == cli::kStatusReaderGone) cli::EndAsByBrokenPipe();
  return status;
}
