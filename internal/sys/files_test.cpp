#include "sys/files.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "sys/imageoutput.h"
#include "testing/kill_points.h"
#include "testing/self_spawn.h"
#include "testing/tempdir.h"
#include "testing/start_line.h"

namespace corvid::sys {
namespace {

using namespace std::chrono_literals;

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MkdirTemp("", "corvid-files-test-*");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_));
    }
  }
  std::string P(std::string_view name) const { return JoinPath(dir_, name); }

  std::vector<std::string> List() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = ReadDir(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

using corvid::testkit::ChildEnv;
using corvid::testkit::SpawnSelf;

constexpr size_t kSmall = 1u << 20;  // 1 MiB of 'A'
constexpr size_t kLarge = 3u << 20;  // 3 MiB of 'B'

// Child mode: replaces the file named by CORVID_ATOMIC_TARGET forever, until killed.
TEST(FilesChild, AtomicWriteLoop) {
  const char* target = ChildEnv("CORVID_ATOMIC_TARGET");
  if (target == nullptr) GTEST_SKIP() << "runs only as a child of AtomicWriteSurvivesSigkill";
  const std::string a(kSmall, 'A'), b(kLarge, 'B');
  for (uint64_t i = 0;; ++i) {
    if (!WriteFileAtomic(target, i % 2 == 0 ? a : b, 0600, ".config-")) ::_exit(3);
  }
}

// Child mode: waits at the start line, races CreateExclusive, writes what it saw.
TEST(FilesChild, CreateExclusiveRacer) {
  const char* target = ChildEnv("CORVID_RACE_TARGET");
  const char* me = ChildEnv("CORVID_RACE_ME");
  const char* go = ChildEnv("CORVID_RACE_GO");
  const char* out = ChildEnv("CORVID_RACE_OUT");
  if (target == nullptr || me == nullptr || go == nullptr || out == nullptr) {
    GTEST_SKIP() << "runs only as a child of CreateExclusiveRaceHasOneWinner";
  }
  if (!testkit::StartLine::Arrive(go)) ::_exit(6);
  auto won = CreateExclusive(target, std::string("content of ") + me, 0600);
  if (!won) ::_exit(3);
  auto content = ReadFileNoFollow(target);
  if (!content) ::_exit(4);
  if (!WriteFile(out, std::string(*won ? "won\n" : "lost\n") + *content)) ::_exit(5);
  ::_exit(0);
}

// ---- directories and whole files ----

TEST_F(FilesTest, MkdirAllCreatesParentsAndLeavesExistingAlone) {
  std::string deep = P("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(IsDirectory(P("a/b/c")));
  EXPECT_EQ(ModeOf(P("a/b")), 0700u);
  ASSERT_EQ(::chmod(P("a").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(P("a/b"), 0700));  // exists: success, untouched
  EXPECT_EQ(ModeOf(P("a")), 0755u);

  ASSERT_TRUE(WriteFile(P("file"), "x"));
  auto r = MkdirAll(P("file/sub"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ENOTDIR) << r.error().message();
  r = MkdirAll(P("file"), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + P("file") + ": " + std::strerror(ENOTDIR));
}

TEST_F(FilesTest, ReadAndWriteWholeFiles) {
  std::string data("bin\0ary\n", 8);
  ASSERT_TRUE(WriteFile(P("f"), data, 0640));
  auto back = ReadFile(P("f"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  ASSERT_TRUE(WriteFile(P("f"), "short"));  // truncates
  EXPECT_EQ(*ReadFile(P("f")), "short");

  auto missing = ReadFile(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + P("missing") + ": " + std::strerror(ENOENT));
  auto bad = WriteFile(P("no/such/dir/f"), "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNotExist));
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndSetsMode) {
  ASSERT_TRUE(WriteFile(P("config.json"), "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(P("config.json"), "new content", 0600, ".config-"));
  EXPECT_EQ(*ReadFile(P("config.json")), "new content");
  EXPECT_EQ(ModeOf(P("config.json")), 0600u);
  ASSERT_TRUE(WriteFileAtomic(P("index"), "idx", 0644));
  EXPECT_EQ(ModeOf(P("index")), 0644u);  // exact, whatever the umask
  EXPECT_EQ(List(), (std::vector<std::string>{"config.json", "index"}));
}

TEST_F(FilesTest, WriteFileAtomicLeavesNoTempFileWhenRenameFails) {
  ASSERT_TRUE(MkdirAll(P("target/inside"), 0700));  // a non-empty directory cannot be replaced
  auto r = WriteFileAtomic(P("target"), "data", 0600, ".config-");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("rename ", 0), 0u) << r.error().message();
  EXPECT_EQ(List(), std::vector<std::string>{"target"});

  auto missing_dir = WriteFileAtomic(P("nodir/config.json"), "data");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Is(ErrNotExist));
}

TEST_F(FilesTest, WriteFileAtomicLeavesNoTempFileWhenWriteFails) {
  // A file size limit makes the write itself fail (EFBIG) part-way; done in
  // a child so the limit does not outlive this test.
  ASSERT_TRUE(WriteFile(P("config.json"), "old"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = WriteFileAtomic(P("config.json"), std::string(100000, 'x'), 0600, ".config-");
    ::_exit(!r && ErrnoOf(r.error()) == EFBIG ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(List(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(*ReadFile(P("config.json")), "old");
}

// Both ways a new file waits for its name: unnamed (O_TMPFILE), and, as on
// a file system without unnamed files, as a locked temporary beside it.
class StagedFilesTest : public FilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SetUnnamedFilesForTesting(!named());
    FilesTest::SetUp();
  }
  void TearDown() override {
    SetUnnamedFilesForTesting(true);
    FilesTest::TearDown();
  }
  bool named() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Staging, StagedFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporaries" : "UnnamedFiles"; });

// A streamed file reaches its name only on Commit: until then, and after
// any failure, what was at the name stays as it was and nothing else is
// left in the folder. A new file gets the mode asked for (before the
// file-creation mask), a replaced one keeps its own.
TEST_P(StagedFilesTest, ImageOutputTakesThePathOnlyOnCommit) {
  ASSERT_TRUE(WriteFile(P("out.img"), "old image"));
  ASSERT_EQ(::chmod(P("out.img").c_str(), 0604), 0);
  {
    auto f = ImageOutput::OpenNamed(P("out.img"), {.mode = 0640});
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->path(), P("out.img"));
    EXPECT_EQ(f->in_place(), ImageOutput::InPlace::kNo);
    ASSERT_TRUE(f->Write("new "));
    ASSERT_TRUE(f->Write("image"));
    EXPECT_EQ(*ReadFile(P("out.img")), "old image");
    EXPECT_TRUE(IsCloexec(f->file().fd()));
    if (named()) {
      // The data waits owner-only beside the target.
      const std::vector<std::string> names = List();
      ASSERT_EQ(names.size(), 2u);
      const std::string tmp = names[0] == "out.img" ? names[1] : names[0];
      EXPECT_TRUE(MatchesTempPattern(tmp, ".out.img-", ".tmp")) << tmp;
      EXPECT_EQ(ModeOf(P(tmp)), 0600u);
    } else {
      EXPECT_EQ(List(), std::vector<std::string>{"out.img"}) << "the new file has no name yet";
    }
    ASSERT_TRUE(f->Commit());
    EXPECT_FALSE(f->Commit());
  }
  EXPECT_EQ(*ReadFile(P("out.img")), "new image");
  EXPECT_EQ(ModeOf(P("out.img")), 0604u);
  EXPECT_EQ(List(), std::vector<std::string>{"out.img"});

  {
    auto f = ImageOutput::OpenNamed(P("new.img"), {.mode = 0640});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("fresh"));
    EXPECT_FALSE(PathExists(P("new.img"))) << "named before Commit";
    const mode_t mask = ::umask(027);
    auto committed = f->Commit();
    ::umask(mask);
    ASSERT_TRUE(committed) << committed.error().message();
  }
  EXPECT_EQ(*ReadFile(P("new.img")), "fresh");
  EXPECT_EQ(ModeOf(P("new.img")), 0640u & ~027u);
  ASSERT_EQ(::unlink(P("new.img").c_str()), 0);

  // Dropped without Commit: the old content stays, the data goes.
  {
    auto f = ImageOutput::OpenNamed(P("out.img"), {});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("half"));
    ImageOutput moved = std::move(*f);
  }
  {
    auto fresh = ImageOutput::OpenNamed(P("fresh.img"), {});
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->Write("half"));
  }
  EXPECT_EQ(*ReadFile(P("out.img")), "new image");
  EXPECT_EQ(List(), std::vector<std::string>{"out.img"});
}

// A link is followed to what it names and stays a link: a file it names is
// replaced whole (beside that file), a missing one is made, a device is
// written. What can hold no image is refused before anything is made.
TEST_P(StagedFilesTest, ImageOutputFollowsLinksAndRefusesWhatItCannotFill) {
  ASSERT_TRUE(MkdirAll(P("images"), 0700));
  ASSERT_TRUE(WriteFile(P("images/target"), "the link's target"));
  ASSERT_EQ(::symlink("images/target", P("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", P("link2").c_str()), 0);
  ASSERT_EQ(::symlink("images/made-by-link", P("dangling").c_str()), 0);
  struct Case {
    std::string name, target;
  } cases[] = {
      {"link", P("images/target")},
      {"link2", P("images/target")},
      {"dangling", P("images/made-by-link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ImageOutput::OpenNamed(P(c.name), {});
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->in_place(), ImageOutput::InPlace::kNo);
    ASSERT_TRUE(f->Write("data through " + c.name));
    EXPECT_NE(ReadFile(c.target).value_or(""), "data through " + c.name) << "there before Commit";
    ASSERT_TRUE(f->Commit());
    EXPECT_EQ(*ReadFile(c.target), "data through " + c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(P(c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  }
  EXPECT_EQ(NamesIn(P("images")), (std::vector<std::string>{"made-by-link", "target"}));

  // A character device keeps nothing and needs no flush.
  {
    auto null = ImageOutput::OpenNamed("/dev/null", {});
    ASSERT_TRUE(null) << null.error().message();
    EXPECT_EQ(null->in_place(), ImageOutput::InPlace::kNo);
    EXPECT_FALSE(null->DeviceSize());
    ASSERT_TRUE(null->Write("into nothing"));
    EXPECT_TRUE(null->Commit());
  }

  // A folder can hold no image; a FIFO that nobody reads would block.
  ASSERT_TRUE(MkdirAll(P("folder"), 0700));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", P("to-fifo").c_str()), 0);
  auto folder = ImageOutput::OpenNamed(P("folder"), {});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(ErrNotFileOrDevice)) << folder.error().message();
  EXPECT_EQ(folder.error().message(), P("folder") + " is a folder: neither a file nor a device");
  for (const std::string name : {"fifo", "to-fifo"}) {
    auto unread = ImageOutput::OpenNamed(P(name), {});
    ASSERT_FALSE(unread) << name;
    EXPECT_TRUE(unread.error().Is(ErrNoReader)) << unread.error().message();
    EXPECT_EQ(unread.error().message(), P(name) + ": no process reads the FIFO");
  }
  EXPECT_FALSE(ImageOutput::OpenNamed(P("nodir/x"), {}));
  EXPECT_EQ(List(), (std::vector<std::string>{"dangling", "fifo", "folder", "images", "link", "link2", "to-fifo"}));
}

// A replaced file keeps its owner, group and mode: a private image of
// another user stays that user's and private.
TEST_P(StagedFilesTest, ImageOutputKeepsOwnerGroupAndModeOfWhatItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_TRUE(WriteFile(P("theirs.img"), "their old image"));
  ASSERT_EQ(::chown(P("theirs.img").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(P("theirs.img").c_str(), 0600), 0);
  auto f = ImageOutput::OpenNamed(P("theirs.img"), {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->in_place(), ImageOutput::InPlace::kNo);
  ASSERT_TRUE(f->Write("their new image"));
  ASSERT_TRUE(f->Commit());
  struct stat st {};
  ASSERT_EQ(::stat(P("theirs.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(P("theirs.img")), "their new image");
  EXPECT_EQ(List(), std::vector<std::string>{"theirs.img"});
}

// Where no new file can be made beside it (a folder the writer may not
// write), or the new file could not keep the old one's owner (another
// user's file in a shared folder), a file the writer may write is written
// in place, cut to what was written; one it may not write is refused. Run
// by an ordinary user, in a child, since root may write any folder.
TEST_F(FilesTest, ImageOutputWritesInPlaceWhereNoNewFileCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(P("readonly"), 0755));
  ASSERT_TRUE(WriteFile(P("readonly/mine.img"), "a longer old image of the user"));
  ASSERT_EQ(::chown(P("readonly/mine.img").c_str(), kUser, kUser), 0);
  ASSERT_TRUE(WriteFile(P("readonly/roots.img"), "root's own image"));
  ASSERT_EQ(::chmod(P("readonly/roots.img").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(P("shared"), 0777));
  ASSERT_EQ(::chmod(P("shared").c_str(), 01777), 0);
  ASSERT_TRUE(WriteFile(P("shared/roots.img"), "root's old image, writable by all"));
  ASSERT_EQ(::chmod(P("shared/roots.img").c_str(), 0666), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(10);
    int code = 0;
    for (const std::string name : {"readonly/mine.img", "shared/roots.img"}) {
      ++code;
      auto f = ImageOutput::OpenNamed(P(name), {});
      if (!f || f->in_place() == ImageOutput::InPlace::kNo) ::_exit(20 + code);
      if (!f->Write("new image") || !f->Commit()) ::_exit(30 + code);
    }
    auto refused = ImageOutput::OpenNamed(P("readonly/roots.img"), {});
    if (refused || !refused.error().Is(ErrPermission)) ::_exit(40);
    auto fresh = ImageOutput::OpenNamed(P("readonly/new.img"), {});
    if (fresh || !fresh.error().Is(ErrPermission)) ::_exit(41);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*ReadFile(P("readonly/mine.img")), "new image");
  EXPECT_EQ(*ReadFile(P("shared/roots.img")), "new image");
  EXPECT_EQ(*ReadFile(P("readonly/roots.img")), "root's own image");
  struct stat st {};
  ASSERT_EQ(::stat(P("shared/roots.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "written in place, the file stays root's";
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(NamesIn(P("readonly")), (std::vector<std::string>{"mine.img", "roots.img"}));
  EXPECT_EQ(NamesIn(P("shared")), std::vector<std::string>{"roots.img"});
}

// Child mode: writes the file named by CORVID_KILLED_TARGET over and over,
// 1 MiB of 'A' and 2 MiB of 'B' in turn in pieces of 64 KiB, stopping at
// each kill point (made, every piece, committed) until it is killed.
TEST(FilesChild, ImageOutputLoop) {
  const char* target = ChildEnv("CORVID_KILLED_TARGET");
  if (target == nullptr) GTEST_SKIP() << "runs only as a child of ImageOutputLeavesNothingAfterAKill";
  if (ChildEnv("CORVID_KILLED_NAMED") != nullptr) SetUnnamedFilesForTesting(false);
  const std::string piece_a(64 << 10, 'A'), piece_b(64 << 10, 'B');
  for (uint64_t i = 0;; ++i) {
    auto f = ImageOutput::OpenNamed(target, {});
    if (!f) ::_exit(3);
    testkit::KillPoints::Reached();
    const int pieces = i % 2 == 0 ? 16 : 32;
    for (int p = 0; p < pieces; ++p) {
      if (!f->Write(i % 2 == 0 ? piece_a : piece_b)) ::_exit(4);
      testkit::KillPoints::Reached();
    }
    if (!f->Commit()) ::_exit(5);
    testkit::KillPoints::Reached();
  }
}

// A writer killed at any point leaves the target whole (old or new), and
// nothing that takes space for good: with unnamed files nothing at all,
// with named temporaries nothing once the next run has swept.
TEST_P(StagedFilesTest, ImageOutputLeavesNothingAfterAKill) {
  const std::string target = P("image.img");
  ASSERT_TRUE(WriteFile(target, "the first image"));
  std::mt19937 rng(std::random_device{}());
  // Up to three files' worth of points: made, 16 or 32 pieces, committed.
  std::uniform_int_distribution<int> point(1, 18 + 34 + 18);
  auto whole = [](const std::string& c) {
    return c == "the first image" || c == "the next run" ||
           (c.size() == (1u << 20) && c.find_first_not_of('A') == std::string::npos) ||
           (c.size() == (2u << 20) && c.find_first_not_of('B') == std::string::npos);
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> env = {"CORVID_KILLED_TARGET=" + target};
    if (named()) env.push_back("CORVID_KILLED_NAMED=1");
    const int at = point(rng);
    ASSERT_EQ(testkit::KillChildAt("FilesChild.ImageOutputLoop", env, at), "");

    auto content = ReadFile(target);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_TRUE(whole(*content)) << "killed at point " << at << ": torn content of " << content->size() << " bytes";
    if (!named()) {
      EXPECT_EQ(List(), std::vector<std::string>{"image.img"}) << "killed at point " << at;
    }

    // The next run, as any later restore of the same output.
    auto next = ImageOutput::OpenNamed(target, {});
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(next->Write("the next run"));
    ASSERT_TRUE(next->Commit());
    EXPECT_EQ(List(), std::vector<std::string>{"image.img"}) << "killed at point " << at;
  }
}

// The sweep removes what dead writers of the running user left, and no
// file of another user that only looks like one of its temporaries (in a
// folder that others may write).
TEST_F(FilesTest, SweepRemovesOnlyTheRunningUsersTemporaries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  const std::string mine = P(".disk.img-123.tmp"), theirs = P(".disk.img-456.tmp");
  ASSERT_TRUE(WriteFile(mine, "a dead writer's"));
  ASSERT_TRUE(WriteFile(theirs, "another user's own file"));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  const struct timespec hour_ago[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
  for (const std::string& f : {mine, theirs}) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), hour_ago, 0), 0);
  auto swept = SweepStaleTemps(
      dir_, [](std::string_view name) { return MatchesTempPattern(name, ".disk.img-", ".tmp"); }, now);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(List(), std::vector<std::string>{".disk.img-456.tmp"});
}

// A new image that replaces another user's file takes that user as its
// owner from the start: killed while it writes, its named temporary is
// still swept by the next restore of that file, where only root and the
// restore may write the folder.
TEST_F(FilesTest, ATemporaryThatTookTheReplacedFilesOwnerIsSwept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string target = P("disk.img");
  ASSERT_TRUE(WriteFile(target, "the user's old image"));
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    SetUnnamedFilesForTesting(false);
    auto out = ImageOutput::OpenNamed(target, {});
    if (!out || !out->Write("half an image")) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  ASSERT_EQ(List().size(), 2u) << "the killed writer left no temporary";
  SetUnnamedFilesForTesting(false);
  auto next = ImageOutput::OpenNamed(target, {});
  SetUnnamedFilesForTesting(true);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(next->Write("the next image"));
  ASSERT_TRUE(next->Commit());
  EXPECT_EQ(List(), std::vector<std::string>{"disk.img"});
  EXPECT_EQ(*ReadFile(target), "the next image");
}

// A named temporary that a sweep held at the very moment its writer came
// to lock it is given up for another name, and removed by that writer
// instead of staying beside the live one until a later sweep.
TEST_F(FilesTest, ATemporaryHeldByASweepAtLockingIsRemovedAtOnce) {
  std::vector<File> held;
  struct Seams {
    Seams(std::vector<File>& held) {
      SetUnnamedFilesForTesting(false);
      SetTempCreatedForTesting([&held](const std::string& path) {
        if (!held.empty()) return;
        auto f = File::OpenFile(path, O_RDONLY);
        if (f && ::flock(f->fd(), LOCK_EX | LOCK_NB) == 0) held.push_back(std::move(*f));
      });
    }
    ~Seams() {
      SetTempCreatedForTesting(nullptr);
      SetUnnamedFilesForTesting(true);
    }
  };
  {
    Seams seams(held);
    auto staged = StagedFile::Beside(P("disk.img"));
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(held.size(), 1u) << "no sweep held a temporary";
    EXPECT_EQ(List(), std::vector<std::string>{BaseName(staged->temp_path())})
        << "the temporary the sweep held stayed beside the live one";
  }
  held.clear();
  EXPECT_TRUE(List().empty());
}

// The configuration must never be seen partly written, whenever the writer
// dies. A child replaces the file with 1 MiB of 'A' and 3 MiB of 'B' in turn
// and is killed at random moments.
TEST_F(FilesTest, AtomicWriteSurvivesSigkill) {
  const std::string target = P("config.json");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 40);
  auto inode = [&] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  int leftover_temps = 0;
  const std::regex temp_name(R"(\.config-[0-9]+\.tmp)");
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const ino_t before = inode();
    // Each replacement moves a whole file onto the name: wait for this
    // writer's first one, so the kill lands inside its loop, at a random
    // point of a write.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_MOVED_TO | IN_CREATE), 0) << std::strerror(errno);
    pid_t pid = SpawnSelf("FilesChild.AtomicWriteLoop", {"CORVID_ATOMIC_TARGET=" + target});
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Judged once per look: a later replacement may bring the old inode
    // number back (the file system reuses the freed one).
    bool replaced = false;
    while (!(replaced = inode() != before) && std::chrono::steady_clock::now() < give_up) {
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) > 0) {
        alignas(inotify_event) char events[4096];
        (void)!::read(watch, events, sizeof events);  // only the wake-up matters
      }
    }
    ::close(watch);
    if (!replaced) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the writer never replaced the file";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer stopped by itself, status " << st;

    auto content = ReadFile(target);
    ASSERT_TRUE(content) << content.error().message();
    bool all_a = content->size() == kSmall && content->find_first_not_of('A') == std::string::npos;
    bool all_b = content->size() == kLarge && content->find_first_not_of('B') == std::string::npos;
    EXPECT_TRUE(all_a || all_b) << "round " << round << ": torn content of " << content->size() << " bytes";
    EXPECT_EQ(ModeOf(target), 0600u);

    int temps = 0;
    for (const auto& name : List()) {
      if (name == "config.json") continue;
      EXPECT_TRUE(std::regex_match(name, temp_name)) << "unexpected file " << name;
      ++temps;
      ASSERT_EQ(::unlink(P(name).c_str()), 0);
    }
    EXPECT_LE(temps, 1) << "more than the one temporary file in flight";
    leftover_temps += temps;
  }
  // A temporary file left by a kill mid-write is acceptable; show how often.
  std::printf("atomic write: %d of %d kills left the in-flight temporary file\n", leftover_temps, kRounds);
}

// ---- exclusive creation ----

TEST_F(FilesTest, CreateExclusiveFirstWins) {
  auto first = CreateExclusive(P(".devkey"), "key-one", 0600);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto second = CreateExclusive(P(".devkey"), "key-two", 0600);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*ReadFileNoFollow(P(".devkey")), "key-one");
  EXPECT_EQ(ModeOf(P(".devkey")), 0600u);
  EXPECT_EQ(List(), std::vector<std::string>{".devkey"});
}

TEST_F(FilesTest, CreateExclusiveDoesNotFollowPlantedSymlink) {
  // A link planted where the key should go, pointing at a file we must not write.
  std::string victim = P("victim");
  ASSERT_EQ(::symlink(victim.c_str(), P(".devkey").c_str()), 0);
  auto won = CreateExclusive(P(".devkey"), "secret key", 0600);
  ASSERT_TRUE(won);
  EXPECT_FALSE(*won);
  EXPECT_FALSE(PathExists(victim));
  auto read = ReadFileNoFollow(P(".devkey"));
  ASSERT_FALSE(read);
  EXPECT_EQ(ErrnoOf(read.error()), ELOOP);

  // Also when the link's target exists: its content stays untouched.
  ASSERT_TRUE(WriteFile(victim, "precious"));
  ASSERT_FALSE(*CreateExclusive(P(".devkey"), "secret key", 0600));
  EXPECT_EQ(*ReadFile(victim), "precious");
}

TEST_F(FilesTest, ReadFileNoFollowRefusesNonRegularFiles) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto r = ReadFileNoFollow(P("fifo"));  // must not block waiting for a writer
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos);
  auto d = ReadFileNoFollow(dir_);
  EXPECT_FALSE(d);
}

// What may be planted where a reader expects one of its own regular files:
// each ends at once with its own error, nothing blocks and nothing is read
// without bound.
TEST_F(FilesTest, OpenRegularAndBoundedReadsRefuseWhatIsNotAFileOfTheirs) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("zero-link").c_str()), 0);
  ASSERT_TRUE(WriteFile(P("ten"), "0123456789"));
  ASSERT_EQ(::symlink(P("ten").c_str(), P("ten-link").c_str()), 0);
  // A character device made in place needs privileges; /dev/zero itself
  // stands in for it otherwise.
  std::string chardev = ::mknod(P("chardev").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0 ? P("chardev") : "/dev/zero";
  ASSERT_TRUE(MkdirAll(P("folder"), 0700));

  struct Case {
    std::string path;
    uint64_t max;
    int errno_is;         // expected errno, 0 for none
    const Error* is;      // expected sentinel, nullptr for none
    const char* content;  // success when set
  };
  const Case cases[] = {
      {P("fifo"), 100, 0, &ErrNotRegular, nullptr},
      {P("zero-link"), 100, ELOOP, nullptr, nullptr},
      {P("ten-link"), 100, ELOOP, nullptr, nullptr},
      {chardev, 100, 0, &ErrNotRegular, nullptr},
      {P("folder"), 100, 0, &ErrNotRegular, nullptr},
      {P("missing"), 100, ENOENT, &ErrNotExist, nullptr},
      {P("ten"), 9, 0, &ErrTooLarge, nullptr},
      {P("ten"), 10, 0, nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + Sprintf(" max %d", c.max));
    auto start = std::chrono::steady_clock::now();
    auto read = ReadFileNoFollow(c.path, c.max);
    auto opened = File::OpenRegular(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.content != nullptr) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.content);
      EXPECT_TRUE(opened);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.path), std::string::npos) << read.error().message();
    if (c.errno_is != 0) {
      EXPECT_EQ(ErrnoOf(read.error()), c.errno_is) << read.error().message();
    }
    if (c.is != nullptr) {
      EXPECT_TRUE(read.error().Is(*c.is)) << read.error().message();
    }
    // Opening alone refuses all but the too-large file.
    EXPECT_EQ(static_cast<bool>(opened), c.is == &ErrTooLarge);
  }
}

TEST_F(FilesTest, CreateExclusiveRaceHasOneWinner) {
  constexpr int kRacers = 4;
  for (int round = 0; round < 5; ++round) {
    std::string target = P(Sprintf("key-%d", round));
    std::string go = P(Sprintf("line-%d", round));
    ASSERT_TRUE(MkdirAll(go, 0700));
    testkit::StartLine line(go);
    ASSERT_TRUE(line.ok());
    std::vector<pid_t> pids;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = SpawnSelf("FilesChild.CreateExclusiveRacer",
                            {"CORVID_RACE_TARGET=" + target, Sprintf("CORVID_RACE_ME=%d", i),
                             "CORVID_RACE_GO=" + go, Sprintf("CORVID_RACE_OUT=%s/out-%d-%d", dir_, round, i)});
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    EXPECT_TRUE(line.WaitReady(kRacers)) << "round " << round << ": not every racer came to the start";
    line.Release();
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "racer failed with status " << st;
    }
    std::string final_content = *ReadFile(target);
    int winners = 0;
    for (int i = 0; i < kRacers; ++i) {
      auto out = ReadFile(Sprintf("%s/out-%d-%d", dir_, round, i));
      ASSERT_TRUE(out);
      size_t nl = out->find('\n');
      std::string verdict = out->substr(0, nl), seen = out->substr(nl + 1);
      EXPECT_EQ(seen, final_content) << "racer " << i << " read another content";
      if (verdict == "won") {
        ++winners;
        EXPECT_EQ(final_content, Sprintf("content of %d", i));
      }
    }
    EXPECT_EQ(winners, 1) << "round " << round;
  }
  for (const auto& name : List()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// ---- temporary files ----

TEST_F(FilesTest, CreateTempUsesPatternAndOwnerOnlyMode) {
  auto a = CreateTemp(dir_, "corvid-sftp-key-*");
  auto b = CreateTemp(dir_, "corvid-sftp-key-*");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(std::regex_match(BaseName(a->path()), std::regex("corvid-sftp-key-[0-9]+"))) << a->path();
  EXPECT_EQ(DirName(a->path()), dir_);
  EXPECT_EQ(ModeOf(a->path()), 0600u);
  EXPECT_TRUE(IsCloexec(a->fd()));
  ASSERT_TRUE(a->Write("secret"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(*ReadFile(a->path()), "secret");

  auto star_inside = CreateTemp(dir_, "x-*-*.tmp");  // only the last star is replaced
  ASSERT_TRUE(star_inside);
  EXPECT_TRUE(std::regex_match(BaseName(star_inside->path()), std::regex(R"(x-\*-[0-9]+\.tmp)")));
  auto no_star = CreateTemp(dir_, "plain");
  ASSERT_TRUE(no_star);
  EXPECT_TRUE(std::regex_match(BaseName(no_star->path()), std::regex("plain[0-9]+")));
  EXPECT_FALSE(CreateTemp(dir_, "../escape-*"));
}

TEST(TempDirTest, HonoursTmpdir) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TempDir(), "/var/tmp");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// ---- File ----

TEST_F(FilesTest, FileReadAtReportsEndOfData) {
  ASSERT_TRUE(WriteFile(P("f"), "hello world"));
  auto f = File::Open(P("f"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(IsCloexec(f->fd()));
  EXPECT_EQ(*f->Size(), 11u);
  char buf[16];
  auto r = f->ReadAt(buf, 5, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "world");
  auto torn = f->ReadAt(buf, 5, 8);  // only "rld" left
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().Is(ErrUnexpectedEof));
  auto past = f->ReadAt(buf, 5, 11);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrEof));
  EXPECT_EQ(*f->ReadAtMost(buf, 5, 8), 3u);

  // As a Reader: sequential reads to the end.
  auto all = ReadAll(*f);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");
  ASSERT_TRUE(f->Close());
  auto again = f->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileClosed));
  EXPECT_FALSE(f->Read(buf, 1));
}

TEST_F(FilesTest, FileAsWriterAndMove) {
  auto f = File::Create(P("out"), 0600);
  ASSERT_TRUE(f);
  Writer& w = *f;
  ASSERT_TRUE(w.Write("abc"));
  File moved = std::move(*f);
  EXPECT_FALSE(f->is_open());
  ASSERT_TRUE(moved.Write("def"));
  ASSERT_TRUE(moved.Sync());
  ASSERT_TRUE(moved.Close());
  EXPECT_EQ(*ReadFile(P("out")), "abcdef");
  EXPECT_TRUE(File::Open(P("missing")).error().Is(ErrNotExist));
}

// ---- locks ----

TEST_F(FilesTest, FileLockExcludesAndShares) {
  std::string path = P("lock");
  auto ex = FileLock::TryLock(path, FileLock::Mode::kExclusive);
  ASSERT_TRUE(ex && ex->has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(FileLock::TryLock(path, FileLock::Mode::kExclusive)->has_value());
  EXPECT_FALSE(FileLock::TryLock(path, FileLock::Mode::kShared)->has_value());
  ASSERT_TRUE((*ex)->Unlock());

  auto sh1 = FileLock::TryLock(path, FileLock::Mode::kShared);
  auto sh2 = FileLock::TryLock(path, FileLock::Mode::kShared);
  ASSERT_TRUE(sh1 && sh1->has_value() && sh2 && sh2->has_value());
  EXPECT_FALSE(FileLock::TryLock(path, FileLock::Mode::kExclusive)->has_value());
  sh1->reset();
  sh2->reset();  // destruction unlocks
  EXPECT_TRUE(FileLock::TryLock(path, FileLock::Mode::kExclusive)->has_value());
}

TEST_F(FilesTest, FileLockWaitsForReleaseAndHonoursContext) {
  std::string path = P("lock");
  auto held = FileLock::TryLock(path, FileLock::Mode::kExclusive);
  ASSERT_TRUE(held && held->has_value());

  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  ScopedCancel guard(cancel_short);
  auto timed_out = FileLock::Lock(short_ctx, path, FileLock::Mode::kShared);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(timed_out.error().message(), "lock " + path + ": context deadline exceeded");

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->reset();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  ScopedCancel guard2(cancel);
  auto got = FileLock::Lock(ctx, path, FileLock::Mode::kExclusive);
  releaser.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->locked());

  auto [cctx, cfn] = WithCancel(Context::Background());
  cfn();
  auto cancelled = FileLock::Lock(cctx, P("other-lock"), FileLock::Mode::kExclusive);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled));
}

// ---- paths ----

TEST(PathTest, CleanJoinDirBase) {
  struct {
    const char* in;
    const char* clean;
  } clean_cases[] = {
      {"", "."},           {"abc", "abc"},       {"abc/", "abc"},       {"a//b", "a/b"},
      {"/", "/"},          {"//", "/"},          {"/../x", "/x"},       {"a/./b", "a/b"},
      {"a/b/../c", "a/c"}, {"../../a", "../../a"}, {"a/../..", ".."},  {"a/..", "."},
      {"/a/b/../../..", "/"}, {"./", "."},       {"abc/def/../../..", ".."},
  };
  for (const auto& c : clean_cases) EXPECT_EQ(CleanPath(c.in), c.clean) << "CleanPath(" << c.in << ")";

  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("/home/", "/config.json"), "/home/config.json");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("/data", "..", "etc"), "/etc");
  EXPECT_EQ(JoinPath(std::string("a"), "b/", std::string_view("c")), "a/b/c");

  struct {
    const char* in;
    const char* dir;
    const char* base;
  } parts[] = {
      {"", ".", "."},       {"/", "/", "/"},       {"a", ".", "a"},        {"/a", "/", "a"},
      {"a/b/", "a/b", "b"}, {"/a/b//c", "/a/b", "c"}, {"x/../y", "x/..", "y"},
  };
  for (const auto& c : parts) {
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir)) << "DirName(" << c.in << ")";
    EXPECT_EQ(BaseName(c.in), c.base) << "BaseName(" << c.in << ")";
  }
}

