// The test server as a program, for the benchmark (so the client's memory is
// measured alone): pbs-test-server DIR makes a test certificate and a
// datastore under DIR, prints "port fingerprint auth-id secret datastore" on
// one line and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/pbsserver/pbsserver.h"
#include "testing/pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pbs-test-server DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto pki = corvid::testkit::MakeTestPki(dir);
  if (!pki) {
    std::fprintf(stderr, "pbs-test-server: %s\n", pki.error().message().c_str());
    return 1;
  }
  corvid::testkit::PbsServerOptions opts;
  opts.cert_file = pki->cert_file;
  opts.key_file = pki->key_file;
  opts.root = dir;
  auto srv = corvid::testkit::PbsServer::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "pbs-test-server: %s\n", srv.error().message().c_str());
    return 1;
  }
  std::printf("%d %s %s %s %s\n", (*srv)->port(), pki->fingerprint.c_str(), opts.auth_id.c_str(),
              opts.secret.c_str(), opts.datastore.c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
