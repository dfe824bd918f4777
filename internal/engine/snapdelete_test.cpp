// Snapshot deletion against a real restic repository of its own, the chunk
// store beside it and the test backup server.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "history/history.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/faults.h"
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

using testkit::kBg;

// A repository of this file's own (the shared one keeps what other tests
// count), created once for the program.
struct DeletionRepo {
  // Declared first: the paths set in the constructor lie inside this folder, and it is destroyed
  // after the members that use them.
  testkit::TempDir dir{"corvid-engine-delete-"};
  // Fixed, because the repository's location contains it; the vault each test registers must carry
  // the same id to reach this repository.
  Uuid vaultID = *Uuid::Parse("de1e0000-0000-4000-8000-00000000000d");
  std::string vaultPath;
  std::string password = "loeschen-ist-endgueltig";
  std::string tree;
  restic::Repo repo;
  // Optional because the client can only be made in the constructor body, once the repository
  // folder exists.
  std::optional<restic::Client> client;

  // gtest's fatal assertions need a function that returns void, so a failed setup ends the program
  // here instead of failing one test.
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
  // Backs up the same small tree each time; the tags are what sets the snapshots of different
  // items, disks and listings apart.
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
  // An unknown id gives a default snapshot with empty fields, so a caller that needs the short id
  // should check it.
  restic::Snapshot find(const std::string& id) {
    auto snaps = client->Snapshots(kBg, repo, "");
    for (const auto& s : *snaps) {
      if (s.ID == id) return s;
    }
    return {};
  }
};

// Built on first use and shared by the tests of this program. Snapshots of earlier tests may still
// be there, so tests look for their own ids or for one item's tag rather than for totals.
DeletionRepo& TheRepo() {
  static DeletionRepo r;
  return r;
}

// Joins the shared repository to a fresh engine home per test: history rows, settings and recorded
// restic calls start anew while the repository's content carries over.
class DeleteSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.LocalVault("Löschtresor", repo_.vaultPath, repo_.password);
    // Replaces the id LocalVault gave, so that the engine derives the very location the shared
    // repository was created at.
    vault_.ID = repo_.vaultID;
    vault_.Initialized = true;
    home_.Put(vault_);
    item_ = EngineHome::FilesItem("Platte", {repo_.tree}, vault_.ID);
    item_.BackupType = "diskimage";
    home_.Put(item_);
    wrap_ = home_.Join("wrap");
    ASSERT_THAT(sys::MkdirAll(wrap_, 0755), IsOk());
    // The engine's restic runs go through this recording wrapper, whereas repo_.client was made
    // without it. What the tests count is therefore the engine's own calls, not their
    // preparations.
    home_.Settings([&](model::Settings& s) { s.ResticPath = testkit::WriteResticWrapper(wrap_, 0); });
  }

  std::vector<std::string> forgetRuns() {
    std::vector<std::string> out;
    for (const auto& line : testkit::WrapperCalls(wrap_)) {
      // Matches the command as a word, either after other arguments or at the start of the line,
      // so that a path or tag merely containing it does not count.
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

// Two data snapshots of the same disk, each followed by its listing, make sure the deletion picks
// the listing that belongs to the chosen one and not just any of that disk.
TEST_F(DeleteSnapshotsTest, ADataSnapshotGoesWithItsListingInOneForget) {
  const std::string tag = itemTag(item_.ID);
  const std::string data = repo_.backup({tag, "disk:C"});
  const std::string listing = repo_.backup({tag, "_listing", "disk:C"});
  const std::string later = repo_.backup({tag, "disk:C"});
  const std::string later_listing = repo_.backup({tag, "_listing", "disk:C"});
  auto& e = home_.Start();

  // By short id and by full id (the same snapshot twice), plus an unknown id.
  const std::string short_id = repo_.find(data).ShortID;
  // Also catches a lookup that found nothing, since the short id would then be empty.
  ASSERT_EQ(short_id.size(), 8u);
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {short_id, data, "deadbeef"}, false), IsOk());
  auto runs = forgetRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(data));
  EXPECT_THAT(runs[0], HasSubstr(listing));
  // The first and the last occurrence being the same place means the id appears once, although it
  // was requested in two forms.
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
  // The recorded calls add up over the test, so the second deletion is the second entry.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[1], HasSubstr(later_listing));
  // The pairing works in one direction: a data snapshot takes its listing along, a listing leaves
  // its data snapshot in place.
  EXPECT_THAT(runs[1], Not(HasSubstr(later)));

  auto left = repo_.ids();
  for (const auto& gone : {data, listing, later_listing}) EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0);
  // The data snapshot whose listing was deleted must still be in the repository itself, not merely
  // be absent from the command line.
  EXPECT_EQ(std::count(left.begin(), left.end(), later), 1);
}

