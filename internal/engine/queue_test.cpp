// The queue, the dispatcher with its crash guard, and the job registry.
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/enginekit/enginekit.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using namespace std::chrono_literals;

// Gives the tests one vault that their items share. Several tests hold that vault's lock, which
// keeps the first backup running and the later ones queued for as long as they need.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    testkit::WriteTree(home_.Join("src"), 3, 100);
  }
  // Items differ in name and kind but share the source folder and the vault, so holding the one
  // vault lock is enough to block a files backup.
  model::ProtectedItem AddItem(const std::string& name, const std::string& kind = "files") {
    auto it = EngineHome::FilesItem(name, {home_.Join("src")}, vault_.ID);
    it.BackupType = kind;
    home_.Put(it);
    return it;
  }

  EngineHome home_;
  model::Vault vault_;
};

TEST_F(QueueTest, WaitingBackupsKeepTheirOrderAndCanBeCancelledOrMoved) {
  auto& e = home_.Start();
  // The first backup waits for the vault, so the others stay queued.
  Releaser held = e.lockVault(vault_.ID);
  auto first = e.SubmitBackup(AddItem("eins").ID);
  ASSERT_TRUE(first);
  // Progress from the first job proves that it has left the queue. Without this wait the length
  // checked below could be 4 instead of 3.
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) { return !ev.done && ev.progress.JobID == *first; }));
  std::vector<std::string> ids;
  // ids[0] is "zwei", ids[1] is "drei" and ids[2] is "vier"; the checks below rely on this order.
  for (const char* name : {"zwei", "drei", "vier"}) ids.push_back(*e.SubmitBackup(AddItem(name).ID));
  EXPECT_EQ(e.QueueLength(), 3u);
  EXPECT_TRUE(e.Busy());

  EXPECT_TRUE(e.Cancel(ids[1]));
  EXPECT_FALSE(e.CancelQueued(ids[1]));  // gone already
  EXPECT_FALSE(e.Cancel("no-such-job"));
  auto queued = e.QueuedJobs();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].JobID, ids[0]);
  EXPECT_EQ(queued[1].JobID, ids[2]);
  // With "drei" cancelled the queue is "zwei", "vier"; the move turns it into "vier", "zwei".
  EXPECT_TRUE(e.MoveQueued(ids[2], true));
  EXPECT_EQ(e.QueuedJobs()[0].JobID, ids[2]);

  auto row = home_.Row(ids[1]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "cancelled");
  EXPECT_EQ(row->Error, "cancelled");
  auto done = home_.bus->done(ids[1]);
  ASSERT_EQ(done.size(), 2u);  // queued, then cancelled
  EXPECT_EQ(done[0].Status, "queued");
  EXPECT_EQ(done[1].Status, "cancelled");
  // The end names only the job; the row keeps what the queued one said.
  model::JobRecord only_id;
  only_id.ID = ids[1];
  only_id.Status = "cancelled";
  only_id.Error = "cancelled";
  only_id.FinishedAt = done[1].FinishedAt;
  // Compares the whole record, so an item, vault or start time slipping into the cancel event
  // would fail here.
  EXPECT_EQ(done[1], only_id);
  EXPECT_EQ(row->ItemID, done[0].ItemID);
  EXPECT_EQ(row->VaultID, done[0].VaultID);
  EXPECT_EQ(row->Type, "backup");

  held.release();
  for (const auto& id : {*first, ids[2], ids[0]}) {
    auto fin = home_.bus->WaitFinal(id);
    ASSERT_TRUE(fin) << id;
    EXPECT_EQ(fin->Status, "success") << fin->Error;
  }
  // Moved to the front, so it ran before the one queued earlier.
  auto r0 = home_.Row(ids[0]);
  auto r2 = home_.Row(ids[2]);
  // Less or equal, because one backup may end and the next start at the same Unix time.
  EXPECT_LE(r2->FinishedAt->Unix(), r0->StartedAt.Unix());
}

TEST_F(QueueTest, TheThousandAndFirstWaitingBackupEndsAtOnce) {
  auto& e = home_.Start();
  Releaser held = e.lockVault(vault_.ID);
  const Uuid item = AddItem("voll").ID;
  auto running = e.SubmitBackup(item);
  // The running job must be out of the queue before the loop fills it. Otherwise it would take one
  // of the kMaxQueued places and a submit inside the loop would already be refused.
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) { return !ev.done && ev.progress.JobID == *running; }));
  for (size_t i = 0; i < kMaxQueued; ++i) ASSERT_TRUE(e.SubmitBackup(item));
  auto over = e.SubmitBackup(item);
  // The submit itself still succeeds; the refusal shows in the row and in the second event.
  ASSERT_TRUE(over);
  EXPECT_EQ(e.QueueLength(), kMaxQueued);
  auto row = home_.Row(*over);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "error");
  EXPECT_EQ(row->Error, "Warteschlange voll");
  auto done = home_.bus->done(*over);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].Error, "Warteschlange voll");
  // The engine goes away with the queue full: the waiting job is cancelled,
  // the rest stays queued as at a process exit.
  held.release();
  e.Shutdown();
}

