// The tool's entry: start-up, the one command table with its word rules,
// usage texts and exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "cli/cli.h"
#include "cli/signals.h"
#include "history/history.h"
#include "json/json.h"
#include "model/config.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/clikit/run.h"
#include "testing/restic_support.h"

namespace corvid::cli {
namespace {

using testkit::CliProgram;
using testkit::CliResult;

// Written out by hand: the command column is 17 wide after two spaces.
constexpr std::string_view kGeneralUsage =
    R"(usage: corvid-cli <command> [args]

  vault add-local  --name N --path P
  vault add-smb    --name N --host H --share S [--subdir D] [--user U] [--password PW] [--domain DOM] [--dev-mount M]
  vault add-nfs    --name N --host H --export /volume1/backup [--subdir D] [--dev-mount M]
  vault list
  vault password   <vault-id>
  item add         --name N --vault <vault-id> --source P [--source P2 ...] [--exclude PAT ...] [--keep-last N] [--keep-daily N] [--keep-weekly N] [--keep-monthly N]
  item list
  backup           <item-id>
  snapshots        <item-id>
  ls               <item-id> <snapshot-id> [dir]
  restore          <item-id> <snapshot-id> --target DIR [--include PATH ...] [--overwrite MODE]
  history          [--limit N]
  log              <job-id>
  maintenance      <vault-id>
)";

const std::string kInvalid = "error: invalid arguments\n";

TEST(Usage, TextByteForByte) {
  EXPECT_EQ(UsageText(), kGeneralUsage);
  CliProgram cli;
  const CliResult r = cli.Exec({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kGeneralUsage) + kInvalid);
}

// Command words match exactly: an unknown word and a known one in other
// letter case both get the usage text.
TEST(Usage, UnknownOrCaseChangedWord) {
  CliProgram cli;
  for (const Words& args : {Words{}, Words{"nope"}, Words{"Vault", "list"}, Words{"BACKUP", "x"}, Words{""},
                            Words{"-h"}, Words{"--help"}}) {
    const CliResult r = cli.Main(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kGeneralUsage) + kInvalid) << testing::PrintToString(args);
  }
}

// One row per wrong word count of every command, with what it must give.
enum class Gives {
  kUsage,       // the general usage text, then "invalid arguments"
  kLine,        // the command's own usage line as the error
  kLineOnErr,   // the usage line on standard error, then "invalid arguments"
  kAnyCount,    // every count is accepted: only its place in the table is checked
  kFlagError,   // status 2 with the flag parser's message and listing (line)
};

struct Row {
  std::string name;
  Words words;
  Gives gives;
  std::string line{};
};

constexpr const char* kUuid = "11111111-2222-4333-8444-555555555555";