// Ids that match nothing are no error. The job still gets its row with success, and the restic
// forget is left out instead of being run without ids.
TEST_F(DeleteSnapshotsTest, UnknownIdsForgetNothingAndPruneRunsOnRequest) {
  auto& e = home_.Start();
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"0123abcd", "ffffffffffffffff"}, false), IsOk());
  EXPECT_THAT(forgetRuns(), IsEmpty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].Status, "success");

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"0123abcd"}, true), IsOk());
  auto cmds = testkit::WrapperCommands(wrap_);
  // Counted over both calls: the first asked for no prune, the second did, and neither found
  // anything to forget.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "prune"), 1);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "forget"), 0);
}

// Pins the order of the early exits: the append-only refusal comes before the empty-list shortcut,
// and both come before the history row.
TEST_F(DeleteSnapshotsTest, RefusedOnAppendOnlyVaultsAndNothingForAnEmptyList) {
  auto& e = home_.Start();
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {}, true), IsOk());
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(home_.bus->events(), IsEmpty());

  vault_.AppendOnly = true;
  home_.Put(vault_);
  const std::string refused = "Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden";
  EXPECT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-x", "abcdef12"}, true), ErrorMessageIs(refused));
  // An empty list succeeds on a normal vault, yet is refused here because the vault is judged
  // first.
  EXPECT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {}, false), ErrorMessageIs(refused));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty());

  EXPECT_THAT(e.DeleteSnapshots(kBg, Uuid::NewRandom(), {"x"}, false), ErrorIs(config::ErrNotFound));
}

// Two images with one chunk each and a chunk no image uses show which deletion starts a collection
// and what that collection removes.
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
  // Set back by 2 * 86400 = 172800 seconds, two days, so that a chunk which survives does so
  // because an index refers to it and not because it is new.
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(x->digest), 2 * 86400));
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(y->digest), 2 * 86400));
  auto& e = home_.Start();

  // Names that are no image of the store pass over: no index goes, no GC.
  auto orphan = store->Put("orphan");
  ASSERT_THAT(orphan, IsOk());
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(orphan->digest), 2 * 86400));
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-none"}, false), IsOk());
  // The orphan serves as a probe: it belongs to no index, so its presence shows that no collection
  // ran for a name the store does not hold.
  EXPECT_TRUE(store->Has(orphan->digest));

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"img-a", "img-none"}, true), IsOk());
  // The unknown name beside the real one neither stops the deletion nor causes an error.
  EXPECT_THAT(*store->ListSnapshots(), ElementsAre("img-b"));
  EXPECT_FALSE(store->Has(x->digest));
  // Now the probe is gone as well: the collection covers the whole store, not just the chunks of
  // the deleted image.
  EXPECT_FALSE(store->Has(orphan->digest));
  EXPECT_TRUE(store->Has(y->digest));
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty()) << "no restic run for images only";
  // The store lies beside the shared repository, so an index left here would turn up in later
  // tests that compare the full list.
  ASSERT_THAT(store->DeleteIndex("img-b"), IsOk());
}

