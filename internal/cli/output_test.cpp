// The console's own output: a standard output that takes nothing (its
// reader gone, no room, closed) follows one rule in every command, the
// backups the console queued end with it rather than stay queued, and what
// the console writes for a person is valid UTF-8 whatever bytes the names
// and texts it shows hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/cli.h"
#include "history/history.h"
#include "json/json.h"
#include "scheduler/scheduler.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/clikit/consolehome.h"
#include "testing/clikit/run.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/exits.h"
#include "testing/restic_support.h"

namespace corvid::cli {
namespace {

using namespace std::chrono_literals;
using testkit::AnyWithStatus;
using testkit::CliProgram;
using testkit::CliResult;
using testkit::ConsoleHome;
using testkit::DeadOutput;
using testkit::ErrorLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first match group of re in text (empty when none).
std::string grab(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

std::string mustRun(CliProgram& cli, const Words& args) {
  const CliResult r = cli.Main(args);
  EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << ": " << r.err;
  return r.out;
}

// Every command that prints on standard output in this build (the
// diagnostic commands of live volumes and disks print only where the
// platform has them), each with a standard output that takes nothing:
// - its reader gone (`… | head`, head ended): the program ends at once and
//   quietly, as a program ended by SIGPIPE (the shell's 141), never with
//   status 0, and nothing at all on standard error, also from the jobs
//   that end with it; commands that would go on for long (the foreground
//   scheduler, a wait, the queue commands) end at once too;
// - no room (/dev/full) or closed (`>&-`): one line on standard error
//   naming standard output and the cause, and status 1; the command goes
//   on to its own end meanwhile: those that go on until Ctrl-C are still
//   running after the line, and Ctrl-C ends them as it would have.
TEST(DeadOutput, EveryCommandThatPrintsEndsByOneRule) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  CliProgram cli;
  const std::string home = cli.home().path();
  const std::string src = home + "/quelle";
  ASSERT_TRUE(sys::MkdirAll(src + "/sub", 0700));
  ASSERT_TRUE(sys::WriteFile(src + "/a.txt", "alpha"));
  ASSERT_TRUE(sys::WriteFile(src + "/sub/b.txt", "bravo"));
  for (const std::string d : {"/repo", "/wegwerf"}) ASSERT_TRUE(sys::MkdirAll(home + d, 0700));
  const std::string vault =
      grab(mustRun(cli, {"vault", "add-local", "--name", "Tresor", "--path", home + "/repo"}), "created: (\\S+)\n");
  const std::string scratch =
      grab(mustRun(cli, {"vault", "add-local", "--name", "Wegwerf", "--path", home + "/wegwerf"}), "created: (\\S+)\n");
  const std::string item = grab(
      mustRun(cli, {"item", "add", "--name", "Dokumente", "--vault", vault, "--source", src}), "created: (\\S+)\n");
  ASSERT_FALSE(vault.empty());
  ASSERT_FALSE(scratch.empty());
  ASSERT_FALSE(item.empty());
  // One snapshot for each run of delsnap, and one that stays.
  std::vector<std::string> snaps;
  for (int i = 0; i < 4; ++i) snaps.push_back(grab(mustRun(cli, {"backup", item}), "snapshot ([0-9a-f]{8,}),"));
  ASSERT_EQ(snaps.size(), 4u);
  for (const auto& s : snaps) ASSERT_FALSE(s.empty());
  std::string job;
  {
    auto h = history::Store::OpenBeside(home + "/history.db", home + "/logs");
    ASSERT_TRUE(h) << h.error().message();
    auto rows = (*h)->List(history::Filter{.Type = "backup", .Limit = 1});
    ASSERT_TRUE(rows && !rows->empty());
    job = rows->front().ID;
    ASSERT_TRUE((*h)->Close());
  }

  const auto kAtOnce = 20s;  // for commands that would otherwise wait on
  // How a command ends where its output only failed.
  enum class Until {
    kItsEnd,
    kCtrlC,  // goes on until Ctrl-C, which ends it well
    kCtrlCAsItsError,  // goes on until Ctrl-C, which cuts it short: "context canceled"
  };
  struct Case {
    std::string name;
    std::function<Words(int run)> args;
    std::chrono::milliseconds limit = 120s;  // a reader gone
    Until until = Until::kItsEnd;
  };
  const std::string latest = snaps[3];
  const Case cases[] = {
      {"vault list", [](int) { return Words{"vault", "list"}; }},
      {"vault password", [&](int) { return Words{"vault", "password", vault}; }},
      {"vault add-local",
       [&](int run) {
         const std::string path = home + "/neu" + std::to_string(run);
         EXPECT_TRUE(sys::MkdirAll(path, 0700));
         return Words{"vault", "add-local", "--name", "Neu" + std::to_string(run), "--path", path};
       }},
      {"item add",
       [&](int run) {
         return Words{"item", "add", "--name", "Neu" + std::to_string(run), "--vault", vault, "--source", src};
       }},
      {"item list", [](int) { return Words{"item", "list"}; }},
      {"backup", [&](int) { return Words{"backup", item}; }},
      {"snapshots", [&](int) { return Words{"snapshots", item}; }},
      {"ls", [&](int) { return Words{"ls", item, latest}; }},
      {"search", [&](int) { return Words{"search", item, latest, "a"}; }},
      {"restore",
       [&](int run) {
         return Words{"restore", item, latest, "--target", home + "/ziel" + std::to_string(run)};
       }},
      {"history", [](int) { return Words{"history"}; }},
      {"log", [&](int) { return Words{"log", job}; }},
      {"logfull", [&](int) { return Words{"logfull", job}; }},
      {"maintenance", [&](int) { return Words{"maintenance", vault}; }},
      {"testvault", [&](int) { return Words{"testvault", vault}; }},
      {"retpreview", [&](int) { return Words{"retpreview", item}; }},
      {"delsnap", [&](int run) { return Words{"delsnap", item, snaps[static_cast<size_t>(run)]}; }},
      {"wipe", [&](int) { return Words{"wipe", scratch}; }},
      {"run", [](int) { return Words{"run"}; }, kAtOnce, Until::kCtrlC},
      {"submit", [&](int) { return Words{"submit", item, "1"}; }},
      {"pbscancel", [&](int) { return Words{"pbscancel", item, "600"}; }, kAtOnce, Until::kCtrlCAsItsError},
      {"volumes", [](int) { return Words{"volumes"}; }},
      {"powertest", [](int) { return Words{"powertest", "600"}; }, kAtOnce, Until::kCtrlCAsItsError},
  };
  const struct {
    DeadOutput out;
    std::string line;  // none: the reader is gone
  } outputs[] = {
      {DeadOutput::kReaderGone, ""},
      {DeadOutput::kNoRoom, "error: standard output: write: No space left on device"},
      {DeadOutput::kClosed, "error: standard output: write: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 3; ++run) {
      const auto& o = outputs[run];
      SCOPED_TRACE(c.name + ", standard output " + testkit::DeadOutputName(o.out));
      if (o.line.empty()) {
        const CliResult r = cli.ExecDead(c.args(run), o.out, c.limit);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
        EXPECT_EQ(r.err, "");
        continue;
      }
      std::vector<std::string> lines = {o.line};
      CliResult r;
      if (c.until == Until::kItsEnd) {
        r = cli.ExecDead(c.args(run), o.out, 120s);
      } else {
        auto started = cli.StartDead(c.args(run), o.out);
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_TRUE(started->WaitForErr(o.line, 60s)) << started->err();
        EXPECT_TRUE(started->Running()) << "ended by its output's failure: " << started->err();
        EXPECT_EQ(::kill(started->pid(), SIGINT), 0);
        r = started->Finish(20s);
        if (c.until == Until::kCtrlCAsItsError) lines.push_back("error: context canceled");
      }
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(ErrorLines(r.err), lines) << r.err;
    }
  }
}

// Only a reader that has gone ends a command at once. Where the output
// only fails (no room, closed), that is said once, at once, and the
// command goes on: the foreground scheduler keeps running the backups it
// submits, and a submitted backup runs to its end.
TEST(DeadOutput, AnOutputThatOnlyFailsIsSaidOnceAndTheCommandGoesOn) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  const std::string scheduled = home.Item("Geplant");
  const struct {
    DeadOutput out;
    std::string line;
  } outputs[] = {
      {DeadOutput::kNoRoom, "error: standard output: write: No space left on device"},
      {DeadOutput::kClosed, "error: standard output: write: Bad file descriptor"},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE("run, standard output " + testkit::DeadOutputName(o.out));
    home.Overdue(scheduled);
    std::set<std::string> earlier;
    for (const auto& row : home.Rows(scheduled)) earlier.insert(row.ID);
    auto run = home.cli().StartDead({"run"}, o.out);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->WaitForErr(o.line, 60s)) << run->err();
    // The backup it submitted runs to its end while nothing can be shown.
    std::optional<model::JobRecord> submitted;
    auto ended = [&](const std::vector<model::JobRecord>& rows) {
      for (const auto& row : rows) {
        if (earlier.count(row.ID) == 0 && row.Status != "queued" && row.Status != "running") submitted = row;
      }
      return submitted.has_value();
    };
    EXPECT_TRUE(home.WaitRows(scheduled, ended, 120s));
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->Status, "success") << submitted->Error;
    EXPECT_TRUE(run->Running()) << "ended by its output's failure: " << run->err();
    EXPECT_EQ(::kill(run->pid(), SIGINT), 0);
    const CliResult r = run->Finish(20s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{o.line}) << r.err;
  }

  const std::string submitted = home.Item("Eingereiht");
  const CliResult r = home.cli().ExecDead({"submit", submitted, "1"}, DeadOutput::kNoRoom, 120s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: standard output: write: No space left on device\n");
  const auto rows = home.Rows(submitted);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().Status, "success") << rows.front().Error;
}

