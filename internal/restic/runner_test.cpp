// The runner against fake-restic: argument lists, environment, exit codes,
// error texts, logs, status throttling and cancellation.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "restic/client.h"
#include "testing/background.h"
#include "testing/cancel_when.h"
#include "testing/restic_support.h"

namespace corvid::restic {
namespace {

using namespace std::chrono_literals;
using testkit::Fake;
using testkit::ScopedEnv;
using testkit::WriteFileOrFail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testkit::kBg;

// The exact argument order is compared: the flags the client sets itself, then the two bandwidth
// limits, then the repository's options, and the restic command last. One RateLimitKB value of 500
// feeds both the upload and the download flag.
TEST(RunnerTest, ArgumentOrderWithRateLimitAndOptions) {
  Fake f;
  f.client.RateLimitKB = 500;
  Repo repo = f.RepoWith("");
  // The option value contains spaces and has to arrive as a single argument. Joining and splitting
  // the list again on the way would break it into several and fail the comparison below.
  repo.Options = {"-o", "sftp.command=ssh -p 22 host"};
  ASSERT_TRUE(f.client.run(kBg, repo, {"unlock"}));
  EXPECT_THAT(f.LastRun().args,
              ElementsAre("--json", "--retry-lock=2m", "--limit-upload=500", "--limit-download=500", "-o",
                          "sftp.command=ssh -p 22 host", "unlock"));

  // A limit of 0 means unlimited: both flags are left out altogether instead of being passed as 0.
  f.client.RateLimitKB = 0;
  ASSERT_TRUE(f.client.run(kBg, f.RepoWith(""), {"prune"}));
  EXPECT_THAT(f.LastRun().args, ElementsAre("--json", "--retry-lock=2m", "prune"));
}

TEST(RunnerTest, EnvironmentEntries) {
  Fake f;
  // Inherited values that must not reach restic or must be overridden.
  ScopedEnv pw("RESTIC_PASSWORD", "inherited-password");
  // This variable is set twice on purpose, as 4 in the inherited environment and as 64 in the
  // repository's own entries, so that the run shows which of the two wins.
  ScopedEnv pack("RESTIC_PACK_SIZE", "4");
  ScopedEnv pwfile("RESTIC_PASSWORD_FILE", "/etc/other-password");
  ScopedEnv pwcmd("RESTIC_PASSWORD_COMMAND", "touch /tmp/pwned");
  ScopedEnv repofile("RESTIC_REPOSITORY_FILE", "/etc/other-repo");
  // Clearing these two first keeps the result independent of the machine running the test.
  // Otherwise an inherited value would look like one the client had set.
  ScopedEnv cache("RESTIC_CACHE_DIR", std::nullopt);
  ScopedEnv gomax("GOMAXPROCS", std::nullopt);
  ScopedEnv keep("CORVID_TEST_INHERITED", "yes");

  Repo repo = f.RepoWith("", {"RESTIC_PACK_SIZE=64"});
  ASSERT_TRUE(f.client.run(kBg, repo, {"init"}));
  auto run = f.LastRun();
  // A one-element ElementsAre checks the count as well as the value: the variable must appear
  // exactly once in the child's environment. Had the override been added next to the inherited
  // entry, two values would come back here and the test would fail.
  EXPECT_THAT(run.EnvValues("RESTIC_REPOSITORY"), ElementsAre("/srv/repo"));
  EXPECT_THAT(run.EnvValues("RESTIC_PASSWORD"), ElementsAre("s3cret-pw"));
  EXPECT_THAT(run.EnvValues("RESTIC_PACK_SIZE"), ElementsAre("64"));
  EXPECT_THAT(run.EnvValues("CORVID_TEST_INHERITED"), ElementsAre("yes"));
  EXPECT_TRUE(run.EnvValues("RESTIC_PASSWORD_FILE").empty());
  EXPECT_TRUE(run.EnvValues("RESTIC_PASSWORD_COMMAND").empty());
  EXPECT_TRUE(run.EnvValues("RESTIC_REPOSITORY_FILE").empty());
  // With CacheDir and MaxCPUs at their defaults the client adds neither variable. The second half
  // of the test sets both fields and expects the entries to appear.
  EXPECT_TRUE(run.EnvValues("RESTIC_CACHE_DIR").empty());
  EXPECT_TRUE(run.EnvValues("GOMAXPROCS").empty());
  // The password travels in the environment alone. Command lines can usually be read by other
  // users of the machine through the process list, so no argument may contain it.
  for (const auto& a : run.args) EXPECT_THAT(a, ::testing::Not(HasSubstr("s3cret-pw")));

  f.client.CacheDir = "/var/cache/restic";
  f.client.MaxCPUs = 2;
  ASSERT_TRUE(f.client.run(kBg, repo, {"init"}));
  run = f.LastRun();
  EXPECT_THAT(run.EnvValues("RESTIC_CACHE_DIR"), ElementsAre("/var/cache/restic"));
  EXPECT_THAT(run.EnvValues("GOMAXPROCS"), ElementsAre("2"));
}

// The expected rate is 2 * 1000 / interval_ms, held between 1 and 60. An interval of 250 ms passes
// on 4 events a second, so restic is asked for 8; 10 ms would give 200 and is cut to 60; 5000 ms
// would give 0.4 and is raised to 1.
TEST(RunnerTest, StatusRateFollowsTheStatusInterval) {
  // restic's default is about 60 status lines a second.
  struct Case {
    const char* what;
    // Value of the variable in the parent's environment; nullopt removes it for the case, so that
    // the computed rate shows. When it is set, it replaces the computed rate: 2 stays 2 although
    // 250 ms would give 8.
    std::optional<std::string> inherited;
    std::vector<std::string> repo_env;
    int interval_ms;
    const char* want;
  } cases[] = {
      {"twice the rate of passed-on events", std::nullopt, {}, 250, "8"},
      {"short intervals", std::nullopt, {}, 10, "60"},
      {"long intervals", std::nullopt, {}, 5000, "1"},
      {"the operator's setting stays", "2", {}, 250, "2"},
      {"the repository's entries win", std::nullopt, {"RESTIC_PROGRESS_FPS=30"}, 250, "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv fps("RESTIC_PROGRESS_FPS", c.inherited);
    Fake f(ClientOptions{.StatusInterval = std::chrono::milliseconds(c.interval_ms)});
    ASSERT_TRUE(f.client.run(kBg, f.RepoWith("", c.repo_env), {"init"}));
    EXPECT_THAT(f.LastRun().EnvValues("RESTIC_PROGRESS_FPS"), ElementsAre(c.want));
  }
}

TEST(RunnerTest, PasswordNeverReachesTheLogs) {
  Fake f;
  StringWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  // The script writes a line to each output stream, so the run has output to log while the two
  // writers are attached.
  ASSERT_TRUE(f.client.run(kBg, f.RepoWith("out done\nerr note"), {"init"}));
  EXPECT_THAT(raw.str(), ::testing::Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("s3cret-pw")));
}

struct ExitCase {
  int code;
  // Null for codes that have no sentinel of their own; those are told apart by the number in their
  // message alone.
  const Error* sentinel;
  const char* err_text;
};

// Each code is followed through the whole error: the code, arguments and stderr kept in CmdError,
// the inner error chosen by the code, and the full message built from them. For code 11 the
// message reads "restic backup --tag item:1 -- /etc failed (exit 11): repository is locked by
// another process", then a new line with the stderr text.
TEST(RunnerTest, ExitCodesMapToSentinels) {
  const ExitCase cases[] = {
      {3, &ErrWarnings, "backup finished with warnings: some files could not be read"},
      {10, &ErrRepoNotExist, "repository does not exist (vault not initialized)"},
      {11, &ErrRepoLocked, "repository is locked by another process"},
      {12, &ErrWrongPassword, "wrong repository password"},
      {1, nullptr, "exit code 1"},
      {130, nullptr, "exit code 130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Fake f;
    auto r = f.client.run(kBg, f.RepoWith("err something broke\nexit " + std::to_string(c.code)),
                          {"backup", "--tag", "item:1", "--", "/etc"});
    ASSERT_FALSE(r);
    const auto* ce = r.error().As<CmdError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->ExitCode, c.code);
    // Args holds what the caller passed in. The flags the client puts in front, such as --json,
    // are left out of it and so out of the message too.
    EXPECT_THAT(ce->Args, ElementsAre("backup", "--tag", "item:1", "--", "/etc"));
    EXPECT_EQ(ce->Stderr, "something broke");
    ASSERT_TRUE(ce->Err);
    EXPECT_EQ(ce->Err->message(), c.err_text);
    EXPECT_EQ(r.error().message(), std::string("restic backup --tag item:1 -- /etc failed (exit ") +
                                       std::to_string(c.code) + "): " + c.err_text + "\nsomething broke");
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
      // Context added by callers keeps the sentinel reachable.
      Error wrapped = Errorf("vault %s: %w", "v1", r.error());
      EXPECT_TRUE(wrapped.Is(*c.sentinel));
      EXPECT_NE(wrapped.As<CmdError>(), nullptr);
    }
  }
}

// The stderr text is joined to the message with a newline. When restic wrote nothing to stderr,
// that newline has to go as well, or log lines would end in an empty one.
TEST(RunnerTest, CmdErrorWithoutStderrHasNoTrailingLine) {
  Fake f;
  auto r = f.client.run(kBg, f.RepoWith("exit 3"), {"check"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restic check failed (exit 3): backup finished with warnings: some files could not be read");
}

// A process ended by a signal has no exit code, so -1 stands in for it. The signal came from
// outside the client and the context is still live, so the error must not look like a
// cancellation.
TEST(RunnerTest, KilledBySignalIsExitMinusOne) {
  Fake f;
  auto r = f.client.run(kBg, f.RepoWith("signal 9"), {"prune"});
  ASSERT_FALSE(r);
  const auto* ce = r.error().As<CmdError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->ExitCode, -1);
  EXPECT_EQ(ce->Err->message(), "exit code -1");
  EXPECT_FALSE(r.error().Is(ErrCancelled));
}

TEST(RunnerTest, ExitErrorOnStderrShowsAsItsMessage) {
  Fake f;
  // Inside the raw string the \n is a JSON escape that decodes to a newline at the end of the
  // message. The expected Stderr lacks it, which shows that the decoded text is trimmed. The
  // "\nexit 12" after it is a real line break between two script lines.
  std::string script =
      R"(err {"message_type":"exit_error","code":12,"message":"Fatal: wrong password or no key found\n"})"
      "\nexit 12";
  auto r = f.client.run(kBg, f.RepoWith(script), {"snapshots"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWrongPassword));
  EXPECT_EQ(r.error().As<CmdError>()->Stderr, "Fatal: wrong password or no key found");
  EXPECT_EQ(r.error().message(),
            "restic snapshots failed (exit 12): wrong repository password\nFatal: wrong password or no key found");
}

TEST(RunnerTest, StderrTailKeepsLast8192BytesAndLogsKeepAll) {
  Fake f;
  std::string data;
  // The data is cut to exactly 20000 bytes, so the kept tail starts at byte 20000 - 8192 = 11808,
  // well inside the text.
  for (int i = 0; data.size() < 20000; ++i) data += "stderr line " + std::to_string(i) + " ...........\n";
  data.resize(20000);
  data.back() = 'Z';  // no trailing white space to trim
  WriteFileOrFail(f.dir / "stderr.txt", data);
  StringWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  auto r = f.client.run(kBg, f.RepoWith("errfile " + (f.dir / "stderr.txt") + "\nexit 1"), {"check"});
  ASSERT_FALSE(r);
  const auto* ce = r.error().As<CmdError>();
  ASSERT_NE(ce, nullptr);
  std::string tail = data.substr(data.size() - 8192);
  // The client trims white space around the tail. The cut may fall on a blank or a line end, so
  // the expected text skips leading ones in the same way.
  size_t b = tail.find_first_not_of(" \n");
  EXPECT_EQ(ce->Stderr, tail.substr(b));
  // The limit applies to the error text alone. Both logs receive all 20000 bytes unchanged, with
  // no newline added after the unfinished last line.
  EXPECT_EQ(log.str(), data);
  EXPECT_EQ(raw.str(), data);
}

// The kept tail is text for people (error lines, history cells): where the
// 8192nd byte from the end is inside a character, the tail starts with the
// next whole one.
TEST(RunnerTest, StderrTailStartsOnACharacter) {
  Fake f;
  // These characters take 2, 3 and 4 bytes in UTF-8, the three lengths at which a cut can fall
  // inside a character. The inner loop tries each offset past the first byte.
  for (const std::string ch : {"ä", "€", "𝄞"}) {
    SCOPED_TRACE(ch);
    for (size_t into = 1; into < ch.size(); ++into) {
      // The cut falls `into` bytes into a character.
      std::string data;
      while (data.size() < 8192 + 64) data += ch;
      // After the characters: "\n", k letters, "Fatal: Ende" (11).
      const size_t k = (into + 8192 - 12) % ch.size();
      // The padding k moves the cut to the wanted offset. For the 3-byte character with into = 1:
      // k = (1 + 8180) % 3 = 0, the repeated characters fill 8256 bytes, the data is 8268 long and
      // the cut is at 76 = 25 * 3 + 1, one byte into a character.
      data += "\n" + std::string(k, 'y') + "Fatal: Ende";
      const size_t cut = data.size() - 8192;
      // Checks the arithmetic above before the client is judged by it. UTF-8 continuation bytes
      // have the top bits 10, and the first byte of a longer character has 11.
      ASSERT_EQ((static_cast<unsigned char>(data[cut]) & 0xC0), 0x80);
      ASSERT_EQ((static_cast<unsigned char>(data[cut - into]) & 0xC0), 0xC0);
      WriteFileOrFail(f.dir / "stderr.txt", data);
      auto r = f.client.run(kBg, f.RepoWith("errfile " + (f.dir / "stderr.txt") + "\nexit 1"), {"check"});
      ASSERT_FALSE(r);
      const auto* ce = r.error().As<CmdError>();
      ASSERT_NE(ce, nullptr);
      // The rest of the split character is dropped, so the tail is a little shorter than 8192
      // bytes. In the 3-byte example it starts at 76 - 1 + 3 = 78 and is 8190 bytes long.
      EXPECT_EQ(ce->Stderr, data.substr(cut - into + ch.size())) << into;
    }
  }
}

TEST(RunnerTest, CopyFlagDecidesWhetherStdoutReachesTheSummaryLog) {
  Fake f;
  StringWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  std::vector<std::string> lines;
  // The final argument asks for stdout to be copied to the summary log. Line ends are normalized
  // on the way: the carriage return after "two" reaches neither the callback nor the logs, and
  // every logged line ends in a single newline.
  ASSERT_TRUE(f.client.runOpt(kBg, f.RepoWith("out one\nout\nout two\r\noutn three"), {"check"},
                              [&](std::string_view l) { lines.emplace_back(l); }, true));
  EXPECT_THAT(lines, ElementsAre("one", "two", "three"));  // empty lines reach the logs only
  EXPECT_EQ(log.str(), "one\n\ntwo\nthree\n");
  EXPECT_EQ(raw.str(), "one\n\ntwo\nthree\n");

  StringWriter log2, raw2;
  f.client.LogWriter = &log2;
  f.client.RawLogWriter = &raw2;
  // Without the copy flag stdout still goes to the full log, and a null line callback is accepted.
  ASSERT_TRUE(f.client.runOpt(kBg, f.RepoWith("out one"), {"check"}, nullptr, false));
  EXPECT_EQ(log2.str(), "");
  EXPECT_EQ(raw2.str(), "one\n");
}

TEST(RunnerTest, LogLineWritesBothLogs) {
  Fake f;
  StringWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  // The format follows printf, and the newline is added by LogLine, so callers leave it out.
  f.client.LogLine("Aufbewahrung: %d Sicherung(en) behalten, %d entfernt.", 3, 2);
  EXPECT_EQ(log.str(), "Aufbewahrung: 3 Sicherung(en) behalten, 2 entfernt.\n");
  EXPECT_EQ(raw.str(), log.str());
  Fake quiet;  // no writers: nothing happens
  quiet.client.LogLine("x %s", "y");
}

TEST(RunnerTest, CancelWhileRunningGivesTheContextErrorAfterSigterm) {
  Fake f;
  std::string marker = f.dir / "got-sigterm";
  auto [ctx, cancel] = WithCancel(kBg);
  // Once the fake has its SIGTERM handler; a sanitizer build on a busy
  // machine may take seconds to get there.
  testkit::CancelWhen canceller([&] { return sys::PathExists(f.dir / "started"); }, cancel, std::chrono::minutes(2));
  // The order of the script matters: "started" is touched after the marker command, and the
  // cancellation waits for that file. Touching it earlier could let SIGTERM arrive before the fake
  // is ready to record it.
  auto r = f.client.run(ctx, f.RepoWith("termmarker " + marker + "\ntouch " + (f.dir / "started") + "\nhang"),
                        {"backup", "--", "/data"});
  ASSERT_FALSE(r);
  // SameAs asks for the context's error itself, without a wrapper. The killed process also ended
  // abnormally, but that must not surface as a CmdError, or callers would report a failed restic
  // instead of a cancelled job.
  EXPECT_TRUE(r.error().SameAs(ErrCancelled)) << r.error().message();
  EXPECT_EQ(r.error().As<CmdError>(), nullptr);
  EXPECT_TRUE(sys::PathExists(marker)) << "restic must get SIGTERM to remove its lock";
}

TEST(RunnerTest, DeadlineGivesTheDeadlineError) {
  Fake f;
  auto [ctx, cancel] = WithTimeout(kBg, 200ms);
  ScopedCancel guard(cancel);
  auto r = f.client.run(ctx, f.RepoWith("hang"), {"check"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded)) << r.error().message();
}

TEST(RunnerTest, IgnoredSigtermIsFollowedBySigkill) {
  // The fake ignores SIGTERM, so the run can end only through the SIGKILL that follows after
  // KillGrace. The deadline of 200 ms and the grace of 300 ms add up to about half a second.
  Fake f({.KillGrace = 300ms});
  auto [ctx, cancel] = WithTimeout(kBg, 200ms);
  ScopedCancel guard(cancel);
  auto start = Clock::now();
  auto r = f.client.run(ctx, f.RepoWith("ignoreterm\nhang"), {"check"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  // Far above the expected half second, so that a busy machine does not fail the test, yet low
  // enough to catch a run that waits for the hanging process.
  EXPECT_LT(Clock::now() - start, 30s);
}

// A context that is already cancelled is noticed before a process is launched, which the empty run
// list confirms. The error is wrapped here with "starting restic: ", so the test uses Is and not
// SameAs.
TEST(RunnerTest, AlreadyCancelledContextFailsToStart) {
  Fake f;
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();
  auto r = f.client.run(ctx, f.RepoWith(""), {"check"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting restic: context canceled");
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  EXPECT_TRUE(f.Runs().empty());
}

TEST(RunnerTest, MissingProgramFailsToStart) {
  Client c;
  c.Bin = "/nonexistent/restic";
  auto r = c.run(kBg, Repo{}, {"check"});
  ASSERT_FALSE(r);
  // rfind with position 0 is a prefix test. The rest of the message comes from the failed start
  // and is left open.
  EXPECT_EQ(r.error().message().rfind("starting restic: ", 0), 0u) << r.error().message();
}

TEST(RunnerTest, StatusEventsAreThrottled) {
  Fake f;
  std::string status = R"({"message_type":"status","percent_done":0.5,"total_files":10,"files_done":5})";
  std::string done = R"({"message_type":"status","percent_done":1,"total_files":10,"files_done":10})";
  std::string summary = R"({"message_type":"summary","snapshot_id":"abc"})";
  std::vector<StatusEvent> events;
  std::vector<Clock::time_point> times;
  BackupSummary s;
  // The decoder fills the caller's record from the summary message and returns whether that
  // worked. The capture is by reference, so the record has to outlive the run.
  SummaryDecoder decode = [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, s)); };
  auto start = Clock::now();
  auto r = f.client.runEvents(kBg, f.RepoWith("repeat 100 10 " + status + "\nout " + done + "\nout " + summary),
                              {"backup"},
                              [&](const StatusEvent& ev) {
                                events.push_back(ev);
                                times.push_back(Clock::now());
                              },
                              nullptr, &decode);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.SnapshotID, "abc");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().PercentDone, 0.5);
  EXPECT_EQ(events.front().FilesDone, 5u);
  EXPECT_EQ(events.back().PercentDone, 1.0);  // passed on right after another
  // At most one throttled event per 250 ms besides the first and the final one.
  size_t max_events = 2 + static_cast<size_t>(elapsed / 250ms);
  EXPECT_LE(events.size(), max_events);
  // The loop stops before the last event, because the finishing one may follow its predecessor at
  // once. The limit is 200 ms and not 250 because the times are taken inside the callback, where
  // scheduling delays can make a gap look shorter.
  for (size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 200ms);
}

TEST(RunnerTest, RestoreStatusKeysBecomeFilesAndBytesDone) {
  Fake f;
  std::vector<StatusEvent> events;
  RestoreSummary sum;
  SummaryDecoder decode = [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, sum)); };
  auto r = f.client.runEvents(
      kBg,
      f.RepoWith(
          R"(out {"message_type":"status","percent_done":0.4,"total_files":8,"files_restored":3,"total_bytes":3000,"bytes_restored":1200})"
          "\n"
          R"(out {"message_type":"summary","total_files":8,"files_restored":8,"total_bytes":3000,"bytes_restored":3000})"),
      {"restore"}, [&](const StatusEvent& ev) { events.push_back(ev); }, nullptr, &decode);
  ASSERT_TRUE(r) << r.error().message();
  // A single status event is passed on at once; the throttle does not hold back the first one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].FilesDone, 3u);
  EXPECT_EQ(events[0].BytesDone, 1200u);
  EXPECT_EQ(events[0].TotalBytes, 3000u);
  EXPECT_EQ(sum.FilesRestored, 8u);
  EXPECT_EQ(sum.BytesRestored, 3000u);
}

