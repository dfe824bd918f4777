// How the console ends after Ctrl-C, SIGTERM or a closing terminal: within
// a second, or within its children's grace where they do not answer, with
// every row it started ended and no child left, whatever its jobs wait on
// (a vault that hangs, a silent mail server, a pipe a grandchild holds, a
// standard error nobody reads); a second Ctrl-C or SIGTERM ends it at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "history/history.h"
#include "restic/client.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/clikit/consolehome.h"
#include "testing/clikit/launch.h"
#include "testing/clikit/run.h"
#include "testing/enginekit/enginekit.h"
#include "testing/noise.h"
#include "testing/restic_key.h"
#include "testing/restic_support.h"
#include "testing/scripted_server.h"
#include "testing/smtp/aiosmtpd.h"
#include "testing/stoppable_mount.h"

namespace corvid::cli {
namespace {

using namespace std::chrono_literals;
using testkit::AnyWithStatus;
using testkit::ConsoleHome;
using testkit::ErrorLines;
using testkit::ResticOn;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Steady = std::chrono::steady_clock;

// The restic that a real console's grace is counted for (restic::Options).
constexpr auto kResticGrace = 10s;

// Files that keep restic busy for a while: read anew at every backup, as
// their times change before each.
class BusySource {
 public:
  explicit BusySource(const std::string& dir) : dir_(dir) {
    testkit::MustOk(sys::MkdirAll(dir, 0755), "mkdir");
    // Bytes of its own: where the shared repository already holds them (an
    // earlier test's last backup), restic only reads and hashes them, and
    // on a fast machine the console can be done before the test sees its
    // backup under way.
    std::random_device random;
    const uint64_t seed = (uint64_t{random()} << 32 | random()) << 6;
    for (int i = 0; i < 32; ++i) {
      files_.push_back(dir + Sprintf("/f%d.bin", i));
      testkit::MustOk(sys::WriteFile(files_.back(), testkit::Noise(2u << 20, seed + static_cast<uint64_t>(i))), "write");
    }
  }
  const std::string& dir() const { return dir_; }
  void Touch() {
    for (const std::string& f : files_) ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0);
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The locks of a local repository: files named by 64 hexadecimal digits
// (a restic killed while it wrote one leaves a temporary file, which is
// none).
std::set<std::string> locksOf(const std::string& location) {
  std::set<std::string> out;
  auto entries = sys::ReadDir(location + "/locks");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.size() == 64 && e.name.find_first_not_of("0123456789abcdef") == std::string::npos) out.insert(e.name);
  }
  return out;
}

// Waits until the item's backup is under way in the console pid: its row
// running, restic at work on the repository (its environment names
// `restic_location`) and holding its lock (in `locks_location`, the same
// folder unless a mount lies between), one that is not among the locks
// `earlier` ones left.
bool waitUnderWay(ConsoleHome& home, const std::string& item, pid_t pid, const std::string& restic_location,
                  const std::string& locks_location, const std::set<std::string>& earlier = {}) {
  auto underWay = [&] {
    if (!AnyWithStatus(home.Rows(item), "running") || ResticOn(restic_location).empty()) return false;
    const std::set<std::string> now = locksOf(locks_location);
    return std::any_of(now.begin(), now.end(), [&](const std::string& l) { return earlier.count(l) == 0; });
  };
  const auto limit = Steady::now() + 60s;
  while (!underWay() && Steady::now() < limit && !testkit::ExitsWithin(pid, 5ms)) {
  }
  return underWay();
}

// The time left until `since` + `span`, at least 0.
std::chrono::milliseconds leftOf(Steady::time_point since, Steady::duration span) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(since + span - Steady::now()), 0ms);
}

// Every row of the item ended, as an end by a signal leaves it.
void expectNoneOpen(const std::vector<model::JobRecord>& rows, size_t count) {
  EXPECT_EQ(rows.size(), count);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.Status == "cancelled" || r.Status == "success") << r.ID << ": " << r.Status << " " << r.Error;
    if (r.Status == "cancelled") {
      EXPECT_EQ(r.Error, "cancelled") << r.ID;
    }
  }
}

// The next backup of the item succeeds and clears the locks that a killed
// restic left in the repository's folder `locks_location`.
void expectTheNextBackupClearsTheLocks(ConsoleHome& home, const std::string& item, const std::string& locks_location) {
  const testkit::CliResult next = home.cli().Exec({"backup", item});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(locksOf(locks_location), IsEmpty());
}

