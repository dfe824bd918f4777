// corvid-agent: the backup service. It opens the shared state (secrets,
// configuration, job history) under the home directory and runs until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentcmd/subcommands.h"

#include "base/format.h"
#include "base/log.h"
#include "config/paths.h"
#include "config/store.h"
#include "events/broker.h"
#include "history/history.h"
#include "secrets/secrets.h"

namespace {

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

[[noreturn]] void Fatal(const std::string& msg) {
  corvid::base::Logf("%s", msg);
  std::exit(1);
}

int RunService() {
  using namespace corvid;
  // Signals are taken by sigwait below, not by asynchronous handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto paths = config::Resolve();
  if (!paths) Fatal(Sprintf("Konfigurationspfade: %v", paths.error()));
  auto sec = secrets::New(paths->DataDir);
  if (!sec) Fatal(Sprintf("Secrets-Store: %v", sec.error()));
  auto cfg = config::Store::Load(*paths, *sec);
  if (!cfg) Fatal(Sprintf("Konfiguration laden: %v", cfg.error()));
  auto hist = history::Store::Open(paths->DataDir + "/history.db", paths->LogDir);
  if (!hist) Fatal(Sprintf("Verlauf öffnen: %v", hist.error()));
  auto broker = events::NewBroker();

  auto current = (*cfg)->Get();
  base::Logf("Corvid-Agent %s (Daten: %s, %d Sicherungen, %d Speicherziele)", CORVID_VERSION, paths->DataDir,
             current.Items.size(), current.Vaults.size());
  int sig = 0;
  sigwait(&set, &sig);
  base::Logf("Signal empfangen — beende sauber …");
  (void)(*hist)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvid;
  // The console's subcommands end here; anything else starts the service.
  std::vector<std::string> args(argv + 1, argv + argc);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);
  const char* root = std::getenv("CORVID_INSTALL_ROOT");
  agentcmd::Invocation inv{.args = args,
                           .out = out,
                           .err = err,
                           .version = CORVID_VERSION,
                           .install_root = root != nullptr ? root : "",
                           .ask_password = {},
                           .wipe_arg = [argv](size_t i) { agentcmd::WipeArgument(argv[i + 1]); }};
  if (std::optional<int> status = agentcmd::RunSubcommand(inv)) return *status;
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "-home" || a == "--home") {
      if (argc < 3) {
        std::fprintf(stderr, "flag needs an argument: %s\n", argv[1]);
        return 2;
      }
      if (argv[2][0] != '\0') ::setenv("KESTREL_HOME", argv[2], 1);
    }
  }
  return RunService();
}