TEST(RunnerTest, SummaryMissing) {
  Fake f;
  BackupSummary s;
  SummaryDecoder decode = [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, s)); };
  // The process succeeds, yet the run fails: a caller that hands over a decoder relies on its
  // record being filled, and would otherwise read zeros as a result.
  auto r = f.client.runEvents(kBg, f.RepoWith(R"(out {"message_type":"status","percent_done":1})"), {"backup"},
                              nullptr, nullptr, &decode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restic finished without a summary message");
  // Without a summary target nothing is missing.
  EXPECT_TRUE(f.client.runEvents(kBg, f.RepoWith(""), {"check"}, nullptr, nullptr, nullptr));
}

TEST(RunnerTest, ErrorMessagesFromStdoutAndStderrAreLoggedAndPassedOn) {
  Fake f;
  StringWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  std::string script =
      R"(out {"message_type":"error","error":{"message":"lstat /a: permission denied"},"during":"scan","item":"/a"})"
      "\n"
      R"(err {"message_type":"error","error":{"message":"open /b: permission denied"},"during":"archival","item":"/b"})"
      "\n"
      R"(out {"message_type":"error","error":{"message":"read failed"},"during":"","item":"/c"})"
      "\n"
      R"(out {"message_type":"summary","snapshot_id":"s1"})"
      "\n"
      R"(err {"message_type":"exit_error","code":3,"message":"Warning: at least one source file could not be read"})"
      "\nexit 3";
  std::vector<std::string> seen;
  BackupSummary s;
  SummaryDecoder decode = [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, s)); };
  auto r = f.client.runEvents(kBg, f.RepoWith(script), {"backup"}, nullptr,
                              [&](const std::string& m, const std::string& d, const std::string& i) {
                                seen.push_back(m + "|" + d + "|" + i);
                              },
                              &decode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWarnings));
  EXPECT_EQ(s.SnapshotID, "s1");  // decoded although the run failed
  // The order is left open because the messages come over two separate streams, and nothing fixes
  // which of them is read first.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("lstat /a: permission denied|scan|/a",
                                                    "open /b: permission denied|archival|/b", "read failed||/c"));
  EXPECT_THAT(log.str(), HasSubstr("  ! Fehler bei scan /a: lstat /a: permission denied\n"));
  EXPECT_THAT(log.str(), HasSubstr("  ! Fehler bei archival /b: open /b: permission denied\n"));
  // With an empty "during" the phase is left out together with its blank, so the line goes
  // straight on to the item.
  EXPECT_THAT(log.str(), HasSubstr("  ! Fehler bei /c: read failed\n"));
  EXPECT_THAT(raw.str(), HasSubstr("  ! Fehler bei /c: read failed\n"));
  // JSON lines of stdout reach the full log only.
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr("\"message_type\":\"summary\"")));
  EXPECT_THAT(raw.str(), HasSubstr("\"message_type\":\"summary\""));
  // The error text reads as restic's messages, not JSON.
  EXPECT_EQ(r.error().As<CmdError>()->Stderr,
            "error: open /b: permission denied\nWarning: at least one source file could not be read");
}