// An index that cannot be read makes the collection stop, since the chunks it refers to are
// unknown. The test uses this to fail the image step and then looks at the restic side.
TEST_F(DeleteSnapshotsTest, AFailingImageDeletionLeavesResticSnapshotsAlone) {
  const std::string data = repo_.backup({itemTag(item_.ID)});
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(store->WriteIndex("img-a", imgstore::Index{}), IsOk());
  ASSERT_THAT(sys::WriteFile(store->Root() + "/index/img-broken.json", "{"), IsOk());
  auto& e = home_.Start();

  // The restic id comes first in the list, yet the images are handled first; otherwise the
  // snapshot would be gone by the time the collection fails.
  auto r = e.DeleteSnapshots(kBg, vault_.ID, {data, "img-a"}, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("GC aborted (index img-broken unreadable)"));
  auto left = repo_.ids();
  EXPECT_EQ(std::count(left.begin(), left.end(), data), 1);
  EXPECT_THAT(testkit::WrapperCalls(wrap_), IsEmpty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].Status, "error");
  // The history row must carry the same text the caller receives.
  EXPECT_EQ(rows()[0].Error, r.error().message());

  ASSERT_THAT(store->DeleteIndex("img-broken"), IsOk());
  // The engine already removed this index before the collection failed, so this line also expects
  // DeleteIndex to accept a name that is gone.
  ASSERT_THAT(store->DeleteIndex("img-a"), IsOk());
  // With the unreadable index out of the way the same snapshot can be deleted, which also clears
  // it from the shared repository.
  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {data}, false), IsOk());
}

// The chunk store's folder is derived from the repository's location, so locations that are not
// absolute paths must be refused before a folder is made from them.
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
  // The location is still the last entry of the loop, which is reported as a relative path; the
  // sftp address set next gets a wording of its own.
  EXPECT_THAT(Engine::imgStoreFor(repo).error().message(), HasSubstr("relativen Pfad"));
  repo.Location = "sftp:backup@nas:/srv/repos/x";
  EXPECT_THAT(Engine::imgStoreFor(repo).error().message(), HasSubstr("sftp-Zielen"));
  // The refusals must leave nothing behind in the working directory, neither for the relative path
  // nor for an address read as one.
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
  // Opening with another password succeeds; the difference shows when a chunk is read.
  auto foreign = Engine::imgStoreFor(repo);
  ASSERT_THAT(foreign, IsOk());
  EXPECT_FALSE(foreign->Get(put->digest));
  EXPECT_TRUE(sys::IsDirectory(dir.Join("repo_cbtimages/chunks")));
}

// Runs against the shared test server, so the tests use backup ids of their own and look at
// nothing else there.
class DeletePbsSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secrets are sealed with this test's home, because the engine started from the same home
    // has to open them again.
    vault_ = testkit::SharedPbsVault([&](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
  }
  // Asks the server directly and not through the engine, so the checks do not depend on the code
  // under test.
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
  // A random suffix keeps snapshots of other tests and earlier runs out of the comparisons.
  const std::string id = "del-" + Uuid::NewRandom().String().substr(0, 8);
  // The time is the last part of the snapshot's id: this one becomes "host/<id>/1700000100", the
  // form the deletions below use.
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
  // The id before the malformed one is gone and the one after it remains, which shows both the
  // order and the stop.
  EXPECT_THAT(idsOf(id), ElementsAre("host/" + id + "/1700000300"));
  auto all = home_.hist().List(history::Filter{.Limit = 10});
  ASSERT_THAT(all, IsOk());
  std::vector<std::string> statuses;
  for (const auto& row : *all) {
    EXPECT_EQ(row.Type, "prune");
    statuses.push_back(row.Status);
  }
  // One row per call, not per snapshot: the first call succeeded, while the second is an error
  // although it deleted one.
  EXPECT_THAT(statuses, UnorderedElementsAre("success", "error"));

  ASSERT_THAT(e.DeleteSnapshots(kBg, vault_.ID, {"host/" + id + "/1700000300"}, false), IsOk());
  EXPECT_THAT(idsOf(id), IsEmpty());
}

// --- the tool's snapshot management: preview, search, single deletion,
// wipe; on the file's own repository (the wipe empties it last) ---

