#include "agentcmd/serve.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentcmd/subcommands.h"
#include "base/timer.h"
#include "config/paths.h"
#include "config/store.h"
#include "history/history.h"
#include "mgmt/wire.h"
#include "scheduler/scheduler.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"
#include "testing/text_sink.h"

// POSIX leaves the declaration of this variable to the program; AgentEnv walks it to build the
// child's environment.
extern char** environ;

namespace corvid::agentcmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// --- the flags' effect on the defaults ---

TEST(AgentDefaults, IntervalAndAddressesFromFlags) {
  // Zero is what an absent --trellis-interval gives, so it has to mean "keep the built-in 20
  // seconds", and -5 falls under the same test for a positive value. 1 is the smallest interval
  // that replaces the default.
  struct Case {
    int64_t interval;
    Clock::duration want;
  } cases[] = {{0, 20s}, {-5, 20s}, {1, 1s}, {90, 90s}};
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultsFrom(ServiceFlags{.trellis_interval = c.interval}).interval, c.want) << c.interval;
  }
  // With no flags the server address still comes from DefaultTrellisURL, while fingerprint and
  // update address stay empty.
  const AgentDefaults none = DefaultsFrom(ServiceFlags{});
  EXPECT_EQ(none.server_url, DefaultTrellisURL());
  EXPECT_EQ(none.fingerprint, "");
  EXPECT_EQ(none.update_url, "");
  const AgentDefaults set = DefaultsFrom(
      ServiceFlags{.trellis_url = "https://t.example", .trellis_fingerprint = "AB:CD", .update_url = "https://u"});
  EXPECT_EQ(set.server_url, "https://t.example");
  EXPECT_EQ(set.fingerprint, "AB:CD");
  EXPECT_EQ(set.update_url, "https://u");
}

// An operator can blank a variable without removing it. EnvOr looks at the first character as well
// as at the null pointer, so "" gives the default and "val" gives itself.
TEST(AgentDefaults, EmptyEnvironmentValueCountsAsUnset) {
  testkit::ScopedEnv empty("CORVID_TEST_ENVOR", "");
  EXPECT_EQ(EnvOr("CORVID_TEST_ENVOR", "def"), "def");
  testkit::ScopedEnv set("CORVID_TEST_ENVOR", "val");
  EXPECT_EQ(EnvOr("CORVID_TEST_ENVOR", "def"), "val");
}

// --- credentials from the command line ---

class FlagCredentials : public ::testing::Test {
 protected:
  // Builds the service over a prepared engine home without scheduler, management link or web page,
  // so a change of settings here comes from the test's own calls.
  void SetUp() override {
    home_.Start();
    svc_ = api::Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.engine());
  }
  // The management block as stored before the start.
  void Stored(const model::ManagementConfig& block) {
    // Goes through UpdateSettings like the code under test, so it replaces the whole block and
    // counts as one configuration change for OnConfigChanged.
    ASSERT_TRUE(svc_->UpdateSettings([&](model::Settings& s) -> Result<void> {
      s.Management = block;
      return {};
    }));
  }
  // Declared before the service, and so destroyed after it: the service was built on this home's
  // configuration, secrets, history and engine.
  testkit::EngineHome home_;
  std::unique_ptr<api::Service> svc_;
};

// Fills every field the command line may replace and every identity field it must leave alone,
// then checks both groups. Losing the device key would make an enrolled device enrol again.
TEST_F(FlagCredentials, EnrolledDeviceKeepsItsIdentity) {
  // Counts configuration changes, to show that the credentials are stored in a single update
  // rather than field by field.
  int reloads = 0;
  svc_->OnConfigChanged = [&] { ++reloads; };
  model::ManagementConfig old;
  old.Enabled = true;
  old.ServerURL = "https://old.example";
  old.Username = "kunde";
  old.Password = "altes-pw";
  old.MachineID = "machine-1";
  old.DeviceID = "device-7";
  old.DeviceKey = "key-7";
  old.ServerPubKey = "server-key";
  old.UpdateURL = "https://old-updates";
  Stored(old);
  const AgentDefaults d{.server_url = "https://trellis.example", .fingerprint = "AB:CD", .update_url = ""};
  ASSERT_TRUE(StoreFlagCredentials(*svc_, d, ServiceFlags{.trellis_user = "kunde2", .trellis_pass = "neu-pw"}));
  model::ManagementConfig m = svc_->ManagementLink();
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.ServerURL, "https://trellis.example");
  EXPECT_EQ(m.Fingerprint, "AB:CD");
  EXPECT_EQ(m.UpdateURL, "");
  EXPECT_EQ(m.Username, "kunde2");
  EXPECT_EQ(m.Password, "neu-pw");
  EXPECT_EQ(m.MachineID, "machine-1");
  EXPECT_EQ(m.DeviceID, "device-7");
  EXPECT_EQ(m.DeviceKey, "key-7");
  EXPECT_EQ(m.ServerPubKey, "server-key");
  // One change from Stored and one from StoreFlagCredentials make two.
  EXPECT_EQ(reloads, 2);
}

// The login on the command line is stored exactly as given: a password or
// token that is left out or given empty is empty, so a stored one never
// goes out for another user.
TEST_F(FlagCredentials, LoginIsStoredAsGiven) {
  const AgentDefaults d{.server_url = "https://trellis.example", .fingerprint = "", .update_url = ""};
  struct Case {
    const char* name;
    ServiceFlags flags;
    std::string user, pass, token;
  };
  // Each row gives the flags and then the user, password and token expected in the store. What a
  // flag leaves out is expected empty, even when the user is the stored one; " pw " shows that
  // blanks around a password are kept.
  const Case cases[] = {
      {"another user", ServiceFlags{.trellis_user = "bob"}, "bob", "", ""},
      {"the same user without password", ServiceFlags{.trellis_user = "alice"}, "alice", "", ""},
      {"an empty password", ServiceFlags{.trellis_user = "alice", .trellis_pass = ""}, "alice", "", ""},
      {"a token alone", ServiceFlags{.trellis_token = "tok-2"}, "", "", "tok-2"},
      {"user and token", ServiceFlags{.trellis_user = "carol", .trellis_token = "tok-3"}, "carol", "", "tok-3"},
      {"user and password", ServiceFlags{.trellis_user = "dave", .trellis_pass = " pw "}, "dave", " pw ", ""},
  };
  // The stored block has a value in every login field, so a field that StoreFlagCredentials failed
  // to clear would show up as one of alice's values.
  model::ManagementConfig alice;
  alice.Enabled = true;
  alice.ServerURL = "https://trellis.example";
  alice.Username = "alice";
  alice.Password = "alice-pw";
  alice.EnrollToken = "alice-token";
  alice.DeviceKey = "key-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each case; otherwise the empty fields left by the previous case could hide a
    // value that is not being cleared.
    Stored(alice);
    ASSERT_TRUE(StoreFlagCredentials(*svc_, d, c.flags));
    const model::ManagementConfig m = svc_->ManagementLink();
    EXPECT_EQ(m.Username, c.user);
    EXPECT_EQ(m.Password, c.pass);
    EXPECT_EQ(m.EnrollToken, c.token);
    EXPECT_EQ(m.DeviceKey, "key-1");
  }
}

