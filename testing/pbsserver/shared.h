// The one test server of a test program, started on first use with its own
// certificates and storage folder, and stopped when the program exits.
#pragma once

#include <string>

#include "testing/pbsserver/pbsserver.h"
#include "testing/pki.h"

namespace corvid::testkit {

struct SharedPbs {
  PbsServer* server = nullptr;
  TestPki pki;
  std::string root;
};

// Aborts the program when the server cannot start: no test can go on.
SharedPbs& SharedPbsServer();

}  // namespace corvid::testkit
