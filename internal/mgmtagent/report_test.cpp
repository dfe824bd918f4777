/*
 * Pins the heartbeat request that the agent assembles from its engine, history and host facts,
 * mostly by comparing the encoded JSON text. Snapshot gathers the data through an api::Service or
 * a fake of it plus a ReportSources of injectable callbacks, and EncodeJson turns the result into
 * text. The remaining tests cover where single fields come from: the public address with its
 * background refresh, its lookup over IPv4, and the facts read from the host. Time zone and root
 * directory belong to the whole process, so tests that compare formatted times set TZ first, and
 * the one that changes the root runs in a child process.
 */
#include "mgmtagent/report.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "api/service.h"
#include "sys/files.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/http_server.h"
#include "testing/self_spawn.h"
#include "testing/tempdir.h"

namespace corvid::mgmtagent {
namespace {

using testkit::EngineHome;

// Builds a history row whose BytesAdded is 42 whatever the job, which is why each job in the
// golden text shows "bytesAdded":42. The start is given in Unix seconds.
model::JobRecord JobRow(const std::string& id, const Uuid& item, const Uuid& vault, const std::string& type,
                     const std::string& status, int64_t started) {
  model::JobRecord r;
  r.ID = id;
  r.ItemID = item.String();
  r.VaultID = vault.String();
  r.Type = type;
  r.Status = status;
  r.StartedAt = Time::Unix(started);
  r.BytesAdded = 42;
  return r;
}

// The report of a fixture home, field for field as the server receives it.
Result<void> Add(history::Store& h, const model::JobRecord& r) {
  // A job enters the history in two steps, and the same record serves for both. If the insert
  // fails, its error is returned and Finish isn't reached.
  CORVID_TRY(h.Insert(r));
  return h.Finish(r);
}

// Berlin is one hour ahead of UTC in December, so t0, 12:00:00 UTC, appears in the expected text
// as 13:00:00+01:00. The zone must be set before the report formats a time.
TEST(HeartbeatReport, GoldenReportOfAFixtureHome) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EngineHome home;
  model::Vault local = home.LocalVault("NAS", home.Join("nas"), "pw");
  // The golden text spells the ids out, so fixed ones replace those the kit assigned. This has to
  // happen before the vault is stored and before an item is built with local.ID.
  local.ID = *Uuid::Parse("00000000-0000-4000-8000-00000000000a");
  model::Vault global = home.LocalVault("Zentrale", home.Join("g"), "pw");
  global.ID = *Uuid::Parse("00000000-0000-4000-8000-00000000000b");
  global.GlobalID = "g-7";
  global.AppendOnly = true;
  home.Put(local);
  home.Put(global);
  model::ProtectedItem web = EngineHome::FilesItem("Web", {"/srv"}, local.ID);
  web.ID = *Uuid::Parse("00000000-0000-4000-8000-0000000000a1");
  web.Enabled = true;
  // The vault id ending in ff belongs to no stored vault, so the report must still list the item,
  // with an empty "vaultName".
  model::ProtectedItem old = EngineHome::FilesItem("Alt", {"/alt"}, *Uuid::Parse("00000000-0000-4000-8000-0000000000ff"));
  old.ID = *Uuid::Parse("00000000-0000-4000-8000-0000000000a2");
  home.Put(web);
  home.Put(old);
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);

