// One live link of the agent to the management server: enrols the device
// when it holds no device key, sends heartbeats at the pace the server
// steers, pins the server's certificate and command-signing key, lets only
// authentic, timely and fresh commands through to the execute callback and
// carries their results back with the next heartbeat. It knows nothing of
// items, vaults or jobs: the report, the commands' execution and what is
// kept of the link are the creator's callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "mgmt/seen.h"
#include "mgmt/wire.h"
#include "net/https.h"

namespace corvid::mgmt {

struct Config {
  std::string ServerURL{};    // trailing "/" ignored
  std::string Fingerprint{};  // SHA-256 of the server's leaf certificate; empty: ordinary checks
  std::string Username{};
  std::string Password{};
  std::string EnrollToken{};
  std::string MachineID{};
  std::string Name{};
  std::string Hostname{};
  std::string OS = "linux";
  std::string Arch = "amd64";
  std::string Version{};
  std::string DeviceID{};
  std::string DeviceKey{};     // empty: not enrolled
  std::string ServerPubKey{};  // pinned command-signing key, Base64
  Clock::duration Interval{0};  // regular heartbeat interval; not positive: 60 s
};

// What an enrolment gave, to be kept for later starts.
struct Enrolment {
  std::string device_id;
  std::string device_key;
  std::string server_key;  // the signing key it pins (Base64); empty: the pinned one stays
};

struct Callbacks {
  // The status report for the next heartbeat (without version, uptime and
  // command results, which the client fills in).
  std::function<HeartbeatRequest()> snapshot{};
  // Keeps a new enrolment for later starts. The client works with the
  // enrolment either way; a failure is logged as an error, and the save is
  // tried again before each heartbeat until it works.
  std::function<Result<void>(const Enrolment&)> on_enrolled{};
  // The accepted commands in order; their results.
  std::function<std::vector<CommandResult>(const std::vector<Command>&)> execute{};
  std::function<void(const std::vector<GlobalVault>&)> on_global_vaults{};
  // Whether the link is still wanted; unset counts as yes.
  std::function<bool()> should_run{};
  // Keeps a signing key that a heartbeat reply pinned, or that an
  // enrolment not yet kept had pinned when its device was removed. The
  // client works with the key either way; a failure is logged as an error,
  // and the save is tried again before each heartbeat until it works.
  std::function<Result<void>(const std::string& key_text)> on_server_key{};
};

struct ClientOptions {
  std::shared_ptr<SeenStore> seen{};  // none: the ids live in memory only
  Clock::duration enroll_retry = std::chrono::seconds(30);
  Clock::duration heartbeat_retry = std::chrono::seconds(5);
  Clock::duration soon = std::chrono::milliseconds(100);  // after commands or a slow cycle
  Clock::duration slow_cycle = std::chrono::seconds(2);
  Clock::duration request_timeout = std::chrono::seconds(45);
  std::function<int64_t()> now{};  // Unix seconds; unset: the system clock
  // Waits d before the next cycle; false once ctx ended. Unset: the clock,
  // cut short by a late result. Tests take the loop's pace from it.
  std::function<bool(const Context& ctx, Clock::duration d)> wait{};
};

class Client {
 public:
  static std::unique_ptr<Client> New(Config cfg, Callbacks cb, ClientOptions opts = {});

  // Enrols and sends heartbeats until ctx ends or should_run says no.
  void Run(const Context& ctx);

  // One enrolment; on success the device id and key are held and handed
  // to on_enrolled (a failed save does not fail the enrolment).
  Result<void> EnrollOnce(const Context& ctx);
  // One heartbeat cycle, after another save of what is not yet kept;
  // whether the reply held commands.
  Result<bool> Heartbeat(const Context& ctx);

  bool Enrolled() const { return !cfg_.DeviceKey.empty(); }
  std::string PinnedKeyText() const;
  // How long until the next regular heartbeat, as the server last asked.
  Clock::duration NextInterval() const { return next_; }

 private:
  Client(Config cfg, Callbacks cb, ClientOptions opts);
  Result<std::string> post(const Context& ctx, std::string_view path, std::string body, bool with_key);
  std::vector<CommandResult> gateCommands(std::vector<Command>& cmds, std::vector<Command>& accepted);
  // The key that text would pin, or none: empty, unreadable (warned about),
  // already pinned, or (not authoritative) a key is pinned already.
  std::optional<std::string> keyToPin(const std::string& text, bool authoritative) const;
  void pin(std::string key, const std::string& text, bool authoritative);
  // Hands what is not yet kept to on_enrolled and on_server_key again.
  void saveUnsaved();
  // Whether saved; a failed save of what (its name in the log) is an error
  // the first time (then reported), a debug record on later tries.
  bool kept(const Result<void>& saved, bool& reported, std::string_view what) const;
  void addResults(std::vector<CommandResult> r);
  std::vector<CommandResult> drainResults();
  int64_t now() const;
  // Waits d, or less when a late result arrives; false once ctx ended.
  bool wait(const Context& ctx, Clock::duration d);

  Config cfg_;
  Callbacks cb_;
  ClientOptions opts_;
  net::HttpClient http_;
  Clock::time_point start_;
  Clock::duration next_;

  std::shared_ptr<SeenStore> seen_;  // the options' store, or one in memory

  // What this client works with while on_enrolled or on_server_key could
  // not keep it yet; touched only by the client's own task.
  struct UnsavedEnrolment {
    Enrolment enrolment;
    std::string tenant;
    bool reported = false;  // the failed save was logged as an error
  };
  struct UnsavedKey {
    std::string text;
    bool reported = false;
  };
  std::optional<UnsavedEnrolment> unsaved_enrolment_;
  std::optional<UnsavedKey> unsaved_key_;

  mutable std::mutex mu_;
  std::vector<CommandResult> results_;
  std::optional<std::string> server_pub_;  // 32 bytes
  std::condition_variable wake_;  // with mu_: the loop's wait, ended by a cancellation
};

struct EnrollResult {
  std::string DeviceID;
  std::string DeviceKey;
  std::string Tenant;
  std::string ServerPubKey;
};
// The one-shot enrolment of the login command and page.
Result<EnrollResult> Enroll(const Context& ctx, const Config& cfg);

// Refuses an address that is neither https nor plain http to this machine
// itself: over plain http an attacker on the way could hand the agent
// their own signing key.
Result<void> CheckServerAddress(std::string_view address);

}  // namespace corvid::mgmt
