// corvid-agent as the long-running backup service: reads its flags and
// environment, opens the shared stores, builds the engine, the service and
// the scheduler, stores management credentials given on the command line,
// starts the management link and the local web page, and on SIGINT or
// SIGTERM shuts down in order: web page, management link, scheduler, job
// history. Running jobs are not waited for; the next start marks their rows
// interrupted. Open requests and notifications still being sent get five
// seconds from the signal; a notification not sent by then is given up.
//
// Environment: CORVID_AGENT_LISTEN (listen address), CORVID_UPDATE_URL
// (update base address), KESTREL_HOME (written from --home). Two more keep
// the status report's network look-ups where an operator (or a test) wants
// them: CORVID_PUBLIC_IP_URLS, a comma-separated list of address-echo URLs
// for the public IPv4 address, and CORVID_ROUTE_PROBE, the address whose
// route names the local IPv4 address (no packet is sent there). Each counts
// as unset when empty.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/service.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "mgmtagent/selfupdate.h"

namespace corvid::agentcmd {

// The service's command line.
struct ServiceFlags {
  std::string home{};
  std::string listen{};
  std::string trellis_url{};
  std::string trellis_fingerprint{};
  std::string update_url{};
  std::string trellis_user{};
  std::string trellis_pass{};
  std::string trellis_token{};
  int64_t trellis_interval = 0;
};

// The management defaults of this process after the flags.
struct AgentDefaults {
  std::string server_url{};
  std::string fingerprint{};
  std::string update_url{};
  Clock::duration interval = std::chrono::seconds(20);  // heartbeat interval
};

// The built-in defaults with the flags applied: a positive interval (in
// seconds) and non-empty addresses replace them.
AgentDefaults DefaultsFrom(const ServiceFlags& flags);

// The value of the environment variable, or def when it is empty or unset.
std::string EnvOr(const char* name, const std::string& def);

// Stores --trellis-user/--trellis-pass/--trellis-token in the management
// block in one update: enabled, the default server, fingerprint and update
// address, the login exactly as given (a password or token left out or
// given empty is empty: a stored one may belong to another user); the
// machine id, device id, device key and server key stay, so an enrolled
// device is not enrolled again.
Result<void> StoreFlagCredentials(api::Service& svc, const AgentDefaults& defaults, const ServiceFlags& flags);

// Raises the soft limit of open descriptors to the hard one, as servers
// do: the page's connections, jobs with their logs and pipes, the stores
// and the management link then share what the administrator allows rather
// than a low default. The soft limit in force afterwards (0 when unknown).
uint64_t RaiseOpenFileLimit();

// What ends the service's wait: a signal, or a fatal failure of the web
// server. The first request wins.
class StopSignal {
 public:
  struct Reason {
    int status = 0;
    bool by_signal = false;
  };
  void Request(Reason r);
  Reason Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reason> reason_;
};

struct ServiceRun {
  std::string program = "corvid-agent";  // names the flag list
  std::vector<std::string> args{};        // after the program name
  std::string version{};
  Writer& err;  // flag errors and the flag list
  // Called with the index into args of each argument that held a password,
  // so the caller can wipe it from the process's own argument memory.
  std::function<void(size_t index)> wipe_arg{};
  // None: SIGINT and SIGTERM end the service (blocked here for every thread
  // started later and taken by a thread of their own).
  StopSignal* stop = nullptr;
  // Ends the process with the status while jobs still run, so nothing
  // waits for them (or cancels them); unset: they are cancelled and
  // waited for.
  std::function<void(int status)> abandon{};
  // Called once everything runs, with the web page's bound address and
  // the service (tests change the configuration through it).
  std::function<void(const std::string& address, api::Service& svc)> on_ready{};
  // Tests adjust a self-update's request (release key, program, restart).
  std::function<void(mgmtagent::SelfUpdateRequest&)> prepare_update{};
};

// The whole service from flags to shutdown; the exit status: 0 after an
// orderly shutdown or help, 1 after a fatal start-up or web server error,
// 2 after a flag error.
int RunService(ServiceRun& run);

}  // namespace corvid::agentcmd
