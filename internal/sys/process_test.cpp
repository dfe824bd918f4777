#include "sys/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "sys/files.h"
#include "testing/tempdir.h"

namespace corvid::sys {
namespace {

using namespace std::chrono_literals;

bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

TEST(ProcessTest, DeadlineKillsChildAndItsGroup) {
  // The shell starts a grandchild in the same group; both must go.
  Command cmd{.path = "/bin/sh", .args = {"-c", "sleep 60 & sleep 60; wait"}};
  // A deadline that passes before the child is spawned starts nothing (on
  // a busy machine that can take longer than the first one): it is tried
  // again with a longer one until the child runs when it passes.
  Context ctx = Context::Background();
  std::optional<ScopedCancel> guard;
  Result<std::unique_ptr<Process>> proc = Unexpected(Error("not started"));
  Clock::time_point start;
  for (auto deadline = 100ms; deadline <= 6400ms; deadline *= 2) {
    auto [c, cancel] = WithTimeout(Context::Background(), deadline);
    guard.emplace(cancel);
    ctx = c;
    start = Clock::now();
    proc = Process::Start(ctx, cmd);
    if (proc || !proc.error().Is(ErrDeadlineExceeded)) break;
  }
  ASSERT_TRUE(proc) << proc.error().message();
  int pgid = (*proc)->pid();
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 10s);
  // The background sleep got the group's SIGTERM too.
  for (auto end = Clock::now() + 30s; Clock::now() < end && !GroupGone(pgid);) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(ProcessTest, RunCaptureReturnsDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  ScopedCancel guard(cancel);
  auto out = RunCapture(ctx, Command{.path = "/bin/sleep", .args = {"60"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded));
}

TEST(ProcessTest, SigkillFollowsIgnoredSigterm) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
              .stdout_pipe = true,
              .kill_grace = 300ms};
  auto proc = Process::Start(ctx, cmd);
  ASSERT_TRUE(proc);
  char buf[16];
  ASSERT_TRUE((*proc)->Stdout().Read(buf, sizeof buf));  // trap is installed
  cancel();
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(ProcessTest, AlreadyCancelledContextDoesNotStart) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto proc = Process::Start(ctx, Command{.path = "/bin/true"});
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().Is(ErrCancelled));
}

TEST(ProcessTest, ACancellationWhileStartingStartsNothing) {
  // The caller cancels while Start is under way (here from inside it, as a
  // thread would at that moment) and then, taking the child for stopped,
  // ends its input. A child started anyway would read that end as a whole
  // input.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  struct CancellingInput : DirectInput {
    Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    int InputFd() const override {
      cancel();
      ::close(write_fd);
      return read_fd;
    }
    int read_fd = -1, write_fd = -1;
    CancelFunc cancel;
  } in;
  auto [ctx, cancel] = WithCancel(Context::Background());
  in.read_fd = p[0];
  in.write_fd = p[1];
  in.cancel = cancel;
  auto proc = Process::Start(ctx, Command{.path = "/bin/sh", .args = {"-c", "cat >/dev/null; exit 0"}, .stdin_reader = &in});
  ::close(p[0]);
  if (proc) {
    auto st = (*proc)->Wait();
    FAIL() << "a child was started after the cancellation and ended with " << (st ? st->String() : "?");
  }
  EXPECT_TRUE(proc.error().Is(ErrCancelled)) << proc.error().message();
}

TEST(ProcessTest, LinesThroughCat) {
  // 64 MiB of numbered lines through cat, read back line by line.
  constexpr size_t kLine = 63;  // + '\n' = 64 bytes
  constexpr size_t kLines = (64u << 20) / 64;
  class Gen : public Reader {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      size_t w = 0;
      while (w + kLine + 1 <= n && i_ < kLines) {
        std::string l = std::to_string(i_++);
        l.resize(kLine, 'x');
        l += '\n';
        std::memcpy(buf + w, l.data(), l.size());
        w += l.size();
      }
      return w;
    }
    size_t i_ = 0;
  } gen;
  Command cmd{.path = "/bin/cat", .stdin_reader = &gen, .stdout_pipe = true};
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc);
  size_t count = 0;
  bool ok = true;
  auto r = ReadLines((*proc)->Stdout(), 1 << 20, [&](std::string_view line) {
    std::string want = std::to_string(count);
    want.resize(kLine, 'x');
    ok = ok && line == want;
    ++count;
  });
  ASSERT_TRUE(r);
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
  EXPECT_TRUE(ok);
  EXPECT_EQ(count, kLines);
}