// restic writes status lines to stdout and errors to stderr at the same
// time; the job code behind the callbacks writes logs and progress without
// locks, so every callback and log write must happen on the caller's thread.
TEST(RunnerTest, CallbacksAndLogWritesRunOnTheCallersThread) {
  // A log writer that notes the thread of every write.
  class ThreadNotingWriter : public Writer {
   public:
    Result<void> Write(std::string_view data) override {
      threads.insert(std::this_thread::get_id());
      text.append(data);
      return {};
    }
    std::set<std::thread::id> threads;
    std::string text;
  };
  // An interval of 0 turns the throttling off, so that each of the 3000 status lines reaches the
  // callback and the counts below can be exact.
  Fake f({.StatusInterval = 0ms});
  ThreadNotingWriter log, raw;
  f.client.LogWriter = &log;
  f.client.RawLogWriter = &raw;
  constexpr int kLines = 3000;
  std::string script =
      Sprintf("spray %d %s ||| %s\n", kLines,
              R"({"message_type":"status","percent_done":0.5,"files_done":1})",
              R"({"message_type":"error","error":{"message":"open /b: permission denied"},"during":"archival","item":"/b"})") +
      R"(out {"message_type":"summary","snapshot_id":"s1"})";
  std::set<std::thread::id> threads;
  int statuses = 0, errors = 0;
  BackupSummary s;
  SummaryDecoder decode = [&](const json::Value& v) {
    threads.insert(std::this_thread::get_id());
    return static_cast<bool>(json::DecodeValue(v, s));
  };
  auto r = f.client.runEvents(
      kBg, f.RepoWith(script), {"backup"},
      [&](const StatusEvent&) {
        threads.insert(std::this_thread::get_id());
        ++statuses;
      },
      [&](const std::string&, const std::string&, const std::string&) {
        threads.insert(std::this_thread::get_id());
        ++errors;
      },
      &decode);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statuses, kLines);
  EXPECT_EQ(errors, kLines);
  EXPECT_EQ(s.SnapshotID, "s1");
  // The set holds each thread once, so a single element equal to this thread's id means that no
  // callback ran anywhere else. The two log writers are checked in the same way.
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id()));
  EXPECT_THAT(log.threads, ElementsAre(std::this_thread::get_id()));
  EXPECT_THAT(raw.threads, ElementsAre(std::this_thread::get_id()));
  // Nothing torn: every error reached the summary log as a whole line.
  size_t whole = 0;
  // Counts complete error lines, newline included. A line broken up by another write would not
  // match, and the total would fall short of kLines.
  for (size_t at = 0; (at = log.text.find("  ! Fehler bei archival /b: open /b: permission denied\n", at)) !=
                      std::string::npos;
       ++at) {
    ++whole;
  }
  EXPECT_EQ(whole, static_cast<size_t>(kLines));
}

