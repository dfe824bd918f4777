/*
 * Turns the stored management settings into at most one running client thread. A loop thread calls
 * Reconcile every tick, which reduces the settings to a key and swaps the client only when that
 * key differs from the last one. The client works through callbacks that read and write the
 * settings service and pass commands to the command table, so the client has to end before the
 * table is stopped. The mutex guards the key, the client, its context and its thread.
 */
#include "mgmtagent/supervisor.h"

#include <unistd.h>

#include "base/log.h"
#include "machineid/machineid.h"
#include "mgmtagent/globalvaults.h"

namespace corvid::mgmtagent {

namespace {

std::string machineHostname() {
  // Zeroed and filled to one byte less than its size, so a name cut off at 255 bytes still ends in
  // NUL.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::string ConnectionKey(const model::ManagementConfig& m) {
  const bool active =
      m.Enabled && !m.ServerURL.empty() && (!m.DeviceKey.empty() || !m.Username.empty() || !m.EnrollToken.empty());
  if (!active) return {};
  // The NUL separators keep neighbouring fields apart: "ab" then "c" never equals "a" then "bc".
  // Password and DeviceKey stay out, so storing the key after enrolment does not by itself restart
  // an active client.
  return m.ServerURL + std::string(1, '\0') + m.Fingerprint + std::string(1, '\0') + m.Username +
         std::string(1, '\0') + m.EnrollToken;
}

Supervisor::Supervisor(api::Service& svc, SupervisorOptions opts) : svc_(svc), opts_(std::move(opts)) {
  if (!opts_.hostname) opts_.hostname = machineHostname;
  if (!opts_.execute) {
    CommandDeps deps = opts_.commands;
    // Settings change in one step, so a concurrent change is kept.
    if (!deps.update_settings) {
      deps.update_settings = [this](const std::function<Result<void>(model::Settings&)>& change) {
        return svc_.UpdateSettings(change);
      };
    }
    if (!deps.self_update) {
      deps.self_update = [this](const Context& ctx) {
        SelfUpdateRequest req;
        req.settings = svc_.ManagementLink();
        req.argv = opts_.restart_argv;
        // Runs last, so it can override the link and the arguments set above.
        if (opts_.prepare_update) opts_.prepare_update(req);
        return selfUpdate(ctx, req);
      };
    }
    table_ = std::make_unique<CommandTable>(opts_.command_api ? *opts_.command_api : svc_, std::move(deps));
  }
}

Supervisor::~Supervisor() {
  // The loop ends first, since a Reconcile still running could start another client after the stop
  // below.
  loop_ctx_.cancel();
  if (loop_.joinable()) loop_.join();
  {
    // Needed even when Start was never called: a direct Reconcile may have left a client running.
    std::lock_guard lock(mu_);
    stopClient();
  }
  if (table_) table_->Stop();
}

void Supervisor::Start(const Context& ctx) {
  loop_ctx_ = WithCancel(ctx);
  loop_ = std::thread([this] {
    const Context ctx = loop_ctx_.ctx;
    for (;;) {
      Reconcile(ctx);
      // Sleep gives false once the context ends, through the caller's or the destructor's cancel.
      if (!ctx.Sleep(opts_.tick)) break;
    }
    {
      std::lock_guard lock(mu_);
      stopClient();
    }
    // The agent stops: so do the commands still running in the background.
    if (table_) table_->Stop();
  });
}

bool Supervisor::ClientRunning() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

// The caller holds mu_, also during the join, so nothing on the client thread may take mu_ or both
// would wait forever. The client is freed only after the join because its thread uses a bare
// pointer to it. Without a client this does nothing.
void Supervisor::stopClient() {
  if (client_ctx_) client_ctx_->cancel();
  if (client_thread_.joinable()) client_thread_.join();
  client_ctx_.reset();
  client_.reset();
}

void Supervisor::Reconcile(const Context& ctx) {
  const model::ManagementConfig m = svc_.ManagementLink();
  const std::string key = ConnectionKey(m);
  std::lock_guard lock(mu_);
  // key_ starts empty, so a link that was never active returns here without a log line.
  if (key == key_) return;
  // The old client ends before the new one starts: one replay map at a time.
  stopClient();
  key_ = key;
  if (key.empty()) {
    base::LogInfo("TRELLIS-Verbindung inaktiv (nicht angemeldet)");
    return;
  }
  // A cancelled context gets no new client, though the old one has already been stopped.
  if (ctx.Done()) return;
  client_ctx_ = WithCancel(ctx);
  client_ = newClient(m, client_ctx_->ctx);
  client_thread_ = std::thread([client = client_.get(), c = client_ctx_->ctx] { client->Run(c); });
  base::LogInfo("TRELLIS-Verbindung aktiv", {{"server", m.ServerURL}});
}

std::unique_ptr<mgmt::Client> Supervisor::newClient(const model::ManagementConfig& m, const Context& client_ctx) {
  const std::string host = opts_.hostname();
  const std::string machine = machineid::Stable(m.MachineID);
  if (machine != m.MachineID) {
    // The link goes on with the id; a later start tries to keep it again.
    auto saved = svc_.UpdateSettings([&](model::Settings& s) -> Result<void> {
      s.Management.MachineID = machine;
      return {};
    });
    if (!saved) base::LogError("TRELLIS: Maschinen-ID nicht gespeichert", {{"err", saved.error()}});
  }
  mgmt::Config cfg{.ServerURL = m.ServerURL,
                   .Fingerprint = m.Fingerprint,
                   .Username = m.Username,
                   .Password = m.Password,
                   .EnrollToken = m.EnrollToken,
                   .MachineID = machine,
                   .Name = host,
                   .Hostname = host,
                   .Version = opts_.version,
                   .DeviceID = m.DeviceID,
                   .DeviceKey = m.DeviceKey,
                   .ServerPubKey = m.ServerPubKey,
                   .Interval = opts_.interval};
  mgmt::Callbacks cb;
  cb.snapshot = [this] {
    return Snapshot(svc_, ReportSources{.facts = opts_.facts,
                                        .public_address = opts_.public_address,
                                        .vault_errors = opts_.vault_errors,
                                        .next_run = opts_.next_run,
                                        .now = {},
                                        .local_ipv4 = opts_.local_ipv4});
  };
  // Each callback changes only its own fields, in one update of the
  // stored settings, so concurrent changes are kept. A failed save is the
  // client's to report and to try again.
  cb.on_enrolled = [this](const mgmt::Enrolment& e) {
    return svc_.UpdateSettings([&](model::Settings& s) -> Result<void> {
      s.Management.DeviceID = e.device_id;
      s.Management.DeviceKey = e.device_key;
      // A reply without a server key leaves the stored one in place.
      if (!e.server_key.empty()) s.Management.ServerPubKey = e.server_key;
      return {};
    });
  };
  cb.on_server_key = [this](const std::string& text) {
    return svc_.UpdateSettings([&](model::Settings& s) -> Result<void> {
      s.Management.ServerPubKey = text;
      return {};
    });
  };
  // Asks the current settings, not the copy in m, so switching the link off shows before the next
  // tick.
  cb.should_run = [this] { return svc_.ManagementLink().Enabled; };
  if (opts_.execute) {
    cb.execute = opts_.execute;
  } else {
    // Long commands end with the client.
    cb.execute = [this, client_ctx](const std::vector<mgmt::Command>& cmds) {
      // client_ctx is captured by value and is cancelled by stopClient, which ends the commands
      // tied to it.
      return table_->executeCommands(cmds, ResultLink{.ctx = client_ctx});
    };
  }
  if (opts_.vault_errors) {
    cb.on_global_vaults = [this, host](const std::vector<mgmt::GlobalVault>& list) {
      syncGlobalVaults(svc_, list, *opts_.vault_errors, host);
    };
  }
  mgmt::ClientOptions co = opts_.client;
  co.seen = opts_.seen;
  return mgmt::Client::New(std::move(cfg), std::move(cb), std::move(co));
}

}  // namespace corvid::mgmtagent
