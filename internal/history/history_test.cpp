#include "history/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/processmark.h"
#include "testing/readonly_bind.h"
#include "testing/self_spawn.h"

namespace corvid::history {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What `sqlite3 history.db .schema` prints for a database made by Open.
constexpr const char* kWantSchema = R"(CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  item_id TEXT,
  vault_id TEXT,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  snapshot_id TEXT,
  bytes_added INTEGER DEFAULT 0,
  files_new INTEGER DEFAULT 0,
  files_changed INTEGER DEFAULT 0,
  bytes_read INTEGER DEFAULT 0,
  read_incremental INTEGER DEFAULT 0,
  error TEXT,
  log_file TEXT,
  owner_pid INTEGER,
  owner_start INTEGER,
  owner_boot TEXT,
  owner_pidns TEXT,
  owner_machine TEXT
);
CREATE INDEX jobs_started ON jobs(started_at DESC);
CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE seen_commands (id TEXT PRIMARY KEY, forget_at INTEGER) WITHOUT ROWID;
CREATE INDEX seen_commands_forget ON seen_commands(forget_at);
CREATE INDEX jobs_unfinished ON jobs(owner_pid) WHERE status IN ('queued','running');
)";

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::MkdirTemp("", "history-test-*");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    db_path_ = sys::JoinPath(dir_, "history.db");
    log_dir_ = sys::JoinPath(dir_, "logs");
    ASSERT_TRUE(sys::MkdirAll(log_dir_, 0700));
  }
  void TearDown() override { ASSERT_TRUE(sys::RemoveAll(dir_)); }

  std::unique_ptr<Store> OpenStore() {
    auto s = Store::Open(db_path_, log_dir_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The sqlite3 command-line shell, as an independent reader and writer.
  std::string Sqlite(const std::string& sql) {
    auto out = sys::RunCapture(Context::Background(),
                                sys::Command{.path = "/usr/bin/sqlite3", .args = {db_path_, sql}});
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(out->status.ok()) << out->err;
    return out->out;
  }

  static model::JobRecord Job(std::string id, int64_t started, std::string status = "running") {
    model::JobRecord j;
    j.ID = std::move(id);
    j.ItemID = "11111111-1111-1111-1111-111111111111";
    j.VaultID = "22222222-2222-2222-2222-222222222222";
    j.Type = "backup";
    j.Status = std::move(status);
    j.StartedAt = Time::Unix(started);
    j.LogFile = "/logs/" + j.ID + ".log";
    return j;
  }

  std::unique_ptr<sys::Process> InsertLiveRows(Store& s);
  void InsertGoneRow();

  std::string dir_, db_path_, log_dir_;
};

TEST_F(HistoryTest, NewDatabaseHasExactlyTheSchema) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(Sqlite(".schema"), kWantSchema);
  EXPECT_EQ(Sqlite("PRAGMA journal_mode"), "wal\n");
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->Close());
  auto again = OpenStore();  // the ALTERs now fail with "duplicate column" and are ignored
  ASSERT_TRUE(again);
  EXPECT_EQ(Sqlite(".schema"), kWantSchema);
}

TEST_F(HistoryTest, OldDatabaseGainsColumnsAndInterruptedJobsAreMarked) {
  Sqlite(
      "CREATE TABLE jobs (id TEXT PRIMARY KEY, item_id TEXT, vault_id TEXT, type TEXT NOT NULL, "
      "status TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER, snapshot_id TEXT, "
      "bytes_added INTEGER DEFAULT 0, files_new INTEGER DEFAULT 0, files_changed INTEGER DEFAULT 0, "
      "error TEXT, log_file TEXT);"
      "INSERT INTO jobs (id, item_id, vault_id, type, status, started_at) VALUES "
      "('run', NULL, NULL, 'backup', 'running', 100), ('queue', 'i', 'v', 'backup', 'queued', 200), "
      "('ok', 'i', 'v', 'backup', 'success', 300);"
      "UPDATE jobs SET bytes_added=NULL WHERE id='run';");
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_NE(Sqlite(".schema jobs").find(", bytes_read INTEGER DEFAULT 0, read_incremental INTEGER DEFAULT 0, owner_pid INTEGER, "
                                        "owner_start INTEGER, owner_boot TEXT, owner_pidns TEXT, owner_machine TEXT)"),
            std::string::npos);

  auto rows = s->List({});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ID, "ok");
  EXPECT_EQ((*rows)[0].Status, "success");
  EXPECT_EQ((*rows)[0].Error, "");
  for (int i : {1, 2}) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.Status, "error") << r.ID;
    EXPECT_EQ(r.Error, "interrupted (application terminated)") << r.ID;
    EXPECT_FALSE(r.FinishedAt.has_value()) << r.ID;
    EXPECT_EQ(r.BytesRead, 0);
    EXPECT_FALSE(r.ReadIncremental);
  }
  // NULLs read as empty text and 0.
  EXPECT_EQ((*rows)[2].ID, "run");
  EXPECT_EQ((*rows)[2].ItemID, "");
  EXPECT_EQ((*rows)[2].VaultID, "");
  EXPECT_EQ((*rows)[2].BytesAdded, 0);
  EXPECT_EQ((*rows)[2].LogFile, "");
}

// A short command beside a running service leaves that service's rows alone;
// the agent's start marks those of a build that recorded no process.
TEST_F(HistoryTest, OpeningBesideARunningServiceMarksNothing) {
  ASSERT_TRUE(OpenStore());
  Sqlite("INSERT INTO jobs (id, type, status, started_at) VALUES ('busy', 'backup', 'running', 1000)");
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  auto rows = (*beside)->List({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).Status, "running");
  EXPECT_TRUE((*beside)->KVSet("k", "v"));
  (void)(*beside)->Close();
  EXPECT_EQ(OpenStore()->List({})->at(0).Status, "error");
}

