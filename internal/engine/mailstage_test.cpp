// Mailbox staging against a real Dovecot: the backup job downloads the
// account into a staging folder, backs that folder up and removes it; the
// probes log in and list folders.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "sys/files.h"
#include "testing/dovecot/dovecot.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using ::testing::HasSubstr;

// The staging folders (and their locks) in the engine's work folder.
std::vector<std::string> StagingLeft(const std::string& work) {
  // A work folder that cannot be opened gives an empty list. The prefix "corvid-" also covers the
  // "corvid-mail-" folders that stageEmailDump creates.
  std::vector<std::string> out;
  if (DIR* d = ::opendir(work.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("corvid-", 0) == 0 || n.rfind("db-restore-", 0) == 0) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The subject also forms the Message-ID, so each message needs its own plain word. The empty line
// after the headers separates them from the body.
std::string Message(const std::string& subject) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0200\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nText\r\n";
}

class MailStaging : public ::testing::Test {
 protected:
  // Each test gets a new user on the shared server, so the expected counts hold whatever other
  // tests store. The mailboxes hold four messages in three folders: two in INBOX, one in each of
  // the others.
  void SetUp() override {
    std::string why;
    dc_ = testkit::Dovecot::Shared(&why);
    // A skip in SetUp also keeps the test body from running, so the tests may use dc_ without
    // checking it.
    if (dc_ == nullptr) GTEST_SKIP() << why;
    auto u = dc_->NewUser();
    ASSERT_TRUE(u) << u.error().message();
    user_ = *u;
    ASSERT_TRUE(dc_->CreateMailbox(user_.name, "Archiv/2024"));
    ASSERT_TRUE(dc_->CreateMailbox(user_.name, "Entwürfe"));
    ASSERT_TRUE(dc_->Save(user_.name, "INBOX", Message("eins")));
    ASSERT_TRUE(dc_->Save(user_.name, "INBOX", Message("zwei")));
    ASSERT_TRUE(dc_->Save(user_.name, "Archiv/2024", Message("alt")));
    ASSERT_TRUE(dc_->Save(user_.name, "Entwürfe", Message("entwurf")));
  }

  // Leaves both password fields empty; each test fills in the form it wants to exercise.
  model::EmailCfg Block() const {
    model::EmailCfg m;
    m.Host = "127.0.0.1";
    m.Port = dc_->imap_port();
    m.Username = user_.name;
    m.Security = "starttls";
    m.SkipVerify = true;
    return m;
  }
  model::ProtectedItem Item(const model::Vault& v, model::EmailCfg m) {
    auto it = EngineHome::FilesItem("Postfach", {}, v.ID);
    it.BackupType = "email";
    it.Email = std::move(m);
    return it;
  }
  std::string Work() { return home_.engine().workDir(); }
  // An unreadable log becomes an empty string, so the searches in it fail as ordinary
  // expectations.
  std::string Log(const model::JobRecord& rec) { return sys::ReadFile(rec.LogFile).value_or(""); }

  testkit::Dovecot* dc_ = nullptr;
  testkit::DovecotUser user_;
  EngineHome home_;
};

TEST_F(MailStaging, BacksTheWholeAccountUpToBothVaultKindsAndLeavesNoFolder) {
  auto& e = home_.Start();
  const model::Vault restic_vault = home_.SharedVault();
  const model::Vault pbs_vault = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  for (const model::Vault& v : {restic_vault, pbs_vault}) {
    SCOPED_TRACE(v.Type);
    home_.Put(v);
    model::EmailCfg m = Block();
    // With Password empty, stageEmailDump has to open the sealed form through the job kit.
    m.PasswordSealed = home_.Seal(user_.password);  // as stored: the sealed form only
    auto it = Item(v, m);
    home_.Put(it);
    auto res = e.Backup(Context::Background(), it.ID);
    ASSERT_EQ(res.record.Status, "success") << res.record.Error;
    EXPECT_THAT(StagingLeft(Work()), ::testing::IsEmpty());
    const std::string log = Log(res.record);
    const size_t head = log.find("=== E-Mail-Sicherung (" + user_.name + "@127.0.0.1) — ");
    const size_t inbox = log.find("Ordner INBOX: 2 Nachrichten gesichert\n");
    const size_t nested = log.find("Ordner Archiv/2024: 1 Nachrichten gesichert\n");
    const size_t drafts = log.find("Ordner Entwürfe: 1 Nachrichten gesichert\n");
    const size_t total = log.find("Insgesamt 4 Nachrichten aus 3 Ordner(n).\n");
    const size_t done = log.find("Postfach heruntergeladen — wird jetzt gesichert.\n");
    ASSERT_NE(head, std::string::npos) << log;
    EXPECT_NE(inbox, std::string::npos) << log;
    EXPECT_NE(nested, std::string::npos) << log;
    EXPECT_NE(drafts, std::string::npos) << log;
    // npos is the largest size_t, so a missing total line would pass this comparison but fail the
    // next one.
    EXPECT_LT(head, total);
    EXPECT_LT(total, done);
    auto snaps = e.Snapshots(Context::Background(), it.ID);
    ASSERT_TRUE(snaps) << snaps.error().message();
    ASSERT_EQ(snaps->size(), 1u);
    // The path and file count are checked for the restic vault only. The staging folder's name has
    // a varying end, hence the prefix match.
    if (v.Type != "pbs") {
      ASSERT_EQ((*snaps)[0].Paths.size(), 1u);
      EXPECT_THAT(std::string((*snaps)[0].Paths[0]), ::testing::StartsWith(Work() + "/corvid-mail-"));
      EXPECT_LT(done, log.find("=== Sicherung \"Postfach\""));
      ASSERT_TRUE((*snaps)[0].Summary);
      EXPECT_EQ((*snaps)[0].Summary->TotalFilesProcessed, 4u);  // one file per message
    }
  }
}

TEST_F(MailStaging, FailuresEndTheJobWithTheirTextAndLeaveNoFolder) {
  auto& e = home_.Start();
  home_.Put(home_.SharedVault());
  // Each change starts from a fresh Block. The missing host and the unsealable password stop
  // before a staging folder exists; the wrong password and the dead port fail during the download,
  // so those two test its removal.
  struct Case {
    const char* name;
    std::function<void(model::EmailCfg&)> change;
    const char* text;
  } cases[] = {
      {"no host", [](model::EmailCfg& m) { m.Host.clear(); }, "keine E-Mail-Konfiguration"},
      {"wrong password", [](model::EmailCfg& m) { m.Password = "falsch"; }, "Anmeldung fehlgeschlagen"},
      {"unsealable password", [](model::EmailCfg& m) { m.PasswordSealed = std::string(40, 'x'); },
       "E-Mail-Passwort entschlüsseln: "},
      {"server down", [](model::EmailCfg& m) { m.Port = 1; m.Password = "x"; }, "fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::EmailCfg m = Block();
    c.change(m);
    auto it = Item(home_.SharedVault(), m);
    home_.Put(it);
    auto res = e.Backup(Context::Background(), it.ID);
    EXPECT_EQ(res.record.Status, "error");
    EXPECT_THAT(res.record.Error, HasSubstr(c.text));
    EXPECT_THAT(StagingLeft(Work()), ::testing::IsEmpty());
  }
  // No item without a mail block either.
  auto bare = Item(home_.SharedVault(), Block());
  // The optional itself is empty here, unlike the "no host" case; stageEmailDump must test it
  // before reading Host, and both end in the same text.
  bare.Email.reset();
  home_.Put(bare);
  auto res = e.Backup(Context::Background(), bare.ID);
  EXPECT_EQ(res.record.Error, "keine E-Mail-Konfiguration");
}

TEST_F(MailStaging, ProbesLogInAndListTheSelectableFolders) {
  auto& e = home_.Start();
  model::EmailCfg m = Block();
  // Set in plain form because testMailbox and listMailFolders pass cfg.Password on and do not open
  // a sealed one.
  m.Password = user_.password;
  EXPECT_TRUE(e.TestMailbox(Context::Background(), m));
  auto folders = e.ListMailFolders(Context::Background(), m);
  ASSERT_TRUE(folders) << folders.error().message();
  std::map<std::string, int64_t> counts;
  // A folder missing from the listing reads as 0 through operator[] and fails its expectation
  // below; additional folders would go unnoticed.
  for (const auto& f : *folders) counts[f.Name] = f.Messages;
  EXPECT_EQ(counts["INBOX"], 2);
  EXPECT_EQ(counts["Archiv/2024"], 1);
  EXPECT_EQ(counts["Entwürfe"], 1);
  // Only the password differs from the successful probe, so the failure can be put down to the
  // login.
  m.Password = "falsch";
  auto bad = e.TestMailbox(Context::Background(), m);
  // Must stop the test here, since the next line reads the error, which exists only on failure.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("Anmeldung fehlgeschlagen"));
}

}  // namespace
}  // namespace corvid::engine