TEST(ProcessTest, FailingStdinReaderStopsTheChildBeforeItsInputEnds) {
  // A producer that fails after some data: the child must be stopped, never
  // see the end of its input (it would take the cut-off data for the whole),
  // and the producer's error must come back.
  struct Failing : Reader {
    Result<size_t> Read(char* buf, size_t n) override {
      if (sent >= 100000) return Unexpected(Error("read /dev/sdz: input/output error"));
      size_t k = std::min<size_t>(n, 4096);
      std::memset(buf, 'y', k);
      sent += k;
      return k;
    }
    size_t sent = 0;
  } in;
  // The shell reports the end of its input on stdout.
  Command cmd{.path = "/bin/sh", .args = {"-c", "cat >/dev/null; echo eof"}, .stdin_reader = &in, .stdout_pipe = true};
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc);
  std::string out;
  ASSERT_TRUE(ReadLines((*proc)->Stdout(), 1 << 20, [&](std::string_view l) { out += l; }));
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << st->String();
  EXPECT_EQ(out, "");
  ASSERT_TRUE((*proc)->StdinError());
  EXPECT_EQ((*proc)->StdinError()->message(), "read /dev/sdz: input/output error");
  EXPECT_LE((*proc)->StdinBytes(), in.sent);
}

TEST(ProcessTest, OverlongLineDrainsTheRest) {
  // One 2 MiB line, then more output: the reader must keep draining so that
  // the writer finishes, and report the overlong line at the end.
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "head -c 2097152 /dev/zero | tr '\\0' a; echo; seq 1 100000"},
              .stdout_pipe = true};
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc);
  size_t delivered = 0;
  auto r = ReadLines((*proc)->Stdout(), 1 << 20, [&](std::string_view) { ++delivered; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLineTooLong));
  EXPECT_EQ(delivered, 0u);
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
}

TEST(ProcessTest, ReadLinesSplitsAndTrimsCarriageReturn) {
  StringReader r("a\r\nb\n\nlast");
  std::vector<std::string> got;
  ASSERT_TRUE(ReadLines(r, 100, [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "last"}));
}

TEST(ProcessTest, LaterEnvironmentEntryReplacesEarlier) {
  Command cmd{.path = "/usr/bin/env",
              .env = std::vector<std::string>{"A=1", "B=2", "A=3", "PATH=/usr/bin"}};
  auto out = RunCapture(Context::Background(), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "A=3\nB=2\nPATH=/usr/bin\n");
}

TEST(ProcessTest, StderrAndExitCode) {
  Command cmd{.path = "/bin/sh", .args = {"-c", "echo oops >&2; exit 7"}};
  auto out = RunCapture(Context::Background(), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 7);
  EXPECT_FALSE(out->status.signaled);
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(ExitError(out->status).message(), "exit status 7");
  EXPECT_EQ(ExitError(out->status).As<ExitDetail>()->status.code, 7);
}

TEST(ProcessTest, NoDescriptorLeaksIntoChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  Command cmd{.path = "/usr/bin/test", .args = {"-e", "/dev/fd/" + std::to_string(fd)}};
  auto out = RunCapture(Context::Background(), cmd);
  ::close(fd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1) << "descriptor " << fd << " reached the child";
}

// The console and the agent ignore SIGPIPE (a reader that goes away is an
// error there); a program they start still ends by it when its reader goes,
// as `yes | head -1` expects.
TEST(ProcessTest, ChildrenGetTheDefaultSigpipeWhereThisProcessIgnoresIt) {
  // Left so: Start ignores it in this process as well.
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  auto proc = Process::Start(Context::Background(), Command{.path = "/usr/bin/yes", .stdout_pipe = true});
  ASSERT_TRUE(proc) << proc.error().message();
  char c = 0;
  ASSERT_TRUE((*proc)->Stdout().Read(&c, 1));
  (*proc)->CloseStdout();
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled && st->signal == SIGPIPE) << st->String();
}