// Waits until no restic that worked on the repository is left: none runs
// there, and each one seen (`seen`, or on the way) has left the process
// table. A killed restic's orphan stays there until init reaps it, which a
// busy machine's init may put off for seconds, and restic takes the lock of
// a process that is still there for a live one's. One SIGKILLed in a hung
// mount ends once the mount answers. Whether none is left.
bool waitNoRestic(const std::string& location, std::vector<pid_t> seen = {}) {
  auto noneLeft = [&] {
    for (const pid_t p : ResticOn(location)) {
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
    return std::all_of(seen.begin(), seen.end(), [](pid_t p) { return ::kill(p, 0) != 0 && errno == ESRCH; });
  };
  const auto limit = Steady::now() + 60s;
  while (!noneLeft() && Steady::now() < limit) std::this_thread::sleep_for(20ms);
  return noneLeft();
}

// A second Ctrl-C, or a SIGTERM as a supervisor or `timeout` sends, while
// the console winds down after the first ends it at once: within a second
// of the second (the first alone would give restic its grace), with status 1 and the cancellation's one line, every row
// it started written "cancelled" (or its success kept) and restic killed.
// A lock that restic had no time to remove is cleared by the next job on
// that vault.
TEST(ConsoleEnd, ASecondSignalWhileItWindsDownLeavesNoJobOpen) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  const struct {
    const char* name;
    int signal;
  } seconds[] = {{"a second Ctrl-C", SIGINT}, {"a SIGTERM", SIGTERM}};
  std::string last_item;
  for (const int gap_ms : {0, 10, 50, 100, 200, 400}) {
    for (const auto& second : seconds) {
      SCOPED_TRACE(Sprintf("%s %d ms after the first", second.name, gap_ms));
      big.Touch();
      const std::set<std::string> left_before = locksOf(location);
      const std::string item = last_item = home.Item(Sprintf("Zweimal %d %d", gap_ms, second.signal), {big.dir()});
      StringWriter out, err;
      auto p = home.cli().Start({"submit", item, "2"}, sys::Command{.stdout_writer = &out, .stderr_writer = &err});
      ASSERT_TRUE(p) << p.error().message();
      const pid_t pid = (*p)->pid();
      ASSERT_TRUE(waitUnderWay(home, item, pid, location, location, left_before)) << "no backup: " << err.str();
      const std::vector<pid_t> restics = ResticOn(location);
      ASSERT_EQ(::kill(pid, SIGINT), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      ASSERT_EQ(::kill(pid, second.signal), 0);  // an ended console stays a zombie until Wait
      const auto again = Steady::now();
      EXPECT_TRUE(testkit::ExitsWithin(pid, leftOf(again, 1s))) << "still running a second after the second signal";
      auto status = (*p)->Wait();
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(status->String(), "exit status 1") << err.str();
      EXPECT_EQ(ErrorLines(err.str()), std::vector<std::string>{"error: context canceled"}) << err.str();
      expectNoneOpen(home.Rows(item), 2);
      const std::vector<pid_t> left_running = ResticOn(location);
      EXPECT_THAT(left_running, IsEmpty()) << "restic outlived the console";
      for (const pid_t left : left_running) ::kill(left, SIGKILL);
      // What the restic of the run before left, this run's job cleared.
      for (const std::string& lock : left_before) EXPECT_EQ(locksOf(location).count(lock), 0u) << lock;
      EXPECT_TRUE(waitNoRestic(location, restics)) << "the killed restic stays on the machine";
    }
  }
  // And the last one's, the next job.
  expectTheNextBackupClearsTheLocks(home, last_item, location);
}

// A console ended outright, by SIGKILL (the OOM killer, `kill -9`) or by
// Ctrl-\ (SIGQUIT, which stays the hard quit), writes nothing more: its
// running and queued rows stayed so through every later command, on a
// home that no agent serves. The next command ends them as interrupted;
// the rows of a console that still runs are left alone meanwhile.
TEST(ConsoleEnd, TheRowsOfAConsoleEndedOutrightEndAtTheNextCommand) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  // A core that Ctrl-\ may leave is written there, and goes with the home.
  const std::string wd = home.Join("wd");
  ASSERT_TRUE(sys::MkdirAll(wd, 0700));
  std::string item;
  for (const int sig : {SIGKILL, SIGQUIT}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGQUIT");
    big.Touch();
    const std::set<std::string> left_before = locksOf(location);
    item = home.Item(Sprintf("Hart beendet %d", sig), {big.dir()});
    auto console = home.cli().Launch({"submit", item, "2"}, testkit::LaunchIO{.dir = wd});
    ASSERT_TRUE(console) << console.error().message();
    ASSERT_TRUE(waitUnderWay(home, item, console->pid(), location, location, left_before)) << "no backup";
    {
      SCOPED_TRACE("while it runs");
      const testkit::CliResult other = home.cli().Exec({"history"});
      EXPECT_EQ(other.status, 0) << other.err;
      const auto rows = home.Rows(item);
      EXPECT_TRUE(AnyWithStatus(rows, "running"));
      EXPECT_TRUE(AnyWithStatus(rows, "queued"));
    }
    ASSERT_EQ(::kill(console->pid(), sig), 0);
    (void)console->Wait();
    // restic, in a process group of its own, outlives a console ended so;
    // killed here, it leaves its lock, which restic takes for a live one's
    // while its orphaned process is not reaped. The repository is the
    // other tests' too: the lock goes with it.
    const std::vector<pid_t> left = ResticOn(location);
    for (const pid_t p : left) ::kill(p, SIGKILL);
    EXPECT_TRUE(waitNoRestic(location, left));
    for (const std::string& lock : locksOf(location)) {
      if (left_before.count(lock) == 0) ::unlink((location + "/locks/" + lock).c_str());
    }
    const testkit::CliResult next = home.cli().Exec({"history"});
    EXPECT_EQ(next.status, 0) << next.err;
    const auto rows = home.Rows(item);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(r.Status, "error") << r.ID;
      EXPECT_EQ(r.Error, "interrupted (application terminated)") << r.ID;
    }
  }
  // A backup after them runs as usual.
  big.Touch();
  const testkit::CliResult after = home.cli().Exec({"backup", item});
  EXPECT_EQ(after.status, 0) << after.err;
}

