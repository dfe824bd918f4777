// Helpers of the backup-server client's tests: client settings for the
// shared test server, a fixture that leaves it as it found it, images to
// back up, and a look at its request log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pbs/client.h"
#include "testing/pbsserver/shared.h"

namespace corvid::testkit {

inline pbs::Config SharedPbsConfig() {
  SharedPbs& s = SharedPbsServer();
  return pbs::Config{.Host = "127.0.0.1",
                     .Port = s.server->port(),
                     .Datastore = s.server->options().datastore,
                     .AuthID = s.server->options().auth_id,
                     .Secret = s.server->options().secret,
                     .Fingerprint = s.pki.fingerprint};
}

// The fixture of tests against the shared server: what a test changed of
// its behaviour (faults, early SETTINGS frames) is put back after it.
class PbsServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server().ClearFaults();
    server().SetEarlySettings(true);
  }
  static PbsServer& server() { return *SharedPbsServer().server; }
};

// Reads an image held in memory.
inline pbs::ReadAtFn MemoryReader(const std::string& image) {
  return [&image](char* buf, size_t n, uint64_t off) -> Result<size_t> {
    if (off >= image.size()) return size_t{0};
    const size_t k = std::min<size_t>(n, image.size() - off);
    std::memcpy(buf, image.data() + off, k);
    return k;
  };
}

// Requests of one kind (method and path) in the server's log.
inline size_t CountRequests(const std::vector<PbsRequestRecord>& log, const std::string& method,
                            const std::string& path) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const PbsRequestRecord& r) {
    return r.method == method && r.path == path;
  }));
}

}  // namespace corvid::testkit
