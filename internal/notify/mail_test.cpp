// The mailer against scripted SMTP servers: each refusal step, time limits,
// and what never goes out.
#include "notify/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <mutex>

#include "base/format.h"
#include "net/net.h"
#include "base/utf8.h"
#include "notify/smtp.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScriptedServer;
using testkit::ServerConn;

// A scripted SMTP server. reply() answers each command line with complete
// reply text; an empty answer makes the server fall silent until the client
// hangs up. The lines it read are kept in order.
class FakeSmtp {
 public:
  std::string greeting = "220 fake.test ESMTP\r\n";  // empty: silent from the start
  // Announces no STARTTLS. Set this and the other script fields before Start, because the server's
  // handler reads them without the lock.
  std::string ehlo = "250-fake.test\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
  std::string after_data = "250 2.0.0 queued\r\n";
  // Returning "default" asks for the built-in answer to that line, so a test needs to script only
  // the commands it cares about.
  std::function<std::string(const std::string&)> reply;  // nullptr: defaults

  Result<void> Start(const std::string& host = "127.0.0.1") {
    testkit::ScriptedServerOptions o;
    o.host = host;
    return Start(o);
  }
  // The handler captures this, so the object must stay in place and outlive the server. On failure
  // server_ stays empty and the error goes to the caller.
  Result<void> Start(const testkit::ScriptedServerOptions& o) {
    auto s = ScriptedServer::Start([this](ServerConn& c) { Serve(c); }, o);
    if (!s) return Unexpected(s.error());
    server_ = std::move(*s);
    return {};
  }
  // Needs a successful Start; server_ is null before that.
  int port() const { return server_->port(); }
  int accepted() const { return server_ ? server_->accepted() : 0; }
  // Returns a copy made under the lock, because the handler may still be appending.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The message as the server read it: lines joined with "\n", dot-stuffing left in, the closing
  // dot left out. It stays empty until that dot has arrived.
  std::string data() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

  // Needs the port, so call it after Start. There is no login and no TLS unless the test adds
  // them.
  Mail Client() const {
    Mail m;
    m.Host = "127.0.0.1";
    m.Port = port();
    m.From = "backup@example.com";
    m.To = "ops@example.com, chef@example.org";
    return m;
  }