// The agent starts on the home while a console runs its backups there: its
// start ends the rows that processes left unfinished, but not those of a
// console it sees running. It marked them interrupted, and the console
// took that for the end of its jobs: it said "alle Jobs fertig." and ended
// with status 0 while its backups ran on, which its end then cancelled.
TEST(ConsoleEnd, TheAgentsStartLeavesTheRowsOfAConsoleThatRuns) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  const std::string item = home.Item("Neben dem Dienst", {big.dir()});
  StringWriter out, err;
  auto p = home.cli().Start({"submit", item, "2"}, sys::Command{.stdout_writer = &out, .stderr_writer = &err});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(waitUnderWay(home, item, (*p)->pid(), location, location, locksOf(location))) << "no backup: "
                                                                                          << err.str();
  {
    const config::Paths& paths = home.home().paths();
    auto agent = history::Store::Open(paths.DataDir + "/history.db", paths.LogDir);
    ASSERT_TRUE(agent) << agent.error().message();
  }
  auto status = (*p)->Wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->String(), "exit status 0") << err.str();
  const auto rows = home.Rows(item);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.Status, "success") << r.ID << ": " << r.Error;
}

// The home's data folder (history, logs, restic's cache) lies on a share
// that hangs while a backup runs, and the operator presses Ctrl-C: the
// console ends within restic's grace, as bounded, but cannot write its
// rows there. Once the share answers again, the next command ends them
// as interrupted instead of leaving them "running" and "queued".
TEST(ConsoleEnd, RowsAHungHomeKeptFromBeingWrittenEndAtTheNextCommand) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  const std::string item = home.Item("Auf dem haengenden Heim", {big.dir()});
  const std::string data = home.home().paths().DataDir;
  const std::string db = data + "/history.db";
  // From here on the history is read only through the mount, as the
  // console reads it: the test's own connection goes.
  (void)home.hist().Close();
  auto mount = testkit::StoppableMount::Start(data, data);
  if (!mount) GTEST_SKIP() << "no FUSE mount here: " << mount.error().message();
  auto statuses = [&] {
    auto out = sys::RunCapture(
        Context::Background(),
        sys::Command{.path = "/usr/bin/sqlite3",
                     .args = {db, "SELECT status || ':' || ifnull(error, '') FROM jobs WHERE item_id='" + item +
                                      "' ORDER BY status"}});
    return out && out->status.ok() ? out->out : std::string();
  };
  testkit::TempDir errs("corvid-console-err-");
  const std::string err_path = errs / "stderr";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  auto console = home.cli().Launch({"submit", item, "2"}, testkit::LaunchIO{.err = err_fd});
  ::close(err_fd);
  ASSERT_TRUE(console) << console.error().message();
  const auto limit = Steady::now() + 60s;
  while ((statuses() != "queued:\nrunning:\n" || ResticOn(location).empty()) && Steady::now() < limit &&
         !console->ExitsWithin(5ms)) {
  }
  ASSERT_EQ(statuses(), "queued:\nrunning:\n");
  (*mount)->StopBetweenRequests();
  const auto first = Steady::now();
  ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
  EXPECT_TRUE(console->ExitsWithin(leftOf(first, kResticGrace + 2s))) << "still running after restic's grace";
  (*mount)->Resume();
  EXPECT_EQ(console->Wait(), 1);
  // Its rows could not be written, but it says why it ended.
  auto said = sys::ReadFile(err_path);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(ErrorLines(*said), std::vector<std::string>{"error: context canceled"}) << *said;
  EXPECT_TRUE(waitNoRestic(location));
  const testkit::CliResult next = home.cli().Exec({"history"});
  EXPECT_EQ(next.status, 0) << next.err;
  // Ended by the next command: the console could write nothing there.
  const std::string after = statuses();
  EXPECT_THAT(after, Not(HasSubstr("running:"))) << after;
  EXPECT_THAT(after, Not(HasSubstr("queued:"))) << after;
  EXPECT_EQ(after, "error:interrupted (application terminated)\nerror:interrupted (application terminated)\n");
}

