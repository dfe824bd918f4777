// The job commands against the real restic on the shared repository (and
// the backup-server test server for pbscancel), with their console output
// compared whole after ids and times are replaced by names.
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/engine.h"
#include "history/history.h"
#include "sys/files.h"
#include "cli/cmds_jobs.h"
#include "testing/background.h"
#include "testing/clikit/clikit.h"
#include "testing/fake_timers.h"
#include "testing/enginekit/pbs.h"

namespace corvid::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::CliHome;
using testkit::EngineHome;

using testkit::kBg;

void Write(const std::string& path, const std::string& data) {
  testkit::MustOk(sys::MkdirAll(sys::DirName(path), 0755), "mkdir");
  testkit::MustOk(sys::WriteFile(path, data), "write");
}

// Replaces each literal in order, then times of the form
// YYYY-MM-DD HH:MM:SS by <TIME>.
std::string Normalise(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [from, to] : names) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
  }
  static const std::regex kTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_replace(text, kTime, "<TIME>");
}

// Runs one command; its output only (the home's output accumulates).
struct Ran {
  Result<void> result;
  std::string out;
  std::string err;
};
Ran RunCmd(CliHome& cli, const std::string& name, const Words& words, const Context& ctx = kBg) {
  const size_t o = cli.out().size(), e = cli.err().size();
  Result<void> r = cli.Run(name, words, ctx);
  return Ran{r, cli.out().substr(o), cli.err().substr(e)};
}

// The general usage text itself is checked byte for byte with the
// dispatcher's tests.
std::string GeneralUsage() { return std::string(UsageText()); }

// The word rules of the job commands: the dispatcher refuses any other
// count with the usage line (empty: the general usage text). Positional
// words beyond those a command takes are refused, never ignored; run
// alone takes any words and ignores them.
TEST(JobCommandTable, WordRulesAndUsageLines) {
  struct Rule {
    int min, max;
    std::string usage;
  };
  const std::map<std::string, Rule> want = {
      {"backup", {1, 1, ""}},
      {"snapshots", {1, 1, ""}},
      {"ls", {2, 3, ""}},
      {"search", {3, 3, "usage: corvid-cli search <itemID> <snapshotID> <query>"}},
      {"restore", {2, -1, ""}},
      {"history", {0, -1, ""}},
      {"log", {1, 1, ""}},
      {"logfull", {1, 1, ""}},
      {"maintenance", {1, 1, ""}},
      {"testvault", {1, 1, "usage: corvid-cli testvault <vaultID>"}},
      {"retpreview", {1, 2, "usage: corvid-cli retpreview <itemID> [keepLast]"}},
      {"delsnap", {2, 2, "usage: corvid-cli delsnap <itemID> <snapshotID>"}},
      {"wipe", {1, 1, "usage: corvid-cli wipe <vaultID>"}},
      {"run", {0, -1, ""}},
      {"submit", {2, 2, "usage: corvid-cli submit <itemID> <count>"}},
      {"pbscancel", {2, 2, "usage: corvid-cli pbscancel <itemID> <cancelAfterSec>"}},
  };
  std::map<std::string, Rule> got;
  for (const auto& c : JobCommands()) {
    EXPECT_TRUE(c.run) << c.name;
    EXPECT_TRUE(got.emplace(c.name, Rule{c.min_words, c.max_words, c.usage}).second) << "twice: " << c.name;
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, rule] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].min, rule.min) << name;
    EXPECT_EQ(got[name].max, rule.max) << name;
    EXPECT_EQ(got[name].usage, rule.usage) << name;
  }
}

TEST(ScanInt, ReadsTheLeadingNumber) {
  struct Case {
    std::string word;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"3", 3},
                                         {"  12", 12},
                                         {"7x", 7},
                                         {"+4", 4},
                                         {"-2", -2},
                                         {"x", 0},
                                         {"", 0},
                                         {"-", 0},
                                         {"99999999999999999999", 0}}) {
    EXPECT_EQ(jobs::ScanInt(c.word), c.want) << c.word;
  }
}