// --- helpers for whole runs ---

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

template <class Pred>
bool Eventually(Pred pred, Clock::duration limit) {
  // The predicate runs before the clock is looked at, so it is tried at least once even with a
  // zero limit. The limit is not exact: the last try and the 20 ms pause before it may run past
  // the end.
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A home folder prepared through the stores, as the agent will find it.
class Home {
 public:
  // Opens the secrets store in the same data folder the agent will use, so what is sealed here can
  // be unsealed there. MustOk takes a Result<void>, hence the conversion of each typed result.
  Home() {
    auto paths = config::PathsAt(home);
    testkit::MustOk(paths ? Result<void>{} : Unexpected(paths.error()), "paths");
    paths_ = *paths;
    auto sec = secrets::New(paths_.DataDir);
    testkit::MustOk(sec ? Result<void>{} : Unexpected(sec.error()), "secrets");
    sec_ = *sec;
  }
  // Loads the configuration, changes it and lets the store go again. The tests call it before they
  // start the agent, which loads its own copy during start-up.
  void Change(const std::function<void(model::Config&)>& fn) {
    auto cfg = config::Store::Load(paths_, sec_);
    testkit::MustOk(cfg ? Result<void>{} : Unexpected(cfg.error()), "config");
    testkit::MustOk((*cfg)->Update([&](model::Config& c) -> Result<void> {
      fn(c);
      return {};
    }),
                    "update");
  }
  // Describes the repository shared by the tests instead of creating one per test. The repository
  // password is sealed with this home's secrets store, and the vault is marked as initialised
  // because the repository already exists.
  model::Vault SharedVault() const {
    const testkit::SharedRepo& r = testkit::TheSharedRepo();
    model::Vault v;
    v.ID = r.vaultID;
    v.Name = "Tresor";
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = r.vaultPath};
    v.RepoPasswordSealed = *sec_->Seal(r.password);
    v.Initialized = true;
    return v;
  }
  // A files item on the shared vault over a small folder.
  // kind "cron" takes `when` as its expression, the others as the time.
  model::ProtectedItem Item(const std::string& kind, const std::string& when, bool run_missed) {
    // The source folder lies beside the home folder, not inside it, so the backed-up files stay
    // apart from the agent's own data.
    testkit::WriteTree(dir / "src", 3, 100);
    model::ProtectedItem it = testkit::EngineHome::FilesItem("Dateien", {dir / "src"}, testkit::TheSharedRepo().vaultID);
    model::Schedule s;
    s.ID = Uuid::NewRandom();
    s.Kind = kind;
    (kind == "cron" ? s.Cron : s.At) = when;
    s.RunMissed = run_missed;
    s.Enabled = true;
    it.Schedules.push_back(s);
    return it;
  }
  // A schedule that the start-up catches up at once.
  void Overdue(const Uuid& schedule_id) {
    // Writes the stored next-run time of the schedule directly, which is what makes it overdue.
    // The schedule also needs run_missed to be caught up. The history is closed again so that the
    // agent can open it afterwards.
    auto hist = history::Store::Open(paths_.DataDir + "/history.db", paths_.LogDir);
    testkit::MustOk(hist ? Result<void>{} : Unexpected(hist.error()), "history");
    testkit::MustOk((*hist)->KVSet(scheduler::NextRunKey(schedule_id), "1000"), "next run");
    (void)(*hist)->Close();
  }
  // The service over the home's stores, as a console command opens it.
  void WithService(const std::function<void(api::Service&)>& fn) {
    // Builds configuration, history, engine and service in the order in which they depend on one
    // another, runs fn, and takes them down in reverse. The history is closed last because engine
    // and service were built on it. It must be called while no agent runs on this home.
    auto cfg = config::Store::Load(paths_, sec_);
    testkit::MustOk(cfg ? Result<void>{} : Unexpected(cfg.error()), "config");
    auto hist = history::Store::Open(paths_.DataDir + "/history.db", paths_.LogDir);
    testkit::MustOk(hist ? Result<void>{} : Unexpected(hist.error()), "history");
    // No event broker is passed: nothing in these short calls listens for events.
    auto eng = engine::Engine::New(**cfg, sec_, **hist, paths_.ResticCache, nullptr);
    auto svc = api::Service::New(**cfg, sec_, **hist, *eng);
    fn(*svc);
    svc.reset();
    eng.reset();
    (void)(*hist)->Close();
  }
  // The management block as a running service would find it.
  void StoreManagement(const model::ManagementConfig& block) {
    WithService([&](api::Service& svc) {
      testkit::MustOk(svc.UpdateSettings([&](model::Settings& st) -> Result<void> {
        st.Management = block;
        return {};
      }),
                      "management settings");
    });
  }
  // Called while an agent may be running, hence OpenBeside and not the Open used when the home is
  // idle. Once the agent is gone, this opening is also what turns an unfinished row into an
  // interrupted one, as the SIGTERM test expects. A failed open or query gives an empty list, so a
  // polling caller simply tries again.
  std::vector<model::JobRecord> Rows() const {
    auto hist = history::Store::OpenBeside(paths_.DataDir + "/history.db", paths_.LogDir);
    if (!hist) return {};
    auto rows = (*hist)->List(history::Filter{.Limit = 100});
    (void)(*hist)->Close();
    return rows ? *rows : std::vector<model::JobRecord>{};
  }
  // A restic stand-in: records its process (and group) id for backups,
  // waits while "slow" exists, then runs the real restic.
  std::string Wrapper() {
    const std::string real = sys::LookPath("restic").value_or("/usr/bin/restic");
    const std::string path = dir / "restic";
    const std::string d = dir.path();
    // The blanks around $* let "backup" match as a whole word even as the first or last argument;
    // other restic commands go straight through. The process id is written before "started"
    // appears, so a test that has seen "started" can read backup.pid. The final exec keeps that
    // same process id for the real restic.
    testkit::MustOk(sys::WriteFile(path,
                                   "#!/bin/sh\n"
                                   "case \" $* \" in *\" backup \"*)\n"
                                   "  echo $$ > '" + d + "/backup.pid'\n"
                                   "  if [ -e '" + d + "/slow' ]; then touch '" + d + "/started'; sleep 60; fi;;\n"
                                   "esac\n"
                                   "exec '" + real + "' \"$@\"\n",
                                   0755),
                    "wrapper");
    return path;
  }

  // Declared before home, whose initialiser uses it, and before the stores, so the folder outlives
  // them on destruction.
  testkit::TempDir dir{"agent-serve-"};
  std::string home = dir / "home";

 private:
  config::Paths paths_;
  std::shared_ptr<const secrets::Store> sec_;
};