// The terminal closes (its window, `script` killed, an ssh session that
// drops, `tmux kill-session`): the console ends as SIGTERM ends it, also
// when the shell tells it the hangup a second time. restic gets its
// SIGTERM and removes its lock, the rows end "cancelled", status 1, within
// a second. Started under nohup, it outlives its terminal as asked.
TEST(ConsoleEnd, AClosingTerminalEndsItAsSigtermDoes) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  for (const bool told_twice : {false, true}) {
    SCOPED_TRACE(told_twice ? "the hangup told twice" : "the hangup");
    big.Touch();
    auto terminal = testkit::Terminal::Open();
    ASSERT_TRUE(terminal) << terminal.error().message();
    const std::string item = home.Item(told_twice ? "Zweimal aufgelegt" : "Aufgelegt", {big.dir()});
    const std::set<std::string> earlier = locksOf(location);
    auto console = home.cli().Launch({"submit", item, "2"}, {.terminal = (*terminal)->device()});
    ASSERT_TRUE(console) << console.error().message();
    ASSERT_TRUE(waitUnderWay(home, item, console->pid(), location, location, earlier)) << (*terminal)->text();
    const auto closed = Steady::now();
    (*terminal)->Close();
    if (told_twice) ::kill(console->pid(), SIGHUP);
    EXPECT_TRUE(console->ExitsWithin(leftOf(closed, 1s))) << "still running a second after the terminal closed";
    EXPECT_EQ(console->Wait(), 1);
    expectNoneOpen(home.Rows(item), 2);
    EXPECT_TRUE(AnyWithStatus(home.Rows(item), "cancelled"));
    EXPECT_THAT(ResticOn(location), IsEmpty()) << "restic outlived the console";
    EXPECT_THAT(locksOf(location), IsEmpty()) << "restic left its lock";
  }

  SCOPED_TRACE("under nohup");
  auto nohup = sys::LookPath("nohup");
  ASSERT_TRUE(nohup) << nohup.error().message();
  auto terminal = testkit::Terminal::Open();
  ASSERT_TRUE(terminal) << terminal.error().message();
  const std::string item = home.Item("Ohne Auflegen");
  auto console = home.cli().Launch(
      {"submit", item, "1"}, {.terminal = (*terminal)->device(), .through = {*nohup}, .dir = home.Join("")});
  ASSERT_TRUE(console) << console.error().message();
  ASSERT_TRUE(home.WaitRows(item, [](const auto& rows) { return !rows.empty(); }, 60s));
  (*terminal)->Close();
  EXPECT_TRUE(console->ExitsWithin(120s));
  EXPECT_EQ(console->Wait(), 0) << sys::ReadFile(home.Join("nohup.out")).value_or("");
  const auto rows = home.Rows(item);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "success") << rows[0].Error;
}