// One item with three snapshots on the shared repository, made once for
// the read-only commands:
//   1: a.txt "alpha", b.txt "bravo", sub/c.txt "charlie"
//   2: b.txt "bravo2", d.txt "delta" added
//   3: nothing changed
class ItemCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made afresh for every run of the suite (--gtest_repeat).
    backup_out_.clear();
    snaps_.clear();
    cli_ = new CliHome();
    EngineHome& home = cli_->home();
    vault_ = home.SharedVault();
    home.Put(vault_);
    src_ = home.Join("src");
    Write(src_ + "/a.txt", "alpha");
    Write(src_ + "/b.txt", "bravo");
    Write(src_ + "/sub/c.txt", "charlie");
    item_ = EngineHome::FilesItem("Dokumente", {src_}, vault_.ID);
    home.Put(item_);

    for (int i = 0; i < 3; ++i) {
      if (i == 1) {
        Write(src_ + "/b.txt", "bravo2");
        Write(src_ + "/d.txt", "delta");
      }
      Ran r = RunCmd(*cli_, "backup", {item_.ID.String()});
      ASSERT_TRUE(r.result) << r.result.error().message();
      backup_out_.push_back(r.out);
    }
    for (const auto& s : testkit::SharedSnapshots(engine::itemTag(item_.ID))) snaps_.push_back(s);
    ASSERT_EQ(snaps_.size(), 3u);
    // Set only now: the retention after each backup would apply it.
    item_.Retention.KeepLast = 1;
    home.Put(item_);
  }
  static void TearDownTestSuite() {
    delete cli_;
    cli_ = nullptr;
  }

  // Snapshot ids (full and short) by name, for Normalise.
  static std::vector<std::pair<std::string, std::string>> Names() {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < snaps_.size(); ++i) out.emplace_back(snaps_[i].ID, "<ID" + std::to_string(i + 1) + ">");
    for (size_t i = 0; i < snaps_.size(); ++i) {
      out.emplace_back(snaps_[i].ShortID, "<S" + std::to_string(i + 1) + ">");
    }
    out.emplace_back(src_, "<SRC>");
    return out;
  }
  static std::string Item() { return item_.ID.String(); }

  static inline CliHome* cli_ = nullptr;
  static inline model::Vault vault_;
  static inline model::ProtectedItem item_;
  static inline std::string src_;
  static inline std::vector<std::string> backup_out_;
  static inline std::vector<restic::Snapshot> snaps_;
};

TEST_F(ItemCommandsTest, BackupPrintsTheSnapshotAndItsCounts) {
  ASSERT_EQ(backup_out_.size(), 3u);
  const std::regex line(R"(snapshot <ID\d>, \d+(\.\d [KMGTPE]iB| B) added, \d+ new, \d+ changed files\n)");
  const std::vector<std::string> counts = {"3 new, 0 changed", "1 new, 1 changed", "0 new, 0 changed"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string got = Normalise(backup_out_[i], Names());
    EXPECT_TRUE(std::regex_match(got, line)) << got;
    EXPECT_THAT(got, HasSubstr("snapshot <ID" + std::to_string(i + 1) + ">, ")) << got;
    EXPECT_THAT(got, HasSubstr(counts[i] + " files\n")) << got;
  }
  // The bytes are the job row's, through humanBytes.
  auto rows = cli_->svc().ListJobs(history::Filter{.ItemID = Item(), .Type = "backup", .Limit = 3});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const int64_t added = rows->back().BytesAdded;  // the first backup
  ASSERT_GT(added, 1024);
  EXPECT_THAT(backup_out_[0], HasSubstr(Sprintf(", %.1f KiB added", static_cast<double>(added) / 1024)));
}

TEST_F(ItemCommandsTest, SnapshotsListsATable) {
  Ran r = RunCmd(*cli_, "snapshots", {Item()});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(Normalise(r.out, Names()),
            "ID        TIME                 PATHS\n"
            "<S1>  <TIME>  <SRC>\n"
            "<S2>  <TIME>  <SRC>\n"
            "<S3>  <TIME>  <SRC>\n");
  // The time in the snapshot's own zone.
  EXPECT_THAT(r.out, HasSubstr(snaps_[0].Time.Format("%Y-%m-%d %H:%M:%S")));
}

TEST_F(ItemCommandsTest, LsListsTheRootOrAFolder) {
  Ran root = RunCmd(*cli_, "ls", {Item(), snaps_[1].ShortID});
  ASSERT_TRUE(root.result) << root.result.error().message();
  const std::string top = src_.substr(0, src_.find('/', 1));
  EXPECT_EQ(root.out, "dir             0  " + top + "\n");

  Ran dir = RunCmd(*cli_, "ls", {Item(), snaps_[1].ID, src_});
  ASSERT_TRUE(dir.result) << dir.result.error().message();
  EXPECT_EQ(Normalise(dir.out, Names()),
            "file            5  <SRC>/a.txt\n"
            "file            6  <SRC>/b.txt\n"
            "file            5  <SRC>/d.txt\n"
            "dir             0  <SRC>/sub\n");
}

TEST_F(ItemCommandsTest, SearchPrintsHitsAndTheirCount) {
  // The query holds a dot: the random part of the fixture's temporary
  // folder name never does, so the folder itself cannot be a hit ("jTxTqj").
  Ran r = RunCmd(*cli_, "search", {Item(), snaps_[0].ShortID, ".TXT"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(Normalise(r.out, Names()),
            "file            5  <SRC>/a.txt\n"
            "file            5  <SRC>/b.txt\n"
            "file            7  <SRC>/sub/c.txt\n"
            "(3 Treffer)\n");
  Ran none = RunCmd(*cli_, "search", {Item(), snaps_[0].ShortID, "delta"});
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.out, "(0 Treffer)\n");
}

TEST_F(ItemCommandsTest, RetentionPreviewTakesTheItemsPolicyOrAKeepLastWord) {
  struct Case {
    Words words;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{Item()}, "Snapshots gesamt: 3 · behalten: 1 · entfernt: 2\n"},    // the item's keep-last 1
           {{Item(), "2x"}, "Snapshots gesamt: 3 · behalten: 2 · entfernt: 1\n"},  // leading number
           {{Item(), "viele"}, "Snapshots gesamt: 3 · behalten: 3 · entfernt: 0\n"},  // no number: all kept
       }) {
    Ran r = RunCmd(*cli_, "retpreview", c.words);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.out, c.want) << c.words.back();
  }
  EXPECT_EQ(testkit::SharedSnapshots(engine::itemTag(item_.ID)).size(), 3u);
}

