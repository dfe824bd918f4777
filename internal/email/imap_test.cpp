// The IMAP client and the mailbox operations against a scripted server, for
// what a real server will not do: hostile names and replies, read-ahead
// after STARTTLS, odd FETCH replies, a BYE or a hang-up halfway, huge
// literals, cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "email/email.h"
#include "email/imap.h"
#include "net/net.h"
#include "sys/files.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::email {
namespace {

namespace fs = std::filesystem;
using testkit::ServerConn;

// A minimal IMAP server: greets, reads commands (answering "+" to every
// literal), records them with their literals inline and answers through
// per-verb replies. Unscripted verbs get a plain OK; LOGOUT says BYE.
class FakeImap {
 public:
  // Answers one command; args is everything after the verb.
  using Reply = std::function<void(ServerConn& c, const std::string& tag, const std::string& args)>;

  // A reply that writes text with every "{tag}" replaced by the tag.
  static Reply Say(std::string text) {
    // The lambda holds its own copy of the text, because it outlives the argument and may answer
    // several commands.
    return [text](ServerConn& c, const std::string& tag, const std::string&) { (void)c.Write(WithTag(text, tag)); };
  }
  static std::string WithTag(std::string text, const std::string& tag) {
    // The 5 is the length of "{tag}". The search restarts after each replacement and ends because
    // a client tag such as "C5" never contains the placeholder itself.
    for (size_t p; (p = text.find("{tag}")) != std::string::npos;) text.replace(p, 5, tag);
    return text;
  }

  // Set this and the entries of on before Start: the connection threads read both without taking
  // the lock.
  std::string greeting = "* OK [CAPABILITY IMAP4rev1] fake ready\r\n";
  // Keyed by the verb exactly as it arrives. An entry replaces the built-in answer, including the
  // one for LOGOUT.
  std::map<std::string, Reply> on;

  Result<void> Start(testkit::ScriptedServerOptions opts = {}) {
    // The handler captures this, so the object must stay in place while the server runs. port and
    // accepted need a successful Start, since server_ is null until then.
    CORVID_ASSIGN_OR_RETURN(server_, testkit::ScriptedServer::Start([this](ServerConn& c) { Serve(c); }, opts));
    return {};
  }
  int port() const { return server_->port(); }
  int accepted() const { return server_->accepted(); }

  // Every command received, literals inline ("C1 LOGIN {3}\r\nabc ...").
  std::vector<std::string> commands() const {
    // Connection threads append while the test reads, hence the lock and the returned copy.
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  // The verbs received, in order, with "+tls" when the connection was
  // protected at the time.
  std::vector<std::string> verbs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return verbs_;
  }

 private:
  // Serves one connection until the client hangs up or LOGOUT gets its built-in answer. A client
  // that leaves in the middle of a literal leaves no record of that command.
  void Serve(ServerConn& c) {
    if (!c.Write(greeting)) return;
    for (;;) {
      auto line = c.ReadLine();
      if (!line) return;
      std::string cmd = *line;
      // A line ending in "{19}" announces 19 more bytes. They are read by count, so line breaks
      // inside them do not end the command; the text that follows may announce another literal,
      // hence a loop and not a single check.
      while (cmd.size() > 2 && cmd.back() == '}' && cmd.rfind('{') != std::string::npos) {
        size_t open = cmd.rfind('{');
        size_t n = std::stoul(cmd.substr(open + 1));
        if (!c.Write("+ go on\r\n")) return;
        auto lit = c.ReadExactly(n);
        auto rest = c.ReadLine();
        if (!lit || !rest) return;
        cmd += "\r\n" + *lit + *rest;
      }
      // Splits at the first two spaces: C5 EXAMINE "INBOX" gives the tag C5, the verb EXAMINE and
      // the quoted name as args. Missing parts become empty strings.
      std::string tag = cmd.substr(0, cmd.find(' '));
      std::string rest = cmd.size() > tag.size() ? cmd.substr(tag.size() + 1) : "";
      std::string verb = rest.substr(0, rest.find(' '));
      std::string args = rest.size() > verb.size() ? rest.substr(verb.size() + 1) : "";
      {
        // Recorded before the answer goes out, so a test that has seen the client's result also
        // finds the command. STARTTLS itself is noted without "+tls", because the upgrade happens
        // later, in its reply.
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(cmd);
        verbs_.push_back(verb + (c.tls() ? "+tls" : ""));
      }
      auto it = on.find(verb);
      if (it != on.end()) {
        it->second(c, tag, args);
      } else if (verb == "LOGOUT") {
        (void)c.Write("* BYE see you\r\n" + tag + " OK done\r\n");
        return;
      } else {
        (void)c.Write(tag + " OK done\r\n");
      }
    }
  }

