// Snapshot deletion against a real restic repository of its own, the chunk
// store beside it and the test backup server.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/history.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/fileinfo.h"
#include "testing/matchers.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const Context kBg = Context::Background();

// A repository of this file's own (the shared one keeps what other tests
// count), created once for the program.
struct DeletionRepo {
  testkit::TempDir dir{"corvid-engine-delete-"};
  Uuid vaultID = *Uuid::Parse("de1e0000-0000-4000-8000-00000000000d");
  std::string vaultPath;
  std::string password = "loeschen-ist-endgueltig";
  std::string tree;
  restic::Repo repo;
  std::optional<restic::Client> client;

  DeletionRepo() {
    vaultPath = dir.Join("vault");
    tree = dir.Join("tree");
    testkit::WriteTree(tree, 2, 16);
    repo.Location = vaultPath + "/repos/" + vaultID.String();
    repo.Password = password;
    testkit::MustOk(sys::MkdirAll(repo.Location, 0700), "mkdir repo");
    auto c = restic::NewClient("", dir.Join("cache"));
    if (!c) std::abort();
    client.emplace(std::move(*c));
    testkit::MustOk(client->Init(kBg, repo), "restic init");
  }
  std::string backup(std::vector<std::string> tags) {
    auto r = client->Backup(kBg, repo, {.Paths = {tree}, .Tags = std::move(tags)});
    if (r.err) std::abort();
    return r.summary->SnapshotID;
  }
  std::vector<std::string> ids() {
    auto snaps = client->Snapshots(kBg, repo, "");
    std::vector<std::string> out;
    if (snaps) {
      for (const auto& s : *snaps) out.push_back(s.ID);
    }
    return out;
  }
  restic::Snapshot find(const std::string& id) {
    auto snaps = client->Snapshots(kBg, repo, "");
    for (const auto& s : *snaps) {
      if (s.ID == id) return s;
    }
    return {};
  }
};

DeletionRepo& TheRepo() {
  static DeletionRepo r;
  return r;
}

class DeleteSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.LocalVault("Löschtresor", repo_.vaultPath, repo_.password);
    vault_.ID = repo_.vaultID;
    vault_.Initialized = true;
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Platte", {repo_.tree}, vault_.ID);
    item_.BackupType = "diskimage";
    home_.Put(item_);
    wrap_ = home_.Join("wrap");
    ASSERT_THAT(sys::MkdirAll(wrap_, 0755), IsOk());
    home_.Settings([&](model::Settings& s) { s.ResticPath = testkit::WriteResticWrapper(wrap_, 0); });
  }

  std::vector<std::string> forgetRuns() {
    std::vector<std::string> out;
    for (const auto& line : testkit::WrapperCalls(wrap_)) {
      if (line.find(" forget ") != std::string::npos || line.rfind("forget ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // The "prune" rows of the vault.
  std::vector<model::JobRecord> rows() {
    auto all = home_.hist().List(history::Filter{.Limit = 100});
    std::vector<model::JobRecord> out;
    if (all) {
      for (const auto& r : *all) {
        if (r.Type == "prune") out.push_back(r);
      }
    }
    return out;
  }

  DeletionRepo& repo_ = TheRepo();
  EngineHome home_;
  model::Vault vault_;
  model::ProtectedItem item_;
  std::string wrap_;
};

TEST_F(DeleteSnapshotsTest, ADataSnapshotGoesWithItsListingInOneForget) {
  const std::string tag = itemTag(item_.ID);
  const std::string data = repo_.backup({tag, "disk:C"});
  const std::string listing = repo_.backup({tag, "_listing", "disk:C"});
  const std::string later = repo_.backup({tag, "disk:C"});
  const std::string later_listing = repo_.backup({tag, "_listing", "disk:C"});
  auto& e = home_.Start();

  // By short id and by full id (the same snapshot twice), plus an unknown id.
  const std::string short_id = repo_.find(data).ShortID;
  ASSERT_EQ(short_id.size(), 8u);
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {short_id, data, "deadbeef"}, false), IsOk());
  auto runs = forgetRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(data));
  EXPECT_THAT(runs[0], HasSubstr(listing));
  EXPECT_EQ(runs[0].find(data), runs[0].rfind(data)) << "forgotten twice: " << runs[0];

  // The job's row: type prune, the vault, no item, success; announced.
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "success");
  EXPECT_EQ(r[0].VaultID, vault_.ID.String());
  EXPECT_EQ(r[0].ItemID, "");
  EXPECT_TRUE(r[0].FinishedAt.has_value());
  EXPECT_EQ(home_.bus->done(r[0].ID).size(), 1u);
  EXPECT_TRUE(sys::PathExists(r[0].LogFile)) << "restic's forget writes the job log";

  // A listing on its own goes alone.
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {later_listing}, false), IsOk());
  runs = forgetRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[1], HasSubstr(later_listing));
  EXPECT_THAT(runs[1], Not(HasSubstr(later)));

  auto left = repo_.ids();
  for (const auto& gone : {data, listing, later_listing}) EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), later), 1);
}