 private:
  // rfind with position 0 tests for a prefix. Whatever is not listed gets 502, STARTTLS included,
  // so a test of the upgrade has to script its answer.
  std::string Default(const std::string& line) const {
    if (line.rfind("EHLO ", 0) == 0) return ehlo;
    if (line.rfind("HELO ", 0) == 0) return "250 fake.test\r\n";
    if (line.rfind("AUTH ", 0) == 0) return "235 2.7.0 ok\r\n";
    if (line.rfind("MAIL FROM:", 0) == 0 || line.rfind("RCPT TO:", 0) == 0) return "250 2.1.0 ok\r\n";
    if (line == "DATA") return "354 go ahead\r\n";
    if (line == "QUIT") return "221 2.0.0 bye\r\n";
    return "502 5.5.2 what?\r\n";
  }
  // Reads and discards until the client hangs up. Returning at once could end the connection, and
  // the client would then see EOF instead of running into its own time limit.
  static void Silence(ServerConn& c) {
    while (true) {
      auto r = c.ReadSome();
      if (!r || r->empty()) return;
    }
  }
  // Handles one connection: greeting, then one answer per line, with the message read in between
  // after an accepted DATA. A failed read or write ends it quietly, as the tests judge by what the
  // client reports.
  void Serve(ServerConn& c) {
    if (greeting.empty()) return Silence(c);
    if (!c.Write(greeting)) return;
    while (true) {
      auto line = c.ReadLine();
      if (!line) return;
      {
        // The line is stored before its answer goes out, so a client that has the answer can rely
        // on finding the line in lines(). The lock covers only the append and is not held while
        // writing.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(*line);
      }
      // Three cases: no reply function gives the default, the word "default" from a function does
      // too, and an empty answer from a function means silence.
      std::string answer = reply ? reply(*line) : "";
      if (answer.empty() && !reply) answer = Default(*line);
      if (answer == "default") answer = Default(*line);
      if (answer.empty()) return Silence(c);
      if (!c.Write(answer)) return;
      // Ends the connection even if the script refused QUIT.
      if (*line == "QUIT") return;
      // Message lines follow only a 354. After a refusal such as 554 the next line is a command
      // again.
      if (*line == "DATA" && answer.rfind("354", 0) == 0) {
        std::string body;
        while (true) {
          auto l = c.ReadLine();
          if (!l) return;
          // A body line "." arrives stuffed as "..", so only the real end of the message matches
          // here.
          if (*l == ".") break;
          body += *l + "\n";
        }
        {
          // Stored before the final reply is written, so data() is complete once Send has returned
          // successfully.
          std::lock_guard<std::mutex> lock(mu_);
          data_ = body;
        }
        if (!c.Write(after_data)) return;
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string data_;
  // Declared last and therefore destroyed first, while the mutex and the strings used by the
  // handler still exist.
  std::unique_ptr<ScriptedServer> server_;
};

// Answers from a table of command prefixes; everything else gets the default.
std::function<std::string(const std::string&)> Answers(std::vector<std::pair<std::string, std::string>> table) {
  // The table is captured by copy, because the handler calls this function long after Answers has
  // returned.
  return [table](const std::string& line) -> std::string {
    // The first matching prefix wins. "RCPT TO:<chef" hits just the second recipient, while "RCPT"
    // would hit both.
    for (const auto& [prefix, answer] : table) {
      if (line.rfind(prefix, 0) == 0) return answer;
    }
    return "default";
  };
}

Result<void> SendTest(const Mail& m) { return m.Send(Context::Background(), "Betreff", "Hallo\n"); }

TEST(MailValidate, FirstFailureWins) {
  Mail ok;
  ok.Host = "mail.example.com";
  ok.Port = 587;
  ok.From = "backup@example.com";
  ok.To = "ops@example.com";
  ASSERT_TRUE(ok.Validate());

  // The first three rows break two settings at once, and the message must name the earlier one:
  // without host and port, the host is reported. The address rows cover valid characters such as
  // U+0085 as well as a lone byte 0x85, which is not valid UTF-8. Control characters appear
  // escaped in the message, so the error stays on one line.
  struct Case {
    std::function<void(Mail&)> change;
    std::string want;
  } cases[] = {
      {[](Mail& m) { m.Host = ""; m.Port = 0; }, "SMTP-Server fehlt"},
      {[](Mail& m) { m.Port = 0; m.From = ""; }, "SMTP-Port fehlt"},
      {[](Mail& m) { m.From = ""; m.To = ""; }, "Absender fehlt"},
      {[](Mail& m) { m.To = " , ,, "; }, "Empfänger fehlt"},
      // Line breaks in addresses would add SMTP commands or mail headers.
      {[](Mail& m) { m.From = "a@x>\r\nRCPT TO:<evil@y"; }, "ungültige Adresse \"a@x>\\r\\nRCPT TO:<evil@y\""},
      {[](Mail& m) { m.To = "ops@example.com, b@y\nBcc: evil@z"; }, "ungültige Adresse \"b@y\\nBcc: evil@z\""},
      {[](Mail& m) { m.To = "ops@example.com,b\x01@y"; }, "ungültige Adresse \"b\\x01@y\""},
      {[](Mail& m) { m.From = "a\u0085b@x"; }, "ungültige Adresse \"a\\u0085b@x\""},
      // Blanks, "<" and ">" would add MAIL FROM / RCPT TO parameters.
      {[](Mail& m) { m.From = "a@x.test> SIZE=1 AUTH=<e@y.test>"; },
       "ungültige Adresse \"a@x.test> SIZE=1 AUTH=<e@y.test>\""},
      {[](Mail& m) { m.To = "b@x.test\u2028NOTIFY=NEVER"; }, "ungültige Adresse \"b@x.test\\u2028NOTIFY=NEVER\""},
      {[](Mail& m) { m.To = "b@x\x85.test"; }, "ungültige Adresse \"b@x\\x85.test\""},
      {[](Mail& m) { m.To = "b@x\xc2\xa0y.test"; }, "ungültige Adresse \"b@x\\u00a0y.test\""},
      {[](Mail& m) { m.To = "b@x.test\tX"; }, "ungültige Adresse \"b@x.test\\tX\""},
      {[](Mail& m) { m.Port = 70000; }, "ungültiger SMTP-Port 70000"},
  };
  for (const auto& c : cases) {
    // Starts from the valid settings again, so one row's change cannot affect the next.
    Mail m = ok;
    c.change(m);
    auto r = m.Validate();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(MailValidate, RecipientsAreSplitTrimmedAndKeptInOrder) {
  Mail m;
  m.To = ", b@example.com ,, c@example.org";
  EXPECT_THAT(m.Recipients(), ElementsAre("b@example.com", "c@example.org"));
  std::string msg = BuildMailMessage("a@example.com", m.Recipients(), "s", Time::DateFixed(2024, 1, 1, 0, 0, 0, 0, 0), "");
  EXPECT_THAT(msg, HasSubstr("\r\nTo: b@example.com, c@example.org\r\n"));
}

TEST(BuildMailMessage, HeadersBodyAndNoInjectedHeaders) {
  // The last argument is the zone offset in seconds: 7200 becomes +0200, and the clock time is
  // printed as given.
  Time date = Time::DateFixed(2024, 5, 1, 23, 0, 31, 0, 7200);
  // The line separator U+2028 becomes a blank like the control characters do, so tab and U+2028
  // together leave two blanks before "x".
  std::string msg = BuildMailMessage("backup@example.com", {"ops@example.com"},
                                     "[Kestrel] Akten\r\nBcc: evil@example.net\t\u2028x \u2014 erfolgreich", date,
                                     "Zeile 1\nZeile 2\n");
  EXPECT_EQ(msg,
            "From: backup@example.com\r\n"
            "To: ops@example.com\r\n"
            "Subject: [Kestrel] Akten  Bcc: evil@example.net  x \u2014 erfolgreich\r\n"
            "Date: Wed, 01 May 2024 23:00:31 +0200\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Zeile 1\nZeile 2\n");  // line endings are converted on the way out
}

TEST(BuildMailMessage, LongHeaderLinesAreFolded) {
  std::string name;
  // 300 words of 9 bytes give 2700 bytes, with a two-byte character in each word that a careless
  // cut could split.
  for (int i = 0; i < 300; ++i) name += "Ordner\u00e4 ";  // 9 bytes per word
  name += std::string(1200, 'z');                        // no blank to fold at
  std::string msg =
      BuildMailMessage("a@x", {"b@y"}, name, Time::DateFixed(2024, 1, 1, 0, 0, 0, 0, 0), "");
  size_t start = msg.find("Subject: ");
  // Searching for the next header's name finds the true end, since folds inside the subject are CR
  // LF too.
  size_t end = msg.find("\r\nDate: ");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string folded = msg.substr(start, end - start);
  std::string unfolded;
  size_t pos = 0;
  int lines = 0;
  while (true) {
    size_t brk = folded.find("\r\n", pos);
    std::string line = folded.substr(pos, brk == std::string::npos ? std::string::npos : brk - pos);
    ++lines;
    // The limit of 998 octets does not count the CR LF.
    EXPECT_LE(line.size(), 998u);
    // A fold between the two bytes of a character would leave both lines invalid.
    EXPECT_TRUE(Utf8Valid(line));
    if (lines > 1) {
      EXPECT_EQ(line.front(), ' ') << "continuation lines start with a blank";
    }
    // Unfolding removes only the CR LF and keeps the blank that starts the next line.
    unfolded += line;
    if (brk == std::string::npos) break;
    pos = brk + 2;
  }
  // The subject line has 9 + 2700 + 1200 = 3909 octets, and three lines hold at most 2994, so at
  // least four are needed.
  EXPECT_GE(lines, 4);
  // Folding at a blank loses nothing; a fold inside the long word adds a blank.
  std::string want = "Subject: " + name;
  // This is the length up to the first "z", 2709 octets. That part must come back exactly, because
  // it has blanks to fold at.
  size_t words = want.size() - 1200;
  EXPECT_EQ(unfolded.substr(0, words), want.substr(0, words));
  auto no_blanks = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    return t;
  };
  // The long word may have gained blanks at its folds, so the whole text is compared without them.
  EXPECT_EQ(no_blanks(unfolded), no_blanks(want));
}

TEST(MailSend, FullDialogueAndMessage) {
  FakeSmtp s;
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  auto r = m.Send(Context::Background(), "[Kestrel] Dokumente \u2014 erfolgreich", "Zeile\n.punkt\n");
  ASSERT_TRUE(r) << r.error().message();
  // The server offers AUTH, but without a user name the client skips it.
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost", "MAIL FROM:<backup@example.com> BODY=8BITMIME",
                                     "RCPT TO:<ops@example.com>", "RCPT TO:<chef@example.org>", "DATA", "QUIT"));
  std::string data = s.data();
  EXPECT_THAT(data, StartsWith("From: backup@example.com\nTo: ops@example.com, chef@example.org\n"
                               "Subject: [Kestrel] Dokumente \u2014 erfolgreich\nDate: "));
  // ".punkt" shows up as "..punkt" because the fake server does not remove the stuffed dot.
  EXPECT_THAT(data, HasSubstr("\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\nZeile\n..punkt\n"));
}

// The parameters depend on the EHLO reply and not on the content, which is plain ASCII here.
// Keywords match in any letter case, and BODY comes before SMTPUTF8 even if the server lists them
// the other way round.
TEST(MailSend, MailFromParametersFollowTheAnnouncement) {
  struct Case {
    std::string ehlo;
    std::string want;
  } cases[] = {
      {"250 fake.test\r\n", "MAIL FROM:<backup@example.com>"},
      {"250-fake.test\r\n250 8BITMIME\r\n", "MAIL FROM:<backup@example.com> BODY=8BITMIME"},
      {"250-fake.test\r\n250-smtputf8\r\n250-SIZE 100\r\n250 8bitmime\r\n",
       "MAIL FROM:<backup@example.com> BODY=8BITMIME SMTPUTF8"},
  };
  for (const auto& c : cases) {
    FakeSmtp s;
    s.ehlo = c.ehlo;
    ASSERT_TRUE(s.Start());
    auto r = SendTest(s.Client());
    ASSERT_TRUE(r) << r.error().message();
    // Stops the test before the index below could run past the end.
    ASSERT_GE(s.lines().size(), 2u);
    EXPECT_EQ(s.lines()[1], c.want);
  }
}

TEST(MailSend, EhloRefusedFallsBackToHelo) {
  FakeSmtp s;
  // The prefix "EHLO" does not match "HELO localhost", so the fallback gets the default 250. HELO
  // announces no extensions, hence the bare MAIL FROM.
  s.reply = Answers({{"EHLO", "502 5.5.1 EHLO not implemented\r\n"}});
  ASSERT_TRUE(s.Start());
  auto r = SendTest(s.Client());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<backup@example.com>",
                                     "RCPT TO:<ops@example.com>", "RCPT TO:<chef@example.org>", "DATA", "QUIT"));
}

