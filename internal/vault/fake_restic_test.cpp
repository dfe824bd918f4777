// What reaches the restic program: a repository record built from each
// connector (location, environment entries, options) run through the restic
// driver against fake-restic, which records its arguments and environment.
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "restic/client.h"
#include "testing/background.h"
#include "testing/matchers.h"
#include "testing/env.h"
#include "testing/fakerestic/record.h"
#include "testing/vault_support.h"

namespace corvid::vault {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testkit::kVaultIDText;
using testkit::VaultTest;
using testkit::FakeResticRun;

using testkit::kBg;

class FakeResticTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto c = restic::NewClient("", dir_.Join("cache"));
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    ::unlink(record_.c_str());  // the version check's run
  }

  // Connects, runs "snapshots" through the driver with the connector's
  // pieces, disconnects; the one recorded run. file_var, when set, names the
  // environment entry whose file fake-restic prints, to show that the file
  // existed with its content while restic ran.
  FakeResticRun RunThrough(Connector& conn, const std::string& file_var, std::string* printed) {
    auto loc = conn.Connect(kBg);
    EXPECT_TRUE(loc) << loc.error().message();
    restic::Repo repo{.Location = loc.value_or(""),
                      .Password = "repo-pw",
                      .Env = conn.Env().value_or(std::vector<std::string>{}),
                      .Options = conn.Opts().value_or(std::vector<std::string>{})};
    std::string script = "out []";
    if (!file_var.empty()) {
      for (const auto& e : repo.Env) {
        if (e.rfind(file_var + "=", 0) == 0) script = "outfile " + e.substr(file_var.size() + 1);
      }
    }
    testkit::ScopedEnv s("FAKE_RESTIC_SCRIPT", script);
    std::string out;
    auto r = client_.runOpt(kBg, repo, {"snapshots"},
                            [&](std::string_view line) { out.append(line).append("\n"); }, false);
    EXPECT_TRUE(r) << r.error().message();
    if (printed != nullptr) *printed = out;
    EXPECT_THAT(conn.Disconnect(), testkit::IsOk());
    auto runs = testkit::ReadFakeResticRecord(record_);
    EXPECT_EQ(runs.size(), 1u);
    ::unlink(record_.c_str());
    return runs.empty() ? FakeResticRun{} : runs.back();
  }

  testkit::ScopedEnv restic_env_{"KESTREL_RESTIC", FAKE_RESTIC_PATH};
  std::string record_ = dir_.Join("record.txt");
  testkit::ScopedEnv record_env_{"FAKE_RESTIC_RECORD", record_};
  // Inherited values that the connector's entries must override.
  testkit::ScopedEnv stale_key_{"AWS_SECRET_ACCESS_KEY", "stale"};
  testkit::ScopedEnv stale_pack_{"RESTIC_PACK_SIZE", "8"};
  restic::Client client_;
};

TEST_F(FakeResticTest, S3) {
  testkit::ScopedEnv pack("CORVID_RESTIC_PACK_SIZE", " 16 ");
  auto v = S3("minio.local:9000", "s3-secret");
  v.S3->Region = "eu-1";
  v.S3->UseHTTP = true;
  auto conn = Make(v);
  FakeResticRun run = RunThrough(*conn, "", nullptr);
  EXPECT_THAT(run.EnvValues("RESTIC_REPOSITORY"), ElementsAre("s3:http://minio.local:9000/bkt/repos/" + kVaultIDText));
  EXPECT_THAT(run.EnvValues("RESTIC_PASSWORD"), ElementsAre("repo-pw"));
  EXPECT_THAT(run.EnvValues("AWS_ACCESS_KEY_ID"), ElementsAre("AKIDEXAMPLE"));
  EXPECT_THAT(run.EnvValues("AWS_SECRET_ACCESS_KEY"), ElementsAre("s3-secret"));
  EXPECT_THAT(run.EnvValues("AWS_DEFAULT_REGION"), ElementsAre("eu-1"));
  EXPECT_THAT(run.EnvValues("RESTIC_PACK_SIZE"), ElementsAre("16"));
  for (const auto& a : run.args) EXPECT_THAT(a, Not(::testing::HasSubstr("s3-secret")));
  EXPECT_EQ(run.args.back(), "snapshots");
}