class SnapshotManagementTest : public DeleteSnapshotsTest {
 protected:
  // Limited to one item's tag, which makes exact counts possible in a repository other tests also
  // write to.
  std::vector<std::string> itemIDs(const model::ProtectedItem& item) {
    auto snaps = repo_.client->Snapshots(kBg, repo_.repo, itemTag(item.ID));
    std::vector<std::string> out;
    if (snaps) {
      for (const auto& s : *snaps) out.push_back(s.ID);
    }
    return out;
  }
  // The kind becomes part of the name, and the refusal of a foreign image quotes that name: "Gerät
  // diskimage".
  model::ProtectedItem newItem(const std::string& kind) {
    auto it = EngineHome::FilesItem("Gerät " + kind, {repo_.tree}, vault_.ID);
    it.BackupType = kind;
    home_.Put(it);
    return it;
  }
};

// Compares the preview with what really happens: first for restic, where the real forget follows
// with the same policy, then for chunk-store images with the engine's own image retention.
TEST_F(SnapshotManagementTest, PreviewCountsWhatForgetThenRemoves) {
  model::ProtectedItem files = newItem("files");
  const std::string tag = itemTag(files.ID);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(repo_.backup({tag}));
  auto& e = home_.Start();

  using R = RetentionPreviewResult;
  auto all = e.RetentionPreview(kBg, files.ID, model::Retention{});
  ASSERT_THAT(all, IsOk());
  // The fields are total, kept and removed: an empty policy keeps all ten.
  EXPECT_EQ(*all, (R{10, 10, 0}));
  auto one_set = e.RetentionPreview(kBg, files.ID, model::Retention{.KeepLast = 3});
  ASSERT_THAT(one_set, IsOk());
  EXPECT_EQ(*one_set, (R{10, 3, 7}));
  EXPECT_EQ(itemIDs(files).size(), 10u) << "a preview deletes nothing";
  // A negative count is not an empty policy, so it does not take the keep-all shortcut; it gets as
  // far as the restic client, which refuses it.
  EXPECT_THAT(e.RetentionPreview(kBg, files.ID, model::Retention{.KeepLast = -1}),
              ErrorMessageIs("refusing to forget without any --keep policy"));

  // Five of them get a second tag: two groups of five, three kept in each.
  std::vector<std::string> retag = {"tag", "--add", "_listing"};
  // Takes the first five ids. Changing tags makes restic save the snapshots under new ids, so the
  // ids vector is not used after this.
  retag.insert(retag.end(), ids.begin(), ids.begin() + 5);
  ASSERT_THAT(repo_.client->run(kBg, repo_.repo, retag), IsOk());
  auto two_sets = e.RetentionPreview(kBg, files.ID, model::Retention{.KeepLast = 3});
  ASSERT_THAT(two_sets, IsOk());
  // Three kept in each of two groups make 6, and 10 - 6 = 4 go. A single group would have given 3
  // and 7.
  EXPECT_EQ(*two_sets, (R{10, 6, 4}));
  // restic's own forget with the same policy removes exactly that many.
  ASSERT_THAT(repo_.client->Forget(kBg, repo_.repo, tag, model::Retention{.KeepLast = 3}), IsOk());
  EXPECT_EQ(itemIDs(files).size(), 6u);

  // Chunk-store images of two volumes count per volume, as the retention
  // after backups removes them; with the setting off the item is a restic one.
  model::ProtectedItem disk = newItem("diskimage");
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  // Two images per volume with times that interleave: with one kept per volume, C keeps 200 and D
  // keeps 250. Counting across volumes would keep a single image.
  for (const auto& [name, volume, t] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"img-p-C-1", "C", 100}, {"img-p-C-2", "C", 200}, {"img-p-D-1", "D", 150}, {"img-p-D-2", "D", 250}}) {
    imgstore::Index idx;
    idx.Item = disk.ID.String();
    idx.Volume = volume;
    idx.CreatedUnix = t;
    ASSERT_THAT(store->WriteIndex(name, idx), IsOk());
  }
  home_.Settings([](model::Settings& s) { s.DiskImageIncremental = true; });
  auto images = e.RetentionPreview(kBg, disk.ID, model::Retention{.KeepLast = 1});
  ASSERT_THAT(images, IsOk());
  EXPECT_EQ(*images, (R{4, 2, 2}));
  // The real retention under the same policy must leave as many images as the preview announced,
  // here two of four.
  ASSERT_THAT(e.applyImageRetention(model::Retention{.KeepLast = 1}, repo_.repo, disk), IsOk());
  EXPECT_THAT(*store->ListSnapshots(), ElementsAre("img-p-C-2", "img-p-D-2"));
  home_.Settings([](model::Settings& s) { s.DiskImageIncremental = false; });
  auto off = e.RetentionPreview(kBg, disk.ID, model::Retention{.KeepLast = 1});
  ASSERT_THAT(off, IsOk());
  // The four images still exist or were thinned in the chunk store, but with the setting off the
  // item is counted in restic, where nothing carries its tag.
  EXPECT_EQ(*off, (R{0, 0, 0}));
  // Empties the store beside the shared repository for the tests that follow.
  const std::vector<std::string> left = *store->ListSnapshots();
  for (const auto& n : left) ASSERT_THAT(store->DeleteIndex(n), IsOk());

  EXPECT_THAT(e.RetentionPreview(kBg, Uuid::NewRandom(), model::Retention{.KeepLast = 1}),
              ErrorIs(config::ErrNotFound));
}

