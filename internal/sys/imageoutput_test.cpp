#include "sys/imageoutput.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "testing/drain.h"
#include "testing/exits.h"
#include "testing/immutable_folder.h"
#include "testing/fileinfo.h"
#include "testing/loopdev/loopdev.h"
#include "testing/noise.h"
#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::sys {
namespace {

std::string Read(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

// The process's file-creation mask (read while no other thread makes
// files).
mode_t creationMask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A name the program makes is only ever given to a new file of its own,
// or to a file there that is its own to write: whatever else stands at it
// is replaced, and what that led to stays as it was.
TEST(ImageOutputIn, WhatStandsAtTheNameIsReplacedUnlessItIsOursToWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant device nodes and files of other users";
  testkit::TempDir tmp;
  const std::string victim = tmp.Join("victim");
  ASSERT_TRUE(WriteFile(victim, "not for the image"));
  const std::string setuid_program = tmp.Join("setuid");
  ASSERT_TRUE(WriteFile(setuid_program, "a program"));
  ASSERT_EQ(::chmod(setuid_program.c_str(), 04755), 0);
  const mode_t new_mode = 0666 & ~creationMask();
  const std::string comm = Read("/proc/self/comm");
  struct Case {
    std::string name;
    bool shared;  // the folder: sticky, everyone may write
    std::function<bool(const std::string&)> plant;
    bool in_place;           // else a new file takes the name
    uid_t owner;             // of the file afterwards
    uid_t folder_owner = 0;  // another user may write a folder of theirs
    mode_t mode = 0;         // of the file afterwards, where it is checked
  } cases[] = {
      {"nothing", true, [](const std::string&) { return true; }, false, 0},
      {"link to a file", false, [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; },
       false, 0},
      {"dangling link", true,
       [&](const std::string& p) { return ::symlink(tmp.Join("made").c_str(), p.c_str()) == 0; },
       false, 0},
      {"link into /proc", true, [](const std::string& p) { return ::symlink("/proc/self/comm", p.c_str()) == 0; },
       false, 0},
      {"FIFO", true, [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, false, 0},
      {"device node", true, [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
       false, 0},
      {"hard link", true, [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; },
       false, 0},
      {"file of another user", true,
       [](const std::string& p) { return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0; },
       false, 0},
      // Only root could have put it there: it keeps its owner, as an
      // operator's own file does.
      {"file of another user in a folder only root writes", false,
       [](const std::string& p) { return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0; },
       false, 4321},
      // Its owner may write the folder as well as the file: the new file is
      // theirs, as the old one was, with its group and mode.
      {"file of another user in a folder that user owns", false,
       [](const std::string& p) {
         return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0 &&
                ::chmod(p.c_str(), 0604) == 0;
       },
       false, 4321, 4321, 0604},
      {"file of the folder's owner, in a sticky folder everyone may write", true,
       [](const std::string& p) {
         return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0 &&
                ::chmod(p.c_str(), 0604) == 0;
       },
       false, 4321, 4321, 0604},
      {"a file of our own with another name, in a folder only root writes", false,
       [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; }, true, 0},
      // A replacement keeps no set-user-ID, set-group-ID or sticky bit, as
      // the kernel drops them where another writes a file or it changes
      // hands.
      {"a set-user-ID file of another user in a folder only root writes", false,
       [](const std::string& p) {
         return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0 &&
                ::chmod(p.c_str(), 04755) == 0;
       },
       false, 4321, 0, 0755},
      {"a set-group-ID, sticky file of the folder's owner, in a sticky folder everyone may write", true,
       [](const std::string& p) {
         return WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0 &&
                ::chmod(p.c_str(), 03604) == 0;
       },
       false, 4321, 4321, 03604 & 0777},
      // Another name of a set-user-ID program of ours, which anyone who may
      // write the folder may have made: a new file of our own, with the
      // mode a new file gets, whoever owns the folder.
      {"a hard link to a set-user-ID file of ours, in a sticky folder of ours everyone may write", true,
       [&](const std::string& p) { return ::link(setuid_program.c_str(), p.c_str()) == 0; }, false, 0, 0, new_mode},
      {"a hard link to a set-user-ID file of ours, in a sticky folder of another user", true,
       [&](const std::string& p) { return ::link(setuid_program.c_str(), p.c_str()) == 0; }, false, 0, 4321,
       new_mode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join(c.name);
    ASSERT_TRUE(MkdirAll(dir, 0755));
    if (c.shared) {
      ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_TRUE(c.plant(dir + "/disk.vhd"));
    auto folder = File::OpenFile(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    auto out = ImageOutput::OpenIn(*folder, dir, "disk.vhd", {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->in_place() != ImageOutput::InPlace::kNo, c.in_place);
    EXPECT_EQ(out->path(), dir + "/disk.vhd");
    ASSERT_TRUE(out->Write("the image"));
    // (What stands there may be a FIFO still: not opened to read.)
    EXPECT_EQ(ReadFileNoFollow(dir + "/disk.vhd").value_or("").rfind("the image", 0) == 0, c.in_place)
        << "whether the name shows the image before Commit";
    ASSERT_TRUE(out->Commit());
    EXPECT_EQ(Read(dir + "/disk.vhd"), "the image");
    const struct stat st = Lstat(dir + "/disk.vhd");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, c.owner);
    if (c.mode != 0) {
      EXPECT_EQ(st.st_gid, c.owner);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    }
    if (c.in_place) {
      EXPECT_EQ(Read(victim), "the image") << "every name shows the image";
      ASSERT_TRUE(WriteFile(victim, "not for the image"));
    } else {
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(Read(victim), "not for the image");
    }
    EXPECT_FALSE(PathExists(tmp.Join("made")));
    EXPECT_EQ(Read("/proc/self/comm"), comm);
    EXPECT_EQ(ReadDir(dir)->size(), 1u) << "a temporary file stayed";
  }
  EXPECT_EQ(Lstat(setuid_program).st_mode & 07777, 04755u);
  EXPECT_EQ(Read(setuid_program), "a program");
  // A folder there can hold no image; one name only.
  ASSERT_TRUE(MkdirAll(tmp.Join("f/disk.vhd"), 0755));
  auto folder = File::OpenFile(tmp.Join("f"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto refused = ImageOutput::OpenIn(*folder, tmp.Join("f"), "disk.vhd", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotFileOrDevice)) << refused.error().message();
  for (const std::string bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(ImageOutput::OpenIn(*folder, tmp.Join("f"), bad, {}));
}

// A descriptor named through /proc/self/fd or /dev/fd (a shell's >(…), or
// /dev/stdout) is written as a stream: a pipe and a socket too, which have
// no path of their own.
TEST(ImageOutputNamed, DescriptorsArePipesAndSocketsToStreamInto) {
  struct Case {
    std::string name;
    std::function<std::pair<int, int>()> make;
    std::string prefix;
  } cases[] = {
      {"pipe by /proc/self/fd",
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         return std::make_pair(p[0], p[1]);
       },
       "/proc/self/fd/"},
      {"pipe by /dev/fd",
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         return std::make_pair(p[0], p[1]);
       },
       "/dev/fd/"},
      {"socket",
       [] {
         int s[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         return std::make_pair(s[0], s[1]);
       },
       "/proc/self/fd/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reader, writer] = c.make();
    testkit::Drain drain(reader);
    {
      auto out = ImageOutput::OpenNamed(c.prefix + std::to_string(writer), {});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kNo);
      ASSERT_TRUE(out->Write(std::string(100000, 's')));
      ASSERT_TRUE(out->Commit());
    }
    ::close(writer);
    EXPECT_EQ(drain.Wait(), std::string(100000, 's'));
  }
}

// A file with several names is written in place, so each shows the image.
// An image that fits neither beside a file nor in its place is refused
// before anything is written (where it fits in place only, the file is
// written in place: AnImageThatCannotFitIsRefusedBeforeAnythingIsWritten).
TEST(ImageOutputNamed, HardLinksMeanInPlaceAndNoRoomForEvenOneCopyMeansNothingWritten) {
  testkit::TempDir tmp;
  const std::string a = tmp.Join("a.img"), b = tmp.Join("b.img"), big = tmp.Join("big.img");
  ASSERT_TRUE(WriteFile(a, "old and longer"));
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  ASSERT_TRUE(WriteFile(big, "old and longer"));

  auto out = ImageOutput::OpenNamed(a, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kHardLinks);
  ASSERT_TRUE(out->Write("new"));
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(Read(a), "new");
  EXPECT_EQ(Read(b), "new");

  if (!OverwritesInPlace(tmp.path())) {
    GTEST_SKIP() << "sizes are judged only where a file system is known to write over a file in place; the temporary "
                    "folder's is not";
  }
  auto refused = ImageOutput::OpenNamed(big, {.size = uint64_t{1} << 62});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoRoom)) << refused.error().message();
  EXPECT_EQ(Read(big), "old and longer");
  EXPECT_EQ(ReadDir(tmp.path())->size(), 3u) << "a temporary file stayed";
}

// Where the image's size was not known beforehand (or the room went
// meanwhile), a replacement that runs out of room names the file and says
// that two copies do not fit; the old file stays whole and no temporary is
// left.
TEST(ImageOutputNamed, AReplacementThatRunsOutOfRoomSaysTwoCopiesDoNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  testkit::TempDir tmp;
  auto small = testkit::Mount::Tmpfs(tmp.path(), 1u << 20);
  if (!small) GTEST_SKIP() << "no tmpfs here: " << small.error().message();
  const std::string path = tmp.Join("disk.img");
  const std::string old(600u << 10, 'o');
  ASSERT_TRUE(WriteFile(path, old));
  {
    auto out = ImageOutput::OpenNamed(path, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kNo);
    auto wrote = out->Write(std::string(600u << 10, 'n'));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(ErrnoOf(wrote.error()), ENOSPC);
    const std::string says = path + ": the new image does not fit beside the old one (two copies do not fit)";
    EXPECT_EQ(wrote.error().message().rfind(says, 0), 0u) << wrote.error().message();
  }
  EXPECT_TRUE(Read(path) == old) << "the old image was touched";
  EXPECT_EQ(ReadDir(tmp.path())->size(), 1u) << "a temporary file stayed";
}

// A file with several names, in a folder that anyone but us and root may
// write (its group or everyone, or another user who owns it), may be a
// link that user made to a file elsewhere (where the kernel's
// protected_hardlinks is off): it is replaced by a new file of our own,
// never written through, whether the program made the name or the
// operator named it. In a folder only root and we may write, every name
// shows the image. The new file gets the mode a new file gets, never the
// other name's (a private file's group, a set-user-ID program's bits).
TEST(ImageOutput, AFileWithSeveralNamesIsWrittenThroughOnlyWhereNoOtherUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testkit::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("kept"), 0700));
  const mode_t new_mode = 0666 & ~creationMask();
  // Stands for a private file, and for a set-user-ID program, of a system
  // folder.
  const std::string victim = tmp.Join("kept/shadow");
  struct Case {
    std::string name;
    bool named;  // the operator's path, else a name the program makes
    mode_t folder_mode;
    uid_t folder_owner;
    bool through;  // written in place, under every name
  } cases[] = {
      {"named, everyone may write (sticky)", true, 01777, 0, false},
      {"named, the group may write", true, 0775, 0, false},
      {"named, another user's folder", true, 0755, 4321, false},
      {"made, another user's folder", false, 0755, 4321, false},
      {"made, everyone may write (sticky)", false, 01777, 0, false},
      {"named, only root writes", true, 0755, 0, true},
      {"made, only root writes", false, 0755, 0, true},
  };
  for (const mode_t victim_mode : {mode_t{0600}, mode_t{04755}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (victim_mode == 0600 ? ", a private file" : ", a set-user-ID program"));
      ASSERT_TRUE(WriteFile(victim, "not for the image"));
      ASSERT_EQ(::chmod(victim.c_str(), victim_mode), 0);
      const std::string dir = tmp.Join(c.name), at = dir + "/disk.img";
      ASSERT_TRUE(MkdirAll(dir, 0755));
      ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
      ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
      auto folder = File::OpenFile(dir, O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(folder);
      auto out = c.named ? ImageOutput::OpenNamed(at, {}) : ImageOutput::OpenIn(*folder, dir, "disk.img", {});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), c.through ? ImageOutput::InPlace::kHardLinks : ImageOutput::InPlace::kNo);
      ASSERT_TRUE(out->Write("the image"));
      ASSERT_TRUE(out->Commit());
      EXPECT_EQ(Read(at), "the image");
      const struct stat st = Lstat(at);
      if (c.through) {
        EXPECT_EQ(Read(victim), "the image") << "every name shows the image";
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_mode & 07777, victim_mode & 0777) << "an image is no set-user-ID program: " << std::oct
                                                           << (st.st_mode & 07777);
      } else {
        EXPECT_EQ(Read(victim), "not for the image") << "written through a name someone else may have made";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u) << "a new file of our own";
        EXPECT_EQ(st.st_mode & 07777, new_mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(Lstat(victim).st_mode & 07777, victim_mode);
      }
      EXPECT_EQ(ReadDir(dir)->size(), 1u) << "a temporary file stayed";
      ASSERT_EQ(::unlink(at.c_str()), 0);
    }
  }
}

// Where the image's size is known and it cannot fit (the free space, plus
// the old file's blocks where the file is written in place), nothing is
// written: the output is refused at once, naming the file, the image's
// size and the room there is, and an old file stays as it was. Over a
// larger old file on a full file system the image is written in place.
TEST(ImageOutputNamed, AnImageThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  testkit::TempDir tmp;
  constexpr uint64_t kImage = 600u << 10;
  const std::string image(kImage, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> old;  // at the name before
    uint64_t left_free;              // by another user's file
    bool fits;
  } cases[] = {
      {"an 18-byte file", std::string(18, 'o'), 300u << 10, false},
      {"no file", std::nullopt, 300u << 10, false},
      {"a larger file on a full file system", std::string(700u << 10, 'o'), 0, true},
      {"a smaller file and room for the rest", std::string(400u << 10, 'o'), 300u << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join(c.name);
    ASSERT_TRUE(MkdirAll(dir, 0755));
    auto small = testkit::Mount::Tmpfs(dir, 2u << 20);
    if (!small) GTEST_SKIP() << "no tmpfs here: " << small.error().message();
    const std::string path = dir + "/disk.img", filler = dir + "/theirs";
    uint64_t old_blocks = 0;
    if (c.old) {
      ASSERT_TRUE(WriteFile(path, *c.old));
      old_blocks = static_cast<uint64_t>(Lstat(path).st_blocks) * 512;
    }
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    const uint64_t free_now = vfs.f_bfree * vfs.f_frsize;
    ASSERT_GE(free_now, c.left_free);
    ASSERT_TRUE(WriteFile(filler, std::string(free_now - c.left_free, 't')));
    ASSERT_EQ(::chown(filler.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    const uint64_t room = vfs.f_bfree * vfs.f_frsize + old_blocks;

    auto out = ImageOutput::OpenNamed(path, {.size = kImage});
    if (c.fits) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kNoRoom);
      ASSERT_TRUE(out->Write(image));
      ASSERT_TRUE(out->Commit());
      EXPECT_TRUE(Read(path) == image) << "the file holds " << Read(path).size() << " bytes";
    } else {
      ASSERT_FALSE(out) << "opened, not refused";
      EXPECT_TRUE(out.error().Is(ErrNoRoom)) << out.error().message();
      const std::string says = out.error().message();
      EXPECT_EQ(says.rfind(path + ": ", 0), 0u) << says;
      EXPECT_NE(says.find(std::to_string(kImage)), std::string::npos) << says;
      EXPECT_NE(says.find(std::to_string(room)), std::string::npos) << says;
      if (c.old) {
        EXPECT_TRUE(Read(path) == *c.old) << "the old file holds " << Read(path).size() << " bytes";
      } else {
        EXPECT_FALSE(PathExists(path));
      }
    }
    EXPECT_EQ(ReadDir(dir)->size(), c.old || c.fits ? 2u : 1u) << "a temporary file stayed";
  }
}

// A file named through a descriptor (/proc/self/fd/N, /dev/fd/N, what
// /dev/stdout is when the shell sent the output into a file) is written
// from its start and cut to the image on Commit, as its own name would
// be, however the descriptor was opened (for appending, for reading only,
// its offset moved on); the descriptor's own offset stays where it was.
// A device there is a device; a file of the kernel's is refused.
TEST(ImageOutputNamed, AFileNamedThroughADescriptorIsWrittenFromItsStartAndCut) {
  testkit::TempDir tmp;
  const std::string old(1u << 20, 'o');
  struct Case {
    std::string name;
    int flags;
    off_t offset;
    std::string prefix;
  } cases[] = {
      {"read and write", O_RDWR, 0, "/dev/fd/"},
      {"appending", O_WRONLY | O_APPEND, 0, "/proc/self/fd/"},
      {"read only", O_RDONLY, 0, "/dev/fd/"},
      {"moved on", O_WRONLY, 4096, "/proc/self/fd/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name);
    ASSERT_TRUE(WriteFile(path, old));
    ASSERT_EQ(::chmod(path.c_str(), 06755), 0);  // a program that runs with its owner's and group's rights
    const int fd = ::open(path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, c.offset, SEEK_SET), c.offset);
    {
      auto out = ImageOutput::OpenNamed(c.prefix + std::to_string(fd), {});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kDescriptor);
      ASSERT_TRUE(out->Write("the image"));
      ASSERT_TRUE(out->Commit());
    }
    const std::string got = Read(path);
    EXPECT_TRUE(got == "the image") << "the file holds " << got.size() << " bytes, starting \""
                                    << got.substr(0, 12) << "\"";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.offset) << "the descriptor's offset moved";
    EXPECT_EQ(Lstat(path).st_mode & 07777, 0755u) << "set-ID bits on the image: " << std::oct
                                                  << (Lstat(path).st_mode & 07777);
    ::close(fd);
  }

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  auto device = ImageOutput::OpenNamed("/proc/self/fd/" + std::to_string(null), {});
  ::close(null);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->Write("into nothing"));
  EXPECT_TRUE(device->Commit());

  // A file not ours to open, handed to us open for appending (sudo -u …
  // corvid-cli … /dev/stdout >> file): written through that descriptor,
  // from its start. Run as an ordinary user, in a child.
  if (::geteuid() == 0) {
    const std::string roots = tmp.Join("root's");
    ASSERT_TRUE(WriteFile(roots, old, 0644));
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    const int fd = ::open(roots.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      // As a user's own program is: its /proc/self is its own.
      if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(11);
      auto out = ImageOutput::OpenNamed("/dev/fd/" + std::to_string(fd), {});
      if (!out) ::_exit(20);
      if (!out->Write("the image") || !out->Commit()) ::_exit(21);
      ::_exit(0);
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string got = Read(roots);
    EXPECT_TRUE(got == "the image") << "the file holds " << got.size() << " bytes";
  }

  const std::string comm = Read("/proc/self/comm");
  const int kernel_fd = ::open("/proc/self/comm", O_RDWR | O_CLOEXEC);
  ASSERT_GE(kernel_fd, 0);
  auto kernel = ImageOutput::OpenNamed("/dev/fd/" + std::to_string(kernel_fd), {});
  ::close(kernel_fd);
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(kernel.error().Is(ErrKernelFile)) << kernel.error().message();
  EXPECT_EQ(Read("/proc/self/comm"), comm);
}