TEST(RunnerTest, NonJsonLinesAreIgnoredButLogged) {
  Fake f;
  StringWriter raw;
  f.client.RawLogWriter = &raw;
  BackupSummary s;
  SummaryDecoder decode = [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, s)); };
  int statuses = 0;
  auto r = f.client.runEvents(
      kBg, f.RepoWith("out a plain warning\nout {broken json\nout [1,2]\n" R"(out {"message_type":"summary","snapshot_id":"x"})"),
      {"backup"}, [&](const StatusEvent&) { ++statuses; }, nullptr, &decode);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(statuses, 0);
  EXPECT_THAT(raw.str(), HasSubstr("a plain warning\n"));
}

TEST(RunnerTest, CollectJsonTakesTheLastDecodableLine) {
  Fake f;
  std::vector<Snapshot> snaps;
  auto r = f.client.runCollectJSON(
      kBg, f.RepoWith(R"(out [{"id":"aa","short_id":"a","time":"2024-05-01T10:00:00.5+02:00","paths":["/etc"]}])"
                      "\nout some trailing notice"),
      {"snapshots"}, snaps);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].ID, "aa");
  // The time comes back with its half second and its +02:00 offset, not converted to UTC.
  EXPECT_EQ(snaps[0].Time.FormatRFC3339(), "2024-05-01T10:00:00.5+02:00");
  EXPECT_TRUE(snaps[0].Tags.is_null());

  std::vector<Snapshot> none;
  // The second line is JSON that breaks off, so no line decodes. That is an error even though
  // restic itself exited with 0; an empty list would read as "no snapshots".
  auto bad = f.client.runCollectJSON(kBg, f.RepoWith("out nothing here\nout {\"id\":1"), {"snapshots"}, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "restic snapshots produced no valid JSON output");
}

