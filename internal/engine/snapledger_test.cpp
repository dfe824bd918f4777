// Retention leaves restic forget out only when it certainly cannot remove
// anything. fake-restic stands in for restic: its backup writes the snapshot
// file into the local repository's snapshot folder and reports the id, its
// forget answers with a chosen result, and every run is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fakerestic/record.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;

std::string Id(char c) { return std::string(64, c); }

std::string SnapJson(char c) {
  return "{\"id\":\"" + Id(c) + "\",\"short_id\":\"" + Id(c).substr(0, 8) +
         "\",\"time\":\"2024-01-01T00:00:00Z\",\"paths\":[\"/data\"]}";
}

class ForgetSkipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Settings([](model::Settings& s) { s.ResticPath = FAKE_RESTIC_PATH; });
    vault_ = home_.LocalVault("Lokal", home_.Join("lokal"), "pw");
    vault_.Initialized = true;
    home_.Put(vault_);
    repo_ = home_.Join("lokal") + "/repos/" + vault_.ID.String();
    ASSERT_TRUE(sys::MkdirAll(repo_ + "/snapshots", 0700));
    ASSERT_TRUE(sys::MkdirAll(repo_ + "/locks", 0700));  // empty: no unlock run
  }

  model::ProtectedItem AddItem(const std::string& name, model::Retention keep) {
    auto it = EngineHome::FilesItem(name, {home_.Join("src")}, vault_.ID);
    it.Retention = keep;
    home_.Put(it);
    return it;
  }

  // A snapshot that someone else (another host, a manual run) adds.
  void Foreign(char c) { ASSERT_TRUE(sys::WriteFile(repo_ + "/snapshots/" + Id(c), "x")); }

  // One backup of the item that makes snapshot c; forget, when it runs,
  // keeps and removes the given snapshots (their files go away). Returns
  // the job's summary log.
  std::string Backup(const model::ProtectedItem& item, char c, const std::string& keep = "",
                     const std::string& remove = "") {
    testkit::ScopedEnv backup("FAKE_RESTIC_SCRIPT_BACKUP",
                              "touch " + repo_ + "/snapshots/" + Id(c) +
                                  "\nout {\"message_type\":\"summary\",\"snapshot_id\":\"" + Id(c) +
                                  "\",\"files_new\":1,\"data_added\":10}");
    std::string forget_keep, forget_remove, removal;
    for (char k : keep) forget_keep += (forget_keep.empty() ? "" : ",") + SnapJson(k);
    for (char r : remove) {
      forget_remove += (forget_remove.empty() ? "" : ",") + SnapJson(r);
      removal += "remove " + repo_ + "/snapshots/" + Id(r) + "\n";
    }
    testkit::ScopedEnv forget("FAKE_RESTIC_SCRIPT_FORGET",
                              removal + "out [{\"tags\":[\"" + itemTag(item.ID) + "\"],\"keep\":[" + forget_keep +
                                  "],\"remove\":[" + forget_remove + "]}]");
    auto res = home_.engine().Backup(Context::Background(), item.ID);
    EXPECT_FALSE(res.err) << res.err->message();
    EXPECT_EQ(res.record.Status, "success");
    EXPECT_EQ(res.record.SnapshotID, Id(c));
    return sys::ReadFile(res.record.LogFile).value_or("");
  }

  size_t Forgets() {
    size_t n = 0;
    for (const auto& r : testkit::ReadFakeResticRecord(record_)) {
      n += std::find(r.args.begin(), r.args.end(), "forget") != r.args.end();
    }
    return n;
  }

  EngineHome home_;
  model::Vault vault_;
  std::string repo_;
  std::string record_ = home_.Join("record.txt");
  testkit::ScopedEnv rec_{"FAKE_RESTIC_RECORD", record_};
};

TEST_F(ForgetSkipTest, ForgetRunsOnlyWhenTheItemsSnapshotsAreNotAllKeptForCertain) {
  home_.Start();
  auto item = AddItem("Dateien", {.KeepLast = 3});
  auto other = AddItem("Andere", {});  // no rule: no retention of its own
  struct Step {
    const char* what;
    char foreign;  // 0: none
    const model::ProtectedItem* backed_up;
    char snapshot;
    std::string keep, remove;  // forget's answer
    bool forget;
    const char* line;  // the retention line of the item's job log
  } steps[] = {
      {"first snapshot of a fresh repository", 0, &item, 'a', "", "", false, "1 Sicherung(en) behalten, 0 entfernt"},
      {"a snapshot from elsewhere might be the item's", 'f', &item, 'b', "ab", "", true,
       "2 Sicherung(en) behalten, 0 entfernt"},
      {"the other item's snapshot is not the item's", 0, &other, 'y', "", "", false, nullptr},
      {"three of three kept", 0, &item, 'c', "", "", false, "3 Sicherung(en) behalten, 0 entfernt"},
      {"four of three: forget removes one", 0, &item, 'd', "bcd", "a", true, "3 Sicherung(en) behalten, 1 entfernt"},
      {"still more than three", 0, &item, 'e', "cde", "b", true, "3 Sicherung(en) behalten, 1 entfernt"},
  };
  size_t forgets = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.foreign != 0) Foreign(s.foreign);
    const std::string log = Backup(*s.backed_up, s.snapshot, s.keep, s.remove);
    forgets += s.forget ? 1 : 0;
    EXPECT_EQ(Forgets(), forgets);
    if (s.line != nullptr) {
      EXPECT_NE(log.find(std::string("Aufbewahrung: ") + s.line + ".\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Aufbewahrung"), std::string::npos) << log;
    }
  }
}

TEST_F(ForgetSkipTest, PeriodRulesAndUnlistableRepositoriesAlwaysForget) {
  // One snapshot per day at most: a single count says nothing about two
  // snapshots of one day.
  home_.Start();
  auto daily = AddItem("Täglich", {.KeepDaily = 7});
  Backup(daily, 'a', "a");
  EXPECT_EQ(Forgets(), 1u);

  // A snapshot folder that cannot be listed (here: not a folder at all).
  auto last = AddItem("Letzte", {.KeepLast = 5});
  ASSERT_TRUE(sys::RemoveAll(repo_ + "/snapshots"));
  ASSERT_TRUE(sys::WriteFile(repo_ + "/snapshots", "not a folder"));
  testkit::ScopedEnv backup("FAKE_RESTIC_SCRIPT_BACKUP",
                            "out {\"message_type\":\"summary\",\"snapshot_id\":\"" + Id('b') + "\"}");
  testkit::ScopedEnv forget("FAKE_RESTIC_SCRIPT_FORGET", "out []");
  auto res = home_.engine().Backup(Context::Background(), last.ID);
  EXPECT_EQ(res.record.Status, "success");
  EXPECT_EQ(Forgets(), 2u);
}

}  // namespace
}  // namespace corvid::engine