// A child given open files as its standard input and output reads and
// writes them itself, at the file position it shares with us.
TEST(ProcessTest, FilesAsStandardInputAndOutput) {
  testkit::TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("in"), "aus der Datei\n"));
  auto in = File::Open(tmp.Join("in"));
  auto out = File::Create(tmp.Join("out"));
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(out->Write("vorher\n"));
  Command cmd{.path = "/bin/sh",
              .args = {"-c", "cat; readlink /proc/self/fd/0 /proc/self/fd/1"},
              .stdin_fd = in->fd(),
              .stdout_fd = out->fd()};
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc) << proc.error().message();
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st && st->ok());
  ASSERT_TRUE(out->Write("nachher\n"));
  EXPECT_EQ(ReadFile(tmp.Join("out")).value_or(""),
            "vorher\naus der Datei\n" + tmp.Join("in") + "\n" + tmp.Join("out") + "\nnachher\n");

  // A descriptor and a pipe for the same stream contradict each other.
  StringWriter w;
  StringReader r("x");
  for (Command bad : {Command{.path = "/bin/true", .stdin_reader = &r, .stdin_fd = in->fd()},
                      Command{.path = "/bin/true", .stdout_writer = &w, .stdout_fd = out->fd()},
                      Command{.path = "/bin/true", .stdout_pipe = true, .stdout_fd = out->fd()}}) {
    auto refused = Process::Start(Context::Background(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("Command: ", 0), 0u) << refused.error().message();
  }
}

TEST(ProcessTest, ExecFailureNamesTheProgram) {
  auto proc = Process::Start(Context::Background(), Command{.path = "/nonexistent/prog"});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec /nonexistent/prog: No such file or directory");
  EXPECT_TRUE(proc.error().Is(ErrNotExist));
}

TEST(ProcessTest, WorkingDirectory) {
  auto out = RunCapture(Context::Background(), Command{.path = "/bin/pwd", .dir = "/usr"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/usr\n");
}

TEST(ProcessTest, LookPathSkipsEmptyAndRelativeEntries) {
  char tmpl[] = "/tmp/corvid-lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string prog = dir + "/tool";
  int fd = ::open(prog.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // "tool" exists in the working directory, which "" and "." would search.
  auto r1 = LookPath("tool", ":.:relative");
  EXPECT_FALSE(r1);
  auto r2 = LookPath("tool", "::" + dir + "/");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, prog);
  ASSERT_EQ(::chdir(cwd), 0);
  ::unlink(prog.c_str());
  ::rmdir(dir.c_str());
}

// A NUL byte would cut the text the child sees: a different program, an
// argument other than the one checked, a shortened password. Each is
// refused before anything starts (the command would leave a marker file),
// and an environment entry is named by its variable, never its value.
TEST(ProcessTest, TextsWithANulStartNothing) {
  using namespace std::string_literals;
  testkit::TempDir dir("corvid-nul-");
  const std::string marker = dir.Join("started");
  const Command base{.path = "/bin/sh", .args = {"-c", "touch '" + marker + "'"}};
  struct Case {
    std::string name;
    std::function<void(Command&)> change;
    std::string error;
  } cases[] = {
      {"argument", [](Command& c) { c.args.push_back("/etc\0/../tmp/x"s); }, "Command: argument 3 contains a NUL byte"},
      {"environment entry",
       [](Command& c) { c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "RESTIC_PASSWORD=geheim\0rest"s}; },
       "Command: environment entry RESTIC_PASSWORD contains a NUL byte"},
      {"program path", [](Command& c) { c.path = "/bin/sh\0-not-this"s; }, "Command: program path contains a NUL byte"},
      {"argv[0]", [](Command& c) { c.argv0 = "sh\0x"s; }, "Command: argv[0] contains a NUL byte"},
      {"working directory", [&](Command& c) { c.dir = dir.path() + "\0/.."s; },
       "Command: working directory contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = base;
    c.change(cmd);
    auto proc = Process::Start(Context::Background(), cmd);
    if (proc) (void)(*proc)->Wait();
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().message(), c.error);
    EXPECT_EQ(proc.error().message().find("geheim"), std::string::npos);
    EXPECT_FALSE(PathExists(marker));
  }
  auto out = RunCapture(Context::Background(), base);  // the same command without the NUL runs
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(PathExists(marker));

  auto found = LookPath("sh\0x"s, "/bin:/usr/bin");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "exec: program name contains a NUL byte");
}

TEST(ProcessTest, DedupAndWithoutEnv) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3"}), (std::vector<std::string>{"A=3", "B=2"}));
  EXPECT_EQ(WithoutEnv({"A=1", "RESTIC_PASSWORD_FILE=x", "B=2"}, {"RESTIC_PASSWORD_FILE"}),
            (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(UsableCpusTest, TheAffinityMaskCountsNotTheMachine) {
  // The count is taken from the affinity mask, not from the machine: a
  // thread limited to fewer CPUs sees only those.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  }
  EXPECT_EQ(UsableCpus(), static_cast<int>(allowed.size()));
  for (size_t want = 1; want <= std::min<size_t>(2, allowed.size()); ++want) {
    int seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableCpus();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(want));
  }
}

}  // namespace
}  // namespace corvid::sys