std::vector<Row> Rows() {
  const std::string search = "usage: corvid-cli search <itemID> <snapshotID> <query>";
  const std::string testvault = "usage: corvid-cli testvault <vaultID>";
  const std::string retpreview = "usage: corvid-cli retpreview <itemID> [keepLast]";
  const std::string delsnap = "usage: corvid-cli delsnap <itemID> <snapshotID>";
  const std::string wipe = "usage: corvid-cli wipe <vaultID>";
  const std::string submit = "usage: corvid-cli submit <itemID> <count>";
  const std::string pbscancel = "usage: corvid-cli pbscancel <itemID> <cancelAfterSec>";
  const std::string imgbackup = "usage: corvid-cli imgbackup <vaultID> <volume> [exclude...]";
  const std::string imgvhd = "usage: corvid-cli imgvhd <itemID> <snapshotID> <targetDir>";
  const std::string imgtest = "usage: corvid-cli imgtest <vaultID> <snapshotID> <targetDir>";
  const std::string streamtest = "usage: corvid-cli streamtest <vaultID> <img> <letter> <targetDir>";
  const std::string imgcbt = "usage: corvid-cli imgcbt <volume> <storedir>";
  const std::string imgcbt_restore = "usage: corvid-cli imgcbt-restore <storedir> <snapshot> <out.img>";
  const std::string diskimage = "usage: corvid-cli diskimage <volume e.g. C:> <out.img>";
  const std::string physdisk = "usage: physdisk <n> [outfile]";
  const std::string physdiskvss = "usage: physdiskvss <n>";
  const std::string usntest = "usage: corvid-cli usntest <volume>";
  const Gives U = Gives::kUsage, L = Gives::kLine, E = Gives::kLineOnErr;
  return {
      {"vault", {}, U},
      {"vault", {"nope"}, U},
      {"vault", {"List"}, U},
      {"vault", {"password"}, U},
      {"vault", {"password", "a", "b"}, U},
      {"vault", {"add-local", "--name", "n", "stray", "--path", "/p"}, U},
      {"item", {}, U},
      {"item", {"x"}, U},
      {"item", {"add", "--name", "n", "stray"}, U},
      {"backup", {}, U},
      {"backup", {"a", "b"}, U},
      {"snapshots", {}, U},
      {"snapshots", {"a", "b"}, U},
      {"ls", {"a"}, U},
      {"ls", {"a", "b", "c", "d"}, U},
      {"search", {"a", "b"}, L, search},
      {"search", {"a", "b", "c", "d"}, L, search},
      {"restore", {"a"}, U},
      {"restore", {kUuid, "snap", "--target", "/r", "x", "--include", "p"}, U},
      {"history", {"stray"}, U},
      {"history", {"--limit", "abc"}, Gives::kFlagError,
       "invalid value \"abc\" for flag -limit: parse error\nUsage of history:\n  -limit int\n    \t (default 20)\n"},
      {"log", {}, U},
      {"log", {"a", "b"}, U},
      {"logfull", {}, U},
      {"logfull", {"a", "b"}, U},
      {"maintenance", {}, U},
      {"maintenance", {"a", "b"}, U},
      {"testvault", {}, L, testvault},
      {"testvault", {"a", "b"}, L, testvault},
      {"retpreview", {}, L, retpreview},
      {"retpreview", {"a", "1", "c"}, L, retpreview},
      {"delsnap", {"a"}, L, delsnap},
      {"delsnap", {"a", "b", "c"}, L, delsnap},
      {"wipe", {}, L, wipe},
      {"wipe", {"a", "b"}, L, wipe},
      {"run", {}, Gives::kAnyCount},
      {"submit", {"a"}, L, submit},
      {"submit", {"a", "1", "c"}, L, submit},
      {"pbscancel", {"a"}, L, pbscancel},
      {"pbscancel", {"a", "1", "c"}, L, pbscancel},
      {"imgbackup", {"a"}, L, imgbackup},
      {"imgvhd", {"a", "b"}, L, imgvhd},
      {"imgvhd", {"a", "b", "c", "d"}, L, imgvhd},
      {"imgtest", {"a", "b"}, L, imgtest},
      {"imgtest", {"a", "b", "c", "d"}, L, imgtest},
      {"streamtest", {"a", "b", "c"}, L, streamtest},
      {"streamtest", {"a", "b", "c", "d", "e"}, L, streamtest},
      {"imgcbt", {"a"}, L, imgcbt},
      {"imgcbt", {"a", "b", "c"}, L, imgcbt},
      {"imgcbt-restore", {"a", "b"}, L, imgcbt_restore},
      {"imgcbt-restore", {"a", "b", "c", "d"}, L, imgcbt_restore},
      {"diskimage", {"a"}, E, diskimage},
      {"diskimage", {"a", "b", "c"}, E, diskimage},
      {"physdisk", {}, L, physdisk},
      {"physdisk", {"0", "out", "c"}, L, physdisk},
      {"physdiskvss", {}, L, physdiskvss},
      {"physdiskvss", {"0", "b"}, L, physdiskvss},
      {"usntest", {}, L, usntest},
      {"usntest", {"a", "b"}, L, usntest},
      {"volumes", {}, Gives::kAnyCount},
      {"powertest", {}, Gives::kAnyCount},
  };
}