  // 22 rows: the item "Alt"'s only backup is the oldest, beyond the 20.
  const int64_t t0 = 1765800000;  // 2025-12-15 12:00:00 UTC
  ASSERT_TRUE(Add(home.hist(), JobRow("j-old", old.ID, local.ID, "backup", "success", t0)));
  // The second-oldest row also lies outside the newest 20, which are the 18 restores, j-web and
  // j-pve. The vault still reports it as "lastVerifyAt" 13:00:10 with status "error", so the check
  // result must not be searched for in those 20 rows alone.
  ASSERT_TRUE(Add(home.hist(), JobRow("j-check", web.ID, local.ID, "check", "error", t0 + 10)));
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(Add(home.hist(), JobRow("j-r" + std::to_string(i), web.ID, local.ID, "restore", "success", t0 + 100 + i)));
  }
  // This row gives "Web" its last run: t0 + 200 is 13:03:20, with status "warning". The pve job
  // below is newer and failed, yet it must not replace the backup as the item's last result.
  ASSERT_TRUE(Add(home.hist(), JobRow("j-web", web.ID, local.ID, "backup", "warning", t0 + 200)));
  model::JobRecord pve = JobRow("j-pve", web.ID, local.ID, "pve", "error", t0 + 300);
  pve.Error = "kaputt";
  ASSERT_TRUE(Add(home.hist(), pve));

  HostFacts facts{.os_name = "Debian GNU/Linux 12 (bookworm)", .is_pve = true, .is_synology = false};
  GlobalVaultErrors errors;
  // The id g-9 matches no vault of this home, so the problem has to reach the report from this
  // list alone.
  errors.Set({{.ID = "g-9", .Name = "Weg", .Error = "Ordner fehlt"}});
  ReportSources src{.facts = facts,
                    .public_address = nullptr,
                    .vault_errors = &errors,
                    .next_run = [&](Time, const model::ProtectedItem& it) -> std::optional<Time> {
                      if (it.ID == web.ID) return Time::Unix(t0 + 86400);
                      return std::nullopt;
                    },
                    .now = [&] { return Time::Unix(t0 + 400); },
                    .local_ipv4 = [] { return std::string("10.1.2.3"); }};
  mgmt::HeartbeatRequest r = Snapshot(*svc, src);
  r.AgentVersion = "1.8.2";
  const std::string json = EncodeJson(r);
  // The head stops right after Alt's "enabled" key, and the next check resumes at its "vaultName",
  // so the value in between isn't compared.
  const std::string want_head =
      R"({"agentVersion":"1.8.2","busy":false,"uptimeSec":0,)"
      R"("items":[)"
      R"({"id":"00000000-0000-4000-8000-0000000000a1","name":"Web","type":"files","enabled":true,"vaultName":"NAS","lastStatus":"warning","lastRun":"2025-12-15T13:03:20+01:00","nextRun":"2025-12-16 13:00"},)"
      R"({"id":"00000000-0000-4000-8000-0000000000a2","name":"Alt","type":"files","enabled":)";
  EXPECT_EQ(json.substr(0, want_head.size()), want_head) << json;
  // Alt has empty run fields because its only backup is past the 20 rows. Keys without a value are
  // left out of the vaults: Zentrale was never checked and has no "lastVerifyAt", while NAS, which
  // is no global vault, has no "globalId" or "appendOnly".
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"("vaultName":"","lastStatus":"","lastRun":"","nextRun":""}],)"
                        R"("vaults":[{"id":"00000000-0000-4000-8000-00000000000a","name":"NAS","type":"local","usedBytes":0,"totalBytes":0,"freeBytes":0,"lastVerifyAt":"2025-12-15T13:00:10+01:00","lastVerifyStatus":"error"},)"
                        R"({"id":"00000000-0000-4000-8000-00000000000b","name":"Zentrale","type":"local","usedBytes":0,"totalBytes":0,"freeBytes":0,"globalId":"g-7","appendOnly":true}],)"
                        R"("recentJobs":[{"id":"j-pve","itemName":"Web","type":"pve","status":"error","startedAt":"2025-12-15T13:05:00+01:00","bytesAdded":42,"error":"kaputt"},)"
                        R"({"id":"j-web","itemName":"Web","type":"backup","status":"warning","startedAt":"2025-12-15T13:03:20+01:00","bytesAdded":42},)"));
  // Only ten jobs are sent although 22 are stored: j-pve and j-web come first, which leaves room
  // for eight of the 18 restores.
  EXPECT_EQ(r.RecentJobs.size(), 10u);
  // The first raw string needs the delimiter J because its text contains a closing parenthesis
  // followed by a quote, after "bookworm", which would end a plain raw string early.
  EXPECT_THAT(json, ::testing::EndsWith(
                        R"J("isPve":true,"osName":"Debian GNU/Linux 12 (bookworm)","localIpv4":"10.1.2.3",)J"
                        R"("globalVaultErrors":[{"id":"g-9","name":"Weg","error":"Ordner fehlt"}]})"));
  // An idle engine and a null public_address drop their keys altogether instead of sending empty
  // values.
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("activeJobs")));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("publicIpv4")));
}