// --- the service in this process ---

class InProcess : public ::testing::Test {
 protected:
  // The service pointer is borrowed from RunService, which destroys the service during shutdown,
  // so it must not be used after Stop.
  struct Ready {
    std::string address;
    api::Service* svc = nullptr;
  };
  void SetUp() override {
    // The process's timer thread is shared by everything and never ends:
    // running before counting.
    auto ran = std::make_shared<std::promise<void>>();
    (void)AfterFunc(0ms, [ran] { ran->set_value(); });
    ran->get_future().wait();
  }
  // Runs the service on a thread; waits until it is ready.
  std::optional<Ready> Start(std::vector<std::string> args) {
    {
      // A fixture may start a second run after the first has stopped; without the reset, the wait
      // below would be satisfied by the earlier run's result.
      std::lock_guard lock(mu_);
      ready_.reset();
      status_.reset();
    }
    // The previous run must have been joined before this, because its thread uses the signal and
    // the ServiceRun that are replaced here.
    stop_ = std::make_unique<StopSignal>();
    run_ = std::make_unique<ServiceRun>(ServiceRun{.args = std::move(args), .version = "1.8.2", .err = err_});
    // With a StopSignal given, RunService neither blocks SIGINT and SIGTERM nor starts its signal
    // thread, so the test process keeps its own signal handling.
    run_->stop = stop_.get();
    run_->prepare_update = prepare_;
    // Runs on the service's thread, just before RunService starts to wait for its stop, so the
    // values are handed over under the lock.
    run_->on_ready = [this](const std::string& address, api::Service& svc) {
      std::lock_guard lock(mu_);
      ready_ = Ready{address, &svc};
      cv_.notify_all();
    };
    thread_ = std::thread([this] {
      // The lock is taken only after RunService has returned; holding it during the run would
      // block the ready callback and the waiting test.
      const int st = RunService(*run_);
      std::lock_guard lock(mu_);
      status_ = st;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Waits for readiness or an early end, so a failed start-up is noticed at once instead of
    // after 30 seconds. The result is then empty, which the callers assert on.
    cv_.wait_for(lock, 30s, [this] { return ready_.has_value() || status_.has_value(); });
    return ready_;
  }
  int Stop() {
    // Stands in for SIGTERM: by_signal makes RunService log the same line as for a real signal. As
    // the first request wins, an earlier web server failure would still come out as status 1. The
    // status is read without the lock because the joined thread can no longer write it.
    stop_->Request({.status = 0, .by_signal = true});
    thread_.join();
    return status_.value_or(-1);
  }

  // RunService sets KESTREL_HOME from --home in the environment of this process, so the variable
  // is put under a guard and starts out unset.
  testkit::ScopedEnv keep_home_{"KESTREL_HOME", std::nullopt};
  testkit::ScopedEnv listen_env_{"CORVID_AGENT_LISTEN", std::nullopt};
  // A loopback address instead of an unset variable, which would make the service ask the default
  // echo services on the public network.
  testkit::ScopedEnv echo_env_{"CORVID_PUBLIC_IP_URLS", "http://127.0.0.1:9/"};
  testkit::ScopedEnv probe_env_{"CORVID_ROUTE_PROBE", "127.0.0.1"};
  testkit::LogCapture log_;
  StringWriter err_;
  std::unique_ptr<StopSignal> stop_;
  // Must be set before Start, which copies it into the run.
  std::function<void(mgmtagent::SelfUpdateRequest&)> prepare_;
  std::unique_ptr<ServiceRun> run_;
  std::thread thread_;
  // Guards ready_ and status_, which the service's thread writes. The update test uses the same
  // pair for its own restart record.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Ready> ready_;
  std::optional<int> status_;
};

// A schedule added through the service fires without a restart, and after
// the stop every thread the service started has ended.
TEST_F(InProcess, NewScheduleFiresAndEveryThreadEnds) {
  // Starts without any item, so the backup can come only from the item saved later through the
  // running service. That shows that the OnConfigChanged hook reaches the scheduler.
  Home home;
  const std::string wrapper = home.Wrapper();
  home.Change([&](model::Config& c) {
    c.Vaults.push_back(home.SharedVault());
    c.Settings.ResticPath = wrapper;
  });
  // Taken after SetUp has brought up the shared timer thread, which would otherwise look like a
  // thread left behind by the service.
  const size_t before = ThreadCount();
  auto ready = Start({"--home", home.home, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(ready) << log_.text();
  EXPECT_GT(ThreadCount(), before);

  model::ProtectedItem item = home.Item("cron", "@every 1s", false);
  item.ID = Uuid();  // new: the service gives the id
  auto saved = ready->svc->SaveItem(item);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(Eventually(
      [&] {
        // One success is enough: the schedule fires every second, so further rows may be queued or
        // running at the same moment.
        for (const auto& r : home.Rows()) {
          if (r.Status == "success") return true;
        }
        return false;
      },
      60s))
      << log_.text();
  EXPECT_EQ(Stop(), 0);
  // Polled rather than compared once, since a thread that has been joined can stay listed in /proc
  // for a moment.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }, 30s)) << ThreadCount() << " != " << before;
  const std::string log = log_.text();
  // The line shows the address as given in --listen, so port 0 stays 0 here; the bound port
  // reaches the test through on_ready.
  EXPECT_THAT(log, HasSubstr("Corvid-Agent 1.8.2 — Web-UI: http://127.0.0.1:0  (Daten: " + home.home + ")"));
  EXPECT_THAT(log, HasSubstr("Signal empfangen — beende sauber …"));
}

// Credentials on the command line of an enrolled device: the link runs on
// the stored device key, without a new enrolment; the stop ends the client.
TEST_F(InProcess, TrellisUserOnEnrolledDeviceKeepsDeviceKey) {
  // The stored block has a device key but no login, and the flags bring a login. The test checks
  // which of the two the link uses.
  auto server = testkit::FakeMgmtServer::Start();
  if (!server) GTEST_SKIP() << "no test server (openssl missing?)";
  Home home;
  model::ManagementConfig enrolled;
  enrolled.Enabled = true;
  enrolled.ServerURL = server->URL();
  enrolled.DeviceID = "device-9";
  enrolled.DeviceKey = "key-9";
  home.StoreManagement(enrolled);
  const size_t before = ThreadCount();
  // An interval of one second replaces the default of 20.
  auto ready = Start({"--home", home.home, "--listen", "127.0.0.1:0", "--trellis-url", server->URL(),
                      "--trellis-fingerprint", server->Fingerprint(), "--trellis-user", "kunde", "--trellis-pass",
                      "kunden-geheim", "--trellis-interval", "1"});
  ASSERT_TRUE(ready) << log_.text();
  ASSERT_TRUE(server->WaitHeartbeats(1, 60s)) << log_.text();
  // The first heartbeat already carries the stored key, and the server has seen no enrolment: the
  // login from the flags was stored, but not used to enrol.
  EXPECT_EQ(server->Heartbeats().front().authorization, "Bearer key-9");
  EXPECT_TRUE(server->Enrolments().empty());
  const model::ManagementConfig m = ready->svc->ManagementLink();
  EXPECT_EQ(m.DeviceID, "device-9");
  EXPECT_EQ(m.DeviceKey, "key-9");
  EXPECT_EQ(m.Username, "kunde");
  EXPECT_EQ(m.Fingerprint, server->Fingerprint());
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }, 30s)) << ThreadCount() << " != " << before;
  EXPECT_THAT(log_.text(), HasSubstr("TRELLIS-Verbindung aktiv"));
}

// A start with another user than the stored one never sends the stored
// user's password: the new login enrols without one.
TEST_F(InProcess, AnotherUserDoesNotEnrolWithTheStoredPassword) {
  auto server = testkit::FakeMgmtServer::Start();
  if (!server) GTEST_SKIP() << "no test server (openssl missing?)";
  Home home;
  // No device key is stored, so the agent has to enrol, and a complete login of another user lies
  // ready to be sent by mistake.
  model::ManagementConfig alice;
  alice.Enabled = true;
  alice.ServerURL = server->URL();
  alice.Fingerprint = server->Fingerprint();
  alice.Username = "alice";
  alice.Password = "alice-geheim";
  alice.EnrollToken = "alice-token";
  home.StoreManagement(alice);
  auto ready = Start({"--home", home.home, "--listen", "127.0.0.1:0", "--trellis-url", server->URL(),
                      "--trellis-fingerprint", server->Fingerprint(), "--trellis-user", "bob"});
  ASSERT_TRUE(ready) << log_.text();
  ASSERT_TRUE(server->WaitEnrolments(1, 30s)) << log_.text();
  const auto sent = nlohmann::json::parse(server->Enrolments()[0].body);
  EXPECT_EQ(sent.value("username", ""), "bob");
  // The fields have to be missing from the request altogether; an empty password or token would
  // fail here too.
  EXPECT_FALSE(sent.contains("password")) << sent.dump();
  EXPECT_FALSE(sent.contains("token")) << sent.dump();
  EXPECT_EQ(Stop(), 0);
}

// A self-update restarts the agent with a copy of its own arguments, not
// with the wiped ones, and without the login flags: what they gave is
// stored already. So the restarted agent still holds the real password,
// and the server gets it when the device enrols again.
TEST_F(InProcess, RestartAfterAnUpdateKeepsTheStoredLogin) {
  // Runs a whole update: enrolment, update command, download, replacement of a dummy program file
  // and the restart call. It then starts the service again with the recorded arguments, to see
  // that the stored login is enough.
  auto server = testkit::FakeMgmtServer::Start();
  if (!server) GTEST_SKIP() << "no test server (openssl missing?)";
  Home home;
  const std::string artifact(mgmt::kAgentArtifact);
  const std::string release(mgmtagent::kMinProgramSize, 'r');
  server->ServeFile(artifact, release);
  server->ServeFile(artifact + ".sig", server->ArtifactSignature(artifact, release));
  const std::string program = home.dir / "corvid-agent";
  ASSERT_TRUE(sys::WriteFile(program, "old program", 0755));
  struct Restart {
    std::string program;
    std::vector<std::string> argv;
  };
  std::optional<Restart> restarted;
  // Turns the update towards the test: the fake server's signing key, a file in the temporary
  // folder instead of this test's own executable, and a restart that is recorded and not carried
  // out.
  prepare_ = [&](mgmtagent::SelfUpdateRequest& req) {
    req.release_key = server->Signer().PublicKeyBase64();
    req.program_path = program;
    req.restart = [&](const std::string& p, const std::vector<std::string>& argv) {
      // The restart is called from a thread of the service, so the record shares the fixture's
      // lock with the waiting test.
      std::lock_guard lock(mu_);
      restarted = Restart{p, argv};
      cv_.notify_all();
    };
  };
  // The command is queued before the agent exists, so it is addressed to the id the fake server
  // hands to its first device. Its time window runs from now to 300 seconds later.
  const int64_t now = Time::Now().Unix();
  server->QueueReply(R"({"ok":true,"commands":[)" +
                     server->Command("u-1", "update_agent", "", now, now + 300, testkit::FakeMgmtServer::DeviceID(1)) +
                     "]}");
  // The flags are written in both accepted forms on purpose. "-trellis-pass=..." is one argument
  // to leave out of the restart, while "--trellis-user kunde" and "--trellis-token kein-token" are
  // two each.
  auto ready = Start({"--home", home.home, "--listen", "127.0.0.1:0", "-trellis-url=" + server->URL(),
                      "--trellis-fingerprint", server->Fingerprint(), "--trellis-user", "kunde",
                      "-trellis-pass=kunden-geheim", "--trellis-token", "kein-token", "--trellis-interval", "1"});
  ASSERT_TRUE(ready) << log_.text();
  ASSERT_TRUE(server->WaitEnrolments(1, 30s)) << log_.text();
  EXPECT_EQ(nlohmann::json::parse(server->Enrolments()[0].body).value("password", ""), "kunden-geheim");
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return restarted.has_value(); })) << log_.text();
  }
  // The path is compared in resolved form, because the temporary folder may itself be reached
  // through a symbolic link.
  char* real = ::realpath(program.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(restarted->program, real);
  ::free(real);
  EXPECT_EQ(sys::ReadFile(program).value_or(""), release);
  // Of the 14 arguments five belong to the login: two for the user, one for the password and two
  // for the token. The other nine follow the program name in their old order and spelling.
  EXPECT_EQ(restarted->argv, (std::vector<std::string>{"corvid-agent", "--home", home.home, "--listen", "127.0.0.1:0",
                                                       "-trellis-url=" + server->URL(), "--trellis-fingerprint",
                                                       server->Fingerprint(), "--trellis-interval", "1"}));
  // The recorded restart returned instead of replacing the process, so the first run is still
  // alive and must end before the same home is opened again.
  EXPECT_EQ(Stop(), 0);

  // What the new program does with those arguments.
  auto again = Start(std::vector<std::string>(restarted->argv.begin() + 1, restarted->argv.end()));
  ASSERT_TRUE(again) << log_.text();
  // The second start has neither user nor token among its flags, so RunService does not touch the
  // management block; these values come from the store.
  const model::ManagementConfig m = again->svc->ManagementLink();
  EXPECT_EQ(m.Username, "kunde");
  EXPECT_EQ(m.Password, "kunden-geheim");
  EXPECT_EQ(m.EnrollToken, "kein-token");
  EXPECT_EQ(m.DeviceKey, testkit::FakeMgmtServer::DeviceKey(1));
  // The server removes the device: its next heartbeat is refused, and the
  // agent enrols again with the real password.
  server->Revoke(testkit::FakeMgmtServer::DeviceKey(1));
  // The count includes the enrolment of the first run, so waiting for two means one new request,
  // found at index 1.
  ASSERT_TRUE(server->WaitEnrolments(2, 60s)) << log_.text();
  const auto second = nlohmann::json::parse(server->Enrolments()[1].body);
  EXPECT_EQ(second.value("username", ""), "kunde");
  EXPECT_EQ(second.value("password", ""), "kunden-geheim");
  EXPECT_EQ(Stop(), 0);
  // The capture spans both runs, so this covers start-up, enrolment, update and the second
  // enrolment.
  EXPECT_THAT(log_.text(), Not(HasSubstr("kunden-geheim")));
}

