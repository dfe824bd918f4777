// Helpers shared by the restic driver's tests: temporary folders, the
// scripted fake-restic, and repositories of the real restic program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "restic/client.h"
#include "testing/env.h"
#include "testing/tempdir.h"

namespace corvid::restic {

// The setters change one client object and nothing shared, so a test can choose its own timings
// and line limit. Stdin hands out the pointer the client holds, without passing on ownership.
struct ClientTestAccess {
  static void SetStatusInterval(Client& c, std::chrono::milliseconds d) { c.statusInterval = d; }
  static void SetMaxLineBytes(Client& c, size_t n) { c.maxLineBytes = n; }
  static void SetKillGrace(Client& c, std::chrono::milliseconds d) { c.killGrace = d; }
  static Reader* Stdin(const Client& c) { return c.stdinReader; }
};

namespace testing_support {

// testkit's temporary folder with `dir / "name"` for paths inside it.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("corvid-restic-test-") {}
  std::string operator/(const std::string& name) const { return Join(name); }
};

using testkit::ScopedEnv;

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure ends only
// this helper and marks the test failed; the calling test runs on unless it checks for a fatal
// failure.
inline void WriteFileOrFail(const std::string& path, const std::string& data) {
  auto dir = base::MkdirAll(base::DirName(path), 0755);
  ASSERT_TRUE(dir) << dir.error().message();
  auto r = base::WriteFile(path, data, 0644);
  ASSERT_TRUE(r) << r.error().message();
}

// Backslash n gives a newline, backslash t a tab, and any other escaped character stands for
// itself, so two backslashes give one. A lone backslash at the very end is kept.
inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One recorded run of fake-restic.
struct FakeRun {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Every value of NAME in the environment, in order.
  std::vector<std::string> EnvValues(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : env) {
      // The equals sign is part of the comparison, so FOO matches FOO=1 but not FOOBAR=1; for FOO
      // the value starts at index 4.
      if (e.compare(0, name.size() + 1, name + "=") == 0) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }
};

// A run header opens a new FakeRun, and the arg and env lines after it go to that run. Lines ahead
// of the first header are dropped, and a file that cannot be read gives no runs.
inline std::vector<FakeRun> ReadRecord(const std::string& path) {
  std::vector<FakeRun> runs;
  auto text = base::ReadFile(path);
  if (!text) return runs;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string line = text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline is still taken; pos then moves to the end so that the loop
    // stops.
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (line == "=== run") {
      runs.emplace_back();
    } else if (!runs.empty() && line.rfind("arg\t", 0) == 0) {
      runs.back().args.push_back(Unescape(line.substr(4)));
    } else if (!runs.empty() && line.rfind("env\t", 0) == 0) {
      runs.back().env.push_back(Unescape(line.substr(4)));
    }
  }
  return runs;
}

// A client on fake-restic, and a repository whose environment carries the
// fake's script and record file.
struct Fake {
  TempDir dir;
  // Built from dir, which therefore has to stay declared above it: members are initialised in
  // declaration order.
  std::string record = dir / "record.txt";
  Client client;

  Fake() { client.Bin = FAKE_RESTIC_PATH; }

  Repo RepoWith(const std::string& script, std::vector<std::string> extra_env = {}) const {
    Repo r{.Location = "/srv/repo", .Password = "s3cret-pw", .Env = {}, .Options = {}};
    r.Env.push_back("FAKE_RESTIC_SCRIPT=" + script);
    r.Env.push_back("FAKE_RESTIC_RECORD=" + record);
    for (auto& e : extra_env) r.Env.push_back(std::move(e));
    return r;
  }
  std::vector<FakeRun> Runs() const { return ReadRecord(record); }
  FakeRun LastRun() const {
    auto runs = Runs();
    return runs.empty() ? FakeRun{} : runs.back();
  }
};

// The real restic on the search path, or "" (tests then skip).
inline std::string RealResticPath() {
  auto p = base::LookPath("restic");
  if (!p) return "";
  if (!CheckVersion(*p)) return "";
  return *p;
}

// A macro, since GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper.
#define SKIP_WITHOUT_RESTIC(bin)                                        \
  do {                                                                  \
    if ((bin).empty()) GTEST_SKIP() << "restic >= 0.17 not installed"; \
  } while (0)

// A fresh, initialised repository of the real restic in a temporary folder.
class RealRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = RealResticPath();
    SKIP_WITHOUT_RESTIC(bin_);
    auto c = NewClient(bin_, dir_ / "cache");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    // The client gets bare pointers to these writers; both are declared above client_ and so are
    // destroyed after it.
    client_.LogWriter = &log_;
    client_.RawLogWriter = &raw_;
    repo_ = Repo{.Location = dir_ / "repo",
                 .Password = "correct horse battery",
                 .Env = {"RESTIC_PROGRESS_FPS=60"},
                 .Options = {}};
    auto r = client_.Init(Context::Background(), repo_);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The repository's lock files.
  std::vector<std::string> Locks() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception. The entries come in no fixed order.
    for (const auto& e : std::filesystem::directory_iterator(repo_.Location + "/locks", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string bin_;
  TempDir dir_;
  StringWriter log_, raw_;
  Client client_;
  Repo repo_;
};

}  // namespace testing_support
}  // namespace corvid::restic