TEST_F(FilesTest, RemoveAllKeepsWhatSymlinksPointTo) {
  std::string outside = P("outside");
  ASSERT_TRUE(MkdirAll(outside, 0700));
  ASSERT_TRUE(WriteFile(JoinPath(outside, "keep"), "k"));
  ASSERT_TRUE(MkdirAll(P("tree/a/b"), 0700));
  ASSERT_TRUE(WriteFile(P("tree/a/b/f"), "f"));
  ASSERT_TRUE(WriteFile(P("tree/top"), "t"));
  ASSERT_EQ(::symlink(outside.c_str(), P("tree/a/link").c_str()), 0);
  ASSERT_EQ(::chmod(P("tree/a/b").c_str(), 0500), 0);  // read-only dirs still go

  ASSERT_TRUE(RemoveAll(P("tree/")));
  EXPECT_FALSE(PathExists(P("tree")));
  EXPECT_EQ(*ReadFile(JoinPath(outside, "keep")), "k");
  EXPECT_TRUE(RemoveAll(P("tree")));  // missing: success
  ASSERT_TRUE(WriteFile(P("single"), "s"));
  EXPECT_TRUE(RemoveAll(P("single")));
  EXPECT_FALSE(PathExists(P("single")));
  EXPECT_FALSE(RemoveAll(outside + "/.."));  // refused, not resolved to the parent
  EXPECT_FALSE(RemoveAll("/"));
  EXPECT_TRUE(IsDirectory(outside));
}

}  // namespace
}  // namespace corvid::sys