TEST(RunnerTest, LongLinesWithinTheCapAreRead) {
  Fake f;
  // Vault-wide listings come as one line, far beyond 4 MiB.
  std::string line = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) line += ",";
    line += R"({"id":")" + std::string(64, 'a') + R"(","short_id":"aaaaaaaa","time":"2024-05-01T10:00:00Z","paths":["/srv/data/)" +
            std::to_string(i) + R"("],"tags":["item:0a1b2c3d-0000-4000-8000-000000000000"],"hostname":"host","username":"root"})";
  }
  line += "]\n";
  // Guards the premise of the test: should the entries be shortened, the line might no longer
  // exceed 4 MiB (4194304 bytes) and the test would prove nothing.
  ASSERT_GT(line.size(), 4u << 20);
  WriteFileOrFail(f.dir / "big.json", line);
  std::vector<Snapshot> snaps;
  auto r = f.client.runCollectJSON(kBg, f.RepoWith("outfile " + (f.dir / "big.json")), {"snapshots"}, snaps);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(snaps.size(), 20000u);
}

TEST(RunnerTest, OverlongLineIsDrainedAndFailsTheRun) {
  // The cap of 1048576 bytes is well below the 5000000 asked of the fake, so the second line is
  // certain to exceed it.
  Fake f({.MaxLineBytes = 1 << 20});
  std::string marker = f.dir / "finished";
  std::vector<std::string> lines;
  auto r = f.client.runOpt(kBg, f.RepoWith("out first\noutlong 5000000\nout after\ntouch " + marker), {"snapshots"},
                           [&](std::string_view l) { lines.emplace_back(l); }, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading restic output: line too long");
  // Delivery stops at the overlong line: "after" is read but not passed on. Reading has to
  // continue, because a process writing to a full pipe that nobody empties would block and not
  // reach the touch that creates the marker.
  EXPECT_THAT(lines, ElementsAre("first"));
  EXPECT_TRUE(sys::PathExists(marker)) << "restic must be allowed to finish writing";
}

TEST(RunnerTest, CancelTakesPrecedenceOverAnOverlongLine) {
  Fake f({.MaxLineBytes = 1 << 16});
  auto [ctx, cancel] = WithTimeout(kBg, 300ms);
  ScopedCancel guard(cancel);
  // Both failures occur in one run: the line exceeds the cap of 65536 bytes, then the fake hangs
  // until the deadline. The context's error has to win, so that callers see the run as stopped and
  // not as unreadable output.
  auto r = f.client.runOpt(ctx, f.RepoWith("outlong 100000\nhang"), {"snapshots"}, nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrDeadlineExceeded)) << r.error().message();
}