// A notification mail to a server that takes the connection and never
// answers: Ctrl-C gives it up, with a line that says so, and ends the
// console within a second; it did not go out, so the status is 1. With no
// signal, the mail to a server that answers goes out before the console
// ends.
TEST(ConsoleEnd, ANotificationStillBeingSentIsGivenUpByCtrlC) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  auto mailTo = [&](int port) {
    home.home().Settings([port](model::Settings& s) {
      s.Email.Enabled = true;
      s.Email.Host = "127.0.0.1";
      s.Email.Port = port;
      s.Email.From = "konsole@example.org";
      s.Email.To = "admin@example.org";
      s.Email.OnLevel = "all";
    });
  };
  {
    SCOPED_TRACE("a server that never answers");
    auto silent = testkit::SilentListener::Start();
    ASSERT_TRUE(silent) << silent.error().message();
    mailTo((*silent)->port());
    const std::string item = home.Item("Gemeldet");
    StringWriter out, err;
    auto p = home.cli().Start({"backup", item}, sys::Command{.stdout_writer = &out, .stderr_writer = &err});
    ASSERT_TRUE(p) << p.error().message();
    // The backup has ended and its mail waits for the server's greeting.
    ASSERT_TRUE((*silent)->WaitDialled(60s)) << err.str();
    EXPECT_FALSE(testkit::ExitsWithin((*p)->pid(), 0ms));
    const auto first = Steady::now();
    ASSERT_EQ(::kill((*p)->pid(), SIGINT), 0);
    EXPECT_TRUE(testkit::ExitsWithin((*p)->pid(), leftOf(first, 1s))) << "still running a second after Ctrl-C";
    (*p)->Terminate();
    auto status = (*p)->Wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->String(), "exit status 1") << err.str();
    const auto rows = home.Rows(item);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "success") << rows[0].Error;
    EXPECT_THAT(err.str(), HasSubstr(" WARN job notification e-mail given up job=" + rows[0].ID + " "));
    EXPECT_EQ(ErrorLines(err.str()), std::vector<std::string>{"error: context canceled"}) << err.str();
  }
  if (!testkit::Aiosmtpd::Available()) GTEST_SKIP() << "python3 with aiosmtpd missing";
  SCOPED_TRACE("a server that answers, no signal");
  testkit::Aiosmtpd smtp;
  ASSERT_TRUE(smtp.Start()) << smtp.log();
  mailTo(smtp.port());
  const std::string item = home.Item("Zugestellt");
  const testkit::CliResult r = home.cli().Exec({"backup", item});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto messages = smtp.Messages();
  ASSERT_EQ(messages.size(), 1u) << smtp.log();
  EXPECT_THAT(testkit::Aiosmtpd::RawData(messages[0]), HasSubstr("Zugestellt"));
}