// Restores narrowed by includes (both flag forms, repeated) and the
// overwrite modes on a file changed since.
TEST_F(ItemCommandsTest, RestoreWithIncludesAndOverwriteModes) {
  const std::string target = cli_->home().Join("restore-1");
  const std::string b = target + src_ + "/b.txt", d = target + src_ + "/d.txt", a = target + src_ + "/a.txt";
  const std::regex done(R"(restore job [0-9a-f-]{36}: success\n)");

  Ran r = RunCmd(*cli_, "restore",
                 {Item(), snaps_[1].ShortID, "--target", target, "--include", src_ + "/b.txt", "-include=" + src_ + "/d.txt"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_TRUE(std::regex_match(r.out, done)) << r.out;
  EXPECT_EQ(sys::ReadFile(b).value_or("<missing>"), "bravo2");
  EXPECT_EQ(sys::ReadFile(d).value_or("<missing>"), "delta");
  EXPECT_FALSE(sys::PathExists(a));

  struct Case {
    std::string mode;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"never", "local edit"}, {"always", "bravo2"}}) {
    Write(b, "local edit");
    Ran o = RunCmd(*cli_, "restore",
                   {Item(), snaps_[1].ID, "--include=" + src_ + "/b.txt", "--overwrite", c.mode, "--target=" + target});
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_TRUE(std::regex_match(o.out, done)) << o.out;
    EXPECT_EQ(sys::ReadFile(b).value_or("<missing>"), c.want) << c.mode;
  }
  EXPECT_FALSE(sys::PathExists(a));

  // The row names the job the command printed.
  const std::string id = r.out.substr(12, 36);
  auto row = cli_->home().Row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Type, "restore");
  EXPECT_EQ(row->Status, "success");
}

