// The mailer against a real SMTP server: aiosmtpd under Debian's python3,
// started per test on a free loopback port by testing/smtp/smtpd.py, which
// records the commands it read and every message's envelope and raw DATA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "base/encoding.h"
#include "sys/linereader.h"
#include "sys/process.h"
#include "notify/mail.h"
#include "testing/env.h"
#include "testing/pki.h"
#include "testing/smtp/aiosmtpd.h"
#include "testing/tempdir.h"

namespace corvid::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testkit::Aiosmtpd;
constexpr const char* kPython = Aiosmtpd::kPython;

// The fixture makes the certificates and a client that trusts them. The tests start their own
// servers, because the options differ from test to test.
class MailPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    // A skip in SetUp also keeps the test body from running, so a machine without this interpreter
    // reports skipped tests instead of failures.
    if (::stat(kPython, &st) != 0) GTEST_SKIP() << kPython << " is not installed";
    auto pki = testkit::MakeTestPki(dir_.path());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
  }

  // Options for a server that can speak TLS: "starttls" begins in clear and upgrades on request,
  // "tls" encrypts from the first byte. The certificate belongs to the PKI whose root Client puts
  // into ca_file.
  std::vector<std::string> TlsArgs(const std::string& mode) const {
    return {"--mode", mode, "--cert", pki_.cert_file, "--key", pki_.key_file};
  }

  // Security and Username stay empty, so without further changes the mail goes in clear and
  // without a login. A test of the system's trusted roots must clear ca_file, since it replaces
  // them.
  Mail Client(int port) const {
    Mail m;
    m.Host = "127.0.0.1";
    m.Port = port;
    m.From = "backup@example.com";
    m.To = "ops@example.com, chef@example.org";
    m.ca_file = pki_.ca_cert_file;
    return m;
  }

  // Turns a list into one text with a line per entry, so a failed EXPECT_EQ shows a line diff
  // instead of two long lists.
  static std::string Join(std::vector<std::string> v, const std::string& prefix) {
    std::string out;
    for (auto& s : v) out += prefix + s + "\n";
    return out;
  }

  testkit::TempDir dir_;
  testkit::TestPki pki_;
};

// The Date header is the only part that depends on the clock.
std::string CheckAndBlankDate(const std::string& raw) {
  // The pattern includes the line breaks on both sides, so the header must fill a whole line. It
  // checks the form only, not whether the weekday fits the date.
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}\r\n");
  std::smatch m;
  // The failure text stands in for the message, so the caller's comparison fails and prints what
  // arrived.
  if (!std::regex_search(raw, m, date)) return "no valid Date header in:\n" + raw;
  // The match swallowed both line breaks, so they are put back around the fixed value.
  return m.prefix().str() + "\r\nDate: X\r\n" + m.suffix().str();
}