// The tree has one folder and one file whose own names contain the query, a file that merely lies
// inside such a folder, and one unrelated file.
TEST_F(SnapshotManagementTest, SearchMatchesOwnNamesInsideOneSnapshot) {
  const std::string tree = home_.Join("search");
  ASSERT_THAT(sys::MkdirAll(tree + "/Docs", 0755), IsOk());
  ASSERT_THAT(sys::WriteFile(tree + "/Docs/inside.txt", "x"), IsOk());
  ASSERT_THAT(sys::WriteFile(tree + "/Bericht-DOCS-2024.pdf", "y"), IsOk());
  ASSERT_THAT(sys::WriteFile(tree + "/other.txt", "z"), IsOk());
  auto b = repo_.client->Backup(kBg, repo_.repo, {.Paths = {tree}});
  ASSERT_FALSE(b.err);
  auto& e = home_.Start();

  // Blanks around the query and its lower case must not matter: it is to find both "DOCS" and
  // "Docs".
  auto hits = e.Search(kBg, vault_.ID, b.summary->SnapshotID, " docs ");
  ASSERT_THAT(hits, IsOk());
  std::vector<std::string> paths;
  for (const auto& n : *hits) paths.push_back(n.Path);
  // "Docs/inside.txt" is missing on purpose: the match is in its parent's name and not in its own.
  EXPECT_THAT(paths, ElementsAre(tree + "/Bericht-DOCS-2024.pdf", tree + "/Docs"));
  // A query of blanks finds nothing instead of listing the whole snapshot.
  auto blank = e.Search(kBg, vault_.ID, b.summary->SnapshotID, "  ");
  ASSERT_THAT(blank, IsOk());
  EXPECT_THAT(*blank, IsEmpty());
  EXPECT_FALSE(e.Search(kBg, vault_.ID, "img-C-1", "docs")) << "chunk-store names are no restic snapshots";
  // An id that looks like an option has to fail as an id and not reach restic as a flag.
  EXPECT_FALSE(e.Search(kBg, vault_.ID, "--help", "docs"));
  EXPECT_THAT(e.Search(kBg, Uuid::NewRandom(), b.summary->SnapshotID, "docs"), ErrorIs(config::ErrNotFound));
  model::Vault pbs = testkit::SharedPbsVault([&](const std::string& s) { return home_.Seal(s); });
  home_.Put(pbs);
  // A backup-server vault has no restic repository, so the search already ends when the repository
  // is resolved.
  auto on_pbs = e.Search(kBg, pbs.ID, "host/x/1", "docs");
  ASSERT_FALSE(on_pbs);
  EXPECT_THAT(on_pbs.error().message(), HasSubstr("unknown type"));
}

