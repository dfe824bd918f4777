/*
 * Tests the console's login, status, logout and version, and the lookup of the install files,
 * against a fake management server. AgentCommands calls RunSubcommand in this process, with
 * callbacks that record prompts and wiped arguments; AgentProgram runs the built program, for what
 * shows on a real process: its command line, piped input and terminal. An env file under a
 * temporary root names the fake server, so a login finds it without an address flag. Tests of a
 * suite share that server, so they compare enrolment counts with one taken beforehand.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agentcmd/installenv.h"
#include "agentcmd/state.h"
#include "agentcmd/subcommands.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

#include <nlohmann/json.hpp>

namespace corvid::agentcmd {
namespace {

using ::testing::HasSubstr;
using testkit::FakeMgmtServer;

// The server search and the home search stop by different rules, so both read the same files. The
// blank before `=` in `CORVID_TRELLIS_URL =ignored` makes that another key, while blanks around a
// whole line, as with the first `CORVID_HOME`, are dropped.
TEST(InstallEnv, FilesInOrderWithTheirRules) {
  testkit::TempDir root;
  const auto files = InstallFiles(root.path());
  ASSERT_TRUE(sys::MkdirAll(root / "etc", 0755));
  ASSERT_TRUE(sys::MkdirAll(root / "usr/local/etc", 0755));
  // The first file names only the update address: the search goes on.
  ASSERT_TRUE(sys::WriteFile(files[0], "CORVID_UPDATE_URL=https://updates.example\nCORVID_TRELLIS_URL =ignored\n"
                                       "  CORVID_HOME=/srv/first  \nCORVID_HOME =/srv/blank\n# no comments: CORVID_X=1\n"));
  ASSERT_TRUE(sys::WriteFile(files[1], "CORVID_TRELLIS_URL=https://one\nCORVID_TRELLIS_URL=https://two\n"
                                       "CORVID_TRELLIS_FINGERPRINT=AB:CD\nCORVID_HOME=/srv/second\nnoise\n"));
  InstallEnv env = ReadInstallEnv(files);
  EXPECT_EQ(env.TrellisURL, "https://two");
  EXPECT_EQ(env.Fingerprint, "AB:CD");
  EXPECT_EQ(env.UpdateURL, "https://updates.example");
  EXPECT_EQ(ReadInstallHome(files), "/srv/first");
  // A first file that names the server ends the search.
  ASSERT_TRUE(sys::WriteFile(files[0], "CORVID_TRELLIS_URL=https://first\n"));
  env = ReadInstallEnv(files);
  EXPECT_EQ(env.TrellisURL, "https://first");
  // `AB:CD` still stands in the second file, but the search ended before it: a fingerprint is not
  // joined to the address of an earlier file.
  EXPECT_EQ(env.Fingerprint, "");
  // The home has its own search: the first file no longer names one, so the second is asked.
  EXPECT_EQ(ReadInstallHome(files), "/srv/second");
  EXPECT_EQ(ReadInstallEnv(InstallFiles(root / "none")).TrellisURL, "");
}

// Each test gets new root and home directories, so no login carries over to the next test. The
// server does carry over and keeps the enrolments of earlier tests.
class AgentCommands : public ::testing::Test {
 protected:
  // The static pointer owns the server until TearDownTestSuite deletes it. When the start gives
  // none it is null, and SetUp skips the test before its body runs.
  static void SetUpTestSuite() { server_ = FakeMgmtServer::Start().release(); }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no test server (openssl missing?)";
    ASSERT_TRUE(sys::MkdirAll(root_ / "etc", 0755));
    ASSERT_TRUE(sys::WriteFile(root_ / "etc/corvid-agent.env", "CORVID_TRELLIS_URL=" + server_->URL() +
                                                                   "\nCORVID_TRELLIS_FINGERPRINT=" +
                                                                   server_->Fingerprint() + "\n"));
  }
  // The status is -1 when RunSubcommand returned none, that is, when the words were no subcommand.
  struct Ran {
    int status;
    std::string out;
    std::string err;
  };
  // The password is the answer to any prompt. prompts_ and wiped_ are not cleared between runs, so
  // a test with several runs sees the records of all of them.
  Ran Run(std::vector<std::string> args, std::string password = "") {
    StringWriter out, err;
    Invocation inv{.args = std::move(args), .out = out, .err = err, .version = "1.8.2",
                   .install_root = root_.path(), .ask_password = {}, .wipe_arg = {}};
    inv.ask_password = [this, password](const std::string& prompt) {
      prompts_.push_back(prompt);
      return password;
    };
    inv.wipe_arg = [this](size_t i) { wiped_.push_back(i); };
    std::optional<int> st = RunSubcommand(inv);
    return Ran{st.value_or(-1), out.str(), err.str()};
  }
  std::string ConfigFile() { return sys::ReadFile(home_ / "config.json").value_or(""); }

  static FakeMgmtServer* server_;
  testkit::TempDir root_{"install-"};
  testkit::TempDir home_{"home-"};
  std::vector<std::string> prompts_;
  std::vector<size_t> wiped_;
};
FakeMgmtServer* AgentCommands::server_ = nullptr;

// Takes one home from not logged in through a token login to logged out. The flags come with one
// dash or two, and with `=` or as the next argument, since both forms must be read.
TEST_F(AgentCommands, LoginStatusLogout) {
  Ran status = Run({"status", "--home", home_.path()});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "corvid-agent 1.8.2\nTRELLIS: nicht angemeldet  (corvid-agent login --trellis-user <kunde>)\n");

  Ran login = Run({"login", "-home=" + home_.path(), "--trellis-token", "enroll-token-1", "--name", "nas"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("✓ Angemeldet als \"\" (Mandant Musterfirma). Gerät: nas\n"));
  EXPECT_THAT(login.out, HasSubstr("  Dienst neu starten:  sudo systemctl restart corvid-agent\n"));
  EXPECT_TRUE(prompts_.empty());
  // The device key and token are stored sealed only.
  EXPECT_THAT(ConfigFile(), ::testing::Not(HasSubstr("key-")));
  EXPECT_THAT(ConfigFile(), ::testing::Not(HasSubstr("enroll-token-1")));
  {
    ::setenv("KESTREL_HOME", home_.path().c_str(), 1);
    // Read back through the agent's own state, the device key is readable again, although the file
    // just checked does not show it. The block ends the state's life before the next commands use
    // the same home.
    auto state = AgentState::Open();
    ASSERT_TRUE(state);
    const model::ManagementConfig m = (*state)->service().ManagementLink();
    EXPECT_TRUE(m.Enabled);
    EXPECT_EQ(m.ServerURL, server_->URL());
    EXPECT_THAT(m.DeviceKey, ::testing::StartsWith("key-"));
    EXPECT_EQ(m.ServerPubKey, server_->Signer().PublicKeyBase64());
    EXPECT_EQ(m.MachineID.size(), 32u);
  }
  status = Run({"status", "--home", home_.path()});
  EXPECT_THAT(status.out, HasSubstr("TRELLIS: angemeldet als (Token)\n  Server:  " + server_->URL() +
                                    "\n  Gerät:   device-"));

  Ran out = Run({"logout", "--home", home_.path()});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "✓ Vom TRELLIS abgemeldet. 'sudo systemctl restart corvid-agent' stoppt den Heartbeat.\n");
  EXPECT_THAT(Run({"status", "--home", home_.path()}).out, HasSubstr("nicht angemeldet"));
  EXPECT_EQ(Run({"version"}).out, "corvid-agent 1.8.2\n");
  EXPECT_EQ(Run({"-v"}).out, "corvid-agent 1.8.2\n");
  EXPECT_EQ(Run({"serve"}).status, -1);  // not a subcommand: the service starts
}

// The refused login has to come first: the status after it can show that nothing was stored only
// while the home has no login yet.
TEST_F(AgentCommands, PasswordsPromptsAndFailures) {
  // Asked for when not given; a wrong one stores nothing.
  Ran bad = Run({"login", "--home", home_.path(), "--trellis-user", " kunde "}, "falsch");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Login fehlgeschlagen: Anmeldung abgelehnt — Benutzername/Passwort prüfen\n");
  EXPECT_EQ(prompts_, std::vector<std::string>{"TRELLIS-Passwort für kunde: "});
  EXPECT_THAT(Run({"status", "--home", home_.path()}).out, HasSubstr("nicht angemeldet"));

  Ran ok = Run({"login", "--home", home_.path(), "--trellis-user", "kunde", "--trellis-pass=kunden-geheim"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Counted from `login` as 0, `--trellis-pass=kunden-geheim` is argument 5. The first run got its
  // password from the prompt and left no entry.
  EXPECT_EQ(wiped_, std::vector<size_t>{5});
  EXPECT_THAT(ok.out, HasSubstr("✓ Angemeldet als \"kunde\""));
  EXPECT_THAT(ConfigFile(), ::testing::Not(HasSubstr("kunden-geheim")));

  EXPECT_EQ(Run({"login", "--home", home_.path()}).err,
            "Bitte --trellis-user (Kundenlogin) oder --trellis-token angeben.\n");
  EXPECT_EQ(Run({"login", "--home", home_.path(), "--trellis-user", "kunde"}, "  ").err, "Kein Passwort angegeben.\n");
  EXPECT_EQ(Run({"login", "--home", home_.path(), "--trellis-user", "kunde", "--trellis-pass="}, "").err,
            "Kein Passwort angegeben.\n");
  Ran flag = Run({"login", "--frobnicate"});
  // A flag that is not defined gives 2, a login that failed gives 1, and asking for help with -h
  // is no error and gives 0.
  EXPECT_EQ(flag.status, 2);
  EXPECT_THAT(flag.err, HasSubstr("flag provided but not defined: -frobnicate\nUsage of login:\n  -home string\n"));
  EXPECT_EQ(Run({"status", "-h"}).status, 0);
  Ran unreachable = Run({"login", "--home", home_.path(), "--trellis-token", "t", "--trellis-url",
                         "http://trellis.example.org"});
  EXPECT_EQ(unreachable.err,
            "Login fehlgeschlagen: TRELLIS: unverschlüsselte Verbindung nur zu diesem Rechner erlaubt "
            "(http://trellis.example.org)\n");
}

// A control character in the login's name (once trimmed) or address, a
// NUL in its password, or one in the other texts it sends or stores, ends
// it before the server hears of it; nothing is stored.
TEST_F(AgentCommands, ControlCharactersInTheLoginSendNothing) {
  const size_t enrolments = server_->Enrolments().size();
  struct Case {
    std::vector<std::string> flags;
    std::string flag;
    std::string typed{};  // the password typed at the prompt
  };
  // The NUL case needs the length 13: built from the literal alone, the string would end after
  // `kunden`. It is typed at the prompt because a program argument cannot hold a NUL.
  const std::vector<Case> cases = {
      {{"--trellis-user", "kun\x1b[2Jde", "--trellis-pass", "kunden-geheim"}, "trellis-user"},
      {{"--trellis-user", "kunde"}, "trellis-pass", std::string("kunden\0geheim", 13)},
      {{"--trellis-token", "enroll-token-1\r"}, "trellis-token"},
      {{"--trellis-token", "enroll-token-1", "--trellis-url", server_->URL() + "\t"}, "trellis-url"},
      {{"--trellis-token", "enroll-token-1", "--name", "nas\x7f"}, "name"},
      {{"--trellis-token", "enroll-token-1", "--update-url", "https://updates.example.org\r\nX: y"}, "update-url"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"login", "--home", home_.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Ran r = Run(args, c.typed);
    EXPECT_EQ(r.status, 1) << c.flag;
    // The message names the flag and not its value, so the control characters are not written out
    // with it.
    EXPECT_EQ(r.err, "Login fehlgeschlagen: Steuerzeichen in --" + c.flag + " nicht erlaubt\n");
  }
  EXPECT_EQ(server_->Enrolments().size(), enrolments);
  EXPECT_THAT(Run({"status", "--home", home_.path()}).out, HasSubstr("nicht angemeldet"));
}

// The name is trimmed before it is judged, as on the page: a line feed
// after it is no part of it.
TEST_F(AgentCommands, TheLoginNameIsJudgedOnceTrimmed) {
  // Blanks alone trim to nothing and count as no name given, which is another error than the one
  // for control characters. `kunde\n` trims to `kunde` and passes, though a line feed is itself a
  // control character.
  const size_t enrolments = server_->Enrolments().size();
  Ran blank = Run({"login", "--home", home_.path(), "--trellis-user", " \t ", "--trellis-pass", "kunden-geheim"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Bitte --trellis-user (Kundenlogin) oder --trellis-token angeben.\n");
  EXPECT_EQ(server_->Enrolments().size(), enrolments);
  Ran ok = Run({"login", "--home", home_.path(), "--trellis-user", "kunde\n", "--trellis-pass", "kunden-geheim"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("✓ Angemeldet als \"kunde\""));
  ASSERT_EQ(server_->Enrolments().size(), enrolments + 1);
  EXPECT_EQ(nlohmann::json::parse(server_->Enrolments().back().body).value("username", ""), "kunde");
}

// A password on the command line goes to the server exactly as given,
// blanks and tabs and all; only a typed one is trimmed.
TEST_F(AgentCommands, PasswordFromTheCommandLineIsSentAsGiven) {
  // This server's password begins with blanks and ends with a tab, so a login that trimmed it
  // would be refused.
  FakeMgmtServer::Options o;
  o.password = "  mit Leerzeichen\t";
  auto server = FakeMgmtServer::Start(o);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::vector<std::string> pass;  // the password flag, if any
    std::string typed;              // what the prompt reads
    std::string sent;               // the password the server gets
    int status;
  };
  // The first row gets in because its two blanks and tab arrive whole; the third is refused for
  // lacking them. The same text typed at the prompt loses them and is refused too. Three blanks
  // given by flag are still sent, not taken as a missing password.
  const Case cases[] = {
      {"flag with blanks and a tab", {"--trellis-pass", "  mit Leerzeichen\t"}, "", "  mit Leerzeichen\t", 0},
      {"flag of blanks only", {"--trellis-pass=   "}, "", "   ", 1},
      {"flag trimmed would pass elsewhere", {"--trellis-pass", "mit Leerzeichen"}, "", "mit Leerzeichen", 1},
      {"typed with blanks", {}, "  mit Leerzeichen\t\n", "mit Leerzeichen", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"login", "--home", home_.path(), "--trellis-user", "kunde", "--trellis-url",
                                     server->URL(), "--trellis-fingerprint", server->Fingerprint()};
    args.insert(args.end(), c.pass.begin(), c.pass.end());
    const size_t before = server->Enrolments().size();
    Ran r = Run(args, c.typed);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The server records refused logins too, so each case adds one. This must hold before back()
    // is read, or it would show an earlier login.
    ASSERT_EQ(server->Enrolments().size(), before + 1) << r.err;
    EXPECT_EQ(nlohmann::json::parse(server->Enrolments().back().body).value("password", "<none>"), c.sent);
    if (c.status != 0) {
      EXPECT_EQ(r.err, "Login fehlgeschlagen: Anmeldung abgelehnt — Benutzername/Passwort prüfen\n");
    }
  }
}

// The program itself: the password leaves its arguments, a piped password
// is the first word of the line, the terminal prompt does not echo.
class AgentProgram : public AgentCommands {
 protected:
  std::string Exe() const { return std::string(CORVID_BINARY_DIR) + "/cmd/corvid-agent/corvid-agent"; }
  // Drops KESTREL_HOME, which another test in this process may have set, and points the install
  // root at the fixture's env file.
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("KESTREL_HOME=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("CORVID_INSTALL_ROOT=" + root_.path());
    return env;
  }
};

TEST_F(AgentProgram, PipedPasswordAndWipedArguments) {
  StringReader in("kunden-geheim zweites-wort\n");
  auto ran = sys::RunCapture(Context::Background(),
                             sys::Command{.path = Exe(),
                                          .args = {"login", "--home", home_.path(), "--trellis-user", "kunde"},
                                          .env = Env(),
                                          .stdin_reader = &in});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.ok()) << ran->err;
  // The prompt goes to standard error even when the input is piped, and the exact match shows that
  // nothing else was written there.
  EXPECT_EQ(ran->err, "TRELLIS-Passwort für kunde: ");

  // While the program runs (its login waits on a server that never
  // answers), its command line no longer shows the password.
  auto stalled = testkit::StalledListener::Start();
  ASSERT_TRUE(stalled) << stalled.error().message();
  auto proc = sys::Process::Start(Context::Background(),
                                  sys::Command{.path = Exe(),
                                               .args = {"login", "--home", home_.path(), "--trellis-user", "kunde",
                                                        "--trellis-pass", "kunden-geheim", "--trellis-url",
                                                        "https://127.0.0.1:" + std::to_string((*stalled)->port())},
                                               .env = Env()});
  ASSERT_TRUE(proc);
  std::string cmdline;
  // A sanitizer build on a busy machine may take seconds to get there.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    // Read again until the x's appear, since the password stands in the arguments until the
    // program has overwritten it.
    cmdline = sys::ReadFile("/proc/" + std::to_string((*proc)->pid()) + "/cmdline").value_or("");
    if (cmdline.find("xxxxx") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cmdline.find("kunden-geheim"), std::string::npos) << cmdline;
  // One x for each of the 13 characters of `kunden-geheim`. The check above is not enough alone,
  // as an empty command line would pass it.
  EXPECT_NE(cmdline.find("xxxxxxxxxxxxx"), std::string::npos) << cmdline;
}

TEST_F(AgentProgram, TerminalPromptDoesNotEcho) {
  if (::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux missing";
  const std::string session = "corvid-login-" + std::to_string(::getpid());
  // The variables are set in the command itself because a tmux server that already runs has its
  // own environment. The sleep keeps the session open after the login ends, so that its screen can
  // still be read.
  std::string cmd = "env -u KESTREL_HOME CORVID_INSTALL_ROOT=" + root_.path() + " " + Exe() + " login --home " +
                    home_.path() + " --trellis-user kunde; sleep 30";
  auto tmux = [](std::vector<std::string> args) {
    return sys::RunCapture(Context::Background(), sys::Command{.path = "/usr/bin/tmux", .args = std::move(args)});
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", session, "-x", "120", "-y", "20", cmd}));
  // Ends the session on every return from the test, also that of a failed ASSERT.
  struct Kill {
    std::function<void()> f;
    ~Kill() { f(); }
  } kill{[&] { (void)tmux({"kill-session", "-t", session}); }};
  auto screen = [&] {
    auto r = tmux({"capture-pane", "-p", "-t", session});
    return r ? r->out : std::string();
  };
  auto wait_for = [&](const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // The keys may go only once the prompt stands: sent earlier, the terminal could echo them before
  // the program turns that off.
  ASSERT_TRUE(wait_for("TRELLIS-Passwort für kunde:")) << screen();
  ASSERT_TRUE(tmux({"send-keys", "-t", session, "kunden-geheim", "Enter"}));
  ASSERT_TRUE(wait_for("Angemeldet als")) << screen();
  // Checked after the login succeeded, when the password has surely been typed and read; earlier
  // its absence would show nothing.
  EXPECT_EQ(screen().find("kunden-geheim"), std::string::npos) << screen();
}

}  // namespace
}  // namespace corvid::agentcmd