// --- the program itself ---

std::string AgentExe() { return std::string(CORVID_BINARY_DIR) + "/cmd/corvid-agent/corvid-agent"; }

// The environment of the agent: nothing of ours that points it elsewhere,
// the install files in an empty folder, network look-ups on loopback only.
std::vector<std::string> AgentEnv(const std::string& install_root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    // rfind with position 0 matches only at the start, which makes it a prefix test. Dropping
    // everything that begins with CORVID_ also removes a listen address set in the developer's
    // shell; the variables the tests need are added after the loop.
    if (v.rfind("KESTREL_HOME=", 0) == 0 || v.rfind("CORVID_", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.push_back("CORVID_INSTALL_ROOT=" + install_root);
  env.push_back("CORVID_PUBLIC_IP_URLS=http://127.0.0.1:9/");
  env.push_back("CORVID_ROUTE_PROBE=127.0.0.1");
  return env;
}

// Starts the built agent as a child process and watches it through its standard error, its signals
// and /proc.
class Program : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<sys::Process> proc;
    // Held by pointer so that the sink keeps its address when Running is returned or moved: the
    // process was given that address to write to.
    std::unique_ptr<testkit::TextSink> err = std::make_unique<testkit::TextSink>();
  };
  Running Start(std::vector<std::string> args) {
    Running r;
    auto p = sys::Process::Start(
        Context::Background(),
        sys::Command{.path = AgentExe(), .args = std::move(args), .env = AgentEnv(root_.path()), .stderr_writer = r.err.get()});
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) r.proc = std::move(*p);
    return r;
  }
  // SIGTERM, then the exit status and how long the program took to end.
  std::pair<sys::ExitStatus, Clock::duration> Terminate(Running& r) {
    // Taken before the signal is sent, so the measured time covers the whole shutdown.
    const auto t0 = Clock::now();
    ::kill(r.proc->pid(), SIGTERM);
    // A program that does not end is killed, so the test fails rather than hangs.
    Timer guard = AfterFunc(20s, [pid = r.proc->pid()] { ::kill(pid, SIGKILL); });
    auto st = r.proc->Wait();
    guard.Stop();
    // A failed wait is reported as an end by signal, so it cannot pass for a clean exit.
    return {st.value_or(sys::ExitStatus{.signaled = true, .code = 0, .signal = 0}), Clock::now() - t0};
  }
  // A home whose item on the shared vault is due at start, backed up
  // through the home's restic stand-in; `also` changes the configuration
  // further.
  struct Due {
    model::ProtectedItem item;
    std::string restic;  // the stand-in
  };
  // The order matters: the item's schedule id must exist before Overdue can write its next-run
  // time, and everything must be on disk before the agent starts. The clock time 03:00 plays no
  // part, since the run is caught up as a missed one.
  static Due DueBackup(Home& home, const std::function<void(model::Config&)>& also = {}) {
    Due due{.item = home.Item("daily", "03:00", true), .restic = home.Wrapper()};
    home.Change([&](model::Config& c) {
      c.Vaults.push_back(home.SharedVault());
      c.Items.push_back(due.item);
      c.Settings.ResticPath = due.restic;
      if (also) also(c);
    });
    home.Overdue(due.item.Schedules[0].ID);
    return due;
  }
  std::vector<std::string> Listen() {
    // The start-up line repeats the flag, so with port 0 a test could not learn where the page is.
    // A free port is picked beforehand and kept in listen_ for the checks.
    auto port = testkit::UnusedPort();
    EXPECT_TRUE(port);
    listen_ = "127.0.0.1:" + std::to_string(port.value_or(0));
    return {"--listen", listen_};
  }
  // For invocations that end by themselves, such as help or a start-up error: waits for the end
  // and returns the status with the captured output.
  static sys::Output Run(std::vector<std::string> args, const std::string& root) {
    auto r = sys::RunCapture(Context::Background(),
                             sys::Command{.path = AgentExe(), .args = std::move(args), .env = AgentEnv(root)});
    EXPECT_TRUE(r);
    return r.value_or(sys::Output{});
  }

  testkit::TempDir root_{"agent-install-"};
  std::string listen_;
};

