// Helpers shared by the vault module's tests: a temporary folder with its own
// TMPDIR and secrets store, vault records of every type, and listings of the
// credential files in TMPDIR.
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/files.h"
#include "model/vault.h"
#include "secrets/secrets.h"
#include "testing/env.h"
#include "testing/tempdir.h"
#include "vault/vault.h"

namespace corvid::testkit {

// The same id as a value and as text; change both literals together.
inline const Uuid kVaultID = *Uuid::Parse("0f6c4f0e-1111-4222-8333-444455556666");
inline const std::string kVaultIDText = "0f6c4f0e-1111-4222-8333-444455556666";

// The names in dir (not "." and ".."), sorted; empty when dir is missing.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits with setuid, setgid and sticky but without the file type, so a regular
// file's 0100600 gives 0600. Symbolic links are followed, and a failed stat gives 0, the same as a
// file with no permissions.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A test with its own TMPDIR (where connectors put their files) and secrets
// store.
class VaultTest : public ::testing::Test {
 protected:
  // Creates the directory that TMPDIR was already pointed at when the members were built. A failed
  // ASSERT returns at once and leaves store_ null, so the helpers that use the store depend on
  // this having succeeded.
  void SetUp() override {
    ASSERT_TRUE(sys::MkdirAll(tmp_, 0700));
    ASSERT_TRUE(sys::MkdirAll(dir_.Join("data"), 0700));
    auto s = secrets::New(dir_.Join("data"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the test goes on with an empty string.
  std::string Seal(const std::string& clear) {
    auto r = store_->Seal(clear);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }

  // The files in TMPDIR whose names start with prefix.
  std::vector<std::string> TempFiles(const std::string& prefix = "corvid-") const {
    std::vector<std::string> out;
    for (const auto& n : ListDir(tmp_)) {
      // A name shorter than prefix compares unequal and is left out; an empty prefix matches every
      // name.
      if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(tmp_ + "/" + n);
    }
    return out;
  }

  // Common start of the builders below: the records share one id and name, and each builder then
  // fills the section that belongs to its type.
  model::Vault Base(const std::string& type) const {
    model::Vault v;
    v.ID = kVaultID;
    v.Name = "Tresor";
    v.Type = type;
    return v;
  }
  model::Vault Local(const std::string& path) const {
    auto v = Base("local");
    v.Local = model::LocalVaultCfg{.Path = path};
    return v;
  }
  model::Vault SMB(const std::string& mount, const std::string& subdir) const {
    auto v = Base("smb");
    // The section has to exist before its fields can be set through the arrow.
    v.SMB = model::SMBVaultCfg{};
    v.SMB->Host = "nas";
    v.SMB->Share = "backup";
    v.SMB->Subdir = subdir;
    v.SMB->DevMountPath = mount;
    return v;
  }
  model::Vault NFS(const std::string& mount, const std::string& subdir) const {
    auto v = Base("nfs");
    v.NFS = model::NFSVaultCfg{.Host = "nas", .Export = "/export/backup", .Subdir = subdir, .DevMountPath = mount};
    return v;
  }
  // Takes the secret in clear and puts only its sealed form in the record. Sealing goes through
  // store_, so this and the other builders that take credentials work only after SetUp.
  model::Vault S3(const std::string& endpoint, const std::string& secret) {
    auto v = Base("s3");
    v.S3 = model::S3VaultCfg{};
    v.S3->Endpoint = endpoint;
    v.S3->Bucket = "bkt";
    v.S3->AccessKeyID = "AKIDEXAMPLE";
    v.S3->SecretKeySealed = Seal(secret);
    return v;
  }
  model::Vault Azure(const std::string& key) {
    auto v = Base("azure");
    v.Azure = model::AzureVaultCfg{};
    v.Azure->Container = "cont";
    v.Azure->AccountName = "acct";
    v.Azure->AccountKeySealed = Seal(key);
    return v;
  }
  model::Vault GCS(const std::string& creds) {
    auto v = Base("gcs");
    v.GCS = model::GCSVaultCfg{};
    v.GCS->Bucket = "bucket";
    v.GCS->ProjectID = "proj";
    v.GCS->CredentialsSealed = Seal(creds);
    return v;
  }
  model::Vault SFTP(const std::string& host, const std::string& user, const std::string& key) {
    auto v = Base("sftp");
    v.SFTP = model::SFTPVaultCfg{};
    v.SFTP->Host = host;
    v.SFTP->User = user;
    v.SFTP->Path = "/srv/backup";
    v.SFTP->PrivateKeySealed = Seal(key);
    return v;
  }

  // Returns null after recording a failure that does not stop the test, so a caller that goes on
  // must check the pointer before using it.
  std::unique_ptr<vault::Connector> Make(const model::Vault& v) {
    auto c = vault::ForVault(*store_, v);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // The order of these members matters: tmp_ is built from dir_, and tmpdir_env_ from tmp_.
  // Destruction runs in reverse, so dir_ removes the tree after the store reference and both
  // environment guards are gone.
  testkit::TempDir dir_{"corvid-vault-test-"};
  std::string tmp_ = dir_.Join("tmp");
  testkit::ScopedEnv tmpdir_env_{"TMPDIR", tmp_};
  testkit::ScopedEnv pack_env_{"CORVID_RESTIC_PACK_SIZE", std::nullopt};
  std::shared_ptr<const secrets::Store> store_;
};

// A tmpfs mounted at dir for one test (root only); unmounted at the end.
class TmpfsMount {
 public:
  // A failed mkdir or a refused mount does not fail the test here; it only leaves mounted_ false,
  // so the test has to ask mounted() before relying on the tmpfs.
  TmpfsMount(const std::string& dir, const std::string& options, unsigned long flags = 0) : dir_(dir) {
    if (!sys::MkdirAll(dir, 0700)) return;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH takes the mount out of the tree at once even if something still holds a file open
    // in it, where a plain unmount would fail as busy.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same directory a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace corvid::testkit