// The vault lies on a share that hangs (its FUSE daemon stopped, as a NAS
// hangs). Ctrl-C ends the console within a second where only its own
// thread waits on the share, and within restic's grace where restic is
// stuck in it; a second Ctrl-C ends it within a second. Every row ends
// "cancelled". When the share answers again, the next backup clears the
// lock that restic could not remove.
TEST(ConsoleEnd, AVaultThatHangsHoldsItNoLongerThanResticsGrace) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string under = home.Join("nas");
  const std::string share = home.Join("share");
  ASSERT_TRUE(sys::MkdirAll(under, 0700));
  ASSERT_TRUE(sys::MkdirAll(share, 0700));
  auto mount = testkit::StoppableMount::Start(under, share);
  if (!mount) GTEST_SKIP() << "no FUSE mount here: " << mount.error().message();
  model::Vault vault = home.home().LocalVault("NAS", share, "korrekt-pferd-batterie");
  vault.Initialized = true;
  const std::string location = share + "/repos/" + vault.ID.String();
  const std::string locks = under + "/repos/" + vault.ID.String();
  {
    ASSERT_TRUE(sys::MkdirAll(location, 0700));
    auto client = restic::NewClient("", home.Join("cache"));
    ASSERT_TRUE(client) << client.error().message();
    restic::Repo repo;
    repo.Location = location;
    repo.Password = "korrekt-pferd-batterie";
    ASSERT_TRUE(client->Init(Context::Background(), repo));
    ASSERT_TRUE(testkit::UseQuickResticKey(location, "korrekt-pferd-batterie"));
  }
  home.home().Put(vault);
  BusySource big(home.Join("gross"));
  const std::string item = home.Item("Auf dem NAS", {big.dir()}, vault.ID);

  {
    SCOPED_TRACE("the share hangs before the backup reaches it");
    (*mount)->Stop();
    auto console = home.cli().Launch({"backup", item}, {});
    ASSERT_TRUE(console) << console.error().message();
    ASSERT_TRUE(home.WaitRows(item, [](const auto& rows) { return AnyWithStatus(rows, "running"); }, 60s));
    const auto first = Steady::now();
    ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
    EXPECT_TRUE(console->ExitsWithin(leftOf(first, 1s))) << "still running a second after Ctrl-C";
    // (One that has not ended waits on the share.)
    (*mount)->Resume();
    EXPECT_EQ(console->Wait(), 1);
    expectNoneOpen(home.Rows(item), 1);
  }
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "the share hangs under restic, Ctrl-C twice" : "the share hangs under restic");
    big.Touch();
    const size_t before = home.Rows(item).size();
    const std::set<std::string> earlier = locksOf(locks);
    auto console = home.cli().Launch({"submit", item, "1"}, {});
    ASSERT_TRUE(console) << console.error().message();
    ASSERT_TRUE(waitUnderWay(home, item, console->pid(), location, locks, earlier));
    const std::vector<pid_t> restics = ResticOn(location);
    (*mount)->Stop();
    const auto first = Steady::now();
    ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
    if (twice) {
      std::this_thread::sleep_for(1s);
      const auto second = Steady::now();
      ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
      EXPECT_TRUE(console->ExitsWithin(leftOf(second, 1s))) << "still running a second after the second Ctrl-C";
    } else {
      EXPECT_TRUE(console->ExitsWithin(leftOf(first, kResticGrace + 1s))) << "still running after restic's grace";
    }
    (*mount)->Resume();
    EXPECT_EQ(console->Wait(), 1);
    const auto rows = home.Rows(item);
    expectNoneOpen(rows, before + 1);
    EXPECT_EQ(rows.front().Status, "cancelled");
    EXPECT_TRUE(waitNoRestic(location, restics)) << "restic outlived the share's hang";
  }
  SCOPED_TRACE("the share answers again");
  big.Touch();
  expectTheNextBackupClearsTheLocks(home, item, locks);
}