// Running jobs with their latest progress, and the global-vault problems:
// the sync's own errors first, then the drifted vaults not listed yet.
TEST(HeartbeatReport, ActiveJobsAndVaultDriftMerge) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  testkit::FakeAPI api;
  model::ProtectedItem web = EngineHome::FilesItem("Web", {"/srv"}, Uuid::NewRandom());
  web.ID = *Uuid::Parse("00000000-0000-4000-8000-0000000000a1");
  api.Answer("ListItems", std::vector<model::ProtectedItem>{web});
  model::Progress running;
  running.JobID = "j-1";
  running.ItemID = web.ID.String();
  running.Type = "backup";
  running.PercentDone = 0.425;
  running.BytesDone = 4250;
  running.TotalBytes = 10000;
  running.SecondsLeft = 12;
  running.CurrentFiles = {"/srv/a.txt", "/srv/b.txt"};
  running.ReadBytesPerSec = 2048;
  running.WriteBytesPerSec = 1024;
  running.StartedAt = Time::Unix(1765800000);
  // Carries only an id, an item and a type, to show what an almost empty progress becomes: numbers
  // are sent as 0 and the unset start as "", while "currentFile", "readBps" and "writeBps" are
  // left out.
  model::Progress bare;
  bare.JobID = "j-2";
  bare.ItemID = Uuid::NewRandom().String();  // no such item
  bare.Type = "check";
  api.Answer("ActiveJobs", std::vector<model::Progress>{running, bare});
  api.Answer("Busy", true);
  // Covers the cases of the merge: g-2 and g-3 are new, the entry without an id is dropped, and
  // g-1 is already in the sync's own list below with a different text, which wins. The expected
  // order is therefore g-1, g-2, g-3.
  api.Answer("VaultDrift", std::vector<engine::VaultDriftError>{{.ID = "g-2", .Name = "Zweig", .Error = "Passwort falsch"},
                                                                 {.ID = "", .Name = "lokal", .Error = "ohne globale Id"},
                                                                 {.ID = "g-1", .Name = "Zentrale", .Error = "Ordner fehlt"},
                                                                 {.ID = "g-3", .Name = "Dritte", .Error = "offline"}});
  GlobalVaultErrors errors;
  errors.Set({{.ID = "g-1", .Name = "Zentrale", .Error = "anlegen fehlgeschlagen"}});
  const HostFacts facts;
  // The empty next_run and now callbacks are deliberate: Snapshot must cope without them.
  ReportSources src{.facts = facts,
                    .public_address = nullptr,
                    .vault_errors = &errors,
                    .next_run = {},
                    .now = {},
                    .local_ipv4 = [] { return std::string(); }};
  const std::string json = EncodeJson(Snapshot(api, src));
  // The percentage passes through as the fraction 0.425, and of the two current files only the
  // first is sent.
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"("activeJobs":[)"
                        R"({"jobId":"j-1","itemName":"Web","type":"backup","percent":0.425,"bytesDone":4250,"totalBytes":10000,)"
                        R"("secondsLeft":12,"startedAt":"2025-12-15T12:00:00Z","currentFile":"/srv/a.txt","readBps":2048,"writeBps":1024},)"
                        R"({"jobId":"j-2","itemName":"","type":"check","percent":0,"bytesDone":0,"totalBytes":0,"secondsLeft":0,"startedAt":""}],)"))
      << json;
  EXPECT_THAT(json, ::testing::HasSubstr(R"("busy":true)"));
  EXPECT_THAT(json, ::testing::EndsWith(
                        R"("globalVaultErrors":[{"id":"g-1","name":"Zentrale","error":"anlegen fehlgeschlagen"},)"
                        R"({"id":"g-2","name":"Zweig","error":"Passwort falsch"},{"id":"g-3","name":"Dritte","error":"offline"}]})"))
      << json;

  // Without errors of its own the report lists the drift alone.
  errors.Set({});
  // src still points at errors, so the emptied list takes effect in the next snapshot. With
  // nothing listed beforehand, g-1 now appears with the drift's text and in the drift's order:
  // g-2, g-1, g-3.
  api.Answer("ActiveJobs", std::vector<model::Progress>{});
  const std::string drift_only = EncodeJson(Snapshot(api, src));
  EXPECT_THAT(drift_only, ::testing::EndsWith(
                              R"("globalVaultErrors":[{"id":"g-2","name":"Zweig","error":"Passwort falsch"},)"
                              R"({"id":"g-1","name":"Zentrale","error":"Ordner fehlt"},{"id":"g-3","name":"Dritte","error":"offline"}]})"));
  EXPECT_THAT(drift_only, ::testing::Not(::testing::HasSubstr("activeJobs")));
}

