/*
 * Checks the path rules on their own, then runs the sync against a real service on a temporary
 * engine home. The sync test is one long sequence: each call starts from the vaults and problems
 * the previous one left, so its steps cannot be reordered. It covers creation, an unchanged
 * definition, a changed one, removal and a refused path.
 */
#include "mgmtagent/globalvaults.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/service.h"
#include "sys/files.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::mgmtagent {
namespace {

TEST(GlobalVaults, DeviceFoldersStayInsideTheShare) {
  struct Case {
    const char* subdir;
    const char* want;  // "" : refused
  };
  for (const Case& c : {Case{"\\N\\", "N/nas1"}, Case{"", "nas1"}, Case{"/", "nas1"}, Case{"a/./b//", "a/b/nas1"},
                        Case{"a/../b", "b/nas1"}, Case{"..", ""}, Case{"../x", ""}, Case{"a/../../x", ""},
                        Case{"..\\..\\etc", ""}}) {
    auto got = joinRel(c.subdir, "nas1");
    // A refusal is mapped to an empty string so that one comparison serves both outcomes; an
    // accepted path is never empty here, as it ends in the host.
    EXPECT_EQ(got ? *got : std::string(), c.want) << c.subdir;
  }
  auto req = [](const std::string& type, const std::string& path) {
    api::NewVaultRequest r;
    r.Name = "V";
    r.Type = type;
    r.LocalPath = path;
    // Set for each type, so the S3 case below can show that isolation leaves the prefix alone.
    r.S3Prefix = "p";
    return r;
  };
  api::NewVaultRequest local = req("local", "/srv/backup/");
  ASSERT_TRUE(isolatePerClient(local, "nas1"));
  EXPECT_EQ(local.LocalPath, "/srv/backup/nas1");
  api::NewVaultRequest s3 = req("s3", "");
  ASSERT_TRUE(isolatePerClient(s3, "nas1"));
  EXPECT_EQ(s3.S3Prefix, "p");
  api::NewVaultRequest same = req("local", "/srv");
  ASSERT_TRUE(isolatePerClient(same, ""));
  EXPECT_EQ(same.LocalPath, "/srv");
}

// svc_ is declared after home_ and is therefore destroyed first, while the configuration, history
// and engine it was built from still exist.
class GlobalVaultSync : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Start();
    svc_ = api::Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.engine());
  }
  mgmt::GlobalVault Local(const std::string& id, const std::string& config) {
    return mgmt::GlobalVault{.ID = id, .Name = "Zentral " + id, .Type = "local", .Config = {config}};
  }
  // Only vaults with a global ID, which leaves the device's own out of the counts.
  std::vector<model::Vault> Globals() {
    std::vector<model::Vault> out;
    for (auto& v : svc_->ListVaults()) {
      if (!v.GlobalID.empty()) out.push_back(v);
    }
    return out;
  }

  testkit::EngineHome home_;
  std::unique_ptr<api::Service> svc_;
  GlobalVaultErrors errors_;
};

TEST_F(GlobalVaultSync, CreatesUpdatesOnChangedBytesAndRemoves) {
  const std::string share = home_.Join("share");
  const std::string config = R"({"name":"Zentral","type":"local","localPath":")" + share +
                             R"(","repoPassword":"pw-1"})";
  // A vault of the device's own is never touched.
  model::Vault own = home_.LocalVault("Eigenes", home_.Join("own"), "pw");
  home_.Put(own);

  // One good and one undecodable definition in the same call: the bad one must be reported without
  // keeping the good one from being created.
  syncGlobalVaults(*svc_, {Local("g-1", config), Local("g-bad", "{kaputt")}, errors_, "nas1");
  auto made = Globals();
  ASSERT_EQ(made.size(), 1u) << (errors_.Copy().empty() ? "" : errors_.Copy()[0].Error);
  EXPECT_EQ(made[0].GlobalID, "g-1");
  EXPECT_EQ(made[0].GlobalConfigHash, hashGlobalConfig(config));
  ASSERT_TRUE(made[0].Local);
  EXPECT_EQ(made[0].Local->Path, share + "/nas1");
  struct stat st {};
  ASSERT_EQ(::stat((share + "/nas1").c_str(), &st), 0);
  // An exact comparison works because a usual umask such as 022 takes no bits from 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto errs = errors_.Copy();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ID, "g-bad");
  EXPECT_EQ(errs[0].Error, "ungültige Konfiguration");

  // The same bytes again change nothing, even after a local edit.
  api::NewVaultRequest edited;
  edited.Name = "Umbenannt";
  edited.Type = "local";
  edited.LocalPath = share + "/nas1";
  edited.GlobalID = "g-1";
  // The edit keeps the stored hash, so the sync sees no difference and leaves the new name in
  // place.
  edited.GlobalConfigHash = made[0].GlobalConfigHash;
  ASSERT_TRUE(svc_->UpdateVault(made[0].ID, edited));
  syncGlobalVaults(*svc_, {Local("g-1", config)}, errors_, "nas1");
  EXPECT_EQ(Globals()[0].Name, "Umbenannt");
  // The entry for "g-bad" from the first call is gone, since each call replaces the whole list of
  // problems.
  EXPECT_TRUE(errors_.Copy().empty());
  // Other spacing is another definition: applied again.
  const std::string spaced = R"({ "name": "Zentral", "type":"local","localPath":")" + share + R"(","repoPassword":"pw-1"})";
  syncGlobalVaults(*svc_, {Local("g-1", spaced)}, errors_, "nas1");
  EXPECT_EQ(Globals()[0].Name, "Zentral");
  EXPECT_EQ(Globals()[0].GlobalConfigHash, hashGlobalConfig(spaced));

  // An empty list removes nothing; a list without it does.
  syncGlobalVaults(*svc_, {}, errors_, "nas1");
  EXPECT_EQ(Globals().size(), 1u);
  // "g-2" cannot be decoded, but its ID makes the list non-empty. That is enough for "g-1" to be
  // removed, and nothing is created in its place.
  syncGlobalVaults(*svc_, {Local("g-2", "{kaputt")}, errors_, "nas1");
  EXPECT_TRUE(Globals().empty());
  EXPECT_EQ(svc_->ListVaults().size(), 1u);  // the device's own
  // A share that would be left is refused and reported.
  syncGlobalVaults(*svc_,
                   {mgmt::GlobalVault{.ID = "g-3", .Name = "NFS", .Type = "nfs",
                                      .Config = {R"({"name":"N","type":"nfs","nfsHost":"h","nfsExport":"/e","nfsSubdir":"../x"})"}}},
                   errors_, "nas1");
  // Exactly one entry: the problem of "g-2" was replaced, and "g-3" failed on "../x/nas1" before
  // any vault was created.
  ASSERT_EQ(errors_.Copy().size(), 1u);
  EXPECT_THAT(errors_.Copy()[0].Error, ::testing::HasSubstr("führt aus der Freigabe heraus"));
}

}  // namespace
}  // namespace corvid::mgmtagent