// Words after the flags end them; whatever follows is refused as a usage
// error before anything is restored.
TEST_F(ItemCommandsTest, RestoreRefusesWordsLeftOver) {
  const std::string target = cli_->home().Join("restore-2");
  const std::vector<Words> cases = {
      {Item(), snaps_[0].ShortID, "--target", target, "x", "--include", src_ + "/a.txt"},
      {Item(), snaps_[0].ShortID, "--target", target, "--", "--include", src_ + "/a.txt"},
      {Item(), snaps_[0].ShortID, "--target", target, src_ + "/a.txt"},
  };
  for (const auto& words : cases) {
    Ran r = RunCmd(*cli_, "restore", words);
    ASSERT_FALSE(r.result) << words[4];
    EXPECT_TRUE(r.result.error().Is(ErrInvalidArguments)) << r.result.error().message();
    EXPECT_EQ(r.result.error().message(), "invalid arguments");
    EXPECT_EQ(r.err, GeneralUsage());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(sys::PathExists(target));
}

TEST_F(ItemCommandsTest, RestoreFlagFailures) {
  // Only includes: refused before the item is looked up (an unknown item).
  const std::string other = Uuid::NewRandom().String();
  Ran r = RunCmd(*cli_, "restore", {other, "abc", "--include", "/x"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "--target or --to-original is required");

  Ran unknown = RunCmd(*cli_, "restore", {Item(), "abc", "--tagret", "/x"});
  ASSERT_FALSE(unknown.result);
  EXPECT_TRUE(unknown.result.error().Is(ErrFlagUsage));
  EXPECT_EQ(unknown.err,
            "flag provided but not defined: -tagret\n"
            "Usage of restore:\n"
            "  -include value\n    \t\n"
            "  -overwrite string\n    \t\n"
            "  -target string\n    \t\n"
            "  -to-original\n    \trestore files to their original location\n");

  Ran help = RunCmd(*cli_, "restore", {Item(), "abc", "-h"});
  ASSERT_FALSE(help.result);
  EXPECT_TRUE(help.result.error().Is(ErrFlagHelp));
  EXPECT_THAT(help.err, HasSubstr("Usage of restore:\n"));

  Ran bad_id = RunCmd(*cli_, "restore", {"not-a-uuid", "abc", "--target", "/x"});
  ASSERT_FALSE(bad_id.result);
  EXPECT_EQ(bad_id.result.error().message(), "item id \"not-a-uuid\": " + Uuid::Parse("not-a-uuid").error().message());
}

// Snapshot ids and folders from the command line reach restic as
// positional values: one that looks like restic's option stays an id.
TEST_F(ItemCommandsTest, SnapshotIDsThatLookLikeFlagsStayIDs) {
  const std::string marker = cli_->home().Join("pwned");
  const std::string evil = "--password-command=touch " + marker;
  const std::string target = cli_->home().Join("restore-3");
  const std::vector<std::pair<std::string, Words>> cases = {
      {"ls", {Item(), evil}},
      {"ls", {Item(), snaps_[0].ShortID, "--password-command=touch " + marker}},
      {"restore", {Item(), evil, "--target", target}},
  };
  for (const auto& [name, words] : cases) {
    Ran r = RunCmd(*cli_, name, words);
    if (name == "ls" && words[1] == snaps_[0].ShortID) {
      // A folder that does not exist: nothing listed.
      ASSERT_TRUE(r.result) << r.result.error().message();
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_FALSE(r.result) << name;
    }
    EXPECT_FALSE(sys::PathExists(marker)) << name;
  }
  EXPECT_EQ(testkit::SharedSnapshots(engine::itemTag(item_.ID)).size(), 3u);
}

TEST_F(ItemCommandsTest, LogAndLogFullPrintTheJobsLogs) {
  auto rows = cli_->svc().ListJobs(history::Filter{.ItemID = Item(), .Type = "backup", .Limit = 1});
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  const std::string id = rows->front().ID;
  const std::string summary = cli_->home().hist().ReadLogTail(id, 0).value_or("");
  const std::string full = cli_->home().hist().ReadFullLogTail(id, 0).value_or("");
  ASSERT_FALSE(summary.empty());
  ASSERT_NE(summary, full);

  Ran log = RunCmd(*cli_, "log", {id});
  ASSERT_TRUE(log.result);
  EXPECT_EQ(log.out, summary + "\n");
  Ran logfull = RunCmd(*cli_, "logfull", {id});
  ASSERT_TRUE(logfull.result);
  EXPECT_EQ(logfull.out, full + "\n");

  Ran missing = RunCmd(*cli_, "log", {"no-such-job"});
  ASSERT_TRUE(missing.result);
  EXPECT_EQ(missing.out, std::string(history::kNoLogText) + "\n");
  Ran hostile = RunCmd(*cli_, "logfull", {"../secrets"});
  ASSERT_FALSE(hostile.result);
  EXPECT_EQ(hostile.out, "");
}

// log and logfull show a log's last 256 KiB: where that start cuts a
// character, they begin with the next whole one, not with the rest of it
// shown as bytes (\xa4…).
TEST(JobLogTail, StartsOnACharacter) {
  CliHome cli;
  const std::string id = "7d0c1a5e-3c2b-4f7a-9b1e-1f2a3b4c5d6e";
  std::string log;
  while (log.size() < 300000) log += "ä";
  log += "\nFatal: Ende!";
  ASSERT_EQ(static_cast<unsigned char>(log[log.size() - history::kDefaultTailBytes]), 0xa4)
      << "the fixture must cut a character";
  auto path = cli.home().hist().LogPath(id);
  ASSERT_TRUE(path);
  ASSERT_TRUE(sys::WriteFile(*path, log, 0600));
  for (const std::string cmd : {"log", "logfull"}) {
    SCOPED_TRACE(cmd);
    const size_t before = cli.out().size();
    ASSERT_TRUE(cli.Run(cmd, {id}));
    const std::string shown = cli.out().substr(before);
    EXPECT_EQ(shown, log.substr(log.size() - history::kDefaultTailBytes + 1) + "\n");
  }
}

// submit waits for the jobs it queued, by their ids: an earlier finished
// job of the item never counts for them. The dispatcher is held busy by a
// job of another vault that waits for that vault's lock, so the queue
// length is known; that job fails at once when let go (its vault's
// password cannot be unsealed).
TEST_F(ItemCommandsTest, SubmitWaitsForItsOwnJobs) {
  EngineHome& home = cli_->home();
  engine::Engine& eng = home.engine();
  model::Vault stuck = home.LocalVault("Gesperrt", home.Join("stuck"), "x");
  stuck.RepoPasswordSealed = "kein-siegel";
  home.Put(stuck);
  auto blocker_item = EngineHome::FilesItem("Blocker", {src_}, stuck.ID);
  home.Put(blocker_item);
  auto item = EngineHome::FilesItem("Eingereiht", {src_}, vault_.ID);
  home.Put(item);
  model::JobRecord earlier;
  earlier.ID = Uuid::NewRandom().String();
  earlier.ItemID = item.ID.String();
  earlier.VaultID = vault_.ID.String();
  earlier.Type = "backup";
  earlier.Status = "success";
  earlier.StartedAt = Time::Now();
  testkit::MustOk(home.hist().Insert(earlier), "insert");
  testkit::MustOk(home.hist().Finish(earlier), "finish");

  engine::Releaser vault_lock = eng.lockVault(stuck.ID);
  ASSERT_TRUE(eng.SubmitBackup(blocker_item.ID));
  for (int i = 0; i < 500 && eng.QueueLength() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(eng.QueueLength(), 0u);

  std::atomic<int> sleeps{0};
  cli_->sleep = [&](const Context&, Clock::duration d) -> Result<void> {
    EXPECT_EQ(d, 200ms);
    if (sleeps++ == 0) vault_lock.release();
    std::this_thread::sleep_for(20ms);
    return {};
  };
  Ran r = RunCmd(*cli_, "submit", {item.ID.String(), "2"});
  cli_->sleep = nullptr;
  vault_lock.release();
  ASSERT_TRUE(r.result) << r.result.error().message();

  const std::regex queued(R"(eingereiht: ([0-9a-f-]{36})\n)");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), queued); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 2u) << r.out;
  EXPECT_EQ(Normalise(r.out, {{ids[0], "<J1>"}, {ids[1], "<J2>"}}),
            "eingereiht: <J1>\n"
            "eingereiht: <J2>\n"
            "Warteschlange: 2\n"
            "alle Jobs fertig.\n");
  EXPECT_GT(sleeps.load(), 0);
  for (const auto& id : ids) {
    auto row = home.Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, "success") << id;
  }
  EXPECT_TRUE(home.WaitIdle());
}

