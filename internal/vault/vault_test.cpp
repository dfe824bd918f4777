// ForVault's checks, validSFTPTarget, probeWritable, repoDir and the location
// builders.
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "sys/files.h"
#include "base/format.h"
#include "vault/connectors.h"
#include "testing/vault_support.h"

namespace corvid::vault {
namespace {

using ::testing::HasSubstr;
using testkit::kVaultID;
using testkit::kVaultIDText;
using testkit::TmpfsMount;
using testkit::VaultTest;

// Adds nothing to VaultTest; the separate type only gives these tests a suite name of their own.
class ForVaultTest : public VaultTest {};

// Each row expects ForVault to fail with exactly the given text, so the wording and the "vault
// Tresor: " prefix are fixed here: a changed message needs its row changed too.
TEST_F(ForVaultTest, RefusesIncompleteVaults) {
  // A sealed value that opens with no key: made by a store with another key.
  ASSERT_TRUE(sys::MkdirAll(dir_.Join("other"), 0700));
  auto other = secrets::New(dir_.Join("other"));
  ASSERT_TRUE(other);
  // The inner star opens the Result, the outer one takes the sealed text. The case lambdas capture
  // this string by reference, so it has to stay in scope until the loop has run.
  std::string foreign = *(*other)->Seal("some-secret");

  struct Case {
    std::string name;
    // A function rather than a finished vault, so each vault is built inside the loop, where
    // SCOPED_TRACE already names the case.
    std::function<model::Vault()> vault;
    std::string text;
    // Set where the failure wraps a lower error; null where the text alone is compared.
    const Error* cause = nullptr;
  };
  // Types match exactly: neither case nor blanks are evened out, and a control character shows up
  // escaped in the message. The sealed values fail at two different depths: 11 or 3 bytes are too
  // short to be opened at all, while foreign is long enough and fails authentication. GCS and SFTP
  // also refuse a secret that is empty once opened, which S3 and Azure accept in
  // TakesTextsAsStored.
  const std::vector<Case> cases = {
      {"pbs", [&] { auto v = Base("pbs"); v.PBS = model::PBSVaultCfg{}; return v; },
       "vault Tresor: unknown type \"pbs\""},
      {"capital S3", [&] { auto v = S3("s3.example.com", "x"); v.Type = "S3"; return v; },
       "vault Tresor: unknown type \"S3\""},
      {"empty type", [&] { return Base(""); }, "vault Tresor: unknown type \"\""},
      {"type with blank", [&] { auto v = Local("/srv"); v.Type = " local"; return v; },
       "vault Tresor: unknown type \" local\""},
      {"type with control", [&] { return Base("lo\ncal"); }, "vault Tresor: unknown type \"lo\\ncal\""},
      {"local without block", [&] { return Base("local"); }, "vault Tresor: local path not configured"},
      {"local empty path", [&] { return Local(""); }, "vault Tresor: local path not configured"},
      {"smb without block", [&] { return Base("smb"); }, "vault Tresor: SMB host/share not configured"},
      {"smb empty host", [&] { auto v = SMB("/mnt/x", ""); v.SMB->Host = ""; return v; },
       "vault Tresor: SMB host/share not configured"},
      {"smb empty share", [&] { auto v = SMB("/mnt/x", ""); v.SMB->Share = ""; return v; },
       "vault Tresor: SMB host/share not configured"},
      {"smb without mount path", [&] { return SMB("", "sub"); },
       "vault Tresor: on non-Windows systems set devMountPath to where //nas/backup is mounted"},
      {"nfs without block", [&] { return Base("nfs"); }, "vault Tresor: NFS host/export not configured"},
      {"nfs empty export", [&] { auto v = NFS("/mnt/x", ""); v.NFS->Export = ""; return v; },
       "vault Tresor: NFS host/export not configured"},
      {"nfs without mount path", [&] { return NFS("", ""); },
       "vault Tresor: on non-Windows systems set devMountPath to where nas:/export/backup is mounted"},
      {"s3 without block", [&] { return Base("s3"); }, "vault Tresor: S3-Endpunkt/Bucket/Access-Key nicht konfiguriert"},
      {"s3 empty endpoint", [&] { return S3("", "x"); }, "vault Tresor: S3-Endpunkt/Bucket/Access-Key nicht konfiguriert"},
      {"s3 empty bucket", [&] { auto v = S3("e", "x"); v.S3->Bucket = ""; return v; },
       "vault Tresor: S3-Endpunkt/Bucket/Access-Key nicht konfiguriert"},
      {"s3 empty access key", [&] { auto v = S3("e", "x"); v.S3->AccessKeyID = ""; return v; },
       "vault Tresor: S3-Endpunkt/Bucket/Access-Key nicht konfiguriert"},
      {"s3 short sealed", [&] { auto v = S3("e", "x"); v.S3->SecretKeySealed = std::string(11, 'x'); return v; },
       "vault Tresor: S3-Secret-Key entsiegeln: secrets: sealed value too short", &secrets::ErrTooShort},
      {"s3 foreign sealed", [&] { auto v = S3("e", "x"); v.S3->SecretKeySealed = foreign; return v; },
       "vault Tresor: S3-Secret-Key entsiegeln: " + crypto::ErrAuthFailed.message(), &crypto::ErrAuthFailed},
      {"azure without block", [&] { return Base("azure"); }, "vault Tresor: Azure-Container/Konto nicht konfiguriert"},
      {"azure empty container", [&] { auto v = Azure("k"); v.Azure->Container = ""; return v; },
       "vault Tresor: Azure-Container/Konto nicht konfiguriert"},
      {"azure empty account", [&] { auto v = Azure("k"); v.Azure->AccountName = ""; return v; },
       "vault Tresor: Azure-Container/Konto nicht konfiguriert"},
      {"azure foreign sealed", [&] { auto v = Azure("k"); v.Azure->AccountKeySealed = foreign; return v; },
       "vault Tresor: Azure-Kontoschlüssel entsiegeln: " + crypto::ErrAuthFailed.message(), &crypto::ErrAuthFailed},
      {"gcs without block", [&] { return Base("gcs"); }, "vault Tresor: GCS-Bucket nicht konfiguriert"},
      {"gcs empty bucket", [&] { auto v = GCS("{}"); v.GCS->Bucket = ""; return v; },
       "vault Tresor: GCS-Bucket nicht konfiguriert"},
      {"gcs short sealed", [&] { auto v = GCS("{}"); v.GCS->CredentialsSealed = "abc"; return v; },
       "vault Tresor: GCS-Anmeldedaten entsiegeln: secrets: sealed value too short", &secrets::ErrTooShort},
      {"gcs empty credentials", [&] { return GCS(""); },
       "vault Tresor: GCS braucht einen Service-Account-JSON-Schlüssel"},
      {"sftp without block", [&] { return Base("sftp"); },
       "vault Tresor: SFTP-Host/Benutzer/Pfad nicht konfiguriert"},
      {"sftp empty host", [&] { return SFTP("", "u", "k"); }, "vault Tresor: SFTP-Host/Benutzer/Pfad nicht konfiguriert"},
      {"sftp empty user", [&] { return SFTP("h", "", "k"); }, "vault Tresor: SFTP-Host/Benutzer/Pfad nicht konfiguriert"},
      {"sftp empty path", [&] { auto v = SFTP("h", "u", "k"); v.SFTP->Path = ""; return v; },
       "vault Tresor: SFTP-Host/Benutzer/Pfad nicht konfiguriert"},
      {"sftp foreign sealed", [&] { auto v = SFTP("h", "u", "k"); v.SFTP->PrivateKeySealed = foreign; return v; },
       "vault Tresor: SFTP-Schlüssel entsiegeln: " + crypto::ErrAuthFailed.message(), &crypto::ErrAuthFailed},
      {"sftp empty key", [&] { return SFTP("h", "u", ""); }, "vault Tresor: SFTP braucht einen privaten SSH-Schlüssel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ForVault(*store_, c.vault());
    // An ASSERT, because r.error() below needs a failed result; one vault wrongly accepted
    // therefore ends the whole test, and later rows do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    if (c.cause != nullptr) {
      // The text alone could be copied by hand; Is proves that the original error is still
      // reachable through the added prefix.
      EXPECT_TRUE(r.error().Is(*c.cause));
    }
    // The plaintext sealed in foreign must never reach a message, and this holds even when
    // somebody edits the expected texts.
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("some-secret")));
  }
  // No check touched the file system.
  EXPECT_TRUE(TempFiles("").empty());
}