// Covers the checks that tie a snapshot to its item on both the restic and the chunk-store side,
// then the append-only refusal.
TEST_F(SnapshotManagementTest, DeleteOneSnapshotOfTheItem) {
  model::ProtectedItem disk = newItem("diskimage");
  model::ProtectedItem other = newItem("files");
  const std::string tag = itemTag(disk.ID);
  const std::string data = repo_.backup({tag, "disk:C"});
  const std::string listing = repo_.backup({tag, "_listing", "disk:C"});
  const std::string later = repo_.backup({tag, "disk:C"});
  const std::string later_listing = repo_.backup({tag, "_listing", "disk:C"});
  const std::string foreign = repo_.backup({itemTag(other.ID)});
  auto& e = home_.Start();

  // By short id: the image with its listing, in one forget under full ids.
  ASSERT_THAT(e.DeleteSnapshot(kBg, disk.ID, repo_.find(data).ShortID), IsOk());
  auto runs = forgetRuns();
  // The data snapshot and its listing share one run, so they are not forgotten in separate steps.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(data));
  EXPECT_THAT(runs[0], HasSubstr(listing));
  // A listing by itself goes alone.
  ASSERT_THAT(e.DeleteSnapshot(kBg, disk.ID, later_listing), IsOk());
  // Of the item's four snapshots the first pair and the second listing are gone, which leaves the
  // second data snapshot.
  EXPECT_THAT(itemIDs(disk), ElementsAre(later));
  // Another item's snapshot, or none at all, is not found.
  EXPECT_THAT(e.DeleteSnapshot(kBg, disk.ID, foreign), ErrorMessageIs("Snapshot nicht gefunden"));
  EXPECT_THAT(e.DeleteSnapshot(kBg, disk.ID, "deadbeef"), ErrorMessageIs("Snapshot nicht gefunden"));
  // The refused request must not have touched the other item's snapshot.
  EXPECT_THAT(itemIDs(other), ElementsAre(foreign));
  EXPECT_THAT(rows(), IsEmpty()) << "no history row";

  // Chunk-store images: unknown names pass, another item's is refused, the
  // item's own goes with its unused chunks.
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  auto mine = store->Put("only mine");
  ASSERT_THAT(mine, IsOk());
  // Set back two days as in the bulk test, so that the collection has no reason to spare it as
  // new.
  ASSERT_TRUE(testkit::SetAge(*store->chunkPath(mine->digest), 2 * 86400));
  imgstore::Index idx;
  idx.Item = disk.ID.String();
  idx.Chunks = {mine->digest};
  ASSERT_THAT(store->WriteIndex("img-mine", idx), IsOk());
  idx.Item = other.ID.String();
  idx.Chunks = {};
  ASSERT_THAT(store->WriteIndex("img-theirs", idx), IsOk());
  // Differs from restic ids: an image that is already gone counts as deleted, while an unknown
  // restic id is an error.
  EXPECT_THAT(e.DeleteSnapshot(kBg, disk.ID, "img-none"), IsOk());
  EXPECT_THAT(e.DeleteSnapshot(kBg, disk.ID, "img-theirs"),
              ErrorMessageIs("Snapshot \"img-theirs\" gehört nicht zur Sicherung \"Gerät diskimage\""));
  ASSERT_THAT(e.DeleteSnapshot(kBg, disk.ID, "img-mine"), IsOk());
  // The foreign image outlives both the refused request and the collection after the item's own
  // deletion.
  EXPECT_THAT(*store->ListSnapshots(), ElementsAre("img-theirs"));
  EXPECT_FALSE(store->Has(mine->digest));
  ASSERT_THAT(store->DeleteIndex("img-theirs"), IsOk());

  // Append-only: refused before anything is touched.
  const size_t calls = testkit::WrapperCalls(wrap_).size();
  vault_.AppendOnly = true;
  home_.Put(vault_);
  EXPECT_THAT(e.DeleteSnapshot(kBg, disk.ID, later),
              ErrorMessageIs("Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden"));
  // An unchanged number of wrapper calls shows that the refusal came before any restic run.
  EXPECT_EQ(testkit::WrapperCalls(wrap_).size(), calls);
  EXPECT_THAT(e.WipeVault(kBg, vault_.ID),
              ErrorMessageIs("Ziel ist Append-only/WORM (unveränderlich) — Snapshots können nicht gelöscht werden"));
  // The refused wipe must not leave a history row either, since it is turned away before the job
  // starts.
  EXPECT_THAT(rows(), IsEmpty());
  vault_.AppendOnly = false;
  home_.Put(vault_);
}

