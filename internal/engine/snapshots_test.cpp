// Snapshot listing and browsing against real restic and the test backup
// server, and the pairing of image snapshots with their listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/faults.h"
#include "testing/enginekit/pbs.h"
#include "testing/matchers.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ErrorIs;
using testkit::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testkit::kBg;

// Snapshots made once for the whole program in the shared repository:
// item A with two data snapshots and one listing snapshot, item B with
// one data snapshot, all of one small tree.
struct Stored {
  model::ProtectedItem a, b;
  std::string tree;
  std::vector<std::string> a_data;  // oldest first
  std::string a_listing;
  std::string b_data;
};

// The function-local static runs the backups on the first call only. A failed setup aborts the
// program, since no test could say anything useful without these snapshots.
const Stored& StoredSnapshots() {
  // Declared before the snapshots' static, so the folder exists when the lambda below fills it.
  static testkit::TempDir dir("corvid-engine-snaps-");
  static Stored s = [] {
    Stored out;
    out.tree = dir.Join("tree");
    testkit::WriteTree(out.tree + "/sub", 2, 32);
    testkit::MustOk(sys::WriteFile(out.tree + "/top.txt", "oben"), "top");
    const Uuid vault = testkit::TheSharedRepo().vaultID;
    out.a = EngineHome::FilesItem("Alpha", {out.tree}, vault);
    out.b = EngineHome::FilesItem("Beta", {out.tree}, vault);
    auto client = restic::NewClient("", dir.Join("cache"));
    if (!client) std::abort();
    const restic::Repo repo = testkit::SharedResticRepo(testkit::TheSharedRepo());
    // Each call waits for its backup to end, so the order of calls is the order of the snapshots'
    // times.
    auto backup = [&](std::vector<std::string> tags) {
      auto r = client->Backup(kBg, repo, {.Paths = {out.tree}, .Tags = std::move(tags)});
      if (r.err) std::abort();
      return r.summary->SnapshotID;
    };
    // The tests rely on this order: Alpha's data, Alpha's listing, Alpha's data, Beta's data.
    // Beta's snapshot is therefore the newest, and the listing lies between two data snapshots.
    out.a_data.push_back(backup({itemTag(out.a.ID)}));
    out.a_listing = backup({itemTag(out.a.ID), "_listing"});
    out.a_data.push_back(backup({itemTag(out.a.ID)}));
    out.b_data = backup({itemTag(out.b.ID)});
    return out;
  }();
  return s;
}

class SnapshotsTest : public ::testing::Test {
 protected:
  // The stored items exist only as values until they are put here; every test has a home of its
  // own and may add items or settings to it before the engine starts.
  void SetUp() override {
    home_.Put(home_.SharedVault());
    home_.Put(stored_.a);
    home_.Put(stored_.b);
  }
  const Stored& stored_ = StoredSnapshots();
  EngineHome home_;
};

TEST_F(SnapshotsTest, AnItemsSnapshotsLeaveOutListingSnapshots) {
  auto& e = home_.Start();
  auto snaps = e.Snapshots(kBg, stored_.a.ID);
  ASSERT_THAT(snaps, IsOk());
  // Three snapshots carry Alpha's tag; the one also tagged "_listing" is dropped. The rest is
  // expected oldest first, because this path keeps restic's order and does not sort.
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].ID, stored_.a_data[0]);
  EXPECT_EQ((*snaps)[1].ID, stored_.a_data[1]);

  // An unknown item fails at the item lookup, an item with an unknown vault at the vault lookup
  // after it; both must give the same error.
  EXPECT_THAT(e.Snapshots(kBg, Uuid::NewRandom()), ErrorIs(config::ErrNotFound));
  auto orphan = EngineHome::FilesItem("Waise", {"/x"}, Uuid::NewRandom());
  home_.Put(orphan);
  EXPECT_THAT(e.Snapshots(kBg, orphan.ID), ErrorIs(config::ErrNotFound));
}