TEST_F(ItemCommandsTest, SubmitNothing) {
  Ran r = RunCmd(*cli_, "submit", {Item(), "keine"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "Warteschlange: 0\nalle Jobs fertig.\n");
}

TEST(BackupCommand, AFailingJobIsTheCommandsError) {
  CliHome cli;
  model::Vault v = cli.home().SharedVault();
  cli.home().Put(v);
  auto item = EngineHome::FilesItem("weg", {cli.home().Join("missing")}, v.ID);
  cli.home().Put(item);
  Ran r = RunCmd(cli, "backup", {item.ID.String()});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.out, "");
  auto rows = cli.svc().ListJobs(history::Filter{});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, "error");
  EXPECT_EQ(r.result.error().message(), rows->front().Error);

  Ran bad = RunCmd(cli, "backup", {"1234"});
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message(), "item id \"1234\": " + Uuid::Parse("1234").error().message());
}

// The history table over hand-made rows: column widths, booleans, the
// error text's characters counted as characters, and the limits.
TEST(HistoryCommand, PrintsTheNewestJobsAsATable) {
  CliHome cli;
  history::Store& hist = cli.home().hist();
  const Time t0 = Time::Date(2031, 5, 6, 7, 8, 9, 0, Time::Zone::kUTC);
  auto add = [&](const std::string& id, const std::string& type, const std::string& status, int64_t offset,
                 int64_t added, int64_t read, bool inc, const std::string& snap, const std::string& error) {
    model::JobRecord j;
    j.ID = id;
    j.ItemID = "item";
    j.VaultID = "vault";
    j.Type = type;
    j.Status = "running";
    j.StartedAt = t0.Add(std::chrono::seconds(offset));
    testkit::MustOk(hist.Insert(j), "insert");
    j.Status = status;
    j.BytesAdded = added;
    j.BytesRead = read;
    j.ReadIncremental = inc;
    j.SnapshotID = snap;
    j.Error = error;
    j.FinishedAt = j.StartedAt;
    testkit::MustOk(hist.Finish(j), "finish");
  };
  add("job-1", "backup", "success", 0, 1536, 0, false, "abcdef01", "");
  add("job-2", "prune", "error", 60, 0, 0, false, "", "Zugriff verweigert: Ü");
  add("job-3", "backup", "warning", 120, 10, 4096, true, "0123456789abcdef", "teils");

  Ran r = RunCmd(cli, "history", {"--limit", "2"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string s3 = t0.Add(120s).Local().Format("%Y-%m-%d %H:%M:%S");
  const std::string s2 = t0.Add(60s).Local().Format("%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(r.out,
            "ID     TYPE    STATUS   STARTED              ADDED  READ  INC    SNAPSHOT          ERROR\n"
            "job-3  backup  warning  " + s3 + "  10     4096  true   0123456789abcdef  teils\n"
            "job-2  prune   error    " + s2 + "  0      0     false                    Zugriff verweigert: Ü\n");

  // The default of 20, and 0 as the store's 100.
  for (int i = 0; i < 110; ++i) add(Sprintf("bulk-%03d", i), "check", "success", 200 + i, 0, 0, false, "", "");
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  Ran def = RunCmd(cli, "history", {});
  ASSERT_TRUE(def.result);
  EXPECT_EQ(lines(def.out), 21);
  EXPECT_THAT(def.out, HasSubstr("bulk-109"));
  Ran zero = RunCmd(cli, "history", {"-limit=0"});
  ASSERT_TRUE(zero.result);
  EXPECT_EQ(lines(zero.out), 101);

  Ran stray = RunCmd(cli, "history", {"--limit", "5", "extra"});
  ASSERT_FALSE(stray.result);
  EXPECT_TRUE(stray.result.error().Is(ErrInvalidArguments));
  EXPECT_EQ(stray.err, GeneralUsage());
  EXPECT_EQ(stray.out, "");

  Ran bad = RunCmd(cli, "history", {"--limit", "viele"});
  ASSERT_FALSE(bad.result);
  EXPECT_TRUE(bad.result.error().Is(ErrFlagUsage));
  EXPECT_EQ(bad.err,
            "invalid value \"viele\" for flag -limit: parse error\nUsage of history:\n  -limit int\n    \t (default 20)\n");
}

// Error texts and snapshot ids come from tools and servers: a line feed or
// a terminal escape in them stays on the job's row, shown escaped.
TEST(HistoryCommand, ControlCharactersStayOnTheirRow) {
  CliHome cli;
  model::JobRecord j;
  j.ID = "job-1";
  j.Type = "backup";
  j.Status = "running";
  j.StartedAt = Time::Date(2031, 5, 6, 7, 8, 9, 0, Time::Zone::kUTC);
  testkit::MustOk(cli.home().hist().Insert(j), "insert");
  j.Status = "error";
  j.SnapshotID = "ab\rcd";
  j.Error = "Fatal: eins\nFAKE-ROW\x1b[31m";
  testkit::MustOk(cli.home().hist().Finish(j), "finish");

  Ran r = RunCmd(cli, "history", {});
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string started = j.StartedAt.Local().Format("%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(r.out,
            "ID     TYPE    STATUS  STARTED              ADDED  READ  INC    SNAPSHOT  ERROR\n"
            "job-1  backup  error   " + started + "  0      0     false  ab\\rcd    Fatal: eins\\nFAKE-ROW\\x1b[31m\n");
}

// A failed backup's error is restic's command and its own error output,
// 300 characters and more with a long source path: the history shows it
// whole, restic's "Fatal:" reason included (its line feeds escaped, as the
// row must stay one line).
TEST(HistoryCommand, ResticsErrorIsShownWhole) {
  CliHome cli;
  model::Vault v = cli.home().SharedVault();
  cli.home().Put(v);
  const std::string missing = "/nonexistent/" + std::string(130, 'p');  // 143 characters
  auto item = EngineHome::FilesItem("weg", {missing}, v.ID);
  cli.home().Put(item);
  Ran b = RunCmd(cli, "backup", {item.ID.String()});
  ASSERT_FALSE(b.result);
  const std::string error = b.result.error().message();
  ASSERT_GT(error.size(), 300u) << error;
  ASSERT_THAT(error, HasSubstr("\nFatal: ")) << error;

  Ran r = RunCmd(cli, "history", {});
  ASSERT_TRUE(r.result) << r.result.error().message();
  std::string shown_error = error;
  for (size_t p = 0; (p = shown_error.find('\n', p)) != std::string::npos;) shown_error.replace(p, 1, "\\n");
  EXPECT_THAT(r.out, HasSubstr("  " + shown_error + "\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// Backs the folder src up once, as a files item of its own, into the
// shared repository: the item and its one snapshot.
void BackUpOnce(CliHome& cli, const std::string& src, model::ProtectedItem* item, restic::Snapshot* snap) {
  EngineHome& home = cli.home();
  model::Vault v = home.SharedVault();
  home.Put(v);
  *item = EngineHome::FilesItem("Pfade", {src}, v.ID);
  home.Put(*item);
  Ran b = RunCmd(cli, "backup", {item->ID.String()});
  ASSERT_TRUE(b.result) << b.result.error().message();
  auto snaps = testkit::SharedSnapshots(engine::itemTag(item->ID));
  ASSERT_EQ(snaps.size(), 1u);
  *snap = snaps[0];
}

// A snapshot's source paths are listed by no other command: a path of 143
// characters stands whole in the table.
TEST(SnapshotCommands, ALongSourcePathIsShownWhole) {
  CliHome cli;
  const std::string base = cli.home().Join("q");
  ASSERT_LT(base.size(), 143u);
  const std::string src = base + std::string(143 - base.size(), 'p');
  Write(src + "/a.txt", "alpha");
  model::ProtectedItem item;
  restic::Snapshot snap;
  ASSERT_NO_FATAL_FAILURE(BackUpOnce(cli, src, &item, &snap));

  Ran table = RunCmd(cli, "snapshots", {item.ID.String()});
  ASSERT_TRUE(table.result) << table.result.error().message();
  EXPECT_EQ(Normalise(table.out, {{snap.ShortID, "<S1>"}}),
            "ID        TIME                 PATHS\n"
            "<S1>  <TIME>  " + src + "\n");
}

// Folder and file names with line feeds and terminal escapes, as a backup
// stores them: the snapshot table, the listing and the search show them
// escaped, one line each.
TEST(SnapshotCommands, ControlCharactersInPathsAreShownEscaped) {
  CliHome cli;
  const std::string src = cli.home().Join("quelle\x1b[7m");
  Write(src + "/a\nFAKE.txt", "alpha");
  model::ProtectedItem item;
  restic::Snapshot snap;
  ASSERT_NO_FATAL_FAILURE(BackUpOnce(cli, src, &item, &snap));
  const std::string shown_src = cli.home().Join("quelle\\x1b[7m");

  Ran table = RunCmd(cli, "snapshots", {item.ID.String()});
  ASSERT_TRUE(table.result) << table.result.error().message();
  EXPECT_EQ(Normalise(table.out, {{snap.ShortID, "<S1>"}}),
            "ID        TIME                 PATHS\n"
            "<S1>  <TIME>  " + shown_src + "\n");

  Ran ls = RunCmd(cli, "ls", {item.ID.String(), snap.ShortID, src});
  ASSERT_TRUE(ls.result) << ls.result.error().message();
  EXPECT_EQ(ls.out, "file            5  " + shown_src + "/a\\nFAKE.txt\n");

  Ran hits = RunCmd(cli, "search", {item.ID.String(), snap.ShortID, "fake."});
  ASSERT_TRUE(hits.result) << hits.result.error().message();
  EXPECT_EQ(hits.out, "file            5  " + shown_src + "/a\\nFAKE.txt\n(1 Treffer)\n");
}

// Upkeep, test, deletion and wiping on a vault of its own.
TEST(VaultCommands, MaintenanceTestDeleteAndWipe) {
  CliHome cli;
  EngineHome& home = cli.home();
  model::Vault v = home.LocalVault("Eigener Tresor", home.Join("vault"), "geheim-genug");
  home.Put(v);
  ASSERT_TRUE(sys::MkdirAll(home.Join("vault"), 0700));
  auto init = home.engine().InitVault(kBg, v.ID);
  ASSERT_TRUE(init) << init.error().message();
  const std::string src = home.Join("src");
  Write(src + "/x.txt", "x");
  auto item = EngineHome::FilesItem("X", {src}, v.ID);
  home.Put(item);
  auto other = EngineHome::FilesItem("Y", {src}, v.ID);
  home.Put(other);
  // The snapshot ids as the backups print them.
  std::vector<std::string> ids;
  for (const auto& it : {item, other}) {
    Ran b = RunCmd(cli, "backup", {it.ID.String()});
    ASSERT_TRUE(b.result) << b.result.error().message();
    ids.push_back(b.out.substr(9, 64));
  }
  auto all_snapshots = [&] {
    std::vector<std::string> out;
    auto c = restic::NewClient("", home.Join("cache"));
    auto snaps = c->Snapshots(kBg, restic::Repo{.Location = home.Join("vault/repos/" + v.ID.String()),
                                                .Password = "geheim-genug", .Env = {}, .Options = {}}, "");
    EXPECT_TRUE(snaps) << snaps.error().message();
    for (const auto& s : snaps.value_or(std::vector<restic::Snapshot>{})) out.push_back(s.ID);
    return out;
  };

  Ran m = RunCmd(cli, "maintenance", {v.ID.String()});
  ASSERT_TRUE(m.result) << m.result.error().message();
  EXPECT_EQ(m.out, "");
  auto prune = cli.svc().ListJobs(history::Filter{.Type = "prune", .Limit = 1});
  ASSERT_TRUE(prune);
  ASSERT_EQ(prune->size(), 1u);
  EXPECT_EQ(prune->front().Status, "success");

  Ran t = RunCmd(cli, "testvault", {v.ID.String()});
  ASSERT_TRUE(t.result) << t.result.error().message();
  EXPECT_EQ(t.out, "Verbindung OK — Ziel erreichbar und beschreibbar.\n");
  Ran unknown = RunCmd(cli, "testvault", {Uuid::NewRandom().String()});
  EXPECT_FALSE(unknown.result);
  EXPECT_EQ(unknown.out, "");

  // Another item's snapshot is refused; the item's own goes.
  Ran foreign = RunCmd(cli, "delsnap", {item.ID.String(), ids[1]});
  EXPECT_FALSE(foreign.result);
  EXPECT_EQ(foreign.out, "");
  Ran del = RunCmd(cli, "delsnap", {item.ID.String(), ids[0]});
  ASSERT_TRUE(del.result) << del.result.error().message();
  EXPECT_EQ(del.out, "gelöscht.\n");
  EXPECT_EQ(all_snapshots(), std::vector<std::string>{ids[1]});

  Ran w = RunCmd(cli, "wipe", {v.ID.String()});
  ASSERT_TRUE(w.result) << w.result.error().message();
  EXPECT_EQ(w.out, "Speicherziel geleert.\n");
  EXPECT_TRUE(all_snapshots().empty());
}

// run: the scheduler in the foreground. A schedule saved through the
// service while it runs is picked up, and fires when the clock reaches it;
// the command ends with the signal context.
TEST(RunCommand, FiresACronEntryOnTheInjectedClock) {
  CliHome cli;
  EngineHome& home = cli.home();
  model::Vault v = home.SharedVault();
  home.Put(v);
  const std::string src = home.Join("src");
  Write(src + "/r.txt", "run");
  auto item = EngineHome::FilesItem("Geplant", {src}, v.ID);
  home.Put(item);

  const Time start = Time::Date(2031, 3, 4, 12, 0, 30, 0, Time::Zone::kLocal);
  auto timers = std::make_shared<testkit::FakeTimers>(start);
  cli.timers = timers;
  CancellableContext sig = WithCancel(kBg);
  std::optional<Ran> ran;
  std::thread runner([&] { ran = RunCmd(cli, "run", {}, sig.ctx); });
  for (int i = 0; i < 500 && cli.out().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cli.out(), "scheduler running, press Ctrl-C to stop\n");

  model::Schedule s;
  s.Kind = "cron";
  s.Cron = "1 12 * * *";
  s.Enabled = true;
  item.Schedules = {s};
  ASSERT_TRUE(cli.svc().SaveItem(item));

  timers->AdvanceTo(Time::Date(2031, 3, 4, 12, 0, 59, 0, Time::Zone::kLocal));
  EXPECT_FALSE(home.bus->WaitFor([](const auto& e) { return e.done; }, 0s));
  timers->AdvanceTo(Time::Date(2031, 3, 4, 12, 1, 5, 0, Time::Zone::kLocal));
  ASSERT_TRUE(home.bus->WaitFor(
      [&](const auto& e) { return e.done && e.job.ItemID == item.ID.String() && e.job.Status == "success"; }, 60s));

  sig.cancel();
  runner.join();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->result) << ran->result.error().message();
  EXPECT_EQ(ran->out, "scheduler running, press Ctrl-C to stop\n");
  // The scheduler is gone with the command: later changes reach nobody.
  EXPECT_FALSE(cli.svc().OnConfigChanged);
  auto rows = cli.svc().ListJobs(history::Filter{.ItemID = item.ID.String()});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Type, "backup");
}

// pbscancel against the backup-server test server: a running upload is
// cancelled, and a job that ended first reports false and its own status.
// The waits are recorded instead of slept.
class PbsCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server().ClearFaults();
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return cli_.home().Seal(s); });
    cli_.home().Put(vault_);
    src_ = cli_.home().Join("src");
    ASSERT_TRUE(sys::MkdirAll(src_, 0755));
    for (int i = 0; i < 4; ++i) testkit::WriteRandomFile(src_ + "/f" + std::to_string(i), 256 << 10);
    item_ = EngineHome::FilesItem("pbs-" + Uuid::NewRandom().String().substr(0, 8), {src_}, vault_.ID);
    cli_.home().Put(item_);
    cli_.now = [] { return Time::Date(2031, 1, 2, 3, 4, 5, 0, Time::Zone::kLocal); };
  }
  void TearDown() override {
    server().ClearFaults();
    server().WaitIdle(5s);
  }
  static testkit::PbsServer& server() { return *testkit::SharedPbsServer().server; }

  Ran Cancel(const std::function<void()>& before_cancel) {
    cli_.sleep = [this, before_cancel](const Context&, Clock::duration d) -> Result<void> {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
      }
      if (d == 1s) before_cancel();
      if (d == 500ms) std::this_thread::sleep_for(20ms);
      return {};
    };
    return RunCmd(cli_, "pbscancel", {item_.ID.String(), "1"});
  }
  std::string Job(const std::string& out) {
    const std::regex re(R"(job ([0-9a-f-]{36}) eingereiht)");
    std::smatch m;
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }

  CliHome cli_;
  model::Vault vault_;
  model::ProtectedItem item_;
  std::string src_;
  std::mutex mu_;
  std::vector<Clock::duration> waits_;
};

