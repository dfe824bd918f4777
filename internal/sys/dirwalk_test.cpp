#include "sys/dirwalk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "testing/fileinfo.h"
#include "testing/loopdev/loopdev.h"
#include "testing/planted.h"
#include "testing/sshd.h"
#include "testing/tempdir.h"
#include "testing/usernames.h"

namespace corvid::sys {
namespace {

// The path of an open folder, as the kernel sees it.
std::string PathOf(const File& f) {
  char buf[4096] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(f.fd());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

constexpr uid_t kAlice = 1001;
constexpr uid_t kNobody = 65534;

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

// Where the file system shows another owner for the folders root makes
// (ntfs-3g mounted with uid=, NFS with root_squash), a folder the restore
// made itself is its own, unless others may rename what its holder holds
// (group or everyone may write it, not sticky): there, and for a folder
// already there, the owner shown is judged as before, and a folder made
// and refused is not left behind.
TEST(OpenOwnDirAtTest, AFolderItMadeIsItsOwnUnlessOthersMayRenameWhereItWasMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to make folders as nobody";
  struct Row {
    mode_t holder;
    bool made;  // else found: already there
    bool ours;
  } rows[] = {
      {0755, true, true},  {0755, false, false}, {01777, true, true}, {01777, false, false},
      {0777, true, false}, {0777, false, false}, {0775, true, false}, {0775, false, false},
  };
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  // A file system that shows nobody for the folders root makes there: the
  // holder for a row (made with the row's mode), or none where the view
  // cannot show such a holder.
  struct View {
    const char* name;
    std::function<Result<std::optional<std::string>>(mode_t mode, int n)> holder;
    bool making_as_nobody;  // the test thread makes its folders as nobody
  };
  std::vector<testkit::Mount> mounts;
  const View views[] = {
      {"ntfs-3g mounted with uid=65534",
       [&](mode_t mode, int n) -> Result<std::optional<std::string>> {
         // ntfs-3g shows one mode (dmask) for every folder, never sticky.
         if ((mode & S_ISVTX) != 0) return std::optional<std::string>();
         const std::string dir = w + "/ntfs" + std::to_string(n);
         CORVID_ASSIGN_OR_RETURN(testkit::Mount m, testkit::MountNtfsAsNobody(dir, ~mode));
         mounts.push_back(std::move(m));
         return std::optional<std::string>(dir);
       },
       false},
      {"folders made as nobody, as NFS with root_squash makes root's",
       [&](mode_t mode, int n) -> Result<std::optional<std::string>> {
         const std::string dir = w + "/squashed" + std::to_string(n);
         if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), kNobody, kNobody) != 0 ||
             ::chmod(dir.c_str(), mode) != 0) {
           return Unexpected(SysError("make", dir, errno));
         }
         return std::optional<std::string>(dir);
       },
       true},
  };
  mounts.reserve(std::size(rows));
  std::string unmounted;
  int n = 0;
  for (const View& view : views) {
    for (const Row& row : rows) {
      SCOPED_TRACE(Sprintf("%s: holder %04o, folder %s", view.name, row.holder, row.made ? "made" : "found"));
      auto holder_path = view.holder(row.holder, ++n);
      if (!holder_path) {
        unmounted = Sprintf("%s: %s", view.name, holder_path.error().message());
        break;
      }
      if (!*holder_path) continue;
      auto holder = File::OpenFile(**holder_path, O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(holder) << holder.error().message();
      struct stat hs {};
      ASSERT_EQ(::fstat(holder->fd(), &hs), 0);
      ASSERT_EQ(hs.st_mode & 07777, row.holder);
      const std::string shown = **holder_path + "/D";
      if (!row.made) {
        testkit::MakingAs as(view.making_as_nobody ? kNobody : 0);
        ASSERT_EQ(::mkdirat(holder->fd(), "D", 0755), 0) << std::strerror(errno);
      }
      Result<File> got = [&] {
        testkit::MakingAs as(view.making_as_nobody ? kNobody : 0);
        return OpenOwnDirAt(holder->fd(), "D", 0755, shown);
      }();
      struct stat st {};
      const bool there = ::fstatat(holder->fd(), "D", &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (row.ours) {
        EXPECT_TRUE(got) << got.error().message();
        if (!got) continue;
        EXPECT_EQ(PathOf(*got), shown);
        ASSERT_TRUE(there);
        EXPECT_EQ(st.st_uid, kNobody) << "the view shows root's folder as root's";
        continue;
      }
      ASSERT_FALSE(got) << "entered";
      EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
      EXPECT_NE(got.error().message().find(shown + " (owner uid 65534"), std::string::npos)
          << got.error().message();
      // Made and refused: not left behind; found: stays as it was.
      EXPECT_EQ(there, !row.made);
    }
  }
  if (!unmounted.empty()) GTEST_SKIP() << "the other views passed; cannot show " << unmounted;
}

// In a holder where others may rename (group or everyone may write it, not
// sticky), what the name leads to right after the mkdir may have been put
// there by another user: it is judged as one found there, also on a file
// system that shows owners as they are. One of another user's is refused
// and stays; the one made, where it shows a mode open to others (as SMB
// mounts with dir_mode=0777 show theirs), is refused and not left behind.
TEST(OpenOwnDirAtTest, WhereOthersMayRenameWhatTheMkdirMadeIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  struct Case {
    const char* name;
    std::function<void(int holder, const std::string& name)> after_mkdir;
    uid_t owner;
    bool stays;
  } cases[] = {
      {"another user's folder put in its place",
       [](int holder, const std::string& name) {
         ASSERT_EQ(::renameat(holder, name.c_str(), holder, (name + ".moved").c_str()), 0);
         ASSERT_EQ(::mkdirat(holder, name.c_str(), 0755), 0);
         ASSERT_EQ(::fchownat(holder, name.c_str(), 1001, 1001, AT_SYMLINK_NOFOLLOW), 0);
         const int fd = ::openat(holder, (name + "/theirs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       1001, true},
      {"the folder made, shown open to everyone",
       [](int holder, const std::string& name) { ASSERT_EQ(::fchmodat(holder, name.c_str(), 0777, 0), 0); }, 0,
       false},
  };
  int n = 0;
  for (const mode_t mode : {mode_t{0777}, mode_t{0775}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("holder %04o: %s", mode, c.name));
      const std::string holder_path = w + "/holder" + std::to_string(++n);
      ASSERT_EQ(::mkdir(holder_path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(holder_path.c_str(), mode), 0);
      auto holder = File::OpenFile(holder_path, O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(holder) << holder.error().message();
      SetDirMadeForTesting(c.after_mkdir);
      auto got = OpenOwnDirAt(holder->fd(), "D", 0700, holder_path + "/D");
      SetDirMadeForTesting(nullptr);
      ASSERT_FALSE(got) << "entered";
      EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
      EXPECT_NE(got.error().message().find(holder_path + "/D (owner uid " + std::to_string(c.owner)),
                std::string::npos)
          << got.error().message();
      EXPECT_NE(got.error().message().find(Sprintf("made by this restore, in a folder (mode %04o)", mode)),
                std::string::npos)
          << got.error().message();
      EXPECT_EQ(PathExists(holder_path + "/D"), c.stays);
      if (c.stays) {
        EXPECT_TRUE(PathExists(holder_path + "/D/theirs"));
      }
    }
  }
}

// The owner of the folder a restore makes in may rename what it holds,
// whatever its mode says. Where the name leads, right after the mkdir, to
// a folder that shows another owner than the file system gives what the
// restore makes (the user it makes as, or what a file it makes beside
// shows), she put it there: it is judged as one found there (refused, hers
// stays as it is), on the kernel's own file systems and through FUSE
// alike: bindfs, judged as NFS is (it does not resolve by path), showing
// the owners as they are or root's as nobody's (root_squash). The folder
// made, showing what the file system gives, is the restore's own, and
// nothing the restore made to learn that is left beside it.
TEST(OpenOwnDirAtTest, AFolderMadeThatShowsAnotherOwnerThanTheFileSystemGivesIsJudgedAsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders as another user and to mount";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  struct View {
    const char* name;
    const char* bindfs;  // the options of bindfs over the folder; nullptr: the folder itself
    uid_t made_shows;    // the owner shown for what root makes there
  } views[] = {
      {"the temporary folder", nullptr, 0},
      {"bindfs showing the owners as they are, as NFS does", "nosuid", 0},
      {"bindfs showing root's as nobody's, as NFS with root_squash", "map=0/65534", kNobody},
  };
  std::vector<std::unique_ptr<testkit::JudgedNotByPath>> as_nfs;
  struct Case {
    const char* name;
    std::function<void(int holder, const std::string& name)> after_mkdir;
  } cases[] = {
      {"nothing put in its place", nullptr},
      {"the holder's owner put a folder of hers in its place",
       [](int holder, const std::string& name) { testkit::SwapInFolderOf(kAlice, holder, name); }},
  };
  std::vector<testkit::Mount> mounts;
  mounts.reserve(std::size(views));
  std::string unmounted;
  int n = 0;
  for (const View& view : views) {
    const std::string source = w + "/source" + std::to_string(++n);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    std::string seen = source;
    if (view.bindfs != nullptr) {
      seen = w + "/view" + std::to_string(n);
      auto mounted = testkit::MountBindfs(source, seen, view.bindfs);
      if (!mounted) {
        unmounted = Sprintf("%s: %s", view.name, mounted.error().message());
        continue;
      }
      mounts.push_back(std::move(*mounted));
      as_nfs.push_back(std::make_unique<testkit::JudgedNotByPath>(seen));
      ASSERT_TRUE(as_nfs.back()->ok());
    }
    int k = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s: %s", view.name, c.name));
      // Another local user's folder that only she may write, as a home.
      const std::string home = "home" + std::to_string(++k);
      ASSERT_EQ(::mkdir((source + "/" + home).c_str(), 0755), 0);
      ASSERT_EQ(::chown((source + "/" + home).c_str(), kAlice, kAlice), 0);
      const std::string holder_path = seen + "/" + home;
      auto holder = File::OpenFile(holder_path, O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(holder) << holder.error().message();
      SetDirMadeForTesting(c.after_mkdir);
      auto got = OpenOwnDirAt(holder->fd(), "D", 0700, holder_path + "/D");
      SetDirMadeForTesting(nullptr);
      if (!c.after_mkdir) {
        ASSERT_TRUE(got) << got.error().message();
        struct stat st {};
        ASSERT_EQ(::fstat(got->fd(), &st), 0);
        EXPECT_EQ(st.st_uid, view.made_shows);
        EXPECT_EQ(PathOf(*got), holder_path + "/D");
        EXPECT_EQ(testkit::NamesIn(holder_path), std::vector<std::string>{"D"});
        continue;
      }
      ASSERT_FALSE(got) << "entered another user's folder";
      EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
      const std::string said = testkit::WithoutUserNames(got.error().message());
      EXPECT_THAT(said, ::testing::HasSubstr(holder_path + "/D (owner uid 1001, mode "));
      EXPECT_THAT(said, ::testing::HasSubstr("; this restore made one there, in a folder of uid 1001, and the name led "
                                             "to this one after: what it makes there shows uid " +
                                             std::to_string(view.made_shows) + "): "));
      EXPECT_EQ(testkit::NamesIn(holder_path + "/D"), std::vector<std::string>{"theirs"})
          << "her folder did not stay as it was";
      EXPECT_EQ(testkit::NamesIn(holder_path), (std::vector<std::string>{"D", "D.moved"}));
    }
  }
  if (!unmounted.empty()) GTEST_SKIP() << "the other views passed; cannot show " << unmounted;
}

// Where the file system shows another owner for what root makes (mounts
// with uid= show one user for everything, NFS with root_squash shows
// nobody), a folder the restore made that shows that owner is its own, and
// so is one it makes below it later (which on a squashing mount shows
// nobody, as its holder does); over root's own tree bindfs shows root, and
// resolving by path changes nothing there. Nothing the restore made to
// learn the owner is left.
TEST(OpenOwnDirAtTest, AFolderMadeThatShowsTheOwnerTheFileSystemGivesIsItsOwnAlsoBelowOneMadeEarlier) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to make folders as nobody";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  std::vector<testkit::Mount> mounts;
  std::vector<std::unique_ptr<testkit::JudgedNotByPath>> as_nfs;
  // Root's folder, seen through bindfs with options; as_nfs: judged as NFS
  // is (not resolving by path).
  auto bindfs = [&](const char* options, int n, bool nfs) -> Result<std::string> {
    const std::string source = w + "/source" + std::to_string(n), seen = w + "/view" + std::to_string(n);
    if (::mkdir(source.c_str(), 0755) != 0) return Unexpected(SysError("mkdir", source, errno));
    CORVID_ASSIGN_OR_RETURN(testkit::Mount m, testkit::MountBindfs(source, seen, options));
    mounts.push_back(std::move(m));
    if (nfs) as_nfs.push_back(std::make_unique<testkit::JudgedNotByPath>(seen));
    return seen;
  };
  struct View {
    const char* name;
    std::function<Result<std::string>(int n)> holder;  // the folder the restore makes in
    uid_t making_as;                                   // the test thread makes its folders as
    uid_t shows;                                       // the owner shown for what it makes
  } views[] = {
      {"ntfs-3g on a block device (fuseblk) mounted with uid=65534",
       [&](int n) -> Result<std::string> {
         const std::string dir = w + "/ntfs" + std::to_string(n);
         CORVID_ASSIGN_OR_RETURN(testkit::Mount m, testkit::MountNtfsAsNobody(dir, 022));
         mounts.push_back(std::move(m));
         return dir;
       },
       0, kNobody},
      {"folders made as nobody, as NFS with root_squash makes root's",
       [&](int n) -> Result<std::string> {
         const std::string dir = w + "/squashed" + std::to_string(n);
         if (::mkdir(dir.c_str(), 0755) != 0 || ::chown(dir.c_str(), kNobody, kNobody) != 0) {
           return Unexpected(SysError("make", dir, errno));
         }
         return dir;
       },
       kNobody, kNobody},
      {"bindfs showing root's as nobody's, as an NFS client with root_squash",
       [&](int n) { return bindfs("map=0/65534", n, true); }, 0, kNobody},
      {"bindfs over root's own tree", [&](int n) { return bindfs("nosuid", n, false); }, 0, 0},
  };
  mounts.reserve(std::size(views));
  std::string unmounted;
  int n = 0;
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    auto holder_path = view.holder(++n);
    if (!holder_path) {
      unmounted += Sprintf("; %s: %s", view.name, holder_path.error().message());
      continue;
    }
    auto holder = File::OpenFile(*holder_path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder) << holder.error().message();
    const std::string first = *holder_path + "/D", second = first + "/E";
    auto made = [&](int in, const char* name, const std::string& shown) {
      testkit::MakingAs as(view.making_as);
      return OpenOwnDirAt(in, name, 0755, shown);
    };
    auto d = made(holder->fd(), "D", first);
    ASSERT_TRUE(d) << d.error().message();
    // Made by a later call, as a restore makes the next level below one
    // it made before.
    auto e = made(d->fd(), "E", second);
    ASSERT_TRUE(e) << e.error().message();
    for (const auto& [path, dir] : {std::make_pair(first, &*d), std::make_pair(second, &*e)}) {
      struct stat st {};
      ASSERT_EQ(::fstat(dir->fd(), &st), 0);
      EXPECT_EQ(st.st_uid, view.shows) << path;
      EXPECT_EQ(PathOf(*dir), path);
    }
    for (const std::string& dir : {*holder_path, first}) {
      for (const std::string& name : testkit::NamesIn(dir)) {
        EXPECT_EQ(name.find(".corvid-"), std::string::npos) << dir << " holds " << name;
      }
    }
    EXPECT_EQ(testkit::NamesIn(first), std::vector<std::string>{"E"});
  }
  if (!unmounted.empty()) GTEST_SKIP() << "the other views passed; cannot show" << unmounted.substr(1);
}

// Where no file can be made beside the folder the restore made (the file
// system is full, or went read-only), the owner the file system gives what
// the restore makes cannot be learnt: a folder made there that shows
// another owner than its maker is judged as one found there, and the error
// says what failed. One refused and still empty is not left behind.
TEST(OpenOwnDirAtTest, WhereTheOwnerGivenCannotBeLearntAFolderMadeIsJudgedAsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  std::vector<testkit::Mount> mounts;
  mounts.reserve(4);
  struct Row {
    const char* name;
    // Sets up below dir and gives the folder bindfs is to show.
    std::function<Result<std::string>(const std::string& dir)> source;
    std::function<void(int holder, const std::string& name, const std::string& mount)> after_mkdir;
    const char* why;
    bool made_stays;
  } rows[] = {
      {"the mkdir took the last inode",
       [&](const std::string& dir) -> Result<std::string> {
         CORVID_TRY(MkdirAll(dir, 0700));
         CORVID_ASSIGN_OR_RETURN(testkit::Mount m,
                                 testkit::Mount::OfType("tmpfs", "tmpfs", dir, "size=1m,nr_inodes=16,mode=0755"));
         // bindfs holds the folder it shows for a moment after its own mount ends.
         m.UnmountLazily();
         mounts.push_back(std::move(m));
         for (int i = 0;; ++i) {
           const std::string f = dir + "/f" + std::to_string(i);
           const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
           if (fd < 0) {
             if (errno != ENOSPC || i == 0) return Unexpected(SysError("fill", f, errno));
             // One inode left: the folder's.
             if (::unlink((dir + "/f0").c_str()) != 0) return Unexpected(SysError("unlink", dir + "/f0", errno));
             return dir;
           }
           ::close(fd);
         }
       },
       nullptr, "No space left on device", false},
      {"the mount went read-only right after the mkdir",
       [&](const std::string& dir) -> Result<std::string> {
         CORVID_TRY(MkdirAll(dir, 0755));
         return dir;
       },
       [](int, const std::string&, const std::string& mount) {
         ASSERT_EQ(::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
       },
       "Read-only file system", true},
  };
  std::string unmounted;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string under = w + "/under" + std::to_string(++n), seen = w + "/view" + std::to_string(n);
    auto source = row.source(under);
    if (!source) {
      unmounted += Sprintf("; %s: %s", row.name, source.error().message());
      continue;
    }
    // Shows every file as uid 1001's, also the folder root makes, as SMB
    // mounted with uid= does; judged as that kernel client is.
    auto mounted = testkit::MountBindfs(*source, seen, "force-user=1001");
    if (!mounted) {
      unmounted += Sprintf("; %s: %s", row.name, mounted.error().message());
      continue;
    }
    mounts.push_back(std::move(*mounted));
    testkit::JudgedNotByPath as_smb(seen);
    ASSERT_TRUE(as_smb.ok());
    auto holder = File::OpenFile(seen, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder) << holder.error().message();
    if (row.after_mkdir) {
      SetDirMadeForTesting([&](int dir, const std::string& name) { row.after_mkdir(dir, name, seen); });
    }
    auto got = OpenOwnDirAt(holder->fd(), "D", 0755, seen + "/D");
    SetDirMadeForTesting(nullptr);
    ASSERT_FALSE(got) << "entered";
    EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
    EXPECT_THAT(testkit::WithoutUserNames(got.error().message()),
                ::testing::HasSubstr(seen + "/D (owner uid 1001, mode 0755; this restore made one there, in a folder "
                                            "of uid 1001, but it shows another owner than uid 0, the user it made it "
                                            "as, and "));
    // With a name or without (O_TMPFILE), whichever failed first.
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("could not be learnt: create "));
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(row.why));
    EXPECT_EQ(PathExists(seen + "/D"), row.made_stays);
    for (const std::string& name : testkit::NamesIn(seen)) {
      EXPECT_EQ(name.find(".corvid-"), std::string::npos) << name;
    }
  }
  if (!unmounted.empty()) GTEST_SKIP() << "the other rows passed; cannot show" << unmounted.substr(1);
}

// A FUSE mount that passes another folder through (bindfs) resolves by
// path; FUSE on a block device (ntfs-3g on a loop device) and the kernel's
// own file systems do not, nor does a view the test judges as NFS.
TEST(MountResolvingByPathTest, TellsAPassThroughFuseMountFromFuseOnABlockDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  auto judged = [](const std::string& dir) -> Result<std::optional<std::string>> {
    CORVID_ASSIGN_OR_RETURN(File f, File::OpenFile(dir, O_RDONLY | O_DIRECTORY));
    return MountResolvingByPath(f.fd());
  };
  auto plain = judged(w);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(*plain) << **plain;
  std::string skipped;
  ASSERT_EQ(::mkdir((w + "/source").c_str(), 0755), 0);
  // A name with a space: the mount table writes it escaped.
  const std::string seen = w + "/the view";
  if (auto bindfs = testkit::MountBindfs(w + "/source", seen); bindfs) {
    auto got = judged(seen);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value_or("<not by path>"), seen);
    testkit::JudgedNotByPath as_nfs(seen);
    ASSERT_TRUE(as_nfs.ok());
    auto as_nfs_got = judged(seen);
    ASSERT_TRUE(as_nfs_got) << as_nfs_got.error().message();
    EXPECT_FALSE(*as_nfs_got);
  } else {
    skipped += "; bindfs: " + bindfs.error().message();
  }
  if (auto ntfs = testkit::MountNtfsAsNobody(w + "/ntfs", 022); ntfs) {
    auto got = judged(w + "/ntfs");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got) << "fuseblk judged by path: " << **got;
  } else {
    skipped += "; ntfs-3g on a loop device: " + ntfs.error().message();
  }
  if (!skipped.empty()) GTEST_SKIP() << "the rest passed; cannot mount" << skipped.substr(1);
}

