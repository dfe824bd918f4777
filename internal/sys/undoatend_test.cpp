#include "sys/undoatend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "sys/files.h"
#include "sys/imageoutput.h"
#include "testing/fileinfo.h"
#include "testing/loopdev/loopdev.h"
#include "testing/noise.h"
#include "testing/stoppable_mount.h"
#include "testing/tempdir.h"

namespace corvid::sys {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1u << 20;

// What a child of the test sends back through a pipe: one byte per fact.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int rd() const { return fds_[0]; }
  int wr() const { return fds_[1]; }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void Send(char c) const { (void)!::write(fds_[1], &c, 1); }
  // The next byte; 0 once every writer is gone.
  char Next() const {
    char c = 0;
    while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
    return c;
  }

 private:
  int fds_[2] = {-1, -1};
};

// How the process ends while an image is being written.
enum class Ending {
  kSourceHangs,     // the undo, then _exit while the writer waits on its source
  kWriterGoesOn,    // the undo, then the writer's source answers: it writes and commits once more
};

// The child's side: opens the output (path), writes `before` bytes of
// image on a writer thread, which then waits on its source (`source`);
// once they are written, ends as ending says, as the console's end at
// once does (the undo on a helper thread, then _exit). Facts go to
// `report`: 'w' once the writer waits, 'u' per entry undone, 'l' per entry
// left, and for kWriterGoesOn 'W' / 'C' when the writer's next write /
// its commit was refused with ErrProcessEnding ('x' otherwise).
[[noreturn]] void childWrites(const std::string& path, const std::string& image, uint64_t before, bool named,
                              Ending ending, const Pipe& source, const Pipe& report) {
  if (named) SetUnnamedFilesForTesting(false);
  auto out = ImageOutput::OpenNamed(path, {.size = image.size()});
  if (!out) ::_exit(3);
  Pipe waiting;
  std::thread writer([&] {
    if (!out->Write(std::string_view(image).substr(0, before))) ::_exit(4);
    report.Send('w');
    waiting.Send('w');
    (void)source.Next();  // the source hangs until the test's end of it is written or closed
    auto more = out->Write(std::string_view(image).substr(before, 64 << 10));
    report.Send(!more && more.error().Is(ErrProcessEnding) ? 'W' : 'x');
    auto done = out->Commit();
    report.Send(!done && done.error().Is(ErrProcessEnding) ? 'C' : 'x');
  });
  // The writer is at its source: the end at once comes.
  (void)waiting.Next();
  UndoneAtEnd undone;
  std::thread([&undone] { undone = UndoAllAtEnd(Clock::now() + 2s); }).join();
  for (int i = 0; i < undone.undone; ++i) report.Send('u');
  for (int i = 0; i < undone.left; ++i) report.Send('l');
  if (ending == Ending::kWriterGoesOn) {
    source.Send('!');
    writer.join();
  }
  ::_exit(0);
}

