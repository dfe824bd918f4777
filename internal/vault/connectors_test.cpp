// Every connector type: its location, environment, options and temporary
// files, and that Disconnect leaves nothing behind.
#include <sys/mount.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "base/io.h"
#include "base/log.h"
#include "testing/background.h"
#include "testing/matchers.h"
#include "testing/env.h"
#include "vault/connectors.h"
#include "testing/vault_support.h"

namespace corvid::vault {
namespace {

using ::testing::HasSubstr;
using testkit::kVaultIDText;
using testkit::ListDir;
using testkit::ModeOf;
using testkit::TmpfsMount;
using testkit::VaultTest;

using testkit::kBg;

// Replaces every "{name}" in s by vars[name].
std::string Expand(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    std::string key = "{" + name + "}";
    for (size_t pos; (pos = s.find(key)) != std::string::npos;) s.replace(pos, key.size(), value);
  }
  return s;
}

std::optional<std::vector<std::string>> Expand(const std::optional<std::vector<std::string>>& list,
                                               const std::map<std::string, std::string>& vars) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : *list) out.push_back(Expand(s, vars));
  return out;
}

// Captures the process log for one test.
class LogCapture {
 public:
  LogCapture() { base::SetLogOutput(&out_); }
  ~LogCapture() { base::SetLogOutput(nullptr); }
  std::string str() const { return out_.str(); }

 private:
  StringWriter out_;
};

class ConnectorTest : public VaultTest {};