// The owner columns of a row, as a process with this mark writes them.
std::string ownerValues(const sys::ProcessMark& m) {
  return Sprintf("%d, %d, '%s', '%s', %s", m.pid, static_cast<int64_t>(m.start_ticks), m.boot, m.pid_ns,
                 m.machine.empty() ? std::string("NULL") : "'" + m.machine + "'");
}

// Every row records the process that runs it; whoever opens the history
// next ends the unfinished rows of a process that is surely gone, and
// leaves those of one that runs or that it cannot see.
TEST_F(HistoryTest, OpeningEndsTheRowsOfProcessesThatAreGone) {
  auto mine = sys::ThisProcessMark();
  ASSERT_TRUE(mine) << mine.error().message();
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Insert(Job("recorded", 1, "queued")));
  }
  EXPECT_EQ(Sqlite("SELECT owner_pid, owner_start, owner_boot, owner_pidns, ifnull(owner_machine, '') FROM jobs"),
            Sprintf("%d|%d|%s|%s|%s\n", mine->pid, static_cast<int64_t>(mine->start_ticks), mine->boot, mine->pid_ns,
                    mine->machine));

  // A child that runs, and one that has ended but is not reaped yet.
  auto sleeper = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  auto runs = sys::MarkOfProcess((*sleeper)->pid());
  ASSERT_TRUE(runs) << runs.error().message();
  auto zombie = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(zombie) << zombie.error().message();
  auto zombie_mark = sys::MarkOfProcess((*zombie)->pid());
  ASSERT_TRUE(zombie_mark) << zombie_mark.error().message();
  ASSERT_EQ(::kill((*zombie)->pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*zombie)->pid()), &info, WEXITED | WNOWAIT), 0);
  // One ended and reaped.
  auto reaped = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/true"});
  ASSERT_TRUE(reaped) << reaped.error().message();
  auto reaped_mark = sys::MarkOfProcess((*reaped)->pid());
  ASSERT_TRUE(reaped_mark) << reaped_mark.error().message();
  ASSERT_TRUE((*reaped)->Wait());

  auto with = [](sys::ProcessMark m, auto change) {
    change(m);
    return m;
  };
  const int64_t now = Time::Now().Unix();
  const auto other_boot = [](auto& m) { m.boot = "00000000-0000-4000-8000-000000000000"; };
  const struct {
    const char* what;
    std::optional<sys::ProcessMark> owner;  // none: a row of a build that recorded no process
    bool ended;                             // by a console's opening
    bool runs;                              // left by the agent's start
    int64_t began = 0;                      // the job's start; 0: long ago
  } cases[] = {
      {"this process", *mine, false, true},
      {"a child that runs", *runs, false, true},
      {"its pid taken again by another", with(*runs, [](auto& m) { m.start_ticks += 1; }), true, false},
      {"a child ended, not reaped yet", *zombie_mark, true, false},
      {"a child ended and reaped", *reaped_mark, true, false},
      {"an earlier boot of this machine", with(*mine, other_boot), true, false},
      // Machines cloned from one image have the same id: a job begun after
      // this boot began is another machine's.
      {"another boot with this machine's id, of a job begun since this boot",
       with(*mine,
            [&](auto& m) {
              other_boot(m);
              m.pid += 1;
            }),
       false, false, now},
      {"another machine that shares the home",
       with(*mine,
            [&](auto& m) {
              other_boot(m);
              m.machine = "0123456789abcdef0123456789abcdef";
            }),
       false, false},
      {"another boot of a machine without an id",
       with(*mine,
            [&](auto& m) {
              other_boot(m);
              m.machine.clear();
            }),
       false, false},
      {"another pid namespace (a container)", with(*reaped_mark, [](auto& m) { m.pid_ns = "pid:[1]"; }), false, false},
      {"an older build", std::nullopt, false, false},
  };
  Sqlite("DELETE FROM jobs");
  std::string rows;
  int n = 0;
  for (const auto& c : cases) {
    for (const char* status : {"queued", "running", "success"}) {
      const int id = n++;
      rows += Sprintf("INSERT INTO jobs (id, type, status, started_at, owner_pid, owner_start, owner_boot, "
                      "owner_pidns, owner_machine) VALUES ('%d', 'backup', '%s', %d, %s);",
                      id, status, c.began != 0 ? c.began : id, c.owner ? ownerValues(*c.owner) : "NULL, NULL, NULL, NULL, NULL");
    }
  }
  Sqlite(rows);
  auto expectEnded = [&](const char* by, auto ends) {
    int row = 0;
    for (const auto& c : cases) {
      for (const char* status : {"queued", "running", "success"}) {
        const bool ended = ends(c) && std::string_view(status) != "success";
        EXPECT_EQ(Sqlite(Sprintf("SELECT status, ifnull(error, ''), finished_at IS NULL FROM jobs WHERE id='%d'", row++)),
                  ended ? "error|interrupted (application terminated)|1\n" : Sprintf("%s||1\n", status))
            << by << ": " << c.what << ", " << status;
      }
    }
  };
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  expectEnded("a console's opening", [](const auto& c) { return c.ended; });
  (void)(*beside)->Close();
  // The agent's start marks every unfinished row but those of a process it
  // sees running.
  auto agent = OpenStore();
  ASSERT_TRUE(agent);
  expectEnded("the agent's start", [](const auto& c) { return !c.runs; });
  (*sleeper)->Terminate();
  (void)(*sleeper)->Wait();
  (void)(*zombie)->Wait();
}

