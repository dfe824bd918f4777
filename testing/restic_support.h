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

#include "sys/files.h"
#include "sys/process.h"
#include "restic/client.h"
#include "testing/env.h"
#include "testing/fakerestic/record.h"
#include "testing/restic_key.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

inline void WriteFileOrFail(const std::string& path, const std::string& data) {
  auto dir = sys::MkdirAll(sys::DirName(path), 0755);
  ASSERT_TRUE(dir) << dir.error().message();
  auto r = sys::WriteFile(path, data, 0644);
  ASSERT_TRUE(r) << r.error().message();
}

// A client on fake-restic, and a repository whose environment carries the
// fake's script and record file.
struct Fake {
  explicit Fake(restic::ClientOptions options = {}) : client(options) { client.Bin = FAKE_RESTIC_PATH; }

  TempDir dir{"corvid-restic-test-"};
  std::string record = dir / "record.txt";
  restic::Client client;

  restic::Repo RepoWith(const std::string& script, std::vector<std::string> extra_env = {}) const {
    restic::Repo r{.Location = "/srv/repo", .Password = "s3cret-pw", .Env = {}, .Options = {}};
    r.Env.push_back("FAKE_RESTIC_SCRIPT=" + script);
    r.Env.push_back("FAKE_RESTIC_RECORD=" + record);
    for (auto& e : extra_env) r.Env.push_back(std::move(e));
    return r;
  }
  std::vector<testkit::FakeResticRun> Runs() const { return testkit::ReadFakeResticRecord(record); }
  testkit::FakeResticRun LastRun() const {
    auto runs = Runs();
    return runs.empty() ? testkit::FakeResticRun{} : runs.back();
  }
};

// The real restic on the search path, or "" (tests then skip).
inline std::string RealResticPath() {
  auto p = sys::LookPath("restic");
  if (!p) return "";
  if (!restic::CheckVersion(*p)) return "";
  return *p;
}

#define SKIP_WITHOUT_RESTIC(bin)                                        \
  do {                                                                  \
    if ((bin).empty()) GTEST_SKIP() << "restic >= 0.17 not installed"; \
  } while (0)

// An empty repository of the real restic, made once per test process with
// a key that opens quickly (restic_key.h); each test copies it.
inline const std::string& EmptyRepoTemplate(const std::string& password) {
  static TempDir dir("corvid-restic-template-");
  static const std::string location = [&] {
    const std::string repo = dir / "repo";
    return MakeQuickResticRepo(repo, password) ? repo : std::string();
  }();
  return location;
}

// A fresh, initialised repository of the real restic in a temporary folder
// (a copy of the template above: its own folder, the same keys).
class RealRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = RealResticPath();
    SKIP_WITHOUT_RESTIC(bin_);
    auto c = restic::NewClient(bin_, dir_ / "cache");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    client_.LogWriter = &log_;
    client_.RawLogWriter = &raw_;
    repo_ = restic::Repo{.Location = dir_ / "repo",
                 .Password = "correct horse battery",
                 .Env = {"RESTIC_PROGRESS_FPS=60"},
                 .Options = {}};
    const std::string& empty = EmptyRepoTemplate(repo_.Password.str());
    ASSERT_FALSE(empty.empty()) << "no template repository";
    std::error_code ec;
    std::filesystem::copy(empty, repo_.Location, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copy of the template repository: " << ec.message();
  }

  // The repository's lock files.
  std::vector<std::string> Locks() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(repo_.Location + "/locks", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string bin_;
  TempDir dir_{"corvid-restic-test-"};
  StringWriter log_, raw_;
  restic::Client client_;
  restic::Repo repo_;
};

}  // namespace corvid::testkit