std::string LinkOf(const std::string& path) {
  char buf[4096];
  // readlink does not terminate the text, so the string is built from the returned length. A
  // descriptor that was closed meanwhile gives "?".
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

// Every descriptor of the running agent beyond 0-2 that lacks close-on-exec.
std::vector<std::string> InheritableFds(int pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  auto entries = sys::ReadDir(dir);
  // The failure is returned as an entry, so a caller that expects an empty list fails instead of
  // passing unchecked.
  if (!entries) return {"fdinfo: " + entries.error().message()};
  for (const auto& e : *entries) {
    const std::string fd = e.name;
    if (fd == "0" || fd == "1" || fd == "2") continue;
    const std::string info = sys::ReadFile(dir + "/" + fd).value_or("");
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    // fdinfo prints the open flags in octal, and 02000000 is the close-on-exec bit. For example,
    // "flags: 02100002" has the bit and is skipped, while "flags: 0100002" lacks it and is listed.
    // The offset 6 steps over "flags:", and stoul skips the blank that follows.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & 02000000) == 0) {
      out.push_back(fd + " -> " + LinkOf("/proc/" + std::to_string(pid) + "/fd/" + fd));
    }
  }
  return out;
}

// Whether the process runs (a zombie, never reaped once its parent is
// gone, does not).
bool Alive(int pid) {
  const std::string stat = sys::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The program name stands in parentheses and may itself contain blanks or a parenthesis, so the
  // search runs from the end. In "123 (sh) S 1" the last ")" is at index 7 and the state letter
  // two further on. A process that is gone has no stat file, which leaves the text empty and
  // counts as not alive.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// The descriptors of a child of the agent beyond 0-2, except the shell
// script it runs.
std::vector<std::string> ChildExtraFds(int pid, const std::string& script) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  auto entries = sys::ReadDir(dir);
  if (!entries) return {"fd: " + entries.error().message()};
  for (const auto& e : *entries) {
    if (e.name == "0" || e.name == "1" || e.name == "2") continue;
    // The shell keeps the script it reads open on a descriptor of its own; that one does not come
    // from the agent and is left out.
    const std::string target = LinkOf(dir + "/" + e.name);
    if (target != script) out.push_back(e.name + " -> " + target);
  }
  return out;
}

