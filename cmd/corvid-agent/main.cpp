// corvid-agent: the backup service.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "base/context.h"

namespace {

int RunService() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::fprintf(stderr, "corvid-agent %s running; stop with Ctrl-C\n", CORVID_VERSION);
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "corvid-agent: stopping\n");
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
  }
  return RunService();
}