// The public address comes from the background: empty at first, then the
// echo's answer; a failed lookup keeps it, an old one starts a new lookup.
TEST(HeartbeatReport, PublicAddressFromTheBackground) {
  // The counter and the flags are atomic because the server's handlers and the background lookup
  // use them from other threads.
  std::atomic<int> asked{0};
  std::atomic<bool> broken{false};
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/ip", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content(broken ? "not an address" : " 203.0.113.7\n", "text/plain");
  });
  srv->Get("/v6", [&](const httplib::Request&, httplib::Response& res) { res.set_content("::1", "text/plain"); });
  auto started = testkit::HttpTestServer::Start(std::move(srv));
  ASSERT_TRUE(started);
  const std::string base = "http://127.0.0.1:" + std::to_string((*started)->port());
  std::atomic<int64_t> now{1800000000};
  // The first address answers with IPv6 text and the second refuses the connection, so a lookup
  // succeeds only by moving on to the third. That one is also the only one counted, so asked grows
  // by one per lookup. Its answer has surrounding whitespace that must be trimmed.
  PublicAddress pub({base + "/v6", "http://127.0.0.1:1/refused", base + "/ip"}, [&] { return Time::Unix(now); });
  EXPECT_EQ(pub.Get(), "");
  pub.WaitIdle();
  EXPECT_EQ(pub.Get(), "203.0.113.7");
  EXPECT_EQ(asked.load(), 1);
  // After 29 minutes the address is still fresh and no lookup starts. Two more make it 31, which
  // is too old: Get returns the known address at once and asks again behind it.
  now += 29 * 60;
  EXPECT_EQ(pub.Get(), "203.0.113.7");
  pub.WaitIdle();
  EXPECT_EQ(asked.load(), 1);
  broken = true;
  now += 2 * 60;
  EXPECT_EQ(pub.Get(), "203.0.113.7");
  pub.WaitIdle();
  EXPECT_EQ(asked.load(), 2);
  // The failed lookup didn't renew the address's age, so this call starts another one without the
  // clock moving.
  EXPECT_EQ(pub.Get(), "203.0.113.7");  // kept, and asked again
  pub.WaitIdle();
  EXPECT_EQ(asked.load(), 3);
}

// True when this process may change its root directory (CAP_SYS_CHROOT).
bool MayChangeRoot() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "CapEff:") {
      std::string hex;
      status >> hex;
      // CapEff is a hexadecimal mask in which CAP_SYS_CHROOT is bit 18: 0000000000040000 shifted
      // right by 18 gives 1.
      return (std::stoull(hex, nullptr, 16) >> 18) & 1;
    }
    // Skips the rest of the line so that the next word read is a field name again; key merely
    // serves as scratch space here.
    std::getline(status, key);
  }
  return false;
}

// This process's root moved to a folder for as long as it lives, then put
// back (with the working folder). Nothing is mounted: it works where "/"
// is no mount point (a chroot, as package builders use), and nothing can
// reach the machine's own mounts.
class ScopedRoot {
 public:
  // Both handles are opened before the root moves, since afterwards no path leads back to the old
  // one. The constructor reports failure through error(), which callers must check before relying
  // on the new root.
  explicit ScopedRoot(const std::string& dir)
      : old_root_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), old_cwd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (old_root_ < 0 || old_cwd_ < 0) {
      error_ = std::string("open: ") + std::strerror(errno);
    } else if (::chroot(dir.c_str()) != 0) {
      error_ = "chroot " + dir + ": " + std::strerror(errno);
    } else {
      entered_ = true;
    }
  }
  ~ScopedRoot() {
    if (entered_) {
      // The order matters: chroot(".") takes the working folder as the new root, so the process
      // must first stand in the old root. Only then can it return to its former folder.
      EXPECT_EQ(::fchdir(old_root_), 0) << std::strerror(errno);
      EXPECT_EQ(::chroot("."), 0) << std::strerror(errno);
      EXPECT_EQ(::fchdir(old_cwd_), 0) << std::strerror(errno);
    }
    if (old_root_ >= 0) ::close(old_root_);
    if (old_cwd_ >= 0) ::close(old_cwd_);
  }
  // A copy would restore the root and close the descriptors a second time.
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  // Empty once the root has moved.
  const std::string& error() const { return error_; }

 private:
  int old_root_;
  int old_cwd_;
  bool entered_ = false;
  std::string error_;
};