TEST_F(FakeResticTest, Azure) {
  auto v = Azure("azure-key==");
  v.Azure->Prefix = "p";
  v.Azure->EndpointSuffix = "core.usgovcloudapi.net";
  auto conn = Make(v);
  FakeResticRun run = RunThrough(*conn, "", nullptr);
  EXPECT_THAT(run.EnvValues("RESTIC_REPOSITORY"), ElementsAre("azure:cont:/p/repos/" + kVaultIDText));
  EXPECT_THAT(run.EnvValues("AZURE_ACCOUNT_NAME"), ElementsAre("acct"));
  EXPECT_THAT(run.EnvValues("AZURE_ACCOUNT_KEY"), ElementsAre("azure-key=="));
  EXPECT_THAT(run.EnvValues("AZURE_ENDPOINT_SUFFIX"), ElementsAre("core.usgovcloudapi.net"));
  EXPECT_THAT(run.EnvValues("RESTIC_PACK_SIZE"), ElementsAre("64"));
}

TEST_F(FakeResticTest, GCSCredentialsFileExistsWhileResticRuns) {
  const std::string creds = "{\"type\": \"service_account\", \"project_id\": \"proj\"}";
  auto conn = Make(GCS(creds));
  std::string printed;
  FakeResticRun run = RunThrough(*conn, "GOOGLE_APPLICATION_CREDENTIALS", &printed);
  EXPECT_EQ(printed, creds + "\n");
  EXPECT_THAT(run.EnvValues("RESTIC_REPOSITORY"), ElementsAre("gs:bucket:/repos/" + kVaultIDText));
  auto cred = run.EnvValues("GOOGLE_APPLICATION_CREDENTIALS");
  ASSERT_EQ(cred.size(), 1u);
  EXPECT_EQ(sys::DirName(cred[0]), tmp_);
  EXPECT_THAT(run.EnvValues("GOOGLE_PROJECT_ID"), ElementsAre("proj"));
  EXPECT_THAT(run.EnvValues("RESTIC_PACK_SIZE"), ElementsAre("64"));
  EXPECT_FALSE(sys::PathExists(cred[0])) << "removed by Disconnect";
}

TEST_F(FakeResticTest, SftpOptionsPrecedeTheCommand) {
  auto v = SFTP("nas", "backup", "KEY-TEXT");
  v.SFTP->HostKey = "ssh-ed25519 AAAA";
  auto conn = Make(v);
  FakeResticRun run = RunThrough(*conn, "", nullptr);
  EXPECT_THAT(run.EnvValues("RESTIC_REPOSITORY"), ElementsAre("sftp:backup@nas:/srv/backup/repos/" + kVaultIDText));
  ASSERT_GE(run.args.size(), 3u);
  auto o = std::find(run.args.begin(), run.args.end(), "-o");
  ASSERT_NE(o, run.args.end());
  ASSERT_NE(o + 1, run.args.end());
  EXPECT_THAT(*(o + 1), ::testing::StartsWith("sftp.command=ssh -i " + tmp_ + "/corvid-sftp-key-"));
  EXPECT_THAT(*(o + 1), ::testing::EndsWith(" -o StrictHostKeyChecking=yes -s backup@nas sftp"));
  EXPECT_LT(o - run.args.begin(), static_cast<long>(run.args.size()) - 2);
  EXPECT_EQ(run.args.back(), "snapshots");
  for (const auto& a : run.args) EXPECT_THAT(a, Not(::testing::HasSubstr("KEY-TEXT")));
  for (const auto& e : run.env) EXPECT_THAT(e, Not(::testing::HasSubstr("KEY-TEXT")));
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace corvid::vault
