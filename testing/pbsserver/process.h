// The test server as a program of its own (pbs-test-server), for benchmarks
// that measure the client's memory and time without the server's share.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "pbs/config.h"
#include "sys/process.h"

namespace corvid::testkit {

struct PbsServerProcess {
  std::unique_ptr<sys::Process> process;  // stopped when destroyed
  pbs::Config config;                     // client settings for it
};

// Starts binary on the storage folder dir and reads the line it prints
// (port, fingerprint, token id, secret, datastore).
inline Result<PbsServerProcess> StartPbsServerProcess(const std::string& binary, const std::string& dir) {
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<sys::Process> proc,
                          sys::Process::Start(Context::Background(),
                                              sys::Command{.path = binary, .args = {dir}, .stdout_pipe = true}));
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    CORVID_ASSIGN_OR_RETURN(size_t n, proc->Stdout().Read(&c, 1));
    if (n == 0) return Unexpected(Error("pbs-test-server ended before it printed its address"));
    line.push_back(c);
  }
  std::istringstream in(line);
  int port = 0;
  std::string fp, auth, secret, store;
  in >> port >> fp >> auth >> secret >> store;
  return PbsServerProcess{std::move(proc), pbs::Config{.Host = "127.0.0.1",
                                                       .Port = port,
                                                       .Datastore = store,
                                                       .AuthID = auth,
                                                       .Secret = secret,
                                                       .Fingerprint = fp}};
}

}  // namespace corvid::testkit
