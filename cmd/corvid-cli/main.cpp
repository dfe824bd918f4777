// corvid-cli: the operator's console over the agent's state.
#include <signal.h>
#include <unistd.h>

#include "cli/cli.h"
#include "cli/console.h"

int main(int argc, char** argv) {
  using namespace corvid;
  // A reader of an image output that goes away is a write error naming the
  // output, not the silent end of the console. Programs it starts get the
  // default back (sys::Process).
  ::signal(SIGPIPE, SIG_IGN);
  cli::FdWriter out(STDOUT_FILENO);
  cli::FdWriter err(STDERR_FILENO);
  cli::Console con{.out = out,
                   .err = err,
                   .terminal = ::isatty(STDOUT_FILENO) == 1,
                   .ask_password = {},
                   .end_writes_with =
                       [&out, &err](const Context& ctx) {
                         out.EndWritesWith(ctx);
                         err.EndWritesWith(ctx);
                       }};
  const int status = cli::Main(cli::Words(argv + 1, argv + argc), con);
  // Ctrl-C while a reader kept the output waiting: the command may have
  // gone on without counting it, but what it printed is not whole.
  if (status == 0 && out.CutBy()) {
    (void)err.Write("error: " + out.CutBy()->message() + "\n");
    return 1;
  }
  return status;
}
