// Staging folders: names, modes, removal on every path, and the sweep that
// tells a live folder (its owner holds the lock) from the leftover of an
// owner that was killed.
#include "engine/staging.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/enginekit/enginekit.h"
#include "testing/self_spawn.h"
#include "testing/tempdir.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using testkit::ModeOf;
using namespace std::chrono_literals;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StagingDir, IsNewPrivateAndGoneWithItsLockOnEveryPath) {
  testkit::TempDir tmp("corvid-staging-");
  const std::string parent = tmp.Join("work/sub");  // made when missing
  std::string first;
  {
    auto a = StagingDir::Create(parent, "corvid-db-");
    ASSERT_TRUE(a) << a.error().message();
    auto b = StagingDir::Create(parent, "corvid-db-");
    ASSERT_TRUE(b);
    first = a->path();
    EXPECT_NE(a->path(), b->path());
    const std::string name = sys::BaseName(a->path());
    ASSERT_GT(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 10), "corvid-db-");
    EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos) << name;
    EXPECT_EQ(ModeOf(a->path()), 0700u);
    EXPECT_EQ(ModeOf(stagingLockPath(a->path())), 0600u);
    // Contents with a link that points out: removal takes the link, not
    // what it points to.
    ASSERT_TRUE(sys::WriteFile(tmp.Join("outside"), "bleibt"));
    ASSERT_TRUE(sys::MkdirAll(a->path() + "/x/y", 0700));
    ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), (a->path() + "/x/y/link").c_str()), 0);
    const std::string second = b->path();
    ASSERT_TRUE(b->remove());
    EXPECT_FALSE(sys::PathExists(second));
    EXPECT_FALSE(sys::PathExists(stagingLockPath(second)));
    StagingDir moved = std::move(*a);
    EXPECT_FALSE(*a);
    EXPECT_TRUE(sys::PathExists(first));
  }
  EXPECT_FALSE(sys::PathExists(first));
  EXPECT_FALSE(sys::PathExists(stagingLockPath(first)));
  EXPECT_TRUE(sys::PathExists(tmp.Join("outside")));
  EXPECT_THAT(Entries(parent), ::testing::IsEmpty());

  auto named = StagingDir::CreateNamed(parent, "db-restore-x", 0700);
  ASSERT_TRUE(named);
  EXPECT_FALSE(StagingDir::CreateNamed(parent, "db-restore-x", 0700)) << "an existing folder is never taken over";
  EXPECT_FALSE(StagingDir::CreateNamed(parent, "../escape", 0700));
}

// Child mode: makes a staging folder in $CORVID_STAGING_PARENT, writes its
// path to ready and waits to be killed.
TEST(StagingChild, HoldsAFolderUntilKilled) {
  const char* parent = testkit::ChildEnv("CORVID_STAGING_PARENT");
  if (parent == nullptr) GTEST_SKIP() << "child mode only";
  auto dir = StagingDir::Create(parent, "corvid-mail-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(sys::WriteFile(std::string(parent) + "/../ready", dir->path()));
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(StagingSweep, AtEngineStartRemovesTheFoldersOfKilledOwnersOnly) {
  EngineHome home;
  const std::string work = sys::DirName(home.paths().ResticCache);
  ASSERT_TRUE(sys::MkdirAll(work, 0700));
  const std::string ready = sys::DirName(work) + "/ready";

  pid_t child = testkit::SpawnSelf("StagingChild.HoldsAFolderUntilKilled", {"CORVID_STAGING_PARENT=" + work});
  ASSERT_GT(child, 0);
  std::string killed;
  for (auto end = std::chrono::steady_clock::now() + 60s; killed.empty() && std::chrono::steady_clock::now() < end;) {
    killed = sys::ReadFile(ready).value_or("");
    if (killed.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(killed.empty()) << "child did not start";

  // While its owner lives the folder is left alone, also by a sweep in
  // another process.
  EXPECT_THAT(sweepStaging(work), ::testing::IsEmpty());
  EXPECT_TRUE(sys::PathExists(killed));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto live = StagingDir::Create(work, "corvid-db-");
  ASSERT_TRUE(live);
  ASSERT_TRUE(sys::WriteFile(live->path() + "/dump.sql", "x"));
  // Leftovers of other shapes: a folder without a lock file, a lock file
  // without a folder; and what is no staging folder at all.
  ASSERT_TRUE(sys::MkdirAll(work + "/db-restore-0d1e", 0755));
  ASSERT_TRUE(sys::WriteFile(work + "/corvid-db-77.lock", ""));
  ASSERT_TRUE(sys::MkdirAll(work + "/pbscbt", 0700));
  ASSERT_TRUE(sys::MkdirAll(work + "/corvid-dbx", 0700));

  home.Start();
  EXPECT_FALSE(sys::PathExists(killed));
  EXPECT_FALSE(sys::PathExists(stagingLockPath(killed)));
  EXPECT_FALSE(sys::PathExists(work + "/db-restore-0d1e"));
  EXPECT_FALSE(sys::PathExists(work + "/corvid-db-77.lock"));
  EXPECT_TRUE(sys::PathExists(live->path() + "/dump.sql"));
  EXPECT_TRUE(sys::PathExists(work + "/pbscbt"));
  EXPECT_TRUE(sys::PathExists(work + "/corvid-dbx"));
}

}  // namespace
}  // namespace corvid::engine