// Two items' snapshots and one image make sure the wipe goes by vault and not by item. A second
// thread is needed because the wipe blocks while this one holds the lock.
TEST_F(SnapshotManagementTest, ZZWipeRemovesEverythingOnceTheVaultIsFree) {
  (void)repo_.backup({"item:someone-else"});
  (void)repo_.backup({itemTag(item_.ID)});
  auto store = Engine::imgStoreFor(repo_.repo);
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(store->WriteIndex("img-x", imgstore::Index{}), IsOk());
  auto& e = home_.Start();

  // A job holds the vault: the wipe waits for it.
  std::optional<Releaser> held(e.lockVault(vault_.ID));
  std::optional<Result<void>> wiped;
  std::thread wiper([&] { wiped = e.WipeVault(kBg, vault_.ID); });
  // Gives the other thread time to reach the lock; a wipe that did not wait would have begun its
  // restic runs by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(wiped.has_value());
  EXPECT_EQ(forgetRuns().size(), 0u);
  held.reset();
  // Joined before the result is read, so the wipe has finished and its writes are visible here.
  wiper.join();
  ASSERT_TRUE(wiped.has_value());
  ASSERT_THAT(*wiped, IsOk());
  EXPECT_THAT(repo_.ids(), IsEmpty()) << "every snapshot, whichever item made it";
  // The image folder goes as a whole, together with the index written above.
  EXPECT_FALSE(sys::PathExists(repo_.repo.Location + "_cbtimages"));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "success");
  EXPECT_EQ(r[0].ItemID, "");
  EXPECT_EQ(home_.bus->done(r[0].ID).size(), 1u);
  EXPECT_THAT(sys::ReadFile(r[0].LogFile).value_or(""), Not(IsEmpty())) << "prune writes the job log";

  // An empty vault: no forget, still a prune.
  ASSERT_THAT(e.WipeVault(kBg, vault_.ID), IsOk());
  auto cmds = testkit::WrapperCommands(wrap_);
  // Counted over both wipes: the first had snapshots to forget, the second had none and went
  // straight to the prune.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "forget"), 1);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "prune"), 2);
  EXPECT_EQ(rows().size(), 2u);
}

// A vault whose location is no path: its wipe never touches a folder of
// that name in the working directory.
TEST(WipeVaultTest, AnObjectStoreVaultLeavesADecoyInTheWorkingDirectoryAlone) {
  // The decoy carries exactly the name that results when the repository's address is taken as a
  // relative path, and it lies where that path would lead.
  EngineHome home;
  const std::string wrap = home.Join("wrap");
  ASSERT_THAT(sys::MkdirAll(wrap, 0755), IsOk());
  home.Settings([&](model::Settings& s) {
    // The listing fails on purpose: the wipe gets past opening the repository and reaches the
    // folder step with an error already in hand.
    s.ResticPath = testkit::WriteFaultyRestic(wrap, {{.command = "snapshots", .times = -1, .stderr_text = "Fatal: unreachable"}});
  });
  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "Objektspeicher";
  v.Type = "s3";
  v.S3 = model::S3VaultCfg{};
  v.S3->Endpoint = "127.0.0.1:9";
  v.S3->Bucket = "bucket";
  v.S3->AccessKeyID = "key";
  v.S3->SecretKeySealed = home.Seal("secret");
  v.S3->UseHTTP = true;
  v.RepoPasswordSealed = home.Seal("pw");
  home.Put(v);
  auto& e = home.Start();
  auto access = e.repoFor(kBg, v);
  ASSERT_THAT(access, IsOk());
  // Built from the location the engine itself derives, so the decoy keeps matching if the form of
  // the address changes.
  const std::string decoy = access->repo.Location + "_cbtimages";

  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  testkit::TempDir cwd;
  // The decoy's relative path now resolves inside a temporary folder.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // Runs on each way out, including a failed assertion. It is declared after the temporary folder
  // and so runs before it, which means the folder is no longer the working directory when it is
  // removed.
  Releaser back([&] { (void)::chdir(here); });
  ASSERT_THAT(sys::MkdirAll(decoy + "/chunks", 0755), IsOk());
  ASSERT_THAT(sys::WriteFile(decoy + "/keep.txt", "not a store"), IsOk());

  auto r = e.WipeVault(kBg, v.ID);
  ASSERT_FALSE(r);
  // The restic error must reach the caller and not be replaced by something from the folder step.
  EXPECT_THAT(r.error().message(), HasSubstr("unreachable"));
  EXPECT_TRUE(sys::PathExists(decoy + "/keep.txt"));
  // The upkeep and the listing of images have to accept such a vault as one without images, again
  // without touching the decoy.
  EXPECT_THAT(e.maintainImageStore(access->repo), IsOk());
  EXPECT_THAT(e.imageSnapshotsCBT(access->repo, EngineHome::FilesItem("x", {}, v.ID)), IsOk());
  EXPECT_TRUE(sys::PathExists(decoy + "/keep.txt"));
}

