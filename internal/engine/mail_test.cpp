// Mailbox browse sessions and mail restores against a real Dovecot, with
// the mailbox backed up to the shared restic repository and to the test
// backup server.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "email/email.h"
#include "engine/enginekit.h"
#include "engine/mailjobs.h"
#include "engine/pbsjobs.h"
#include "sys/process.h"
#include "sys/dirwalk.h"
#include "testing/dovecot/dovecot.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/loopdev/loopdev.h"
#include "testing/planted.h"

namespace corvid::engine {
namespace {

namespace fs = std::filesystem;
using mailjobs::mailFolderFromPath;

const std::string kTestdata = std::string(CORVID_SOURCE_DIR) + "/internal/email/testdata";

// Every entry below root: relative path -> "d", "f" or "l" (link).
std::map<std::string, std::string> Entries(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status();
    out[fs::relative(it->path(), root).string()] =
        fs::is_symlink(st) ? "l" : fs::is_directory(st) ? "d" : "f";
  }
  return out;
}

std::vector<std::string> BrowseFolders(const std::string& work_dir) {
  std::vector<std::string> out;
  for (const auto& [rel, kind] : Entries(work_dir)) {
    if (rel.find('/') == std::string::npos && rel.starts_with("mail-browse-")) out.push_back(rel);
  }
  return out;
}

// A mailbox exported once per test program: INBOX with the header
// fixtures, a nested folder and a non-ASCII one, and a link "x.eml"
// planted in the export; backed up for one mail item to the shared restic
// repository and to the backup server, plus a snapshot of another item in
// each.
struct MailFixture {
  testkit::TempDir dir{"mailfixture-"};
  std::string staging;  // the export tree, named like a staging folder
  std::string secret;   // what the planted link points at
  model::ProtectedItem item;
  model::ProtectedItem other;
  std::string restic_snap, other_restic_snap;
  std::string pbs_snap, other_pbs_snap;
  std::map<std::string, int64_t> counts;  // server folder -> messages
  int64_t total = 0;
  std::string skip;  // why the peers are missing
};

MailFixture& Fixture() {
  static MailFixture* fx = [] {
    auto* f = new MailFixture;
    std::string why;
    testkit::Dovecot* dc = testkit::Dovecot::Shared(&why);
    if (dc == nullptr) {
      f->skip = why;
      return f;
    }
    auto alice = dc->NewUser();
    if (!alice) {
      f->skip = alice.error().message();
      return f;
    }
    testkit::MustOk(dc->CreateMailbox(alice->name, "Archiv/2024"), "mailbox");
    testkit::MustOk(dc->CreateMailbox(alice->name, "Entw\u00fcrfe"), "mailbox");
    std::vector<std::string> fixtures;
    for (const auto& e : fs::directory_iterator(kTestdata + "/headers")) fixtures.push_back(e.path().string());
    std::sort(fixtures.begin(), fixtures.end());
    for (size_t i = 0; i < fixtures.size(); ++i) {
      const std::string box = i % 3 == 0 ? "INBOX" : i % 3 == 1 ? "Archiv/2024" : "Entw\u00fcrfe";
      testkit::MustOk(dc->Save(alice->name, box, *sys::ReadFile(fixtures[i])), "save");
      ++f->counts[box];
      ++f->total;
    }
    f->item.ID = Uuid::NewRandom();
    f->item.Name = "Postfach Alice";
    f->item.BackupType = "email";
    f->item.Enabled = true;
    f->item.VaultID = testkit::TheSharedRepo().vaultID;
    f->item.Email = model::EmailCfg{};
    f->item.Email->Host = "127.0.0.1";
    f->item.Email->Port = dc->imap_port();
    f->item.Email->Username = alice->name;
    f->item.Email->Security = "starttls";
    f->item.Email->SkipVerify = true;
    f->item.Email->Password = alice->password;
    f->other = f->item;
    f->other.ID = Uuid::NewRandom();
    f->other.Name = "Postfach Bob";

    f->staging = f->dir.Join("corvid-mail-4711");
    email::Config cfg = email::FromModel(*f->item.Email, alice->password);
    auto exported = email::Backup(Context::Background(), f->staging, nullptr, cfg);
    testkit::MustOk(exported ? Result<void>{} : Unexpected(exported.error()), "export");
    f->secret = f->dir.Join("secret.eml");
    testkit::MustOk(sys::WriteFile(f->secret, "From: geheim\r\nSubject: nicht zeigen\r\n\r\n"), "secret");
    if (::symlink(f->secret.c_str(), (f->staging + "/INBOX/x.eml").c_str()) != 0) std::abort();
    const std::string other_tree = f->dir.Join("corvid-mail-other");
    testkit::WriteTree(other_tree + "/INBOX", 1, 10);

    const testkit::SharedRepo& r = testkit::TheSharedRepo();
    auto client = restic::NewClient("", r.root + "/cache");
    testkit::MustOk(client ? Result<void>{} : Unexpected(client.error()), "restic");
    auto b = client->Backup(Context::Background(), testkit::SharedResticRepo(r),
                            {.Paths = {f->staging}, .Tags = {"item:" + f->item.ID.String()}});
    if (b.err) std::abort();
    f->restic_snap = b.summary->SnapshotID;
    auto o = client->Backup(Context::Background(), testkit::SharedResticRepo(r),
                            {.Paths = {other_tree}, .Tags = {"item:" + f->other.ID.String()}});
    if (o.err) std::abort();
    f->other_restic_snap = o.summary->SnapshotID;

    testkit::StorePbsSnapshot(pbsBackupID(f->item), 1700000100, {{.name = "corvid-mail-4711.pxar.didx", .folder = f->staging}});
    f->pbs_snap = "host/" + pbsBackupID(f->item) + "/1700000100";
    testkit::StorePbsSnapshot(pbsBackupID(f->other), 1700000200, {{.name = "corvid-mail-other.pxar.didx", .folder = other_tree}});
    f->other_pbs_snap = "host/" + pbsBackupID(f->other) + "/1700000200";
    return f;
  }();
  return *fx;
}

class MailSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MailFixture& fx = Fixture();
    if (!fx.skip.empty()) GTEST_SKIP() << fx.skip;
    std::string why;
    dc_ = testkit::Dovecot::Shared(&why);
    home_.Put(home_.SharedVault());
    pbs_vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(pbs_vault_);
    item_ = fx.item;
    item_.Email->Password.clear();
    item_.Email->PasswordSealed = home_.Seal(fx.item.Email->Password);
    item_.Email->HasPassword = true;
    other_ = fx.other;
    if (pbs()) {
      item_.VaultID = pbs_vault_.ID;
      other_.VaultID = pbs_vault_.ID;
    }
    home_.Put(item_);
    home_.Put(other_);
    engine_ = &home_.Start();
  }

  bool pbs() const { return GetParam(); }
  const std::string& snap() const { return pbs() ? Fixture().pbs_snap : Fixture().restic_snap; }
  const std::string& otherSnap() const { return pbs() ? Fixture().other_pbs_snap : Fixture().other_restic_snap; }
  std::string workDir() const { return sys::DirName(home_.paths().ResticCache); }

  OpenedMailbox open() {
    auto m = engine_->OpenMailboxSnapshot(Context::Background(), item_.ID, snap());
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : OpenedMailbox{};
  }
  std::string sessionDir() {
    auto dirs = BrowseFolders(workDir());
    return dirs.size() == 1 ? workDir() + "/" + dirs[0] : "";
  }
  // The path the planted link had in the snapshot.
  static std::string inboxLink(const OpenedMailbox& m) {
    for (const auto& f : m.Folders) {
      if (f.Name == "INBOX" && !f.Messages.empty()) {
        const std::string& p = f.Messages[0].Path;
        return p.substr(0, p.rfind('/') + 1) + "x.eml";
      }
    }
    return "";
  }
  static std::vector<std::string> Paths(const OpenedMailbox& m) {
    std::vector<std::string> out;
    for (const auto& f : m.Folders) {
      for (const auto& msg : f.Messages) out.push_back(msg.Path);
    }
    return out;
  }

  testkit::Dovecot* dc_ = nullptr;
  testkit::EngineHome home_;
  Engine* engine_ = nullptr;
  model::Vault pbs_vault_;
  model::ProtectedItem item_, other_;
};