// Each refusal gives its step's error; nothing after the failed step is sent.
TEST(MailSend, RefusalsAtEachStep) {
  // An empty greeting or after_data keeps the default here, unlike in FakeSmtp itself, where an
  // empty greeting means silence. Two rows need care: a refused hello is reported only at MAIL
  // FROM, without that command being sent, and a refused QUIT makes Send fail although the message
  // was already accepted. In a multi-line refusal the code appears once and the texts are joined
  // with "\n".
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string after_data;
    std::string want;
    std::string last_line;  // the last command the server saw
  } cases[] = {
      {"greeting refused", "554 5.3.2 not now\r\n", {}, "", "SMTP-Client: 554 5.3.2 not now", ""},
      {"greeting not a reply", "hello there\r\n", {}, "", "SMTP-Client: smtp: invalid response code: \"hello there\"",
       ""},
      {"hello refused twice",
       "",
       {{"EHLO", "421 4.3.0 busy\r\n"}, {"HELO", "421 4.3.0 still busy\r\n"}},
       "",
       "MAIL FROM: 421 4.3.0 still busy",
       "HELO localhost"},
      {"sender refused", "", {{"MAIL", "553 5.1.8 bad sender\r\n"}}, "", "MAIL FROM: 553 5.1.8 bad sender",
       "MAIL FROM:<backup@example.com> BODY=8BITMIME"},
      {"second recipient refused",
       "",
       {{"RCPT TO:<chef", "550 5.1.1 <chef@example.org>: no such user\r\n"}},
       "",
       "RCPT chef@example.org: 550 5.1.1 <chef@example.org>: no such user",
       "RCPT TO:<chef@example.org>"},
      {"multi-line refusal",
       "",
       {{"RCPT TO:<ops", "550-5.7.1 first line\r\n550 5.7.1 second line\r\n"}},
       "",
       "RCPT ops@example.com: 550 5.7.1 first line\n5.7.1 second line",
       "RCPT TO:<ops@example.com>"},
      {"no 354", "", {{"DATA", "554 5.5.1 no valid recipients\r\n"}}, "", "554 5.5.1 no valid recipients", "DATA"},
      {"refused after the final dot", "", {}, "552 5.3.4 message too big\r\n", "552 5.3.4 message too big", "DATA"},
      {"quit refused", "", {{"QUIT", "500 5.5.1 no\r\n"}}, "", "500 5.5.1 no", "QUIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp s;
    if (!c.greeting.empty()) s.greeting = c.greeting;
    if (!c.after_data.empty()) s.after_data = c.after_data;
    s.reply = Answers(c.answers);
    ASSERT_TRUE(s.Start());
    auto r = SendTest(s.Client());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    auto lines = s.lines();
    // No expected line means that the client must stop at the greeting. Message lines are not
    // recorded as commands, so a refusal after the final dot still ends in "DATA".
    if (c.last_line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last_line);
    }
  }
}