bool InTable(const std::string& name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return true;
  }
  return false;
}

class WordCount : public testing::TestWithParam<Row> {};

TEST_P(WordCount, GivesItsUsage) {
  const Row& row = GetParam();
  // A family built elsewhere may not be in this build yet.
  if (!InTable(row.name)) GTEST_SKIP() << row.name << " is not in the command table of this build";
  if (row.gives == Gives::kAnyCount) return;
  CliProgram cli;
  Words args{row.name};
  args.insert(args.end(), row.words.begin(), row.words.end());
  const CliResult r = cli.Main(args);
  std::string want_err;
  switch (row.gives) {
    case Gives::kUsage:
      want_err = std::string(kGeneralUsage) + kInvalid;
      break;
    case Gives::kLine:
      want_err = "error: " + row.line + "\n";
      break;
    case Gives::kLineOnErr:
      want_err = row.line + "\n" + kInvalid;
      break;
    case Gives::kAnyCount:
      break;
    case Gives::kFlagError:
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, row.line);
      return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, want_err);
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string n = info.param.name + "_" + std::to_string(info.param.words.size()) + "_" + std::to_string(info.index);
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, WordCount, testing::ValuesIn(Rows()), RowName);

// The table holds each command once, and nothing that the rows above do
// not cover.
TEST(CommandTable, EveryCommandHasRowsAndOnePlace) {
  std::set<std::string> covered;
  for (const Row& r : Rows()) covered.insert(r.name);
  EXPECT_EQ(covered.size(), 30u);
  std::set<std::string> seen;
  for (const Command& c : Commands()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name << " twice";
    EXPECT_TRUE(covered.count(c.name)) << c.name << " has no word-count row";
    EXPECT_TRUE(c.run) << c.name;
  }
}

// The program as the operator runs it; `until_signal`: one that runs until
// Ctrl-C (`run`), which gets SIGTERM once its first line is out.
CliResult ExecCommand(CliProgram& cli, const Words& args, bool until_signal) {
  if (!until_signal) return cli.Exec(args);
  std::vector<std::string> env = sys::Environ();
  env.push_back("KESTREL_HOME=" + cli.home().path());
  StringWriter err;
  auto p = sys::Process::Start(
      Context::Background(),
      sys::Command{.path = CliProgram::Path(), .args = args, .env = env, .stdout_pipe = true, .stderr_writer = &err});
  CliResult r;
  if (!p) {
    r.err = p.error().message();
    return r;
  }
  bool signalled = false;
  char buf[4096];
  for (;;) {
    auto n = (*p)->Stdout().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    r.out.append(buf, *n);
    if (!signalled && r.out.find('\n') != std::string::npos) {
      (*p)->Terminate();
      signalled = true;
    }
  }
  auto status = (*p)->Wait();
  if (!status) {
    r.err = status.error().message();
    return r;
  }
  r.status = status->signaled ? 128 + status->signal : status->code;
  r.err = err.str();
  return r;
}

