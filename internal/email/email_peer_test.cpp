// Export and import against a real Dovecot (testing/dovecot), started once
// for this test binary; every test works in accounts of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/strings.h"
#include "email/email.h"
#include "sys/files.h"
#include "testing/dovecot/dovecot.h"
#include "testing/tempdir.h"

namespace corvid::email {
namespace {

namespace fs = std::filesystem;

// Builds a whole message with CRLF line ends throughout, ending in a CRLF after the body. The
// subject also becomes the local part of the Message-ID, so callers pass a short word without
// blanks.
std::string Message(const std::string& subject, const std::string& body) {
  return "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body + "\r\n";
}

// Every file below root (relative path -> content).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories never enter the map, so a stray empty folder would not show up in a comparison
    // of trees and has to be checked separately.
    if (!e.is_regular_file()) continue;
    auto content = sys::ReadFile(e.path().string());
    // A file that cannot be read still gets an entry, with a marker as content, so a comparison
    // fails on it and names its path.
    out[fs::relative(e.path(), root).string()] = content ? *content : "<unreadable>";
  }
  return out;
}

// The upload items for an export tree, as the mail restore builds them.
std::vector<AppendItem> ItemsOf(const std::string& root) {
  std::vector<AppendItem> items;
  // The map iterates in path order, so the items run from Archiv/2024/1.eml to Sent_Items/1.eml
  // regardless of the order the directory was read in.
  for (const auto& [rel, content] : Tree(root)) {
    // "Archiv/2024/1.eml" gives the folder "Archiv/2024"; a file directly in the root has an empty
    // parent path and belongs to INBOX.
    std::string dir = fs::path(rel).parent_path().string();
    items.push_back({dir.empty() ? "INBOX" : dir, root + "/" + rel});
  }
  return items;
}

// The tests share one server, and keep apart only by taking new accounts from NewUser. A test that
// reused an account would see another's folders, and message numbers would no longer start at 1.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dc_ = testkit::Dovecot::Shared(&why);
    // Skipping in SetUp keeps the test body from running, so the bodies and helpers use dc_
    // without a null check.
    if (dc_ == nullptr) GTEST_SKIP() << why;
  }

  Config ConfigFor(const testkit::DovecotUser& u, const std::string& security) const {
    Config c;
    c.Host = "127.0.0.1";
    c.Username = u.name;
    c.Password = u.password;
    c.Security = security;
    // Only "" and lower-case "ssl" select the implicit TLS port; any other spelling gets the plain
    // one. A test for "SSL" must therefore change Security on a finished "ssl" config instead of
    // passing it here.
    c.Port = (security.empty() || security == "ssl") ? dc_->imaps_port() : dc_->imap_port();
    c.ca_file = dc_->pki().ca_cert_file;
    return c;
  }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
  // empty user is returned; the test goes on but is already marked as failed.
  testkit::DovecotUser NewUser(bool tricky_password = false) {
    auto u = dc_->NewUser(tricky_password);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : testkit::DovecotUser{};
  }

  // A mailbox with messages in the inbox, a non-ASCII folder, a folder
  // below a \Noselect parent, a folder with a blank and an empty folder.
  std::map<std::string, std::string> Seed(const std::string& user) {
    std::map<std::string, std::string> want;  // export path -> bytes
    auto save = [&](const std::string& box, const std::string& subject, const std::string& dir, int uid) {
      // The body holds what a transfer could damage: 8-bit bytes, a line with a single dot and a
      // line starting with two dots. The byte comparison after the export would reveal any change
      // to them.
      std::string msg = Message(subject, "Hallo " + subject + "\r\nZeile 2 \xc3\xa4\r\n.\r\n..Punkt");
      // A failure here leaves only the lambda: the message gets no entry in the result and the
      // remaining saves still run.
      ASSERT_TRUE(dc_->Save(user, box, msg));
      // The number must match the order of saves within one mailbox: the second message saved to
      // INBOX is expected as INBOX/2.eml.
      want[dir + "/" + std::to_string(uid) + ".eml"] = msg;
    };
    // Only "Archiv/2024" is created, never "Archiv" itself, which is what makes the parent
    // \Noselect. "Leer" receives no message and so has no entry in the returned map.
    auto r = dc_->Doveadm({"mailbox", "create", "-u", user, "Entw\u00fcrfe", "Archiv/2024", "Sent Items", "Leer"});
    EXPECT_TRUE(r) << r.error().message();
    save("INBOX", "eins", "INBOX", 1);
    save("INBOX", "zwei", "INBOX", 2);
    // Box and directory differ where the export replaces a character: the two-byte "ü" becomes a
    // single "_", as does the blank in "Sent Items".
    save("Entw\u00fcrfe", "entwurf", "Entw_rfe", 1);
    save("Archiv/2024", "alt1", "Archiv/2024", 1);
    save("Archiv/2024", "alt2", "Archiv/2024", 2);
    save("Sent Items", "gesendet", "Sent_Items", 1);
    return want;
  }

  testkit::Dovecot* dc_ = nullptr;
};

