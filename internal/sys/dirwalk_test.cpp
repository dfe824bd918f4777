#include "sys/dirwalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::sys {
namespace {

// The path of an open folder, as the kernel sees it.
std::string PathOf(const File& f) {
  char buf[4096] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(f.fd());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(ResolvePathTest, LinksAreResolvedBeforeDotDot) {
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  ASSERT_TRUE(MkdirAll(w + "/real/sub", 0700));
  ASSERT_EQ(::symlink("/usr/share", (w + "/to-share").c_str()), 0);
  ASSERT_EQ(::symlink("real/sub", (w + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/corvid-nowhere/deeper", (w + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", (w + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (w + "/loop-b").c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {w + "/to-share/..", "/usr"},
      {w + "/to-share/../x", "/usr/x"},
      {w + "/to-share/../../tmp", "/tmp"},
      {w + "/to-share/./../lib/../bin", "/usr/bin"},
      {w + "/rel/..", w + "/real"},
      {w + "/rel/../../real/sub/new", w + "/real/sub/new"},
      {w + "/missing/../to-share/x", "/usr/share/x"},  // made on the way, then left again
      {w + "/missing/deeper/../../rel", w + "/real/sub"},
      {w + "/dangling", "/etc/corvid-nowhere/deeper"},
      {w + "/dangling/..", "/etc/corvid-nowhere"},
      {w + "/real/sub", w + "/real/sub"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto loop = ResolvePath(w + "/loop-a/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(ErrnoOf(loop.error()), ELOOP);
}

// A link to /etc, then a name with a NUL: cut at the NUL the kernel goes
// through the link, while the names after it lead back out ("l_etc\0/../x"
// reads as w/x). Resolving and entering such a path is refused.
TEST(ResolvePathTest, ANulOnTheWayIsRefused) {
  using namespace std::string_literals;
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  ASSERT_EQ(::symlink("/etc", (w + "/l_etc").c_str()), 0);
  const std::string path = w + "/l_etc\0/../x"s;
  auto resolved = ResolvePath(path);
  ASSERT_FALSE(resolved) << *resolved;
  EXPECT_NE(resolved.error().message().find("contains a NUL byte"), std::string::npos) << resolved.error().message();
  auto opened = OpenDirPath(w + "/l_etc\0/.."s, DirWalk{});
  ASSERT_FALSE(opened) << PathOf(*opened);
  EXPECT_NE(opened.error().message().find("contains a NUL byte"), std::string::npos) << opened.error().message();
  auto root = File::OpenFile(w, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  auto at = OpenDirAt(root->fd(), "l_etc\0"s, 0, "l_etc");
  ASSERT_FALSE(at);
  EXPECT_NE(at.error().message().find("contains a NUL byte"), std::string::npos) << at.error().message();
}

// A folder a restore makes for itself may already stand there: one that
// another user owns or that others may write is refused, naming it, its
// owner and mode; the running user's or root's, open to no one else, is
// entered as OpenDirAt enters it, and a missing one is made.
TEST(OpenOwnDirAtTest, RefusesAFolderThatAnotherUserOwnsOrMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  ASSERT_TRUE(testkit::MakeSharedFolder(w + "/shared"));
  auto shared = File::OpenFile(w + "/shared", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(shared);
  int n = 0;
  for (const testkit::FoundFolder& found : testkit::FoundFolders()) {
    SCOPED_TRACE(found.name);
    const std::string name = "f" + std::to_string(++n);
    const std::string shown = w + "/shared/" + name;
    ASSERT_TRUE(testkit::MakeFoundFolder(shown, found));
    auto got = OpenOwnDirAt(shared->fd(), name, 0700, shown);
    if (!found.refused) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(PathOf(*got), shown);
      continue;
    }
    ASSERT_FALSE(got) << "entered";
    EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
    EXPECT_NE(got.error().message().find(shown + " (owner uid " + std::to_string(found.owner)), std::string::npos)
        << got.error().message();
  }
  // The whole text, for a folder of root's that everyone may write.
  ASSERT_EQ(::mkdir((w + "/shared/open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((w + "/shared/open").c_str(), 0777), 0);
  auto open = OpenOwnDirAt(shared->fd(), "open", 0700, "/shown/open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "/shown/open (owner uid 0 (root), mode 0777): a folder that another user owns or "
                                    "may write: nothing is restored into it");

  // Missing: made, the running user's and open to no one else.
  auto made = OpenOwnDirAt(shared->fd(), "new", 0755, w + "/shared/new");
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(made->fd(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(OthersMayWrite(st));
  // A link or a file there is refused as OpenDirAt refuses it.
  ASSERT_EQ(::symlink(w.c_str(), (w + "/shared/link").c_str()), 0);
  auto link = OpenOwnDirAt(shared->fd(), "link", 0700, "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);
  ASSERT_TRUE(WriteFile(w + "/shared/file", "x"));
  auto file = OpenOwnDirAt(shared->fd(), "file", 0700, "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(ErrnoOf(file.error()), ENOTDIR);
}

TEST(OpenDirPathTest, EntersFoldersWithoutFollowingUntrustedLinks) {
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  const std::string outside = w + "/outside";
  ASSERT_TRUE(MkdirAll(outside, 0755));
  ASSERT_TRUE(MkdirAll(w + "/tree/a", 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (w + "/tree/swapped").c_str()), 0);
  ASSERT_TRUE(WriteFile(w + "/tree/file", "x"));
  const bool root = ::geteuid() == 0;
  // As root, the planted link must belong to someone else to count as planted.
  if (root) {
    ASSERT_EQ(::lchown((w + "/tree/swapped").c_str(), 65534, 65534), 0);
  }

  auto a = OpenDirPath(w + "/tree/a", {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(PathOf(*a), w + "/tree/a");
  auto up = OpenDirPath(w + "/tree/a/../a/.", {});
  ASSERT_TRUE(up);
  EXPECT_EQ(PathOf(*up), w + "/tree/a");

  const DirWalk trusting{.create_mode = 0750, .follow = RootOwnedLink};
  struct Case {
    std::string path;
    int err;
  } refused[] = {
      {w + "/tree/swapped", ELOOP},
      {w + "/tree/swapped/new", ELOOP},
      {w + "/tree/file/new", ENOTDIR},
  };
  for (const auto& c : refused) {
    auto r = OpenDirPath(c.path, trusting);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(ErrnoOf(r.error()), c.err) << r.error().message();
  }
  EXPECT_FALSE(PathExists(outside + "/new"));
  EXPECT_FALSE(OpenDirPath(w + "/tree/missing", {}));

  auto made = OpenDirPath(w + "/tree/new/deeper", trusting);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((w + "/tree/new/deeper").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);

  if (!root) GTEST_SKIP() << "root-owned links need root";
  // A link root made in a folder only root may change is followed, also a
  // relative one and one whose target holds ".." after a link.
  ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((w + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", (w + "/tree/system").c_str()), 0);
  auto followed = OpenDirPath(w + "/tree/system/made", trusting);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(PathOf(*followed), w + "/tree/a/made");
  // The same link in a folder others may write to is not trusted.
  ASSERT_EQ(::chmod((w + "/tree").c_str(), 0777), 0);
  auto open_folder = OpenDirPath(w + "/tree/system", trusting);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(ErrnoOf(open_folder.error()), ELOOP);
  EXPECT_FALSE(OpenDirPath(w + "/tree/system", {}));  // no rule: no link is followed
}

}  // namespace
}  // namespace corvid::sys
