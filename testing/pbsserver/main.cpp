// The test server as a program, for the benchmark (so the client's memory is
// measured alone): pbs-test-server DIR makes a test certificate and a
// datastore under DIR, prints "port fingerprint auth-id secret datastore" on
// one line and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testing/pbsserver/pbsserver.h"
#include "testing/pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pbs-test-server DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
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
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