// ForVault only tests for empty strings and does not trim. The SFTP vault below passes with a host
// of three blanks, though validSFTPTarget would strip the same host and answer "SFTP-Host fehlt",
// so passing here does not mean the target is usable.
TEST_F(ForVaultTest, TakesTextsAsStored) {
  // Blanks are not empty here; an empty secret opens to an empty value.
  auto sftp = SFTP("   ", " ", "key");
  EXPECT_TRUE(ForVault(*store_, sftp));
  auto s3 = S3(" ", "");
  // Written into the stored field directly, past the builder: no sealed value at all is accepted,
  // unlike the 11 bytes in the refusal table.
  s3.S3->SecretKeySealed = "";
  EXPECT_TRUE(ForVault(*store_, s3));
  auto az = Azure("");
  EXPECT_TRUE(ForVault(*store_, az));
  EXPECT_TRUE(ForVault(*store_, Local(" ")));
}

// Only the presence of the two values is checked, so a wrong entry inside them would still pass.
// The cloud types offer an environment, SFTP offers options, and the path-based types offer
// neither.
TEST_F(ForVaultTest, ConnectorsOfferEnvAndOptsByType) {
  struct Case {
    model::Vault vault;
    bool env, opts;
  };
  std::vector<Case> cases = {
      {Local("/srv"), false, false},      {SMB("/mnt/s", ""), false, false}, {NFS("/mnt/n", ""), false, false},
      {S3("e", "k"), true, false},        {Azure("k"), true, false},         {GCS("{}"), true, false},
      {SFTP("h", "u", "k"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault.Type);
    auto conn = Make(c.vault);
    // The pointer is dereferenced next, so a missing connector has to end the test here.
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Env().has_value(), c.env);
    EXPECT_EQ(conn->Opts().has_value(), c.opts);
  }
}