TEST_F(SnapshotsTest, VaultListingAttributesSnapshotsAndSkipsAFailingItem) {
  // Item C's listing fails every time; the others still come, newest first.
  const std::string wrap = home_.Join("wrap");
  ASSERT_TRUE(sys::MkdirAll(wrap, 0755));
  auto c = EngineHome::FilesItem("Gamma", {"/nowhere"}, stored_.a.VaultID);
  c.BackupType = "database";
  home_.Put(c);
  // The fault matches on Gamma's item tag, so the listings of Alpha and Beta run through the same
  // wrapper and still succeed.
  const std::string restic = testkit::WriteFaultyRestic(
      wrap, {{.command = "snapshots", .args_contain = itemTag(c.ID), .times = -1, .stderr_text = "Fatal: kaputt"}});
  home_.Settings([&](model::Settings& s) { s.ResticPath = restic; });
  auto& e = home_.Start();

  testkit::LogCapture logs;
  auto all = e.SnapshotsForVault(kBg, stored_.a.VaultID);
  ASSERT_THAT(all, IsOk());
  // Two from Alpha and one from Beta; Alpha's listing snapshot is left out here as well, because
  // the vault listing is built from the per-item one.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, stored_.b_data);
  EXPECT_EQ((*all)[1].ID, stored_.a_data[1]);
  EXPECT_EQ((*all)[2].ID, stored_.a_data[0]);
  // Not strictly greater, as two snapshots may share a time.
  for (size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].Time, (*all)[i].Time);
  EXPECT_EQ((*all)[0].ItemID, stored_.b.ID);
  EXPECT_EQ((*all)[0].ItemName, "Beta");
  EXPECT_EQ((*all)[1].ItemName, "Alpha");
  EXPECT_EQ((*all)[1].Kind, "files");
  EXPECT_TRUE(logs.Has("cleanup: item snapshot listing")) << logs.text();
  EXPECT_TRUE(logs.Has("item=Gamma")) << logs.text();

  // The snapshot's keys sit at the top level of the JSON object.
  const std::string js = EncodeJson((*all)[0]);
  EXPECT_THAT(js, HasSubstr("\"id\":\"" + stored_.b_data + "\""));
  EXPECT_THAT(js, HasSubstr("\"short_id\":"));
  // One unbroken substring, so the three item keys must also stand side by side in this order.
  EXPECT_THAT(js, HasSubstr("\"itemId\":\"" + stored_.b.ID.String() + "\",\"itemName\":\"Beta\",\"kind\":\"files\""));

  // An error, not an empty list, tells an unknown vault from one without snapshots.
  EXPECT_THAT(e.SnapshotsForVault(kBg, Uuid::NewRandom()), ErrorIs(config::ErrNotFound));
}

// An incremental image item is listed from two sources. The first finds nothing and the second
// fails, and the result must still be a success with an empty list plus a warning.
TEST_F(SnapshotsTest, AFailingOlderImageListingOnlyWarns) {
  const std::string wrap = home_.Join("wrap");
  ASSERT_TRUE(sys::MkdirAll(wrap, 0755));
  auto img = EngineHome::FilesItem("Platte", {}, stored_.a.VaultID);
  img.BackupType = "diskimage";
  img.DiskImage = model::DiskImageCfg{};
  img.DiskImage->Volumes = {"C:"};
  home_.Put(img);
  const std::string restic = testkit::WriteFaultyRestic(
      wrap, {{.command = "snapshots", .args_contain = itemTag(img.ID), .times = -1, .stderr_text = "Fatal: weg"}});
  home_.Settings([&](model::Settings& s) {
    s.ResticPath = restic;
    // Selects the branch under test: without it the item would take the plain restic path, where
    // the same fault is returned as an error.
    s.DiskImageIncremental = true;
  });
  auto& e = home_.Start();
  testkit::LogCapture logs;
  auto snaps = e.Snapshots(kBg, img.ID);
  ASSERT_THAT(snaps, IsOk());
  EXPECT_TRUE(snaps->empty());  // no chunk store beside the repository
  EXPECT_TRUE(logs.Has("legacy image snapshot listing")) << logs.text();
  EXPECT_TRUE(logs.Has("item=Platte")) << logs.text();
}