// restic's stand-in leaves a child of its own (in a session of its own)
// that holds restic's output open and writes nothing. restic answers
// SIGTERM and removes its lock; the console ends within a second of Ctrl-C
// and writes its rows "cancelled", though its output never ends.
TEST(ConsoleEnd, APipeAGrandchildHoldsDoesNotHoldTheEnd) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  const std::string holder_pid = home.Join("holder.pid");
  const std::string stand_in = home.Join("restic");
  ASSERT_TRUE(sys::WriteFile(stand_in,
                             "#!/bin/sh\n"
                             "case \" $* \" in *\" backup \"*)\n"
                             "  setsid env -i sleep 3600 &\n"
                             "  echo $! > '" + holder_pid + "';;\n"
                             "esac\n"
                             "exec '" + testkit::RealResticPath() + "' \"$@\"\n",
                             0755));
  home.home().Settings([&](model::Settings& s) { s.ResticPath = stand_in; });
  struct KillHolder {
    std::string pidfile;
    ~KillHolder() {
      const int pid = std::atoi(sys::ReadFile(pidfile).value_or("0").c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_holder{holder_pid};
  BusySource big(home.Join("gross"));
  big.Touch();
  const std::string item = home.Item("Festgehalten", {big.dir()});
  const std::set<std::string> earlier = locksOf(location);
  StringWriter out, err;
  auto p = home.cli().Start({"submit", item, "2"}, sys::Command{.stdout_writer = &out, .stderr_writer = &err});
  ASSERT_TRUE(p) << p.error().message();
  const pid_t pid = (*p)->pid();
  if (!waitUnderWay(home, item, pid, location, location, earlier)) {
    // What the jobs came to tells a console that finished them from one
    // whose restic failed at once.
    for (const auto& r : home.Rows(item)) ADD_FAILURE() << r.ID << ": " << r.Status << " " << r.Error;
    FAIL() << "no backup seen under way; the console wrote: " << out.str() << err.str();
  }
  ASSERT_TRUE(sys::PathExists(holder_pid));
  const auto first = Steady::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_TRUE(testkit::ExitsWithin(pid, leftOf(first, 1s))) << "still running a second after Ctrl-C";
  ::kill(pid, SIGKILL);
  auto status = (*p)->Wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->String(), "exit status 1");
  expectNoneOpen(home.Rows(item), 2);
  EXPECT_THAT(ResticOn(location), IsEmpty()) << "restic outlived the console";
  EXPECT_THAT(locksOf(location), IsEmpty()) << "restic left its lock";
}

// Standard error is a full pipe that nobody reads: the job that logs its
// end cannot hold the console. One Ctrl-C ends it within restic's grace,
// restic removing its lock; a Ctrl-C and a SIGTERM after it, within a
// second.
TEST(ConsoleEnd, AStandardErrorNobodyReadsDoesNotHoldTheEnd) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string location = testkit::TheSharedRepo().location;
  BusySource big(home.Join("gross"));
  for (const bool then_sigterm : {false, true}) {
    SCOPED_TRACE(then_sigterm ? "Ctrl-C, then SIGTERM" : "Ctrl-C");
    big.Touch();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(65536, 'x');
    while (::write(ends[1], fill.data(), fill.size()) > 0) {
    }
    // The console gets it as a shell gives it: blocking.
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
    const std::string item = home.Item(then_sigterm ? "Voll und TERM" : "Voll", {big.dir()});
    const std::set<std::string> earlier = locksOf(location);
    auto console = home.cli().Launch({"submit", item, "2"}, {.err = ends[1]});
    ::close(ends[1]);
    ASSERT_TRUE(console) << console.error().message();
    ASSERT_TRUE(waitUnderWay(home, item, console->pid(), location, location, earlier));
    const auto first = Steady::now();
    ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
    if (then_sigterm) {
      std::this_thread::sleep_for(100ms);
      ASSERT_EQ(::kill(console->pid(), SIGTERM), 0);
    }
    // A second signal ends it at once; after one Ctrl-C it gives restic its
    // grace to remove its lock, which a busy machine may take more than a
    // second of. A console held by the pipe would wait without end.
    EXPECT_TRUE(console->ExitsWithin(leftOf(first, then_sigterm ? 1s : kResticGrace + 1s)))
        << "still running after Ctrl-C";
    // (One that has not ended waits on the pipe.)
    ::close(ends[0]);
    EXPECT_EQ(console->Wait(), 1);
    expectNoneOpen(home.Rows(item), 2);
    EXPECT_THAT(ResticOn(location), IsEmpty()) << "restic outlived the console";
    if (!then_sigterm) {
      EXPECT_THAT(locksOf(location), IsEmpty()) << "restic left its lock";
    }
  }
}

// A command that has ended without a signal gives its last line to a
// standard error that nobody reads and that fills: Ctrl-C still ends the
// console at once, as it ends a program that does not handle it.
TEST(ConsoleEnd, ACtrlCWhileTheLastLineWaitsForAFullStandardErrorEndsIt) {
  ConsoleHome home;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Room for 8 KiB more: the line below is longer.
  const std::string fill(::fcntl(ends[1], F_GETPIPE_SZ) - 8192, 'x');
  ASSERT_EQ(::write(ends[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  // Refused by the command itself, naming the id: its error is the
  // console's last line, written once the command has ended.
  auto console = home.cli().Launch({"backup", std::string(16384, 'a')}, {.err = ends[1]});
  ::close(ends[1]);
  ASSERT_TRUE(console) << console.error().message();
  auto queued = [&] {
    int n = 0;
    return ::ioctl(ends[0], FIONREAD, &n) == 0 ? static_cast<size_t>(n) : size_t{0};
  };
  const auto limit = Steady::now() + 30s;
  while (queued() <= fill.size() && Steady::now() < limit && !console->ExitsWithin(5ms)) {
  }
  ASSERT_GT(queued(), fill.size()) << "the last line did not begin";
  const auto sent = Steady::now();
  ASSERT_EQ(::kill(console->pid(), SIGINT), 0);
  EXPECT_TRUE(console->ExitsWithin(leftOf(sent, 1s))) << "still running a second after Ctrl-C";
  ::close(ends[0]);
  EXPECT_EQ(console->Wait(), 128 + SIGINT);
}

}  // namespace
}  // namespace corvid::cli