TEST(MailSend, RefusalCarriesTheReplyCode) {
  FakeSmtp s;
  s.reply = Answers({{"RCPT", "452 4.2.2 mailbox full\r\n"}});
  ASSERT_TRUE(s.Start());
  auto r = SendTest(s.Client());
  ASSERT_FALSE(r);
  // The error carries the reply as a typed detail, so a caller can read the code 452 without
  // parsing the text. The message part leaves the code out.
  const auto* d = r.error().As<SmtpReplyDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 452);
  EXPECT_EQ(d->message, "4.2.2 mailbox full");
}

TEST(MailSend, ServerClosingBeforeGreeting) {
  // Accepts and closes at once, so the client meets the end of the stream where it expects the
  // greeting.
  auto server = ScriptedServer::Start([](ServerConn& c) { c.Close(); });
  ASSERT_TRUE(server);
  Mail m;
  m.Host = "127.0.0.1";
  m.Port = (*server)->port();
  m.From = "a@x";
  m.To = "b@y";
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SMTP-Client: EOF");
}

TEST(MailSend, SilentServerHitsTheDialogueDeadline) {
  struct Case {
    const char* name;
    bool silent_greeting;
    std::string want_prefix;
  } cases[] = {
      {"no greeting", true, "SMTP-Client: read tcp "},
      // EHLO and HELO both time out; the greeting failure shows at MAIL FROM.
      {"no EHLO reply", false, "MAIL FROM: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtp s;
    if (c.silent_greeting) s.greeting.clear();
    // An empty answer from a function sends the server into silence at the first command. With a
    // silent greeting it is not even called.
    s.reply = [](const std::string&) { return std::string(); };
    ASSERT_TRUE(s.Start());
    Mail m = s.Client();
    m.dialogue_timeout = 1s;
    auto start = Clock::now();
    auto r = SendTest(m);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(r.error().message(), HasSubstr("i/o timeout"));
    // The cause must survive the added step prefix, so that callers can test for a timeout by
    // identity and not by text.
    EXPECT_TRUE(r.error().Is(net::ErrTimeout));
    // The bound is generous for slow machines, yet it would still expose a client that ignored the
    // 1 s setting.
    EXPECT_LT(Clock::now() - start, 15s);  // far below the 60 s default
  }
}

TEST(MailSend, ConnectFailures) {
  auto stalled = testkit::StalledListener::Start();
  ASSERT_TRUE(stalled);
  Mail m;
  m.Host = "127.0.0.1";
  m.Port = (*stalled)->port();
  m.From = "a@x";
  m.To = "b@y";
  // Limits the attempt at the stalled listener, which would otherwise last for the default 20 s
  // and break the bound below.
  m.connect_timeout = 1s;
  auto start = Clock::now();
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Verbindung zu 127.0.0.1:" + std::to_string(m.Port) + ": dial tcp "));
  EXPECT_TRUE(r.error().Is(net::ErrTimeout));
  EXPECT_LT(Clock::now() - start, 15s);

  m.Security = "tls";  // the handshake shares the connect limit
  auto r2 = SendTest(m);
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().message(), StartsWith("Verbindung zu 127.0.0.1:"));

  auto unused = testkit::UnusedPort();
  ASSERT_TRUE(unused);
  // Back to no TLS, so the error below comes from the TCP connection alone and can be compared in
  // full.
  m.Security = "";
  m.Port = *unused;
  auto r3 = SendTest(m);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), Sprintf("Verbindung zu 127.0.0.1:%d: dial tcp 127.0.0.1:%d: connect: connection refused",
                                          *unused, *unused));

  m.Host = "::1";
  auto r4 = SendTest(m);
  ASSERT_FALSE(r4);
  // The IPv6 address stands in brackets to set it apart from the port. Only the prefix is
  // compared, since the cause depends on whether the machine has IPv6.
  EXPECT_THAT(r4.error().message(), StartsWith(Sprintf("Verbindung zu [::1]:%d: ", *unused)));
}