// An operator's path follows links as the kernel would, but not a link
// that another user put into a sticky folder that everyone may write; and
// no image goes into a file of the kernel's.
TEST(ImageOutputNamed, LinksOfOthersInSharedFoldersAndKernelFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  testkit::TempDir tmp;
  const std::string shared = tmp.Join("shared"), victim = tmp.Join("victim");
  ASSERT_TRUE(MkdirAll(shared, 0755));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(WriteFile(victim, "not for the image"));
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/theirs").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (shared + "/their-folder").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/their-folder").c_str(), 65534, 65534), 0);
  for (const std::string& path : {shared + "/theirs", shared + "/their-folder/victim"}) {
    SCOPED_TRACE(path);
    auto out = ImageOutput::OpenNamed(path, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrLinkNotFollowed)) << out.error().message();
  }
  EXPECT_EQ(Read(victim), "not for the image");

  // Our own link there is followed, and stays a link.
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/mine").c_str()), 0);
  auto mine = ImageOutput::OpenNamed(shared + "/mine", {});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(mine->Write("the image"));
  ASSERT_TRUE(mine->Commit());
  EXPECT_EQ(Read(victim), "the image");
  EXPECT_TRUE(S_ISLNK(Lstat(shared + "/mine").st_mode));

  const std::string comm = Read("/proc/self/comm");
  auto kernel = ImageOutput::OpenNamed("/proc/self/comm", {});
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(kernel.error().Is(ErrKernelFile)) << kernel.error().message();
  EXPECT_EQ(Read("/proc/self/comm"), comm);

  // What the path leads to is judged before anything is opened there.
  auto judged = ImageOutput::OpenNamed(shared + "/mine", {.accept = [&](const std::string& place) -> Result<void> {
                                         if (place == ResolveExistingPrefix(victim)) return Unexpected(Error("no"));
                                         return {};
                                       }});
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().message(), "no");
}