TEST_F(ConnectorTest, EveryTypeTable) {
  const std::string I = kVaultIDText;
  const std::string mnt = dir_.Join("mnt");
  ASSERT_TRUE(sys::MkdirAll(mnt, 0755));
  ASSERT_TRUE(sys::MkdirAll(dir_.Join("local"), 0755));

  struct TempFile {
    std::string var;      // name under which the path is known in the texts below
    std::string pattern;  // name prefix in TMPDIR
    std::string content;
  };
  struct Case {
    std::string name;
    model::Vault vault;
    std::string location;
    std::optional<std::vector<std::string>> env;
    std::optional<std::vector<std::string>> opts;
    std::vector<TempFile> files;
    std::string made_dir;  // a repository directory that Connect creates (0700)
  };

  auto s3 = S3(" minio.local:9000/ ", "s3-secret/+key");
  s3.S3->Bucket = "/bkt/";
  s3.S3->Prefix = "a/b/";
  s3.S3->Region = " eu-central-1 ";
  s3.S3->UseHTTP = true;
  auto s3_plain = S3("s3.example.com", "");
  auto azure = Azure("azure==key");
  azure.Azure->EndpointSuffix = " core.chinacloudapi.cn ";
  auto azure_prefix = Azure("k2");
  azure_prefix.Azure->Prefix = "/team/x/";
  azure_prefix.Azure->AccountName = " acct ";  // passed as stored
  const std::string creds = "{\n  \"type\": \"service_account\",\n  \"private_key\": \"-----BEGIN...\"\n}";
  auto gcs = GCS(creds);
  gcs.GCS->Prefix = "x/y";
  auto gcs_plain = GCS("{}");
  gcs_plain.GCS->ProjectID = "  ";
  auto sftp = SFTP(" nas.example.com ", " backup ", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n\n");
  sftp.SFTP->Port = 2222;
  sftp.SFTP->HostKey = " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIexample \n";
  auto sftp_tofu = SFTP("10.0.0.5", "root", "KEY");

  const std::vector<Case> cases = {
      {"local", Local(dir_.Join("local")), dir_.Join("local/repos/" + I), std::nullopt, std::nullopt, {},
       dir_.Join("local/repos/" + I)},
      {"smb", SMB(mnt, "backup/x"), mnt + "/backup/x/repos/" + I, std::nullopt, std::nullopt, {},
       mnt + "/backup/x/repos/" + I},
      {"nfs", NFS(mnt + "/", ""), mnt + "/repos/" + I, std::nullopt, std::nullopt, {}, mnt + "/repos/" + I},
      {"s3",
       s3,
       "s3:http://minio.local:9000/bkt/a/b/repos/" + I,
       std::vector<std::string>{"AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=s3-secret/+key",
                                "AWS_DEFAULT_REGION=eu-central-1", "RESTIC_PACK_SIZE=64"},
       std::nullopt,
       {},
       ""},
      {"s3 empty secret",
       s3_plain,
       "s3:https://s3.example.com/bkt/repos/" + I,
       std::vector<std::string>{"AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=", "RESTIC_PACK_SIZE=64"},
       std::nullopt,
       {},
       ""},
      {"azure",
       azure,
       "azure:cont:/repos/" + I,
       std::vector<std::string>{"AZURE_ACCOUNT_NAME=acct", "AZURE_ACCOUNT_KEY=azure==key", "RESTIC_PACK_SIZE=64",
                                "AZURE_ENDPOINT_SUFFIX=core.chinacloudapi.cn"},
       std::nullopt,
       {},
       ""},
      {"azure prefix",
       azure_prefix,
       "azure:cont:/team/x/repos/" + I,
       std::vector<std::string>{"AZURE_ACCOUNT_NAME= acct ", "AZURE_ACCOUNT_KEY=k2", "RESTIC_PACK_SIZE=64"},
       std::nullopt,
       {},
       ""},
      {"gcs",
       gcs,
       "gs:bucket:/x/y/repos/" + I,
       std::vector<std::string>{"GOOGLE_APPLICATION_CREDENTIALS={cred}", "RESTIC_PACK_SIZE=64",
                                "GOOGLE_PROJECT_ID=proj"},
       std::nullopt,
       {{"cred", "corvid-gcs-cred-", creds}},
       ""},
      {"gcs plain",
       gcs_plain,
       "gs:bucket:/repos/" + I,
       std::vector<std::string>{"GOOGLE_APPLICATION_CREDENTIALS={cred}", "RESTIC_PACK_SIZE=64"},
       std::nullopt,
       {{"cred", "corvid-gcs-cred-", "{}"}},
       ""},
      {"sftp pinned",
       sftp,
       "sftp:backup@nas.example.com:/srv/backup/repos/" + I,
       std::nullopt,
       std::vector<std::string>{
           "-o", "sftp.command=ssh -i {key} -p 2222 -o BatchMode=yes -o IdentitiesOnly=yes -o UserKnownHostsFile={known} "
                 "-o StrictHostKeyChecking=yes -s backup@nas.example.com sftp"},
       {{"key", "corvid-sftp-key-", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"known", "corvid-sftp-known-",
         "nas.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIexample\n"
         "[nas.example.com]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIexample\n"}},
       ""},
      {"sftp first use",
       sftp_tofu,
       "sftp:root@10.0.0.5:/srv/backup/repos/" + I,
       std::nullopt,
       std::vector<std::string>{"-o",
                                "sftp.command=ssh -i {key} -p 22 -o BatchMode=yes -o IdentitiesOnly=yes "
                                "-o StrictHostKeyChecking=accept-new -s root@10.0.0.5 sftp"},
       {{"key", "corvid-sftp-key-", "KEY\n"}},
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Make(c.vault);
    ASSERT_NE(conn, nullptr);
    auto loc = conn->Connect(kBg);
    ASSERT_TRUE(loc) << loc.error().message();
    EXPECT_EQ(*loc, c.location);
    if (!c.made_dir.empty()) {
      EXPECT_TRUE(sys::IsDirectory(c.made_dir));
      EXPECT_EQ(ModeOf(c.made_dir), 0700u);
    }

    std::map<std::string, std::string> vars;
    ASSERT_EQ(TempFiles().size(), c.files.size());
    for (const auto& f : c.files) {
      auto found = TempFiles(f.pattern);
      ASSERT_EQ(found.size(), 1u) << f.pattern;
      vars[f.var] = found[0];
      EXPECT_EQ(ModeOf(found[0]), 0600u);
      EXPECT_EQ(sys::ReadFile(found[0]).value_or("<unreadable>"), f.content);
      // The name carries only digits in place of the "*".
      std::string rest = found[0].substr(tmp_.size() + 1 + f.pattern.size());
      if (f.pattern == "corvid-gcs-cred-") {
        ASSERT_GT(rest.size(), 5u);
        EXPECT_EQ(rest.substr(rest.size() - 5), ".json");
        rest.resize(rest.size() - 5);
      }
      EXPECT_FALSE(rest.empty());
      EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << found[0];
    }
    EXPECT_EQ(conn->Env(), Expand(c.env, vars));
    EXPECT_EQ(conn->Opts(), Expand(c.opts, vars));

    EXPECT_TRUE(conn->Disconnect());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(conn->Disconnect()) << "a second Disconnect is harmless";
  }
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(ConnectorTest, PackSizeOverrideOnlyForS3) {
  testkit::ScopedEnv pack("CORVID_RESTIC_PACK_SIZE", " 16 ");
  auto env_of = [&](const model::Vault& v) {
    auto conn = Make(v);
    EXPECT_TRUE(conn->Connect(kBg));
    auto env = conn->Env().value_or(std::vector<std::string>{});
    EXPECT_THAT(conn->Disconnect(), testkit::IsOk());
    return env;
  };
  EXPECT_THAT(env_of(S3("e", "k")), ::testing::Contains("RESTIC_PACK_SIZE=16"));
  EXPECT_THAT(env_of(Azure("k")), ::testing::Contains("RESTIC_PACK_SIZE=64"));
  EXPECT_THAT(env_of(GCS("{}")), ::testing::Contains("RESTIC_PACK_SIZE=64"));

  testkit::ScopedEnv blank("CORVID_RESTIC_PACK_SIZE", "   ");
  EXPECT_THAT(env_of(S3("e", "k")), ::testing::Contains("RESTIC_PACK_SIZE=64"));
  testkit::ScopedEnv odd("CORVID_RESTIC_PACK_SIZE", "32MiB");  // passed on unchecked
  EXPECT_THAT(env_of(S3("e", "k")), ::testing::Contains("RESTIC_PACK_SIZE=32MiB"));
}

TEST_F(ConnectorTest, SftpFirstUseIsLoggedAsWarning) {
  LogCapture log;
  auto conn = Make(SFTP("nas.example.com", "backup", "SECRET-KEY-TEXT"));
  ASSERT_TRUE(conn->Connect(kBg));
  EXPECT_THAT(conn->Disconnect(), testkit::IsOk());
  std::string text = log.str();
  EXPECT_THAT(text, HasSubstr("WARN"));
  EXPECT_THAT(text, HasSubstr("vault=Tresor"));
  EXPECT_THAT(text, HasSubstr("host=nas.example.com"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET-KEY-TEXT")));

  LogCapture pinned_log;
  auto pinned = SFTP("nas.example.com", "backup", "k");
  pinned.SFTP->HostKey = "ssh-ed25519 AAAA";
  auto conn2 = Make(pinned);
  ASSERT_TRUE(conn2->Connect(kBg));
  EXPECT_THAT(conn2->Disconnect(), testkit::IsOk());
  EXPECT_EQ(pinned_log.str(), "");
}

TEST_F(ConnectorTest, SftpRefusesUnsafeInputBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(model::SFTPVaultCfg&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"blank host", [](auto& c) { c.Host = "   "; }, "SFTP-Host fehlt"},
      {"user with blank", [](auto& c) { c.User = "back up"; },
       "ungültiges Zeichen in SFTP-Benutzer/Host (Leer-/Steuerzeichen)"},
      {"user with dash", [](auto& c) { c.User = "-oProxyCommand=touch /tmp/x"; },
       "ungültiges Zeichen in SFTP-Benutzer/Host (Leer-/Steuerzeichen)"},
      {"user option", [](auto& c) { c.User = "-oProxyCommand=x"; }, "SFTP-Benutzer/Host darf nicht mit '-' beginnen"},
      {"host option", [](auto& c) { c.Host = "-oProxyCommand=x"; }, "SFTP-Benutzer/Host darf nicht mit '-' beginnen"},
      {"quoted user", [](auto& c) { c.User = "a\"-oProxyCommand=x\""; },
       "ungültiges Zeichen in SFTP-Benutzer/Host (Anführungszeichen/Backslash)"},
      {"blank path", [](auto& c) { c.Path = "  "; }, "SFTP-Pfad fehlt"},
      {"path with line break", [](auto& c) { c.Path = "/srv/a\nb"; }, "ungültiges Zeichen in SFTP-Pfad (Steuerzeichen)"},
      {"path option", [](auto& c) { c.Path = "-x"; }, "SFTP-Pfad darf nicht mit '-' beginnen"},
      {"host key with LF", [](auto& c) { c.HostKey = "ssh-ed25519 AAAA\n* ssh-ed25519 BBBB"; },
       "ungültiges Zeichen im SFTP-Hostschlüssel (Steuerzeichen)"},
      {"host key with CR", [](auto& c) { c.HostKey = "ssh-ed25519 AAAA\rx"; },
       "ungültiges Zeichen im SFTP-Hostschlüssel (Steuerzeichen)"},
      {"blank user", [](auto& c) { c.User = "   "; }, "SFTP-Benutzer fehlt"},
      // 4294967318 would wrap to 22 as an int; 70000 would reach ssh.
      {"negative port", [](auto& c) { c.Port = -1; }, "ungültiger SFTP-Port -1"},
      {"port above 65535", [](auto& c) { c.Port = 70000; }, "ungültiger SFTP-Port 70000"},
      {"port wrapping to 22", [](auto& c) { c.Port = 4294967318; }, "ungültiger SFTP-Port 4294967318"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = SFTP("nas", "backup", "SECRET-KEY-TEXT");
    c.change(*v.SFTP);
    auto conn = ForVault(*store_, v);
    ASSERT_TRUE(conn) << "ForVault takes texts as stored";
    auto r = (*conn)->Connect(kBg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(ListDir(tmp_).empty());
    if (c.name.find("port") != std::string::npos) {
      auto ping = (*conn)->Ping(kBg);
      ASSERT_FALSE(ping);
      EXPECT_EQ(ping.error().message(), c.text);
    }
  }
}

TEST_F(ConnectorTest, SftpRefusesTempDirThatWouldBreakTheCommand) {
  // Blanks and quotes split restic's command; ssh expands "%" and "${}".
  for (const std::string name : {"my tmp", "it's", "pct%d", "var${HOME}"}) {
    SCOPED_TRACE(name);
    std::string odd = dir_.Join(name);
    ASSERT_TRUE(sys::MkdirAll(odd, 0700));
    testkit::ScopedEnv env("TMPDIR", odd);
    auto conn = Make(SFTP("nas", "backup", "k"));
    auto r = conn->Connect(kBg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("ssh-Befehl ungeeignet"));
    EXPECT_TRUE(ListDir(odd).empty());
    // Other connectors name their files in the environment only.
    auto gcs = Make(GCS("{}"));
    EXPECT_TRUE(gcs->Connect(kBg));
  }
}

TEST_F(ConnectorTest, DestroyedConnectorRemovesItsFiles) {
  auto v = SFTP("nas", "backup", "k");
  v.SFTP->HostKey = "ssh-ed25519 AAAA";
  {
    auto sftp = Make(v);
    auto gcs = Make(GCS("{}"));
    ASSERT_TRUE(sftp->Connect(kBg));
    ASSERT_TRUE(gcs->Connect(kBg));
    EXPECT_EQ(TempFiles().size(), 3u);
    // Connecting again replaces the files instead of adding more.
    ASSERT_TRUE(sftp->Connect(kBg));
    ASSERT_TRUE(gcs->Connect(kBg));
    EXPECT_EQ(TempFiles().size(), 3u);
  }
  EXPECT_TRUE(ListDir(tmp_).empty());
}

TEST_F(ConnectorTest, FailedWritesLeaveNothingBehind) {
  // A tiny tmpfs: the first page holds the key file, the known-hosts file or
  // the large credentials no longer fit.
  TmpfsMount small(tmp_, "size=4k,mode=0700");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount tmpfs (needs root)";
  const std::string big_key(4000, 'K');

  auto v = SFTP("nas", "backup", big_key);
  v.SFTP->HostKey = "ssh-ed25519 " + std::string(200, 'H');
  auto sftp = Make(v);
  auto r = sftp->Connect(kBg);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOSPC) << r.error().message();
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("KKKK")));
  EXPECT_TRUE(ListDir(tmp_).empty());

  auto gcs = Make(GCS(std::string(8000, 'C')));
  auto g = gcs->Connect(kBg);
  ASSERT_FALSE(g);
  EXPECT_EQ(ErrnoOf(g.error()), ENOSPC) << g.error().message();
  EXPECT_TRUE(ListDir(tmp_).empty());
  EXPECT_EQ(gcs->Env()->front(), "GOOGLE_APPLICATION_CREDENTIALS=");
}

TEST_F(ConnectorTest, MissingTempDirFailsConnect) {
  testkit::ScopedEnv env("TMPDIR", dir_.Join("nowhere"));
  auto r = Make(GCS("{}"))->Connect(kBg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  auto s = Make(SFTP("nas", "u", "k"))->Connect(kBg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotExist));
}

// ---- file-system vaults ----

TEST_F(ConnectorTest, LocalPathProblems) {
  std::string file = dir_.Join("file");
  ASSERT_TRUE(sys::WriteFile(file, "x"));
  auto r = Make(Local(file))->Connect(kBg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), file + " is not a directory");

  std::string missing = dir_.Join("missing");
  r = Make(Local(missing))->Connect(kBg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_FALSE(sys::PathExists(missing)) << "Connect of a local vault creates no base folder";
  EXPECT_FALSE(Make(Local(missing))->Ping(kBg));
  EXPECT_TRUE(Make(Local(dir_.path()))->Ping(kBg));
}

TEST_F(ConnectorTest, MissingMountPathFailsConnectButPingCreatesIt) {
  struct Case {
    model::Vault vault;
    std::string text;
  };
  const std::string mount = dir_.Join("mnt/nas");
  const std::vector<Case> cases = {
      {SMB(mount, "sub/dir"), "share not mounted at " + mount + ": stat " + mount + ": "},
      {NFS(mount, "sub/dir"), "export not mounted at " + mount + ": stat " + mount + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault.Type);
    auto conn = Make(c.vault);
    auto r = conn->Connect(kBg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.text));
    EXPECT_TRUE(r.error().Is(ErrNotExist));
    EXPECT_FALSE(sys::PathExists(dir_.Join("mnt"))) << "a failed Connect creates nothing";

    ASSERT_TRUE(conn->Ping(kBg));
    EXPECT_TRUE(sys::IsDirectory(mount + "/sub/dir"));
    EXPECT_EQ(ModeOf(mount + "/sub/dir"), 0700u);
    EXPECT_TRUE(ListDir(mount + "/sub/dir").empty());
    ASSERT_TRUE(sys::RemoveAll(dir_.Join("mnt")));
  }
}

TEST_F(ConnectorTest, MountSubfolderMustStayOnTheShare) {
  const std::string mount = dir_.Join("mnt");
  ASSERT_TRUE(sys::MkdirAll(mount, 0700));
  for (const std::string sub : {"../escape", "a/../../escape", "/../.."}) {
    SCOPED_TRACE(sub);
    auto conn = Make(SMB(mount, sub));
    auto r = conn->Connect(kBg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("außerhalb"));
    EXPECT_FALSE(conn->Ping(kBg));
  }
  EXPECT_FALSE(sys::PathExists(dir_.Join("escape")));
  // Going up and down again inside the share is fine.
  auto ok = Make(NFS(mount, "a/../b"))->Connect(kBg);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, mount + "/b/repos/" + kVaultIDText);
}

// A folder on the share that is a symbolic link to somewhere else: the text
// stays inside the mount, the kernel would not.
TEST_F(ConnectorTest, MountSubfolderThroughASymlinkMustStayOnTheShare) {
  const std::string mount = dir_.Join("mnt");
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(sys::MkdirAll(mount, 0700));
  ASSERT_TRUE(sys::MkdirAll(outside, 0700));
  ASSERT_EQ(::symlink(outside.c_str(), (mount + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((mount + "/inner").c_str(), (mount + "/alias").c_str()), 0);
  for (const std::string sub : {"link", "link/deeper", "link/../link/x"}) {
    SCOPED_TRACE(sub);
    for (bool smb : {true, false}) {
      auto conn = smb ? Make(SMB(mount, sub)) : Make(NFS(mount, sub));
      auto r = conn->Connect(kBg);
      ASSERT_FALSE(r) << *r;
      EXPECT_THAT(r.error().message(), HasSubstr("außerhalb"));
      EXPECT_FALSE(conn->Ping(kBg));
    }
  }
  EXPECT_TRUE(ListDir(outside).empty()) << "nothing may be created outside the share";
  // A link that stays on the share is fine, and a mount point reached
  // through a link is too.
  ASSERT_TRUE(sys::MkdirAll(mount + "/inner", 0700));
  auto ok = Make(SMB(mount, "alias"))->Connect(kBg);
  ASSERT_TRUE(ok) << ok.error().message();
  const std::string mount_link = dir_.Join("mnt-link");
  ASSERT_EQ(::symlink(mount.c_str(), mount_link.c_str()), 0);
  auto via = Make(NFS(mount_link, "sub"))->Connect(kBg);
  ASSERT_TRUE(via) << via.error().message();
}

}  // namespace
}  // namespace corvid::vault