TEST_P(MailSessionTest, BrowsesFoldersAndHeadersAsPythonReadsThem) {
  OpenedMailbox m = open();
  std::vector<std::string> names;
  for (const auto& f : m.Folders) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Archiv/2024", "Entw_rfe", "INBOX"}));
  std::map<std::string, int64_t> per_folder;
  for (const auto& f : m.Folders) per_folder[f.Name] = static_cast<int64_t>(f.Messages.size());
  const MailFixture& fx = Fixture();
  EXPECT_EQ(per_folder["INBOX"], fx.counts.at("INBOX"));
  EXPECT_EQ(per_folder["Archiv/2024"], fx.counts.at("Archiv/2024"));
  EXPECT_EQ(per_folder["Entw_rfe"], fx.counts.at("Entw\u00fcrfe"));
  // The planted link is not in the session, let alone what it points at.
  for (const auto& p : Paths(m)) EXPECT_FALSE(p.ends_with("x.eml")) << p;
  EXPECT_EQ(m.SkippedLinks, pbs() ? 0 : 1);  // the archive writer leaves links out already
  const std::string dir = sessionDir();
  ASSERT_FALSE(dir.empty());
  for (const auto& [rel, kind] : Entries(dir)) EXPECT_NE(kind, "l") << rel;
  EXPECT_EQ(testkit::ModeOf(dir), 0700u);

  // Sender, subject and date of every message as Python's email package
  // reads the same files.
  auto python = sys::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 not installed";
  std::map<std::string, MailMessage> by_path;
  sys::Command cmd{.path = *python, .args = {kTestdata + "/headers_oracle.py"}};
  for (const auto& f : m.Folders) {
    for (const auto& msg : f.Messages) {
      by_path[dir + "/" + msg.Path] = msg;
      cmd.args.push_back(dir + "/" + msg.Path);
    }
  }
  ASSERT_EQ(static_cast<int64_t>(by_path.size()), fx.total);
  auto out = sys::RunCapture(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> records = base::Split(out->out, "\x1e");
  records.pop_back();
  ASSERT_EQ(records.size(), by_path.size()) << out->err;
  int with_subject = 0;
  for (const std::string& rec : records) {
    std::vector<std::string> f = base::Split(rec, "\x1f");
    ASSERT_EQ(f.size(), 4u);
    const MailMessage& msg = by_path.at(f[0]);
    EXPECT_EQ(msg.From, f[1]) << f[0];
    EXPECT_EQ(msg.Subject, f[2]) << f[0];
    EXPECT_EQ(msg.Date, f[3]) << f[0];
    with_subject += !msg.Subject.empty();
  }
  EXPECT_EQ(with_subject, fx.total);
  // Newest first within a folder.
  for (const auto& f : m.Folders) {
    for (size_t i = 1; i < f.Messages.size(); ++i) EXPECT_GE(f.Messages[i - 1].Date, f.Messages[i].Date);
  }
}

TEST_P(MailSessionTest, ExtractsPrivatelyAndNeverThroughALink) {
  OpenedMailbox m = open();
  std::vector<std::string> paths = Paths(m);
  ASSERT_FALSE(paths.empty());
  const std::string target = home_.Join("ziel");
  // A link planted where the first message will land.
  const std::string victim = home_.Join("victim");
  ASSERT_TRUE(sys::WriteFile(victim, "unberuehrt"));
  const std::string first_folder = mailFolderFromPath(paths[0]);
  ASSERT_TRUE(sys::MkdirAll(target + "/" + first_folder, 0700));
  ASSERT_EQ(::symlink(victim.c_str(), (target + "/" + first_folder + "/" + sys::BaseName(paths[0])).c_str()), 0);
  // The planted "x.eml" and a climbing path are asked for too.
  std::vector<std::string> asked = paths;
  if (!pbs()) asked.push_back(inboxLink(m));

  auto n = engine_->ExtractMailboxMessages(m.SessionID, asked, target);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(paths.size()));
  EXPECT_EQ(*sys::ReadFile(victim), "unberuehrt");
  int files = 0;
  for (const auto& [rel, kind] : Entries(target)) {
    EXPECT_NE(kind, "l") << rel;
    EXPECT_FALSE(rel.ends_with("x.eml")) << rel;
    EXPECT_FALSE(rel.find(".corvid-") != std::string::npos) << rel;
    EXPECT_EQ(testkit::ModeOf(target + "/" + rel), kind == "d" ? 0700u : 0600u) << rel;
    files += kind == "f";
  }
  EXPECT_EQ(files, static_cast<int>(paths.size()));
  EXPECT_TRUE(fs::is_directory(target + "/INBOX"));
  EXPECT_TRUE(fs::is_directory(target + "/Archiv/2024"));
  // One restore row with the count.
  auto rows = home_.hist().List(history::Filter{.Type = "restore"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "success");
  EXPECT_EQ((*rows)[0].FilesNew, *n);
  EXPECT_EQ((*rows)[0].ItemID, item_.ID.String());

  // A path that climbs stays inside the session folder.
  auto climbed = engine_->ExtractMailboxMessages(m.SessionID, {"../../../../../../../../.." + Fixture().secret}, target);
  EXPECT_FALSE(climbed);
  EXPECT_FALSE(fs::exists(target + "/" + sys::BaseName(sys::DirName(Fixture().secret)) + "/secret.eml"));
}

TEST_P(MailSessionTest, UploadsIntoASecondAccountAndCountsMatch) {
  OpenedMailbox m = open();
  std::vector<std::string> asked = Paths(m);
  if (!pbs()) asked.push_back(inboxLink(m));
  auto bob = dc_->NewUser();
  ASSERT_TRUE(bob);
  model::EmailCfg target;
  target.Host = "127.0.0.1";
  target.Port = dc_->imap_port();
  target.Username = bob->name;
  target.Password = bob->password;
  target.Security = "starttls";
  target.SkipVerify = true;
  auto n = engine_->RestoreMailboxToServer(m.SessionID, asked, target);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, Fixture().total);
  EXPECT_EQ(*dc_->MessageCount(bob->name, "INBOX"), Fixture().counts.at("INBOX"));
  EXPECT_EQ(*dc_->MessageCount(bob->name, "Archiv/2024"), Fixture().counts.at("Archiv/2024"));
  EXPECT_EQ(*dc_->MessageCount(bob->name, "Entw_rfe"), Fixture().counts.at("Entw\u00fcrfe"));

  // Another account without a password of its own does not get the stored
  // one here (the service chooses a stored password of the same account):
  // its server refuses the login, and nothing more lands.
  model::EmailCfg elsewhere = target;
  elsewhere.Username = item_.Email->Username;
  elsewhere.Password.clear();
  const int64_t before = *dc_->MessageCount(elsewhere.Username, "INBOX");
  auto refused = engine_->RestoreMailboxToServer(m.SessionID, asked, elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Anmeldung fehlgeschlagen"), std::string::npos) << refused.error().message();
  EXPECT_EQ(*dc_->MessageCount(elsewhere.Username, "INBOX"), before);
  // The item's own account (stored, sealed password) takes them again.
  auto own = engine_->RestoreMailboxToServer(m.SessionID, {Paths(m)[0]}, model::EmailCfg{});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, 1);
}