// A job of the agent holds the vault's lock while it opens its output, and
// nothing would end a wait there: no open waits, also when someone who may
// write the folder swaps a FIFO in at the name between the look and the
// open. Each open ends at once, with the file there written in place (it
// has two names) or refused.
TEST(ImageOutputNamed, NoOpenWaitsForAFIFOSwappedInAfterTheLook) {
  testkit::TempDir tmp;
  const std::string out = tmp.Join("disk.img"), other = tmp.Join("other.img"), swap = tmp.Join("swap");
  ASSERT_TRUE(WriteFile(other, "the old image"));
  // The FIFOs keep names of their own, so that an open hung on one can be
  // freed and the hang reported.
  std::vector<std::string> fifos;
  for (int i = 0; i < 4; ++i) {
    fifos.push_back(tmp.Join("fifo" + std::to_string(i)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  ASSERT_EQ(::link(other.c_str(), out.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (size_t i = 0; !stop; ++i) {
      if (::link(fifos[i % fifos.size()].c_str(), swap.c_str()) != 0 || ::rename(swap.c_str(), out.c_str()) != 0 ||
          ::link(other.c_str(), swap.c_str()) != 0 || ::rename(swap.c_str(), out.c_str()) != 0) {
        ADD_FAILURE() << "swap: " << std::strerror(errno);
        return;
      }
    }
  });
  int opened = 0, refused = 0;
  const bool ended = testkit::EndsWithin(std::chrono::seconds(30), fifos, [&] {
    for (int i = 0; i < 3000; ++i) {
      auto f = ImageOutput::OpenNamed(out, {});
      if (!f) {
        ++refused;
        EXPECT_TRUE(f.error().Is(ErrNoReader) || ErrnoOf(f.error()) == EAGAIN) << f.error().message();
        continue;
      }
      ++opened;
      // In place, or replaced where the look caught the file as the
      // rename took its second name.
      struct stat st {};
      ASSERT_EQ(::fstat(f->file().fd(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "a FIFO taken for the file";
    }
  });
  stop = true;
  swapper.join();
  EXPECT_TRUE(ended) << "an open waited for a reader of a FIFO swapped in at the name";
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(Read(other), "the old image");
}

// The console's own outputs: with its context, a FIFO that nobody reads
// yet is waited for (announced first) as a plain open would wait, until a
// reader comes or the context ends; the wait leaves no reader behind.
TEST(ImageOutputNamed, WithAContextAFIFOIsWaitedForUntilAReaderComesOrTheContextEnds) {
  testkit::TempDir tmp;
  const std::string fifo = tmp.Join("fifo"), link = tmp.Join("to-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", link.c_str()), 0);
  for (const std::string& path : {fifo, link}) {
    for (const bool reader_comes : {true, false}) {
      SCOPED_TRACE(path + (reader_comes ? ": a reader comes" : ": the context ends"));
      CancellableContext cc = WithCancel(Context::Background());
      std::promise<void> waiting;
      std::unique_ptr<testkit::Drain> drain;
      // Once the wait is announced, from another thread: a reader, or the
      // context's end.
      std::thread other([&] {
        waiting.get_future().wait();
        if (reader_comes) {
          drain = std::make_unique<testkit::Drain>(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        } else {
          cc.cancel();
        }
      });
      int announced = 0;
      auto out = ImageOutput::OpenNamed(path, {.ctx = &cc.ctx, .waiting_for_reader = [&] {
                                                 if (announced++ == 0) waiting.set_value();
                                               }});
      if (announced == 0) waiting.set_value();
      other.join();
      EXPECT_EQ(announced, 1) << "the open did not wait for a reader";
      if (drain && !out) {
        // Never opened: a writer that comes and goes ends the reader.
        const int nudge = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (nudge >= 0) ::close(nudge);
      }
      if (reader_comes) {
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->Write(std::string(300000, 'i')));
        ASSERT_TRUE(out->Commit());
        EXPECT_EQ(drain->Wait(), std::string(300000, 'i'));
        drain.reset();
      } else {
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().Is(ErrCancelled)) << out.error().message();
      }
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_EQ(writer, -1) << "a reader stayed behind";
      if (writer >= 0) ::close(writer);
    }
  }
  // Without a context (a job of the agent) it is refused at once.
  auto job = ImageOutput::OpenNamed(fifo, {});
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(ErrNoReader)) << job.error().message();
}

// A stream whose reader stops reading holds a write until the console's
// context ends, and no longer; a descriptor shared with the shell is never
// made non-blocking (nor blocking) for it.
TEST(ImageOutputNamed, AWriteThatWaitsForTheReaderEndsWithTheContext) {
  testkit::TempDir tmp;
  struct Ends {
    int reader = -1;
    int shared = -1;  // the shell's descriptor, when the output is one
    std::string path;
  };
  struct Case {
    std::string name;
    std::function<Ends()> make;
  } cases[] = {
      {"pipe by /proc/self/fd",
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         return Ends{p[0], p[1], "/proc/self/fd/" + std::to_string(p[1])};
       }},
      {"pipe left non-blocking",
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
         return Ends{p[0], p[1], "/dev/fd/" + std::to_string(p[1])};
       }},
      {"socket",
       [] {
         int s[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         return Ends{s[0], s[1], "/proc/self/fd/" + std::to_string(s[1])};
       }},
      {"FIFO",
       [&] {
         const std::string fifo = tmp.Join("fifo");
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return Ends{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1, fifo};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ends ends = c.make();
    ASSERT_GE(ends.reader, 0);
    const int shared_flags = ends.shared >= 0 ? ::fcntl(ends.shared, F_GETFL) : 0;
    CancellableContext cc = WithCancel(Context::Background());
    auto out = ImageOutput::OpenNamed(ends.path, {.ctx = &cc.ctx});
    ASSERT_TRUE(out) << out.error().message();
    Result<void> wrote;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread writer([&] {
      wrote = out->Write(std::string(8u << 20, 'w'));
      done.set_value();
    });
    // The first bytes arrived: the write is under way, and the reader
    // takes no more.
    pollfd p{ends.reader, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1);
    cc.cancel();
    const bool in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the write went on waiting for the reader";
    if (!in_time) {
      // Taken to its end, so that the writer ends and the next case runs.
      testkit::Drain freed(ends.reader);
      writer.join();
      (void)out->Commit();
      if (ends.shared >= 0) ::close(ends.shared);
      continue;
    }
    writer.join();
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().Is(ErrCancelled)) << wrote.error().message();
    if (ends.shared >= 0) {
      EXPECT_EQ(::fcntl(ends.shared, F_GETFL), shared_flags);
      ::close(ends.shared);
    }
    ::close(ends.reader);
  }
}

// A FIFO or a file that another user put into a sticky folder that
// everyone or its group may write, at a path the operator named: that user
// would read (or hold) the image, so nothing is opened there, in a job as
// in the console, as the kernel's protected_fifos and protected_regular
// would have it. What is ours or the folder owner's there, and what is in
// a folder only root may write, stays an output.
TEST(ImageOutputNamed, AFIFOOrFileOfAnotherUserInASharedStickyFolderIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give FIFOs and files to other users";
  testkit::TempDir tmp;
  struct Case {
    std::string name;
    mode_t folder_mode;
    uid_t folder_owner;
    bool fifo;  // else a regular file
    uid_t owner;
    bool refused;
  } cases[] = {
      {"another user's FIFO, everyone may write", 01777, 0, true, 65534, true},
      {"another user's FIFO, the group may write", 01770, 0, true, 65534, true},
      {"another user's file, everyone may write", 01777, 0, false, 65534, true},
      {"another user's file, the group may write", 01770, 0, false, 65534, true},
      {"the folder owner's FIFO", 01777, 65534, true, 65534, false},
      {"the folder owner's file", 01777, 65534, false, 65534, false},
      {"our own FIFO", 01777, 65534, true, 0, false},
      {"another user's FIFO, not sticky", 0755, 0, true, 65534, false},
  };
  for (const bool job : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (job ? " (a job)" : " (the console)"));
      const std::string dir = tmp.Join(c.name + (job ? " job" : " console")), at = dir + "/r.img";
      ASSERT_TRUE(MkdirAll(dir, 0755));
      ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
      std::unique_ptr<testkit::Drain> reader;
      if (c.fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        reader = std::make_unique<testkit::Drain>(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      } else {
        ASSERT_TRUE(WriteFile(at, "theirs"));
      }
      ASSERT_EQ(::chown(at.c_str(), c.owner, c.owner), 0);
      CancellableContext cc = WithCancel(Context::Background());
      {
        auto out = ImageOutput::OpenNamed(at, {.ctx = job ? nullptr : &cc.ctx});
        if (c.refused) {
          ASSERT_FALSE(out) << "opened, not refused";
          EXPECT_TRUE(out.error().Is(ErrOthersObject)) << out.error().message();
          EXPECT_EQ(out.error().message().rfind(at + " is a " + (c.fifo ? "FIFO" : "file") + " of user 65534, ", 0),
                    0u)
              << out.error().message();
        } else {
          ASSERT_TRUE(out) << out.error().message();
          ASSERT_TRUE(out->Write("the image"));
          ASSERT_TRUE(out->Commit());
        }
      }
      const std::string want = c.refused ? (c.fifo ? "" : "theirs") : "the image";
      if (c.fifo) {
        // A writer that comes and goes ends the reader (ours, when the
        // output was refused).
        const int nudge = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (nudge >= 0) ::close(nudge);
        EXPECT_EQ(reader->Wait(), want);
      } else {
        EXPECT_EQ(Read(at), want);
        EXPECT_EQ(Lstat(at).st_uid, c.owner);
      }
    }
  }
}

// The console's wait for a FIFO's reader ends with its context also where
// the operator may only write the FIFO (another user's, mode 0622): no
// opening it for reading is needed, nor allowed. Run as an ordinary user,
// in a child, whose wait the context's deadline ends.
TEST(ImageOutputNamed, AWaitForTheReaderOfAFIFOWeMayOnlyWriteEndsWithTheContext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  testkit::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0622), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0622), 0);
  ASSERT_EQ(::chown(fifo.c_str(), 4321, 4321), 0);
  int report[2] = {-1, -1};
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(11);
    if (::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0) ::_exit(12);  // may not read it
    CancellableContext cc = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    bool waited = false;
    auto out = ImageOutput::OpenNamed(fifo, {.ctx = &cc.ctx, .waiting_for_reader = [&] { waited = true; }});
    const std::string said = !waited ? "did not wait" : out ? "opened" : out.error().message();
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // Hung: a reader of the test's frees it, and the hang is reported.
  const bool ended = testkit::ExitsWithin(pid, std::chrono::seconds(30));
  if (!ended) {
    const int freeing = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (freeing >= 0) ::close(freeing);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(ended) << "the wait went on after the context ended";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char buf[256];
  const ssize_t n = ::read(report[0], buf, sizeof buf);
  ::close(report[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), ErrDeadlineExceeded.message());
}

