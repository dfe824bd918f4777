// Keeps the agent's management link in step with the stored settings: at
// most one client runs, started when the settings ask for a link, replaced
// when the address, fingerprint or login changes, stopped when the link is
// switched off or the agent stops. A replaced client has stopped before the
// next one starts, so replayed commands meet one set of seen ids.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/service.h"
#include "base/context.h"
#include "mgmt/client.h"
#include "mgmtagent/commands.h"
#include "mgmtagent/report.h"
#include "mgmtagent/selfupdate.h"

namespace corvid::mgmtagent {

struct SupervisorOptions {
  std::string version;
  Clock::duration tick = std::chrono::seconds(5);
  Clock::duration interval = std::chrono::seconds(20);  // heartbeat interval
  HostFacts facts{};
  PublicAddress* public_address = nullptr;
  GlobalVaultErrors* vault_errors = nullptr;
  std::function<std::optional<Time>(Time, const model::ProtectedItem&)> next_run{};
  // Carries out accepted commands; unset: the command table over the
  // service, with these of its outside reaches swapped.
  std::function<std::vector<mgmt::CommandResult>(const std::vector<mgmt::Command>&)> execute{};
  CommandDeps commands{};
  api::API* command_api = nullptr;  // what the table drives; unset: the service
  std::shared_ptr<mgmt::SeenStore> seen{};
  mgmt::ClientOptions client{};  // timings (seen is set from above)
  std::function<std::string()> hostname{};  // unset: the machine's
  // The local IPv4 address for the report; unset: LocalIPv4().
  std::function<std::string()> local_ipv4{};
  // What the agent restarts with after a self-update (argv[0] first).
  std::vector<std::string> restart_argv{};
  // Tests adjust the self-update's request (release key, program, restart).
  std::function<void(SelfUpdateRequest&)> prepare_update{};
};

// The connection key of a management block: empty when no link is wanted.
std::string ConnectionKey(const model::ManagementConfig& m);

class Supervisor {
 public:
  Supervisor(api::Service& svc, SupervisorOptions opts);
  ~Supervisor();  // stops the loop and the client and waits for both
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reconciles now and then every tick on a thread of its own until ctx ends.
  void Start(const Context& ctx);
  // One reconcile: starts, replaces or stops the client.
  void Reconcile(const Context& ctx);
  bool ClientRunning() const;

 private:
  void stopClient();
  std::unique_ptr<mgmt::Client> newClient(const model::ManagementConfig& m, const Context& client_ctx);

  api::Service& svc_;
  SupervisorOptions opts_;
  mutable std::mutex mu_;
  std::string key_;
  std::optional<CancellableContext> client_ctx_;
  std::thread client_thread_;
  std::unique_ptr<mgmt::Client> client_;
  std::unique_ptr<CommandTable> table_;  // when no execute was given
  CancellableContext loop_ctx_{WithCancel(Context::Background())};
  std::thread loop_;
};

}  // namespace corvid::mgmtagent