TEST_F(DeleteSnapshotsTest, UnknownIdsForgetNothingAndPruneRunsOnRequest) {
  auto& e = home_.Start();
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"0123abcd", "ffffffffffffffff"}, false), IsOk());
  EXPECT_THAT(forgetRuns(), IsEmpty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].Status, "success");

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"0123abcd"}, true), IsOk());
  auto cmds = testkit::WrapperCommands(wrap_);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "prune"), 1);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "forget"), 0);
}

TEST_F(DeleteSnapshotsTest, RefusedOnAppendOnlyVaultsAndNothingForAnEmptyList) {
  auto& e = home_.Start();
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {}, true), IsOk());
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(home_.bus->events(), IsEmpty());

  vault_.AppendOnly = true;
  home_.Put(vault_);
  const std::string refused = "Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden";
  EXPECT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-x", "abcdef12"}, true), ErrorMessageIs(refused));
  EXPECT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {}, false), ErrorMessageIs(refused));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty());

  EXPECT_THAT(e.DeleteSnapshots(kBg, Uuid::NewRandom(), {"x"}, false), ErrorIs(config::ErrNotFound));
}

TEST_F(DeleteSnapshotsTest, ImagesAreDeletedFromTheChunkStoreWithGarbageCollection) {
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  EXPECT_EQ(store->Root(), repo_.repo.Location + "_cbtimages");
  auto x = store->Put("only in image a");
  auto y = store->Put("in image b");
  ASSERT_THAT(x, IsOk());
  ASSERT_THAT(y, IsOk());
  imgstore::Index a, b;
  a.Item = b.Item = item_.ID.String();
  a.Chunks = {x->digest};
  b.Chunks = {y->digest};
  ASSERT_THAT(store->WriteIndex("img-a", a), IsOk());
  ASSERT_THAT(store->WriteIndex("img-b", b), IsOk());
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(x->digest), 2 * 86400));
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(y->digest), 2 * 86400));
  auto& e = home_.Start();

  // Names that are no image of the store pass over: no index goes, no GC.
  auto orphan = store->Put("orphan");
  ASSERT_THAT(orphan, IsOk());
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(orphan->digest), 2 * 86400));
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-none"}, false), IsOk());
  EXPECT_TRUE(store->Has(orphan->digest));

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-a", "img-none"}, true), IsOk());
  EXPECT_THAT(*store->ListSnapshots(), ElementsAre("img-b"));
  EXPECT_FALSE(store->Has(x->digest));
  EXPECT_FALSE(store->Has(orphan->digest));
  EXPECT_TRUE(store->Has(y->digest));
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty()) << "no restic run for images only";
  ASSERT_THAT(store->DeleteIndex("img-b"), IsOk());
}

TEST_F(DeleteSnapshotsTest, AFailingImageDeletionLeavesResticSnapshotsAlone) {
  const std::string data = repo_.backup({itemTag(item_.ID)});
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(store->WriteIndex("img-a", imgstore::Index{}), IsOk());
  ASSERT_THAT(sys::WriteFile(store->Root() + "/index/img-broken.json", "{"), IsOk());
  auto& e = home_.Start();

  auto r = e.DeleteSnapshots(kBg, vault_.ID, {data, "img-a"}, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("GC aborted (index img-broken unreadable)"));
  auto left = repo_.ids();
  EXPECT_EQ(std::count(left.begin(), left.end(), data), 1);
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].Status, "error");
  EXPECT_EQ(rows()[0].Error, r.error().message());

  ASSERT_THAT(store->DeleteIndex("img-broken"), IsOk());
  ASSERT_THAT(store->DeleteIndex("img-a"), IsOk());
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {data}, false), IsOk());
}