TEST_F(QueueTest, AThrowingJobKindEndsItsRowOnceAndTheNextBackupStillRuns) {
  Options o;
  // The exception leaves the backup on the job's own task, where runQueued() has to catch it;
  // uncaught, it would end the whole test process.
  o.kinds.stageDatabaseDump = [](const Context&, const std::string&, const model::ProtectedItem&) -> StagedFolder {
    throw std::runtime_error("dump tool vanished");
  };
  auto& e = home_.Start(std::move(o));
  testkit::LogCapture logs;
  const auto db = AddItem("db", "database");
  auto crashing = e.SubmitBackup(db.ID);
  // Queued behind the crashing job: it can only run if the guard lowered active_ again after the
  // exception.
  auto next = e.SubmitBackup(AddItem("dateien").ID);
  ASSERT_TRUE(crashing && next);

  auto fin = home_.bus->WaitFinal(*crashing);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, "error");
  EXPECT_EQ(fin->Error, "interner Fehler (abgefangen): dump tool vanished");
  // The stack must stand on the same log line as the item and the panic text: the pattern allows
  // no line break or quote before "engine_test".
  EXPECT_TRUE(std::regex_search(logs.text(), std::regex("ERROR backup panicked item=" + db.ID.String() +
                                                        " panic=\"dump tool vanished\" stack=\"[^\"\n]*engine_test")))
      << logs.text();
  EXPECT_EQ(home_.Row(*crashing)->Error, fin->Error);
  auto after = home_.bus->WaitFinal(*next);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "success") << after->Error;
  // Waits for the engine to settle before counting, since a surplus second end could arrive after
  // the first one was seen.
  ASSERT_TRUE(home_.WaitIdle());
  EXPECT_EQ(home_.bus->done(*crashing).size(), 2u);  // queued and the crash, nothing more
  EXPECT_TRUE(e.ActiveJobs().empty());
}

TEST_F(QueueTest, AThrowAfterTheRowEndedSendsNoSecondEnd) {
  // Retention runs after the row ended; a crash there keeps the row's end.
  Options o;
  // A stub that succeeds at once, so the job reaches its "success" event without making a real
  // image.
  o.kinds.streamLinuxImage = [](const Context&, model::JobRecord&, restic::Client&, const model::ProtectedItem&,
                                const restic::Repo&) -> Result<void> { return {}; };
  // Passes each event on before throwing, so the recording bus has the success event by the time
  // the exception travels up into the crash guard.
  struct Throwing : model::Bus {
    std::shared_ptr<testkit::RecordingBus> inner;
    void JobProgress(const Progress& p) override { inner->JobProgress(p); }
    void JobDone(const model::JobRecord& j) override {
      inner->JobDone(j);
      if (j.Status == "success") throw std::runtime_error("sink broke");
    }
  };
  auto sink = std::make_shared<Throwing>();
  sink->inner = home_.bus;
  home_.sink = sink;
  auto& e = home_.Start(std::move(o));
  auto id = e.SubmitBackup(AddItem("img", "linuximage").ID);
  ASSERT_TRUE(id);
  ASSERT_TRUE(home_.bus->WaitFinal(*id));
  ASSERT_TRUE(home_.WaitIdle());
  EXPECT_EQ(home_.bus->done(*id).size(), 2u);  // queued, success; the crash guard adds nothing
  EXPECT_EQ(home_.Row(*id)->Status, "success");
}

TEST_F(QueueTest, BackupsThatCannotStartEndAsErrorsInsteadOfStayingQueued) {
  auto& e = home_.Start();
  Releaser held = e.lockVault(vault_.ID);
  auto blocker = e.SubmitBackup(AddItem("blocker").ID);
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) { return !ev.done && ev.progress.JobID == *blocker; }));

  auto gone = AddItem("gelöscht");
  // Submitted while the item still exists, because SubmitBackup() refuses an unknown one. Removing
  // it below, while the job waits, moves the failure to the moment the job runs.
  auto gone_id = e.SubmitBackup(gone.ID);
  auto pve = AddItem("gäste", "pve");
  auto pve_id = e.SubmitBackup(pve.ID);
  ASSERT_TRUE(gone_id && pve_id);
  home_.RemoveItem(gone.ID);
  held.release();

  struct Case {
    std::string id;
    std::string error_part;
  } cases[] = {{*gone_id, "not found"}, {*pve_id, "PVE-Sicherung ohne Gäste"}};
  for (const auto& c : cases) {
    auto fin = home_.bus->WaitFinal(c.id);
    ASSERT_TRUE(fin) << c.error_part;
    EXPECT_EQ(fin->Status, "error");
    // Looks for a part of the text only, as the message may carry more around it.
    EXPECT_NE(fin->Error.find(c.error_part), std::string::npos) << fin->Error;
    EXPECT_EQ(home_.Row(c.id)->Status, "error");
  }
  ASSERT_TRUE(home_.WaitIdle());
  EXPECT_EQ(home_.bus->done(*gone_id).size(), 2u);
}