// A process that opened the history, wrote a queued and a running row and
// then waits: the child of the test below.
TEST(HistoryChild, WritesTwoRowsAndWaits) {
  const char* db = testkit::ChildEnv("CORVID_HISTORY_CHILD_DB");
  const char* logs = testkit::ChildEnv("CORVID_HISTORY_CHILD_LOGS");
  if (db == nullptr || logs == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  auto s = Store::OpenBeside(db, logs);
  ASSERT_TRUE(s) << s.error().message();
  model::JobRecord j;
  j.Type = "backup";
  for (const char* status : {"running", "queued"}) {
    j.ID = status;
    j.Status = status;
    j.StartedAt = Time::Now();
    ASSERT_TRUE((*s)->Insert(j));
  }
  // Tells the parent that both rows are in.
  if (const char* ready = testkit::ChildEnv("CORVID_HISTORY_CHILD_READY_FD")) {
    (void)!::write(std::atoi(ready), "r", 1);
  }
  for (;;) ::pause();
}

// Starts HistoryChild.WritesTwoRowsAndWaits (under the wrapper, when
// given) and waits until its rows are in; its pid, or -1 with a failure.
pid_t startRowWriter(const std::string& db, const std::string& logs, std::vector<std::string> wrapper = {}) {
  // The child's end of the pipe is inherited (no close-on-exec); it
  // writes a byte once its rows are in, and the pipe ends if it dies.
  int ready[2];
  if (::pipe(ready) != 0) {
    ADD_FAILURE() << "pipe: " << ::strerror(errno);
    return -1;
  }
  const pid_t child = testkit::SpawnSelf(
      "HistoryChild.WritesTwoRowsAndWaits",
      {"CORVID_HISTORY_CHILD_DB=" + db, "CORVID_HISTORY_CHILD_LOGS=" + logs,
       "CORVID_HISTORY_CHILD_READY_FD=" + std::to_string(ready[1])},
      std::move(wrapper));
  ::close(ready[1]);
  pollfd in{ready[0], POLLIN, 0};
  char byte = 0;
  const bool told = child > 0 && ::poll(&in, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!told) {
    ADD_FAILURE() << "the child wrote no rows";
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    return -1;
  }
  return child;
}

void killAndReap(pid_t child) {
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// A console killed outright (SIGKILL, the OOM killer) writes nothing more:
// its rows stayed "running" and "queued" for every later command. While it
// runs, others leave them; once it is gone, the next opening ends them.
TEST_F(HistoryTest, TheRowsOfAProcessKilledOutrightEndAtTheNextOpening) {
  ASSERT_TRUE(OpenStore());  // the tables, for the look below
  const pid_t child = startRowWriter(db_path_, log_dir_);
  ASSERT_GT(child, 0);
  const std::string rows = Sqlite("SELECT id, status FROM jobs ORDER BY id");
  ASSERT_EQ(rows, "queued|queued\nrunning|running\n");
  {
    auto beside = Store::OpenBeside(db_path_, log_dir_);
    ASSERT_TRUE(beside) << beside.error().message();
    EXPECT_EQ(Sqlite("SELECT id, status FROM jobs ORDER BY id"), rows) << "the rows of a process that runs";
  }
  killAndReap(child);
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(Sqlite("SELECT id, status, error FROM jobs ORDER BY id"),
            "queued|error|interrupted (application terminated)\nrunning|error|interrupted (application terminated)\n");
}

// unshare with the arguments, or why this machine refuses it (a chroot, a
// container, a kernel without the namespace).
std::optional<std::string> unshareRefusal(const std::vector<std::string>& args) {
  auto unshare = sys::LookPath("unshare");
  if (!unshare) return "no unshare: " + unshare.error().message();
  std::vector<std::string> probe = args;
  probe.push_back("/bin/true");
  auto out = sys::RunCapture(Context::Background(), sys::Command{.path = *unshare, .args = probe});
  if (!out) return out.error().message();
  if (!out->status.ok()) return "unshare " + base::Join(args, " ") + ": " + out->err;
  return std::nullopt;
}

// Rows of live processes: this process's own ("mine", running) and a
// child's ("childs", queued), the child returned to live as long as the
// caller keeps it.
constexpr const char* kLiveRows = "childs|queued\nmine|running\n";

std::unique_ptr<sys::Process> HistoryTest::InsertLiveRows(Store& s) {
  auto sleeper = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/sleep", .args = {"600"}});
  EXPECT_TRUE(sleeper) << sleeper.error().message();
  if (!sleeper) return nullptr;
  auto mark = sys::MarkOfProcess((*sleeper)->pid());
  EXPECT_TRUE(mark) << mark.error().message();
  if (!mark) return nullptr;
  EXPECT_TRUE(s.Insert(Job("mine", Time::Now().Unix(), "running")));
  Sqlite("INSERT INTO jobs (id, type, status, started_at, owner_pid, owner_start, owner_boot, owner_pidns, "
         "owner_machine) VALUES ('childs', 'backup', 'queued', " +
         std::to_string(Time::Now().Unix()) + ", " + ownerValues(*mark) + ")");
  return std::move(*sleeper);
}

// A pid namespace that still sees the machine's /proc (`unshare -p -f`
// without a /proc of its own, as many sandboxes run): /proc/<pid> there
// names another process than the one with that pid in the namespace, so a
// console there took its own mark from a process of the machine and then
// took the machine's live processes, whose pids it cannot signal, for gone.
// It records no mark and judges no other process's rows.
TEST_F(HistoryTest, AProcessWhoseProcIsAnotherPidNamespacesJudgesNoRow) {
  const std::vector<std::string> in_pid_ns = {"--pid", "--fork", "--kill-child"};
  if (auto refused = unshareRefusal(in_pid_ns)) GTEST_SKIP() << "no pid namespace here: " << *refused;
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto live = InsertLiveRows(*s);
  ASSERT_TRUE(live);
  // And one of a process that is gone, which a view of its own would end.
  auto reaped = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/true"});
  ASSERT_TRUE(reaped) << reaped.error().message();
  auto gone = sys::MarkOfProcess((*reaped)->pid());
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_TRUE((*reaped)->Wait());
  Sqlite("INSERT INTO jobs (id, type, status, started_at, owner_pid, owner_start, owner_boot, owner_pidns, "
         "owner_machine) VALUES ('left', 'backup', 'running', 1, " + ownerValues(*gone) + ")");

  // Below the namespace's first process, as a console runs under a
  // sandbox's shell.
  std::vector<std::string> wrapper = {sys::LookPath("unshare").value_or("unshare")};
  wrapper.insert(wrapper.end(), in_pid_ns.begin(), in_pid_ns.end());
  wrapper.insert(wrapper.end(), {"/bin/sh", "-c", "\"$@\" & wait $!", "sh"});
  const pid_t child = startRowWriter(db_path_, log_dir_, wrapper);
  ASSERT_GT(child, 0);
  EXPECT_EQ(Sqlite("SELECT id, status FROM jobs WHERE id IN ('mine', 'childs', 'left') ORDER BY id"),
            std::string("childs|queued\nleft|running\nmine|running\n"));
  EXPECT_EQ(Sqlite("SELECT id, ifnull(owner_pid, 'none') FROM jobs WHERE id IN ('queued', 'running') ORDER BY id"),
            "queued|none\nrunning|none\n")
      << "the child recorded a mark that is not its own";
  killAndReap(child);
}

// Time namespaces show /proc/<pid>/stat's start times as the reader's boot
// time counts them: a console in one (`unshare -T --boottime 1000`) took the
// start times of the machine's live processes for those of other processes
// with the same pid, and the machine's consoles took its for others' too.
// Both record and compare start times as the machine's first time
// namespace counts them; a process killed outright is still ended.
TEST_F(HistoryTest, StartTimesAreComparedAsOneTimeNamespaceCountsThem) {
  const std::vector<std::string> in_time_ns = {"--time", "--boottime", "1000"};
  if (auto refused = unshareRefusal(in_time_ns)) GTEST_SKIP() << "no time namespace here: " << *refused;
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto live = InsertLiveRows(*s);
  ASSERT_TRUE(live);

  std::vector<std::string> wrapper = {sys::LookPath("unshare").value_or("unshare")};
  wrapper.insert(wrapper.end(), in_time_ns.begin(), in_time_ns.end());
  const pid_t child = startRowWriter(db_path_, log_dir_, wrapper);  // unshare runs it in its own place
  ASSERT_GT(child, 0);
  EXPECT_EQ(Sqlite("SELECT id, status FROM jobs WHERE id IN ('mine', 'childs') ORDER BY id"), kLiveRows)
      << "the console in a time namespace of its own ended live rows";
  // What it recorded is what this process reads of it.
  auto seen = sys::MarkOfProcess(child);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(Sqlite("SELECT DISTINCT owner_pid, owner_start FROM jobs WHERE id IN ('queued', 'running')"),
            Sprintf("%d|%d\n", child, static_cast<int64_t>(seen->start_ticks)));
  const std::string childs = "queued|queued\nrunning|running\n";
  {
    auto beside = Store::OpenBeside(db_path_, log_dir_);
    ASSERT_TRUE(beside) << beside.error().message();
    EXPECT_EQ(Sqlite("SELECT id, status FROM jobs WHERE id IN ('queued', 'running') ORDER BY id"), childs)
        << "this console ended the live rows of one in a time namespace";
  }
  killAndReap(child);
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(Sqlite("SELECT id, status FROM jobs WHERE id IN ('queued', 'running') ORDER BY id"),
            "queued|error\nrunning|error\n");
  EXPECT_EQ(Sqlite("SELECT id, status FROM jobs WHERE id IN ('mine', 'childs') ORDER BY id"), kLiveRows);
}

TEST_F(HistoryTest, RowLifecycle) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto queued = Job("job-1", 1000, "queued");
  queued.ItemID = "";
  ASSERT_TRUE(s->Insert(queued));
  auto dup = s->Insert(queued);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();

  ASSERT_TRUE(s->SetRunning("job-1", Time::Unix(1234)));
  auto rows = s->List({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "running");
  EXPECT_EQ((*rows)[0].StartedAt.Unix(), 1234);
  EXPECT_EQ((*rows)[0].StartedAt.zone(), Time::Zone::kLocal);
  EXPECT_EQ((*rows)[0].ItemID, "");
  EXPECT_FALSE((*rows)[0].FinishedAt.has_value());

  model::JobRecord done = queued;
  done.Status = "warning";
  done.SnapshotID = "abc123";
  done.BytesAdded = int64_t{5} << 40;
  done.FilesNew = 7;
  done.FilesChanged = 8;
  done.BytesRead = 9;
  done.ReadIncremental = true;
  done.Error = "some files unreadable";
  done.Type = "restore";  // not written by Finish
  done.LogFile = "other";  // nor this
  const int64_t before = Time::Now().Unix();
  ASSERT_TRUE(s->Finish(done));
  const int64_t after = Time::Now().Unix();
  EXPECT_EQ(Sqlite("SELECT read_incremental, type, log_file, started_at FROM jobs"), "1|backup|/logs/job-1.log|1234\n");

  rows = s->List({});
  ASSERT_TRUE(rows);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.Status, "warning");
  ASSERT_TRUE(r.FinishedAt.has_value());
  EXPECT_GE(r.FinishedAt->Unix(), before);
  EXPECT_LE(r.FinishedAt->Unix(), after);
  EXPECT_EQ(r.SnapshotID, "abc123");
  EXPECT_EQ(r.BytesAdded, int64_t{5} << 40);
  EXPECT_EQ(r.FilesNew, 7);
  EXPECT_EQ(r.FilesChanged, 8);
  EXPECT_EQ(r.BytesRead, 9);
  EXPECT_TRUE(r.ReadIncremental);
  EXPECT_EQ(r.Error, "some files unreadable");
  EXPECT_EQ(r.Type, "backup");

  done.FinishedAt = Time::Unix(5000);
  ASSERT_TRUE(s->Finish(done));
  EXPECT_EQ(Sqlite("SELECT finished_at FROM jobs"), "5000\n");

  done.ID = "no-such-row";  // changes nothing and is no error
  EXPECT_TRUE(s->Finish(done));
}

// A process that ends at once ends the rows it opened and left open, and
// only those: rows it finished, rows of another writer (an agent's) and
// rows another writer ended meanwhile keep what they hold. Nothing is
// written after.
TEST_F(HistoryTest, EndingAtOnceEndsOnlyTheRowsThisStoreLeftOpen) {
  auto agent = OpenStore();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Insert(Job("agents", 900, "running")));
  auto s = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(s) << s.error().message();
  Store& console = **s;
  ASSERT_TRUE(console.Insert(Job("queued", 1000, "queued")));
  ASSERT_TRUE(console.Insert(Job("dispatched", 1001, "queued")));
  ASSERT_TRUE(console.SetRunning("dispatched", Time::Unix(1002)));
  ASSERT_TRUE(console.Insert(Job("running", 1003, "running")));
  ASSERT_TRUE(console.Insert(Job("done", 1004, "running")));
  auto done = Job("done", 1004, "success");
  ASSERT_TRUE(console.Finish(done));
  ASSERT_TRUE(console.Insert(Job("failed-at-once", 1005, "error")));
  // Ended by another writer meanwhile.
  Sqlite("UPDATE jobs SET status='error', error='interrupted' WHERE id='running'");

  ASSERT_TRUE(console.EndOpenRowsAndClose("cancelled", "cancelled"));
  const std::string ended =
      "agents|running||0\n"
      "queued|cancelled|cancelled|1\n"
      "dispatched|cancelled|cancelled|1\n"
      "running|error|interrupted|0\n"
      "done|success||1\n"
      "failed-at-once|error||0\n";
  EXPECT_EQ(Sqlite("SELECT id, status, error, finished_at IS NOT NULL FROM jobs ORDER BY started_at"), ended);
  // A job that ends after the end at once wrote its row has nothing left to
  // write, and no error to log for it (it was "database is closed").
  EXPECT_TRUE(console.Finish(Job("queued", 1000, "success")));
  EXPECT_TRUE(console.SetRunning("dispatched", Time::Unix(2000)));
  EXPECT_EQ(Sqlite("SELECT id, status, error, finished_at IS NOT NULL FROM jobs ORDER BY started_at"), ended);
  // Anything else finds the database closed.
  for (const char* other : {"done", "failed-at-once", "unknown"}) {
    auto later = console.Finish(Job(other, 1000, "success"));
    ASSERT_FALSE(later) << other;
    EXPECT_TRUE(later.error().Is(ErrClosed)) << other;
  }
  auto insert = console.Insert(Job("new", 3000, "running"));
  ASSERT_FALSE(insert);
  EXPECT_TRUE(insert.error().Is(ErrClosed));
}