TEST_F(DovecotTest, ExportAndUploadInEverySecurityMode) {
  for (std::string security : {"", "starttls", "none"}) {
    SCOPED_TRACE("security \"" + security + "\"");
    auto alice = NewUser();
    auto bob = NewUser();
    auto want = Seed(alice.name);

    testkit::TempDir dir;
    // The test creates neither level itself, so the export has to make the root along with its
    // parent.
    std::string root = dir.Join("export/nested");
    StringWriter log;
    auto r = Backup(Context::Background(), root, &log, ConfigFor(alice, security));
    ASSERT_TRUE(r) << r.error().message();

    EXPECT_EQ(Tree(root), want);  // byte for byte; no directory for the empty folder
    EXPECT_FALSE(fs::exists(root + "/Leer"));
    // The mode must be exactly 0700; any access for group or others fails the comparison.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(root + "/Archiv").permissions() & fs::perms::all, fs::perms::owner_all);
    // Folders come in the server's order, which Dovecot does not fix.
    auto lines = base::Split(log.str(), "\n");
    // The log ends in a line break, so the split yields five folder lines, the total and an empty
    // string. Leaving the last two out of the sort keeps the total at the end and lets the join
    // restore the final line break.
    std::sort(lines.begin(), lines.end() - 2);
    EXPECT_EQ(base::Join(lines, "\n"),
              "Ordner Archiv/2024: 2 Nachrichten gesichert\n"
              "Ordner Entw\u00fcrfe: 1 Nachrichten gesichert\n"
              "Ordner INBOX: 2 Nachrichten gesichert\n"
              "Ordner Leer: 0 Nachrichten gesichert\n"
              "Ordner Sent Items: 1 Nachrichten gesichert\n"
              "Insgesamt 6 Nachrichten aus 5 Ordner(n).\n");
    // The export peeks: nothing was marked as read.
    auto flags = dc_->Doveadm({"fetch", "-u", alice.name, "flags", "mailbox", "INBOX"});
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->find("\\Seen"), std::string::npos) << *flags;

    StringWriter upload_log;
    auto up = AppendFiles(Context::Background(), ItemsOf(root), &upload_log, ConfigFor(bob, security));
    ASSERT_FALSE(up.Err) << up.Err->message();
    EXPECT_EQ(up.Appended, 6);
    std::map<std::string, int64_t> counts;
    // Bob's account has no folders like Alice's, so the upload creates them under their export
    // names: "Entw_rfe" and not "Entwürfe".
    for (const char* box : {"INBOX", "Archiv/2024", "Entw_rfe", "Sent_Items"}) {
      auto n = dc_->MessageCount(bob.name, box);
      ASSERT_TRUE(n) << n.error().message();
      counts[box] = *n;
    }
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"Archiv/2024", 2}, {"Entw_rfe", 1}, {"INBOX", 2}, {"Sent_Items", 1}}));
    EXPECT_NE(upload_log.str().find("\u2192 1.eml (" + std::to_string(want["Archiv/2024/1.eml"].size()) +
                                    " Bytes) in Archiv/2024\n"),
              std::string::npos)
        << upload_log.str();
  }
}

TEST_F(DovecotTest, ListFoldersLeavesOutNoselectParents) {
  auto alice = NewUser();
  Seed(alice.name);
  auto folders = ListFolders(Context::Background(), ConfigFor(alice, "ssl"));
  ASSERT_TRUE(folders) << folders.error().message();
  std::map<std::string, int64_t> got;
  for (const auto& f : *folders) {
    got[f.Name] = f.Messages;
    EXPECT_EQ(f.Bytes, 0);
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{
                     {"Archiv/2024", 2}, {"Entw\u00fcrfe", 1}, {"INBOX", 2}, {"Leer", 0}, {"Sent Items", 1}}));
}

TEST_F(DovecotTest, ConfiguredFoldersAreUsedAsGivenAndAMissingOneFails) {
  auto alice = NewUser();
  Seed(alice.name);
  testkit::TempDir dir;
  Config cfg = ConfigFor(alice, "starttls");
  // The order matters: the first folder succeeds and leaves a file and a log line, then "Archiv"
  // ends the export, so the error names it and not "Fehlt". The log has no total line after a
  // failure.
  cfg.Folders = {"Entw\u00fcrfe", "Archiv", "Fehlt"};
  StringWriter log;
  auto r = Backup(Context::Background(), dir.path(), &log, cfg);
  ASSERT_FALSE(r);
  // Archiv is \Noselect: EXAMINE refuses it.
  EXPECT_EQ(r.error().message().rfind("Ordner \"Archiv\": NO ", 0), 0u) << r.error().message();
  EXPECT_EQ(log.str(), "Ordner Entw\u00fcrfe: 1 Nachrichten gesichert\n");
  EXPECT_TRUE(fs::exists(dir.Join("Entw_rfe/1.eml")));  // what was written stays
}