TEST_F(QueueTest, BusyCountsABackupThatWasDispatchedButHasNotRegistered) {
  std::mutex mu;
  std::condition_variable cv;
  // A handshake under mu: the stub sets entered once the job's task has reached it, then blocks
  // until the test sets go.
  bool entered = false, go = false;
  Options o;
  // Captures the test's locals by reference, so the job has to be over before the test returns;
  // the waits at the end see to that.
  o.kinds.runPVEBackup = [&](const Context&, const std::string&, const model::ProtectedItem&) -> JobResult {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return {{}, Error("PVE-Sicherung ohne Gäste")};
  };
  auto& e = home_.Start(std::move(o));
  auto id = e.SubmitBackup(AddItem("gäste", "pve").ID);
  ASSERT_TRUE(id);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The dispatcher has popped the job and raised active_, so the queue is empty while the engine
  // still counts as busy.
  EXPECT_EQ(e.QueueLength(), 0u);
  EXPECT_FALSE(e.Cancel(*id));  // not registered yet
  EXPECT_TRUE(e.Busy());
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  auto fin = home_.bus->WaitFinal(*id);
  ASSERT_TRUE(fin);
  // The error returned by the stub must reach the row's end unchanged, without the prefix that
  // marks a crash.
  EXPECT_EQ(fin->Error, "PVE-Sicherung ohne Gäste");
  ASSERT_TRUE(home_.WaitIdle());
  EXPECT_FALSE(e.Busy());
}

// A process that ends with backups it queued (the console) stops the
// dispatcher and ends the waiting ones as cancelled; the one running goes
// on to its own end, and none of the others starts.
TEST_F(QueueTest, BackupsStillWaitingWhenTheQueueStopsEndAsCancelled) {
  auto& e = home_.Start();
  Releaser held = e.lockVault(vault_.ID);
  auto running = e.SubmitBackup(AddItem("läuft").ID);
  ASSERT_TRUE(running);
  ASSERT_TRUE(home_.bus->WaitFor([&](const auto& ev) { return !ev.done && ev.progress.JobID == *running; }));
  std::vector<std::string> waiting;
  for (const char* name : {"wartet", "wartet auch"}) waiting.push_back(*e.SubmitBackup(AddItem(name).ID));

  // The dispatcher is stopped before the queue is emptied, so it cannot take a waiting job in
  // between.
  e.StopQueue();
  e.CancelWaiting();
  EXPECT_EQ(e.QueueLength(), 0u);
  for (const auto& id : waiting) {
    SCOPED_TRACE(id);
    auto row = home_.Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, "cancelled");
    EXPECT_EQ(row->Error, "cancelled");
    auto done = home_.bus->done(id);
    ASSERT_EQ(done.size(), 2u);  // queued, then cancelled
    EXPECT_EQ(done[1].Status, "cancelled");
    EXPECT_FALSE(e.Cancel(id));  // no longer queued
  }

  // The vault is let go only now, so the checks above ran while the first backup was still going.
  held.release();
  auto fin = home_.bus->WaitFinal(*running);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, "success") << fin->Error;
  ASSERT_TRUE(home_.WaitIdle());
  // Counted again after the running backup has ended: a third event would mean that a cancelled
  // job had been started after all.
  for (const auto& id : waiting) EXPECT_EQ(home_.bus->done(id).size(), 2u) << id;
}

TEST_F(QueueTest, VaultLocksSerialiseOneVaultOnly) {
  auto& e = home_.Start();
  // Fresh random IDs that belong to no configured vault; the locks go by ID alone.
  const Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  Releaser la = e.lockVault(a);
  Releaser lb = e.lockVault(b);  // another vault: no wait
  std::atomic<bool> got{false};
  std::thread t([&] {
    Releaser again = e.lockVault(a);
    got = true;
  });
  // Gives the thread time to reach the lock. A slow start cannot fail the check, since got stays
  // false as long as the first lock is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  // When la is destroyed at the end of the test it releases again, which does nothing because the
  // shared state is already marked done.
  la.func()();  // the function form releases too, once
  t.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace corvid::engine