// The setting decides whether the mail travels protected: every spelling of
// a TLS mode gets TLS, only the explicit no-TLS words go in clear, anything
// else is refused before connecting.
TEST(MailSend, SecurityValuesInAnyCaseAndUnknownOnesRefused) {
  testkit::TempDir dir;
  auto pki = testkit::MakeTestPki(dir.path());
  ASSERT_TRUE(pki) << pki.error().message();
  enum Want { kImplicit, kStartTls, kPlain, kRefused };
  struct Case {
    std::string security;
    Want want;
  } cases[] = {
      {"tls", kImplicit},  {"TLS", kImplicit},        {"Ssl", kImplicit}, {"STARTTLS", kStartTls},
      {"StartTls", kStartTls}, {"", kPlain},          {"none", kPlain},   {"PLAIN", kPlain},
      {"yes", kRefused},   {"tls ", kRefused},        {"ssl3", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("security \"" + c.security + "\"");
    FakeSmtp s;  // announces no STARTTLS
    // The server speaks TLS from the first byte in the kImplicit rows only. A client in the wrong
    // mode could not complete the dialogue, so success proves the mode.
    testkit::ScriptedServerOptions o{.cert_file = pki->cert_file, .key_file = pki->key_file,
                                     .implicit_tls = c.want == kImplicit};
    ASSERT_TRUE(s.Start(o));
    Mail m = s.Client();
    m.ca_file = pki->ca_cert_file;
    m.Security = c.security;
    auto r = SendTest(m);
    switch (c.want) {
      case kImplicit:
      case kPlain:
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost", StartsWith("MAIL FROM:"), StartsWith("RCPT TO:"),
                                           StartsWith("RCPT TO:"), "DATA", "QUIT"));
        break;
      // The server does not announce STARTTLS, so this refusal is the sign that the setting was
      // read as the upgrade mode.
      case kStartTls:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Server bietet kein STARTTLS an");
        EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost"));
        break;
      case kRefused:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "ung\u00fcltige Verschl\u00fcsselung " + Quote(c.security) +
                                           ": erlaubt sind tls, ssl, starttls, none und plain");
        // No connection was accepted: the setting is checked before dialling. The row "tls " shows
        // that blanks are not trimmed away.
        EXPECT_EQ(s.accepted(), 0);
        break;
    }
  }
}