// On a FUSE mount that passes another folder through (bindfs), the owner
// of a folder there may act in the source tree, where neither the kernel
// nor the daemon learns of it: she renames her own folder over the one a
// restore made, and the restore's descriptor leads into hers. So nothing
// is made, entered or written in a folder another user owns or may write
// as the mount shows it, whether the restore reaches it by OpenOwnDirAt,
// OpenDirAt or a writer's walk, as the folder it makes in or as the
// target itself; the error names the folder and the mount and says what
// works. bindfs -u and map=0/65534 (where every folder shows another
// user) are refused too, and so is her folder through mergerfs and
// through sshfs logged in as root (which shows the server's owners as
// they are). Over root's own folders all goes on, through bindfs,
// mergerfs and sshfs as root@, also a second level below a folder made
// earlier.
TEST(OpenOwnDirAtTest, OnAMountThatResolvesByPathNothingIsDoneForAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to give folders to another user";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  std::vector<testkit::Mount> mounts;
  mounts.reserve(24);
  using Show = std::function<Result<testkit::Mount>(const std::string& source, const std::string& seen)>;
  auto bindfs = [](const char* options) -> Show {
    return [options](const std::string& source, const std::string& seen) {
      return testkit::MountBindfs(source, seen, options);
    };
  };
  const Show mergerfs = [](const std::string& source, const std::string& seen) {
    return testkit::MountMergerfs(source, seen);
  };
  const Show sshfs = [](const std::string& source, const std::string& seen) -> Result<testkit::Mount> {
    std::string why;
    const testkit::SshServer* server = testkit::SshServer::Shared(&why);
    if (server == nullptr) return Unexpected(Error("sshd cannot serve sshfs here: " + why));
    return testkit::MountSshfs({.user = server->user(), .port = server->port(), .key_file = server->ClientKeyFile()},
                               source, seen);
  };
  struct Row {
    const char* name;
    Show show;           // shows the source tree at the view
    uid_t holder_owner;  // of the folder in the source tree that the restore makes in
    mode_t holder_mode;
    // How the restore reaches the folder at "D" below the holder's view
    // (holder its descriptor, at its path there).
    std::function<Result<File>(int holder, const std::string& at)> reach;
    bool refused;
  };
  auto own = [](int holder, const std::string& at) { return OpenOwnDirAt(holder, "D", 0755, at + "/D"); };
  auto below = [](int holder, const std::string& at) { return OpenDirAt(holder, "D", 0700, at + "/D"); };
  auto walk = [](int, const std::string& at) { return OpenDirPath(at + "/D", DirWalk{.create_mode = 0755, .follow = {}}); };
  auto target = [](int, const std::string& at) { return OpenDirPath(at, DirWalk{.create_mode = 0755, .follow = {}}); };
  const Row rows[] = {
      {"a folder of uid 1001's, made in by OpenOwnDirAt", bindfs("nosuid"), kAlice, 0755, own, true},
      {"a folder of uid 1001's, made in below the target", bindfs("nosuid"), kAlice, 0755, below, true},
      {"a folder of uid 1001's, made in by a writer's walk", bindfs("nosuid"), kAlice, 0755, walk, true},
      {"a folder of uid 1001's as the target itself", bindfs("nosuid"), kAlice, 0755, target, true},
      {"a folder of uid 1001's through mergerfs", mergerfs, kAlice, 0755, own, true},
      {"a folder of uid 1001's through sshfs as root@", sshfs, kAlice, 0755, own, true},
      {"root's folder that everyone may write", bindfs("nosuid"), 0, 0777, own, true},
      {"root's sticky folder that everyone may write", bindfs("nosuid"), 0, 01777, below, true},
      {"root's folder shown as uid 1001's (bindfs -u)", bindfs("force-user=1001"), 0, 0755, own, true},
      {"root's folder shown as nobody's (map=0/65534)", bindfs("map=0/65534"), 0, 0755, own, true},
      {"root's own folder", bindfs("nosuid"), 0, 0755, own, false},
      {"root's own folder, below the target", bindfs("nosuid"), 0, 0755, below, false},
      {"root's own folder, by a writer's walk", bindfs("nosuid"), 0, 0755, walk, false},
      {"root's own folder through mergerfs", mergerfs, 0, 0755, own, false},
      {"root's own folder through mergerfs, by a writer's walk", mergerfs, 0, 0755, walk, false},
      {"root's own folder through sshfs as root@", sshfs, 0, 0755, own, false},
      {"root's own folder through sshfs as root@, by a writer's walk", sshfs, 0, 0755, walk, false},
  };
  std::string skipped;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = w + "/source" + std::to_string(++n), seen = w + "/view" + std::to_string(n);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    const std::string holder_source = source + "/home";
    ASSERT_EQ(::mkdir(holder_source.c_str(), 0700), 0);
    ASSERT_EQ(::chown(holder_source.c_str(), row.holder_owner, row.holder_owner), 0);
    ASSERT_EQ(::chmod(holder_source.c_str(), row.holder_mode), 0);
    auto mounted = row.show(source, seen);
    if (!mounted) {
      skipped += Sprintf("; %s: %s", row.name, mounted.error().message());
      continue;
    }
    mounts.push_back(std::move(*mounted));
    const std::string at = seen + "/home";
    auto holder = File::OpenFile(at, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder) << holder.error().message();
    auto got = row.reach(holder->fd(), at);
    if (!row.refused) {
      ASSERT_TRUE(got) << got.error().message();
      auto second = OpenOwnDirAt(got->fd(), "E", 0755, at + "/D/E");
      ASSERT_TRUE(second) << second.error().message();
      struct stat st {};
      ASSERT_EQ(::fstat(second->fd(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(testkit::NamesIn(holder_source + "/D"), std::vector<std::string>{"E"});
      continue;
    }
    if (got) {
      // What she may do now in the source tree: her own folder in place
      // of the one the restore entered, and what the restore writes goes
      // there.
      const int holder_fd = ::open(holder_source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(holder_fd, 0);
      if (::faccessat(holder_fd, "D", F_OK, AT_SYMLINK_NOFOLLOW) == 0 && row.holder_owner == kAlice) {
        testkit::SwapInFolderOf(kAlice, holder_fd, "D");
      }
      ::close(holder_fd);
      const int f = ::openat(got->fd(), "restored", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (f >= 0) ::close(f);
      ADD_FAILURE() << "entered; her folder now holds: "
                    << ::testing::PrintToString(testkit::NamesIn(holder_source + "/D"));
      continue;
    }
    EXPECT_TRUE(got.error().Is(ErrOthersFolderByPath)) << got.error().message();
    const std::string said = testkit::WithoutUserNames(got.error().message());
    EXPECT_THAT(said, ::testing::HasSubstr(at + " (owner uid "));
    EXPECT_THAT(said, ::testing::HasSubstr(") is on " + seen + ", a FUSE mount that passes another folder through"));
    EXPECT_THAT(said, ::testing::HasSubstr(
                          "Restore into a folder of your own on that mount, or somewhere else, and move the result"));
    EXPECT_THAT(testkit::NamesIn(holder_source), ::testing::IsEmpty()) << "made something in her folder";
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other rows passed; cannot mount" << skipped.substr(1);
}

// Where /etc/fuse.conf allows user_allow_other, a FUSE daemon of another
// user's can show what it likes to root (her bindfs started on her behalf,
// which the kernel records as the mount's user_id=1001), and whatever
// root writes there goes where she says, whatever the folders show: a
// tree passed through as it is, showing root's 0755 folders, or her own
// tree shown as root's by bindfs -u root. Nothing is made, entered or let
// through there wherever the rule runs (a folder made by OpenOwnDirAt or
// OpenDirAt, one there already entered as the restore's own, a writer's
// walk, the target itself, the folder a writer that works by path writes
// into); the error names the folder, the mount and the user who started
// it. Root's own bindfs over root's folders goes on, and so does her own
// restore, as herself, into her own folder on her own bindfs.
TEST(OpenOwnDirAtTest, OnAFuseMountAnotherUserStartedNothingIsDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount on another user's behalf";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  // She reaches her own mount below it.
  ASSERT_EQ(::chmod(w.c_str(), 0755), 0);
  std::vector<testkit::Mount> mounts;
  mounts.reserve(8);
  // Where the rule runs, for the folder "home" on a mount (holder open,
  // at its path) and a name below it; "E" stands there already.
  struct Place {
    const char* name;
    std::function<Result<void>(int holder, const std::string& at, const std::string& name)> reach;
  };
  auto done = [](const Result<File>& f) -> Result<void> {
    if (!f) return Unexpected(f.error());
    return {};
  };
  const Place places[] = {
      {"OpenOwnDirAt making a folder",
       [&](int holder, const std::string& at, const std::string& name) {
         return done(OpenOwnDirAt(holder, name, 0755, at + "/" + name));
       }},
      {"OpenDirAt making a folder",
       [&](int holder, const std::string& at, const std::string& name) {
         return done(OpenDirAt(holder, name, 0700, at + "/" + name));
       }},
      {"OpenOwnDirAt entering one there", [&](int holder, const std::string& at,
                                              const std::string&) { return done(OpenOwnDirAt(holder, "E", 0, at + "/E")); }},
      {"a writer's walk",
       [&](int, const std::string& at, const std::string& name) {
         return done(OpenDirPath(at + "/" + name, DirWalk{.create_mode = 0755, .follow = {}}));
       }},
      {"a writer's walk to the folder itself",
       [&](int, const std::string& at, const std::string&) {
         return done(OpenDirPath(at, DirWalk{.create_mode = 0755, .follow = {}}));
       }},
      {"the folder a writer that works by path writes into",
       [&](int, const std::string& at, const std::string& name) {
         return RefuseOthersFolderByPathAt(at + "/" + name + "/deeper");
       }},
  };
  struct View {
    const char* name;
    uid_t source_owner;  // of the source tree's folders
    std::function<Result<testkit::Mount>(const std::string& source, const std::string& seen)> mount;
    std::optional<uid_t> started_by;  // the user_id the kernel must record; nullopt: root's
    bool refused;
  };
  const View views[] = {
      {"bindfs that uid 1001 started, passing root's 0755 folders through as they are", 0,
       [](const std::string& source, const std::string& seen) {
         return testkit::MountBindfsStartedBy(kAlice, source, seen);
       },
       kAlice, true},
      {"bindfs -u root that uid 1001 started over her own tree", kAlice,
       [](const std::string& source, const std::string& seen) {
         return testkit::MountBindfsStartedBy(kAlice, source, seen, "nosuid,force-user=root,force-group=root");
       },
       kAlice, true},
      {"bindfs that root started over root's folders", 0,
       [](const std::string& source, const std::string& seen) { return testkit::MountBindfs(source, seen); },
       std::nullopt, false},
  };
  std::string skipped;
  int n = 0;
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const std::string source = w + "/source" + std::to_string(++n), seen = w + "/view" + std::to_string(n);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::chown(source.c_str(), view.source_owner, view.source_owner), 0);
    auto mounted = view.mount(source, seen);
    if (!mounted) {
      skipped += Sprintf("; %s: %s", view.name, mounted.error().message());
      continue;
    }
    mounts.push_back(std::move(*mounted));
    if (view.started_by && testkit::FuseStarterOf(seen) != view.started_by) {
      skipped += Sprintf("; %s: the kernel did not record uid %d as the mount's user", view.name, *view.started_by);
      continue;
    }
    const std::string at = seen + "/home";
    ASSERT_TRUE(MkdirAll(at + "/E", 0755));
    if (view.source_owner != 0) {
      ASSERT_EQ(::chown((source + "/home").c_str(), view.source_owner, view.source_owner), 0);
      ASSERT_EQ(::chown((source + "/home/E").c_str(), view.source_owner, view.source_owner), 0);
    }
    auto holder = File::OpenFile(at, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder) << holder.error().message();
    int k = 0;
    for (const Place& place : places) {
      SCOPED_TRACE(place.name);
      const std::string name = "D" + std::to_string(++k);
      auto got = place.reach(holder->fd(), at, name);
      if (!view.refused) {
        EXPECT_TRUE(got) << got.error().message();
        continue;
      }
      if (got) {
        ADD_FAILURE() << "let through; the folder now holds: " << ::testing::PrintToString(testkit::NamesIn(at));
        continue;
      }
      EXPECT_TRUE(got.error().Is(ErrOthersFuseMount)) << got.error().message();
      EXPECT_THAT(testkit::WithoutUserNames(got.error().message()),
                  ::testing::HasSubstr(" is on " + seen + ", a FUSE mount that uid 1001 started: its daemon decides "
                                                          "what every name there leads to"));
      EXPECT_EQ(testkit::NamesIn(source + "/home"), std::vector<std::string>{"E"}) << "made something there";
    }
  }

  // Her own restore into her own folder on her own bindfs: she runs it (a
  // child that is uid 1001 only).
  const std::string her_source = w + "/her-source", her_view = w + "/her-view";
  ASSERT_EQ(::mkdir(her_source.c_str(), 0755), 0);
  ASSERT_EQ(::chown(her_source.c_str(), kAlice, kAlice), 0);
  // What she makes there shows as hers, as with a daemon that runs as her
  // (this one makes files as root, its effective user).
  auto her_mount =
      testkit::MountBindfsStartedBy(kAlice, her_source, her_view, "nosuid,force-user=1001,force-group=1001");
  if (her_mount) mounts.push_back(std::move(*her_mount));
  if (!her_mount) {
    skipped += "; her own bindfs: " + her_mount.error().message();
  } else if (testkit::FuseStarterOf(her_view) != kAlice) {
    skipped += "; her own bindfs: the kernel did not record uid 1001 as the mount's user";
  } else {
    ASSERT_TRUE(MkdirAll(her_source + "/home/E", 0755));
    ASSERT_EQ(::chown((her_source + "/home").c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::chown((her_source + "/home/E").c_str(), kAlice, kAlice), 0);
    const std::string at = her_view + "/home";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kAlice) != 0 || ::setuid(kAlice) != 0) ::_exit(100);
      const int holder = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (holder < 0) ::_exit(101);
      int k = 0;
      for (const Place& place : places) {
        ++k;
        if (!place.reach(holder, at, "D" + std::to_string(k))) ::_exit(k);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int failed = WEXITSTATUS(status);
    EXPECT_EQ(failed, 0) << "her own restore refused at "
                         << (failed > 0 && failed <= static_cast<int>(std::size(places)) ? places[failed - 1].name
                                                                                           : "her folder");
    EXPECT_EQ(testkit::NamesIn(her_source + "/home"),
              (std::vector<std::string>{"D1", "D2", "D4", "E"}));
  }
  if (!skipped.empty()) GTEST_SKIP() << "the rest passed; cannot show" << skipped.substr(1);
}

// The owner probe is made where the owner of its folder may rename what
// the folder holds. Something renames it away the moment it is opened (a
// permission event holds the opener, so the rename always comes first): a
// probe without a name (O_TMPFILE) has nothing to rename, and a named one,
// where the file system has no files without a name, is hers before its
// name goes. No file of root's is left in her folder either way.
TEST(OpenOwnDirAtTest, TheOwnerProbeLeavesNoFileOfRootsInHerFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch opens and to make folders as another user";
  testkit::TempDir tmp;
  const std::string w = ResolveExistingPrefix(tmp.path());
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "a probe with a name" : "a probe as the file system allows");
    const std::string home = w + (named ? "/home-named" : "/home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kAlice, kAlice), 0);
    auto holder = File::OpenFile(home, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder) << holder.error().message();
    // Every open of a file in her folder waits for the renamer's word.
    const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "the kernel refuses fanotify: " << std::strerror(errno);
    File watch_file(watch, "fanotify");
    if (::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, home.c_str()) != 0) {
      GTEST_SKIP() << "the kernel refuses permission events: " << std::strerror(errno);
    }
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    int renamed = 0;
    std::thread renamer([&] {
      for (;;) {
        pollfd fds[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if ((fds[0].revents & POLLIN) == 0) return;
        alignas(fanotify_event_metadata) char buf[4096];
        const ssize_t len = ::read(watch, buf, sizeof buf);
        auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (ssize_t left = len; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
          if (ev->fd < 0) continue;
          char path[4096] = {};
          const std::string proc = "/proc/self/fd/" + std::to_string(ev->fd);
          if (::readlink(proc.c_str(), path, sizeof path - 1) > 0) {
            const std::string name = BaseName(path);
            if (name.rfind(".corvid-owner-", 0) == 0) {
              testkit::MakingAs as(kAlice);
              if (::renameat(holder->fd(), name.c_str(), holder->fd(), ("kept" + std::to_string(renamed)).c_str()) ==
                  0) {
                ++renamed;
              }
            }
          }
          fanotify_response allow{ev->fd, FAN_ALLOW};
          (void)!::write(watch, &allow, sizeof allow);
          ::close(ev->fd);
        }
      }
    });
    SetProbeWithNameForTesting(named);
    // She puts a folder of hers in place of the one made, so the probe runs.
    SetDirMadeForTesting([](int dir, const std::string& name) { testkit::SwapInFolderOf(kAlice, dir, name); });
    auto got = OpenOwnDirAt(holder->fd(), "D", 0755, home + "/D");
    SetDirMadeForTesting(nullptr);
    SetProbeWithNameForTesting(false);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    renamer.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ASSERT_FALSE(got) << "entered her folder";
    EXPECT_TRUE(got.error().Is(ErrForeignFolder)) << got.error().message();
    for (const std::string& name : testkit::NamesIn(home)) {
      struct stat st {};
      ASSERT_EQ(::fstatat(holder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
      if (S_ISDIR(st.st_mode)) continue;  // her D, and the one she moved away
      EXPECT_NE(st.st_uid, 0u) << "root's file " << name << " stays in her folder";
    }
    if (!named) {
      EXPECT_EQ(renamed, 0) << "the probe had a name";
    }
  }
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