// Runs childWrites in a child; what it reported, once it ended.
std::string runChild(const std::string& path, const std::string& image, uint64_t before, bool named,
                     Ending ending) {
  Pipe source, report;
  const pid_t pid = ::fork();
  if (pid == 0) childWrites(path, image, before, named, ending, source, report);
  EXPECT_GT(pid, 0);
  report.CloseWrite();  // the reads end at the child's last byte
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string got;
  for (char c = report.Next(); c != 0; c = report.Next()) got += c;
  return got;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

// The console's end at once (_exit, every destructor skipped) undoes what
// a write holds: a new image's named temporary goes (where the file system
// has no unnamed files: NFS, SMB, FUSE), and room set aside for an image
// written in place (ext4, XFS) is given back from where the write got to.
// A writer that goes on after it writes nothing more and commits nothing.
TEST(UndoAtEnd, TheEndAtOnceUndoesWhatAWriteHolds) {
  testkit::TempDir tmp;
  struct Row {
    const char* name;
    enum { kNamed, kExt4, kXfs } where;
    Ending ending;
  };
  const Row rows[] = {
      {"a new file's named temporary, the source hangs", Row::kNamed, Ending::kSourceHangs},
      {"a new file's named temporary, the writer goes on", Row::kNamed, Ending::kWriterGoesOn},
      {"in place on ext4, the source hangs", Row::kExt4, Ending::kSourceHangs},
      {"in place on ext4, the writer goes on", Row::kExt4, Ending::kWriterGoesOn},
      {"in place on XFS, the source hangs", Row::kXfs, Ending::kSourceHangs},
      {"in place on XFS, the writer goes on", Row::kXfs, Ending::kWriterGoesOn},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string mnt = tmp.Join(Sprintf("fs%d", ++n));
    ASSERT_TRUE(MkdirAll(mnt, 0755));
    if (row.where == Row::kNamed) {
      const std::string image = testkit::Noise(4 * kMiB, 61);
      const std::string got = runChild(mnt + "/new.img", image, kMiB, true, row.ending);
      EXPECT_EQ(got, row.ending == Ending::kSourceHangs ? "wu" : "wuWC");
      EXPECT_EQ(namesIn(mnt), std::vector<std::string>{}) << "a temporary or the image stayed";
      continue;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems on loop devices";
    auto fs = row.where == Row::kXfs ? testkit::Xfs::Mount(mnt + ".img", 400 * kMiB, mnt)
                                     : testkit::Ext4::Mount(mnt + ".img", 256 * kMiB, mnt, 0);
    if (!fs) GTEST_SKIP() << "cannot mount it here: " << fs.error().message();
    const std::string dir = mnt + "/private", path = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_TRUE(MkdirAll(dir, 0700));
    // A thin 64 MiB file, 4 MiB of data then a hole, with a second name
    // (so it is written in place); the 96 MiB image needs room set aside
    // in the hole and past its end.
    const std::string head = testkit::Noise(4 * kMiB, 62);
    ASSERT_TRUE(testkit::MakeThinFileWithTwoNames(path, other, head, 64 * kMiB));
    ASSERT_TRUE(testkit::LeaveFree(mnt, 95 * kMiB, testkit::FreeFigure::kEveryones));
    const std::string image = testkit::Noise(96 * kMiB, 63);
    constexpr uint64_t kBefore = 8 * kMiB;
    const std::string got = runChild(path, image, kBefore, false, row.ending);
    EXPECT_EQ(got, row.ending == Ending::kSourceHangs ? "wu" : "wuWC");
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, 64 * kMiB) << "the file was cut or grew";
    // What was written, and the blocks that map it: nothing else.
    EXPECT_LE(static_cast<uint64_t>(now.st_blocks) * 512, kBefore + 256 * 1024)
        << "blocks the write did not reach stayed the file's";
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_GE(vfs.f_bavail * vfs.f_frsize + (kBefore - head.size()) + 256 * 1024, 95 * kMiB)
        << "the room set aside was not given back";
    const std::string content = ReadFile(path).value_or("");
    EXPECT_TRUE(content.compare(0, kBefore, image, 0, kBefore) == 0) << "the image's start is not there";
  }
}

// Whether one of this process's threads sleeps in a system call other
// than a lock's wait (/proc/self/task/<tid>/stat and syscall): one on a
// share that hangs.
bool waitsInASystemCall(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = ReadFile(task + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  if (state != 'S' && state != 'D') return false;
  const std::string call = ReadFile(task + "/syscall").value_or("");
  const long nr = std::strtol(call.c_str(), nullptr, 10);
  return !call.empty() && call[0] != 'r' && nr >= 0 && nr != SYS_futex;
}

// The child's next report within a bound; 0 when none came.
char nextWithin(const Pipe& p, std::chrono::seconds limit) {
  pollfd in{p.rd(), POLLIN, 0};
  if (::poll(&in, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return 0;
  return p.Next();
}

// Waits until dir holds nothing: what an ended process began there (a
// removal, the daemon's release of an unlinked file that was still open:
// .fuse_hidden…), the file system finishes after it is gone.
bool waitEmpty(const std::string& dir, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!namesIn(dir).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return namesIn(dir).empty();
}

// Whether dir holds a name of a new image's temporary.
bool holdsATemporary(const std::string& dir) {
  for (const std::string& name : namesIn(dir)) {
    if (MatchesTempPattern(name, ".new.img-", ".tmp")) return true;
  }
  return false;
}

// A named temporary stays registered until its removal is done: an end at
// once that comes while that removal waits on a share that hangs (for a
// moment, within the end's bound) waits for it. The removal unregistered
// it first, so such an end found nothing to undo and ended the process at
// once, before the removal was done: the temporary stayed on the share.
TEST(UndoAtEnd, AnEndAtOnceWaitsForATemporarysRemovalUnderWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE mounts";
  testkit::TempDir tmp;
  const std::string under = tmp.Join("under"), at = tmp.Join("share");
  ASSERT_TRUE(MkdirAll(under, 0755));
  ASSERT_TRUE(MkdirAll(at, 0755));
  auto share = testkit::StoppableMount::Start(under, at);
  if (!share) GTEST_SKIP() << "no FUSE mount here: " << share.error().message();
  Pipe report, go;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::optional<ImageOutput> out;
    {
      auto opened = ImageOutput::OpenNamed(at + "/new.img", {.size = kMiB});
      if (!opened) ::_exit(3);
      out.emplace(std::move(*opened));
    }
    if (!out->Write(testkit::Noise(64 << 10, 64))) ::_exit(4);
    report.Send(holdsATemporary(under) ? 'w' : 'x');
    (void)go.Next();  // the share hangs from here
    std::atomic<pid_t> owner_tid{0};
    std::atomic<bool> owner_done{false};
    std::thread owner([&] {
      owner_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      out.reset();  // the write given up: its temporary goes
      owner_done = true;
    });
    // The owner waits on the share, inside its removal; the end at once
    // comes, and the share answers again.
    while (!owner_done && (owner_tid == 0 || !waitsInASystemCall(owner_tid))) std::this_thread::sleep_for(1ms);
    report.Send(owner_done ? 'n' : 'e');
    (void)UndoAllAtEnd(Clock::now() + 10s);
    // Seen beside the share, as the end's last moment leaves it.
    report.Send(holdsATemporary(under) ? 'x' : 'g');
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  report.CloseWrite();
  std::string got;
  got += nextWithin(report, 60s);
  if (got == "w") {
    (*share)->Stop();
    go.Send('g');
    got += nextWithin(report, 60s);
  }
  (*share)->Resume();
  got += nextWithin(report, 60s);
  if (got.size() != 3 || got.find('\0') != std::string::npos) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, std::string("weg")) << "x: the temporary was still there when the process ended; "
                                        "n: the removal never waited on the share";
  EXPECT_TRUE(waitEmpty(under, 30s)) << "left on the share: " << testing::PrintToString(namesIn(under));
}

// The undo waits for no write for ever: an owner that holds its entry at
// the bound (a writer inside a write into a mount that hangs) is left as
// it is, every other is undone, and whatever registers afterwards is
// undone at once.
TEST(UndoAtEnd, AnEntryHeldAtTheBoundIsLeftAndTheOthersAreUndone) {
  Pipe report, release;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int undone_first = 0, undone_second = 0, undone_late = 0;
    UndoAtEnd first = UndoAtEnd::Register([&] { ++undone_first; });
    UndoAtEnd held = UndoAtEnd::Register([] { ::_exit(5); });
    UndoAtEnd second = UndoAtEnd::Register([&] { ++undone_second; });
    Pipe holding;
    std::thread owner([&] {
      auto h = held.Hold();
      if (!h) ::_exit(6);
      holding.Send('h');
      (void)release.Next();  // inside a write that does not return
    });
    (void)holding.Next();
    const UndoneAtEnd done = UndoAllAtEnd(Clock::now() + 100ms);
    UndoAtEnd late = UndoAtEnd::Register([&] { ++undone_late; });
    report.Send(static_cast<char>('0' + done.undone));
    report.Send(static_cast<char>('0' + done.left));
    report.Send(undone_first == 1 && undone_second == 1 && undone_late == 1 ? 'y' : 'n');
    report.Send(!first.Hold() && !late.Hold() ? 'y' : 'n');
    ::_exit(0);  // the owner still holds its entry
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  report.CloseWrite();
  std::string got;
  for (char c = report.Next(); c != 0; c = report.Next()) got += c;
  EXPECT_EQ(got, "21yy");
}

}  // namespace
}  // namespace corvid::sys
