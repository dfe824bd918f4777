// End to end with the real restic program: an SFTP vault against OpenSSH's
// sshd on loopback, and a local vault on a tmpfs mount.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "net/net.h"
#include "sys/process.h"
#include "restic/client.h"
#include "testing/background.h"
#include "testing/matchers.h"
#include "testing/env.h"
#include "testing/noise.h"
#include "testing/scripted_server.h"
#include "testing/sshd.h"
#include "vault/connectors.h"
#include "testing/vault_support.h"

namespace corvid::vault {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::kVaultIDText;
using testkit::ListDir;
using testkit::ModeOf;
using testkit::TmpfsMount;
using testkit::VaultTest;

using testkit::kBg;

// Provides a restic client, a small source tree and the steps that the SFTP and local tests share.
// A test connects through its own connector, and RepoOf turns the outcome into what the client
// needs.
class RealResticTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A machine without restic skips these tests instead of failing them.
    auto bin = sys::LookPath("restic");
    if (!bin) GTEST_SKIP() << "restic not installed";
    auto c = restic::NewClient(*bin, dir_.Join("cache"));
    if (!c) GTEST_SKIP() << "no usable restic: " << c.error().message();
    client_ = std::move(*c);
    data_ = dir_.Join("source");
    // Exactly two files are created, a short text and 1 MiB (1 << 20 bytes) of noise;
    // InitBackupList expects this count in FilesNew.
    ASSERT_TRUE(sys::MkdirAll(data_ + "/sub", 0755));
    ASSERT_TRUE(sys::WriteFile(data_ + "/a.txt", "hello\n"));
    ASSERT_TRUE(sys::WriteFile(data_ + "/sub/big.bin", testkit::Noise(1 << 20)));
  }

  // Call it after Connect: the SFTP options contain the paths of the key and known-hosts files,
  // which are empty before that. A connector without environment entries or options yields empty
  // lists.
  restic::Repo RepoOf(Connector& conn, const std::string& location) {
    return restic::Repo{.Location = location,
                        .Password = "correct horse battery",
                        .Env = conn.Env().value_or(std::vector<std::string>{}),
                        .Options = conn.Opts().value_or(std::vector<std::string>{})};
  }

  // init, backup and snapshots through the connector.
  void InitBackupList(Connector& conn) {
    auto loc = conn.Connect(kBg);
    ASSERT_TRUE(loc) << loc.error().message();
    restic::Repo repo = RepoOf(conn, *loc);
    auto init = client_.Init(kBg, repo);
    ASSERT_TRUE(init) << init.error().message();
    auto b = client_.Backup(kBg, repo, {.Paths = {data_}, .Tags = {"item:" + kVaultIDText}});
    // The error and the summary are separate fields of the result, so both are checked before the
    // summary is read.
    ASSERT_FALSE(b.err) << b.err->message();
    ASSERT_TRUE(b.summary);
    EXPECT_EQ(b.summary->FilesNew, 2u);
    // Filters by the tag given to the backup, so finding one snapshot with the same ID shows that
    // the tag was stored too.
    auto snaps = client_.Snapshots(kBg, repo, "item:" + kVaultIDText);
    ASSERT_TRUE(snaps) << snaps.error().message();
    ASSERT_EQ(snaps->size(), 1u);
    EXPECT_EQ((*snaps)[0].ID, b.summary->SnapshotID);
    EXPECT_TRUE(conn.Disconnect());
    // Any credential file that Connect wrote must be gone after Disconnect.
    EXPECT_TRUE(ListDir(tmp_).empty());
  }

  restic::Client client_;
  std::string data_;
  // As a member it takes effect before SetUp creates the client, and lasts until the fixture is
  // destroyed.
  testkit::ScopedEnv no_kestrel_{"KESTREL_RESTIC", std::nullopt};
};

// Adds a shared sshd to the restic fixture; the tests vary only the pinned host key and the port.
class SftpEndToEnd : public RealResticTest {
 protected:
  void SetUp() override {
    RealResticTest::SetUp();
    // A skip or fatal assertion in the base SetUp only returns from that function, so without this
    // check the setup would carry on here.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    ssh_ = testkit::SshServer::Shared(&why);
    if (ssh_ == nullptr) GTEST_SKIP() << why;
  }

  // The extra newline after the key and the slash after the path are deliberate input: Connect
  // reduces the key's trailing newlines to one, and sftpLocation strips the slash before adding
  // "/repos/<vault id>".
  model::Vault Vault(const std::string& host_key, int port) {
    auto v = SFTP("127.0.0.1", ssh_->user(), ssh_->ClientKey() + "\n");
    v.SFTP->Port = port;
    v.SFTP->Path = dir_.Join("remote") + "/";
    v.SFTP->HostKey = host_key;
    return v;
  }

