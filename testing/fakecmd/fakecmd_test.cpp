// The behaviours of fake-cmd that tests of other modules rely on.
#include "testing/cancel_when.h"
#include "testing/fakecmd/fakecmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "sys/process.h"
#include "testing/env.h"
#include "testing/tempdir.h"

namespace corvid::testkit {
namespace {

using ::testing::ElementsAre;

// Gives each test its own temporary folder with the fake tools in the subfolder "fake", so payload
// files can lie beside them. fake_ is declared after tmp_ and therefore destroyed before the
// folder it points into.
class FakeCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeCmd::Create(tmp_.Join("fake"));
    // A fatal failure in SetUp skips the test body, so tests may dereference fake_ without a
    // check.
    ASSERT_TRUE(f) << f.error().message();
    fake_.emplace(std::move(*f));
  }

  // Runs a tool to its end and folds a failed run into the same type: signaled is set and err
  // holds the message. Tests thus check one Output, but signaled alone does not tell a killed tool
  // from a run that returned an error.
  sys::Output Run(const std::string& tool, std::vector<std::string> args, std::string stdin_text = "",
                  const Context& ctx = Context::Background()) {
    StringReader in(std::move(stdin_text));
    sys::Command cmd{.path = fake_->ToolPath(tool), .args = std::move(args)};
    cmd.env = sys::Environ();
    cmd.env->push_back("FAKECMD_DIR=" + fake_->dir());
    cmd.env->push_back("SECRET_FOR_TEST=s3");
    cmd.stdin_reader = &in;
    // Caps the caller's context at 20 seconds, so a tool that hangs cannot stall the test run.
    auto tctx = WithTimeout(ctx, std::chrono::seconds(20));
    auto out = sys::RunCapture(tctx.ctx, std::move(cmd));
    if (!out) {
      sys::Output failed;
      failed.status.signaled = true;
      failed.err = out.error().message();
      return failed;
    }
    return *out;
  }

  TempDir tmp_;
  std::optional<FakeCmd> fake_;
};

TEST_F(FakeCmdTest, FirstMatchingRuleIsPlayedAndTheCallRecorded) {
  ASSERT_TRUE(fake_->SetRules("mongodump", {
                                               {.Args = std::vector<std::string>{"--exact"}, .Stdout = "exact\n"},
                                               {.ArgsPrefix = {"get", "/nodes"}, .Stdout = "prefix\n", .Exit = 3},
                                               {.ArgsContain = {"--gzip", "--drop"}, .ReadStdin = true,
                                                .Stdout = "contain\n", .Stderr = "warn\n", .Exit = 5},
                                           }));
  // The last two cases are near misses: "--gzip" alone lacks "--drop", and "--exact more" is
  // longer than the exact list. Neither falls through to another rule, hence 99.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  } cases[] = {
      {{"--exact"}, "exact\n", 0},
      {{"get", "/nodes", "--x"}, "prefix\n", 3},
      {{"--drop", "a", "--gzip"}, "contain\n", 5},
      {{"--gzip"}, "", 99},
      {{"--exact", "more"}, "", 99},
  };
  for (const auto& c : cases) {
    auto out = Run("mongodump", c.args, "pw\n");
    EXPECT_EQ(out.out, c.out) << c.args[0];
    EXPECT_EQ(out.status.code, c.code) << c.args[0];
  }
  // The runs follow one another, so calls[i] belongs to cases[i].
  auto calls = fake_->Calls("mongodump");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_THAT(calls[2].Args, ElementsAre("--drop", "a", "--gzip"));
  EXPECT_TRUE(calls[2].StdinRead);
  EXPECT_EQ(calls[2].Stdin, "pw\n");
  // Rule counts from 0, so the third rule is 2.
  EXPECT_EQ(calls[2].Rule, 2);
  EXPECT_THAT(calls[2].StdinTarget, ::testing::StartsWith("pipe:["));
  EXPECT_THAT(calls[2].StdoutTarget, ::testing::StartsWith("pipe:["));
  // Input was offered to this run as well, but its rule lacks ReadStdin, so none of it is
  // recorded.
  EXPECT_FALSE(calls[0].StdinRead);
  EXPECT_EQ(calls[0].Stdin, "");
  EXPECT_EQ(calls[3].Rule, -1);
  EXPECT_EQ(calls[1].EnvValue("SECRET_FOR_TEST"), "s3");
  EXPECT_EQ(calls[1].EnvValue("NOT_THERE"), std::nullopt);
  EXPECT_TRUE(fake_->Calls("pvesh").empty());
}