// Plaintext sent right behind the 220 of STARTTLS would be read as if it had
// come over TLS; the client must stop before the handshake.
TEST(MailSend, StartTlsRefusesPlaintextBufferedAfter220) {
  FakeSmtp s;
  s.ehlo = "250-fake.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n";
  // One write carries the 220 and a forged EHLO reply, so the extra lines can already sit in the
  // client's buffer when it is about to start the handshake.
  s.reply = Answers({{"STARTTLS", "220 2.0.0 go ahead\r\n250-fake.test\r\n250 AUTH PLAIN\r\n"}});
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  // A login in clear is allowed to this name, so the host rule cannot be what holds the
  // credentials back.
  m.Host = "localhost";
  m.Security = "starttls";
  m.Username = "alice";
  m.Password = "hunter2";
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "STARTTLS: smtp: server sent data before the TLS handshake");
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost", "STARTTLS"));
}

TEST(MailSend, StartTlsRequiredButNotOffered) {
  FakeSmtp s;  // announces AUTH, but no STARTTLS
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  m.Security = "starttls";
  m.Username = "alice";
  m.Password = "hunter2";
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server bietet kein STARTTLS an");
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost"));
}

// Without TLS, credentials only go to the literal local-host names; a
// loopback address under another name does not count.
TEST(MailSend, NoCredentialsInPlaintextToOtherHosts) {
  FakeSmtp s;
  if (!s.Start("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 is not usable here";
  Mail m = s.Client();
  m.Host = "127.0.0.2";
  m.Username = "alice";
  m.Password = "hunter2";
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Anmeldung fehlgeschlagen: unencrypted connection");
  // The server announced AUTH, so it is the client itself that refuses, before any credentials are
  // sent.
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost"));
}

TEST(MailSend, AuthPlainToLocalHost) {
  FakeSmtp s;
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  m.Username = "alice";
  m.Password = "hunter2";
  auto r = SendTest(m);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(s.lines().size(), 2u);
  // Index 1 is the line right after EHLO. The 14 bytes 1 + 5 + 1 + 7 become 20 Base64 characters.
  EXPECT_EQ(s.lines()[1], "AUTH PLAIN AGFsaWNlAGh1bnRlcjI=");  // "\0alice\0hunter2"
}

TEST(MailSend, PasswordNeverInErrors) {
  // The server echoes the password in clear, then the Base64 form of the login, then sends a
  // challenge, then something that is no reply at all. In the echoes "***" takes the place of the
  // secret, and the rest of the server's text is kept.
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"535 5.7.8 bad credentials hunter2 for alice\r\n", "Anmeldung fehlgeschlagen: 535 5.7.8 bad credentials *** for alice"},
      {"535-5.7.8 you sent\r\n535 5.7.8 AGFsaWNlAGh1bnRlcjI=\r\n", "Anmeldung fehlgeschlagen: 535 5.7.8 you sent\n5.7.8 ***"},
      {"334 \r\n", "Anmeldung fehlgeschlagen: smtp: unexpected server challenge"},
      {"hunter2\r\n", "Anmeldung fehlgeschlagen: smtp: invalid response code: \"***\""},
  };
  for (const auto& c : cases) {
    FakeSmtp s;
    // A client ends an AUTH exchange by sending "*"; this entry answers that line after the 334
    // challenge.
    s.reply = Answers({{"AUTH", c.answer}, {"*", "501 5.7.0 cancelled\r\n"}});
    ASSERT_TRUE(s.Start());
    Mail m = s.Client();
    m.Username = "alice";
    m.Password = "hunter2";
    auto r = SendTest(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  }
}

TEST(MailSend, AuthNotOffered) {
  FakeSmtp s;
  // With a user name set, a server without AUTH is an error; the mail is not sent without the
  // login instead.
  s.ehlo = "250 fake.test\r\n";
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  m.Username = "alice";
  m.Password = "x";
  auto r = SendTest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Anmeldung fehlgeschlagen: smtp: server doesn't support AUTH");
  EXPECT_THAT(s.lines(), ElementsAre("EHLO localhost"));
}

TEST(MailSend, HostileAddressesNeverReachTheServer) {
  // The first entry begins with a valid recipient, which must not let the bad one through.
  for (const char* to : {"ops@example.com,evil@example.net>\r\nDATA", "a@x.test> SIZE=1 AUTH=<e@y.test>",
                         "a@x.test\u2028RCPT", "a@x\x85.test"}) {
    FakeSmtp s;
    ASSERT_TRUE(s.Start());
    Mail m = s.Client();
    m.To = to;
    auto r = SendTest(m);
    ASSERT_FALSE(r) << to;
    EXPECT_THAT(r.error().message(), StartsWith("ungültige Adresse ")) << to;
    // The addresses are checked before dialling, so the server does not even see a connection.
    EXPECT_EQ(s.accepted(), 0) << to;
  }
}

// The client refuses on its own, whoever calls it.
TEST(SmtpClientTest, RefusesParameterInjectionAndNulCredentials) {
  FakeSmtp s;
  ASSERT_TRUE(s.Start());
  Mail m = s.Client();
  // Dials and drives SmtpClient directly, so Mail::Validate is not involved and the client's own
  // checks are what is tested.
  auto conn = net::Dial(Context::Background(), m.Host, static_cast<int>(m.Port), 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  SmtpClient c(std::move(*conn), m.Host);
  c.SetDeadline(Clock::now() + 10s);
  ASSERT_TRUE(c.ReadGreeting());
  // The result is not looked at here; a failed hello would show at the valid Mail call below.
  c.Hello("localhost");
  for (const char* bad : {"a@x.test> SIZE=1 AUTH=<e@y.test>", "a@x.test\u2028", "a@x\x85.test", "<a@x.test"}) {
    auto mail = c.Mail(bad);
    ASSERT_FALSE(mail) << bad;
    EXPECT_THAT(mail.error().message(), StartsWith("smtp: invalid address ")) << bad;
    EXPECT_FALSE(c.Rcpt(bad)) << bad;
  }
  // The explicit length 9 keeps the NUL and "bob" in the string. PLAIN separates its fields with
  // NUL, so one inside a name would shift the fields.
  auto auth = c.AuthPlain(std::string("alice\0bob", 9), "pw");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().message(), "smtp: user name and password must not contain NUL");
  EXPECT_FALSE(c.AuthPlain("alice", std::string("p\0w", 3)));
  // A valid sender still works after the refusals, so they leave the session usable. Its reply
  // also means that the server has recorded all earlier lines, which makes the check below
  // complete.
  ASSERT_TRUE(c.Mail("a@x.test"));
  for (const auto& line : s.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("SIZE=1"))) << line;
    EXPECT_THAT(line, Not(StartsWith("AUTH"))) << line;
  }
}

TEST(MailSend, CancelledContextStopsTheDialogue) {
  FakeSmtp s;
  // The server stays silent after the first command. With the default limit of 60 s, only the
  // cancellation can end Send within the 15 s checked below.
  s.reply = [](const std::string&) { return std::string(); };
  ASSERT_TRUE(s.Start());
  auto cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cc.cancel();
  });
  auto start = Clock::now();
  auto r = s.Client().Send(cc.ctx, "s", "b");
  // Joined before the assertions, because ASSERT_FALSE may return early and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 15s);
}

}  // namespace
}  // namespace corvid::notify