TEST_F(PbsCancelTest, CancelsARunningUpload) {
  server().AddFault({.path = "/dynamic_chunk", .kind = testkit::PbsFault::Kind::kDelay, .times = -1, .delay = 300ms});
  Ran r = Cancel([&] {
    // Cancel only once the upload to the server is under way.
    ASSERT_TRUE(cli_.home().bus->WaitFor(
        [](const auto& e) {
          return !e.done && !e.progress.CurrentFiles.empty() &&
                 e.progress.CurrentFiles[0].find("→ PBS") != std::string::npos;
        },
        30s));
  });
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string job = Job(r.out);
  ASSERT_FALSE(job.empty()) << r.out;
  EXPECT_EQ(Normalise(r.out, {{job, "<J>"}}),
            "job <J> eingereiht, breche in 1s ab …\n"
            "Cancel(<J>) = true (um 03:04:05)\n"
            "Job-Status: cancelled (03:04:05)\n"
            "Prozess bleibt noch 25s am Leben (PBS-Task-Beobachtung) …\n"
            "fertig, Prozess endet 03:04:05\n");
  ASSERT_GE(waits_.size(), 2u);
  EXPECT_EQ(waits_.front(), 1s);
  EXPECT_EQ(waits_.back(), 25s);
  EXPECT_EQ(cli_.home().Row(job)->Error, "cancelled");
}

TEST_F(PbsCancelTest, AJobThatEndedFirstIsNotCancelled) {
  Ran r = Cancel([&] {
    ASSERT_TRUE(cli_.home().bus->WaitFor(
        [&](const auto& e) { return e.done && e.job.Status != "queued" && e.job.Status != "running"; }, 30s));
    ASSERT_TRUE(cli_.home().WaitIdle(30s));
  });
  ASSERT_TRUE(r.result) << r.result.error().message();
  const std::string job = Job(r.out);
  EXPECT_EQ(Normalise(r.out, {{job, "<J>"}}),
            "job <J> eingereiht, breche in 1s ab …\n"
            "Cancel(<J>) = false (um 03:04:05)\n"
            "Job-Status: success (03:04:05)\n"
            "Prozess bleibt noch 25s am Leben (PBS-Task-Beobachtung) …\n"
            "fertig, Prozess endet 03:04:05\n");
  // Found at the first check: no wait between checks.
  EXPECT_EQ(waits_, (std::vector<Clock::duration>{1s, 25s}));
}

}  // namespace
}  // namespace corvid::cli