TEST_F(DovecotTest, LoginsAndCertificates) {
  auto plain = NewUser();
  auto tricky = NewUser(true);  // 8-bit password: goes as a literal
  Config ok = ConfigFor(plain, "ssl");
  Config wrong = ok;
  wrong.Password = "falsch-geheim";
  Config literal = ConfigFor(tricky, "starttls");
  Config quoted = ConfigFor(plain, "none");
  Config ssl_caps = ok;
  ssl_caps.Security = "SSL";
  Config starttls_caps = ConfigFor(plain, "STARTTLS");
  Config named = ok;
  named.Host = "localhost";
  Config untrusted = ok;
  untrusted.ca_file = dc_->pki().empty_trust_file;
  // Copies the config with the unsuitable roots, so that success here can only come from
  // SkipVerify.
  Config skip = untrusted;
  skip.SkipVerify = true;
  Config tls_to_plain_port = ok;
  tls_to_plain_port.Port = dc_->imap_port();
  tls_to_plain_port.connect_timeout = std::chrono::seconds(1);  // the handshake can only time out

  struct Case {
    const char* name;
    Config cfg;
    std::string error_prefix;  // empty: success
  } cases[] = {
      {"implicit TLS", ok, ""},
      {"host name checked against the certificate", named, ""},
      {"8-bit password as a literal", literal, ""},
      {"plain", quoted, ""},
      {"SSL in capitals", ssl_caps, ""},
      {"STARTTLS in capitals", starttls_caps, ""},
      {"untrusted certificate", untrusted, "Verbindung zu 127.0.0.1:"},
      {"untrusted but skip-verify", skip, ""},
      {"TLS to the plain port", tls_to_plain_port, "Verbindung zu 127.0.0.1:"},
      {"wrong password", wrong, "Anmeldung fehlgeschlagen: NO [AUTHENTICATIONFAILED]"},
  };
  for (const auto& c : cases) {
    auto r = email::Test(Context::Background(), c.cfg);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    // The connection prefixes stop at the colon because the port varies.
    EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(c.cfg.Password), std::string::npos) << c.name;
  }
}

TEST_F(DovecotTest, UploadStopsAtAnUnreadableFileAndKeepsWhatWentUp) {
  auto bob = NewUser();
  testkit::TempDir dir;
  std::vector<AppendItem> items;
  for (int i = 1; i <= 4; ++i) {
    std::string path = dir.Join(std::to_string(i) + ".eml");
    // File 3 is never written, while file 4 exists: a count of 2 shows that the upload stopped at
    // the gap instead of passing over it. A missing file is an error, unlike one that is not
    // regular, which is skipped.
    if (i != 3) {
      ASSERT_TRUE(sys::WriteFile(path, Message("m" + std::to_string(i), "x")));
    }
    items.push_back({"Archiv/2023", path});
  }
  auto up = AppendFiles(Context::Background(), items, nullptr, ConfigFor(bob, "ssl"));
  EXPECT_EQ(up.Appended, 2);
  ASSERT_TRUE(up.Err);
  EXPECT_TRUE(up.Err->Is(ErrNotExist)) << up.Err->message();
  auto n = dc_->MessageCount(bob.name, "Archiv/2023");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
}

TEST_F(DovecotTest, UploadResolvesUnderscoreNamesAgainstExistingFolders) {
  auto bob = NewUser();
  // The existing "Sent" decides how "Sent_Items" resolves: it becomes "Sent/Items" here, whereas
  // an account without "Sent" gets a folder literally named "Sent_Items".
  ASSERT_TRUE(dc_->CreateMailbox(bob.name, "Sent"));
  testkit::TempDir dir;
  std::string path = dir.Join("1.eml");
  ASSERT_TRUE(sys::WriteFile(path, Message("s", "x")));
  auto up = AppendFiles(Context::Background(),
                        {{"Sent_Items", path}, {"/inbox/", path}, {"  ", path}, {"Entw\u00fcrfe/Alt", path}}, nullptr,
                        ConfigFor(bob, "ssl"));
  ASSERT_FALSE(up.Err) << up.Err->message();
  EXPECT_EQ(up.Appended, 4);
  auto boxes = dc_->Mailboxes(bob.name);
  ASSERT_TRUE(boxes);
  std::sort(boxes->begin(), boxes->end());
  // "/inbox/" and the blank name both end in INBOX, hence its two messages and no extra folder.
  // "Entwürfe" appears because the upload creates the missing parent of "Entwürfe/Alt".
  EXPECT_EQ(*boxes, (std::vector<std::string>{"Entw\u00fcrfe", "Entw\u00fcrfe/Alt", "INBOX", "Sent", "Sent/Items"}));
  EXPECT_EQ(*dc_->MessageCount(bob.name, "INBOX"), 2);
  EXPECT_EQ(*dc_->MessageCount(bob.name, "Sent/Items"), 1);
  EXPECT_EQ(*dc_->MessageCount(bob.name, "Entw\u00fcrfe/Alt"), 1);
}

}  // namespace
}  // namespace corvid::email