TEST_F(MailPeerTest, StartTlsWithLoginDeliversTheExactBytes) {
  Aiosmtpd srv;
  auto args = TlsArgs("starttls");
  // With --smtputf8 the server announces the extension, which is why SMTPUTF8 is expected in the
  // mail options below. The non-ASCII password shows that credentials travel as UTF-8.
  args.insert(args.end(), {"--user", "alice", "--password", "s3cret-\u00fc", "--smtputf8"});
  ASSERT_TRUE(srv.Start(args)) << srv.log();

  Mail m = Client(srv.port());
  m.Host = "localhost";
  m.Security = "starttls";
  m.Username = "alice";
  m.Password = "s3cret-\u00fc";
  // Each part meets one rule of the conversion: "." and "..doppelt" gain a dot, lone CR, lone LF
  // and CR LF all become CR LF, 1200 octets are cut into 998 + 202, and the missing last line end
  // is added.
  std::string body =
      "Vorgang:      Sicherung\n"
      "Status:       erfolgreich\n"
      ".\n"
      "..doppelt\n"
      "CR allein\rLF allein\nCRLF\r\n"
      "\u00c4nderung \u2705\n" +
      std::string(1200, 'x') + "\nEnde";
  // CR and LF each become one blank, hence the two blanks before "Bcc:" in the expected subject.
  // The injected text stays inside the Subject line.
  auto r = m.Send(Context::Background(), "[Kestrel] Dokumente\r\nBcc: evil@example.net \u2014 erfolgreich", body);
  ASSERT_TRUE(r) << r.error().message() << "\n" << srv.log();

  auto msgs = srv.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& msg = msgs[0];
  EXPECT_EQ(msg["mail_from"], "backup@example.com");
  EXPECT_EQ(msg["mail_options"], nlohmann::json({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(msg["rcpt_tos"], nlohmann::json({"ops@example.com", "chef@example.org"}));
  EXPECT_EQ(msg["tls"], true);
  EXPECT_EQ(msg["login"], "alice");
  // Compared with the raw DATA, so dot-stuffing and the closing dot are still visible.
  EXPECT_EQ(CheckAndBlankDate(Aiosmtpd::RawData(msg)),
            "From: backup@example.com\r\n"
            "To: ops@example.com, chef@example.org\r\n"
            "Subject: [Kestrel] Dokumente  Bcc: evil@example.net \u2014 erfolgreich\r\n"
            "Date: X\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Vorgang:      Sicherung\r\n"
            "Status:       erfolgreich\r\n"
            "..\r\n"
            "...doppelt\r\n"
            "CR allein\r\nLF allein\r\nCRLF\r\n"
            "\u00c4nderung \u2705\r\n" +
                std::string(998, 'x') + "\r\n" + std::string(202, 'x') +
                "\r\n"
                "Ende\r\n"
                ".\r\n");

  // Credentials and the envelope only after the upgrade.
  std::string plain = std::string("\0alice\0s3cret-\u00fc", 1 + 5 + 1 + 9);
  // EHLO comes twice because what the server announced in clear no longer counts after the
  // upgrade. The PLAIN text is NUL, user, NUL, password: 1 + 5 + 1 + 9 = 16 bytes, with two bytes
  // for the u-umlaut.
  EXPECT_EQ(Join(srv.Transcript(), ""),
            Join({"1 plain EHLO localhost", "1 plain STARTTLS", "1 tls EHLO localhost",
                  "1 tls AUTH PLAIN " + base::Base64Encode(plain),
                  "1 tls MAIL FROM:<backup@example.com> BODY=8BITMIME SMTPUTF8", "1 tls RCPT TO:<ops@example.com>",
                  "1 tls RCPT TO:<chef@example.org>", "1 tls DATA", "1 tls QUIT"},
                 ""));
}

TEST_F(MailPeerTest, ImplicitTlsTrustingTheSystemRoots) {
  Aiosmtpd srv;
  ASSERT_TRUE(srv.Start(TlsArgs("tls"))) << srv.log();
  // OpenSSL takes its default roots from this variable. It must be set before Send, and ca_file
  // must be empty, or the default roots would not be used.
  testkit::ScopedEnv roots("SSL_CERT_FILE", pki_.ca_cert_file);
  Mail m = Client(srv.port());
  m.ca_file.clear();
  m.Security = "tls";
  m.To = "ops@example.com";
  auto r = m.Send(Context::Background(), "Betreff", "Hallo\n");
  ASSERT_TRUE(r) << r.error().message() << "\n" << srv.log();
  auto msgs = srv.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["tls"], true);
  EXPECT_EQ(msgs[0]["mail_options"], nlohmann::json({"BODY=8BITMIME"}));  // no SMTPUTF8 announced
  EXPECT_THAT(Aiosmtpd::RawData(msgs[0]), HasSubstr("\r\n\r\nHallo\r\n.\r\n"));
  // Username is empty, so no AUTH appears between EHLO and MAIL FROM.
  EXPECT_THAT(srv.Transcript(), ElementsAre("1 tls EHLO localhost", "1 tls MAIL FROM:<backup@example.com> BODY=8BITMIME",
                                            "1 tls RCPT TO:<ops@example.com>", "1 tls DATA", "1 tls QUIT"));
}

TEST_F(MailPeerTest, StartTlsRequiredButNotOfferedSendsNoCredentials) {
  Aiosmtpd srv;  // plain, and offers AUTH without TLS to tempt the client
  ASSERT_TRUE(srv.Start({"--auth-without-tls", "--user", "alice", "--password", "pw"})) << srv.log();
  Mail m = Client(srv.port());
  m.Security = "starttls";
  m.Username = "alice";
  m.Password = "pw";
  auto r = m.Send(Context::Background(), "s", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server bietet kein STARTTLS an");
  // The client gives up right after the EHLO reply, although a login in clear was on offer.
  EXPECT_THAT(srv.Transcript(), ElementsAre("1 plain EHLO localhost"));
  EXPECT_THAT(srv.Messages(), IsEmpty());
}

TEST_F(MailPeerTest, PlainLoginOnlyToTheLocalHost) {
  Aiosmtpd srv;
  ASSERT_TRUE(srv.Start({"--auth-without-tls", "--user", "alice", "--password", "pw"})) << srv.log();
  Mail m = Client(srv.port());
  m.Username = "alice";
  m.Password = "pw";
  auto r = m.Send(Context::Background(), "s", "b");
  ASSERT_TRUE(r) << r.error().message() << "\n" << srv.log();
  auto msgs = srv.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["login"], "alice");
  EXPECT_EQ(msgs[0]["tls"], false);
}

TEST_F(MailPeerTest, WrongPasswordIsRefusedWithoutShowingIt) {
  Aiosmtpd srv;
  auto args = TlsArgs("starttls");
  args.insert(args.end(), {"--user", "alice", "--password", "right"});
  ASSERT_TRUE(srv.Start(args)) << srv.log();
  Mail m = Client(srv.port());
  m.Security = "starttls";
  m.Username = "alice";
  m.Password = "wrong-password";
  auto r = m.Send(Context::Background(), "s", "b");
  ASSERT_FALSE(r);
  // Only the code is compared, because the text after it is the server's own wording.
  EXPECT_THAT(r.error().message(), StartsWith("Anmeldung fehlgeschlagen: 535 "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("wrong-password")));
  EXPECT_THAT(srv.Messages(), IsEmpty());
}

TEST_F(MailPeerTest, UntrustedCertificateStopsBeforeAnyCredentials) {
  // Both blocks run with a trust file that lacks the test root, so the server's certificate cannot
  // be verified.
  testkit::ScopedEnv roots("SSL_CERT_FILE", pki_.empty_trust_file);
  {
    Aiosmtpd srv;
    auto args = TlsArgs("starttls");
    args.insert(args.end(), {"--user", "alice", "--password", "pw"});
    ASSERT_TRUE(srv.Start(args)) << srv.log();
    Mail m = Client(srv.port());
    m.ca_file.clear();
    m.Security = "starttls";
    m.Username = "alice";
    m.Password = "pw";
    auto r = m.Send(Context::Background(), "s", "b");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("STARTTLS: "));
    // The handshake fails after STARTTLS, so neither the second EHLO nor AUTH is sent.
    EXPECT_THAT(srv.Transcript(), ElementsAre("1 plain EHLO localhost", "1 plain STARTTLS"));
  }
  {
    Aiosmtpd srv;
    ASSERT_TRUE(srv.Start(TlsArgs("tls"))) << srv.log();
    Mail m = Client(srv.port());
    m.ca_file.clear();
    m.Security = "tls";
    auto r = m.Send(Context::Background(), "s", "b");
    ASSERT_FALSE(r);
    // With implicit TLS the handshake is part of connecting, so its failure carries the connection
    // prefix and not "STARTTLS: ".
    EXPECT_THAT(r.error().message(), StartsWith("Verbindung zu 127.0.0.1:" + std::to_string(srv.port()) + ": "));
    EXPECT_THAT(srv.Messages(), IsEmpty());
  }
}

}  // namespace
}  // namespace corvid::notify