TEST(MapExitCodeTest, Table) {
  // Exit code 0 gives an empty optional, meaning no error; the other codes in the table yield a
  // value.
  EXPECT_FALSE(mapExitCode(0));
  EXPECT_TRUE(mapExitCode(3)->SameAs(ErrWarnings));
  EXPECT_TRUE(mapExitCode(10)->SameAs(ErrRepoNotExist));
  EXPECT_TRUE(mapExitCode(11)->SameAs(ErrRepoLocked));
  EXPECT_TRUE(mapExitCode(12)->SameAs(ErrWrongPassword));
  EXPECT_EQ(mapExitCode(1)->message(), "exit code 1");
  EXPECT_EQ(mapExitCode(-1)->message(), "exit code -1");
}

TEST(IsTransientTest, Table) {
  struct Case {
    std::optional<Error> err;
    bool want;
  };
  // Text alone does not decide. A host key problem stays permanent although "connection closed" or
  // "unexpected EOF" is in the text, and exit codes 3, 10 and 12 outweigh phrases like "broken
  // pipe". Code 11 depends on the text: a plain lock is permanent, a lock refresh ended by a
  // connection reset is transient. Wrapping with Errorf must not change the verdict.
  const Case cases[] = {
      {std::nullopt, false},
      {Error("Fatal: dial tcp 10.0.0.1:22: i/o timeout"), true},
      {Error("ssh: handshake failed: host key fingerprint mismatch; connection closed"), false},
      {Error("Host key verification failed.\nsubprocess ssh: unexpected EOF"), false},
      {Error("subprocess ssh: @    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\nunexpected EOF"), false},
      {NewCmdError({"snapshots"}, 12, "read: connection reset by peer"), false},
      {NewCmdError({"snapshots"}, 10, "connection refused"), false},
      {NewCmdError({"backup"}, 3, "broken pipe"), false},
      {NewCmdError({"backup"}, 1, "Save(<data/abc>) returned error: 503 Service Unavailable"), true},
      {NewCmdError({"backup"}, 11, "repository is already locked by PID 1"), false},
      {NewCmdError({"backup"}, 11, "lock refresh: connection reset"), true},
      {Error("S3: SlowDown: Please reduce your request rate."), true},
      {Error("Temporary failure in name resolution"), true},
      {Errorf("vault %s: %w", "v", NewCmdError({"init"}, 1, "unexpected EOF")), true},
      {Error("Fatal: wrong password or no key found"), false},
      {Error("HTTP 500 Internal Server Error"), true},
      {Error("disk full"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransient(c.err), c.want) << (c.err ? c.err->message() : "<none>");
  }
}

}  // namespace
}  // namespace corvid::restic
