/*
 * Tests the log by capturing what it writes. Most cases use the LogTest fixture, which points the
 * process-wide log at a StringWriter and afterwards puts output and level back; they compare from
 * offset 20 on, just behind the time stamp. Others need more than that: one swaps the standard
 * error descriptor for a temporary file, and one starts this test binary again as a child, since
 * the level is taken from the environment once per process.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/self_spawn.h"

namespace corvid::base {
namespace {

// Matches exactly 20 characters: 10 for the date, 8 for the time and a space after each. The
// offset 20 used in the tests rests on this.
const char* kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Captures records and restores the defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level belongs to the whole process, so without saving it a test that changes it would
    // affect those that run later.
    saved_level_ = GetLogLevel();
    SetLogOutput(&out_);
  }
  void TearDown() override {
    // Must happen before out_ is destroyed, because the log keeps only a pointer to it.
    SetLogOutput(nullptr);
    SetLogLevel(saved_level_);
  }
  // Splits the captured text at newlines, so a line break that got through unescaped shows up as
  // an extra entry.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  StringWriter out_;
  LogLevel saved_level_ = LogLevel::kInfo;
};

TEST_F(LogTest, LeveledRecordQuotesValuesThatNeedIt) {
  // Covers both sides of the quoting rule. The umlauts in "plain" are printable and stay bare, the
  // no-break space is valid UTF-8 but not printable, and the lone 0xff byte is not valid UTF-8 at
  // all.
  LogInfo("heartbeat sent", {{"status", 200},
                             {"err", Errorf("post: %w", Error("connection refused"))},
                             {"ok", true},
                             {"empty", ""},
                             {"quote", "a\"b"},
                             {"eq", "a=b"},
                             {"nl", "x\ny"},
                             {"tab", "x\ty"},
                             {"plain", "Größe-1.5"},
                             {"nbsp", "a\u00a0b"},
                             {"bad", "\xff"},
                             {"neg", -7},
                             {"rate", 1.5}});
  std::string want =
      "INFO heartbeat sent status=200 err=\"post: connection refused\" ok=true empty=\"\" quote=\"a\\\"b\" "
      "eq=\"a=b\" nl=\"x\\ny\" tab=\"x\\ty\" plain=Größe-1.5 nbsp=\"a\\u00a0b\" bad=\"\\xff\" neg=-7 rate=1.5\n";
  std::string got = out_.str();
  ASSERT_TRUE(std::regex_match(got.substr(0, 20), std::regex(kStamp))) << got;
  EXPECT_EQ(got.substr(20), want);
}

TEST_F(LogTest, ValueKinds) {
  // Given in upper case on purpose: the record shows the lower-case form.
  Uuid id = *Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  std::optional<Error> none;
  // The 3600 seconds passed last to DateFixed come out as the offset +01:00. The byte count is the
  // largest uint64_t, which would turn negative if it passed through a signed type.
  LogWarn("Verbindung fehlgeschlagen", {{"job", id},
                                        {"at", Time::DateFixed(2024, 3, 31, 1, 30, 0, 0, 3600)},
                                        {"err", none},
                                        {"bytes", uint64_t{18446744073709551615u}},
                                        {"name", std::string("vault 1")}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "WARN Verbindung fehlgeschlagen job=6ba7b810-9dad-11d1-80b4-00c04fd430c8 "
            "at=2024-03-31T01:30:00+01:00 err=<nil> bytes=18446744073709551615 name=\"vault 1\"");
}

TEST_F(LogTest, MinimumLevelFilters) {
  SetLogLevel(LogLevel::kInfo);
  LogDebug("hidden");
  LogInfo("shown");
  SetLogLevel(LogLevel::kDebug);
  LogDebug("now shown", {{"k", "v"}});
  SetLogLevel(LogLevel::kWarn);
  LogInfo("hidden again");
  LogError("failure");
  Logf("plain lines ignore the level");
  auto lines = Lines();
  // Six calls, two of them below the level in force at that moment, leave four lines.
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[0].substr(20), "INFO shown");
  EXPECT_EQ(lines[1].substr(20), "DEBUG now shown k=v");
  EXPECT_EQ(lines[2].substr(20), "ERROR failure");
  EXPECT_EQ(lines[3].substr(20), "plain lines ignore the level");
  EXPECT_FALSE(LogEnabled(LogLevel::kInfo));
}

TEST_F(LogTest, LogfFormatsAndStaysOnOneLine) {
  Logf("restic %s found at %q", "0.18.0", "/usr/bin/restic");
  // The final newline is dropped rather than escaped, so it leaves no trace in the record.
  Logf("line with newline\n");
  // The inner line breaks and ESC are escaped, while the tab stays as it is.
  Logf("two\nlines\r\x1b[2J\tend");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  EXPECT_EQ(lines[0].substr(20), "restic 0.18.0 found at \"/usr/bin/restic\"");
  EXPECT_EQ(lines[1].substr(20), "line with newline");
  EXPECT_EQ(lines[2].substr(20), "two\\nlines\\r\\x1b[2J\tend");
  // The forged second record stays inside the message, and a key is quoted by the same rule as a
  // value.
  LogInfo("msg\ninjected INFO fake", {{"key with space", "v"}});
  EXPECT_EQ(Lines().back().substr(20), "INFO msg\\ninjected INFO fake \"key with space\"=v");
}

TEST(LogLevelTest, Parse) {
  EXPECT_EQ(ParseLogLevel("debug"), LogLevel::kDebug);
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevel::kDebug);
  EXPECT_EQ(ParseLogLevel("Warning"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
  EXPECT_EQ(ParseLogLevel("verbose"), std::nullopt);
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "WARN");
}

TEST(LogTimeTest, PrefixIsLocalTime) {
  // A zone 14 hours off UTC makes a UTC stamp plainly wrong.
  const char* old = std::getenv("TZ");
  // Copied now, because the setenv below may invalidate the string that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  StringWriter out;
  SetLogOutput(&out);
  // The clock may tick over to the next second around the log call, so a stamp is taken on each
  // side and either may match.
  std::string before = Time::Now().Format("%Y/%m/%d %H:%M:%S ");
  Logf("tick");
  std::string after = Time::Now().Format("%Y/%m/%d %H:%M:%S ");
  SetLogOutput(nullptr);
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  std::string stamp = out.str().substr(0, 20);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " vs " << before;
  // Now() already carries the local offset, so converting with Local() must not change it.
  EXPECT_EQ(Time::Now().Offset(), Time::Now().Local().Offset());
}

// Records from many threads straight to standard error: each arrives whole.
TEST(LogStderrTest, ThreadsNeverInterleave) {
  auto tmp = sys::CreateTemp("", "corvid-log-test-*");
  ASSERT_TRUE(tmp);
  // Keeps the real standard error open, so that it can be put back after the threads are done.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // The log writes to the descriptor number and not to a stdio stream, so replacing the descriptor
  // is enough to catch its records.
  ASSERT_GE(::dup2(tmp->fd(), STDERR_FILENO), 0);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter, from 'a' for thread 0 to 'h' for thread 7, so a foreign
      // byte gives away mixed records.
      std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) LogInfo("record", {{"thread", t}, {"i", i}, {"payload", payload}});
    });
  }
  // The threads must finish before the descriptor is switched back, or late records would miss the
  // file.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  auto content = sys::ReadFile(tmp->path());
  ::unlink(tmp->path().c_str());
  ASSERT_TRUE(content);
  std::istringstream in(*content);
  // One digit is enough for the thread, as the numbers run from 0 to 7.
  std::regex head(std::string(kStamp) + R"(INFO record thread=(\d) i=\d+ payload=)");
  int count = 0;
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find("payload=");
    ASSERT_NE(at, std::string::npos) << "torn record: " << l.substr(0, 80);
    // 8 is the length of "payload=", so the payload begins at its first data byte.
    std::string prefix = l.substr(0, at + 8), payload = l.substr(at + 8);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << "torn record: " << prefix;
    char want = static_cast<char>('a' + std::stoi(m[1].str()));
    EXPECT_EQ(payload, std::string(3000, want)) << "torn record: " << prefix;
    ++count;
  }
  // 8 * 200 = 1600 records. The count catches records lost whole, which the checks on single lines
  // cannot notice.
  EXPECT_EQ(count, kThreads * kEach);
}

// Child mode: exits 0 when the level taken from the environment is the expected one.
TEST(LogChild, ReportLevel) {
  // Not set in a normal run, where the test skips itself.
  const char* expect = testkit::ChildEnv("CORVID_LOG_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "runs only as a child of LevelFromEnvironment";
  ::_exit(LogLevelName(GetLogLevel()) == expect ? 0 : 1);
}

// Each case needs a fresh process, because LogState reads the variable only when it is first
// built. The last two cases cover the fallback to INFO.
TEST(LogLevelTest, LevelFromEnvironment) {
  struct {
    const char* env;
    const char* want;
  } cases[] = {{"CORVID_LOG_LEVEL=debug", "DEBUG"},
               {"CORVID_LOG_LEVEL=WARN", "WARN"},
               {"CORVID_LOG_LEVEL=nonsense", "INFO"},
               {"CORVID_LOG_LEVEL=", "INFO"}};
  for (const auto& c : cases) {
    pid_t pid = testkit::SpawnSelf("LogChild.ReportLevel", {c.env, std::string("CORVID_LOG_EXPECT=") + c.want});
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // WIFEXITED comes first, since the exit status has no meaning for a child that was ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.env << " did not give " << c.want;
  }
}

}  // namespace
}  // namespace corvid::base
