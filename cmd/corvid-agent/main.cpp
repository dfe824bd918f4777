// corvid-agent: the backup service, and a small console (login, logout,
// status, version) over the same home directory.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentcmd/serve.h"
#include "agentcmd/subcommands.h"
#include "sys/undoatend.h"

namespace {

// How long the end while jobs still run waits for what their files hold to
// be undone.
constexpr std::chrono::milliseconds kUndoWait{500};

// Standard output or error for the console commands.
class FdWriter final : public corvid::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  corvid::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return corvid::Unexpected(corvid::SysError("write", "", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvid;
  std::vector<std::string> args(argv + 1, argv + argc);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);
  const auto wipe = [argv](size_t i) { agentcmd::WipeArgument(argv[i + 1]); };
  // The console's subcommands end here; anything else starts the service.
  const char* root = std::getenv("CORVID_INSTALL_ROOT");
  agentcmd::Invocation inv{.args = args,
                           .out = out,
                           .err = err,
                           .version = CORVID_VERSION,
                           .install_root = root != nullptr ? root : "",
                           .ask_password = {},
                           .wipe_arg = wipe};
  if (std::optional<int> status = agentcmd::RunSubcommand(inv)) return *status;

  agentcmd::ServiceRun run{.program = argv[0],
                           .args = std::move(args),
                           .version = CORVID_VERSION,
                           .err = err,
                           .wipe_arg = wipe,
                           .stop = nullptr,
                           // Jobs still running end with the process; their rows are
                           // marked interrupted at the next start. What their files
                           // hold that the destructors would undo (a named temporary,
                           // room set aside for a write in place) is undone first, for
                           // a bounded time.
                           .abandon = [](int status) {
                             sys::UndoAllAtEndWithin(Clock::now() + kUndoWait);
                             std::fflush(nullptr);
                             ::_exit(status);
                           },
                           .on_ready = {}};
  return agentcmd::RunService(run);
}