  // restic copies ssh's messages into its own standard error from a separate
  // task and may exit before all of them arrived, so one run may fail without
  // ssh's reason. Runs `init` until ssh's reason (one of `reasons`) shows, at
  // most a few times, and returns that run's error.
  Error InitUntilSshReasonShows(Connector& conn, const std::vector<std::string>& reasons) {
    std::optional<Error> last;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto loc = conn.Connect(kBg);
      // EXPECT is used because ASSERT needs a function returning void; the break below does the
      // stopping.
      EXPECT_TRUE(loc) << (loc ? "" : loc.error().message());
      if (!loc) break;
      auto r = client_.Init(kBg, RepoOf(conn, *loc));
      // Each attempt removes its files, and the next Connect writes new ones.
      EXPECT_THAT(conn.Disconnect(), testkit::IsOk());
      EXPECT_FALSE(r);
      // An init that succeeds can never show the wanted reason, so the loop ends and the failure
      // below is recorded.
      if (r) break;
      last = r.error();
      for (const auto& reason : reasons) {
        if (r.error().message().find(reason) != std::string::npos) return r.error();
      }
    }
    ADD_FAILURE() << "ssh's reason never reached the error: " << (last ? last->message() : "<none>");
    return last ? *last : Error("no run");
  }


  // Not owned; the server is shared between tests, so its log can hold lines from earlier ones.
  testkit::SshServer* ssh_ = nullptr;
};

TEST_F(SftpEndToEnd, InitBackupSnapshotsWithPinnedHostKey) {
  auto conn = Make(Vault(ssh_->HostKey(), ssh_->port()));
  ASSERT_TRUE(conn->Ping(kBg));
  InitBackupList(*conn);
  // The config file in the server's folder shows that init wrote to the place sftpLocation names.
  EXPECT_TRUE(sys::PathExists(dir_.Join("remote/repos/" + kVaultIDText + "/config"))) << ssh_->Log();
}

TEST_F(SftpEndToEnd, WrongHostKeyIsNoPassingTrouble) {
  // A changed key of the server's own type, and a pinned key of a type the
  // server does not offer: ssh refuses both.
  const size_t log_start = ssh_->Log().size();  // the server is shared
  for (const std::string& key : {ssh_->OtherHostKey(), ssh_->OtherTypeHostKey()}) {
    // Labels failures with the key type, the part of the key before the first blank.
    SCOPED_TRACE(key.substr(0, key.find(' ')));
    auto conn = Make(Vault(key, ssh_->port()));
    Error err = InitUntilSshReasonShows(
        *conn, {"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED", "fingerprint"});
    // A wrong host key will not cure itself, so it must not count as an error worth retrying.
    EXPECT_FALSE(restic::IsTransient(err)) << err.message();
    EXPECT_FALSE(sys::PathExists(dir_.Join("remote")));
    EXPECT_TRUE(ListDir(tmp_).empty());
  }
  // ssh verifies the host key before it authenticates, so no login may appear in the part of the
  // log written since log_start.
  EXPECT_THAT(ssh_->Log().substr(log_start), ::testing::Not(HasSubstr("Accepted publickey")));
}

// Counterpart of the host key test: a refused connection may go away by itself, so restic's error
// must be classed as transient.
TEST_F(SftpEndToEnd, ClosedPortIsPassingTrouble) {
  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed) << closed.error().message();
  auto conn = Make(Vault(ssh_->HostKey(), closed->port()));
  EXPECT_FALSE(conn->Ping(kBg));
  Error err = InitUntilSshReasonShows(*conn, {"Connection refused"});
  EXPECT_TRUE(restic::IsTransient(err)) << err.message();
  EXPECT_TRUE(ListDir(tmp_).empty());
}

class LocalEndToEnd : public RealResticTest {};

TEST_F(LocalEndToEnd, VaultOnTmpfs) {
  std::string mount = dir_.Join("tmpfs");
  // The mount's root has mode 0755, so the 0700 checked below must come from the folders that
  // Connect makes.
  TmpfsMount fs(mount, "size=64m,mode=0755");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount tmpfs (needs root)";
  auto conn = Make(Local(mount));
  ASSERT_TRUE(conn->Ping(kBg));
  // A fatal assertion inside this helper ends only the helper; the checks below still run.
  InitBackupList(*conn);
  std::string repo = mount + "/repos/" + kVaultIDText;
  EXPECT_EQ(ModeOf(mount + "/repos"), 0700u);
  EXPECT_EQ(ModeOf(repo), 0700u);
  EXPECT_TRUE(sys::PathExists(repo + "/config"));
  EXPECT_TRUE(ListDir(mount + "/repos").size() == 1u);
}

}  // namespace
}  // namespace corvid::vault
