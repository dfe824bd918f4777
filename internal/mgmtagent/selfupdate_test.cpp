#include "mgmtagent/selfupdate.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <thread>

#include "mgmt/wire.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/memlimit.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/scripted_server.h"
#include "testing/self_spawn.h"
#include "testing/tempdir.h"

namespace corvid::mgmtagent {
namespace {

using testkit::FakeMgmtServer;
using testkit::ScriptedServer;
using testkit::ServerConn;
using testkit::kBg;
const std::string kName(mgmt::kAgentArtifact);

std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  const auto entries = sys::ReadDir(dir);
  for (const auto& e : *entries) {
    if (e.name.rfind(".corvid-agent-new-", 0) == 0) out.push_back(e.name);
  }
  return out;
}

// Reads the head of one request; false when the client went away first.
bool ReadRequestHead(ServerConn& c) {
  for (;;) {
    auto line = c.ReadLine();
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// A plain update address on loopback whose every answer `answer` writes.
std::unique_ptr<ScriptedServer> UpdateServer(std::function<void(ServerConn&)> answer) {
  auto s = ScriptedServer::Start([answer = std::move(answer)](ServerConn& c) {
    if (ReadRequestHead(c)) answer(c);
    c.Close();
  });
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::string UpdateURL(const ScriptedServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = FakeMgmtServer::Start().release(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no test server (openssl missing?)";
    ASSERT_TRUE(sys::WriteFile(dir_ / "corvid-agent", "old program"));
  }
  // A release of size bytes, served with its signature.
  std::string Publish(size_t size, bool signed_ = true) {
    std::string program(size, '\0');
    for (size_t i = 0; i < size; ++i) program[i] = static_cast<char>(i * 7 + 3);
    server_->ServeFile(kName, program);
    if (signed_) server_->ServeFile(kName + ".sig", server_->ArtifactSignature(kName, program) + "\n");
    return program;
  }
  SelfUpdateRequest Req() {
    SelfUpdateRequest r;
    r.settings.ServerURL = server_->URL();
    r.settings.Fingerprint = server_->Fingerprint();
    r.program_path = dir_ / "corvid-agent";
    r.release_key = server_->Signer().PublicKeyBase64();
    r.argv = {"corvid-agent", "--home", "/srv/corvid"};
    r.restart = [this](const std::string& p, const std::vector<std::string>& argv) {
      restarted_.push_back(p);
      argv_ = argv;
    };
    return r;
  }

  static FakeMgmtServer* server_;
  testkit::TempDir dir_;
  std::vector<std::string> restarted_;
  std::vector<std::string> argv_;
};
FakeMgmtServer* SelfUpdateTest::server_ = nullptr;

TEST_F(SelfUpdateTest, ASignedReleaseReplacesTheFileBehindTheLinkAndRestarts) {
  const std::string program = Publish(kMinProgramSize);
  ASSERT_EQ(::symlink((dir_ / "corvid-agent").c_str(), (dir_ / "agent-link").c_str()), 0);
  SelfUpdateRequest r = Req();
  r.program_path = dir_ / "agent-link";
  auto ok = selfUpdate(kBg, r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*sys::ReadFile(dir_ / "corvid-agent"), program);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "agent-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((dir_ / "corvid-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(restarted_, std::vector<std::string>{dir_ / "corvid-agent"});
  EXPECT_EQ(argv_, (std::vector<std::string>{"corvid-agent", "--home", "/srv/corvid"}));
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

TEST_F(SelfUpdateTest, RefusalsLeaveTheProgramAsItWas) {
  testkit::OpensslEd25519Signer other;
  struct Case {
    const char* name;
    std::function<void(SelfUpdateRequest&)> setup;
    std::string want;
  };
  const std::string fail = "Signaturprüfung des Updates fehlgeschlagen: ";
  const Case cases[] = {
      {"one byte short", [&](SelfUpdateRequest&) { Publish(kMinProgramSize - 1); },
       "heruntergeladene Datei zu klein (1048575 Bytes) — Abbruch"},
      {"empty signature file",
       [&](SelfUpdateRequest&) { Publish(kMinProgramSize, false), server_->ServeFile(kName + ".sig", " \n"); },
       fail + "keine Signatur zum Artefakt gefunden"},
      {"no release key", [&](SelfUpdateRequest& r) { Publish(kMinProgramSize), r.release_key = ""; },
       fail + "kein Release-Schlüssel hinterlegt"},
      {"unreadable release key", [&](SelfUpdateRequest& r) { Publish(kMinProgramSize), r.release_key = "abc"; },
       fail + "Release-Schlüssel einkompiliert, aber unlesbar — Update abgelehnt (Signaturpflicht)"},
      {"signed for another name",
       [&](SelfUpdateRequest&) {
         const std::string p = Publish(kMinProgramSize);
         server_->ServeFile(kName + ".sig", server_->ArtifactSignature("corvid-cli-linux-amd64", p));
       },
       fail + "ungültige Signatur — Artefakt stammt nicht vom Release-Schlüssel"},
      {"signed by another key",
       [&](SelfUpdateRequest&) {
         const std::string p = Publish(kMinProgramSize);
         server_->ServeFile(kName + ".sig", server_->ArtifactSignature(kName, p, &other));
       },
       fail + "ungültige Signatur — Artefakt stammt nicht vom Release-Schlüssel"},
      {"too big", [&](SelfUpdateRequest& r) { Publish(kMinProgramSize), r.max_size = kMinProgramSize - 10; },
       "heruntergeladene Datei zu groß (über 1048566 Bytes) — Abbruch"},
      {"only an update address",
       [&](SelfUpdateRequest& r) {
         Publish(kMinProgramSize);
         r.settings.UpdateURL = r.settings.ServerURL;
         r.settings.ServerURL = "";
       },
       "kein TRELLIS konfiguriert — Update nicht möglich"},
      {"wrong pin",
       [&](SelfUpdateRequest& r) { Publish(kMinProgramSize), r.settings.Fingerprint = std::string(64, 'b'); }, ""},
  };
  for (const Case& c : cases) {
    SelfUpdateRequest r = Req();
    c.setup(r);
    auto got = selfUpdate(kBg, r);
    ASSERT_FALSE(got) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(*sys::ReadFile(dir_ / "corvid-agent"), "old program") << c.name;
    EXPECT_TRUE(Leftovers(dir_.path()).empty()) << c.name;
    EXPECT_TRUE(restarted_.empty()) << c.name;
  }
}

// The new file is made only once a release arrives: a missing one is
// reported with the server's answer, even where no file could be made.
TEST_F(SelfUpdateTest, MissingReleaseIsReportedBeforeAnyFileIsMade) {
  SelfUpdateRequest r = Req();
  r.program_path = dir_ / "gone/corvid-agent";  // a folder that does not exist
  server_->ServeFile(kName, "");
  auto empty = selfUpdate(kBg, r);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), ::testing::StartsWith("Temp-Datei anlegen: "));

  auto missing_server = FakeMgmtServer::Start();
  ASSERT_TRUE(missing_server);
  r.settings.ServerURL = missing_server->URL();
  r.settings.Fingerprint = missing_server->Fingerprint();
  auto missing = selfUpdate(kBg, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Download vom TRELLIS: HTTP 404 (kein Agent-Binary für corvid-agent-linux-amd64 hinterlegt?)");
  EXPECT_TRUE(restarted_.empty());
}

// A write that fails (here: beyond the file size limit of a child process)
// is reported as such, not as a failed download, and leaves no file.
TEST_F(SelfUpdateTest, FailedWriteChild) {
  const char* dir = testkit::ChildEnv("CORVID_TEST_WRITE_LIMIT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs as a child of FailedWriteIsReportedAsSuch";
  Publish(kMinProgramSize + 4096);
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{.rlim_cur = 64 * 1024, .rlim_max = 64 * 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  SelfUpdateRequest r = Req();
  r.program_path = std::string(dir) + "/corvid-agent";
  auto got = selfUpdate(kBg, r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("Binary schreiben: "));
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("File too large"));
  EXPECT_TRUE(Leftovers(dir).empty());
  EXPECT_TRUE(restarted_.empty());
}

TEST(SelfUpdateWrite, FailedWriteIsReportedAsSuch) {
  testkit::TempDir dir;
  ASSERT_TRUE(sys::WriteFile(dir / "corvid-agent", "old program"));
  pid_t pid = testkit::SpawnSelf("SelfUpdateTest.FailedWriteChild", {"CORVID_TEST_WRITE_LIMIT_DIR=" + dir.path()});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sys::ReadFile(dir / "corvid-agent").value_or(""), "old program");
}

// A release whose body breaks off has failed while it was copied into the
// new file, wherever it breaks: reported as such, the program untouched.
TEST_F(SelfUpdateTest, ABodyThatBreaksOffIsAFailedCopy) {
  constexpr size_t kWhole = 2u << 20;
  for (const size_t sent : {size_t{1} << 20, size_t{0}}) {
    auto srv = UpdateServer([&](ServerConn& c) {
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kWhole) + "\r\n\r\n")) return;
      if (!c.Write(std::string(sent, 'p'))) return;
    });
    ASSERT_TRUE(srv);
    SelfUpdateRequest r = Req();
    r.settings.UpdateURL = UpdateURL(*srv);
    auto got = selfUpdate(kBg, r);
    ASSERT_FALSE(got) << sent;
    EXPECT_THAT(got.error().message(),
                ::testing::StartsWith("Binary schreiben: Get \"" + UpdateURL(*srv) + "/dl/" + kName + "\": "));
    EXPECT_THAT(got.error().message(),
                ::testing::HasSubstr("transfer closed with " + std::to_string(kWhole - sent) + " bytes remaining"));
    EXPECT_EQ(*sys::ReadFile(dir_ / "corvid-agent"), "old program") << sent;
    EXPECT_TRUE(Leftovers(dir_.path()).empty()) << sent;
    EXPECT_TRUE(restarted_.empty()) << sent;
  }
}

// An error reply is reported by its status however large its body: only
// the start of that body is read, never the whole (400 MiB here) into
// memory before the status is looked at.
TEST(SelfUpdateErrorReply, LargeBodyStaysWithinMemory) {
  testkit::ExpectPassesUnderMemoryLimit("SelfUpdateErrorReply.LargeBodyChild", 256u << 20);
}

TEST(SelfUpdateErrorReply, LargeBodyChild) {
  if (!testkit::EnterMemoryLimit()) GTEST_SKIP() << "the child of LargeBodyStaysWithinMemory";
  constexpr uint64_t kBody = uint64_t{400} << 20;
  testkit::TempDir dir;
  ASSERT_TRUE(sys::WriteFile(dir / "corvid-agent", "old program"));
  std::atomic<uint64_t> sent{0};
  auto srv = UpdateServer([&](ServerConn& c) {
    if (!c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n")) return;
    const std::string block(64u << 10, 'x');
    while (sent < kBody && c.Write(block)) sent += block.size();
  });
  ASSERT_TRUE(srv);
  SelfUpdateRequest r;
  r.settings.ServerURL = "https://trellis.invalid";
  r.settings.UpdateURL = UpdateURL(*srv);
  r.program_path = dir / "corvid-agent";
  r.restart = [](const std::string&, const std::vector<std::string>&) { ADD_FAILURE() << "restarted"; };
  auto got = selfUpdate(kBg, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Download vom TRELLIS: HTTP 404 (kein Agent-Binary für corvid-agent-linux-amd64 hinterlegt?)");
  srv.reset();  // waits for the answer to end
  // What the socket buffers hold at most, far below the body.
  EXPECT_LT(sent.load(), uint64_t{64} << 20);
  EXPECT_EQ(*sys::ReadFile(dir / "corvid-agent"), "old program");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST_F(SelfUpdateTest, MissingFilesAndASeparateUpdateAddress) {
  auto plain_opts = FakeMgmtServer::Options{};
  plain_opts.tls = false;
  auto updates = FakeMgmtServer::Start(plain_opts);
  ASSERT_TRUE(updates);
  SelfUpdateRequest r = Req();
  r.settings.UpdateURL = updates->URL() + "/";
  auto missing = selfUpdate(kBg, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Download vom TRELLIS: HTTP 404 (kein Agent-Binary für corvid-agent-linux-amd64 hinterlegt?)");
  std::string program(kMinProgramSize + 5, 'p');
  updates->ServeFile(kName, program);
  auto nosig = selfUpdate(kBg, r);
  EXPECT_EQ(nosig.error().message(),
            "Signaturprüfung des Updates fehlgeschlagen: Signatur laden: HTTP 404 — Release ist nicht signiert");
  // Signed by the release key (the management server's signer here); the
  // pinned fingerprint of the management link does not apply to it.
  updates->ServeFile(kName + ".sig", server_->ArtifactSignature(kName, program));
  r.settings.Fingerprint = std::string(64, 'c');
  auto ok = selfUpdate(kBg, r);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*sys::ReadFile(dir_ / "corvid-agent"), program);
}

// The restart: the new program gets the argument list it is given, never
// what this process's own argument memory holds by then (the credentials
// are wiped there), and none of its descriptors (a connection some library
// opened without close-on-exec would otherwise live on in the new
// program); an exec that fails ends the process with a failure status.
TEST(SelfUpdateRestart, Child) {
  const char* into = std::getenv("CORVID_TEST_RESTART_INTO");
  if (into == nullptr) GTEST_SKIP() << "runs as a child of RestartKeepsTheArguments";
  ASSERT_EQ(::dup2(STDERR_FILENO, 9), 9);  // inheritable, as dup2 makes it
  // Wipe this process's own arguments as the agent wipes its password: the
  // strings follow argv[0] in one block.
  char* arg1 = program_invocation_name + std::strlen(program_invocation_name) + 1;
  std::memset(arg1, 'x', std::strlen(arg1));
  ASSERT_THAT(sys::ReadFile("/proc/self/cmdline").value_or(""), ::testing::HasSubstr("xxxxxxxx"));
  ScheduleRestart(into, {"corvid-agent", "--home", "/srv/corvid", "--trellis-url", "https://t.example"},
                  std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(20));
}

TEST(SelfUpdateRestart, RestartKeepsTheArguments) {
  testkit::TempDir dir;
  const std::string out = dir / "args";
  const std::string script = dir / "new-agent";
  ASSERT_TRUE(sys::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + out + "\nif [ -e /proc/$$/fd/9 ]; then echo fd9 >> " + out + "; fi\n", 0755));
  pid_t pid = testkit::SpawnSelf("SelfUpdateRestart.Child", {"CORVID_TEST_RESTART_INTO=" + script});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sys::ReadFile(out).value_or(""), script + "\n--home\n/srv/corvid\n--trellis-url\nhttps://t.example\n");

  pid = testkit::SpawnSelf("SelfUpdateRestart.Child", {"CORVID_TEST_RESTART_INTO=" + (dir / "missing")});
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace corvid::mgmtagent