TEST_F(FakeCmdTest, ByteStreamsFilesAndFailureAfterSomeBytes) {
  ASSERT_TRUE(sys::WriteFile(tmp_.Join("payload"), "from-file|"));
  // Rules are tried in order and the third has no match field, so it catches every call without
  // "--stdout" or "--cut".
  ASSERT_TRUE(fake_->SetRules(
      "vzdump", {
                    {.ArgsContain = {"--stdout"}, .Stdout = "head|", .StdoutFile = tmp_.Join("payload"),
                     .StdoutBytes = 100000, .Seed = 7},
                    {.ArgsContain = {"--cut"}, .StdoutBytes = 100000, .Seed = 7, .FailAfterBytes = 1000},
                    {.Files = {{.Path = "{opt:--out=}/shop/orders.bson.gz", .Text = "x", .Bytes = 10, .Seed = 1},
                               {.Path = "{arg:0}/plain.txt", .Text = "plain"}}},
                }));
  ASSERT_TRUE(fake_->SetRules("qmrestore", {{.Files = {{.Path = "{arg:0}.seen-by-{arg:1}", .Text = "<", .From = "{arg:0}"}}}}));
  // The length 11 is 3 for "vma", 1 for the NUL and 7 for "archive"; without it the string would
  // end at the NUL and the copy would not be tested with binary data.
  ASSERT_TRUE(sys::WriteFile(tmp_.Join("a.vma"), std::string("vma\0archive", 11)));
  auto copied = Run("qmrestore", {tmp_.Join("a.vma"), "300"});
  EXPECT_EQ(copied.status.code, 0) << copied.err;
  EXPECT_EQ(sys::ReadFile(tmp_.Join("a.vma.seen-by-300")).value_or(""), "<" + std::string("vma\0archive", 11));
  // A From file that cannot be read gives 97, which keeps it apart from 99 for no matching rule.
  auto gone = Run("qmrestore", {tmp_.Join("missing.vma"), "300"});
  EXPECT_EQ(gone.status.code, 97);
  auto full = Run("vzdump", {"--stdout"});
  EXPECT_EQ(full.status.code, 0);
  EXPECT_EQ(full.out, "head|from-file|" + FakeCmdBytes(7, 100000));

  auto cut = Run("vzdump", {"--cut"});
  // The rule sets no Exit; FailAfterBytes turns the 0 into 1.
  EXPECT_EQ(cut.status.code, 1);
  // Holds only if a shorter request with the same seed is a prefix of a longer one: the rule asks
  // for 100000 bytes and is cut at 1000.
  EXPECT_EQ(cut.out, FakeCmdBytes(7, 1000));

  std::string out_dir = tmp_.Join("out");
  // "{arg:0}" becomes the temporary folder and "{opt:--out=}" becomes out_dir. Neither out_dir nor
  // its "shop" folder exists yet, so the tool has to create parent folders.
  auto files = Run("vzdump", {tmp_.path(), "--out=" + out_dir});
  EXPECT_EQ(files.status.code, 0) << files.err;
  EXPECT_EQ(sys::ReadFile(out_dir + "/shop/orders.bson.gz").value_or(""), "x" + FakeCmdBytes(1, 10));
  EXPECT_EQ(sys::ReadFile(tmp_.Join("plain.txt")).value_or(""), "plain");
}

TEST_F(FakeCmdTest, HangingToolIsRecordedBeforeItIsKilled) {
  ASSERT_TRUE(fake_->SetRules("pvesh", {{.Stdout = "partial", .Hang = true}}));
  auto cc = WithCancel(Context::Background());
  sys::Output out;
  {
    // Cancels once the call shows up in the record. As the call is recorded before the hang, this
    // proves the tool had started, which a fixed delay could not.
    testkit::CancelWhen cancel([&] { return !fake_->Calls("pvesh").empty(); }, [&] { cc.cancel(); });
    out = Run("pvesh", {"get", "/cluster/resources"}, "", cc.ctx);
  }
  EXPECT_TRUE(out.status.signaled);
  ASSERT_EQ(fake_->Calls("pvesh").size(), 1u);
  ASSERT_TRUE(fake_->ClearCalls());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(FakeCmdTest, MissingFolderOrBrokenRulesFailLoudly) {
  // The rules are written by hand here, since SetRules would produce valid JSON; Install only puts
  // the tool in place.
  ASSERT_TRUE(fake_->Install("lvs"));
  ASSERT_TRUE(sys::WriteFile(fake_->dir() + "/lvs.json", "{not json"));
  auto broken = Run("lvs", {});
  EXPECT_EQ(broken.status.code, 97);
  EXPECT_THAT(broken.err, ::testing::HasSubstr("lvs.json"));

  // Run would add FAKECMD_DIR itself, so the tool is started directly, with the variable also
  // removed from the test's own environment.
  ScopedEnv unset("FAKECMD_DIR", std::nullopt);
  StringReader in("");
  auto out = sys::RunCapture(Context::Background(), sys::Command{.path = fake_->ToolPath("lvs"), .stdin_reader = &in});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 98);
}

}  // namespace
}  // namespace corvid::testkit