TEST_F(SnapshotsTest, BrowseListsTheRootAndASubfolder) {
  auto& e = home_.Start();
  const Uuid vault = stored_.a.VaultID;
  auto root = e.Browse(kBg, vault, stored_.a_data[0], "/");
  ASSERT_THAT(root, IsOk());
  // Takes the first component of the absolute path: in "/tmp/x/tree" the second slash is at 4, so
  // substr(1, 3) gives "tmp".
  const std::string first = stored_.tree.substr(1, stored_.tree.find('/', 1) - 1);  // "tmp"
  // The backup stored the tree under its absolute path, so the root shows just that first
  // component and not the tree's own contents.
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].Name, first);
  EXPECT_EQ((*root)[0].Type, "dir");

  auto tree = e.Browse(kBg, vault, stored_.a_data[0].substr(0, 8), stored_.tree);  // short id
  ASSERT_THAT(tree, IsOk());
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].Name, "sub");
  EXPECT_EQ((*tree)[0].Type, "dir");
  EXPECT_EQ((*tree)[1].Name, "top.txt");
  EXPECT_EQ((*tree)[1].Path, stored_.tree + "/top.txt");
  // The four bytes of "oben".
  EXPECT_EQ((*tree)[1].Size, 4u);
}

TEST_F(SnapshotsTest, BrowseIdsAndFoldersNeverBecomeResticFlags) {
  auto& e = home_.Start();
  const std::string marker = home_.Join("pwned");
  // restic runs the command given by this flag, so if the text were parsed as a flag, the marker
  // file would appear.
  const std::string evil = "--password-command=touch " + marker;
  auto by_id = e.Browse(kBg, stored_.a.VaultID, evil, "/");
  EXPECT_FALSE(by_id);
  auto by_dir = e.Browse(kBg, stored_.a.VaultID, stored_.a_data[0], evil);
  // Either outcome is accepted for the folder, an error or an empty list; what decides is the
  // marker below.
  if (by_dir) {
    EXPECT_TRUE(by_dir->empty());
  }
  EXPECT_FALSE(sys::PathExists(marker));
}