// The backups that the console queued and did not run end before it does,
// as a cancelled one ends ("cancelled", "cancelled"): none stays "queued",
// whether the console ends by Ctrl-C, or by its reader going away (then
// quietly, the jobs it ends included). An agent's rows on the same home
// stay as they are.
TEST(ConsoleEnd, NoBackupItQueuedStaysQueued) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic >= 0.17 not installed";
  ConsoleHome home;
  model::JobRecord agents;
  agents.ID = "agent-queued";
  agents.Type = "backup";
  agents.Status = "queued";
  agents.StartedAt = Time::Now();
  ASSERT_TRUE(home.hist().Insert(agents));

  // Every row has ended: one that ran to its end before the console did
  // as a success, the others (at least the last one queued) as cancelled.
  auto ended = [](const std::vector<model::JobRecord>& rows, size_t count) {
    EXPECT_EQ(rows.size(), count);
    size_t cancelled = 0;
    for (const auto& r : rows) {
      if (r.Status == "success") continue;
      EXPECT_EQ(r.Status, "cancelled") << r.ID;
      EXPECT_EQ(r.Error, "cancelled") << r.ID;
      ++cancelled;
    }
    EXPECT_GE(cancelled, 1u);
  };

  {
    SCOPED_TRACE("submit 2, its reader gone");
    const std::string item = home.Item("Leser weg");
    const CliResult r = home.cli().ExecDead({"submit", item, "2"}, DeadOutput::kReaderGone, 60s);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(r.err, "");
    ended(home.Rows(item), 2);
  }
  {
    SCOPED_TRACE("submit 3, Ctrl-C once the first backup runs");
    const std::string item = home.Item("Abgebrochen");
    StringWriter out, err;
    auto p = home.cli().Start({"submit", item, "3"}, sys::Command{.stdout_writer = &out, .stderr_writer = &err});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(home.WaitRows(item, [](const auto& rows) { return AnyWithStatus(rows, "running"); }, 60s));
    EXPECT_EQ(::kill((*p)->pid(), SIGINT), 0);
    EXPECT_TRUE(testkit::ExitsWithin((*p)->pid(), 1s)) << "still running a second later";
    auto status = (*p)->Wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->String(), "exit status 1");
    EXPECT_EQ(ErrorLines(err.str()), std::vector<std::string>{"error: context canceled"}) << err.str();
    ended(home.Rows(item), 3);
  }
  {
    SCOPED_TRACE("run with two backups due at once, its reader gone");
    const std::string first = home.Item("Erster");
    const std::string second = home.Item("Zweiter");
    home.Overdue(first);
    home.Overdue(second);
    const CliResult r = home.cli().ExecDead({"run"}, DeadOutput::kReaderGone, 60s);
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    // Only the scheduler's own records of the backups it owed and queued,
    // as it went about it; nothing of the jobs that ended with the reader.
    const std::regex scheduler_record(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO (running missed backup|scheduled backup queued) item=\S+)");
    for (const std::string& line : base::Split(r.err, "\n")) {
      if (!line.empty()) {
        EXPECT_TRUE(std::regex_match(line, scheduler_record)) << line;
      }
    }
    auto rows = home.Rows(first);
    const auto more = home.Rows(second);
    rows.insert(rows.end(), more.begin(), more.end());
    ended(rows, 2);
  }

  const auto agent = home.Rows("");
  auto it = std::find_if(agent.begin(), agent.end(), [](const auto& r) { return r.ID == "agent-queued"; });
  ASSERT_NE(it, agent.end());
  EXPECT_EQ(it->Status, "queued");
  EXPECT_EQ(it->Error, "");
}