// The console's own open of a FIFO is its own open file description: it is
// written without blocking (a write takes what fits, only a full FIFO
// waits), as fast as a pipe. A job's is a plain blocking one.
TEST(ImageOutputNamed, TheConsolesOwnFIFOIsWrittenWithoutBlocking) {
  testkit::TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "the console" : "a job");
    testkit::Drain drain(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    CancellableContext cc = WithCancel(Context::Background());
    {
      auto out = ImageOutput::OpenNamed(fifo, {.ctx = console ? &cc.ctx : nullptr});
      ASSERT_TRUE(out) << out.error().message();
      const int flags = ::fcntl(out->file().fd(), F_GETFL);
      EXPECT_EQ((flags & O_NONBLOCK) != 0, console);
      ASSERT_TRUE(out->Write(std::string(3u << 20, 'f')));
      ASSERT_TRUE(out->Commit());
    }
    EXPECT_TRUE(drain.Wait() == std::string(3u << 20, 'f'));
  }
}

// Where the file system is not known to overwrite a file's blocks in place
// (btrfs with compress=zstd, as NAS appliances and Proxmox VE hosts mount
// theirs; overlayfs over it, as containers on such hosts have it) the
// image's raw size says nothing of the room it takes: a new file, or a new
// file beside an old one, is never refused by size, so a thin image larger
// than the free space is written whole. Where the file system fills, the
// new file goes, the old one stays as it was, and the error says both.
TEST(ImageOutputNamed, WhereTheFileSystemMayNotOverwriteInPlaceNoNewFileIsRefusedBySize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "overlayfs over btrfs" : "btrfs");
    testkit::TempDir tmp;
    const std::string under = tmp.Join("btrfs");
    ASSERT_TRUE(MkdirAll(under, 0755));
    auto btrfs = testkit::Btrfs::Mount(tmp.Join("btrfs.img"), 300u << 20, under, "compress=zstd");
    if (!btrfs) GTEST_SKIP() << "cannot mount btrfs here: " << btrfs.error().message();
    std::string mnt = under;
    std::optional<testkit::Mount> overlaid;  // unmounted before the btrfs
    if (overlay) {
      mnt = tmp.Join("mnt");
      ASSERT_TRUE(MkdirAll(mnt, 0755));
      auto o = testkit::Mount::Overlay(under + "/lower", under + "/upper", under + "/work", mnt);
      if (!o) GTEST_SKIP() << "cannot mount overlayfs here: " << o.error().message();
      overlaid.emplace(std::move(*o));
    }
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t free_bytes = vfs.f_bfree * vfs.f_frsize;
    // 4 MiB of data, zeros after it, as a thin VM disk.
    constexpr uint64_t kThin = 512u << 20;
    ASSERT_GT(kThin, free_bytes);
    const std::string data = testkit::Lines(4u << 20, 7);
    const std::string zeros(4u << 20, '\0');
    for (const bool old : {false, true}) {
      SCOPED_TRACE(old ? "over an old file" : "a new file");
      const std::string path = mnt + "/thin.img";
      if (old) {
        ASSERT_TRUE(WriteFile(path, "the old image"));
      }
      auto out = ImageOutput::OpenNamed(path, {.size = kThin});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kNo);
      ASSERT_TRUE(out->Write(data));
      for (uint64_t at = data.size(); at < kThin; at += zeros.size()) ASSERT_TRUE(out->Write(zeros));
      ASSERT_TRUE(out->Commit());
      auto f = File::OpenFile(path, O_RDONLY);
      ASSERT_TRUE(f);
      struct stat st {};
      ASSERT_EQ(::fstat(f->fd(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), kThin);
      std::string head(data.size(), '\0');
      ASSERT_EQ(::pread(f->fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      EXPECT_TRUE(head == data);
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }

    // Full: an image of data that does not compress, over an old file.
    const std::string path = mnt + "/full.img", old = testkit::Noise(8u << 20, 3);
    ASSERT_TRUE(WriteFile(path, old));
    ::sync();
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t image = vfs.f_bavail * vfs.f_frsize + (64u << 20);
    Result<void> r;
    {
      auto out = ImageOutput::OpenNamed(path, {.size = image});
      ASSERT_TRUE(out) << "refused by size: " << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kNo);
      for (uint64_t at = 0; r && at < image; at += 4u << 20) r = out->Write(testkit::Noise(4u << 20, at));
      if (r) r = out->Commit();
    }
    ASSERT_FALSE(r) << "more than the file system holds was written";
    EXPECT_EQ(ErrnoOf(r.error()), ENOSPC) << r.error().message();
    const std::string says = r.error().message();
    EXPECT_EQ(says.rfind(path + ": the image does not fit", 0), 0u) << says;
    EXPECT_NE(says.find("the old file stays as it was"), std::string::npos) << says;
    EXPECT_TRUE(Read(path) == old) << "the old file holds " << Read(path).size() << " bytes";
    EXPECT_EQ(ReadDir(mnt)->size(), 1u) << "a temporary file stayed";
  }
}