TEST(PairedListing, PicksTheEarliestListingBeforeTheNextDataSnapshotOfTheDisk) {
  const Time base = Time::Unix(1700000000);
  auto snap = [&](const std::string& id, int minutes, std::vector<std::string> tags) {
    restic::Snapshot s;
    s.ID = id;
    // The ids in the first list read as clock times counted from 10:00: minute 5 is "l1005",
    // minute 60 is "d1100".
    s.Time = base.Add(std::chrono::minutes(minutes));
    s.Tags = tags;
    return s;
  };
  const std::string item = "item:11111111-1111-4111-8111-111111111111";
  const std::string other = "item:22222222-2222-4222-8222-222222222222";
  const std::vector<restic::Snapshot> plain = {
      snap("d1000", 0, {}),          snap("l1000", 0, {"_listing"}), snap("l1005", 5, {"_listing"}),
      snap("d1100", 60, {}),         snap("l1100", 60, {"_listing"}), snap("d1200", 120, {}),
  };
  // Two disks of one item, interleaved. For dC, dD at minute 1 would cut off lC at minute 3 if the
  // bound ignored disks, and lD at minute 2 would win if the candidates did.
  const std::vector<restic::Snapshot> disks = {
      snap("dC", 0, {item, "disk:C"}),          snap("dD", 1, {item, "disk:D"}),
      snap("lD", 2, {item, "disk:D", "_listing"}), snap("lC", 3, {item, "disk:C", "_listing"}),
  };
  // No disk tags here, so only the item tag can tell the listings apart: the unscoped pairing
  // takes "theirs" at minute 1, the scoped one drops it and reaches "ours" at minute 2.
  const std::vector<restic::Snapshot> scoped = {
      snap("mine", 0, {item}),
      snap("theirs", 1, {other, "_listing"}),
      snap("ours", 2, {item, "_listing"}),
  };
  struct Case {
    const char* name;
    const std::vector<restic::Snapshot>* all;
    // Index of the data snapshot within the list; in the first list 0, 3 and 5 are d1000, d1100
    // and d1200.
    size_t data;
    std::string paired;
    std::string scoped_paired;
  } cases[] = {
      {"10:00 pairs with the listing of 10:00", &plain, 0, "l1000", "l1000"},
      {"11:00 pairs with the listing of 11:00", &plain, 3, "l1100", "l1100"},
      {"only listings before the snapshot", &plain, 5, "", ""},
      {"a later disk's snapshot does not bound", &disks, 0, "lC", "lC"},
      {"the same disk only", &disks, 1, "lD", "lD"},
      {"another item's listing is nearer", &scoped, 0, "theirs", "ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const restic::Snapshot& d = (*c.all)[c.data];
    EXPECT_EQ(pairedListing(*c.all, d), c.paired);
    // The first list has no item tags, so the scoped call falls back to the unscoped one; the
    // second has a single item, so filtering removes nothing. Only the last case may differ.
    EXPECT_EQ(pairedListingScoped(*c.all, d), c.scoped_paired);
  }
  // The whole tag is returned, prefix included, which lets pairedListingScoped compare it with
  // hasTag.
  EXPECT_EQ(itemTagOf(scoped[1]), other);
  EXPECT_EQ(snapDiskTag(disks[2]), "disk:D");
  EXPECT_EQ(snapDiskTag(plain[0]), "");
}

// Starts each test from a reset server, since the server is shared and the tests expect exact
// numbers of snapshots.
class PbsSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::SharedPbsServer().server->Reset();
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
    // The name matters: its slug is "web-server", the group under which the tests store this
    // item's snapshots.
    item_ = EngineHome::FilesItem("Web Server", {"/srv/www"}, vault_.ID);
    home_.Put(item_);
  }
  EngineHome home_;
  model::Vault vault_;
  model::ProtectedItem item_;
};

TEST_F(PbsSnapshotsTest, ListsTheItemsGroupAndBrowsesItsArchives) {
  testkit::StorePbsSnapshot("web-server", 1700000100, {{"www.pxar.didx", "pxar-1"}, {"etc.pxar.didx", "pxar-2"}});
  // Another group, placed between the two in time; it must not show up in the item's listing.
  testkit::StorePbsSnapshot("other", 1700000200, {{"disk0.img.fidx", std::string(4096, 'i')}});
  testkit::StorePbsSnapshot("web-server", 1700000300, {{"www.pxar.didx", "pxar-3"}});
  auto& e = home_.Start();

  auto snaps = e.Snapshots(kBg, item_.ID);
  ASSERT_THAT(snaps, IsOk());
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].ID, "host/web-server/1700000100");
  // Equal to the last 12 characters of the id: the ten digits, the slash and the "r" that ends
  // "server".
  EXPECT_EQ((*snaps)[0].ShortID, "r/1700000100");
  EXPECT_EQ((*snaps)[0].Time.Unix(), 1700000100);
  EXPECT_EQ(std::vector<std::string>((*snaps)[0].Paths), std::vector<std::string>{"PBS: web-server"});
  ASSERT_TRUE((*snaps)[0].Summary);
  EXPECT_GT((*snaps)[0].Summary->TotalBytesProcessed, 0u);

  // At the top each archive appears as a folder named without its ".pxar.didx" ending. The names
  // are sorted first, so the order of the archives is left open.
  auto top = e.Browse(kBg, vault_.ID, "host/web-server/1700000100", "");
  ASSERT_THAT(top, IsOk());
  ASSERT_EQ(top->size(), 2u);
  std::vector<std::string> names = {(*top)[0].Name, (*top)[1].Name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"etc", "www"}));
  EXPECT_EQ((*top)[0].Type, "dir");
  EXPECT_EQ((*top)[0].Path, "/" + (*top)[0].Name);

  // The first path component selects the archive, so the error names "nope" and not the path below
  // it.
  auto missing = e.Browse(kBg, vault_.ID, "host/web-server/1700000100", "/nope/x");
  EXPECT_THAT(missing, testkit::ErrorMessageIs("Archiv \"nope\" nicht im Snapshot"));
  // An id that is not of the form host/group/time has to fail.
  EXPECT_FALSE(e.Browse(kBg, vault_.ID, "kaputt", "/"));
}