namespace corvid::sys {
namespace {

// Whether a path names what a descriptor has open (the program's own
// standard output, say): the object counts, not the name. A pipe through
// /proc/self/fd or /dev/fd, a file by any of its names; not another pipe
// or file, nor a path that leads nowhere.
TEST_F(FilesTest, NamesOpenFileAnswersForTheObjectNotTheName) {
  int pipe_fds[2] = {-1, -1}, other[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  ASSERT_TRUE(WriteFile(P("a"), "same"));
  ASSERT_EQ(::link(P("a").c_str(), P("b").c_str()), 0);
  ASSERT_TRUE(WriteFile(P("c"), "same"));
  const int file = ::open(P("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const std::string writer = std::to_string(pipe_fds[1]);
  struct Case {
    std::string path;
    int fd;
    bool names;
  } cases[] = {
      {"/proc/self/fd/" + writer, pipe_fds[1], true},
      {"/dev/fd/" + writer, pipe_fds[1], true},
      {"/dev/fd/" + writer, other[1], false},
      {P("a"), file, true},
      {P("b"), file, true},
      {P("c"), file, false},
      {P("missing"), file, false},
      {P("a") + std::string(1, '\0') + "x", file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NamesOpenFile(c.path, c.fd), c.names);
  }
  for (const int fd : {pipe_fds[0], pipe_fds[1], other[0], other[1], file}) ::close(fd);
}

TEST(ResolveExistingPrefixTest, FollowsLinksOfTheExistingPart) {
  testkit::TempDir tmp;
  // realpath of the temporary folder itself (TMPDIR may be a link).
  const std::string root = ResolveExistingPrefix(tmp.path());
  ASSERT_TRUE(MkdirAll(root + "/real/sub", 0700));
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (root + "/etc-link").c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/real/sub", root + "/real/sub"},
      {root + "/link/sub", root + "/real/sub"},
      {root + "/link/new/deeper", root + "/real/new/deeper"},
      {root + "/etc-link/x", "/etc/x"},
      {root + "/missing/../link/x", root + "/real/x"},  // cleaned first, as MkdirAll gets it
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveExistingPrefix(c.path), c.want) << c.path;
}

// The kernel reads a path only up to a NUL byte, while lexical checks read
// all of it: "keep\0/../other" is "other" to a check and "keep" to a call.
// Every helper refuses such a path before it touches anything.
TEST_F(FilesTest, PathsWithANulTouchNothing) {
  using namespace std::string_literals;
  ASSERT_TRUE(MkdirAll(P("keep"), 0700));
  ASSERT_TRUE(WriteFile(P("keep/victim"), "still here"));
  const std::string through = P("keep") + "\0/../other"s;  // "other" when cleaned, "keep" when cut
  const std::string cut_at_f = P("f") + "\0.x"s;
  auto tree = [&] {
    std::vector<std::string> names = List();
    if (auto in_keep = ReadDir(P("keep"))) {
      for (const DirEntry& e : *in_keep) names.push_back("keep/" + e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tree();
  auto message = [](const auto& r) { return r ? std::string("<no error>") : r.error().message(); };
  struct Case {
    std::string name;
    std::function<std::string()> run;
  } cases[] = {
      {"File::Open", [&] { return message(File::Open(through)); }},
      {"File::Create", [&] { return message(File::Create(cut_at_f)); }},
      {"ReadFile", [&] { return message(ReadFile(P("keep/victim") + "\0x"s)); }},
      {"WriteFile", [&] { return message(WriteFile(cut_at_f, "data")); }},
      {"WriteFileAtomic", [&] { return message(WriteFileAtomic(cut_at_f, "data")); }},
      {"CreateExclusive", [&] { return message(CreateExclusive(cut_at_f, "data")); }},
      {"MkdirAll", [&] { return message(MkdirAll(P("d") + "\0/../e"s, 0700)); }},
      {"MkdirTemp", [&] { return message(MkdirTemp(P("d") + "\0x"s, "t-*")); }},
      {"CreateTemp", [&] { return message(CreateTemp(dir_, "t\0-*"s)); }},
      {"RemoveAll", [&] { return message(RemoveAll(through)); }},
      {"ReadDir", [&] { return message(ReadDir(through)); }},
      {"FileLock", [&] { return message(FileLock::Lock(Context::Background(), cut_at_f, FileLock::Mode::kExclusive)); }},
      {"SyncDir", [&] { return message(SyncDir(through)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.run();
    EXPECT_NE(got.find("contains a NUL byte"), std::string::npos) << got;
    EXPECT_EQ(tree(), before);
  }
  EXPECT_EQ(ReadFile(P("keep/victim")).value_or(""), "still here");
  // Yes-or-no answers say no; the link-resolving form keeps the NUL, so the
  // lexical check after it refuses too.
  EXPECT_FALSE(PathExists(through));
  EXPECT_FALSE(IsDirectory(through));
  EXPECT_FALSE(IsWithin(P("other"), through));
  EXPECT_FALSE(IsWithin(P("other"), ResolveExistingPrefix(through)));
}

TEST(IsWithinTest, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/mnt/nas", "/mnt/nas", true},       {"/mnt/nas", "/mnt/nas/x", true},  {"/mnt/nas/", "/mnt/nas/x/", true},
      {"/mnt/nas", "/mnt/nasx", false},     {"/mnt/nas", "/mnt", false},       {"/mnt/nas", "/mnt/nas/../x", false},
      {"/", "/anything", true},             {"/etc", "/etcetera", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace corvid::sys
