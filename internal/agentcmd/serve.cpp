#include "agentcmd/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agentcmd/subcommands.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "events/broker.h"
#include "history/history.h"
#include "mgmtagent/report.h"
#include "mgmtagent/seenstore.h"
#include "mgmtagent/supervisor.h"
#include "scheduler/scheduler.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "webui/server.h"

namespace corvid::agentcmd {

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:8752";
// Open requests, and notifications still being sent, get this long when the
// service stops.
constexpr Clock::duration kShutdownGrace = std::chrono::seconds(5);

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string word(base::TrimSpace(std::string_view(text).substr(pos, comma - pos)));
    if (!word.empty()) out.push_back(std::move(word));
    pos = comma + 1;
  }
  return out;
}

// Takes the blocked SIGINT and SIGTERM on a thread of its own. A stop for
// another reason wakes that thread with a signal meant for it alone.
class SignalWaiter {
 public:
  SignalWaiter(const sigset_t& set, StopSignal& stop) : set_(set) {
    // A peer that hangs up must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this, &stop] {
      int sig = 0;
      while (sigwait(&set_, &sig) != 0) {
      }
      if (!closing_.load()) stop.Request({.status = 0, .by_signal = true});
    });
  }
  ~SignalWaiter() {
    closing_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    const rlim_t was = l.rlim_cur;
    l.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) l.rlim_cur = was;
  }
  return l.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(l.rlim_cur);
}

std::string EnvOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : def;
}

AgentDefaults DefaultsFrom(const ServiceFlags& flags) {
  AgentDefaults d;
  d.server_url = std::string(DefaultTrellisURL());
  if (flags.trellis_interval > 0) d.interval = std::chrono::seconds(flags.trellis_interval);
  if (!flags.trellis_url.empty()) d.server_url = flags.trellis_url;
  if (!flags.trellis_fingerprint.empty()) d.fingerprint = flags.trellis_fingerprint;
  if (!flags.update_url.empty()) d.update_url = flags.update_url;
  return d;
}

Result<void> StoreFlagCredentials(api::Service& svc, const AgentDefaults& defaults, const ServiceFlags& flags) {
  return svc.UpdateSettings([&](model::Settings& s) -> Result<void> {
    model::ManagementConfig& m = s.Management;
    m.Enabled = true;
    m.ServerURL = defaults.server_url;
    m.Fingerprint = defaults.fingerprint;
    m.UpdateURL = defaults.update_url;
    m.Username = flags.trellis_user;
    m.Password = flags.trellis_pass;
    m.EnrollToken = flags.trellis_token;
    return {};
  });
}

void StopSignal::Request(Reason r) {
  {
    std::lock_guard lock(mu_);
    if (reason_) return;
    reason_ = r;
  }
  cv_.notify_all();
}

StopSignal::Reason StopSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reason_.has_value(); });
  return *reason_;
}