// Where the table takes any words, they are ignored: the command runs as it
// does without them, to the same output. (The counts of every other command
// are checked by WordCount above.)
TEST(ExtraWords, IgnoredWhereTheTableTakesAny) {
  CliProgram cli;
  // A vault and an item, so that the lists have rows to show.
  model::Config cfg;
  cfg.Version = 3;
  model::Vault vault;
  vault.ID = Uuid::NewRandom();
  vault.Name = "Fern";
  vault.Type = "local";
  vault.Local = model::LocalVaultCfg{.Path = cli.home() / "repo"};
  cfg.Vaults.push_back(vault);
  model::ProtectedItem item;
  item.ID = Uuid::NewRandom();
  item.Name = "Dokumente";
  item.VaultID = vault.ID;
  item.Sources = {"/srv/dokumente"};
  item.Enabled = true;
  cfg.Items.push_back(item);
  ASSERT_TRUE(sys::WriteFile(cli.home() / "config.json", EncodeJsonIndent(cfg)));

  struct Case {
    Words command;  // the command and subcommand words
    Words extra;    // words after them
    bool until_signal = false;
  };
  const Case cases[] = {
      {{"vault", "list"}, {"x"}},
      {{"vault", "list"}, {"x", "--json", "-h"}},
      {{"item", "list"}, {"x"}},
      {{"item", "list"}, {"--", "y"}},
      {{"volumes"}, {"x"}},
      {{"volumes"}, {"C:", "D:"}},
      {{"run"}, {"x"}, true},
      {{"run"}, {"x", "--limit", "5"}, true},
  };
  for (const Case& c : cases) {
    Words args = c.command;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const CliResult plain = ExecCommand(cli, c.command, c.until_signal);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_NE(plain.out, "");
    const CliResult extra = ExecCommand(cli, args, c.until_signal);
    // (A usage error's last line is enough to tell it.)
    const size_t last = extra.err.rfind('\n', extra.err.size() > 1 ? extra.err.size() - 2 : 0);
    EXPECT_EQ(extra.status, 0) << extra.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(extra.out, plain.out);
    if (extra.status == 0) {
      EXPECT_EQ(extra.err, "");
    }
  }
}

// Ctrl-C and SIGTERM end a command within a second also while its own
// output waits for a reader that reads no more (`corvid-cli item list |
// less`, left alone): the output is cut, so it ends with the cancellation's
// error line and status 1.
TEST(SignalsWhileTheOutputWaits, EndTheCommandWithinASecond) {
  CliProgram cli;
  // Lists far larger than a pipe holds.
  model::Config cfg;
  cfg.Version = 3;
  for (int i = 0; i < 300; ++i) {
    model::Vault vault;
    vault.ID = Uuid::NewRandom();
    vault.Name = std::string(900, 'v') + std::to_string(i);
    vault.Type = "local";
    vault.Local = model::LocalVaultCfg{.Path = cli.home() / "repo"};
    cfg.Vaults.push_back(vault);
    model::ProtectedItem item;
    item.ID = Uuid::NewRandom();
    item.Name = std::string(900, 'i') + std::to_string(i);
    item.VaultID = vault.ID;
    item.Sources = {"/srv/dokumente"};
    item.Enabled = true;
    cfg.Items.push_back(item);
  }
  ASSERT_TRUE(sys::WriteFile(cli.home() / "config.json", EncodeJsonIndent(cfg)));

  for (const Words& args : {Words{"item", "list"}, Words{"vault", "list"}}) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(testing::PrintToString(args) + ", " + ::strsignal(sig));
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      StringWriter err;
      auto p = cli.Start(args, sys::Command{.stdout_fd = ends[1], .stderr_writer = &err});
      ::close(ends[1]);
      ASSERT_TRUE(p) << p.error().message();
      // The first bytes came: the command runs (its signal handling is in
      // place) and fills the pipe, which no one reads any more.
      pollfd first{ends[0], POLLIN, 0};
      EXPECT_EQ(::poll(&first, 1, 60000), 1);
      ASSERT_EQ(::kill((*p)->pid(), sig), 0);
      EXPECT_TRUE(testkit::ExitsWithin((*p)->pid(), std::chrono::seconds(1))) << "still running a second later";
      (*p)->Terminate();
      auto status = (*p)->Wait();
      ::close(ends[0]);
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(status->String(), "exit status 1");
      EXPECT_EQ(err.str(), "error: context canceled\n");
    }
  }
}