TEST(ImageStoreForTest, OnlyBesideRepositoriesOnAFileSystem) {
  testkit::TempDir dir;
  restic::Repo repo;
  repo.Password = "pw";
  for (const char* location : {"s3:https://s3.example.com/bucket/repos/x", "gs:bucket:/repos/x",
                               "azure:container:/repos/x", "sftp:backup@nas:/srv/repos/x", "relative/repo", ""}) {
    SCOPED_TRACE(location);
    repo.Location = location;
    auto s = Engine::imgStoreFor(repo);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("nur auf Zielen mit Dateisystem (lokal, SMB, NFS)"));
  }
  EXPECT_THAT(Engine::imgStoreFor(repo).error().message(), HasSubstr("relativen Pfad"));
  repo.Location = "sftp:backup@nas:/srv/repos/x";
  EXPECT_THAT(Engine::imgStoreFor(repo).error().message(), HasSubstr("sftp-Zielen"));
  EXPECT_FALSE(sys::PathExists("relative"));
  EXPECT_FALSE(sys::PathExists("s3:https:"));

  // The same repository and password give a store that reads what the
  // other handle wrote; another password cannot read it.
  repo.Location = dir.Join("repo");
  auto one = Engine::imgStoreFor(repo);
  ASSERT_THAT(one, IsOk());
  auto put = one->Put("chunk");
  ASSERT_THAT(put, IsOk());
  auto two = Engine::imgStoreFor(repo);
  ASSERT_THAT(two, IsOk());
  EXPECT_THAT(two->Get(put->digest), IsOk());
  repo.Password = "other";
  auto foreign = Engine::imgStoreFor(repo);
  ASSERT_THAT(foreign, IsOk());
  EXPECT_FALSE(foreign->Get(put->digest));
  EXPECT_TRUE(sys::IsDirectory(dir.Join("repo_cbtimages/chunks")));
}

class DeletePbsSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = testkit::SharedPbsVault([&](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
  }
  std::vector<std::string> idsOf(const std::string& backup_id) {
    pbs::Client c(testkit::SharedPbsConfig());
    auto snaps = c.ListSnapshots(kBg);
    std::vector<std::string> out;
    if (snaps) {
      for (const auto& s : *snaps) {
        if (s.BackupID == backup_id) out.push_back(s.ID());
      }
    }
    return out;
  }
  EngineHome home_;
  model::Vault vault_;
};

TEST_F(DeletePbsSnapshotsTest, SnapshotsAreDeletedOnTheServerInOrderUntilOneFails) {
  const std::string id = "del-" + Uuid::NewRandom().String().substr(0, 8);
  testkit::StorePbsSnapshot(id, 1700000100, {{"disk.img.fidx", std::string(4096, 'a')}});
  testkit::StorePbsSnapshot(id, 1700000200, {{"disk.img.fidx", std::string(4096, 'b')}});
  testkit::StorePbsSnapshot(id, 1700000300, {{"disk.img.fidx", std::string(4096, 'c')}});
  auto& e = home_.Start();

  // The prune flag plays no part on a backup server.
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"host/" + id + "/1700000100"}, true), IsOk());
  EXPECT_THAT(idsOf(id), UnorderedElementsAre("host/" + id + "/1700000200", "host/" + id + "/1700000300"));

  // An id without three parts ends the run; later ids are not tried.
  auto r = e.DeleteSnapshots(kBg, vault_.ID,
                             {"host/" + id + "/1700000200", "host/" + id, "host/" + id + "/1700000300"}, false);
  EXPECT_THAT(r, ErrorMessageIs("ungültige PBS-Snapshot-ID \"host/" + id + "\""));
  EXPECT_THAT(idsOf(id), ElementsAre("host/" + id + "/1700000300"));
  auto all = home_.hist().List(history::Filter{.Limit = 10});
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> statuses;
  for (const auto& row : *all) {
    EXPECT_EQ(row.Type, "prune");
    statuses.push_back(row.Status);
  }
  EXPECT_THAT(statuses, UnorderedElementsAre("success", "error"));

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"host/" + id + "/1700000300"}, false), IsOk());
  EXPECT_THAT(idsOf(id), IsEmpty());
}

}  // namespace
}  // namespace corvid::engine