// The rows also pin the order of the checks: strip, empty host, empty user, forbidden characters,
// leading dash. With "\t" and "" both are missing, and the host is the one reported; " -x" is
// stripped first and then fails on its dash.
TEST(ValidSFTPTarget, Table) {
  const std::string kBlank = "ungültiges Zeichen in SFTP-Benutzer/Host (Leer-/Steuerzeichen)";
  const std::string kQuote = "ungültiges Zeichen in SFTP-Benutzer/Host (Anführungszeichen/Backslash)";
  const std::string kDash = "SFTP-Benutzer/Host darf nicht mit '-' beginnen";
  struct Case {
    std::string user, host, want;  // want "" means accepted
  };
  // A blank or quote inside a name could change how a command line is split, and a leading dash
  // could make ssh read the name as an option; ProxyCommand is the ssh option that runs a command.
  // Two literals are written in pieces, "\x83" "b" and "\x85" "b", because a hex escape takes in
  // every hex digit that follows and would swallow the b.
  const std::vector<Case> cases = {
      {"backup", "nas.example.com", ""},
      {" backup ", "\tnas\n", ""},  // surrounding white space is stripped first
      {"", "nas", "SFTP-Benutzer fehlt"},
      {"   ", "nas", "SFTP-Benutzer fehlt"},
      {"\t", "", "SFTP-Host fehlt"},
      {"bäcker", "例え.jp", ""},  // non-ASCII is fine
      {"backup", "::1", ""},
      {"backup", "", "SFTP-Host fehlt"},
      {"backup", "   ", "SFTP-Host fehlt"},
      {"-oProxyCommand=x", "", "SFTP-Host fehlt"},  // the empty host is found first
      {"back up", "nas", kBlank},
      {"backup", "n as", kBlank},
      {"backup", "nas\x01", kBlank},
      {"backup", "na\x7fs", kBlank},
      {"a\tb", "nas", kBlank},
      {"a\xc2\xa0-oProxyCommand=x", "nas", kBlank},  // no-break space: restic splits there
      {"a\xe2\x80\x83" "b", "nas", kBlank},          // em space
      {"a\xc2\x85" "b", "nas", kBlank},              // C1 control (NEL)
      {"a\"-oProxyCommand=x\"", "nas", kQuote},
      {"backup", "nas'x'", kQuote},
      {"a\\b", "nas", kQuote},
      {"-oProxyCommand=x", "nas", kDash},
      {"backup", "-nas", kDash},
      {" -x", "nas", kDash},
      {"back up", "-nas", kBlank},  // characters are checked before the dash
  };
  for (const auto& c : cases) {
    // Quoted so that blanks and control bytes can be seen in a failure report.
    SCOPED_TRACE(Quote(c.user) + " " + Quote(c.host));
    auto r = validSFTPTarget(c.user, c.host);
    // The streamed part runs only when the expectation fails, so r.error() is not touched on an
    // accepted target.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Locations, Table) {
  const std::string I = kVaultIDText;
  // The http flag decides the scheme only for an endpoint that names none.
  auto s3 = [](std::string endpoint, std::string bucket, std::string prefix, bool http) {
    model::S3VaultCfg c;
    c.Endpoint = endpoint;
    c.Bucket = bucket;
    c.Prefix = prefix;
    c.UseHTTP = http;
    return c;
  };
  EXPECT_EQ(s3RepoLocation(s3("minio.local:9000", "B", "", true), kVaultID), "s3:http://minio.local:9000/B/repos/" + I);
  EXPECT_EQ(s3RepoLocation(s3("s3.example.com", "B", "", false), kVaultID), "s3:https://s3.example.com/B/repos/" + I);
  // Blanks and outer slashes go from all three parts: the endpoint loses its trailing "//", "/B/"
  // becomes B and "/x/y/" becomes x/y. The scheme written in the endpoint wins over the http flag,
  // which is true here.
  EXPECT_EQ(s3RepoLocation(s3(" https://s3.example.com// ", "/B/", "/x/y/", true), kVaultID),
            "s3:https://s3.example.com/B/x/y/repos/" + I);
  // The reverse case: http in the endpoint stays although the flag is false.
  EXPECT_EQ(s3RepoLocation(s3("http://10.0.0.1:9000/", "B", " p ", false), kVaultID),
            "s3:http://10.0.0.1:9000/B/p/repos/" + I);
  // The plain location ends at the prefix, without the "/repos/" part and the vault's id.
  EXPECT_EQ(s3Location(s3("s3.example.com", "B", "x", false)), "s3:https://s3.example.com/B/x");

  model::GCSVaultCfg g;
  g.Bucket = "B";
  g.Prefix = "x/y";
  // Unlike S3, a colon parts the bucket from the path, and the slash after it stays even with no
  // prefix.
  EXPECT_EQ(gcsRepoLocation(g, kVaultID), "gs:B:/x/y/repos/" + I);
  EXPECT_EQ(gcsLocation(g), "gs:B:/x/y");
  g.Bucket = " /B/ ";
  // A prefix of only slashes counts as none, so no empty path segment appears before "repos".
  g.Prefix = "/";
  EXPECT_EQ(gcsRepoLocation(g, kVaultID), "gs:B:/repos/" + I);
  EXPECT_EQ(gcsLocation(g), "gs:B:/");

  model::AzureVaultCfg a;
  a.Container = "C";
  EXPECT_EQ(azureRepoLocation(a, kVaultID), "azure:C:/repos/" + I);
  EXPECT_EQ(azureLocation(a), "azure:C:/");
  a.Container = "/C/";
  a.Prefix = " /p/q/ ";
  EXPECT_EQ(azureRepoLocation(a, kVaultID), "azure:C:/p/q/repos/" + I);
  EXPECT_EQ(azureLocation(a), "azure:C:/p/q");

  model::SFTPVaultCfg f;
  f.User = " backup ";
  f.Host = " nas ";
  // Only blanks and trailing slashes are stripped. The leading slash has to stay, since it makes
  // the path absolute on the server.
  f.Path = " /srv/restic// ";
  f.Port = 2222;  // travels in the ssh command, not in the location
  EXPECT_EQ(sftpLocation(f, kVaultID), "sftp:backup@nas:/srv/restic/repos/" + I);
  // No slash is put in front, so a relative path stays relative.
  f.Path = "relative";
  EXPECT_EQ(sftpLocation(f, kVaultID), "sftp:backup@nas:relative/repos/" + I);
}

// Doubled slashes, a trailing slash and "." segments vanish, so different spellings of one
// directory lead to the same repository path.
TEST(RepoDir, JoinsAndCleans) {
  model::Vault v;
  v.ID = kVaultID;
  EXPECT_EQ(repoDir("/srv//backup/", v), "/srv/backup/repos/" + kVaultIDText);
  EXPECT_EQ(repoDir("/mnt/nas/./sub", v), "/mnt/nas/sub/repos/" + kVaultIDText);
}

class ProbeWritableTest : public VaultTest {};

TEST_F(ProbeWritableTest, Outcomes) {
  std::string dir = dir_.Join("ok");
  ASSERT_TRUE(sys::MkdirAll(dir, 0700));
  EXPECT_TRUE(probeWritable(dir));
  // An empty listing shows that the probe removes what it creates.
  EXPECT_TRUE(testkit::ListDir(dir).empty()) << "the probe file stays";

  std::string missing = dir_.Join("missing");
  auto r = probeWritable(missing);
  ASSERT_FALSE(r);
  // A missing directory is told apart by its error kind, not just by its text.
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_THAT(r.error().message(), HasSubstr(missing));

  std::string file = dir_.Join("file");
  ASSERT_TRUE(sys::WriteFile(file, "x"));
  r = probeWritable(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), file + " is not a directory");
}

TEST_F(ProbeWritableTest, ReadOnlyDirectory) {
  std::string dir = dir_.Join("ro");
  // Declared outside the branch so that the mount object lives until the test ends, past the probe
  // below.
  std::optional<TmpfsMount> ro;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; a read-only file system does.
    ro.emplace(dir, "size=64k", MS_RDONLY);
    // Even root may lack the right to mount, as in many containers; the test is then skipped, not
    // failed.
    if (!ro->mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs";
  } else {
    ASSERT_TRUE(sys::MkdirAll(dir, 0700));
    // Read and search stay allowed, so the directory can still be found and listed; only creating
    // a file in it fails.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  }
  auto r = probeWritable(dir);
  ASSERT_FALSE(r);
  // Only the start is compared, because the system's reason differs: a read-only file system in
  // one branch, denied permission in the other.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith(dir + " is not writable: "));
  ::chmod(dir.c_str(), 0700);
}

}  // namespace
}  // namespace corvid::vault