// On a machine that prefers IPv6 an echo service sees the caller's IPv6
// address; the lookup asks over IPv4 only, so it learns the IPv4 one. The
// child looks up from a root of its own whose hosts file names the echo
// service's host with ::1 first and 127.0.0.1 second, and the service
// listens on both, on one port.
TEST(HeartbeatReport, PublicAddressOverIPv4Child) {
  // Without the variable set by the parent test there is no prepared root, so an ordinary run of
  // all tests skips this one.
  const char* root = testkit::ChildEnv("CORVID_TEST_HOSTS_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs as a child of PublicAddressIsAskedForOverIPv4";
  testkit::ScopedNoProxy no_proxy;

  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  };
  auto v4 = std::make_unique<httplib::Server>();
  v4->Get("/ip", echo);
  auto started = testkit::HttpTestServer::Start(std::move(v4));
  ASSERT_TRUE(started);
  const std::string port = std::to_string((*started)->port());
  auto v6 = std::make_unique<httplib::Server>();
  v6->Get("/ip", echo);
  // The address looked up contains a single port, so the IPv6 server has to take the very port the
  // IPv4 server was given.
  ASSERT_TRUE(v6->bind_to_port("::1", (*started)->port())) << "port " << port << " taken on ::1";
  std::thread serving([&] { v6->listen_after_bind(); });
  // Asked over IPv6 the service answers with the IPv6 address (which also
  // shows that it serves before it is stopped again).
  httplib::Client direct("http://[::1]:" + port);
  auto reply = direct.Get("/ip");
  // Ends the serving thread on every way out, including a failed ASSERT below, because destroying
  // a thread that is still joinable terminates the process. Declared after the server and the
  // thread, it is destroyed before them.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{*v6, serving};
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  ASSERT_EQ(reply->body, "::1");

  std::string found;
  {
    // The inner scope puts the real root back before the result is compared. The echo returns the
    // caller's address, so a connection over ::1 would have yielded "::1".
    ScopedRoot in_root(root);
    ASSERT_EQ(in_root.error(), "");
    found = LookupPublicIP(Context::Background(), {"http://echo.test:" + port + "/ip"});
  }
  EXPECT_EQ(found, "127.0.0.1");
}

TEST(HeartbeatReport, PublicAddressIsAskedForOverIPv4) {
  if (!MayChangeRoot()) GTEST_SKIP() << "the lookup runs under a root of its own: needs CAP_SYS_CHROOT";
  testkit::TempDir dir;
  ASSERT_TRUE(sys::MkdirAll(dir / "etc", 0755));
  ASSERT_TRUE(sys::WriteFile(dir / "etc/hosts", "::1 echo.test\n127.0.0.1 echo.test localhost\n", 0644));
  // Restricts name lookups to the hosts file, so echo.test is never asked of a DNS server.
  ASSERT_TRUE(sys::WriteFile(dir / "etc/nsswitch.conf", "hosts: files\n", 0644));
  const pid_t pid = testkit::SpawnSelf("HeartbeatReport.PublicAddressOverIPv4Child",
                                       {"CORVID_TEST_HOSTS_ROOT=" + dir.path()});
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting also keeps the folder alive until the child is done with it, since dir is removed when
  // this test ends.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(HeartbeatReport, HostFacts) {
  testkit::TempDir root;
  EXPECT_FALSE(DetectSynology(root.path()));
  ASSERT_TRUE(sys::MkdirAll(root / "usr/syno/bin", 0755));
  // An empty file is enough: its presence under the given root decides, not its content.
  ASSERT_TRUE(sys::WriteFile(root / "usr/syno/bin/synopkg", ""));
  EXPECT_TRUE(DetectSynology(root.path()));
  const std::string ip = LocalIPv4("127.0.0.1");
  EXPECT_EQ(ip, "127.0.0.1");  // the route to this machine leaves from loopback
}

}  // namespace
}  // namespace corvid::mgmtagent