// Counts the flushes to the disk that SQLite asks of the files it opens:
// while it lives, the default file system is a shim over the system's that
// passes every call on and counts xSync.
class CountedFlushes {
 public:
  CountedFlushes() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "counted-flushes";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int dir) { return base_->xDelete(base_, name, dir); };
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return base_->xAccess(base_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return base_->xFullPathname(base_, name, n, out);
    };
    flushes_ = 0;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~CountedFlushes() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  CountedFlushes(const CountedFlushes&) = delete;
  CountedFlushes& operator=(const CountedFlushes&) = delete;

  int flushes() const { return flushes_.load(); }
  void reset() { flushes_ = 0; }

 private:
  // The shim's file, with the system's file right after it.
  struct File {
    sqlite3_file shim;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  // The shim's methods for a file whose methods are these: each that the
  // system's file has, passed on.
  static const sqlite3_io_methods& shimOf(const sqlite3_io_methods* passed) {
    static std::mutex mu;
    static std::map<const sqlite3_io_methods*, sqlite3_io_methods> shims;
    std::lock_guard<std::mutex> lock(mu);
    auto [at, fresh] = shims.try_emplace(passed, *passed);
    sqlite3_io_methods& methods = at->second;
    if (!fresh) return methods;
    if (methods.xClose != nullptr) {
      methods.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    }
    if (methods.xRead != nullptr) {
      methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), b, n, at);
      };
    }
    if (methods.xWrite != nullptr) {
      methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xWrite(real(f), b, n, at);
      };
    }
    if (methods.xTruncate != nullptr) {
      methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    }
    if (methods.xSync != nullptr) {
      methods.xSync = [](sqlite3_file* f, int flags) {
        ++flushes_;
        return real(f)->pMethods->xSync(real(f), flags);
      };
    }
    if (methods.xFileSize != nullptr) {
      methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    }
    if (methods.xLock != nullptr) {
      methods.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    }
    if (methods.xUnlock != nullptr) {
      methods.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    }
    if (methods.xCheckReservedLock != nullptr) {
      methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
      };
    }
    if (methods.xFileControl != nullptr) {
      methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
      };
    }
    if (methods.xSectorSize != nullptr) {
      methods.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    }
    if (methods.xDeviceCharacteristics != nullptr) {
      methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
      };
    }
    if (methods.xShmMap != nullptr) {
      methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      };
    }
    if (methods.xShmLock != nullptr) {
      methods.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), at, n, flags);
      };
    }
    if (methods.xShmBarrier != nullptr) {
      methods.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    }
    if (methods.xShmUnmap != nullptr) {
      methods.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
    }
    if (methods.xFetch != nullptr) {
      methods.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, n, out);
      };
    }
    if (methods.xUnfetch != nullptr) {
      methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), at, p);
      };
    }
    return methods;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->shim.pMethods = nullptr;
    const int rc = base_->xOpen(base_, name, file->real(), flags, out_flags);
    if (file->real()->pMethods == nullptr) return rc;
    file->shim.pMethods = &shimOf(file->real()->pMethods);
    return rc;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline std::atomic<int> flushes_{0};
  sqlite3_vfs vfs_{};
};