TEST(Flags, RejectedFlagIsStatusTwoHelpIsStatusZero) {
  CliProgram cli;
  const std::string listing =
      "Usage of add-local:\n"
      "  -dev-mount string\n    \t\n"
      "  -domain string\n    \t\n"
      "  -export string\n    \t\n"
      "  -host string\n    \t\n"
      "  -name string\n    \t\n"
      "  -password string\n    \t\n"
      "  -path string\n    \t\n"
      "  -share string\n    \t\n"
      "  -subdir string\n    \t\n"
      "  -user string\n    \t\n";
  CliResult bad = cli.Exec({"vault", "add-local", "--name", "n", "--bogus", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + listing);

  CliResult help = cli.Exec({"vault", "add-local", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, listing);

  CliResult missing = cli.Main({"vault", "add-local", "--name"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "flag needs an argument: -name\n" + listing);
  // Nothing was created by any of them.
  CliResult list = cli.Main({"vault", "list"});
  EXPECT_EQ(list.out, "ID  NAME  TYPE  INITIALIZED\n");
}

// A word that should be an id and is not: the error names the word and
// what it should have been, with the parser's reason.
TEST(Identifiers, TheWordThatIsNoIdIsNamed) {
  CliProgram cli;
  const CliResult docs = cli.Main({"backup", "Docs"});
  EXPECT_EQ(docs.status, 1);
  EXPECT_EQ(docs.out, "");
  EXPECT_EQ(docs.err, "error: item id \"Docs\": invalid UUID length: 4\n");

  struct Case {
    Words args;
    std::string what;
    std::string word;
  };
  const Case cases[] = {
      {{"snapshots", "Docs"}, "item id", "Docs"},
      {{"ls", "Docs", "latest"}, "item id", "Docs"},
      {{"search", "Docs", "latest", "x"}, "item id", "Docs"},
      {{"restore", "Docs", "latest", "--target", "/t"}, "item id", "Docs"},
      {{"retpreview", "Docs"}, "item id", "Docs"},
      {{"delsnap", "Docs", "latest"}, "item id", "Docs"},
      {{"submit", "Docs", "1"}, "item id", "Docs"},
      {{"pbscancel", "Docs", "1"}, "item id", "Docs"},
      {{"imgvhd", "Docs", "latest", "/t"}, "item id", "Docs"},
      {{"maintenance", "NAS"}, "vault id", "NAS"},
      {{"testvault", "NAS"}, "vault id", "NAS"},
      {{"wipe", "NAS"}, "vault id", "NAS"},
      {{"vault", "password", "NAS"}, "vault id", "NAS"},
      {{"imgbackup", "NAS", "C:"}, "vault id", "NAS"},
      {{"imgtest", "NAS", "latest", "/t"}, "vault id", "NAS"},
      {{"streamtest", "NAS", "c.img", "C", "/t"}, "vault id", "NAS"},
      // A control character in the word is shown escaped.
      {{"backup", "x\x1b[2J"}, "item id", "x\\x1b[2J"},
  };
  for (const Case& c : cases) {
    const CliResult r = cli.Main(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    const std::string reason = Uuid::Parse(c.args[c.args[0] == "vault" ? 2 : 1]).error().message();
    EXPECT_EQ(r.err, "error: " + c.what + " \"" + c.word + "\": " + reason + "\n") << testing::PrintToString(c.args);
  }
}

// A start-up failure ends every command, usage included, with its error and
// nothing else.
TEST(Startup, UnreadableConfigurationEndsEveryCommand) {
  CliProgram cli;
  ASSERT_TRUE(sys::MkdirAll(cli.home() / "config.json", 0700));
  for (const Words& args : {Words{}, Words{"nope"}, Words{"vault", "list"}, Words{"wipe", "a", "b"}}) {
    const CliResult r = cli.Exec(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// The agent may be running jobs on the same home: the tool's opening of the
// history leaves their rows as they are.
TEST(Startup, LeavesTheAgentsRunningJobsAlone) {
  CliProgram cli;
  const std::string db = cli.home() / "history.db";
  {
    auto h = history::Store::Open(db, cli.home() / "logs");
    ASSERT_TRUE(h) << h.error().message();
    model::JobRecord running;
    running.ID = "agent-job";
    running.Type = "backup";
    running.Status = "running";
    running.StartedAt = Time::Now();
    ASSERT_TRUE((*h)->Insert(running));
    model::JobRecord queued = running;
    queued.ID = "agent-queued";
    queued.Status = "queued";
    ASSERT_TRUE((*h)->Insert(queued));
    ASSERT_TRUE((*h)->Close());
  }
  EXPECT_EQ(cli.Exec({"vault", "list"}).status, 0);
  auto h = history::Store::OpenBeside(db, cli.home() / "logs");
  ASSERT_TRUE(h);
  auto jobs = (*h)->List({});
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  for (const auto& j : *jobs) {
    EXPECT_TRUE(j.Status == "running" || j.Status == "queued") << j.ID << ": " << j.Status;
    EXPECT_EQ(j.Error, "") << j.ID;
  }
}

TEST(SignalContext, SignalsCancelInsteadOfEndingTheProcess) {
  for (const int first : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(first));
    // As the test program was started (under nohup, SIGHUP is ignored).
    std::map<int, sighandler_t> before;
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction was {};
      ASSERT_EQ(::sigaction(s, nullptr, &was), 0);
      before[s] = was.sa_handler;
    }
    {
      auto sig = SignalContext::New();
      ASSERT_TRUE(sig);
      EXPECT_FALSE((*sig)->ctx().Done());
    }
    // Released without a signal: the previous disposition is back.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      ASSERT_EQ(::sigaction(s, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, before[s]) << ::strsignal(s);
    }

    {
      auto sig = SignalContext::New();
      ASSERT_TRUE(sig);
      ASSERT_EQ(::raise(first), 0);
      auto slept = (*sig)->ctx().Sleep(std::chrono::seconds(10));
      ASSERT_FALSE(slept);
      EXPECT_TRUE(slept.error().Is(ErrCancelled));
      // Without an end at once, the later ones only cancel too.
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) ASSERT_EQ(::raise(s), 0);
    }
    // Released after a signal: the process is ending by it, and a further
    // one in its last moments changes nothing.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ASSERT_EQ(::raise(s), 0);
    // This test program goes on: the default back for the tests after it.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  }
}

// Started under nohup, the tool leaves SIGHUP ignored: it outlives its
// terminal as asked.
TEST(SignalContext, AnIgnoredHangupStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  {
    auto sig = SignalContext::New();
    ASSERT_TRUE(sig);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

// After the first signal, the end is bounded: a second SIGINT or SIGTERM
// ends the process at once, and so does an end that is not over kWindDown
// after the first, where no child holds it.
TEST(SignalContext, TheEndAfterASignalIsBounded) {
  struct Case {
    const char* name;
    int first;
    int second;  // 0: none
  };
  const Case cases[] = {{"Ctrl-C twice", SIGINT, SIGINT},
                        {"Ctrl-C, SIGTERM", SIGINT, SIGTERM},
                        {"a hangup, Ctrl-C", SIGHUP, SIGINT},
                        {"one Ctrl-C, an end that does not come", SIGINT, 0},
                        {"the hangup told twice, an end that does not come", SIGHUP, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Clock::time_point> ended;
    std::future<Clock::time_point> at = ended.get_future();
    auto sig = SignalContext::New([&ended] { ended.set_value(Clock::now()); });
    ASSERT_TRUE(sig);
    const Clock::time_point first = Clock::now();
    ASSERT_EQ(::raise(c.first), 0);
    ASSERT_FALSE((*sig)->ctx().Sleep(std::chrono::seconds(10)));
    if (c.second != 0) {
      ASSERT_EQ(::raise(c.second), 0);
    }
    ASSERT_EQ(at.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Clock::duration took = at.get() - first;
    if (c.second == SIGINT || c.second == SIGTERM) {
      EXPECT_LT(took, kWindDown);
    } else {
      EXPECT_GE(took, kWindDown);
    }
    sig->reset();
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  }
}

// Arguments become paths, program arguments and C calls, which end a text
// at a NUL byte ("/etc\0/../tmp/x" is /tmp/x to a check and /etc to
// restic). An argument with one is refused, naming its place, before any
// command sees it: no vault, no item, no job.
TEST(Arguments, ANulByteIsRefusedBeforeAnyCommand) {
  using namespace std::string_literals;
  CliProgram cli;
  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{"restore", kUuid, "latest", "--target", "/etc\0/../tmp/x"s}, "error: argument 5 contains a NUL byte\n"},
      {{"vault", "add-local", "--name", "NulProbe", "--path", "/srv\0/../etc"s}, "error: argument 6 contains a NUL byte\n"},
      {{"ls", kUuid, "latest", "/srv\0x"s}, "error: argument 4 contains a NUL byte\n"},
      {{"backup\0"s}, "error: argument 1 contains a NUL byte\n"},
  };
  for (const Case& c : cases) {
    const CliResult r = cli.Main(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const CliResult list = cli.Main({"vault", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("NulProbe"), std::string::npos) << list.out;
}

// The last line of a failed command carries texts from outside: a vault's
// folder from a remote create_vault, a system's message about it. Their
// control characters are shown escaped (nothing can steer the terminal),
// except line feeds and tabs, which a tool's error output is made of.
TEST(ErrorLine, ControlCharactersFromOutsideAreShownEscaped) {
  CliProgram cli;
  const std::string forged = "repo\x1b[31mRED\tC:\\x1b\\n\r\nzweite Zeile\xc2\x9b";
  const std::string shown = "repo\\x1b[31mRED\tC:\\x1b\\n\\r\nzweite Zeile\\u009b";
  // Under a plain file, so that no folder of that name can be made.
  const std::string under_file = cli.home() / "plain-file";
  ASSERT_TRUE(sys::WriteFile(under_file, "x"));
  model::Config cfg;
  cfg.Version = 3;
  model::Vault local;
  local.ID = Uuid::NewRandom();
  local.Name = "Fern";
  local.Type = "local";
  local.Local = model::LocalVaultCfg{.Path = under_file + "/" + forged};
  cfg.Vaults.push_back(local);
  ASSERT_TRUE(sys::WriteFile(cli.home() / "config.json", EncodeJsonIndent(cfg)));
  const CliResult r = cli.Main({"testvault", local.ID.String()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: stat " + under_file + "/" + shown + ": ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\r"), std::string::npos) << r.err;
}

// restic's failure is its command, a line feed and restic's own error
// output: on the last line those lines stay lines, so a script finds
// restic's reason at the start of one ("^Fatal:").
TEST(ErrorLine, ResticsOwnLinesStayLines) {
  if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic missing";
  CliProgram cli;
  ASSERT_TRUE(sys::MkdirAll(cli.home() / "vault", 0700));
  const CliResult vault = cli.Main({"vault", "add-local", "--name", "lokal", "--path", cli.home() / "vault"});
  ASSERT_EQ(vault.status, 0) << vault.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(vault.out, m, std::regex("created: ([0-9a-f-]{36})\n"))) << vault.out;
  const std::string missing = "/nonexistent/" + std::string(130, 'p');
  const CliResult item = cli.Main({"item", "add", "--name", "weg", "--vault", m[1].str(), "--source", missing});
  ASSERT_EQ(item.status, 0) << item.err;
  ASSERT_TRUE(std::regex_search(item.out, m, std::regex("created: ([0-9a-f-]{36})\n"))) << item.out;

  const CliResult r = cli.Main({"backup", m[1].str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: restic backup ", 0), 0u) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)Fatal: all source directories/files do not exist\n$")))
      << r.err;
  EXPECT_NE(r.err.find("\n" + missing + " does not exist, skipping\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\\'), std::string::npos) << r.err;
}

TEST(ScanInt, ReadsTheLeadingNumberAsAFormattedScan) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string err;
  };
  const Case cases[] = {
      {"3", 3, ""},          {"  42", 42, ""},      {"7abc", 7, ""},
      {"+5", 5, ""},         {"-12", -12, ""},      {"1:2", 1, ""},
      {"", std::nullopt, "unexpected EOF"},
      {"   ", std::nullopt, "unexpected EOF"},
      {"-", std::nullopt, "unexpected EOF"},
      {"x1", std::nullopt, "expected integer"},
      {"99999999999999999999", std::nullopt,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto r = scanInt(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace corvid::cli