TEST_F(DeletePbsSnapshotsTest, OneSnapshotOfTheItemAndTheWipeOfTheDatastore) {
  // A namespace of its own: the wipe empties all of it.
  pbs::Config cfg = testkit::SharedPbsConfig();
  // The random part keeps repeated runs apart, and the vault and the direct client below must both
  // use this name.
  cfg.Namespace = "wipe" + Uuid::NewRandom().String().substr(0, 8);
  vault_.PBS->Namespace = cfg.Namespace;
  home_.Put(vault_);
  // Reads with the namespaced configuration; the fixture's idsOf asks with the shared one and
  // would look elsewhere.
  auto idsIn = [&](const std::string& backup_id) {
    pbs::Client c(cfg);
    auto snaps = c.ListSnapshots(kBg);
    std::vector<std::string> out;
    if (snaps) {
      for (const auto& s : *snaps) {
        if (s.BackupID == backup_id) out.push_back(s.ID());
      }
    }
    return out;
  };
  auto item = EngineHome::FilesItem("Eigener Server", {"/srv"}, vault_.ID);
  home_.Put(item);
  // The id the engine derives from the item. Snapshots stored under it count as the item's own,
  // others as foreign.
  const std::string mine = pbsBackupID(item);
  const std::string theirs = "fremd-" + Uuid::NewRandom().String().substr(0, 8);
  testkit::StorePbsSnapshot(mine, 1700000100, {{"disk.img.fidx", std::string(4096, 'a')}}, cfg);
  testkit::StorePbsSnapshot(mine, 1700000200, {{"disk.img.fidx", std::string(4096, 'b')}}, cfg);
  testkit::StorePbsSnapshot(theirs, 1700000100, {{"disk.img.fidx", std::string(4096, 'c')}}, cfg);
  auto& e = home_.Start();

  EXPECT_THAT(e.DeleteSnapshot(kBg, item.ID, "host/" + theirs + "/1700000100"),
              ErrorMessageIs("Snapshot \"host/" + theirs + "/1700000100\" gehört nicht zur Sicherung \"Eigener Server\""));
  // The foreign snapshot has a well-formed id and exists, so it is the ownership check that kept
  // it.
  EXPECT_THAT(idsIn(theirs), ElementsAre("host/" + theirs + "/1700000100"));
  ASSERT_THAT(e.DeleteSnapshot(kBg, item.ID, "host/" + mine + "/1700000100"), IsOk());
  EXPECT_THAT(idsIn(mine), ElementsAre("host/" + mine + "/1700000200"));

  const std::string cbt = e.pbsCbtRoot(vault_.ID);
  // Stands in for the local state kept per vault, to show that the wipe removes the folder with
  // its content.
  ASSERT_THAT(sys::MkdirAll(cbt + "/state", 0755), IsOk());
  ASSERT_THAT(e.WipeVault(kBg, vault_.ID), IsOk());
  EXPECT_THAT(idsIn(mine), IsEmpty());
  // The wipe takes the foreign snapshot too: the ownership check belongs to the single deletion.
  EXPECT_THAT(idsIn(theirs), IsEmpty());
  EXPECT_FALSE(sys::PathExists(cbt));
  auto rows = home_.hist().List(history::Filter{.Type = "prune"});
  ASSERT_THAT(rows, IsOk());
  // One row from the wipe alone; neither the refused nor the successful single deletion wrote one.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "success");
}

}  // namespace
}  // namespace corvid::engine