TEST_F(PbsSnapshotsTest, BrowsesInsideArchivesByFileListOrByWalkingTheArchive) {
  const std::string tree = home_.Join("www");
  testkit::WriteTree(tree + "/docs", 2, 10);
  ASSERT_TRUE(sys::WriteFile(tree + "/index.html", "<html>"));
  // The same folder is stored twice, once with a file list and once without. The loop expects
  // identical answers for both, so the two ways of browsing cannot drift apart.
  testkit::StorePbsSnapshot("web-server", 1700000400,
                            {{.name = "www.pxar.didx", .folder = tree},
                             {.name = "plain.pxar.didx", .folder = tree, .file_list = false}});
  auto& e = home_.Start();
  const std::string id = "host/web-server/1700000400";
  for (const std::string base : {"www", "plain"}) {
    SCOPED_TRACE(base);
    auto top = e.Browse(kBg, vault_.ID, id, "/" + base);
    ASSERT_THAT(top, IsOk());
    ASSERT_EQ(top->size(), 2u);
    std::map<std::string, restic::Node> by_name;
    // Looked up by name, so the order of the entries does not matter.
    for (const auto& n : *top) by_name[n.Name] = n;
    EXPECT_EQ(by_name["docs"].Type, "dir");
    EXPECT_EQ(by_name["docs"].Path, "/" + base + "/docs");
    EXPECT_EQ(by_name["index.html"].Type, "file");
    EXPECT_EQ(by_name["index.html"].Size, 6u);

    // The trailing slash must be accepted and must not show up doubled in the paths below.
    auto docs = e.Browse(kBg, vault_.ID, id, "/" + base + "/docs/");
    ASSERT_THAT(docs, IsOk());
    ASSERT_EQ(docs->size(), 2u);
    // The 7 counts the leading slash and "/docs/": for "www" the first 3 + 7 = 10 characters are
    // "/www/docs/".
    EXPECT_EQ((*docs)[0].Path.substr(0, base.size() + 7), "/" + base + "/docs/");
    EXPECT_EQ((*docs)[0].Type, "file");
  }
}

// Spaces and dots become hyphens one for one, so two spaces give two; the "ü" is dropped, not
// replaced; a name of nothing but separators leaves an empty slug.
TEST(PbsNames, BackupIdsFromItemNames) {
  struct Case {
    std::string name, id;
  } cases[] = {{"Fileserver 01", "fileserver-01"}, {"Web Server", "web-server"}, {"WEB.SERVER", "web-server"},
               {"Web  Server", "web--server"},      {"Büro-PC", "bro-pc"},       {"-.-", ""},
               {"\xE2\x84\xAA" "iste", "kiste"}};
  for (const auto& c : cases) EXPECT_EQ(pbsIDSlug(c.name), c.id) << c.name;
  model::ProtectedItem it;
  it.ID = *Uuid::Parse("1a2b3c4d-0000-4000-8000-000000000000");
  it.Name = "---";
  // With an empty slug the id falls back to "item-" and the first eight digits of the item's UUID.
  EXPECT_EQ(pbsBackupID(it), "item-1a2b3c4d");
}

}  // namespace
}  // namespace corvid::engine