TEST_F(Program, StartsLogsThePageAndEndsOnSigterm) {
  Home home;
  std::vector<std::string> args = {"--home", home.home};
  for (auto& a : Listen()) args.push_back(a);
  Running agent = Start(args);
  ASSERT_TRUE(agent.proc);
  ASSERT_TRUE(agent.err->WaitFor("Web-UI", 30s)) << agent.err->text();
  const std::string line = agent.err->text();
  EXPECT_TRUE(std::regex_search(line, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Corvid-Agent 1\\.8\\.2 — "
                                                 "Web-UI: http://" + std::regex_replace(listen_, std::regex("\\."), "\\.") +
                                                 "  \\(Daten: ")))
      << line;
  // The folder is compared as plain text, since a path may contain characters with a meaning in a
  // regular expression.
  EXPECT_THAT(line, HasSubstr("(Daten: " + home.home + ")\n"));
  EXPECT_THAT(InheritableFds(agent.proc->pid()), ::testing::IsEmpty());
  // The page answers on the address the line names.
  httplib::Client page("http://" + listen_);
  page.set_connection_timeout(5);
  page.set_read_timeout(5);
  auto reply = page.Get("/api/status");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("\"version\":\"1.8.2\""));
  EXPECT_THAT(reply->body, HasSubstr("\"enrolled\":false"));

  auto [status, took] = Terminate(agent);
  EXPECT_TRUE(status.ok()) << status.String() << agent.err->text();
  // Five seconds is the grace for open requests and notifications; an idle agent must not use it
  // up.
  EXPECT_LT(took, 5s);
  EXPECT_THAT(agent.err->text(), HasSubstr("Signal empfangen — beende sauber …\n"));
}