// Everything the console writes for a person is valid UTF-8: a byte that
// is no part of a character is shown as its escape (\x9b, as controls
// are), from the operator's words and from what is stored (history rows,
// job logs, restic's error output), and a text cut short is cut between
// characters. The item list stays JSON, with each name as it reads back
// from the configuration file.
TEST(NotUtf8, BytesThatAreNoCharacterAreShownEscaped) {
  testkit::EngineHome home;
  const std::string home_dir = sys::DirName(home.paths().ConfigFile);
  CliProgram cli(home_dir);
  // restic's part is played by fake-restic: each case chooses what its
  // backup writes to standard error.
  home.Settings([](model::Settings& s) { s.ResticPath = FAKE_RESTIC_PATH; });
  const std::string repo = home.Join("repo");
  ASSERT_TRUE(sys::MkdirAll(repo, 0700));
  model::Vault vault = home.LocalVault("Tresor", repo, "geheim-genug");
  vault.Initialized = true;
  home.Put(vault);
  const std::string src = home.Join("quelle");
  ASSERT_TRUE(sys::MkdirAll(src, 0700));
  model::ProtectedItem stored = testkit::EngineHome::FilesItem("Ablage\x80\x9b\xff", {src}, vault.ID);
  home.Put(stored);
  const std::string item = stored.ID.String();

  // A history row of the agent's, its texts as restic and the jobs gave
  // them; one error far too long for a cell.
  model::JobRecord row;
  row.ID = "job-\x9b";
  row.ItemID = item;
  row.Type = "backup";
  row.Status = "error";
  row.StartedAt = Time::Now();
  row.SnapshotID = "snap\xff";
  row.Error = "\xff";
  for (int i = 0; i < 20000; ++i) row.Error += "ä";
  row.Error += "\x80";
  ASSERT_TRUE(home.hist().Insert(row));
  ASSERT_TRUE(home.hist().Finish(row));
  std::string long_cell = "\\xff";
  for (int i = 0; i < 8191; ++i) long_cell += "ä";
  long_cell += "…";
  for (int i = 0; i < 8190; ++i) long_cell += "ä";
  long_cell += "\\x80";

  // restic's error output, cut to its last 8192 bytes: the cut falls in
  // the middle of an "ä".
  std::string cut_stderr = "x";
  while (cut_stderr.size() < 10000) cut_stderr += "ä";
  cut_stderr += "\nFatal: kaputt";
  if ((static_cast<unsigned char>(cut_stderr[cut_stderr.size() - 8192]) & 0xC0) != 0x80) cut_stderr += "!";
  ASSERT_EQ(static_cast<unsigned char>(cut_stderr[cut_stderr.size() - 8192]) & 0xC0, 0x80)
      << "the fixture must cut a character";
  // What is kept: from the next whole character on; in a cell, its line
  // feed escaped.
  const std::string restic_tail = cut_stderr.substr(cut_stderr.size() - 8192 + 1);
  std::string restic_tail_cell = restic_tail;
  restic_tail_cell.replace(restic_tail_cell.find('\n'), 1, "\\n");
  ASSERT_TRUE(sys::WriteFile(home.Join("cut.txt"), cut_stderr));
  ASSERT_TRUE(sys::WriteFile(home.Join("bytes.txt"), "Fatal: caf\xe9 \x80\x9b\xff\tEnde"));

  struct Case {
    std::string name;
    Words args;
    std::string fake_stderr;  // the file fake-restic's backup writes to standard error
    int status = 0;
    std::string out_has;
    std::string err_has;
  };
  const Case cases[] = {
      {"a vault name among the words",
       {"vault", "add-local", "--name", "A\x80" "B\x9b" "C\xff" "D", "--path", repo},
       "",
       0,
       "vault A\\x80B\\x9bC\\xffD created: ",
       ""},
      {"an item name among the words",
       {"item", "add", "--name", "I\x9b" "2", "--vault", vault.ID.String(), "--source", src},
       "",
       0,
       "item I\\x9b2 created: ",
       ""},
      {"a path among the words, in the error line",
       {"vault", "add-local", "--name", "X", "--path", "/nonexistent/\x9b\xff"},
       "",
       1,
       "",
       "/nonexistent/\\x9b\\xff"},
      {"restic's error output with such bytes, in the error line",
       {"backup", item},
       home.Join("bytes.txt"),
       1,
       "",
       "\nFatal: caf\\xe9 \\x80\\x9b\\xff\tEnde\n"},
      {"restic's error output cut in a character, in the error line",
       {"backup", item},
       home.Join("cut.txt"),
       1,
       "",
       "\n" + restic_tail + "\n"},
      {"a stored history row",
       {"history"},
       "",
       0,
       "\njob-\\x9b ",
       ""},
      {"a stored history row, its cells", {"history"}, "", 0, "snap\\xff  " + long_cell + "\n", ""},
      {"restic's error output cut in a character, in the history",
       {"history", "--limit", "1"},
       "",
       0,
       "\\n" + restic_tail_cell + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv script("FAKE_RESTIC_SCRIPT_BACKUP",
                              c.fake_stderr.empty() ? std::string() : "errfile " + c.fake_stderr + "\nexit 1");
    const CliResult r = cli.Main(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Utf8Valid(r.out)) << r.out.substr(0, 500);
    EXPECT_TRUE(Utf8Valid(r.err)) << r.err.substr(0, 500);
    if (!c.out_has.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.out_has));
    }
    if (!c.err_has.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err_has));
    }
  }

  // The job logs hold restic's output as it came; shown, its lines stay
  // lines and its tabs tabs.
  auto rows = home.hist().List(history::Filter{.Type = "backup", .Limit = 5});
  ASSERT_TRUE(rows);
  std::string bytes_job;
  for (const auto& j : *rows) {
    if (j.Error.find("caf\xe9") != std::string::npos) bytes_job = j.ID;
  }
  ASSERT_FALSE(bytes_job.empty());
  for (const std::string cmd : {"log", "logfull"}) {
    SCOPED_TRACE(cmd);
    const CliResult r = cli.Main({cmd, bytes_job});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Utf8Valid(r.out)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Fatal: caf\\xe9 \\x80\\x9b\\xff"));
  }

  // The list is JSON, each name as the configuration file gives it back
  // (bytes that are no character became U+FFFD when it was written).
  const CliResult list = cli.Main({"item", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Utf8Valid(list.out)) << list.out;
  auto doc = json::Parse(list.out);
  ASSERT_TRUE(doc) << doc.error().message() << "\n" << list.out;
  std::vector<std::string> names;
  for (const auto& it : doc->items) {
    if (const json::Value* n = json::Member(it, "name")) names.push_back(n->text);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Ablage\uFFFD\uFFFD\uFFFD", "I\uFFFD" "2"));
}

// Standard output closed when the tool starts (`>&-`): nothing the tool
// opens afterwards (the history database, a job log) takes its descriptor,
// and a write to it is the write error it is, also with standard input
// and error closed as well.
TEST(ClosedAtTheStart, StandardOutputStaysClosed) {
  CliProgram cli;
  ASSERT_EQ(cli.Main({"vault", "list"}).status, 0);
  const CliResult out = cli.ExecDead({"item", "list"}, DeadOutput::kClosed, 120s);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "error: standard output: write: Bad file descriptor\n");
  const CliResult all = cli.ExecDead({"item", "list"}, DeadOutput::kClosed, 120s, {0, 2});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, "");
}

}  // namespace
}  // namespace corvid::cli
