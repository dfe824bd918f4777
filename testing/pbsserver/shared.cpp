/*
 * Sets up the certificates, storage path and server once, in a function-local static, and hands
 * each caller a reference to the same record.
 */
#include "testing/pbsserver/shared.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "testing/tempdir.h"

namespace corvid::testkit {

SharedPbs& SharedPbsServer() {
  struct Holder {
    // Declared before server and so destroyed after it: the folder with the key files and data
    // outlives the server that uses them.
    TempDir dir{"corvid-pbs-"};
    std::unique_ptr<PbsServer> server;
    SharedPbs shared;
    Holder() {
      auto pki = MakeTestPki(dir.path());
      if (!pki) {
        std::fprintf(stderr, "pbs test server: %s\n", pki.error().message().c_str());
        std::abort();
      }
      PbsServerOptions opts;
      opts.cert_file = pki->cert_file;
      opts.key_file = pki->key_file;
      opts.root = dir.Join("data");
      auto srv = PbsServer::Start(opts);
      if (!srv) {
        std::fprintf(stderr, "pbs test server: %s\n", srv.error().message().c_str());
        std::abort();
      }
      server = std::move(*srv);
      shared = SharedPbs{server.get(), *pki, opts.root};
    }
  };
  static Holder holder;
  return holder.shared;
}

}  // namespace corvid::testkit
