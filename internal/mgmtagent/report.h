// The status report every heartbeat carries: items with their last and next
// run, vaults with usage and last verification, the newest and the running
// jobs, what kind of host this is and its addresses, and the problems with
// global vaults. It never waits for the network.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/time.h"
#include "mgmt/wire.h"

namespace corvid::mgmtagent {

// Facts about the host, read once at start.
struct HostFacts {
  std::string os_name;
  bool is_pve = false;
  bool is_synology = false;

  static HostFacts Detect();
};

// Whether root (empty: "/") looks like a Synology appliance.
bool DetectSynology(std::string_view root = "");

// The local IPv4 address the route towards probe would leave from (no
// packet is sent), else the first global unicast IPv4 address of an
// interface, else "".
std::string LocalIPv4(const std::string& probe = "9.9.9.9");

// The public IPv4 address as address-echo services see it, looked up in the
// background and kept for 30 minutes; Get never waits.
class PublicAddress {
 public:
  // echo_urls: asked in order over HTTPS (or http to this machine in tests).
  explicit PublicAddress(std::vector<std::string> echo_urls, std::function<Time()> now = {});
  ~PublicAddress();  // cancels and joins a running lookup
  PublicAddress(const PublicAddress&) = delete;
  PublicAddress& operator=(const PublicAddress&) = delete;

  // The last address found ("" before the first); starts a lookup when that
  // is empty or older than 30 minutes and none runs.
  std::string Get();
  // Waits for a running lookup (tests).
  void WaitIdle();

  static std::vector<std::string> DefaultEchoServices();

 private:
  std::vector<std::string> urls_;
  std::function<Time()> now_;
  CancellableContext ctx_;
  std::mutex mu_;
  std::string addr_;
  Time found_;
  bool running_ = false;
  std::thread lookup_;
};

// The first echo service's answer that is an IPv4 address, or "".
std::string LookupPublicIP(const Context& ctx, const std::vector<std::string>& urls);

// Global vaults that could not be made or changed, kept by their sync.
class GlobalVaultErrors {
 public:
  void Set(std::vector<mgmt::GlobalVaultError> errors);
  std::vector<mgmt::GlobalVaultError> Copy() const;

 private:
  mutable std::mutex mu_;
  std::vector<mgmt::GlobalVaultError> errors_;
};

struct ReportSources {
  const HostFacts& facts;
  PublicAddress* public_address = nullptr;  // none: no public address
  const GlobalVaultErrors* vault_errors = nullptr;
  // The item's next run after now (the scheduler's); unset: none.
  std::function<std::optional<Time>(Time now, const model::ProtectedItem& item)> next_run{};
  std::function<Time()> now{};
  std::function<std::string()> local_ipv4{};  // unset: LocalIPv4()
};

// The report without version, uptime and command results.
mgmt::HeartbeatRequest Snapshot(api::API& api, const ReportSources& src);

}  // namespace corvid::mgmtagent