int RunService(ServiceRun& run) {
  StopSignal own_stop;
  StopSignal& stop = run.stop != nullptr ? *run.stop : own_stop;
  // Blocked before anything can start a thread (the stores' timers, say),
  // so that every thread inherits the mask and only the waiting thread
  // below takes the signals.
  sigset_t signal_set;
  sigemptyset(&signal_set);
  sigaddset(&signal_set, SIGINT);
  sigaddset(&signal_set, SIGTERM);
  if (run.stop == nullptr) pthread_sigmask(SIG_BLOCK, &signal_set, nullptr);

  base::FlagSet fs(run.program);
  std::string* home = fs.String("home", "", "data/config root (default: KESTREL_HOME or OS default)");
  std::string* listen = fs.String("listen", EnvOr("CORVID_AGENT_LISTEN", kDefaultListen), "web UI listen address");
  std::string* url = fs.String("trellis-url", "", "central management server URL (enrolls + heartbeats); persisted");
  std::string* fingerprint =
      fs.String("trellis-fingerprint", "", "management server cert SHA-256 fingerprint (pinned)");
  std::string* update = fs.String("update-url", EnvOr("CORVID_UPDATE_URL", ""),
                                   "base URL for self-update artifact downloads (default: TRELLIS URL)");
  std::string* user = fs.String("trellis-user", "", "customer login username (normal enrollment)");
  std::string* pass = fs.String("trellis-pass", "", "customer login password");
  std::string* token = fs.String("trellis-token", "", "raw enrollment token (headless alternative to login)");
  int64_t* interval = fs.Int("trellis-interval", 0, "heartbeat/command-poll interval in seconds (default 20)");
  if (auto parsed = fs.Parse(run.args); !parsed) {
    if (parsed.error().Is(base::ErrHelp)) {
      (void)run.err.Write(fs.Usage());
      return 0;
    }
    (void)run.err.Write(parsed.error().message() + "\n" + fs.Usage());
    return 2;
  }
  // The password and the enrolment token leave the process's arguments at
  // once, so others on the machine cannot read them there.
  if (run.wipe_arg) {
    for (const char* secret : {"trellis-pass", "trellis-token"}) {
      for (size_t at : fs.ValueIndexes(secret)) run.wipe_arg(at);
    }
  }
  // A restart after a self-update starts from this copy of the arguments
  // (the process's own were just wiped), without the login flags: what
  // they gave is stored, and the restarted agent goes on with what is
  // stored by then.
  std::vector<std::string> restart_argv{run.program};
  {
    std::vector<bool> login(run.args.size(), false);
    for (const char* flag : {"trellis-user", "trellis-pass", "trellis-token"}) {
      for (size_t at : fs.ArgIndexes(flag)) login[at] = true;
    }
    for (size_t i = 0; i < run.args.size(); ++i) {
      if (!login[i]) restart_argv.push_back(run.args[i]);
    }
  }
  ServiceFlags f{.home = *home,
                 .listen = *listen,
                 .trellis_url = *url,
                 .trellis_fingerprint = *fingerprint,
                 .update_url = *update,
                 .trellis_user = *user,
                 .trellis_pass = *pass,
                 .trellis_token = *token,
                 .trellis_interval = *interval};
  pass->assign(pass->size(), '\0');
  const AgentDefaults defaults = DefaultsFrom(f);
  if (!f.home.empty()) ::setenv("KESTREL_HOME", f.home.c_str(), 1);
  const uint64_t open_files = RaiseOpenFileLimit();

  auto paths = config::Resolve();
  if (!paths) {
    base::Logf("Konfigurationspfade: %v", paths.error());
    return 1;
  }
  // The configuration store unseals with the secrets store, so that one
  // opens first.
  auto sec = secrets::New(paths->DataDir);
  if (!sec) {
    base::Logf("Secrets-Store: %v", sec.error());
    return 1;
  }
  auto cfg = config::Store::Load(*paths, *sec);
  if (!cfg) {
    base::Logf("Konfiguration laden: %v", cfg.error());
    return 1;
  }
  // Opening marks the jobs of an earlier run that never ended interrupted.
  auto hist = history::Store::Open(sys::JoinPath(paths->DataDir, "history.db"), paths->LogDir);
  if (!hist) {
    base::Logf("Verlauf öffnen: %v", hist.error());
    return 1;
  }

  std::unique_ptr<SignalWaiter> signals;
  if (run.stop == nullptr) signals = std::make_unique<SignalWaiter>(signal_set, stop);
  std::unique_ptr<engine::Engine> eng =
      engine::Engine::New(**cfg, *sec, **hist, paths->ResticCache, events::NewBroker());
  std::unique_ptr<api::Service> svc = api::Service::New(**cfg, *sec, **hist, *eng);
  std::unique_ptr<scheduler::Scheduler> sched = scheduler::Scheduler::New(**cfg, **hist, *eng);
  svc->OnConfigChanged = [s = sched.get()] { s->Reload(); };
  sched->Start();

  if (!f.trellis_user.empty() || !f.trellis_token.empty()) {
    if (auto saved = StoreFlagCredentials(*svc, defaults, f); !saved) {
      base::Logf("TRELLIS-Konfiguration speichern: %v", saved.error());
    }
  }
  f.trellis_pass.assign(f.trellis_pass.size(), '\0');

  // The management link.
  mgmtagent::GlobalVaultErrors vault_errors;
  std::vector<std::string> echo = splitList(EnvOr("CORVID_PUBLIC_IP_URLS", ""));
  if (echo.empty()) echo = mgmtagent::PublicAddress::DefaultEchoServices();
  auto public_address = std::make_unique<mgmtagent::PublicAddress>(std::move(echo));
  const std::string probe = EnvOr("CORVID_ROUTE_PROBE", "");
  CancellableContext link_ctx = WithCancel(Context::Background());
  auto supervisor = std::make_unique<mgmtagent::Supervisor>(
      *svc, mgmtagent::SupervisorOptions{
                .version = run.version,
                .interval = defaults.interval,
                .facts = mgmtagent::HostFacts::Detect(),
                .public_address = public_address.get(),
                .vault_errors = &vault_errors,
                .next_run = &scheduler::Scheduler::NextRun,
                .seen = std::make_shared<mgmtagent::HistorySeenStore>(**hist),
                .local_ipv4 = probe.empty() ? std::function<std::string()>{}
                                            : [probe] { return mgmtagent::LocalIPv4(probe); },
                .restart_argv = std::move(restart_argv),
                .prepare_update = run.prepare_update,
            });
  supervisor->Start(link_ctx.ctx);

  // The local web page.
  webui::Options web_opts{.listen = f.listen,
                          .version = run.version,
                          .defaults = {.server_url = defaults.server_url,
                                       .fingerprint = defaults.fingerprint,
                                       .update_url = defaults.update_url},
                          .hostname = {},
                          .open_files = open_files,
                          .on_failure = [&stop](const Error& e) {
                            base::Logf("HTTP-Server: %v", e);
                            stop.Request({.status = 1, .by_signal = false});
                          }};
  auto web = std::make_unique<webui::Server>(*svc, std::move(web_opts));
  if (auto started = web->Start(); !started) {
    base::Logf("HTTP-Server: %v", started.error());
    stop.Request({.status = 1, .by_signal = false});
  } else {
    base::Logf("Corvid-Agent %s — Web-UI: http://%s  (Daten: %s)", run.version, f.listen, paths->DataDir);
    if (run.on_ready) run.on_ready(web->Address(), *svc);
  }

  const StopSignal::Reason why = stop.Wait();
  const Clock::time_point stopped = Clock::now();
  if (why.by_signal) base::Logf("Signal empfangen — beende sauber …");
  web->Shutdown(kShutdownGrace);
  web.reset();
  link_ctx.cancel();
  supervisor.reset();  // joins the loop and the client
  public_address.reset();
  sched->Stop();
  // The dispatcher ends; backups still waiting stay queued, as at any exit.
  eng->StopQueue();
  (void)(*hist)->Close();
  signals.reset();

  // Running jobs are not waited for: their rows stay "running" and the
  // next start marks them interrupted.
  if (run.abandon && eng->Busy()) run.abandon(why.status);
  svc.reset();  // waits for its own background tasks, which may still change the configuration
  sched.reset();
  // A mail server that takes every connection and never answers would hold
  // the stop for the mailer's own limits.
  eng->EndNotifications(stopped + kShutdownGrace);
  eng.reset();
  return why.status;
}

}  // namespace corvid::agentcmd