// A backup due at start (a missed run to catch up) goes through the real
// restic into a local vault.
TEST_F(Program, RunsAScheduledBackupIntoALocalVault) {
  Home home;
  const model::ProtectedItem item = DueBackup(home).item;
  std::vector<std::string> args = {"--home", home.home};
  for (auto& a : Listen()) args.push_back(a);
  Running agent = Start(args);
  ASSERT_TRUE(agent.proc);
  ASSERT_TRUE(agent.err->WaitFor("Web-UI", 30s)) << agent.err->text();
  std::vector<model::JobRecord> rows;
  ASSERT_TRUE(Eventually(
      [&] {
        rows = home.Rows();
        // Exactly one row is expected: the missed run is caught up once. The rows are kept outside
        // the lambda so that the checks below see the state that ended the wait.
        return rows.size() == 1 && rows[0].Status != "queued" && rows[0].Status != "running";
      },
      60s))
      << agent.err->text();
  EXPECT_EQ(rows[0].Status, "success") << rows[0].Error;
  EXPECT_EQ(rows[0].ItemID, item.ID.String());
  // The repository is shared with other tests, so the snapshots are counted by this item's tag.
  EXPECT_EQ(testkit::SharedSnapshots("item:" + item.ID.String()).size(), 1u);
  EXPECT_THAT(agent.err->text(), HasSubstr("running missed backup"));
  EXPECT_THAT(InheritableFds(agent.proc->pid()), ::testing::IsEmpty());

  auto [status, took] = Terminate(agent);
  EXPECT_TRUE(status.ok()) << status.String() << agent.err->text();
  EXPECT_LT(took, 5s);
}

// SIGTERM during a backup ends the program at once; its row is left to
// whoever opens the history next (a console command, the next start), which
// marks it interrupted, the agent being gone. restic gets no descriptor of
// the agent's but 0-2.
TEST_F(Program, SigtermDuringABackupDoesNotWaitForIt) {
  Home home;
  ASSERT_TRUE(sys::WriteFile(home.dir / "slow", ""));
  const std::string wrapper = DueBackup(home).restic;
  std::vector<std::string> args = {"--home", home.home};
  for (auto& a : Listen()) args.push_back(a);
  Running agent = Start(args);
  ASSERT_TRUE(agent.proc);
  ASSERT_TRUE(Eventually([&] { return sys::PathExists(home.dir / "started"); }, 60s)) << agent.err->text();
  struct KillGroup {
    std::string pidfile;
    ~KillGroup() {
      const int pid = std::atoi(sys::ReadFile(pidfile).value_or("0").c_str());
      // A negative id addresses the whole process group. The check for a positive id matters: with
      // 0, from a missing or empty file, kill would reach the test's own group.
      if (pid > 0) ::kill(-pid, SIGKILL);
    }
  } kill_wrapper{home.dir / "backup.pid"};
  // What restic is started with: nothing of the agent's beyond 0-2.
  const int wrapper_pid = std::atoi(sys::ReadFile(home.dir / "backup.pid").value_or("0").c_str());
  ASSERT_GT(wrapper_pid, 0);
  EXPECT_THAT(ChildExtraFds(wrapper_pid, wrapper), ::testing::IsEmpty());
  EXPECT_THAT(InheritableFds(agent.proc->pid()), ::testing::IsEmpty());

  auto [status, took] = Terminate(agent);
  EXPECT_TRUE(status.ok()) << status.String() << agent.err->text();
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Neither waited for nor cancelled: restic's stand-in runs on.
  EXPECT_TRUE(Alive(wrapper_pid)) << "the backup was stopped";
  // The first opening of the history since the agent ended. The agent left the row "running", so
  // the change to an error happens in this call.
  std::vector<model::JobRecord> rows = home.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "error");
  EXPECT_EQ(rows[0].Error, "interrupted (application terminated)");

  ASSERT_TRUE(sys::RemoveAll(home.dir / "slow"));
  Running again = Start(args);
  ASSERT_TRUE(again.proc);
  ASSERT_TRUE(again.err->WaitFor("Web-UI", 30s)) << again.err->text();
  rows = home.Rows();
  // Still the same single row with the same text: the second start neither marks it anew nor runs
  // the backup again.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "error");
  EXPECT_EQ(rows[0].Error, "interrupted (application terminated)");
  EXPECT_TRUE(Terminate(again).first.ok()) << again.err->text();
}

// A notification still being sent when SIGTERM comes (a mail server that
// takes the connection and never answers) holds the stop for five seconds
// at the most: then it is given up, and the log says so.
TEST_F(Program, ANotificationStillBeingSentGetsTheShutdownsGraceAndNoMore) {
  // The listener accepts and stays silent, so the mailer hangs waiting for the greeting while the
  // backup itself is already finished.
  auto silent = testkit::SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().message();
  Home home;
  DueBackup(home, [&](model::Config& c) {
    model::EmailSettings& mail = c.Settings.Email;
    mail.Enabled = true;
    mail.Host = "127.0.0.1";
    mail.Port = (*silent)->port();
    mail.From = "agent@example.org";
    mail.To = "admin@example.org";
    // A successful backup must send mail as well; this test has no failing one.
    mail.OnLevel = "all";
  });
  std::vector<std::string> args = {"--home", home.home};
  for (auto& a : Listen()) args.push_back(a);
  Running agent = Start(args);
  ASSERT_TRUE(agent.proc);
  // The backup has ended and its mail waits for the server's greeting.
  ASSERT_TRUE((*silent)->WaitDialled(60s)) << agent.err->text();
  const std::vector<model::JobRecord> rows = home.Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The job's row is complete although its mail is still under way, so what holds up the stop
  // below is the notification and not a running job.
  EXPECT_EQ(rows[0].Status, "success") << rows[0].Error;

  auto [status, took] = Terminate(agent);
  EXPECT_TRUE(status.ok()) << status.String() << agent.err->text();
  // The deadline is five seconds after RunService wakes from its wait, slightly later than the
  // start of this measurement. The bounds of 4 and 7 seconds leave room for a busy machine, yet
  // tell the grace from both an immediate end and the mailer's own limits.
  EXPECT_GE(took, 4s) << "the mail got less than its grace";
  EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The blank after the id makes sure that the whole id is matched and not the beginning of a
  // longer one.
  EXPECT_THAT(agent.err->text(), HasSubstr("WARN job notification e-mail given up job=" + rows[0].ID + " "));
}