TEST_P(MailSessionTest, ClosingRemovesTheFolder) {
  OpenedMailbox m = open();
  const std::string dir = sessionDir();
  ASSERT_FALSE(dir.empty());
  // A start-up sweep of another process leaves a live session alone.
  EXPECT_EQ(mailjobs::sweepMailBrowseLeftovers(workDir()), 0);
  EXPECT_TRUE(fs::exists(dir));
  engine_->CloseMailboxSnapshot(m.SessionID);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(engine_->MailSessionCount(), 0u);
  auto late = engine_->ExtractMailboxMessages(m.SessionID, {}, home_.Join("ziel"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Sitzung abgelaufen — bitte erneut öffnen");
  engine_->CloseMailboxSnapshot(m.SessionID);  // harmless twice
  engine_->CloseMailboxSnapshot("unbekannt");
  // Shutdown takes every open session's folder with it.
  open();
  EXPECT_EQ(BrowseFolders(workDir()).size(), 1u);
  engine_->Shutdown();
  EXPECT_TRUE(BrowseFolders(workDir()).empty());
}

TEST_P(MailSessionTest, RefusesASnapshotOfAnotherItem) {
  auto m = engine_->OpenMailboxSnapshot(Context::Background(), item_.ID, otherSnap());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("gehört nicht zur Sicherung \"Postfach Alice\""), std::string::npos)
      << m.error().message();
  EXPECT_TRUE(BrowseFolders(workDir()).empty());
  if (!pbs()) {
    auto latest = engine_->OpenMailboxSnapshot(Context::Background(), item_.ID, "latest");
    EXPECT_FALSE(latest);
  }
  model::ProtectedItem files = testkit::EngineHome::FilesItem("Dateien", {"/srv"}, testkit::TheSharedRepo().vaultID);
  home_.Put(files);
  auto not_mail = engine_->OpenMailboxSnapshot(Context::Background(), files.ID, snap());
  ASSERT_FALSE(not_mail);
  EXPECT_EQ(not_mail.error().message(), "das ist keine E-Mail-Sicherung");
  EXPECT_TRUE(BrowseFolders(workDir()).empty());
}

// The mailbox backed up by the engine's own backup job (staging included)
// reads back with the same folders and counts.
TEST_P(MailSessionTest, BrowsesWhatTheBackupJobStaged) {
  JobResult job = engine_->Backup(Context::Background(), item_.ID);
  ASSERT_FALSE(job.err) << job.err->message();
  ASSERT_FALSE(job.record.SnapshotID.empty());
  auto m = engine_->OpenMailboxSnapshot(Context::Background(), item_.ID, job.record.SnapshotID);
  ASSERT_TRUE(m) << m.error().message();
  std::map<std::string, int64_t> per_folder;
  for (const auto& f : m->Folders) per_folder[f.Name] = static_cast<int64_t>(f.Messages.size());
  // The account as it is now (the upload tests put messages back into it).
  const std::string& alice = item_.Email->Username;
  EXPECT_EQ(per_folder, (std::map<std::string, int64_t>{{"Archiv/2024", *dc_->MessageCount(alice, "Archiv/2024")},
                                                        {"Entw_rfe", *dc_->MessageCount(alice, "Entw\u00fcrfe")},
                                                        {"INBOX", *dc_->MessageCount(alice, "INBOX")}}));
  engine_->CloseMailboxSnapshot(m->SessionID);
  EXPECT_TRUE(BrowseFolders(workDir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Vaults, MailSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BackupServer" : "Restic"; });

TEST(MailSweep, RemovesLeftoversAtStart) {
  testkit::EngineHome home;
  const std::string work = sys::DirName(home.paths().ResticCache);
  ASSERT_TRUE(sys::MkdirAll(work + "/mail-browse-0000/INBOX", 0700));
  ASSERT_TRUE(sys::WriteFile(work + "/mail-browse-0000/INBOX/1.eml", "x"));
  ASSERT_TRUE(sys::MkdirAll(work + "/corvid-keep", 0700));
  home.Start();
  EXPECT_FALSE(fs::exists(work + "/mail-browse-0000"));
  EXPECT_TRUE(fs::exists(work + "/corvid-keep"));
}

TEST(MailFolderFromPath, StagingFolderAndParents) {
  struct Case {
    std::string path, folder;
  } cases[] = {
      {"var/lib/corvid/corvid-mail-123/1.eml", "INBOX"},
      {"var/lib/corvid/corvid-mail-123/INBOX/Sub/1.eml", "INBOX/Sub"},
      {"corvid-mail-123/Archiv/2024/7.eml", "Archiv/2024"},
      {"archiv/Sent/1.eml", "Sent"},
      {"1.eml", "INBOX"},
      {"x/corvid-mail-1.eml", "x"},  // a file name is no staging folder
  };
  for (const auto& c : cases) EXPECT_EQ(mailFolderFromPath(c.path), c.folder) << c.path;
}

// Two folders whose last levels share a name keep both messages.
TEST(MailExtract, SameNamesInTwoFoldersNeverOverwrite) {
  testkit::TempDir dir;
  const std::string session = dir.Join("s"), target = dir.Join("t");
  ASSERT_TRUE(sys::MkdirAll(session + "/a/INBOX", 0700));
  ASSERT_TRUE(sys::MkdirAll(session + "/b/INBOX", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/a/INBOX/1.eml", "Subject: a\r\n\r\n"));
  ASSERT_TRUE(sys::WriteFile(session + "/b/INBOX/1.eml", "Subject: b\r\n\r\n"));
  ASSERT_TRUE(sys::WriteFile(session + "/a/INBOX/2.eml", "Subject: c\r\n\r\n"));
  jobLog log;
  auto res = mailjobs::extractMessages(session, {"a/INBOX/1.eml", "b/INBOX/1.eml", "a/INBOX/2.eml", "a/INBOX/1.eml"},
                                       target, log);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.done, 4);
  EXPECT_EQ(*sys::ReadFile(target + "/INBOX/1.eml"), "Subject: a\r\n\r\n");
  EXPECT_EQ(*sys::ReadFile(target + "/INBOX/1-2.eml"), "Subject: b\r\n\r\n");
  EXPECT_EQ(*sys::ReadFile(target + "/INBOX/2.eml"), "Subject: c\r\n\r\n");
  EXPECT_EQ(Entries(target).size(), 4u);  // the folder and three files
  // A link at a folder level of the target is refused, not followed.
  testkit::TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (target + "/Sent").c_str()), 0);
  ASSERT_TRUE(sys::MkdirAll(session + "/x/Sent", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/x/Sent/9.eml", "Subject: d\r\n\r\n"));
  auto refused = mailjobs::extractMessages(session, {"x/Sent/9.eml"}, target, log);
  EXPECT_TRUE(refused.err);
  EXPECT_TRUE(Entries(outside.path()).empty());
}

// A message's name is made by the restore: whatever another user put there
// first in a folder that everyone may write (a link, a FIFO, a device node,
// a hard link, a file of theirs) is replaced by a new file of our own, and
// what it led to stays as it was.
TEST(MailExtract, WhatStoodAtAMessagesNameIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant device nodes and files of other users";
  testkit::TempDir dir;
  const std::string session = dir.Join("s");
  ASSERT_TRUE(sys::MkdirAll(session + "/corvid-mail-x/INBOX/Shared", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/corvid-mail-x/INBOX/Shared/1.eml", "Subject: a\r\n\r\n"));
  const std::string victim = dir.Join("victim");
  ASSERT_TRUE(sys::WriteFile(victim, "not for the message"));
  const std::string comm = sys::ReadFile("/proc/self/comm").value_or("");
  struct Plant {
    std::string name;
    std::function<bool(const std::string& path)> plant;
  } plants[] = {
      {"link to a file", [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; }},
      {"dangling link", [&](const std::string& p) { return ::symlink(dir.Join("made").c_str(), p.c_str()) == 0; }},
      {"link into /proc", [](const std::string& p) { return ::symlink("/proc/self/comm", p.c_str()) == 0; }},
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
      {"device node", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
      {"hard link", [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; }},
      {"file of another user",
       [](const std::string& p) {
         return sys::WriteFile(p, "theirs").has_value() && ::chown(p.c_str(), 4321, 4321) == 0;
       }},
  };
  for (const auto& c : plants) {
    SCOPED_TRACE(c.name);
    // The folder right below the target is the operator's own (one that
    // others may write is refused as a whole); the level below it is open
    // to everyone.
    const std::string target = dir.Join("t " + c.name);
    const std::string shared = target + "/INBOX/Shared";
    ASSERT_TRUE(sys::MkdirAll(shared, 0755));
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_TRUE(c.plant(shared + "/1.eml"));
    jobLog log;
    auto res = mailjobs::extractMessages(session, {"corvid-mail-x/INBOX/Shared/1.eml"}, target, log);
    ASSERT_FALSE(res.err) << res.err->message();
    EXPECT_EQ(res.done, 1);
    struct stat st {};
    ASSERT_EQ(::lstat((shared + "/1.eml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sys::ReadFile(shared + "/1.eml").value_or(""), "Subject: a\r\n\r\n");
    EXPECT_EQ(sys::ReadFile(victim).value_or(""), "not for the message");
    EXPECT_FALSE(sys::PathExists(dir.Join("made")));
    EXPECT_EQ(sys::ReadFile("/proc/self/comm").value_or(""), comm);
  }
}

// The message's folder below the target is a name the restore makes. One
// that stands there already in a folder that everyone may write, made by
// another user or open to others' writes, fails the restore naming the
// folder and its owner, and no message goes into it; the operator's own is
// used, also for a folder's deeper levels.
TEST(MailExtract, AFolderThatAnotherUserMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  testkit::TempDir dir;
  const std::string session = dir.Join("s");
  ASSERT_TRUE(sys::MkdirAll(session + "/corvid-mail-x/INBOX/Sub", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/corvid-mail-x/INBOX/1.eml", "Subject: a\r\n\r\n"));
  ASSERT_TRUE(sys::WriteFile(session + "/corvid-mail-x/INBOX/Sub/2.eml", "Subject: b\r\n\r\n"));
  const std::vector<std::string> asked = {"corvid-mail-x/INBOX/1.eml", "corvid-mail-x/INBOX/Sub/2.eml"};
  int n = 0;
  for (const testkit::FoundFolder& found : testkit::FoundFolders()) {
    SCOPED_TRACE(found.name);
    const std::string target = dir.Join("shared" + std::to_string(++n));
    ASSERT_TRUE(testkit::MakeSharedFolder(target));
    const std::string folder = target + "/INBOX";
    ASSERT_TRUE(testkit::MakeFoundFolder(folder, found));
    jobLog log;
    auto res = mailjobs::extractMessages(session, asked, target, log);
    if (!found.refused) {
      ASSERT_FALSE(res.err) << res.err->message();
      EXPECT_EQ(res.done, 2);
      EXPECT_EQ(sys::ReadFile(folder + "/1.eml").value_or(""), "Subject: a\r\n\r\n");
      EXPECT_EQ(sys::ReadFile(folder + "/Sub/2.eml").value_or(""), "Subject: b\r\n\r\n");
      continue;
    }
    EXPECT_TRUE(Entries(folder).empty()) << "written into the folder";
    EXPECT_EQ(res.done, 0);
    ASSERT_TRUE(res.err) << "restored into the folder";
    EXPECT_THAT(res.err->message(), ::testing::HasSubstr(folder));
    EXPECT_THAT(res.err->message(), ::testing::HasSubstr("uid " + std::to_string(found.owner)));
    EXPECT_TRUE(res.err->Is(sys::ErrForeignFolder)) << res.err->message();
  }
}

// A target on a mount that shows every folder as nobody's (ntfs-3g with
// uid=, as NAS shares and USB disks are mounted): the folders the restore
// makes there are its own, for every message that goes into them.
TEST(MailExtract, OnAMountThatShowsEveryFolderAsNobodysTheFoldersItMakesTakeEveryMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  testkit::TempDir dir;
  const std::string session = dir.Join("s");
  const std::map<std::string, std::string> messages = {
      {"INBOX/1.eml", "Subject: a\r\n\r\n"},
      {"INBOX/2.eml", "Subject: b\r\n\r\n"},
      {"INBOX/Sub/3.eml", "Subject: c\r\n\r\n"},
      {"Sent/4.eml", "Subject: d\r\n\r\n"},
  };
  std::vector<std::string> asked;
  for (const auto& [path, text] : messages) {
    const std::string at = session + "/corvid-mail-x/" + path;
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(at), 0700));
    ASSERT_TRUE(sys::WriteFile(at, text));
    asked.push_back("corvid-mail-x/" + path);
  }
  auto mounted = testkit::MountNtfsAsNobody(dir.Join("nas"), 022);
  if (!mounted) GTEST_SKIP() << "cannot mount ntfs-3g: " << mounted.error().message();
  const std::string target = dir.Join("nas/restore");
  jobLog log;
  auto res = mailjobs::extractMessages(session, asked, target, log);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.done, 4);
  for (const auto& [path, text] : messages) {
    EXPECT_EQ(sys::ReadFile(target + "/" + path).value_or("<fehlt>"), text) << path;
  }
}

// A target on a FUSE mount that passes another folder through (bindfs):
// the target's owner may rename in its source tree, unseen, and put a
// folder of hers in place of the one the restore has just made. Her
// folder there is refused before anything is made in it, naming it and
// the mount, and no message of root's goes into her folder.
TEST(MailExtract, OnAFuseMountThatResolvesByPathHerFolderGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to make folders as another user";
  constexpr uid_t kAlice = 1001;
  testkit::TempDir dir;
  const std::string session = dir.Join("s");
  ASSERT_TRUE(sys::MkdirAll(session + "/corvid-mail-x/INBOX", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/corvid-mail-x/INBOX/1.eml", "Subject: a\r\n\r\n"));
  // Her home, only hers to write.
  const std::string home = dir.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kAlice, kAlice), 0);
  auto mounted = testkit::MountBindfs(home, dir.Join("nas"));
  if (!mounted) GTEST_SKIP() << "cannot mount bindfs: " << mounted.error().message();
  const std::string target = dir.Join("nas");
  sys::SetDirMadeForTesting(
      [](int holder, const std::string& name) { testkit::SwapInFolderOf(kAlice, holder, name); });
  jobLog log;
  auto res = mailjobs::extractMessages(session, {"corvid-mail-x/INBOX/1.eml"}, target, log);
  sys::SetDirMadeForTesting(nullptr);
  EXPECT_EQ(Entries(home), (std::map<std::string, std::string>{})) << "made something in her folder";
  EXPECT_EQ(res.done, 0);
  ASSERT_TRUE(res.err) << "restored into her folder";
  EXPECT_TRUE(res.err->Is(sys::ErrOthersFolderByPath)) << res.err->message();
  EXPECT_THAT(res.err->message(), ::testing::HasSubstr(target + " (owner uid 1001"));
  EXPECT_THAT(res.err->message(), ::testing::HasSubstr("is on " + target + ", a FUSE mount"));
}

// Only regular files inside the session are copied: a link (as the file or
// as a folder on the way), a FIFO, a file where a folder belongs and a
// message left out are skipped and counted; a missing message is an error.
TEST(MailExtract, WhatIsNoRegularFileInTheSessionIsSkipped) {
  testkit::TempDir dir;
  const std::string session = dir.Join("s"), target = dir.Join("t");
  ASSERT_TRUE(sys::MkdirAll(session + "/INBOX", 0700));
  ASSERT_TRUE(sys::WriteFile(session + "/INBOX/1.eml", "Subject: a\r\n\r\n"));
  ASSERT_TRUE(sys::WriteFile(session + "/INBOX/2.eml", "Subject: b\r\n\r\n"));
  ASSERT_TRUE(sys::WriteFile(session + "/Sent", "no folder"));
  const std::string outside = dir.Join("outside");
  ASSERT_TRUE(sys::MkdirAll(outside + "/INBOX", 0700));
  ASSERT_TRUE(sys::WriteFile(outside + "/INBOX/1.eml", "Subject: geheim\r\n\r\n"));
  ASSERT_EQ(::symlink((outside + "/INBOX/1.eml").c_str(), (session + "/INBOX/link.eml").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (session + "/Archiv").c_str()), 0);
  ASSERT_EQ(::mkfifo((session + "/INBOX/fifo.eml").c_str(), 0600), 0);
  jobLog log;
  auto res = mailjobs::extractMessages(session,
                                       {"INBOX/1.eml", "INBOX/link.eml", "Archiv/INBOX/1.eml", "INBOX/fifo.eml",
                                        "Sent/3.eml", "INBOX/2.eml", "/"},
                                       target, log, {"INBOX/2.eml"});
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.done, 1);
  EXPECT_EQ(res.skipped, 6);
  EXPECT_EQ(*sys::ReadFile(target + "/INBOX/1.eml"), "Subject: a\r\n\r\n");
  EXPECT_EQ(Entries(target).size(), 2u);  // the folder and one file

  auto missing = mailjobs::extractMessages(session, {"INBOX/9.eml"}, target, log);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message(), "open INBOX/9.eml: No such file or directory");
}

// The engine gives the item's stored password to its own account only (a
// blank target host); any other account goes as given, with its own
// password or none: choosing a stored password for it is the service's.
TEST(MailUploadAccount, StoredPasswordOnlyForTheItemsOwnAccount) {
  model::ProtectedItem item;
  item.Email = model::EmailCfg{};
  item.Email->Host = "imap.example.com";
  item.Email->Port = 993;
  item.Email->Username = "alice";
  item.Email->PasswordSealed = "sealed";
  auto stored = []() -> Result<std::string> { return std::string("gespeichert"); };
  auto target = [](std::string host, int64_t port, std::string security, std::string user, std::string password) {
    model::EmailCfg t;
    t.Host = std::move(host);
    t.Port = port;
    t.Security = std::move(security);
    t.Username = std::move(user);
    t.Password = std::move(password);
    return t;
  };
  struct Case {
    model::EmailCfg target;
    std::string host, user, password;
  } cases[] = {
      {target("", 0, "", "", ""), "imap.example.com", "alice", "gespeichert"},  // the item's own account
      {target(" ", 0, "", "bob", "eigenes"), "imap.example.com", "alice", "gespeichert"},
      // The same server and user: as given, no stored password from here.
      {target("imap.example.com", 993, "ssl", "alice", ""), "imap.example.com", "alice", ""},
      {target("imap.example.com", 993, "ssl", "bob", ""), "imap.example.com", "bob", ""},
      {target("evil.example.net", 993, "ssl", "alice", ""), "evil.example.net", "alice", ""},
      {target("evil.example.net", 993, "ssl", "bob", "eigenes"), "evil.example.net", "bob", "eigenes"},
  };
  for (const auto& c : cases) {
    auto acc = mailjobs::uploadAccount(item, c.target, stored);
    ASSERT_TRUE(acc) << acc.error().message();
    EXPECT_EQ(acc->Host, c.host);
    EXPECT_EQ(acc->Username, c.user);
    EXPECT_EQ(acc->Password, c.password) << c.target.Host << " " << c.target.Username;
  }
  model::ProtectedItem none;
  auto missing = mailjobs::uploadAccount(none, model::EmailCfg{}, stored);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "das Postfach hat keine E-Mail-Zugangsdaten hinterlegt");
}

}  // namespace
}  // namespace corvid::engine
