// corvid-agent: the backup service. It opens the shared state (secrets,
// configuration, job history) under the home directory and runs until
// SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "config/paths.h"
#include "config/store.h"
#include "events/broker.h"
#include "history/history.h"
#include "secrets/secrets.h"

namespace {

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
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "version" || a == "-version" || a == "--version" || a == "-v") {
      std::printf("corvid-agent %s\n", CORVID_VERSION);
      return 0;
    }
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