TEST_F(Program, StartUpFailuresAndFlags) {
  Home home;
  ASSERT_TRUE(sys::MkdirAll(home.home, 0700));
  // Not valid JSON, so paths and secrets still open and loading the configuration is the step that
  // fails, with status 1.
  ASSERT_TRUE(sys::WriteFile(home.home + "/config.json", "{\"items\": [unclosed"));
  sys::Output bad = Run({"--home", home.home, "--listen", "127.0.0.1:0"}, root_.path());
  EXPECT_EQ(bad.status.code, 1) << bad.err;
  EXPECT_TRUE(std::regex_search(bad.err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Konfiguration laden: .+")))
      << bad.err;
  EXPECT_THAT(bad.err, Not(HasSubstr("Web-UI")));

  // Flags are parsed before any store is opened, so a wrong flag ends with status 2 and needs no
  // home folder. The message names the flag with one dash even though it was given with two.
  sys::Output flag = Run({"--frobnicate"}, root_.path());
  EXPECT_EQ(flag.status.code, 2);
  EXPECT_THAT(flag.err, HasSubstr("flag provided but not defined: -frobnicate\nUsage of "));
  EXPECT_THAT(flag.err, HasSubstr("  -trellis-interval int\n    \theartbeat/command-poll interval in seconds (default 20)\n"));
  sys::Output value = Run({"--trellis-interval", "zwanzig"}, root_.path());
  EXPECT_EQ(value.status.code, 2);
  EXPECT_THAT(value.err, HasSubstr("invalid value \"zwanzig\" for flag -trellis-interval"));

  // Help is treated as a parse result of its own: the list goes to standard error as for a wrong
  // flag, but the status is 0. The default shown is the built-in one because AgentEnv has removed
  // CORVID_AGENT_LISTEN.
  sys::Output help = Run({"-h"}, root_.path());
  EXPECT_EQ(help.status.code, 0);
  EXPECT_THAT(help.err, HasSubstr("  -listen string\n    \tweb UI listen address (default \"127.0.0.1:8752\")\n"));
  EXPECT_THAT(help.err, HasSubstr("  -home string\n    \tdata/config root (default: KESTREL_HOME or OS default)\n"));
}

TEST_F(Program, ListenFromTheEnvironmentUnlessTheFlagSaysOtherwise) {
  // The environment's value becomes the default of --listen, so the help text shows it without
  // starting the service or binding a port.
  auto with_env = [&](const std::string& value) {
    std::vector<std::string> env = AgentEnv(root_.path());
    env.push_back("CORVID_AGENT_LISTEN=" + value);
    auto r = sys::RunCapture(Context::Background(), sys::Command{.path = AgentExe(), .args = {"-h"}, .env = env});
    return r ? r->err : std::string();
  };
  EXPECT_THAT(with_env(":8752"), HasSubstr("web UI listen address (default \":8752\")"));
  EXPECT_THAT(with_env(""), HasSubstr("web UI listen address (default \"127.0.0.1:8752\")"));

  Home home;
  std::vector<std::string> env = AgentEnv(root_.path());
  // Differs from the address in the flag, so the start-up line shows which of the two was taken.
  env.push_back("CORVID_AGENT_LISTEN=127.0.0.1:1");
  std::vector<std::string> args = {"--home", home.home};
  for (auto& a : Listen()) args.push_back(a);
  // Declared before the process, and so destroyed after it, because the process writes to it.
  testkit::TextSink err;
  auto p = sys::Process::Start(Context::Background(),
                               sys::Command{.path = AgentExe(), .args = args, .env = env, .stderr_writer = &err});
  ASSERT_TRUE(p);
  ASSERT_TRUE(err.WaitFor("Web-UI", 30s)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("Web-UI: http://" + listen_ + "  "));
  ::kill((*p)->pid(), SIGTERM);
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << err.text();
}

// The password and the enrolment token given on the command line leave the
// process's arguments.
TEST_F(Program, TrellisPassIsWipedFromTheArguments) {
  Home home;
  // Nothing answers on this port, so the login cannot succeed; the arguments have to be wiped
  // regardless of how enrolment goes.
  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed);
  std::vector<std::string> args = {"--home", home.home, "--trellis-user", "kunde", "--trellis-pass", "kunden-geheim",
                                   "--trellis-token", "token-geheim", "--trellis-url", "http://127.0.0.1:" + std::to_string(closed->port())};
  for (auto& a : Listen()) args.push_back(a);
  Running agent = Start(args);
  ASSERT_TRUE(agent.proc);
  // The wiping comes right after the flags are parsed, long before this line is logged, so the
  // arguments read below are in their final state.
  ASSERT_TRUE(agent.err->WaitFor("Web-UI", 30s)) << agent.err->text();
  const std::string cmdline = sys::ReadFile("/proc/" + std::to_string(agent.proc->pid()) + "/cmdline").value_or("");
  EXPECT_EQ(cmdline.find("kunden-geheim"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("token-geheim"), std::string::npos) << cmdline;
  // The run of x shows that the value was overwritten in place and that the file read was not
  // simply empty.
  EXPECT_NE(cmdline.find("xxxxxxxxxxxxx"), std::string::npos) << cmdline;
  // The login is stored, so the password does reach the configuration, but must not stand there as
  // plain text.
  EXPECT_THAT(sys::ReadFile(home.home + "/config.json").value_or(""), Not(HasSubstr("kunden-geheim")));
  EXPECT_TRUE(Terminate(agent).first.ok()) << agent.err->text();
}

// A listen address that cannot be bound ends the program with status 1.
TEST_F(Program, WebServerThatCannotBindEndsWithStatusOne) {
  auto taken = testkit::StalledListener::Start();
  ASSERT_TRUE(taken);
  Home home;
  Running agent = Start({"--home", home.home, "--listen", "127.0.0.1:" + std::to_string((*taken)->port())});
  ASSERT_TRUE(agent.proc);
  // Here the start-up line is the failure. An agent that did come up is terminated first, since
  // waiting for its end without a signal would never return.
  if (agent.err->WaitFor("Web-UI", 3s)) {
    Terminate(agent);
    FAIL() << "the agent served on a taken port";
  }
  auto st = agent.proc->Wait();
  ASSERT_TRUE(st);
  // The failed bind requests a stop with status 1 and by_signal unset, so the service still goes
  // through its normal shutdown before it returns that status.
  EXPECT_EQ(st->code, 1) << agent.err->text();
  EXPECT_THAT(agent.err->text(), HasSubstr(" HTTP-Server: "));
}

}  // namespace
}  // namespace corvid::agentcmd