// A process that is ending writes its jobs' last rows and closes without a
// flush to the disk. A flush cannot be interrupted, and while a backup's
// data is written out it can take seconds: it held the end past its second
// and left the rows open. The next opening finds what was written.
TEST_F(HistoryTest, AnEndingProcessWritesItsLastRowsWithoutAFlush) {
  const struct {
    const char* name;
    std::function<void(Store&)> end;
  } cases[] = {
      {"the end at once",
       [](Store& s) { ASSERT_TRUE(s.EndOpenRowsAndClose("cancelled", "cancelled")); }},
      {"a signal, then the jobs' own ends and the close",
       [](Store& s) {
         s.StopFlushing();
         for (const char* id : {"queued", "running"}) {
           auto ended = Job(id, 1000, "cancelled");
           ended.Error = "cancelled";
           ASSERT_TRUE(s.Finish(ended));
         }
         ASSERT_TRUE(s.KVSet("k", "v"));
         ASSERT_TRUE(s.Close());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sys::RemoveAll(dir_));
    ASSERT_TRUE(sys::MkdirAll(log_dir_, 0700));
    {
      CountedFlushes counted;
      auto s = Store::OpenBeside(db_path_, log_dir_);
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE((*s)->Insert(Job("queued", 1000, "queued")));
      ASSERT_TRUE((*s)->Insert(Job("running", 1001, "running")));
      ASSERT_GT(counted.flushes(), 0) << "the shim saw no flush of a write before the end";
      counted.reset();
      c.end(**s);
      EXPECT_EQ(counted.flushes(), 0);
    }
    EXPECT_EQ(Sqlite("SELECT id, status, error FROM jobs ORDER BY started_at"),
              "queued|cancelled|cancelled\nrunning|cancelled|cancelled\n");
  }
}

TEST_F(HistoryTest, ListFiltersPagesAndBindsValues) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  for (int i = 0; i < 120; ++i) {
    auto j = Job("job-" + std::to_string(i), 10000 + i);
    j.Status = i % 2 == 0 ? "success" : "error";
    j.VaultID = i % 3 == 0 ? "vault-a" : "vault-b";
    ASSERT_TRUE(s->Insert(j));
    ASSERT_TRUE(s->Finish(j));
  }
  auto all = s->List({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().ID, "job-119");
  EXPECT_EQ(all->back().ID, "job-20");

  auto page = s->List({.Limit = 5, .Offset = 5});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 5u);
  EXPECT_EQ((*page)[0].ID, "job-114");
  EXPECT_EQ((*page)[4].ID, "job-110");

  auto negative = s->List({.Limit = 2, .Offset = -3});
  ASSERT_TRUE(negative);
  ASSERT_EQ(negative->size(), 2u);
  EXPECT_EQ((*negative)[0].ID, "job-119");

  auto filtered = s->List({.VaultID = "vault-a", .Status = "success", .Limit = 1000});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 20u);  // multiples of 6 below 120
  for (const auto& j : *filtered) EXPECT_EQ(j.VaultID, "vault-a");

  // Values never become SQL.
  auto hostile = s->List({.ItemID = "x' OR '1'='1"});
  ASSERT_TRUE(hostile);
  EXPECT_TRUE(hostile->empty());
}