// There, writing over a file takes new blocks while it runs and frees the
// old ones only after (a snapshot may keep them for good): a file that
// must be written in place (several names in a folder only root may
// write, named only through a descriptor, in a folder where no new file
// can be made) is refused before anything is written where the image's
// raw size is above the free space (its own blocks do not count), and
// stays whole under every name; one that fits is written, and a file that
// holds nothing has nothing to lose: it is not refused by size.
TEST(ImageOutputNamed, WhereTheFileSystemMayNotOverwriteInPlaceAFileWrittenInPlaceStaysWholeUnlessTheImageFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  testkit::TempDir tmp;
  const std::string mnt = tmp.Join("mnt");
  ASSERT_TRUE(MkdirAll(mnt, 0755));
  auto btrfs = testkit::Btrfs::Mount(tmp.Join("btrfs.img"), 300u << 20, mnt, "compress=zstd");
  if (!btrfs) GTEST_SKIP() << "cannot mount btrfs here: " << btrfs.error().message();
  const std::string dir = mnt + "/private";
  ASSERT_TRUE(MkdirAll(dir, 0700));
  const std::string old = testkit::Noise(64u << 20, 11), fitting = testkit::Noise(8u << 20, 12);
  // A thin image above the free space: 4 MiB of data, zeros after it.
  constexpr uint64_t kThin = 512u << 20;
  const std::string data = testkit::Lines(4u << 20, 13);
  const std::string zeros(4u << 20, '\0');
  using InPlace = ImageOutput::InPlace;
  struct Case {
    std::string name;
    InPlace why;
    bool empty;  // the old file holds nothing (as the shell's `> file` leaves it)
    bool fits;   // else the image is above the free space, not above it and the old file's blocks
  } cases[] = {
      {"two names, the image does not fit", InPlace::kHardLinks, false, false},
      {"two names, the image fits", InPlace::kHardLinks, false, true},
      {"two names, holding nothing", InPlace::kHardLinks, true, false},
      {"through a descriptor, the image does not fit", InPlace::kDescriptor, false, false},
      {"through a descriptor, the image fits", InPlace::kDescriptor, false, true},
      {"through a descriptor, holding nothing", InPlace::kDescriptor, true, false},
      {"no new file can be made, the image does not fit", InPlace::kNoNewFile, false, false},
      {"no new file can be made, the image fits", InPlace::kNoNewFile, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_TRUE(WriteFile(path, c.empty ? "" : old));
    if (c.why == InPlace::kHardLinks) {
      ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    }
    ::sync();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t free_bytes = vfs.f_bfree * vfs.f_frsize;
    ASSERT_GT(kThin, free_bytes);
    const uint64_t size = c.empty ? kThin : c.fits ? fitting.size() : free_bytes + (32u << 20);
    const bool refused = !c.empty && !c.fits;
    const int fd = c.why == InPlace::kDescriptor ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    const std::string named = fd >= 0 ? "/dev/fd/" + std::to_string(fd) : path;
    {
      std::optional<testkit::ImmutableFolder> frozen;
      if (c.why == InPlace::kNoNewFile) {
        frozen.emplace(dir);
        if (!frozen->set()) GTEST_SKIP() << "cannot make a folder immutable here: " << frozen->why();
      }
      auto out = ImageOutput::OpenNamed(named, {.size = size});
      if (refused) {
        ASSERT_FALSE(out) << "opened, not refused";
        EXPECT_TRUE(out.error().Is(ErrNoRoom)) << out.error().message();
        const std::string says = out.error().message();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(says, m, std::regex(": the image has " + std::to_string(size) +
                                                          " bytes, there is room for ([0-9]+)")))
            << says;
        EXPECT_LT(std::stoull(m[1]), size) << says;
        EXPECT_NE(says.find("the old file stays as it was"), std::string::npos) << says;
      } else {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->in_place(), c.why);
        if (c.empty) {
          ASSERT_TRUE(out->Write(data));
          for (uint64_t at = data.size(); at < kThin; at += zeros.size()) ASSERT_TRUE(out->Write(zeros));
        } else {
          ASSERT_TRUE(out->Write(fitting));
        }
        ASSERT_TRUE(out->Commit());
      }
    }
    if (fd >= 0) ::close(fd);
    for (const std::string& name : {path, other}) {
      if (name == other && c.why != InPlace::kHardLinks) continue;
      SCOPED_TRACE(name);
      if (c.empty) {
        EXPECT_EQ(static_cast<uint64_t>(Lstat(name).st_size), kThin);
        auto f = File::OpenFile(name, O_RDONLY);
        ASSERT_TRUE(f);
        std::string head(data.size(), '\0');
        ASSERT_EQ(::pread(f->fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        EXPECT_TRUE(head == data) << "the file does not start with the image";
        continue;
      }
      const std::string got = Read(name);
      if (refused) {
        EXPECT_TRUE(got == old) << "the old file holds " << got.size() << " bytes";
      } else {
        EXPECT_TRUE(got == fitting) << "the file holds " << got.size() << " bytes";
      }
    }
    EXPECT_EQ(ReadDir(dir)->size(), c.why == InPlace::kHardLinks ? 2u : 1u) << "a temporary file stayed";
    for (const std::string& name : {path, other}) ::unlink(name.c_str());
    ::sync();
  }
}

bool hasSysResource() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  return ::syscall(SYS_capget, &head, caps) == 0 &&
         (caps[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// ext2/3/4 keep blocks that only some writers may fill: one with
// CAP_SYS_RESOURCE, and the reserve's user (root, unless the resuid=
// option names another). For them the room counted is every free block,
// for any other the blocks free to every user. A file that must be written
// in place (two names in a folder only root may write) and that the image
// fits only with the reserve is written whole by a writer the kernel lets
// fill it, and refused before anything is written, whole under both
// names, by one it does not.
TEST(ImageOutputNamed, OnExt4TheReserveCountsOnlyForAWriterTheKernelLetsFillIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext4 image";
  testkit::TempDir tmp;
  const std::string old = testkit::Noise(8u << 20, 21);
  const struct {
    const char* name;
    const char* options;
    bool drop_sys_resource;  // the writing thread gives up CAP_SYS_RESOURCE
    bool allowed;
  } rows[] = {
      {"root, the reserve kept for root", "", true, true},
      {"root without CAP_SYS_RESOURCE, the reserve kept for another user", "resuid=1001", true, false},
      {"root with CAP_SYS_RESOURCE, the reserve kept for another user", "resuid=1001", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.drop_sys_resource && !hasSysResource()) {
      std::cout << "[   NOTE   ] not shown here (this process has no CAP_SYS_RESOURCE): " << row.name << "\n";
      continue;
    }
    const std::string mnt = tmp.Join(Sprintf("mnt%d", ++n));
    ASSERT_TRUE(MkdirAll(mnt, 0755));
    auto ext4 = testkit::Ext4::Mount(mnt + ".img", 128u << 20, mnt, 25, row.options);
    if (!ext4) GTEST_SKIP() << "cannot mount ext4 here: " << ext4.error().message();
    const std::string dir = mnt + "/private";
    ASSERT_TRUE(MkdirAll(dir, 0700));
    const std::string path = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_TRUE(WriteFile(path, old));
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    ::sync();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t everyones = vfs.f_bavail * vfs.f_frsize, all = vfs.f_bfree * vfs.f_frsize;
    ASSERT_GT(all, everyones + (16u << 20)) << "the reserve is too small to tell the two apart";
    // Above the old file's blocks and what every user may fill, within
    // the reserve.
    const std::string image = testkit::Noise(everyones + old.size() + (8u << 20), 22);
    Result<void> written;
    std::thread writer([&] {
      if (row.drop_sys_resource && hasSysResource()) {
        // Capabilities are a thread's own: only this writer loses it.
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &head, caps), 0);
        caps[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
        ASSERT_EQ(::syscall(SYS_capset, &head, caps), 0) << std::strerror(errno);
      }
      auto out = ImageOutput::OpenNamed(path, {.size = image.size()});
      if (!out) {
        written = Unexpected(out.error());
        return;
      }
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kHardLinks);
      written = out->Write(image);
      if (written) written = out->Commit();
    });
    writer.join();
    if (row.allowed) {
      EXPECT_TRUE(written) << written.error().message();
    } else {
      ASSERT_FALSE(written) << "more than such a writer may fill was written";
      EXPECT_TRUE(written.error().Is(ErrNoRoom)) << written.error().message();
      EXPECT_NE(written.error().message().find(Sprintf("there is room for %d", everyones + old.size())),
                std::string::npos)
          << written.error().message();
    }
    for (const std::string& name : {path, other}) {
      SCOPED_TRACE(name);
      const std::string got = Read(name);
      if (row.allowed) {
        EXPECT_TRUE(got == image) << "the file holds " << got.size() << " bytes";
      } else {
        EXPECT_TRUE(got == old) << "the old file holds " << got.size() << " bytes";
      }
    }
  }
}

// Room the file system set aside for an image written over a file in
// place is the write's only while it goes on: dropped without Commit (a
// failed source, Ctrl-C), what the write did not reach is given back, so
// a thin file that was written partly holds no blocks it did not fill,
// and one dropped before its first byte is as it was, times included.
TEST(ImageOutputNamed, RoomSetAsideForAWriteThatStopsIsGivenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems on loop devices";
  constexpr uint64_t kMiB = 1u << 20;
  testkit::TempDir tmp;
  const struct {
    const char* name;
    bool xfs;
    uint64_t written;  // before the output is dropped
  } rows[] = {
      {"ext4, dropped after 8 MiB", false, 8 * kMiB},
      {"ext4, dropped before the first byte", false, 0},
      {"XFS, dropped after 8 MiB", true, 8 * kMiB},
      {"XFS, dropped before the first byte", true, 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string mnt = tmp.Join(Sprintf("fs%d", ++n));
    ASSERT_TRUE(MkdirAll(mnt, 0755));
    auto fs = row.xfs ? testkit::Xfs::Mount(mnt + ".img", 400 * kMiB, mnt)
                      : testkit::Ext4::Mount(mnt + ".img", 256 * kMiB, mnt, 0);
    if (!fs) GTEST_SKIP() << "cannot mount it here: " << fs.error().message();
    const std::string dir = mnt + "/private", path = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_TRUE(MkdirAll(dir, 0700));
    // A thin 64 MiB file: 4 MiB of data, then a hole.
    const std::string head = testkit::Noise(4 * kMiB, 51);
    ASSERT_TRUE(testkit::MakeThinFileWithTwoNames(path, other, head, 64 * kMiB));
    // A 96 MiB image needs 92 MiB beyond the file's own 4: with 95 MiB
    // free it fits, with little to spare, so room is set aside for it.
    ASSERT_TRUE(testkit::LeaveFree(mnt, 95 * kMiB, testkit::FreeFigure::kEveryones));
    const std::vector<testkit::Extent> extents = testkit::ExtentsOf(path);
    const struct stat was = Lstat(path);
    const std::string image = testkit::Noise(96 * kMiB, 52);
    {
      auto out = ImageOutput::OpenNamed(path, {.size = image.size()});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->in_place(), ImageOutput::InPlace::kHardLinks);
      struct statvfs vfs {};
      ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
      EXPECT_LT(vfs.f_bavail * vfs.f_frsize, 4 * kMiB) << "no room was set aside";
      if (row.written > 0) {
        ASSERT_TRUE(out->Write(std::string_view(image).substr(0, row.written)));
      }
    }
    const struct stat now = Lstat(path);
    EXPECT_EQ(now.st_size, was.st_size);
    // What was written, and the blocks that map it: nothing else.
    EXPECT_LE(static_cast<uint64_t>(now.st_blocks) * 512, std::max(row.written, head.size()) + 256 * 1024)
        << "blocks the write did not reach stayed the file's";
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    // The free room is back, but for the blocks the write filled in the hole.
    const uint64_t filled = row.written > head.size() ? row.written - head.size() : 0;
    EXPECT_GE(vfs.f_bavail * vfs.f_frsize + filled + 256 * 1024, 95 * kMiB);
    const std::string got = Read(path);
    ASSERT_EQ(got.size(), 64 * kMiB);
    if (row.written == 0) {
      EXPECT_TRUE(got.compare(0, head.size(), head) == 0) << "the old data changed";
      EXPECT_TRUE(testkit::ExtentsOf(path) == extents) << "the old file's blocks moved";
      EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    } else {
      EXPECT_TRUE(got.compare(0, row.written, image, 0, row.written) == 0) << "the image's start is not there";
    }
    EXPECT_EQ(got.find_first_not_of('\0', std::max(row.written, head.size())), std::string::npos)
        << "the rest of the file is not as it was (zeros)";
  }
}

// The folder restores write their own names into: made where missing, the
// operator's links followed, another user's link in a shared folder not,
// and the guard judges every folder the walk makes and the one it reaches.
TEST(OpenOutputFolder, MakesFoldersAndJudgesWhereTheyLie) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  testkit::TempDir tmp;
  const std::string root = ResolveExistingPrefix(tmp.path());
  ASSERT_TRUE(MkdirAll(root + "/real", 0755));
  ASSERT_TRUE(MkdirAll(root + "/shared", 0755));
  ASSERT_EQ(::chmod((root + "/shared").c_str(), 01777), 0);
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/shared/mine").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/shared/theirs").c_str()), 0);
  ASSERT_EQ(::lchown((root + "/shared/theirs").c_str(), 65534, 65534), 0);
  std::vector<std::string> judged;
  const OutputFolder how{.create_mode = 0750, .accept = [&](const std::string& place) -> Result<void> {
                           judged.push_back(place);
                           return {};
                         }};

  auto made = OpenOutputFolder(root + "/shared/mine/a/b", how);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(IsDirectory(root + "/real/a/b"));
  EXPECT_EQ(judged, (std::vector<std::string>{root + "/real/a", root + "/real/a/b", root + "/real/a/b"}));

  auto theirs = OpenOutputFolder(root + "/shared/theirs/c", how);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().Is(ErrLinkNotFollowed)) << theirs.error().message();
  EXPECT_FALSE(PathExists(root + "/real/c"));

  auto refused = OpenOutputFolder(root + "/real/x/y", {.create_mode = 0750, .accept = [](const std::string&) -> Result<void> {
                                                         return Unexpected(Error("nicht hier"));
                                                       }});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(PathExists(root + "/real/x")) << "a folder was made before it was judged";

  auto kernel = OpenOutputFolder("/proc/self", {});
  ASSERT_FALSE(kernel);
  EXPECT_TRUE(kernel.error().Is(ErrKernelFile)) << kernel.error().message();
}

}  // namespace
}  // namespace corvid::sys