  // mutable because the const accessors lock it.
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::string> verbs_;
  // Last: destroyed first, so its connection threads have ended before
  // the records they write to go.
  std::unique_ptr<testkit::ScriptedServer> server_;
};

// The host is the loopback address the fake server is dialled at. The wait of 10 seconds turns a
// stuck exchange into a failed test, and other tests rely on it being longer than their own 5
// second bounds.
Config PlainConfig(int port) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = "alice";
  c.Password = "secret";
  c.Security = "none";
  c.io_timeout = std::chrono::seconds(10);
  return c;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A port of zero or below means the default of the mode: 993 for ssl, 143 otherwise; a positive
// port is taken as it is. An unknown word such as "yes" passes through here unchanged and is
// refused later, when a connection is wanted.
TEST(ConfigDefaults, SecurityPortAndAddress) {
  struct Case {
    std::string security;
    int64_t port;
    std::string want_security;
    int64_t want_port;
  } cases[] = {
      {"", 0, "ssl", 993},          {"ssl", 0, "ssl", 993},        {"starttls", 0, "starttls", 143},
      {"none", 0, "none", 143},     {"SSL", 0, "ssl", 993},        {"STARTTLS", -5, "starttls", 143},
      {"", 1993, "ssl", 1993},      {"starttls", 587, "starttls", 587}, {"TLS", 0, "ssl", 993},
      {"Plain", 0, "none", 143},    {"yes", 0, "yes", 143},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = "mail.example.org";
    cfg.Security = c.security;
    cfg.Port = c.port;
    EXPECT_EQ(cfg.security(), c.want_security) << c.security;
    EXPECT_EQ(cfg.port(), c.want_port) << c.security << " " << c.port;
    EXPECT_EQ(cfg.addr(), "mail.example.org:" + std::to_string(c.want_port));
  }
}

// The password arrives as a separate argument and not from the model. The host keeps its leading
// blank, so trimming is no task of this conversion.
TEST(FromModel, CopiesTheItemSettings) {
  model::EmailCfg m;
  m.Host = " imap.example.org";
  m.Port = 1143;
  m.Username = "bob";
  m.Security = "starttls";
  m.SkipVerify = true;
  m.Folders = {"INBOX", "Archiv"};
  Config c = FromModel(m, "geheim");
  EXPECT_EQ(c.Host, " imap.example.org");  // not trimmed
  EXPECT_EQ(c.Port, 1143);
  EXPECT_EQ(c.Username, "bob");
  EXPECT_EQ(c.Password, "geheim");
  EXPECT_EQ(c.Security, "starttls");
  EXPECT_TRUE(c.SkipVerify);
  EXPECT_EQ(c.Folders, (std::vector<std::string>{"INBOX", "Archiv"}));
}

// A host of blanks and tabs counts as missing. The message lacks the usual "Verbindung zu"
// opening, which shows that the check comes before dialling.
TEST(Dial, BlankHostIsRefusedWithoutConnecting) {
  Config c = PlainConfig(1);
  c.Host = " \t ";
  auto r = email::Test(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kein IMAP-Server angegeben");
}

TEST(Dial, GreetingWithByeIsAConnectionFailure) {
  FakeImap srv;
  // BYE in place of OK is a refusal by the server. The expected text nests the client's own
  // message, server words included, within the one that names the address.
  srv.greeting = "* BYE too many connections\r\n";
  ASSERT_TRUE(srv.Start());
  auto r = email::Test(Context::Background(), PlainConfig(srv.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Verbindung zu 127.0.0.1:" + std::to_string(srv.port()) +
                                     " fehlgeschlagen: imap: server refused the connection: BYE too many connections");
}

TEST(Dial, ASilentServerTimesOutAtTheGreeting) {
  FakeImap srv;
  // With an empty greeting the server accepts the connection and then waits for a command, while
  // the client waits for the greeting.
  srv.greeting = "";
  ASSERT_TRUE(srv.Start());
  Config c = PlainConfig(srv.port());
  c.connect_timeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  auto r = email::Test(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrTimeout)) << r.error().message();
  EXPECT_TRUE(StartsWith(r.error().message(), "Verbindung zu 127.0.0.1:")) << r.error().message();
  // The limit under test is 300 ms. A bound of 5 seconds leaves room for a slow machine and still
  // lies below the 10 seconds of io_timeout, so waiting for the wrong timeout would show.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(Login, StringsGoQuotedOrAsLiteralsSoNothingCanInjectACommand) {
  FakeImap srv;
  ASSERT_TRUE(srv.Start());
  Config c = PlainConfig(srv.port());
  c.Username = "al\"i\\ce";
  // Sent raw, the second line would be a command of its own. The line break forces the literal
  // form, whose announced length is 2 + 2 + 15 = 19 bytes, and the server reads all of them as
  // password.
  c.Password = "pw\r\nC9 DELETE INBOX";
  auto r = email::Test(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(srv.commands(), (std::vector<std::string>{"C1 LOGIN \"al\\\"i\\\\ce\" {19}\r\npw\r\nC9 DELETE INBOX",
                                                       "C2 LOGOUT"}));
}

TEST(Login, ANulByteIsRefusedBeforeAnythingIsSent) {
  FakeImap srv;
  ASSERT_TRUE(srv.Start());
  Config c = PlainConfig(srv.port());
  // The explicit length matters: built from the bare literal, the string would end at the NUL and
  // hold just "a".
  c.Password = std::string("a\0b", 3);
  auto r = email::Test(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Anmeldung fehlgeschlagen: imap: a string must not contain NUL");
  // LOGIN never reached the server, yet the session is closed in good order, because refusing the
  // argument did not disturb the connection.
  EXPECT_EQ(srv.verbs(), (std::vector<std::string>{"LOGOUT"}));
}

TEST(Login, ARefusedLoginLogsOutAndHidesThePassword) {
  FakeImap srv;
  // The server repeats the password in its refusal, which is the case that Redact exists for. The
  // expected message has *** in its place.
  srv.on["LOGIN"] = FakeImap::Say("{tag} NO [AUTHENTICATIONFAILED] wrong password secret\r\n");
  ASSERT_TRUE(srv.Start());
  auto r = email::Test(Context::Background(), PlainConfig(srv.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Anmeldung fehlgeschlagen: NO [AUTHENTICATIONFAILED] wrong password ***");
  EXPECT_EQ(srv.verbs(), (std::vector<std::string>{"LOGIN", "LOGOUT"}));
}

// Provides certificate files made afresh for every test in a temporary directory. The server
// options carry the certificate but leave implicit_tls alone, so by default a connection starts in
// clear and can be upgraded by the STARTTLS reply.
class TlsFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testkit::MakeTestPki(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without
    // certificate files.
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    opts_.cert_file = pki_.cert_file;
    opts_.key_file = pki_.key_file;
  }
  Config StartTlsConfig(int port) const {
    Config c = PlainConfig(port);
    c.Security = "starttls";
    // Trusting the test authority is what lets the handshake succeed without SkipVerify.
    c.ca_file = pki_.ca_cert_file;
    return c;
  }
  testkit::TempDir dir_;
  testkit::TestPki pki_;
  testkit::ScriptedServerOptions opts_;
};

TEST_F(TlsFake, StartTlsUpgradesBeforeTheLogin) {
  FakeImap srv;
  srv.on["STARTTLS"] = [](ServerConn& c, const std::string& tag, const std::string&) {
    // The OK still has to go out in clear; the server turns to TLS only after writing it. If the
    // write fails there is nobody left to shake hands with.
    if (c.Write(tag + " OK begin TLS\r\n")) (void)c.StartTls();
  };
  ASSERT_TRUE(srv.Start(opts_));
  auto r = email::Test(Context::Background(), StartTlsConfig(srv.port()));
  ASSERT_TRUE(r) << r.error().message();
  // The suffixes show the order: STARTTLS travels in clear, the password only after the upgrade.
  EXPECT_EQ(srv.verbs(), (std::vector<std::string>{"STARTTLS", "LOGIN+tls", "LOGOUT+tls"}));
}

TEST_F(TlsFake, StartTlsFailuresNeverFallBackToPlaintext) {
  struct Case {
    const char* name;
    std::string greeting;
    // In the preauth row this reply is never asked for, since the client gives up at the greeting.
    FakeImap::Reply reply;
    std::string error;
  } cases[] = {
      // Bytes after the OK came in plaintext and could pose as protected replies.
      {"read-ahead", "* OK hi\r\n", FakeImap::Say("{tag} OK begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] x\r\n"),
       "STARTTLS fehlgeschlagen: imap: server sent data before the TLS handshake"},
      {"refused", "* OK hi\r\n", FakeImap::Say("{tag} BAD no TLS here\r\n"), "STARTTLS fehlgeschlagen: BAD no TLS here"},
      {"preauth", "* PREAUTH welcome\r\n", FakeImap::Say("{tag} OK go\r\n"),
       "STARTTLS fehlgeschlagen: imap: server greeted with PREAUTH, STARTTLS is not possible"},
  };
  for (const auto& c : cases) {
    FakeImap srv;
    srv.greeting = c.greeting;
    srv.on["STARTTLS"] = c.reply;
    ASSERT_TRUE(srv.Start(opts_));
    auto r = email::Test(Context::Background(), StartTlsConfig(srv.port()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Compares the first five letters only, so it rules out LOGIN as well as LOGIN+tls.
    for (const auto& v : srv.verbs()) EXPECT_NE(v.rfind("LOGIN", 0), 0u) << c.name;
  }
}

// The setting decides how the password travels: every spelling of a TLS
// mode gets TLS, only the explicit no-TLS words go in clear, and anything
// else is refused before a connection is made.
TEST_F(TlsFake, SecurityValuesInAnyCaseAndUnknownOnesRefused) {
  // kImplicit means TLS from the first byte, kStartTls an upgrade before the login, kPlain no TLS,
  // and kRefused an error before dialling.
  enum Want { kImplicit, kStartTls, kPlain, kRefused };
  struct Case {
    std::string security;
    Want want;
  } cases[] = {
      {"", kImplicit},          {"ssl", kImplicit},      {"SSL", kImplicit},   {"tls", kImplicit},
      {"Tls", kImplicit},       {"STARTTLS", kStartTls}, {"StartTLS", kStartTls}, {"none", kPlain},
      {"PLAIN", kPlain},        {"yes", kRefused},       {"ssl ", kRefused},   {"tls1.2", kRefused},
      {"starttls\r\n", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("security \"" + c.security + "\"");
    testkit::ScriptedServerOptions opts = opts_;
    // The server has to match the expected mode: with implicit TLS it opens with a handshake, in
    // the other modes with a readable greeting.
    opts.implicit_tls = c.want == kImplicit;
    FakeImap srv;
    srv.on["STARTTLS"] = [](ServerConn& conn, const std::string& tag, const std::string&) {
      if (conn.Write(tag + " OK begin TLS\r\n")) (void)conn.StartTls();
    };
    ASSERT_TRUE(srv.Start(opts));
    Config cfg = StartTlsConfig(srv.port());
    cfg.Security = c.security;
    auto r = email::Test(Context::Background(), cfg);
    if (c.want == kRefused) {
      // "ssl " with a blank and "starttls" with a line break are refused and not trimmed. Quote
      // escapes the value, so the message stays on one line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "ung\u00fcltige Verschl\u00fcsselung " + Quote(c.security) +
                                         ": erlaubt sind ssl, tls, starttls, none und plain");
      // The error text alone could also follow a connection attempt; the count proves that none
      // reached the server.
      EXPECT_EQ(srv.accepted(), 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want = {"LOGIN+tls", "LOGOUT+tls"};
    if (c.want == kStartTls) want.insert(want.begin(), "STARTTLS");
    if (c.want == kPlain) want = {"LOGIN", "LOGOUT"};
    EXPECT_EQ(srv.verbs(), want);
  }
}

TEST_F(TlsFake, TheCertificateMustNameTheHost) {
  testkit::TempDir other;
  // The certificate names only mail.example.org and no address, while the client dials 127.0.0.1.
  // Its authority is trusted through ca_file, so the name is the one thing that does not fit.
  auto pki = testkit::MakeTestPki(other.path(), {.dns = {"mail.example.org"}, .ips = {}});
  ASSERT_TRUE(pki);
  testkit::ScriptedServerOptions opts{.cert_file = pki->cert_file, .key_file = pki->key_file, .implicit_tls = true};
  FakeImap srv;
  ASSERT_TRUE(srv.Start(opts));
  Config c = PlainConfig(srv.port());
  c.Security = "ssl";
  c.ca_file = pki->ca_cert_file;
  auto r = email::Test(Context::Background(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error().message(), "Verbindung zu 127.0.0.1:" + std::to_string(srv.port()) +
                                                  " fehlgeschlagen: "))
      << r.error().message();
  // The client stopped at the handshake: no command, and so no password, was sent.
  EXPECT_TRUE(srv.verbs().empty());
  // The same server and certificate then work with the check turned off, which shows that nothing
  // else was in the way.
  c.SkipVerify = true;
  auto skipped = email::Test(Context::Background(), c);
  EXPECT_TRUE(skipped) << skipped.error().message();
}

// LIST of a server with "." as delimiter: an inbox in lower case, a
// \NoSelect parent named by a literal, a child with a non-ASCII name.
const char* kDotList =
    "* LIST (\\HasChildren) \".\" inbox\r\n"
    "* LIST (\\NoSelect \\HasChildren) \".\" {6}\r\nParent\r\n"
    "* LIST () \".\" \"Parent.K&APY-ln\"\r\n"
    "{tag} OK listed\r\n";

TEST(Export, OddFetchRepliesAndTheTreeTheyMake) {
  FakeImap srv;
  srv.on["LIST"] = FakeImap::Say(kDotList);
  // INBOX announces five messages and the other folder one, so the FETCH handler can tell the
  // folders apart by the range "1:1".
  srv.on["EXAMINE"] = [](ServerConn& c, const std::string& tag, const std::string& args) {
    (void)c.Write(args == "\"INBOX\"" ? "* 5 EXISTS\r\n* 0 RECENT\r\n" + tag + " OK [READ-ONLY] ok\r\n"
                                      : "* 1 EXISTS\r\n" + tag + " OK [READ-ONLY] ok\r\n");
  };
  srv.on["FETCH"] = [](ServerConn& c, const std::string& tag, const std::string& args) {
    if (args == "1:1 (UID BODY.PEEK[])") {
      (void)c.Write("* 1 FETCH (UID 3 BODY[] {4}\r\nkoln)\r\n" + tag + " OK\r\n");
      return;
    }
    (void)c.Write(
        // An unknown item with nested lists and a literal inside, then the body.
        "* 1 FETCH (X-EXT (a (b {3}\r\nx)z) \"q\") UID 10 BODY[] {12}\r\nhello\r\nworld)\r\n"
        "* 2 FETCH (UID 0 BODY[] {3}\r\nabc)\r\n"             // no UID: seq-2.eml
        "* 3 FETCH (UID 12 BODY[] NIL)\r\n"                    // no body: no file, not counted
        "* 4 FETCH (BODY[]<0> {4}\r\nlate UID 14)\r\n"         // UID after the body
        "* 4 EXISTS\r\n"                                       // unsolicited data in between
        "* 5 FETCH (FLAGS (\\Seen) BODY[] \"quoted \\\"x\\\"\" UID 15)\r\n"
        "* 3 FETCH (FLAGS (\\Seen))\r\n" +
        tag + " OK fetched\r\n");
  };
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  StringWriter log;
  auto r = Backup(Context::Background(), dir.path(), &log, PlainConfig(srv.port()));
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), dir.path()).string()] = *sys::ReadFile(e.path().string());
  }
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"INBOX/10.eml", "hello\r\nworld"},
                                                       {"INBOX/seq-2.eml", "abc"},
                                                       {"INBOX/14.eml", "late"},
                                                       {"INBOX/15.eml", "quoted \"x\""},
                                                       {"Parent/K_ln/3.eml", "koln"}}));
  // Five messages exist in INBOX but four are counted: message 3 has no body, and its later FLAGS
  // reply adds nothing. The \NoSelect parent is not counted as a folder.
  EXPECT_EQ(log.str(),
            "Ordner INBOX: 4 Nachrichten gesichert\n"
            "Ordner Parent.K\u00f6ln: 1 Nachrichten gesichert\n"
            "Insgesamt 5 Nachrichten aus 2 Ordner(n).\n");
  auto cmds = srv.commands();
  // C5 follows from LOGIN, LIST and one EXAMINE and FETCH for INBOX, with no command spent on the
  // parent. The name goes back in its encoded form.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "C5 EXAMINE \"Parent.K&APY-ln\""), cmds.end()) << base::Join(cmds, "|");
}

TEST(Export, FoldersThatSanitizeAlikeKeepApartDirectories) {
  FakeImap srv;
  srv.on["LIST"] = FakeImap::Say("* LIST () \"/\" \"Sent Items\"\r\n* LIST () \"/\" Sent_Items\r\n{tag} OK\r\n");
  srv.on["EXAMINE"] = FakeImap::Say("* 1 EXISTS\r\n{tag} OK\r\n");
  // Serves as the body of each message, so the file contents tell which folder was fetched first.
  int n = 0;
  srv.on["FETCH"] = [&n](ServerConn& c, const std::string& tag, const std::string&) {
    (void)c.Write(Sprintf("* 1 FETCH (UID 1 BODY[] {1}\r\n%d)\r\n", ++n) + tag + " OK\r\n");
  };
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  ASSERT_TRUE(Backup(Context::Background(), dir.path(), nullptr, PlainConfig(srv.port())));
  EXPECT_EQ(*sys::ReadFile(dir.Join("Sent_Items/1.eml")), "1");
  // Both names turn into Sent_Items. The second folder gets the suffix "_2"; sharing one directory
  // would let its 1.eml collide with the first folder's.
  EXPECT_EQ(*sys::ReadFile(dir.Join("Sent_Items_2/1.eml")), "2");
}

struct BrokenFetch {
  const char* name;
  std::string reply;  // written after one good message; then the server hangs up
  // Gets the error with its folder prefix, so Is must still find the cause beneath the added text.
  std::function<bool(const Error&)> check;
};

// The rows separate the ways a FETCH can fail: BYE then hang-up gives ErrServerBye, a hang-up
// without BYE gives ErrUnexpectedEof, and a NO or a malformed reply is reported by its text.
TEST(Export, AServerThatGivesUpHalfwayLeavesNoPartialFile) {
  BrokenFetch cases[] = {
      {"bye", "* BYE server shutting down\r\n", [](const Error& e) { return e.Is(ErrServerBye); }},
      {"closed inside a literal", "* 2 FETCH (UID 2 BODY[] {99999999999}\r\nFrom: x\r\n",
       [](const Error& e) { return e.Is(ErrUnexpectedEof); }},
      {"closed between replies", "", [](const Error& e) { return e.Is(ErrUnexpectedEof); }},
      {"fetch refused", "{tag} NO [SERVERBUG] broken\r\n",
       [](const Error& e) { return e.message() == "Ordner \"INBOX\": NO [SERVERBUG] broken"; }},
      {"malformed", "* 2 FETCH UID 2\r\n", [](const Error& e) { return e.message().find("malformed") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    FakeImap srv;
    srv.on["EXAMINE"] = FakeImap::Say("* 3 EXISTS\r\n{tag} OK\r\n");
    std::string reply = c.reply;
    srv.on["FETCH"] = [reply](ServerConn& conn, const std::string& tag, const std::string&) {
      (void)conn.Write("* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n" + FakeImap::WithTag(reply, tag));
      // Closing at once means that whatever the client still waits for ends in end of stream, not
      // in a timeout.
      conn.Close();
    };
    ASSERT_TRUE(srv.Start());
    testkit::TempDir dir;
    Config cfg = PlainConfig(srv.port());
    cfg.Folders = {"INBOX"};
    auto r = Backup(Context::Background(), dir.path(), nullptr, cfg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(StartsWith(r.error().message(), "Ordner \"INBOX\": ")) << c.name << ": " << r.error().message();
    EXPECT_TRUE(c.check(r.error())) << c.name << ": " << r.error().message();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.Join("INBOX"))) files.push_back(e.path().filename().string());
    // The listing has to match exactly: message 1 arrived whole and stays, and neither a truncated
    // message 2 nor a leftover temporary file may lie beside it.
    EXPECT_EQ(files, std::vector<std::string>{"1.eml"}) << c.name;
  }
}

TEST(ListFolders, AHugeLiteralIsRefusedWithoutBeingRead) {
  FakeImap srv;
  // Nothing follows the announcement, so a client that tried to read the literal would sit until
  // its timeout. The refusal has to come from the number alone, checked against the 65536 bytes of
  // the default max_string.
  srv.on["LIST"] = FakeImap::Say("* LIST () \"/\" {99999999999}\r\n");
  ASSERT_TRUE(srv.Start());
  auto r = ListFolders(Context::Background(), PlainConfig(srv.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Ordner auflisten fehlgeschlagen: imap: literal of 99999999999 bytes where at most 65536 are expected");
}

// Nesting is the server's to choose: a reply line of 100000 nested lists
// (about 200 KB, within the line limit) is skipped like any other value.
TEST(Export, DeeplyNestedListsInAReplyAreSkipped) {
  FakeImap srv;
  srv.on["EXAMINE"] = FakeImap::Say("* 1 EXISTS\r\n{tag} OK\r\n");
  // The value is 200001 bytes long and fits the line limit of 262144. A skip that called itself
  // once per parenthesis would go 100000 calls deep on it.
  const std::string nested = std::string(100000, '(') + "x" + std::string(100000, ')');
  srv.on["FETCH"] = [nested](ServerConn& c, const std::string& tag, const std::string&) {
    (void)c.Write("* 1 FETCH (X-EXT " + nested + " UID 7 BODY[] {2}\r\nok)\r\n" + tag + " OK\r\n");
  };
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  Config cfg = PlainConfig(srv.port());
  cfg.Folders = {"INBOX"};
  auto r = Backup(Context::Background(), dir.path(), nullptr, cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Messages, 1);
  // UID and body come after the nested value, so finding them proves that the skip ended at
  // exactly the right parenthesis.
  EXPECT_EQ(*sys::ReadFile(dir.Join("INBOX/7.eml")), "ok");
}

// A response that chains literals without end, or announces a huge one in
// a place where nothing is kept, is refused instead of being read on and on.
TEST(Export, EndlessLiteralChainsAreRefused) {
  struct Case {
    const char* name;
    std::string head;    // the start of the response
    // Ends by announcing the next one-byte literal, so copies can be joined without end. In the
    // last row it is plain filler for the huge literal.
    std::string repeat;  // a literal's byte and the segment after it, sent until the client hangs up
    std::string error;
  } cases[] = {
      {"LIST", "* LIST () \"/\" INBOX {1}\r\n", "x {1}\r\n",
       "imap: response with more than 1000 literals"},
      {"FETCH", "* 1 FETCH (UID 1 BODY[] {2}\r\nok X {1}\r\n", "x X {1}\r\n",
       "Ordner \"INBOX\": imap: response with more than 1000 literals"},
      {"FETCH, nested", "* 1 FETCH (UID 1 X ((a {1}\r\n", "x (b {1}\r\n",
       "Ordner \"INBOX\": imap: response with more than 1000 literals"},
      {"huge skipped literal", "* 1 FETCH (UID 1 X {99999999999}\r\n", "x",
       "Ordner \"INBOX\": imap: response larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImap srv;
    srv.on["LIST"] = FakeImap::Say("* LIST () \"/\" INBOX\r\n{tag} OK\r\n");
    srv.on["EXAMINE"] = FakeImap::Say("* 1 EXISTS\r\n{tag} OK\r\n");
    // Sends the chain until the client gives up; a client that reads it all
    // (up to a few MB) gets a proper end and "succeeds".
    FakeImap::Reply endless = [&c](ServerConn& conn, const std::string& tag, const std::string&) {
      std::string chunk;
      for (int i = 0; i < 1000; ++i) chunk += c.repeat;
      if (!conn.Write(c.head)) return;
      // 500 chunks of 1000 repeats with 7 to 10 bytes each make 3.5 to 5 MB for the chains. That
      // stays below the 16 MiB response limit, so there the literal count has to stop the client.
      for (int i = 0; i < 500; ++i) {
        if (!conn.Write(chunk)) return;
      }
      (void)conn.Write("x)\r\n" + tag + " OK\r\n");
    };
    // Replaces the harmless answer set above for the verb under test; the other commands still
    // have to succeed for the client to get that far.
    srv.on[std::string(c.name) == "LIST" ? "LIST" : "FETCH"] = endless;
    ASSERT_TRUE(srv.Start());
    testkit::TempDir dir;
    Config cfg = PlainConfig(srv.port());
    if (std::string(c.name) == "LIST") {
      auto r = ListFolders(Context::Background(), cfg);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Ordner auflisten fehlgeschlagen: " + c.error);
    } else {
      cfg.Folders = {"INBOX"};
      auto r = Backup(Context::Background(), dir.path(), nullptr, cfg);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(sys::PathExists(dir.Join("INBOX/1.eml")));  // its response never ended
    }
  }
}

TEST(ListFolders, CountsFromStatusAndZeroWhereItFails) {
  FakeImap srv;
  srv.on["LIST"] = FakeImap::Say(
      "* LIST (\\Noselect) \"/\" Archiv\r\n* LIST () \"/\" Archiv/2024\r\n* LIST () \"/\" INBOX\r\n{tag} OK\r\n");
  // The folder without a status is asked first. Its NO must leave the connection usable, or the
  // count of 42 for INBOX could not be read afterwards.
  srv.on["STATUS"] = [](ServerConn& c, const std::string& tag, const std::string& args) {
    if (args == "\"INBOX\" (MESSAGES)") {
      (void)c.Write("* STATUS INBOX (MESSAGES 42 UNSEEN 3)\r\n" + tag + " OK\r\n");
    } else {
      (void)c.Write(tag + " NO no status\r\n");
    }
  };
  ASSERT_TRUE(srv.Start());
  auto r = ListFolders(Context::Background(), PlainConfig(srv.port()));
  ASSERT_TRUE(r) << r.error().message();
  // The \Noselect entry is left out, and a failed STATUS shows as 0 and does not fail the listing.
  EXPECT_EQ(*r, (std::vector<model::FolderInfo>{{"Archiv/2024", 0, 0}, {"INBOX", 42, 0}}));
}

TEST(Export, CancellingStopsBeforeTheNextMessage) {
  auto cc = WithCancel(Context::Background());
  testkit::TempDir dir;
  std::string first = dir.Join("INBOX/1.eml");
  // Atomic because the server's thread writes it and the test's thread reads it. Like cc and first
  // it is declared before srv, so it is destroyed after the threads that use it.
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  FakeImap srv;
  srv.on["EXAMINE"] = FakeImap::Say("* 2 EXISTS\r\n{tag} OK\r\n");
  srv.on["FETCH"] = [&](ServerConn& c, const std::string&, const std::string&) {
    (void)c.Write("* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n");
    // The client writes the first message before it reads on: wait for it
    // (a busy machine may take a while).
    for (auto end = Clock::now() + std::chrono::seconds(60); !sys::PathExists(first) && Clock::now() < end;) {
      ::usleep(10 * 1000);
    }
    cancelled_at = Clock::now();
    cc.cancel();
    // The second message never comes; the client must not wait for it.
    (void)c.ReadSome();
  };
  ASSERT_TRUE(srv.Start());
  Config cfg = PlainConfig(srv.port());
  cfg.Folders = {"INBOX"};
  auto r = Backup(cc.ctx, dir.path(), nullptr, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
  EXPECT_TRUE(StartsWith(r.error().message(), "Ordner \"INBOX\": ")) << r.error().message();
  EXPECT_TRUE(sys::PathExists(first));
  // Measured from the cancel and not from the start, since waiting for the file may take long. The
  // bound is below the 10 seconds of io_timeout, so a read that merely timed out would fail.
  EXPECT_LT(Clock::now() - cancelled_at.load(), std::chrono::seconds(5));
}

TEST(Upload, FolderNamesAreEncodedAndQuoted) {
  FakeImap srv;
  // Tells the client that "." parts the levels, so the "/" in the requested name is sent as ".".
  srv.on["LIST"] = FakeImap::Say("* LIST () \".\" INBOX\r\n{tag} OK\r\n");
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  std::string path = dir.Join("1.eml");
  ASSERT_TRUE(sys::WriteFile(path, "Subject: x\r\n\r\nbody"));
  StringWriter log;
  // The first name tests three things at once: a non-ASCII letter, a quote and a line break. The
  // empty name stands for INBOX.
  auto up = AppendFiles(Context::Background(), {{"K\u00f6ln/A\"b\r\nC9 DELETE INBOX", path}, {"", path}}, &log,
                        PlainConfig(srv.port()));
  ASSERT_FALSE(up.Err) << up.Err->message();
  EXPECT_EQ(up.Appended, 2);
  // The parent is created before the child, and INBOX needs no CREATE. CR LF travels as &AA0ACg-,
  // so the rest of the name cannot start a command. The message has 10 + 4 + 4 = 18 bytes.
  EXPECT_EQ(srv.commands(), (std::vector<std::string>{
                                "C1 LOGIN \"alice\" \"secret\"",
                                "C2 LIST \"\" \"*\"",
                                "C3 CREATE \"K&APY-ln\"",
                                "C4 CREATE \"K&APY-ln.A\\\"b&AA0ACg-C9 DELETE INBOX\"",
                                "C5 APPEND \"K&APY-ln.A\\\"b&AA0ACg-C9 DELETE INBOX\" {18}\r\nSubject: x\r\n\r\nbody",
                                "C6 APPEND \"INBOX\" {18}\r\nSubject: x\r\n\r\nbody",
                                "C7 LOGOUT",
                            }));
  // A name with a line break shows quoted and escaped: one line per message.
  EXPECT_EQ(log.str(),
            "\u2192 1.eml (18 Bytes) in \"K\u00f6ln.A\\\"b\\r\\nC9 DELETE INBOX\"\n"
            "\u2192 1.eml (18 Bytes) in INBOX\n");
}

// A folder name that does not decode (a "&" that starts no valid modified
// UTF-7, raw CR LF) costs only that folder: the listing, the export and the
// upload's view of the server go on with the others.
TEST(Export, AnUndecodableFolderNameSkipsOnlyThatFolder) {
  FakeImap srv;
  srv.on["LIST"] = FakeImap::Say(
      "* LIST () \".\" INBOX\r\n"
      "* LIST () \".\" \"Bad&Jjo\"\r\n"
      "* LIST () \".\" {10}\r\nNeu\r\nZeile\r\n"
      "* LIST (\\Noselect) \".\" \"&Jjo-&\"\r\n"
      "* LIST () \".\" Archiv\r\n"
      "{tag} OK\r\n");
  srv.on["EXAMINE"] = FakeImap::Say("* 1 EXISTS\r\n{tag} OK\r\n");
  srv.on["FETCH"] = FakeImap::Say("* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n{tag} OK\r\n");
  ASSERT_TRUE(srv.Start());
  Config cfg = PlainConfig(srv.port());

  testkit::TempDir dir;
  StringWriter log;
  auto r = Backup(Context::Background(), dir.Join("export"), &log, cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Warning());
  // The \Noselect entry has an undecodable name as well but is not listed as skipped. Names are
  // reported as the server sent them, the second one with its raw line break.
  EXPECT_EQ(r->SkippedFolders, (std::vector<std::string>{"Bad&Jjo", "Neu\r\nZeile"}));
  EXPECT_EQ(r->Messages, 2);
  EXPECT_EQ(r->Folders, 2);
  EXPECT_EQ(log.str(),
            "Warnung: Ordner \"Bad&Jjo\" \u00fcbersprungen: "
            "imap: invalid mailbox name \"Bad&Jjo\": unterminated \"&\"\n"
            "Warnung: Ordner \"Neu\\r\\nZeile\" \u00fcbersprungen: imap: invalid mailbox name \"Neu\\r\\nZeile\": "
            "byte outside printable ASCII\n"
            "Ordner INBOX: 1 Nachrichten gesichert\n"
            "Ordner Archiv: 1 Nachrichten gesichert\n"
            "Insgesamt 2 Nachrichten aus 2 Ordner(n).\n");
  EXPECT_TRUE(sys::PathExists(dir.Join("export/Archiv/1.eml")));

  auto folders = ListFolders(Context::Background(), cfg);
  ASSERT_TRUE(folders) << folders.error().message();
  // STATUS is not scripted here and gets a bare OK without a count, which ends up as 0 for both
  // folders.
  EXPECT_EQ(*folders, (std::vector<model::FolderInfo>{{"INBOX", 0, 0}, {"Archiv", 0, 0}}));

  // The upload still learns the server's delimiter from the listing.
  std::string path = dir.Join("1.eml");
  ASSERT_TRUE(sys::WriteFile(path, "x"));
  auto up = AppendFiles(Context::Background(), {{"Archiv/2024", path}}, nullptr, cfg);
  ASSERT_FALSE(up.Err) << up.Err->message();
  auto cmds = srv.commands();
  // The list holds the commands of three sessions, and tags start again at C1 in each, so the test
  // searches for the exact command and not for a position.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "C5 APPEND \"Archiv.2024\" {1}\r\nx"), cmds.end())
      << base::Join(cmds, "|");
}

// Decoded names may hold line breaks; the export's log shows them escaped.
TEST(Export, FolderNamesCannotBreakALogLine) {
  FakeImap srv;
  // The part after the encoded CR LF imitates a log entry for INBOX. Printed raw, it would stand
  // on a line of its own and look like a second folder.
  srv.on["LIST"] = FakeImap::Say("* LIST () \"/\" \"Spam&AA0ACg-Ordner INBOX\"\r\n{tag} OK\r\n");
  // With no messages the folder still counts as saved, so the log has one entry for it and the
  // total.
  srv.on["EXAMINE"] = FakeImap::Say("* 0 EXISTS\r\n{tag} OK\r\n");
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  StringWriter log;
  auto r = Backup(Context::Background(), dir.path(), &log, PlainConfig(srv.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log.str(),
            "Ordner \"Spam\\r\\nOrdner INBOX\": 0 Nachrichten gesichert\n"
            "Insgesamt 0 Nachrichten aus 1 Ordner(n).\n");
}

// Only regular files go up: a symbolic link (here to a file outside the
// export) is not followed, and a FIFO or a directory is not read.
TEST(Upload, OnlyRegularFilesGoUp) {
  FakeImap srv;
  srv.on["LIST"] = FakeImap::Say("* LIST () \"/\" INBOX\r\n{tag} OK\r\n");
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  std::string secret = dir.Join("secret");
  ASSERT_TRUE(sys::WriteFile(secret, "root:x:0:0"));
  std::string good = dir.Join("1.eml");
  ASSERT_TRUE(sys::WriteFile(good, "Subject: a\r\n\r\nx"));
  std::string link = dir.Join("2.eml");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  std::string fifo = dir.Join("3.eml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that a client that opened it blocking would
  // not hang but read nothing.
  int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Opening a FIFO for both reading and writing does not wait for another process on Linux, so the
  // test itself cannot block here.
  ASSERT_GE(fifo_fd, 0);
  std::string subdir = dir.Join("4.eml");
  ASSERT_TRUE(sys::MkdirAll(subdir, 0700));
  // A line break in the file name, to see that the warning for it stays on one line.
  std::string odd_link = dir.Join("5\n.eml");
  ASSERT_EQ(::symlink(secret.c_str(), odd_link.c_str()), 0);

  StringWriter log;
  auto up = AppendFiles(Context::Background(),
                        {{"Links", link}, {"INBOX", good}, {"Fifo", fifo}, {"Dir", subdir}, {"Odd", odd_link}}, &log,
                        PlainConfig(srv.port()));
  ::close(fifo_fd);
  ASSERT_FALSE(up.Err) << up.Err->message();
  EXPECT_EQ(up.Appended, 1);
  // Skipped paths keep the order of the input, and none of them stops the files that follow.
  EXPECT_EQ(up.Skipped, (std::vector<std::string>{link, fifo, subdir, odd_link}));
  // There is no CREATE for Links, Fifo, Dir or Odd: a folder whose only file is skipped is not
  // made on the server.
  EXPECT_EQ(srv.verbs(), (std::vector<std::string>{"LOGIN", "LIST", "APPEND", "LOGOUT"}));
  // Ordinary paths are logged as they are; only the one with the line break is quoted and escaped.
  EXPECT_EQ(log.str(), "Warnung: " + link + " \u00fcbersprungen (symbolischer Link)\n"
                       "\u2192 1.eml (15 Bytes) in INBOX\n"
                       "Warnung: " + fifo + " \u00fcbersprungen (keine regul\u00e4re Datei)\n"
                       "Warnung: " + subdir + " \u00fcbersprungen (keine regul\u00e4re Datei)\n"
                       "Warnung: " + Quote(odd_link) + " \u00fcbersprungen (symbolischer Link)\n");
}

TEST(Upload, ARefusedAppendNamesTheFolder) {
  FakeImap srv;
  // The fake server has accepted the literal with "+" before this runs, so the refusal comes after
  // the whole message was sent.
  srv.on["APPEND"] = FakeImap::Say("{tag} NO [OVERQUOTA] mailbox full\r\n");
  ASSERT_TRUE(srv.Start());
  testkit::TempDir dir;
  std::string path = dir.Join("1.eml");
  ASSERT_TRUE(sys::WriteFile(path, "x"));
  auto up = AppendFiles(Context::Background(), {{"Archiv", path}}, nullptr, PlainConfig(srv.port()));
  EXPECT_EQ(up.Appended, 0);
  ASSERT_TRUE(up.Err);
  EXPECT_EQ(up.Err->message(), "APPEND in \"Archiv\" fehlgeschlagen: NO [OVERQUOTA] mailbox full");
  // A NO leaves the session in step, so it still ends with LOGOUT and is not just dropped.
  EXPECT_EQ(srv.verbs().back(), "LOGOUT");
}

}  // namespace
}  // namespace corvid::email