TEST_F(HistoryTest, JobsStartedInTheSameSecondListNewestFirstOnEveryPage) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // Ids that sort against the order of recording, and against each other
  // in the primary key's index.
  const std::vector<std::string> ids = {"job-m", "job-z", "job-a", "job-q", "job-b", "job-y"};
  for (const std::string& id : ids) ASSERT_TRUE(s->Insert(Job(id, 50000)));
  ASSERT_TRUE(s->Insert(Job("job-earlier", 49999)));
  auto all = s->List({.Limit = 100});
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& j : *all) got.push_back(j.ID);
  EXPECT_THAT(got, ElementsAre("job-y", "job-b", "job-q", "job-a", "job-z", "job-m", "job-earlier"));
  std::vector<std::string> paged;
  for (int offset = 0; offset < 7; offset += 2) {
    auto page = s->List({.Limit = 2, .Offset = offset});
    ASSERT_TRUE(page);
    for (const auto& j : *page) paged.push_back(j.ID);
  }
  EXPECT_EQ(paged, got);
}

TEST_F(HistoryTest, KeyValuePairs) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto missing = s->KVGet("next_run:x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  ASSERT_TRUE(s->KVSet("next_run:x", "100"));
  ASSERT_TRUE(s->KVSet("next_run:x", "200"));
  ASSERT_TRUE(s->KVSet("it's", "a 'quoted' value"));
  EXPECT_EQ(*s->KVGet("next_run:x"), "200");
  EXPECT_EQ(*s->KVGet("it's"), "a 'quoted' value");
  EXPECT_EQ(Sqlite("SELECT count(*) FROM kv"), "2\n");
}

TEST_F(HistoryTest, LogTails) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto write = [&](const std::string& name, const std::string& data) {
    ASSERT_TRUE(sys::WriteFile(sys::JoinPath(log_dir_, name), data, 0600));
  };

  EXPECT_EQ(*s->ReadLogTail("j1", 0), "Für diese Sicherung liegt kein Protokoll vor.");
  EXPECT_EQ(*s->ReadFullLogTail("j1", 0), "Für diese Sicherung liegt kein Protokoll vor.");
  write("j1.log", "");
  EXPECT_EQ(*s->ReadLogTail("j1", 0), "Das Protokoll dieser Sicherung ist leer.");

  std::string big(300000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write("j2.log", big);
  auto tail = s->ReadLogTail("j2", 0);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, big.substr(300000 - 262144));
  EXPECT_EQ(*s->ReadLogTail("j2", 10), big.substr(300000 - 10));
  EXPECT_EQ(*s->ReadLogTail("j2", -1), big.substr(300000 - 262144));

  write("j3.log", "0123456789");
  EXPECT_EQ(*s->ReadLogTail("j3", 100), "0123456789");
  // The complete log is preferred, but an empty or missing one falls back.
  EXPECT_EQ(*s->ReadFullLogTail("j3", 100), "0123456789");
  write("j3.full.log", "");
  EXPECT_EQ(*s->ReadFullLogTail("j3", 100), "0123456789");
  write("j3.full.log", "full output");
  EXPECT_EQ(*s->ReadFullLogTail("j3", 4), "tput");

  auto path = s->LogPath("j3");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, sys::JoinPath(log_dir_, "j3.log"));
  EXPECT_EQ(*s->FullLogPath("j3"), sys::JoinPath(log_dir_, "j3.full.log"));
}

// A tail whose cut goes through a character starts with the next whole
// one, in both logs: shown on a console, half a character would be a byte
// that stands for nothing. A tail whose cut falls between characters, and
// a log shorter than the tail, keep every byte.
TEST_F(HistoryTest, LogTailsStartOnACharacter) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // 300,000 bytes of two-, three- and four-byte characters, the last line
  // plain: wherever the default 256 KiB start falls, then at every byte
  // of each kind of character.
  std::string log;
  while (log.size() < 300000) log += "ä€😀";
  log += "\nEnde!\n";  // the 256 KiB start falls inside a 😀
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(log_dir_, "j.log"), log, 0600));
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(log_dir_, "j.full.log"), log, 0600));
  for (int64_t n : {int64_t{0}, int64_t{15}, int64_t{16}, int64_t{17}, int64_t{18}, int64_t{19}, int64_t{20},
                    int64_t{21}, int64_t{22}, int64_t{23}, int64_t{24}}) {
    const size_t want = static_cast<size_t>(n == 0 ? kDefaultTailBytes : n);
    for (bool full : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << (full ? ", complete log" : ", summary log"));
      auto tail = full ? s->ReadFullLogTail("j", n) : s->ReadLogTail("j", n);
      ASSERT_TRUE(tail);
      EXPECT_TRUE(Utf8Valid(*tail)) << "starts with byte " << std::hex
                                    << static_cast<int>(static_cast<unsigned char>((*tail)[0]));
      // The longest such end of the log within n bytes: the cut character's
      // rest alone is left out.
      EXPECT_EQ(*tail, log.substr(log.size() - tail->size()));
      EXPECT_LE(tail->size(), want);
      EXPECT_GT(tail->size() + 4, want);
    }
  }
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(log_dir_, "short.log"), "\xa4 kaputt seit Anfang", 0600));
  EXPECT_EQ(*s->ReadLogTail("short", 0), "\xa4 kaputt seit Anfang");
}

TEST_F(HistoryTest, HostileJobIdsAreRefusedBeforeAnyFileIsTouched) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // A log one level up that a "../" id would reach.
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(dir_, "secret.log"), "secret", 0600));
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(log_dir_, "..log"), "dot", 0600));
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../secret"),
                         std::string("a/b"), std::string("/etc/passwd"), std::string("x\0y", 3)}) {
    EXPECT_FALSE(s->ReadLogTail(id, 0)) << id;
    EXPECT_FALSE(s->ReadFullLogTail(id, 0)) << id;
    EXPECT_FALSE(s->LogPath(id)) << id;
    auto err = s->FullLogPath(id);
    ASSERT_FALSE(err) << id;
    EXPECT_EQ(err.error().message().rfind("invalid job id ", 0), 0u) << err.error().message();
    model::JobRecord job;
    job.ID = id;
    job.Type = "backup";
    job.Status = "queued";
    auto inserted = s->Insert(job);
    ASSERT_FALSE(inserted) << id;
    EXPECT_EQ(inserted.error().message().rfind("invalid job id ", 0), 0u) << inserted.error().message();
  }
  auto rows = s->List({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "no row for a refused id";
}

// Holds the database's write lock from another process for a while:
// Python's sqlite3 module, printing "locked" once it holds it.
std::unique_ptr<sys::Process> HoldWriteLock(const std::string& db, double seconds) {
  constexpr const char* kScript = R"(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute('BEGIN IMMEDIATE')
print('locked', flush=True)
time.sleep(float(sys.argv[2]))
c.execute('COMMIT')
)";
  auto p = sys::Process::Start(Context::Background(),
                                sys::Command{.path = "/usr/bin/python3",
                                              .args = {"-c", kScript, db, std::to_string(seconds)},
                                              .stdout_pipe = true});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  char buf[16];
  auto n = (*p)->Stdout().Read(buf, sizeof buf);
  EXPECT_TRUE(n && *n > 0);
  return std::move(*p);
}

TEST_F(HistoryTest, WaitsForAnotherProcessesLockUpToTheBusyTimeout) {
  auto s = OpenStore();
  ASSERT_TRUE(s);

  auto short_holder = HoldWriteLock(db_path_, 1);
  ASSERT_TRUE(short_holder);
  auto start = std::chrono::steady_clock::now();
  auto ok = s->Insert(Job("after-short-lock", 1));
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // it did wait
  ASSERT_TRUE(short_holder->Wait());

  auto long_holder = HoldWriteLock(db_path_, 9);
  ASSERT_TRUE(long_holder);
  auto busy = s->Insert(Job("during-long-lock", 2));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsBusy(busy.error())) << busy.error().message();
  EXPECT_EQ(busy.error().message(), "database is locked");
  long_holder->Terminate();
  (void)long_holder->Wait();
}

// A running row of a process that is gone, for the tests below.
void HistoryTest::InsertGoneRow() {
  auto reaped = sys::Process::Start(Context::Background(), sys::Command{.path = "/bin/true"});
  ASSERT_TRUE(reaped) << reaped.error().message();
  auto gone = sys::MarkOfProcess((*reaped)->pid());
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_TRUE((*reaped)->Wait());
  Sqlite("INSERT INTO jobs (id, type, status, started_at, owner_pid, owner_start, owner_boot, owner_pidns, "
         "owner_machine) VALUES ('left', 'backup', 'running', 1, " +
         ownerValues(*gone) + ")");
}

// The process log, kept for a test.
class KeptLog {
 public:
  KeptLog() { base::SetLogOutput(&log_); }
  ~KeptLog() { base::SetLogOutput(nullptr); }
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;
  std::string str() const { return log_.str(); }

 private:
  StringWriter log_;
};

// Ending another process's rows is a courtesy to the next reader, which
// never holds a command: while another process holds the write lock, the
// opening does not wait for it (it waited out the whole busy timeout, then
// logged a warning); the next opening ends the rows.
TEST_F(HistoryTest, AnotherProcessesWriteLockDoesNotHoldTheOpening) {
  ASSERT_TRUE(OpenStore());
  ASSERT_NO_FATAL_FAILURE(InsertGoneRow());
  KeptLog log;
  auto holder = HoldWriteLock(db_path_, 600);
  ASSERT_TRUE(holder);
  {
    const auto start = std::chrono::steady_clock::now();
    auto beside = Store::OpenBeside(db_path_, log_dir_);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(beside) << beside.error().message();
    // Half the busy timeout, which it waited out before.
    EXPECT_LT(took, 2500ms) << "it waited for the other's lock";
    EXPECT_EQ((*beside)->List({})->at(0).Status, "running");
  }
  EXPECT_EQ(log.str(), "");
  holder->Terminate();
  (void)holder->Wait();
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(Sqlite("SELECT status, error FROM jobs"), "error|interrupted (application terminated)\n");
}

// Where this user may read the database but not write it, the courtesy is
// skipped without a line (every command logged "readonly database").
TEST_F(HistoryTest, ADatabaseThisUserMayNotWriteIsReadWithoutALine) {
  auto agent = OpenStore();  // as a running agent keeps the database's files
  ASSERT_TRUE(agent);
  ASSERT_NO_FATAL_FAILURE(InsertGoneRow());
  testkit::ReadOnlyBind read_only(dir_);
  if (!read_only.mounted()) GTEST_SKIP() << "no read-only bind mount here: " << ::strerror(errno);
  KeptLog log;
  auto beside = Store::OpenBeside(db_path_, log_dir_);
  ASSERT_TRUE(beside) << beside.error().message();
  auto rows = (*beside)->List({});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->at(0).Status, "running");
  EXPECT_EQ(log.str(), "");
}

// The command ids an earlier build kept in one value move into their own
// rows at the next opening. While the other program holds the write lock,
// that opening waits for it like every other write (it failed at once with
// "database is locked" when its check still held a read open, and the agent
// then did not start).
TEST_F(HistoryTest, TakingOverOldCommandIdsWaitsForAnotherProcessesLock) {
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->KVSet(kLegacySeenCommandsKey, R"({"old-1":0})"));
  }
  auto holder = HoldWriteLock(db_path_, 1);
  ASSERT_TRUE(holder);
  auto s = Store::Open(db_path_, log_dir_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*(*s)->KVGet(kLegacySeenCommandsKey), "");
  ASSERT_TRUE(holder->Wait());
}

TEST_F(HistoryTest, OpenFailsCleanlyOnAFileThatIsNotADatabase) {
  ASSERT_TRUE(sys::WriteFile(db_path_, std::string(4096, 'x'), 0600));
  auto s = Store::Open(db_path_, log_dir_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not a database"), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace corvid::history
