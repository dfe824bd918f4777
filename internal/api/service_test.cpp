/*
 * Runs the service against a real home folder, store and engine, and judges an operation by its
 * error text, by the bytes of the configuration file and by how often the change hook ran. Records
 * reach the store by two ways: through the service, which checks and seals them, or straight
 * through the home kit, which lets a test plant states the service would refuse. Refusal tests
 * take a copy of the file first and compare it at the end, so a half-done change shows. Credential
 * tests open the sealed values again, and some log in to real MariaDB and Dovecot servers or skip
 * when these are missing. Jobs in the background are awaited by polling the history, by waiting
 * for an idle engine or by destroying the service.
 */
#include "api/service.h"
#include "api/textcheck.h"

#include <atomic>
#include <thread>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "json/json.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "testing/dbpeers/dbpeers.h"
#include "testing/dovecot/dovecot.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"
#include "testing/smtp/aiosmtpd.h"
#include "testing/tempdir.h"

// Records in the tests name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvid::api {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// A home folder with its stores, a started engine and the service over them.
class ServiceTest : public ::testing::Test {
 protected:
  // The order matters: the home must be started before its store, secrets, history and engine are
  // handed to the service, and the hook must be in place before the first operation. GoogleTest
  // builds a new fixture for each test, so the counter starts at 0 and no stored record carries
  // over.
  void SetUp() override {
    home_.Start();
    svc_ = Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.engine());
    svc_->OnConfigChanged = [this] { ++changes_; };
  }

  // A stored local vault (no repository) for items to point at.
  model::Vault PutVault(const std::string& name = "Tresor") {
    // The vault goes straight into the store, so the change hook does not run and the counter
    // stays where it was. The folder, for example "vault-Tresor" below the home, is only named
    // here and not made; a test that needs it on disk has to create it.
    model::Vault v = home_.LocalVault(name, home_.Join("vault-" + name), "pw");
    home_.Put(v);
    return v;
  }
  // Gives the file's raw bytes, so two calls compare the exact stored state, formatting and sealed
  // values included. A file that cannot be read counts as empty text instead of ending the test.
  std::string ConfigFile() { return sys::ReadFile(home_.paths().ConfigFile).value_or(""); }
  // Success becomes the empty text, so a table can hold "" for an accepted request next to the
  // exact messages of the refused ones and check both with one comparison.
  std::string Err(const Result<void>& r) { return r ? "" : r.error().message(); }
  // Overload for results that carry a value, which is dropped. For a Result<void> the compiler
  // prefers the plain function above, as a non-template wins over an equally good template.
  template <class T>
  std::string Err(const Result<T>& r) {
    return r ? "" : r.error().message();
  }

  // Must stay declared before the service: members are destroyed in reverse order, so the service
  // goes first and its destructor can wait for background jobs while the engine and history they
  // use still exist.
  testkit::EngineHome home_;
  std::unique_ptr<Service> svc_;
  // Counts runs of the change hook. It is atomic because some tests change the configuration from
  // many threads at once.
  std::atomic<int> changes_{0};
};

// The smallest record that SaveItem accepts as a files item: a name, a vault and one source. The
// ID stays nil, which makes SaveItem store a new item; with an ID set it looks for a stored item
// to update. No backup type is set, so a test can turn the record into another kind by adding a
// block such as Email.
model::ProtectedItem NewItem(const std::string& name, const Uuid& vault) {
  model::ProtectedItem it;
  it.Name = name;
  it.VaultID = vault;
  it.Enabled = true;
  it.Sources = {"/srv/data"};
  return it;
}

// Every row starts from the same acceptable files item and changes it, so the expected message
// follows from that change alone. The blank-name row also clears the sources and still gets the
// name error, which fixes the order of the checks. The pve rows show when a vault may be left out:
// a nil vault passes with a storage named, but a vault ID that is set must exist even then.
TEST_F(ServiceTest, ItemKindsAreCheckedByTheTable) {
  const model::Vault v = PutVault();
  using I = model::ProtectedItem;
  // The change works on a fresh copy made for the row, so rows do not depend on each other and can
  // be added or moved freely.
  struct Case {
    const char* what;
    std::function<void(I&)> change;
    const char* error;  // "" when stored
  } cases[] = {
      {"files", [](I&) {}, ""},
      {"blank name", [](I& i) { i.Name = "  \t"; i.Sources.clear(); }, "item name must not be empty"},
      {"files without sources", [](I& i) { i.Sources.clear(); }, "item needs at least one source path"},
      {"exchange without sources", [](I& i) { i.Sources.clear(); i.Exchange.emplace(); },
       "item needs at least one source path"},
      {"any other type", [](I& i) { i.Sources.clear(); i.BackupType = "tape"; }, "item needs at least one source path"},
      {"pve without guests", [](I& i) { i.BackupType = "pve"; }, "PVE-Sicherung braucht mindestens einen Gast (VM/LXC)"},
      {"pve without target", [](I& i) { i.VaultID = Uuid{}; i.PVE = model::PVECfg{{101}, " ", "", ""}; },
       "PVE-Sicherung braucht ein Ziel: ein PVE-Storage oder einen Corvid-Vault"},
      {"pve onto a storage", [](I& i) { i.VaultID = Uuid{}; i.PVE = model::PVECfg{{101}, "local", "", ""}; }, ""},
      {"pve to an unknown vault",
       [](I& i) { i.VaultID = Uuid::NewRandom(); i.PVE = model::PVECfg{{101}, "local", "", ""}; },
       "selected vault does not exist"},
      {"files to no vault", [](I& i) { i.VaultID = Uuid{}; }, "selected vault does not exist"},
      {"email without host", [](I& i) { i.BackupType = "email"; i.Email.emplace(); },
       "email backup needs an IMAP server host"},
      {"email", [](I& i) { i.Email = model::EmailCfg{.Host = "imap.example.org", .Username = "u"}; }, ""},
      {"hyperv without machines", [](I& i) { i.BackupType = "hyperv"; },
       "Hyper-V-Sicherung braucht mindestens eine VM"},
      {"hyperv", [](I& i) { i.HyperV = model::HyperVCfg{{"dc01"}}; }, ""},
      {"database without engine", [](I& i) { i.BackupType = "database"; i.Database.emplace(); },
       "database backup needs an engine (mysql/postgres/mongodb)"},
      {"database", [](I& i) { i.Database = model::DatabaseCfg{.Engine = "postgres"}; }, ""},
      {"diskimage without volumes", [](I& i) { i.BackupType = "diskimage"; i.DiskImage.emplace(); },
       "disk-image backup needs at least one volume (or whole-disk mode)"},
      {"diskimage whole disk", [](I& i) { i.DiskImage.emplace().WholeDisk = true; }, ""},
      {"linuximage blank device", [](I& i) { i.BackupType = "linuximage"; i.LinuxImage = model::LinuxImageCfg{" "}; },
       "Linux-Block-Image braucht ein Blockgerät"},
      {"linuximage", [](I& i) { i.LinuxImage = model::LinuxImageCfg{"/dev/vg0/root"}; }, ""},
  };
  // Counts the accepted rows. Seven rows expect "", so at the end the list must hold seven items;
  // a refused item that was stored all the same would make it longer.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    I it = NewItem(c.what, v.ID);
    c.change(it);
    // The counter is read anew for each row, since the accepted rows before it have already raised
    // it. The difference must be 1 after a stored item and 0 after a refused one.
    const int before = changes_;
    auto got = svc_->SaveItem(it);
    EXPECT_EQ(Err(got), c.error);
    if (got) ++stored;
    EXPECT_EQ(changes_ - before, got ? 1 : 0);  // the hook runs after a change only
  }
  EXPECT_EQ(svc_->ListItems().size(), stored);
}

// Follows items through creation, update and deletion, with attention to what SaveItem writes
// back: it takes the record by reference and fills in fields of the caller's copy.
TEST_F(ServiceTest, SavingAndDeletingItems) {
  // An empty list must be encoded as an array, not as null, so that readers of the reply can loop
  // over it without a special case.
  EXPECT_EQ(EncodeJson(svc_->ListItems()), "[]");
  const model::Vault v = PutVault();
  // One schedule list applied to two items gives both the same ids.
  model::ProtectedItem a = NewItem("a", v.ID);
  a.Schedules = {model::Schedule{.Kind = "daily", .At = "02:00", .Enabled = true}};
  auto sa = svc_->SaveItem(a);
  ASSERT_TRUE(sa) << sa.error().message();
  // The ID is checked in the caller's own record, not in the reply: SaveItem has written it into
  // the argument. The copy into the second item below depends on this, as otherwise that item
  // would bring a schedule without an ID and get one of its own.
  ASSERT_FALSE(a.Schedules[0].ID.IsNil());
  model::ProtectedItem b = NewItem("b", v.ID);
  b.Schedules = a.Schedules;
  auto sb = svc_->SaveItem(b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->Schedules[0].ID, sa->Schedules[0].ID);
  EXPECT_FALSE(sa->CreatedAt.IsZero());

  // An update keeps the creation time; an unknown id stores nothing.
  model::ProtectedItem upd = *sa;
  upd.Name = "a2";
  // The creation time is cleared on purpose, as a caller that does not know it would send it. The
  // equality below can then hold only if the stored time was put back.
  upd.CreatedAt = Time();
  auto su = svc_->SaveItem(upd);
  ASSERT_TRUE(su);
  EXPECT_EQ(su->CreatedAt, sa->CreatedAt);
  model::ProtectedItem ghost = NewItem("ghost", v.ID);
  // A random ID that no stored item has. With an ID set, SaveItem does not fall back to creating
  // an item but reports it as not found.
  ghost.ID = Uuid::NewRandom();
  const std::string file = ConfigFile();
  EXPECT_EQ(Err(svc_->SaveItem(ghost)), "item " + ghost.ID.String() + ": not found");
  EXPECT_EQ(ConfigFile(), file);  // a refused request changes nothing on disk

  ASSERT_TRUE(svc_->DeleteItem(sa->ID));
  // Deleting twice is an error and not a silent success; the message has the same form as the one
  // for an update of an unknown item.
  EXPECT_EQ(Err(svc_->DeleteItem(sa->ID)), "item " + sa->ID.String() + ": not found");
  ASSERT_EQ(svc_->ListItems().size(), 1u);
  EXPECT_EQ(svc_->ListItems()[0].Name, "b");
}

// Item passwords: sealed before storing, never replied in clear, kept only
// for the address they were given for, and a sealed value in a request is
// never taken.
TEST_F(ServiceTest, ItemPasswords) {
  // The passwords used here share the beginning "geheim", so that the single search at the end of
  // the test covers the two database passwords and the mail password together.
  const model::Vault v = PutVault();
  model::ProtectedItem db = NewItem("db", v.ID);
  db.Database = model::DatabaseCfg{.Engine = "mysql", .Host = "db.example.org", .Port = 3306, .Username = "backup",
                                   .Password = "geheim-db-1"};
  auto saved = svc_->SaveItem(db);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Database->Password, "");
  EXPECT_TRUE(saved->Database->HasPassword);
  // Kept for comparing later. SaveItem's reply does carry the sealed value, while the listing
  // below shows it as null and leaves it out of the JSON.
  const Bytes sealed = saved->Database->PasswordSealed;
  // Opening the stored blob proves that it holds the given password. The flag alone would also be
  // set for a blob with some other content.
  EXPECT_EQ(*home_.sec().Open(sealed), "geheim-db-1");
  auto listed = svc_->ListItems();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].Database->HasPassword);
  EXPECT_TRUE(listed[0].Database->PasswordSealed.is_null());
  EXPECT_THAT(EncodeJson(listed), Not(HasSubstr("passwordSealed")));

  // Same address, no password: the stored one stays.
  model::ProtectedItem same = *saved;
  // Brings the record into the shape a front end has after reading the list: the flag is there,
  // the sealed value is not. Changing the databases as well makes this a real update that has to
  // carry the stored password along.
  same.Database->PasswordSealed.set_null();
  same.Database->Databases = {"shop"};
  auto kept = svc_->SaveItem(same);
  ASSERT_TRUE(kept) << kept.error().message();
  // Compares the sealed bytes, not the opened text: the stored blob is taken over as it is.
  EXPECT_EQ(kept->Database->PasswordSealed, sealed);

  // Another host, port or user without the password again: refused.
  const std::string before = ConfigFile();
  // Each function changes one part of the address on a fresh copy of the stored item, so host,
  // port and user are each shown to be enough for a refusal. With port 3306 stored, a request for
  // 3307 without a password must fail, as the old password would otherwise go to a server it was
  // not given for.
  for (auto change : std::vector<std::function<void(model::DatabaseCfg&)>>{
           [](model::DatabaseCfg& d) { d.Host = "evil.example.org"; }, [](model::DatabaseCfg& d) { d.Port = 3307; },
           [](model::DatabaseCfg& d) { d.Username = "root"; }}) {
    model::ProtectedItem moved = *kept;
    change(*moved.Database);
    EXPECT_EQ(Err(svc_->SaveItem(moved)),
              "database password must be entered again: the server, port, user or security changed");
  }
  EXPECT_EQ(ConfigFile(), before);
  // ... and a sealed blob in the request does not stand in for it.
  model::ProtectedItem smuggled = *kept;
  smuggled.Database->Host = "evil.example.org";
  smuggled.Database->PasswordSealed = sealed;
  EXPECT_THAT(Err(svc_->SaveItem(smuggled)), HasSubstr("must be entered again"));
  model::ProtectedItem fresh = NewItem("copy", v.ID);
  // The new item has a nil ID, so there is no stored item to keep a password from. The sealed blob
  // in the request is dropped, and the item is stored without a password instead of being refused.
  fresh.Database = smuggled.Database;
  auto copied = svc_->SaveItem(fresh);
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->Database->HasPassword);
  EXPECT_TRUE(copied->Database->PasswordSealed.empty());
  // With the password again the move is fine.
  model::ProtectedItem moved = *kept;
  moved.Database->Host = "db2.example.org";
  moved.Database->Password = "geheim-db-2";
  auto m = svc_->SaveItem(moved);
  ASSERT_TRUE(m);
  EXPECT_EQ(*home_.sec().Open(m->Database->PasswordSealed), "geheim-db-2");

  // Mail: the security mode and the certificate check belong to the address.
  model::ProtectedItem mail = NewItem("mail", v.ID);
  // The mail block starts with "ssl" and the certificate check on. The changes below leave host,
  // port and user alone and lower only the protection of the connection, which must count as
  // another address.
  mail.Email = model::EmailCfg{.Host = "imap.example.org", .Port = 993, .Username = "u", .Security = "ssl",
                               .Password = "geheim-imap"};
  auto sm = svc_->SaveItem(mail);
  ASSERT_TRUE(sm);
  for (auto change : std::vector<std::function<void(model::EmailCfg&)>>{
           [](model::EmailCfg& e) { e.Security = "none"; }, [](model::EmailCfg& e) { e.SkipVerify = true; }}) {
    model::ProtectedItem weaker = *sm;
    change(*weaker.Email);
    EXPECT_EQ(Err(svc_->SaveItem(weaker)),
              "IMAP password must be entered again: the server, port, user or security changed");
  }
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("geheim")));
}

// A probe without a password (the form never shows the stored one) logs in
// with the password stored for the same account: the same engine, host and
// user for databases, the same host and user for mailboxes, whatever port
// or connection mode the probe names. Any other account's stays unused.
// Real MariaDB and Dovecot servers tell whether the login worked.
TEST_F(ServiceTest, ProbesWithoutAPasswordTakeTheStoredOneOfTheSameAccount) {
  // Set by whichever server cannot be provided and shown as the reason for skipping. Both servers
  // are needed, as the rounds below mix database and mail probes.
  std::string why;
  testkit::MariaDbPeer* my = testkit::MariaDbPeer::Shared(&why);
  if (my == nullptr) GTEST_SKIP() << why;
  testkit::Dovecot* dc = testkit::Dovecot::Shared(&why);
  if (dc == nullptr) GTEST_SKIP() << why;
  auto mailbox = dc->NewUser();
  ASSERT_TRUE(mailbox) << mailbox.error().message();
  const testkit::DbLogin& login = my->login();
  const model::Vault v = PutVault();

  // Neither probe names a password. A login can therefore succeed only if the service puts in the
  // one stored with the item of the current round.
  const model::DatabaseCfg db_probe{.Engine = "mysql", .Host = login.Host, .Port = login.Port,
                                    .Username = login.User};
  const model::EmailCfg mail_probe{.Host = "127.0.0.1", .Port = dc->imap_port(), .Username = mailbox->name,
                                   .Security = "starttls", .SkipVerify = true};
  // Plain search that works for any list whose entries compare with the wanted value.
  auto has = [](const auto& list, const auto& want) {
    for (const auto& x : list) {
      if (x == want) return true;
    }
    return false;
  };
  // Each probe: "" when it logged in and answered.
  const struct {
    const char* name;
    bool mail;
    // Gives "" only when the login worked and the answer holds something known to exist: the
    // database "probe", its table "items" or the folder INBOX. An empty list from a probe that
    // never really asked the server would therefore count as a failure.
    std::function<std::string()> run;
  } probes[] = {
      {"TestDatabase", false, [&] { return Err(svc_->TestDatabase(db_probe)); }},
      {"ListDatabases", false,
       [&] {
         auto r = svc_->ListDatabases(db_probe);
         return !r ? r.error().message() : has(*r, std::string("probe")) ? "" : "probe not listed";
       }},
      {"ListTables", false,
       [&] {
         auto r = svc_->ListTables(db_probe, "probe");
         if (!r) return r.error().message();
         for (const auto& t : *r) {
           if (t.Name == "items") return std::string();
         }
         return std::string("items not listed");
       }},
      {"TestMailbox", true, [&] { return Err(svc_->TestMailbox(mail_probe)); }},
      {"ListMailFolders", true,
       [&] {
         auto r = svc_->ListMailFolders(mail_probe);
         if (!r) return r.error().message();
         for (const auto& f : *r) {
           if (f.Name == "INBOX") return std::string();
         }
         return std::string("INBOX not listed");
       }},
  };
  // Must run before the rounds, because two of the probes look for this database and table. The
  // server is shared, so the statements have to succeed when both already exist.
  ASSERT_TRUE(my->Sql("CREATE DATABASE IF NOT EXISTS probe; CREATE TABLE IF NOT EXISTS probe.items (id int)"));

  // The one stored item of each round: the probe's account changed so.
  const struct {
    const char* name;
    std::function<void(model::DatabaseCfg&)> db;
    std::function<void(model::EmailCfg&)> mail;  // none: no mail round
    bool used;
  } stored[] = {
      {"same account on another port", [](model::DatabaseCfg& d) { d.Port += 1; },
       [&](model::EmailCfg& m) {
         m.Port = dc->imaps_port();
         m.Security = "ssl";
         m.SkipVerify = false;
       },
       true},
      {"another host", [](model::DatabaseCfg& d) { d.Host = "localhost"; },
       [](model::EmailCfg& m) { m.Host = "localhost"; }, false},
      {"another user", [](model::DatabaseCfg& d) { d.Username += "x"; },
       [](model::EmailCfg& m) { m.Username += "x"; }, false},
      {"another engine", [](model::DatabaseCfg& d) { d.Engine = "postgres"; }, nullptr, false},
  };
  // Four stored accounts meet five probes. The two mail probes are left out for "another engine",
  // as a mailbox has none, which leaves 18 runs.
  for (const auto& s : stored) {
    for (const auto& p : probes) {
      if (p.mail && !s.mail) continue;
      SCOPED_TRACE(std::string(s.name) + ", " + p.name);
      model::ProtectedItem item = testkit::EngineHome::FilesItem("Konto", {}, v.ID);
      if (p.mail) {
        item.Email = mail_probe;
        s.mail(*item.Email);
        // The sealed password is the right one in every round, also where the account differs. A
        // probe that wrongly used it in the "another host" round would log in and fail the test,
        // so a refusal there shows that the password was held back.
        item.Email->PasswordSealed = home_.Seal(mailbox->password);
      } else {
        item.Database = db_probe;
        s.db(*item.Database);
        item.Database->PasswordSealed = home_.Seal(login.Password);
      }
      // Stored past the service on purpose: SaveItem ignores a sealed value in a request, so the
      // item would end up without its password.
      home_.Put(item);
      const std::string got = p.run();
      if (s.used) {
        EXPECT_EQ(got, "");
      } else {
        // Only the presence of an error is checked, as its text comes from the server or its
        // client library and differs between the two kinds.
        EXPECT_NE(got, "");
      }
      // Takes the item away again, so that a later round finds its own item alone and not a
      // matching one left from an earlier round.
      home_.RemoveItem(item.ID);
    }
  }
}

// A mail restore into a server, without a password of its own, takes the
// stored password of the same account as the probes do: the first item
// whose mail block names the same host and user (port and mode not
// compared). The password stored for one user never goes to a login as
// another, no refusal of the restore's own stands in for the server's
// answer, and a password stored for a TLS connection is never sent without
// TLS (the probes hold to that too). Real Dovecot logins tell whether the
// password went along.
TEST_F(ServiceTest, MailRestoreToAServerTakesTheStoredPasswordOfTheSameAccountOnly) {
  // Makes one mailbox backup and then uploads its single message again and again to different
  // targets. The number of messages in both accounts tells where it landed and so whose password
  // was used.
  std::string why;
  testkit::Dovecot* dc = testkit::Dovecot::Shared(&why);
  if (dc == nullptr) GTEST_SKIP() << why;
  auto alice = dc->NewUser();
  ASSERT_TRUE(alice) << alice.error().message();
  // The backup's only message. Later checks build on this number: there is one path to restore,
  // and a successful upload returns 1.
  ASSERT_TRUE(dc->Save(alice->name, "INBOX", "From: a@example.org\r\nSubject: eins\r\n\r\nHallo\r\n"));
  const model::Vault v = home_.SharedVault();
  home_.Put(v);

  // The connection the mailbox is stored with: STARTTLS on the plain port. No user is set, as the
  // helper below fills it in for each account.
  const model::EmailCfg plain{.Host = "127.0.0.1", .Port = dc->imap_port(), .Security = "starttls",
                              .SkipVerify = true};
  // Takes the block by value, so the shared settings stay unchanged. Without the third argument
  // the password is empty, which is the case that makes the service look for a stored one.
  auto at = [](model::EmailCfg m, const std::string& user, const std::string& password = "") {
    m.Username = user;
    m.Password = password;
    return m;
  };
  // The same server reached with TLS from the first byte and on another port. It serves to show
  // that port and mode do not count when accounts are compared.
  model::EmailCfg tls = plain;
  tls.Port = dc->imaps_port();
  tls.Security = "ssl";
  model::ProtectedItem mailbox = testkit::EngineHome::FilesItem("Postfach", {}, v.ID);
  mailbox.BackupType.clear();
  mailbox.Email = at(plain, alice->name);
  mailbox.Email->Password.clear();
  mailbox.Email->PasswordSealed = home_.Seal(alice->password);
  home_.Put(mailbox);
  // Runs in the calling thread and returns the finished record, so the snapshot ID can be used at
  // once without polling the history.
  const engine::JobResult backup = svc_->RunBackup(Context::Background(), mailbox.ID);
  ASSERT_FALSE(backup.err) << backup.err->message();
  // The session opened here serves all cases below. The paths collected from its folders are the
  // ones the restore expects back.
  auto session = svc_->OpenMailboxSnapshot(Context::Background(), mailbox.ID, backup.record.SnapshotID);
  ASSERT_TRUE(session) << session.error().message();
  std::vector<std::string> paths;
  for (const auto& f : session->folders) {
    for (const auto& m : f.Messages) paths.push_back(m.Path);
  }
  ASSERT_EQ(paths.size(), 1u);

  // Each case: the stored mail accounts of the configuration besides the
  // mailbox; the target (mostly bob's account); where the message lands.
  struct Stored {
    // An account and the password to seal for it, kept apart because the two may disagree on
    // purpose: one row stores an outdated password for bob.
    model::EmailCfg account;
    std::string password;
  };
  // The row with two accounts of bob puts the outdated password first. The upload must fail
  // although the second account has the right one, because the search stops at the first match and
  // does not try the next. The last row gives an empty target, which means the mailbox's own
  // account.
  const struct {
    const char* name;
    std::function<std::vector<Stored>(const testkit::DovecotUser& bob)> stored;
    std::function<model::EmailCfg(const testkit::DovecotUser& bob)> target;
    const char* lands;  // "bob", "alice" or nullptr: refused by the server
    // Makes the loop seal bob's password into the mailbox item, which still names alice. If the
    // restore took the mailbox's password for any login, bob's would now work and the message
    // would land, so the refusal proves that the user is compared.
    bool mailbox_holds_bobs_password = false;
  } cases[] = {
      {"bob's stored account, on another port and mode",
       [&](const auto& bob) { return std::vector<Stored>{{at(tls, bob.name), bob.password}}; },
       [&](const auto& bob) { return at(plain, bob.name); }, "bob"},
      {"the first of two stored accounts of bob counts",
       [&](const auto& bob) {
         return std::vector<Stored>{{at(plain, bob.name), "veraltet"}, {at(tls, bob.name), bob.password}};
       },
       [&](const auto& bob) { return at(plain, bob.name); }, nullptr},
      {"bob's stored account on another host",
       [&](const auto& bob) {
         // Differs from the target in the host name only, with the right password stored, so
         // nothing but the comparison of the host can keep the login from working.
         model::EmailCfg elsewhere = at(plain, bob.name);
         elsewhere.Host = "localhost";
         return std::vector<Stored>{{elsewhere, bob.password}};
       },
       [&](const auto& bob) { return at(plain, bob.name); }, nullptr},
      {"the password stored with the mailbox (alice's account) never logs in bob",
       [&](const auto&) { return std::vector<Stored>{}; }, [&](const auto& bob) { return at(plain, bob.name); },
       nullptr, true},
      {"the mailbox's own account on another port and mode",
       [&](const auto&) { return std::vector<Stored>{}; }, [&](const auto&) { return at(tls, alice->name); },
       "alice"},
      {"the mailbox's own account without TLS",
       [&](const auto&) { return std::vector<Stored>{}; },
       [&](const auto&) {
         // The same user, host and port as the stored account, but without TLS. The password was
         // stored for a STARTTLS connection and must not go along.
         model::EmailCfg clear = at(plain, alice->name);
         clear.Security = "none";
         return clear;
       },
       nullptr},
      {"a password of its own", [&](const auto&) { return std::vector<Stored>{}; },
       [&](const auto& bob) { return at(plain, bob.name, bob.password); }, "bob"},
      {"no host: the mailbox's own account", [&](const auto&) { return std::vector<Stored>{}; },
       [&](const auto&) { return model::EmailCfg{}; }, "alice"},
  };
  auto bob = dc->NewUser();
  ASSERT_TRUE(bob) << bob.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mailbox_holds_bobs_password) {
      // Works on a copy, so the original mailbox record stays available for putting back at the
      // end of the case.
      model::ProtectedItem changed = mailbox;
      changed.Email->PasswordSealed = home_.Seal(bob->password);
      home_.Put(changed);
    }
    std::vector<Uuid> put;
    for (const Stored& st : c.stored(*bob)) {
      // Each stored account becomes an item of its own, put in the order of the row, as the first
      // match counts. The IDs are kept so that these items can be removed after the case.
      model::ProtectedItem it = testkit::EngineHome::FilesItem("Konto", {"/srv"}, v.ID);
      it.Email = st.account;
      it.Email->Password.clear();
      it.Email->PasswordSealed = home_.Seal(st.password);
      home_.Put(it);
      put.push_back(it.ID);
    }
    // Counted anew before each upload, since earlier cases have already added messages. Alice's
    // mailbox, for example, begins with the one message of the backup and holds two after the
    // first case that lands there.
    const int64_t alice_before = dc->MessageCount(alice->name, "INBOX").value_or(-1);
    const int64_t bob_before = dc->MessageCount(bob->name, "INBOX").value_or(-1);
    // The password is looked up during this call, so it has to come after the case's items were
    // stored.
    auto n = svc_->RestoreMailboxToServer(session->id, paths, c.target(*bob));
    if (c.lands != nullptr) {
      EXPECT_EQ(n.value_or(-1), 1) << (n ? "" : n.error().message());
    } else {
      EXPECT_FALSE(n) << "uploaded";
      if (!n) {
        // The words belong to a refusal by the restore itself. They must not appear, because the
        // point is that the login was tried and the server gave the answer.
        EXPECT_THAT(n.error().message(), Not(HasSubstr("gilt nur")));
      }
    }
    // Both mailboxes are checked in every case: the target must grow by one and the other must not
    // grow at all, so a message delivered to the wrong account is noticed even when the call
    // reports success.
    const bool to_bob = c.lands != nullptr && std::string(c.lands) == "bob";
    const bool to_alice = c.lands != nullptr && std::string(c.lands) == "alice";
    EXPECT_EQ(dc->MessageCount(bob->name, "INBOX").value_or(-1), bob_before + (to_bob ? 1 : 0));
    EXPECT_EQ(dc->MessageCount(alice->name, "INBOX").value_or(-1), alice_before + (to_alice ? 1 : 0));
    // Brings the configuration back to the mailbox alone, with alice's own password. Otherwise a
    // leftover account could answer for the next case.
    for (const Uuid& id : put) home_.RemoveItem(id);
    home_.Put(mailbox);
  }
  // The probes keep a password stored for TLS off a connection without it.
  model::EmailCfg clear = at(plain, alice->name);
  // Three steps that belong together. With STARTTLS and no password the stored one is used and the
  // login works. Without TLS it fails. With the same password given in the request the login
  // without TLS works, so the server does accept such logins and the failure before came from the
  // password being held back.
  EXPECT_EQ(Err(svc_->TestMailbox(clear)), "");
  clear.Security = "none";
  EXPECT_NE(Err(svc_->TestMailbox(clear)), "");
  clear.Password = alice->password;
  EXPECT_EQ(Err(svc_->TestMailbox(clear)), "");
  ASSERT_TRUE(svc_->CloseMailboxSnapshot(session->id));
}

// Many saves at the same time must not overwrite each other. If two of them read the same list and
// each wrote it back with its own item added, one item would be lost; the count of 100 would show
// it.
TEST_F(ServiceTest, HundredConcurrentSavesKeepEveryItem) {
  const model::Vault v = PutVault();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 100; ++i) {
    // The loop counter is captured by value, as it goes on changing while the threads run. Every
    // thread builds its own item, because SaveItem writes into the record it is given.
    threads.emplace_back([&, i] {
      model::ProtectedItem it = NewItem("item-" + std::to_string(i), v.ID);
      if (!svc_->SaveItem(it)) ++failed;
    });
  }
  // All threads must end before the results are read, and before the locals they hold by reference
  // go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // A set of names and not a plain count, so an item stored twice cannot make up for one that was
  // lost.
  std::set<std::string> names;
  for (const auto& it : svc_->ListItems()) names.insert(it.Name);
  EXPECT_EQ(names.size(), 100u);
  // Also on disk, as another process would read it.
  auto again = config::Store::Load(home_.paths(), home_.secrets());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get().Items.size(), 100u);
}

// A request with a name and a type and nothing else, so a test adds just the fields it is about.
// The name holds the type, which is why expected messages further down read "Ziel s3" or "Ziel
// smb".
NewVaultRequest Req(const std::string& type) {
  NewVaultRequest r;
  r.Name = "Ziel " + type;
  r.Type = type;
  return r;
}

// The first row breaks both the name and the type and gets the name error, so the name is checked
// first. The row "S3" shows that types are compared with their case. Most of the other rows fill
// in part of what the type needs, and the message names the complete set.
TEST_F(ServiceTest, VaultRequestsAreCheckedByTheTable) {
  struct Case {
    NewVaultRequest req;
    const char* error;
  };
  // Takes the request by value and returns the changed copy, so a row can be written as one
  // expression.
  auto with = [](NewVaultRequest r, const std::function<void(NewVaultRequest&)>& f) {
    f(r);
    return r;
  };
  const Case cases[] = {
      {with(Req("local"), [](auto& r) { r.Name = " "; r.Type = "bogus"; }), "vault name must not be empty"},
      {Req("S3"), "unknown vault type \"S3\""},
      {Req("local"), "local vault needs a path"},
      {with(Req("local"), [](auto& r) { r.LocalPath = "relative/repo"; }),
       "local vault path must be absolute: \"relative/repo\""},
      {with(Req("smb"), [](auto& r) { r.SMBHost = "nas"; }), "SMB vault needs host and share"},
      {with(Req("nfs"), [](auto& r) { r.NFSHost = "nas"; }), "NFS vault needs host and export path"},
      {with(Req("pbs"), [](auto& r) { r.PBSHost = "pbs"; r.PBSDatastore = "ds"; }),
       "PBS-Ziel braucht Host, Datastore und Token-ID"},
      {with(Req("s3"), [](auto& r) { r.S3Endpoint = "s3"; r.S3Bucket = "b"; }),
       "S3-Ziel braucht Endpunkt, Bucket und Access-Key"},
      {with(Req("azure"), [](auto& r) { r.AzContainer = "c"; }), "Azure-Ziel braucht Container und Kontonamen"},
      {Req("gcs"), "GCS-Ziel braucht einen Bucket"},
      {with(Req("sftp"), [](auto& r) { r.SftpHost = "h"; r.SftpUser = "u"; r.SftpPath = "/p"; }),
       "SFTP-Ziel braucht Host, Benutzer, Pfad und privaten SSH-Schlüssel"},
  };
  const std::string before = ConfigFile();
  for (const auto& c : cases) {
    // CreateVault and TestVault must refuse the same request with the same words, so a request
    // that fails the test cannot slip through on creation. A blank name is refused by both, while
    // the length of a name is not judged by the test.
    EXPECT_EQ(Err(svc_->CreateVault(Context::Background(), c.req)), c.error) << c.req.Type;
    EXPECT_EQ(Err(svc_->TestVault(Context::Background(), c.req)), c.error) << c.req.Type;
  }
  EXPECT_EQ(ConfigFile(), before);
  // The hook counter must still be 0: nothing was stored, not even for a moment that would have
  // been reported.
  EXPECT_EQ(changes_, 0);
}

// A name longer than a name may be (1024 characters) is refused where a
// name is given, saying which limit, and leaves the configuration as it
// was. 1024 characters of any script pass (a vault's name counts as it is
// stored, trimmed); a test stores no name and judges none.
TEST_F(ServiceTest, NamesLongerThanANameMayBeAreRefusedWhereTheyAreGiven) {
  // Runs each entry point that takes a name with names just over the limit and far over it, then
  // with one exactly at the limit.
  const model::Vault v = PutVault();
  model::ProtectedItem stored_item = NewItem("Bestand", v.ID);
  // The ID is set by hand because the item goes into the store directly; the renaming entry needs
  // it to reach the update path of SaveItem.
  stored_item.ID = Uuid::NewRandom();
  home_.Put(stored_item);
  std::string umlauts;
  // The letter takes two bytes in UTF-8, so this name has 1024 characters in 2048 bytes. It passes
  // only if the limit counts characters; a count of bytes would refuse it.
  for (int i = 0; i < 1024; ++i) umlauts += "ö";
  const std::string folder = home_.Join("tested");
  // The folder really exists, so a vault request that got past the name check could set up a
  // repository in it. That it is still empty after the loop shows the refusal came first.
  ASSERT_TRUE(sys::MkdirAll(folder, 0700));
  const struct {
    const char* entry;
    // Sends the name through one entry point and gives the error text. The requests are complete
    // apart from the name, so no other check can answer in its place.
    std::function<std::string(const std::string& name)> run;
    const char* refusal;
  } entries[] = {
      {"SaveItem of a new item",
       [&](const std::string& name) {
         model::ProtectedItem it = NewItem(name, v.ID);
         return Err(svc_->SaveItem(it));
       },
       "item name must not be longer than 1024 characters"},
      {"SaveItem renaming a stored item",
       [&](const std::string& name) {
         model::ProtectedItem it = stored_item;
         it.Name = name;
         return Err(svc_->SaveItem(it));
       },
       "item name must not be longer than 1024 characters"},
      {"CreateVault of a backup server",
       [&](const std::string& name) {
         NewVaultRequest r = Req("pbs");  // refused before the server is asked
         r.Name = name;
         r.PBSHost = "127.0.0.1";
         r.PBSPort = 1;
         r.PBSDatastore = "store";
         r.PBSAuthID = "root@pam!corvid";
         return Err(svc_->CreateVault(Context::Background(), r));
       },
       "vault name must not be longer than 1024 characters"},
      {"CreateVault of a folder",
       [&](const std::string& name) {
         NewVaultRequest r = Req("local");
         r.Name = name;
         r.LocalPath = folder;
         return Err(svc_->CreateVault(Context::Background(), r));
       },
       "vault name must not be longer than 1024 characters"},
      {"UpdateVault renaming",
       [&](const std::string& name) {
         // No path is sent. An update that leaves it out keeps the stored one, so the new name is
         // the only thing this request changes.
         NewVaultRequest r = Req("local");
         r.Name = name;
         return Err(svc_->UpdateVault(v.ID, r));
       },
       "vault name must not be longer than 1024 characters"},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry);
    const std::string before = ConfigFile();
    // Three sizes: 1025 one-byte characters, 1025 characters in 2049 bytes, and 102400 bytes. The
    // first two are one character over the limit and show that bytes play no part in it.
    for (const std::string& name : {std::string(1025, 'x'), umlauts + "x", std::string(100 * 1024, 'x')}) {
      EXPECT_EQ(e.run(name), e.refusal) << name.size() << " bytes";
    }
    EXPECT_EQ(ConfigFile(), before);
    EXPECT_EQ(changes_, 0);
  }
  EXPECT_TRUE(sys::ReadDir(folder).value_or(std::vector<sys::DirEntry>{}).empty()) << "a repository was made";
  // A test of a vault with such a name stores nothing and refuses nothing.
  NewVaultRequest tested = Req("local");
  // The name is a hundred times the limit, and the folder is the empty one from above. The test of
  // the location must run as usual, as it stores no name.
  tested.Name = std::string(100 * 1024, 'x');
  tested.LocalPath = folder;
  EXPECT_EQ(Err(svc_->TestVault(Context::Background(), tested)), "");
  // At the limit.
  model::ProtectedItem it = NewItem(umlauts, v.ID);
  auto saved = svc_->SaveItem(it);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Name, umlauts);
  NewVaultRequest r = Req("local");
  // With the blanks the name has 1028 characters. It passes because it is trimmed to 1024 before
  // the length is judged, and the store then holds the trimmed form.
  r.Name = "  " + umlauts + "  ";
  ASSERT_TRUE(svc_->UpdateVault(v.ID, r));
  EXPECT_EQ(home_.cfg().VaultByID(v.ID)->Name, umlauts);
}

// Records stored with a name longer than a name may now be (by an older
// version, by hand) keep working in everything that leaves the name as it
// is: an item is edited and switched, a vault updated, also with the name
// sent again; only a new name is judged.
TEST_F(ServiceTest, ARecordStoredWithALongNameKeepsWorking) {
  // Almost twice the limit of 1024 characters, so it could not be given as a new name today.
  const std::string long_name(2000, 'L');
  model::Vault v = PutVault();
  v.Name = long_name;
  // Put replaces the stored vault without the service's checks, which is the only way to get such
  // a name into the configuration here.
  home_.Put(v);
  model::ProtectedItem stored = NewItem(long_name, v.ID);
  stored.ID = Uuid::NewRandom();
  home_.Put(stored);

  model::ProtectedItem edited = stored;
  // Changes the switch and the sources but not the name. Both are read back from the store, so it
  // is certain that the update took effect and was not merely tolerated.
  edited.Enabled = false;
  edited.Sources = {"/srv/other"};
  auto saved = svc_->SaveItem(edited);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(home_.cfg().ItemByID(stored.ID)->Sources.at(0), "/srv/other");
  EXPECT_FALSE(home_.cfg().ItemByID(stored.ID)->Enabled);

  // Three ways of leaving the name as it is: sent again, sent with blanks around it, which are
  // trimmed before the comparison, and left empty, which keeps the stored one.
  for (const std::string& name : {long_name, " " + long_name + "\t", std::string()}) {
    NewVaultRequest r = Req("local");
    r.Name = name;
    r.VerifyCron = "off";
    // Differs in each round, with "hash-2000", "hash-2002" and "hash-0", so finding it in the
    // store proves that this very update was written and not the one before.
    r.GlobalConfigHash = "hash-" + std::to_string(name.size());
    ASSERT_EQ(Err(svc_->UpdateVault(v.ID, r)), "") << name.size();
    EXPECT_EQ(home_.cfg().VaultByID(v.ID)->Name, long_name);
    EXPECT_EQ(home_.cfg().VaultByID(v.ID)->GlobalConfigHash, r.GlobalConfigHash);
  }
  // Renamed: to a name that may be given, and not to one that may not.
  NewVaultRequest other = Req("local");
  // One character more than the stored name makes it a new name, and that one is judged by the
  // limit. A record with a long name cannot be moved to another long name.
  other.Name = long_name + "2";
  EXPECT_EQ(Err(svc_->UpdateVault(v.ID, other)), "vault name must not be longer than 1024 characters");
  edited.Name = long_name + "2";
  EXPECT_EQ(Err(svc_->SaveItem(edited)), "item name must not be longer than 1024 characters");
  other.Name = "NAS";
  ASSERT_EQ(Err(svc_->UpdateVault(v.ID, other)), "");
  // Reuses the record that was refused a moment ago. With a short name it is accepted, so the
  // refusal left nothing behind that would block a later rename.
  edited.Name = "Web";
  ASSERT_EQ(Err(svc_->SaveItem(edited)), "");
  EXPECT_EQ(home_.cfg().VaultByID(v.ID)->Name, "NAS");
  EXPECT_EQ(home_.cfg().ItemByID(stored.ID)->Name, "Web");
}

// A restic vault whose location cannot be made is removed again.
TEST_F(ServiceTest, CreateVaultRollsBackWhenTheRepositoryCannotBeMade) {
  // A plain file stands where the path needs a folder. No folder can be made below a file,
  // whatever rights the process has, so the failure also occurs when the tests run as root.
  ASSERT_TRUE(sys::WriteFile(home_.Join("plain-file"), "x"));
  NewVaultRequest r = Req("local");
  r.LocalPath = home_.Join("plain-file") + "/repo";
  auto got = svc_->CreateVault(Context::Background(), r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("initializing repository: "));
  // The list must be empty and the hook must not have run: to the rest of the program a creation
  // that was undone never happened.
  EXPECT_THAT(svc_->ListVaults(), IsEmpty());
  EXPECT_EQ(changes_, 0);
}

// Builds a vault record in memory without storing it, so the function can fill in the block of its
// type first. If the function does nothing, the result is a record whose type has no block, which
// the update test uses as its broken vault.
model::Vault Stored(const std::string& type, const std::function<void(model::Vault&)>& f) {
  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "v-" + type;
  v.Type = type;
  f(v);
  return v;
}

// Walks one stored vault of several types through updates. What an empty field means differs: an
// empty S3 prefix clears, an empty secret keeps, a missing SFTP port keeps, a missing PBS port
// stores 0.
TEST_F(ServiceTest, UpdatingVaults) {
  auto seal = [&](const std::string& s) { return Bytes(home_.Seal(s)); };
  model::Vault s3 = Stored("s3", [&](model::Vault& v) {
    v.S3 = model::S3VaultCfg{"s3.example.org", "bucket", "pre", "eu", "AKID", seal("s3-geheim"), false};
  });
  model::Vault pbs = Stored("pbs", [&](model::Vault& v) {
    v.PBS = model::PBSVaultCfg{.Host = "pbs", .Port = 8007, .Datastore = "ds", .AuthID = "a@pbs!t",
                               .TokenSealed = seal("pbs-geheim")};
  });
  model::Vault sftp = Stored("sftp", [&](model::Vault& v) {
    v.SFTP = model::SFTPVaultCfg{"h", 2222, "u", "/p", seal("key"), "hostkey"};
  });
  model::Vault local = Stored("local", [&](model::Vault& v) { v.Local = model::LocalVaultCfg{"/srv/repo"}; });
  // The type says smb but there is no SMB block, a state the service itself would not create. It
  // is needed for the message that the vault has no SMB config.
  model::Vault broken = Stored("smb", [](model::Vault&) {});
  for (const auto& v : {s3, pbs, sftp, local, broken}) home_.Put(v);

  // S3: an empty secret keeps the stored one, an empty prefix clears it.
  NewVaultRequest r = Req("s3");
  // The blanks are trimmed before the comparison, so this is still the stored bucket and the
  // secret may stay. Endpoint, region and access key are not sent and keep their stored values.
  // Without the trimming the bucket would count as a new address and the request would be refused.
  r.S3Bucket = " bucket ";
  ASSERT_TRUE(svc_->UpdateVault(s3.ID, r));
  auto got = *home_.cfg().VaultByID(s3.ID);
  EXPECT_EQ(got.Name, "Ziel s3");
  EXPECT_EQ(got.S3->Prefix, "");
  EXPECT_EQ(got.S3->Bucket, "bucket");
  EXPECT_EQ(*home_.sec().Open(got.S3->SecretKeySealed), "s3-geheim");
  EXPECT_EQ(got.MaintenanceCron, s3.MaintenanceCron);
  // A new endpoint needs the secret again; with it the change goes through.
  const std::string before = ConfigFile();
  // The request still has no secret from the step before, so this change of the endpoint is the
  // one thing that makes it fail. Setting the secret a few lines down and sending the same request
  // again lets it pass.
  r.S3Endpoint = "evil.example.org";
  EXPECT_EQ(Err(svc_->UpdateVault(s3.ID, r)),
            "vault \"Ziel s3\": the S3 secret key was stored for another address or user; send it again");
  EXPECT_EQ(ConfigFile(), before);
  r.S3SecretKey = "s3-neu";
  ASSERT_TRUE(svc_->UpdateVault(s3.ID, r));
  EXPECT_EQ(*home_.sec().Open(home_.cfg().VaultByID(s3.ID)->S3->SecretKeySealed), "s3-neu");

  // PBS: a request without a port stores 0; the port is part of the address.
  NewVaultRequest p = Req("pbs");
  // The token has to be sent here: the stored port is 8007 and the request brings none, which
  // turns the port into 0 and so changes the address.
  p.PBSToken = "pbs-neu";
  ASSERT_TRUE(svc_->UpdateVault(pbs.ID, p));
  EXPECT_EQ(home_.cfg().VaultByID(pbs.ID)->PBS->Port, 0);
  p.PBSToken.clear();
  // From the stored 0 to 8008 is again a change of address, and this time the token is missing.
  p.PBSPort = 8008;
  EXPECT_THAT(Err(svc_->UpdateVault(pbs.ID, p)), HasSubstr("the PBS token was stored for another address"));
  // Back to the stored port, so the token may be left out again and the switch for encryption is
  // the only change. The new key is sealed like the other secrets and has 32 bytes when opened.
  p.PBSPort = 0;
  p.PBSEncryptAtRest = true;  // switching on makes a key
  ASSERT_TRUE(svc_->UpdateVault(pbs.ID, p));
  EXPECT_EQ(home_.sec().Open(home_.cfg().VaultByID(pbs.ID)->PBS->EncKeySealed)->size(), 32u);

  for (const char* secret : {"s3-neu", "pbs-neu"}) EXPECT_THAT(ConfigFile(), Not(HasSubstr(secret)));

  // SFTP: no port keeps the stored one.
  NewVaultRequest f = Req("sftp");
  ASSERT_TRUE(svc_->UpdateVault(sftp.ID, f));
  // The stored port 2222 stays, but the stored host key is replaced by the empty value of the
  // request. A caller that wants to keep the host key has to send it.
  EXPECT_EQ(home_.cfg().VaultByID(sftp.ID)->SFTP->Port, 2222);
  EXPECT_EQ(home_.cfg().VaultByID(sftp.ID)->SFTP->HostKey, "");

  NewVaultRequest l = Req("local");
  l.LocalPath = "../elsewhere";
  EXPECT_EQ(Err(svc_->UpdateVault(local.ID, l)), "local vault path must be absolute: \"../elsewhere\"");
  EXPECT_EQ(Err(svc_->UpdateVault(broken.ID, Req("smb"))), "vault \"Ziel smb\" has no SMB config");
  const Uuid ghost = Uuid::NewRandom();
  EXPECT_EQ(Err(svc_->UpdateVault(ghost, Req("local"))), "vault " + ghost.String() + ": not found");

  // Encryption switches.
  EXPECT_EQ(Err(svc_->SetVaultEncryption(pbs.ID, true)),
            "PBS-At-Rest-Verschlüsselung ist noch in Entwicklung und derzeit nicht aktivierbar");
  // Encryption at rest exists for the PBS type alone. For PBS, switching it on by this call is
  // refused as well, though the update above could do it; switching it off works.
  EXPECT_EQ(Err(svc_->SetVaultEncryption(local.ID, true)), "Verschlüsselung wird nur für PBS-Speicherziele unterstützt");
  ASSERT_TRUE(svc_->SetVaultEncryption(pbs.ID, false));
  EXPECT_FALSE(home_.cfg().VaultByID(pbs.ID)->PBS->EncryptAtRest);
  // Switching off clears the flag but keeps the sealed key, so whatever was encrypted with it can
  // still be read.
  EXPECT_FALSE(home_.cfg().VaultByID(pbs.ID)->PBS->EncKeySealed.empty());

  // Deleting a vault in use names the item.
  model::ProtectedItem it = NewItem("Nutzer", local.ID);
  // The item holds the vault through its VaultID, which is what blocks the deletion. Once it
  // points at the S3 vault the same call succeeds, and a second deletion reports the vault as not
  // found.
  auto saved = svc_->SaveItem(it);
  ASSERT_TRUE(saved);
  EXPECT_EQ(Err(svc_->DeleteVault(local.ID)), "vault is still used by protected item \"Nutzer\"");
  saved->VaultID = s3.ID;
  ASSERT_TRUE(svc_->SaveItem(*saved));
  ASSERT_TRUE(svc_->DeleteVault(local.ID));
  EXPECT_EQ(Err(svc_->DeleteVault(local.ID)), "vault " + local.ID.String() + ": not found");
}

TEST_F(ServiceTest, ExportAndReveal) {
  // A second key in a folder of its own. A password sealed with it looks like any other sealed
  // value but cannot be opened with the home's key.
  ASSERT_TRUE(sys::MkdirAll(home_.Join("other-key"), 0700));
  auto other = secrets::New(home_.Join("other-key"));
  ASSERT_TRUE(other);
  model::Vault foreign = home_.LocalVault("fremd", "/srv/a", "x");
  // Replaces the password the helper sealed with one the service cannot open. The export must
  // still list all three vaults and leave this password empty, as one unreadable entry must not
  // cost the user the other ones.
  foreign.RepoPasswordSealed = Bytes(*(*other)->Seal("under another key"));
  model::Vault s3 = Stored("s3", [&](model::Vault& v) {
    v.RepoPasswordSealed = Bytes(home_.Seal("repo-pw"));
    v.S3 = model::S3VaultCfg{"e", "b", "p", "r", "AK", Bytes(home_.Seal("sk")), true};
  });
  model::Vault bare = Stored("nfs", [](model::Vault& v) { v.NFS = model::NFSVaultCfg{"nas", "/x", "sub", "/mnt"}; });
  for (const auto& v : {foreign, s3, bare}) home_.Put(v);
  auto out = svc_->ExportVaultSecrets();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].RepoPassword, "");
  EXPECT_EQ((*out)[0].Path, "/srv/a");
  // Compares the whole text, which fixes the key names, their order and which keys are left out.
  // The S3 prefix "p" appears as "subdir", and fields that are empty for this vault do not appear
  // at all.
  EXPECT_EQ(EncodeJson((*out)[1]),
            "{\"vaultId\":\"" + s3.ID.String() +
                "\",\"name\":\"v-s3\",\"type\":\"s3\",\"repoPassword\":\"repo-pw\",\"subdir\":\"p\","
                "\"endpoint\":\"e\",\"bucket\":\"b\",\"region\":\"r\",\"accessKey\":\"AK\",\"secretKey\":\"sk\"}");
  // The NFS vault has no repository password, so that key is missing, and its mount point "/mnt"
  // is not part of the reply.
  EXPECT_EQ(EncodeJson((*out)[2]), "{\"vaultId\":\"" + bare.ID.String() +
                                       "\",\"name\":\"v-nfs\",\"type\":\"nfs\",\"host\":\"nas\",\"export\":\"/x\","
                                       "\"subdir\":\"sub\"}");
  // A vault without a stored password gives an empty text and no error. An error is kept for a
  // vault that does not exist.
  EXPECT_EQ(*svc_->RevealVaultPassword(bare.ID), "");
  EXPECT_EQ(*svc_->RevealVaultPassword(s3.ID), "repo-pw");
  const Uuid ghost = Uuid::NewRandom();
  EXPECT_EQ(Err(svc_->RevealVaultPassword(ghost)), "vault " + ghost.String() + ": not found");
}

// One long path through the settings whose steps build on each other: save with clear secrets,
// read and save unchanged, change the server and back, update as the link does, and finally sign
// out.
TEST_F(ServiceTest, SettingsRoundTripSignOutAndNoClearPasswordsInTheFile) {
  model::Settings s = svc_->GetSettings();
  // Below the least allowed value. The service raises it to 1 when storing instead of refusing the
  // request.
  s.ParallelVaults = 0;
  s.Email.Host = "smtp.example.org";
  s.Email.Port = 587;
  s.Email.Username = "mailer";
  s.Email.Password = "mail-geheim";
  // A blob that opens properly but was not made from this request. The stored value must open to
  // "mail-geheim", so the clear password wins and the blob is ignored.
  s.Email.PasswordSealed = Bytes(home_.Seal("smuggled"));
  s.Telegram.Token = "tg-geheim";
  s.Management.ServerURL = "https://trellis.example.org";
  s.Management.Password = "mgmt-geheim";
  s.Management.DeviceKey = "device-geheim";
  ASSERT_TRUE(svc_->SaveSettings(s));
  std::string file = ConfigFile();
  for (const char* secret : {"mail-geheim", "tg-geheim", "mgmt-geheim", "device-geheim", "smuggled"}) {
    EXPECT_THAT(file, Not(HasSubstr(secret))) << secret;
  }
  auto stored = home_.cfg().Get().Settings;
  EXPECT_EQ(stored.ParallelVaults, 1);
  // The request left the level empty; the service fills in "error", so a stored record always
  // names one here.
  EXPECT_EQ(stored.Email.OnLevel, "error");
  EXPECT_EQ(*home_.sec().Open(stored.Email.PasswordSealed), "mail-geheim");

  // Read, touch nothing, save: the sealed values stay, the flags are not stored.
  model::Settings read = svc_->GetSettings();
  EXPECT_TRUE(read.Email.HasPassword);
  EXPECT_TRUE(read.Telegram.HasToken);
  EXPECT_EQ(read.Email.Password, "");
  // Null and not merely empty, so that the field is left out of the reply altogether. The flag
  // above is the sole sign that a password exists.
  EXPECT_TRUE(read.Email.PasswordSealed.is_null());
  // Replies never show the management credentials; the link reads them
  // on its own way.
  EXPECT_EQ(read.Management.Password, "");
  EXPECT_EQ(read.Management.DeviceKey, "");
  EXPECT_EQ(svc_->ManagementLink().Password, "mgmt-geheim");
  // Saves exactly what was read. The empty passwords in it mean "unchanged", and the sealed values
  // below are compared byte by byte with those from before.
  ASSERT_TRUE(svc_->SaveSettings(read));
  auto after = home_.cfg().Get().Settings;
  EXPECT_EQ(after.Email.PasswordSealed, stored.Email.PasswordSealed);
  EXPECT_EQ(after.Telegram.TokenSealed, stored.Telegram.TokenSealed);
  EXPECT_EQ(svc_->ManagementLink().Password, "mgmt-geheim");
  EXPECT_EQ(svc_->ManagementLink().DeviceKey, "device-geheim");

  // The same block aimed at another server keeps none of the old
  // credentials: they would go to that server.
  {
    model::Settings elsewhere = svc_->GetSettings();
    elsewhere.Management.ServerURL = "https://evil.example.org";
    // A new password is given for the new server, but no device key. The password is taken, and
    // the stored key is dropped because it belonged to the old server.
    elsewhere.Management.Password = "neu";
    ASSERT_TRUE(svc_->SaveSettings(elsewhere));
    EXPECT_EQ(svc_->ManagementLink().Password, "neu");
    EXPECT_EQ(svc_->ManagementLink().DeviceKey, "");
    // Puts the first server and its credentials back, as the steps after this block expect them.
    // They have to be sent in full, since the change of server has removed them.
    model::Settings back = svc_->GetSettings();
    back.Management.ServerURL = "https://trellis.example.org";
    back.Management.Password = "mgmt-geheim";
    back.Management.DeviceKey = "device-geheim";
    ASSERT_TRUE(svc_->SaveSettings(back));
  }
  // The link's own updates set and clear them as given.
  ASSERT_TRUE(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
    // The function sees the credentials in clear, unlike a reader of the settings. In this way the
    // link can change one of them and leave the others, and a value it empties is removed and not
    // kept.
    EXPECT_EQ(s.Management.DeviceKey, "device-geheim");
    s.Management.EnrollToken = "";
    s.Management.DeviceKey = "device-2";
    return {};
  }));
  EXPECT_EQ(svc_->ManagementLink().DeviceKey, "device-2");
  EXPECT_EQ(svc_->ManagementLink().Password, "mgmt-geheim");
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("hasPassword")));
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("hasToken")));

  // A new mail server needs the password again.
  model::Settings moved = svc_->GetSettings();
  // The flag in the settings still says that a password is stored, yet the stored one belongs to
  // the old host and the save is refused as a whole.
  moved.Email.Host = "evil.example.org";
  const std::string before = ConfigFile();
  EXPECT_EQ(Err(svc_->SaveSettings(moved)),
            "e-mail password must be entered again: the server, port, user or security changed");
  EXPECT_EQ(ConfigFile(), before);

  // Signing out saves an empty management block: the secrets are gone.
  model::Settings out = svc_->GetSettings();
  // An empty block has no server, so it does not match the stored server and keeps nothing. If
  // empty credentials meant "unchanged" here too, signing out would leave them in the file.
  out.Management = model::ManagementConfig{};
  ASSERT_TRUE(svc_->SaveSettings(out));
  EXPECT_EQ(svc_->GetSettings().Management, model::ManagementConfig{});
  EXPECT_EQ(svc_->ManagementLink(), model::ManagementConfig{});
  // Looks for the key names in the file and not for values, as the sealed values could not be
  // recognised by their text.
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("\"password\"")));
  EXPECT_THAT(ConfigFile(), Not(HasSubstr("deviceKey")));
}

// Window hours outside 0-23 are refused on both ways into the settings. A
// window already stored with them (a file written by hand) counts as always
// open and does not block other changes: signing in, a new device key.
TEST_F(ServiceTest, BackupWindowHoursOutsideTheDayAreRefused) {
  const std::string before = ConfigFile();
  struct Case {
    // On or off, start hour, end hour. The last row is switched off and still refused, so a bad
    // hour cannot be stored now and take effect when the window is switched on later.
    model::TimeWindow w;
    const char* error;
  } cases[] = {
      {{true, 24, 6}, "backup window: start hour 24 outside 0-23"},
      {{true, -1, 6}, "backup window: start hour -1 outside 0-23"},
      {{true, 22, 24}, "backup window: end hour 24 outside 0-23"},
      {{false, 22, -1}, "backup window: end hour -1 outside 0-23"},
  };
  // Each row goes through both ways, starting from freshly read settings, and must give the same
  // words.
  for (const Case& c : cases) {
    model::Settings s = svc_->GetSettings();
    s.BackupWindow = c.w;
    EXPECT_EQ(Err(svc_->SaveSettings(s)), c.error);
    EXPECT_EQ(Err(svc_->UpdateSettings([&](model::Settings& x) -> Result<void> {
                x.BackupWindow = c.w;
                return {};
              })),
              c.error);
  }
  EXPECT_EQ(ConfigFile(), before);
  EXPECT_EQ(changes_.load(), 0);

  model::Settings sound = svc_->GetSettings();
  // The two ends of the allowed range in one window, which also runs over midnight. An end smaller
  // than the start is therefore no error.
  sound.BackupWindow = model::TimeWindow{true, 23, 0};
  ASSERT_TRUE(svc_->SaveSettings(sound));
  EXPECT_EQ(home_.cfg().Get().Settings.BackupWindow, (model::TimeWindow{true, 23, 0}));

  // Writes the hour 25 into the store past the service, as the checks would refuse it.
  home_.Settings([](model::Settings& s) { s.BackupWindow = model::TimeWindow{true, 25, 6}; });
  ASSERT_TRUE(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management.DeviceKey = "neu";
    return {};
  }));
  EXPECT_EQ(svc_->ManagementLink().DeviceKey, "neu");
  model::Settings read = svc_->GetSettings();
  // Saving the full settings sends the stored window back unchanged. That passes, and the hour 25
  // is still there afterwards: it is neither refused nor corrected.
  read.RateLimitKB = 100;
  ASSERT_TRUE(svc_->SaveSettings(read));
  EXPECT_EQ(home_.cfg().Get().Settings.RateLimitKB, 100);
  EXPECT_EQ(home_.cfg().Get().Settings.BackupWindow, (model::TimeWindow{true, 25, 6}));
}

// Twenty threads each add 1 to the same number. The change function runs inside the store's
// transaction, so a thread always adds to the latest value. If two threads both read 5 and wrote
// 6, the sum would stay below 20.
TEST_F(ServiceTest, ConcurrentSettingsUpdatesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      auto r = svc_->UpdateSettings([&](model::Settings& s) -> Result<void> {
        ++s.RateLimitKB;
        // One thread also sets a field of its own. The others write the whole settings after or
        // before it, and none of them may bring back the old empty value.
        if (i == 7) s.Management.DeviceID = "geraet-7";
        return {};
      });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc_->GetSettings().RateLimitKB, 20);
  EXPECT_EQ(svc_->GetSettings().Management.DeviceID, "geraet-7");
}

// The image session and retention preview records are the engine's, keys
// and all, so what a management command would relay is what the engine says.
TEST(ApiRecords, ImageVolumesAndRetentionPreviewsAreTheEnginesRecords) {
  // Checked by the compiler, so a separate copy of either record in this namespace would already
  // stop the build.
  static_assert(std::is_same_v<ImageVolume, engine::ImageVolume>);
  static_assert(std::is_same_v<RetentionPreviewResult, engine::RetentionPreviewResult>);
  const ImageSession s{.id = "s1", .volumes = {ImageVolume{.Letter = "C", .Files = 3}}};
  // Fixes the key names, and shows that fields without a value are left out.
  EXPECT_EQ(EncodeJson(s.volumes), R"([{"letter":"C","files":3}])");
  EXPECT_EQ(EncodeJson(RetentionPreviewResult{.Total = 10, .Keep = 3, .Remove = 7}),
            R"({"total":10,"keep":3,"remove":7})");
}

// Splits the operations into those that merely answer that they are not supported and those that
// reach the engine, and holds both to their kind of error.
TEST_F(ServiceTest, DeclaredOperationsAnswerNotSupported) {
  const Context ctx = Context::Background();
  // Belongs to no item and no vault. The first group must answer before looking it up, as
  // otherwise the error would be "not found" and not the expected one.
  const Uuid id = Uuid::NewRandom();
  // The operations run while this list is built, one after the other. Every entry keeps a copy of
  // the error, so the loop below can check them alike.
  std::vector<std::pair<std::string, std::optional<Error>>> got = {
      {"BrowseImageSession", svc_->BrowseImageSession("s", "v", "/").error()},
      {"ClearHistory", svc_->ClearHistory().error()},
      {"CloseImageSession", svc_->CloseImageSession("s").error()},
      {"DatabaseDumpTree", svc_->DatabaseDumpTree(id, "s").error()},
      {"DeleteSnapshot", svc_->DeleteSnapshot(ctx, id, "s").error()},
      {"DownloadDatabaseDump", svc_->DownloadDatabaseDump(id, "s", {}, "/tmp").error()},
      {"ExtractImageFiles", svc_->ExtractImageFiles(ctx, "s", "v", {}, "/tmp", false, "").error()},
      {"ListHyperVVMs", svc_->ListHyperVVMs().error()},
      {"OpenImageSession", svc_->OpenImageSession(ctx, id, "s").error()},
      {"RepairVault", svc_->RepairVault(ctx, id).error()},
      {"RestoreFilesZip", svc_->RestoreFilesZip(ctx, id, "s", {}, "/tmp").error()},
      {"RestoreImageAsVHD", svc_->RestoreImageAsVHD(ctx, id, "s", "/tmp").error()},
      {"RetentionPreview", svc_->RetentionPreview(ctx, id, {}).error()},
      {"SearchSnapshotByItem", svc_->SearchSnapshotByItem(ctx, id, "s", "x").error()},
      {"SendTestEmail", svc_->SendTestEmail({}).error()},
      {"SendTestTelegram", svc_->SendTestTelegram({}).error()},
      {"SetVaultRetention", svc_->SetVaultRetention(id, {}).error()},
      {"WipeVault", svc_->WipeVault(ctx, id).error()},
  };
  for (const auto& [name, err] : got) {
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err->Is(ErrNotSupported)) << name;
    // The message starts with the operation's own name, so an entry that answers with another
    // operation's name is found here.
    EXPECT_EQ(err->message(), name + ": in diesem Build nicht unterstützt");
  }
  EXPECT_FALSE(svc_->HyperVAvailable());
  // The restores and mailbox sessions are the engine's: an unknown item or
  // session is its error, never the answer of a declared operation.
  const std::vector<std::pair<std::string, std::optional<Error>>> engine_side = {
      {"RestoreDatabase", svc_->RestoreDatabase(id, "s", std::nullopt, {}).error()},
      {"RestoreExchange", svc_->RestoreExchange(id, "s", "").error()},
      {"RestoreHyperV", svc_->RestoreHyperV(id, "s", "").error()},
      {"RestorePVEFromVault", svc_->RestorePVEFromVault(id, "s", 100, "").error()},
      {"RestoreLinuxImage", svc_->RestoreLinuxImage(id, "s", "/tmp/x.img", false).error()},
      {"OpenMailboxSnapshot", svc_->OpenMailboxSnapshot(ctx, id, "s").error()},
      {"ExtractMailboxMessages", svc_->ExtractMailboxMessages("nope", {"INBOX/1.eml"}, "/tmp/x").error()},
      {"RestoreMailboxToServer", svc_->RestoreMailboxToServer("nope", {"INBOX/1.eml"}, {}).error()},
  };
  for (const auto& [name, err] : engine_side) {
    ASSERT_TRUE(err) << name;
    // The kind of error is all that is checked, as the wording belongs to the engine. An operation
    // that moves from one group to the other has to move in this test too.
    EXPECT_FALSE(err->Is(ErrNotSupported)) << name << ": " << err->message();
  }
  // Closing a session that is unknown counts as done, so a caller may close twice without harm.
  EXPECT_TRUE(svc_->CloseMailboxSnapshot("nope"));
}

TEST_F(ServiceTest, ProxmoxJobsNeedAProxmoxHost) {
  // Points PATH at a folder that does not exist, so no Proxmox tool can be found even if the tests
  // run on such a host. The old value comes back at the end of the scope.
  testkit::ScopedEnv path("PATH", home_.Join("empty-bin"));
  EXPECT_EQ(Err(svc_->StartPVEBackup({101}, "local", "")), "dieser Client läuft nicht auf einem Proxmox-Host");
  EXPECT_EQ(Err(svc_->StartPVERestore("local:backup/vzdump-qemu-101.vma", 101, "local")),
            "dieser Client läuft nicht auf einem Proxmox-Host");
  // The refusal comes before a job is started, so there is no history row. On a Proxmox host a
  // failing job does leave one, as the next test shows.
  EXPECT_THAT(*svc_->ListJobs({}), IsEmpty());
}

// On a Proxmox VE host (its tools played by fake-cmd) the jobs run in the
// background with a row of their own and a log of the tool's output.
TEST_F(ServiceTest, ProxmoxJobsOnAProxmoxHost) {
  auto fake = testkit::FakeCmd::Create(home_.Join("fake"), FAKE_CMD_PATH);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->Install("pvesh"));
  ASSERT_TRUE(fake->SetRules("vzdump", {{.Stdout = "INFO: Backup job finished successfully\n", .Exit = 0}}));
  testkit::ScopedEnv dir("FAKECMD_DIR", fake->dir());
  testkit::ScopedEnv path("PATH", fake->bin_dir());
  // Polls the history until the row with this ID has left "running". After 20 seconds it gives an
  // empty record, whose empty status makes the checks of the caller fail instead of letting the
  // test hang.
  auto wait = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<model::JobRecord> rows = *svc_->ListJobs({});
      for (const auto& r : rows) {
        if (r.ID == id && r.Status != "running") return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return model::JobRecord{};
  };
  // An empty list of guests is not refused at the call: the job gets an ID, and the reason for its
  // failure is found in its row. Callers have to look there and not rely on the first answer.
  auto empty = svc_->StartPVEBackup({}, "local", "");
  ASSERT_TRUE(empty) << empty.error().message();
  model::JobRecord failed = wait(*empty);
  EXPECT_EQ(failed.Type, "pve");
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.Error, "keine VMs/LXCs ausgewählt");
  auto ok = svc_->StartPVEBackup({101, 102}, "local", "stop");
  ASSERT_TRUE(ok);
  model::JobRecord done = wait(*ok);
  EXPECT_EQ(done.Status, "success") << done.Error;
  EXPECT_THAT(*svc_->JobLog(*ok, 0), HasSubstr("Backup job finished successfully"));
  // Fixes the order of the arguments, guests first and then storage and mode. It also shows that
  // the tool was called once, so the job without guests never got as far as running it.
  EXPECT_THAT(fake->CallArgs("vzdump"),
              ::testing::ElementsAre(std::vector<std::string>{"101", "102", "--storage", "local", "--mode", "stop"}));
}

// Every operation whose texts become paths, program arguments, environment
// entries or C-string calls refuses a NUL byte in any of them at its entry,
// naming the field: cut at the NUL, the text would name another place than
// the one judged ("/etc\0/../tmp/x" passes a guard as /tmp/x and is /etc to
// restic). Nothing runs: restic here is a stand-in that would record any
// command but "version" and refuse it, and no history row is written.
TEST_F(ServiceTest, EveryPathCarryingOperationRefusesANul) {
  using namespace std::string_literals;
  const std::string wrap = home_.Join("wrap");
  ASSERT_TRUE(sys::MkdirAll(wrap, 0700));
  home_.Settings([&](model::Settings& s) { s.ResticPath = testkit::WriteRefusingResticWrapper(wrap, ""); });
  const model::Vault v = PutVault();
  // The name matches the default of PutVault. With the folder present, a missing location cannot
  // be what stops an operation early.
  ASSERT_TRUE(sys::MkdirAll(home_.Join("vault-Tresor"), 0700));
  model::ProtectedItem stored = NewItem("quelle", v.ID);
  // The restores need a real item, so that an unknown ID is not the reason for their refusal.
  ASSERT_TRUE(svc_->SaveItem(stored));
  const Uuid item = svc_->ListItems().at(0).ID;
  // The suffix makes a string of full length. Without it the text would be read as a C string and
  // end at the NUL, leaving just "/etc" and nothing to test.
  const std::string nul_target = "/etc\0/../tmp/x"s;
  const Context ctx = Context::Background();
  // Taken after the vault and the item were stored, because saving the item has already run the
  // hook and changed the file.
  const int changes_before = changes_;
  const std::string config_before = ConfigFile();

  struct Case {
    // The operation, a call that gives its error text, and the field it must name. List entries
    // are counted from 0, so the second source is "sources[1]".
    std::string op;
    std::function<std::string()> call;  // the error text, "" for none
    std::string field;
  };
  auto err = [&](const auto& r) { return Err(r); };
  // The part before the NUL is mostly a value that would pass on its own, such as "local" as a
  // storage or "latest" as a snapshot. If a check looked at the cut text, the request would go
  // through, which is what these rows rule out.
  std::vector<Case> cases = {
      {"SaveItem", [&] { auto it = NewItem("neu", v.ID); it.Sources = {"/srv/ok", nul_target}; return err(svc_->SaveItem(it)); },
       "sources[1]"},
      {"SaveItem", [&] { auto it = NewItem("neu", v.ID); it.Excludes = {"*.tmp\0x"s}; return err(svc_->SaveItem(it)); },
       "excludes[0]"},
      {"SaveItem", [&] {
         auto it = NewItem("neu", v.ID);
         it.LinuxImage = model::LinuxImageCfg{"/dev/sda\0/../vg0/root"s};
         return err(svc_->SaveItem(it));
       }, "linuxImage.device"},
      {"SaveItem", [&] {
         auto it = NewItem("neu", v.ID);
         it.Database = model::DatabaseCfg{.Engine = "postgres", .Password = "pw\0rest"s};
         return err(svc_->SaveItem(it));
       }, "database.password"},
      {"CreateVault", [&] { auto r = Req("local"); r.LocalPath = nul_target; return err(svc_->CreateVault(ctx, r)); },
       "localPath"},
      {"TestVault", [&] {
         auto r = Req("sftp");
         r.SftpHost = "h", r.SftpUser = "u", r.SftpKey = "k", r.SftpPath = "/srv\0x"s;
         return err(svc_->TestVault(ctx, r));
       }, "sftpPath"},
      {"UpdateVault", [&] { auto r = Req("local"); r.LocalPath = "/srv/x\0/../../etc"s; return err(svc_->UpdateVault(v.ID, r)); },
       "localPath"},
      {"StartRestore", [&] {
         engine::RestoreRequest r{.ItemID = item, .SnapshotID = "latest", .Target = nul_target};
         return err(svc_->StartRestore(r));
       }, "target"},
      {"StartRestore", [&] {
         engine::RestoreRequest r{.ItemID = item, .SnapshotID = "latest", .Includes = {"/srv/a\0b"s}, .ToOriginal = true};
         return err(svc_->StartRestore(r));
       }, "includes[0]"},
      {"StartRestore", [&] {
         // Here the text behind the NUL looks like another program argument. The snapshot ID has
         // to be refused as a whole, not shortened to "latest".
         engine::RestoreRequest r{.ItemID = item, .SnapshotID = "latest\0 --target=/etc"s, .Target = "/srv/x"};
         return err(svc_->StartRestore(r));
       }, "snapshotId"},
      {"RestoreLinuxImage", [&] { return err(svc_->RestoreLinuxImage(item, "latest", home_.Join("img") + "\0/../x"s, false)); },
       "target"},
      {"RestoreHyperV", [&] { return err(svc_->RestoreHyperV(item, "latest", nul_target)); }, "target"},
      {"RestoreExchange", [&] { return err(svc_->RestoreExchange(item, "latest", nul_target)); }, "target"},
      {"RestorePVEFromVault", [&] { return err(svc_->RestorePVEFromVault(item, "latest", 120, "local\0x"s)); },
       "targetStorage"},
      {"RestoreDatabase", [&] {
         return err(svc_->RestoreDatabase(item, "latest", model::DatabaseCfg{.Engine = "postgres", .Host = "db\0x"s}, {}));
       }, "target.host"},
      {"RestoreDatabase", [&] { return err(svc_->RestoreDatabase(item, "latest", std::nullopt, {{"shop", {"t\0x"s}}})); },
       "tables.shop[0]"},
      {"ExtractMailboxMessages", [&] { return err(svc_->ExtractMailboxMessages("s", {"INBOX/1.eml"}, nul_target)); },
       "target"},
      {"ExtractMailboxMessages", [&] { return err(svc_->ExtractMailboxMessages("s", {"INBOX/\0x"s}, "/srv/x")); },
       "paths[0]"},
      {"RestoreMailboxToServer", [&] {
         // The session "s" does not exist, yet the expected error is about the host, so the texts
         // are checked before the session is looked up.
         return err(svc_->RestoreMailboxToServer("s", {"INBOX/1.eml"}, model::EmailCfg{.Host = "imap\0.evil"s}));
       }, "target.host"},
      {"StartPVEBackup", [&] { return err(svc_->StartPVEBackup({101}, "local\0x"s, "")); }, "storage"},
      {"StartPVERestore", [&] { return err(svc_->StartPVERestore("local:backup/x.vma\0y"s, 101, "local")); }, "volid"},
      {"TestDatabase", [&] { return err(svc_->TestDatabase(model::DatabaseCfg{.Engine = "mysql", .Username = "root\0x"s})); },
       "username"},
      {"ListDatabases", [&] {
         return err(svc_->ListDatabases(model::DatabaseCfg{.Engine = "mysql", .Password = "pw\0x"s}));
       }, "password"},
      {"ListTables", [&] { return err(svc_->ListTables(model::DatabaseCfg{.Engine = "mysql"}, "shop\0x"s)); }, "db"},
      {"TestMailbox", [&] { return err(svc_->TestMailbox(model::EmailCfg{.Host = "imap\0x"s})); }, "host"},
      {"ListMailFolders", [&] {
         return err(svc_->ListMailFolders(model::EmailCfg{.Host = "imap", .Folders = {"INBOX\0x"s}}));
       }, "folders[0]"},
      {"OpenMailboxSnapshot", [&] { return err(svc_->OpenMailboxSnapshot(ctx, item, "latest\0x"s)); }, "snapshotId"},
      {"BrowseSnapshotByItem", [&] { return err(svc_->BrowseSnapshotByItem(ctx, item, "latest", "/srv\0/../etc"s)); },
       "dir"},
      {"BrowseSnapshot", [&] { return err(svc_->BrowseSnapshot(ctx, v.ID, "latest", "/srv\0x"s)); }, "dir"},
      {"DeleteSnapshots", [&] { return err(svc_->DeleteSnapshots(ctx, v.ID, {"abc", "def\0x"s}, false)); }, "ids[1]"},
      {"JobLog", [&] { return err(svc_->JobLog("../x\0y"s, 0)); }, "jobId"},
      {"JobLogFull", [&] { return err(svc_->JobLogFull("../x\0y"s, 0)); }, "jobId"},
      {"SaveSettings", [&] { auto s = svc_->GetSettings(); s.ResticPath = "/bin/sh\0x"s; return err(svc_->SaveSettings(s)); },
       "resticPath"},
      {"UpdateSettings", [&] {
         // The change function itself succeeds. The text is found afterwards in the settings it
         // leaves behind, so the link's own updates are held to the same rule as SaveSettings.
         return err(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
           s.Management.ServerURL = "https://trellis.example\0.evil"s;
           return {};
         }));
       }, "management.serverUrl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.field);
    // The whole message is compared, so an error that comes from a later step and happens to
    // mention the field would not pass.
    EXPECT_EQ(c.call(), c.field + " contains a NUL byte");
  }
  svc_.reset();  // waits for whatever it started in the background
  EXPECT_THAT(testkit::WrapperCalls(wrap), IsEmpty());
  EXPECT_THAT(*home_.hist().List({}), IsEmpty());
  EXPECT_EQ(ConfigFile(), config_before);
  EXPECT_EQ(changes_.load(), changes_before);
}

// The configuration file is JSON, which keeps a byte that is no part of a
// UTF-8 character only as U+FFFD: a path or pattern with one (a Latin-1
// folder name from an old share) would be stored as another path that
// names nothing, and every backup of it would fail. Each such text is
// refused where it enters, naming the field and the byte, before anything
// is stored or a repository set up; a path in UTF-8 goes through as given.
TEST_F(ServiceTest, PathsThatAreNotUtf8AreRefusedWhereTheyEnter) {
  // Covers the forms of broken UTF-8 on one field first, then the other fields with one broken
  // form, and at the end a proper name beyond ASCII.
  const model::Vault v = PutVault();
  const Context ctx = Context::Background();
  const int changes_before = changes_;
  const std::string config_before = ConfigFile();

  // Every kind of byte that starts no character, after "/srv/caf".
  struct Form {
    std::string name;
    std::string bytes;
    // "/srv/caf" has 8 bytes, so the first byte after it is number 9. In the last form a whole
    // two-byte character takes 9 and 10, and the broken byte is number 11: bytes are counted, not
    // characters.
    size_t at;  // the first such byte, counted from 1 in the whole path
    std::string shown;
  };
  // The overlong slash is written as two literals because a hex escape takes in all hex digits
  // that follow; in one literal the "e" of "etc" would become part of the escape.
  const Form forms[] = {
      {"Latin-1", "\xe9", 9, "\\xe9"},
      {"a lone continuation byte", "\x80", 9, "\\x80"},
      {"two continuation bytes", "\xbf\xbf", 9, "\\xbf"},
      {"a C1 control alone", "\x9b[2J", 9, "\\x9b"},
      {"a two-byte character cut at the end", "\xc3", 9, "\\xc3"},
      {"a two-byte character cut by ASCII", "\xc3(", 9, "\\xc3"},
      {"0xFF", "\xff", 9, "\\xff"},
      {"an overlong slash", "\xc0\xaf" "etc", 9, "\\xc0"},
      {"an overlong three-byte form", "\xe0\x80\xaf", 9, "\\xe0"},
      {"a surrogate", "\xed\xa0\x80", 9, "\\xed"},
      {"after a character", "\xc3\xa9\xe9", 11, "\\xe9"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    model::ProtectedItem it = NewItem("neu", v.ID);
    // The first source is in order, so the message must find the right entry and name index 1.
    it.Sources = {"/srv/ok", "/srv/caf" + f.bytes};
    const std::string err = Err(svc_->SaveItem(it));
    EXPECT_THAT(err, HasSubstr(Sprintf("sources[1] %q is not UTF-8 (its byte %d, %s, is no part of a character)",
                                       "/srv/caf" + f.bytes, f.at, f.shown)));
  }
  model::ProtectedItem latin1 = NewItem("neu", v.ID);
  // "/x/caf" has 6 bytes, so the message names byte 7. This one case compares the full text with
  // its advice and also the kind of the error, which callers can test without reading the words.
  latin1.Sources = {"/x/caf\xe9"};
  auto refused = svc_->SaveItem(latin1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotUtf8));
  EXPECT_EQ(refused.error().message(),
            "sources[0] \"/x/caf\\xe9\" is not UTF-8 (its byte 7, \\xe9, is no part of a character), and the "
            "configuration file keeps texts as UTF-8 only: give a parent folder whose name is UTF-8 instead (restic "
            "stores the names below it as they are)");

  // Every path and pattern the file keeps, where it enters.
  const std::string bad = "caf\xe9";
  // Lies inside the home, where a folder could really be made. The check after the loop that
  // nothing exists there is therefore a real proof that the refusal came before any set-up.
  const std::string new_repo = home_.Join(bad);
  struct Case {
    std::string op;
    std::function<std::string()> call;  // the error text
    std::string field;
  };
  auto err = [&](const auto& r) { return Err(r); };
  // The requests are otherwise complete for their type, so a missing field cannot be reported in
  // place of the broken path.
  const std::vector<Case> cases = {
      {"SaveItem", [&] { auto it = NewItem("neu", v.ID); it.Excludes = {"*.tmp", "/srv/" + bad}; return err(svc_->SaveItem(it)); },
       "excludes[1]"},
      {"SaveItem", [&] {
         auto it = NewItem("platte", v.ID);
         it.DiskImage = model::DiskImageCfg{.Volumes = {"C:"}, .Excludes = {"/Users/" + bad}};
         return err(svc_->SaveItem(it));
       }, "diskImage.excludes[0]"},
      {"SaveItem", [&] {
         auto it = NewItem("block", v.ID);
         it.LinuxImage = model::LinuxImageCfg{"/dev/mapper/" + bad};
         return err(svc_->SaveItem(it));
       }, "linuxImage.device"},
      {"CreateVault", [&] { auto r = Req("local"); r.LocalPath = new_repo; return err(svc_->CreateVault(ctx, r)); },
       "localPath"},
      {"TestVault", [&] { auto r = Req("local"); r.LocalPath = new_repo; return err(svc_->TestVault(ctx, r)); },
       "localPath"},
      {"UpdateVault", [&] { auto r = Req("local"); r.LocalPath = new_repo; return err(svc_->UpdateVault(v.ID, r)); },
       "localPath"},
      {"CreateVault", [&] {
         // The subfolder is the broken part and the mount path is in order; a row further down has
         // it the other way round. Both are kept in the configuration, so both have to be checked.
         auto r = Req("smb");
         r.SMBHost = "nas", r.SMBShare = "backup", r.SMBSubdir = bad, r.DevMountPath = home_.Join("mnt");
         return err(svc_->CreateVault(ctx, r));
       }, "smbSubdir"},
      {"CreateVault", [&] {
         auto r = Req("nfs");
         r.NFSHost = "nas", r.NFSExport = "/volume1/" + bad, r.DevMountPath = home_.Join("mnt");
         return err(svc_->CreateVault(ctx, r));
       }, "nfsExport"},
      {"CreateVault", [&] {
         auto r = Req("nfs");
         r.NFSHost = "nas", r.NFSExport = "/volume1", r.DevMountPath = home_.Join("mnt-" + bad);
         return err(svc_->CreateVault(ctx, r));
       }, "devMountPath"},
      {"TestVault", [&] {
         auto r = Req("sftp");
         r.SftpHost = "h", r.SftpUser = "u", r.SftpKey = "k", r.SftpPath = "/srv/" + bad;
         return err(svc_->TestVault(ctx, r));
       }, "sftpPath"},
      {"TestVault", [&] {
         auto r = Req("s3");
         r.S3Endpoint = "s3.example", r.S3Bucket = "b", r.S3AccessKey = "a", r.S3Prefix = bad;
         return err(svc_->TestVault(ctx, r));
       }, "s3Prefix"},
      {"SaveSettings", [&] { auto s = svc_->GetSettings(); s.ResticPath = "/opt/" + bad + "/restic"; return err(svc_->SaveSettings(s)); },
       "resticPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.field);
    const std::string text = c.call();
    // The field name must be followed by a blank and the quoted value, so a longer field name that
    // begins with the same letters does not match.
    EXPECT_THAT(text, HasSubstr(c.field + " \""));
    EXPECT_THAT(text, HasSubstr("is not UTF-8 (its byte"));
  }
  EXPECT_FALSE(sys::PathExists(new_repo)) << "a repository was set up at the path refused";
  EXPECT_EQ(ConfigFile(), config_before);
  EXPECT_EQ(changes_.load(), changes_before);

  // Names in UTF-8 beyond ASCII are kept byte for byte.
  model::ProtectedItem utf8 = NewItem("neu", v.ID);
  utf8.Sources = {"/srv/Café/Grüße 😀"};
  utf8.Excludes = {"*.bäk"};
  ASSERT_TRUE(svc_->SaveItem(utf8));
  const auto items = svc_->ListItems();
  // Exactly one item: none of the refused ones above was stored.
  ASSERT_EQ(items.size(), 1u);
  // The stored list is turned into a plain vector first, so that it can be compared with the
  // expected one. The comparison is by bytes and would show any change to the characters.
  EXPECT_EQ(std::vector<std::string>(items[0].Sources), std::vector<std::string>{"/srv/Café/Grüße 😀"});
  EXPECT_EQ(std::vector<std::string>(items[0].Excludes), std::vector<std::string>{"*.bäk"});
}

// Shows which refusals leave a history row. An unknown item without a vault leaves none, while a
// refused target of a known item is recorded with the item's vault.
TEST_F(ServiceTest, RestorePreChecks) {
  const model::Vault v = PutVault();
  model::ProtectedItem it = NewItem("quelle", v.ID);
  auto saved = svc_->SaveItem(it);
  ASSERT_TRUE(saved);
  // An unknown item without a vault: its error, and no row.
  engine::RestoreRequest unknown;
  unknown.ItemID = Uuid::NewRandom();
  EXPECT_EQ(Err(svc_->StartRestore(unknown)), "protected item " + unknown.ItemID.String() + ": not found");
  EXPECT_THAT(*svc_->ListJobs({}), IsEmpty());
  // A system folder as target is refused and recorded.
  engine::RestoreRequest sys_target;
  // The snapshot "abc" does not exist, but the target is judged before anything asks for it, so
  // the error is about the folder.
  sys_target.ItemID = saved->ID;
  sys_target.SnapshotID = "abc";
  sys_target.Target = "/etc";
  EXPECT_EQ(Err(svc_->StartRestore(sys_target)), "Wiederherstellung in das Systemverzeichnis \"/etc\" ist nicht erlaubt");
  auto rows = *svc_->ListJobs({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].VaultID, v.ID.String());
  EXPECT_EQ(rows[0].Error, "Wiederherstellung in das Systemverzeichnis \"/etc\" ist nicht erlaubt");
  // Back to the original places an empty target passes; the restore itself
  // runs in the background and ends in its own row.
  engine::RestoreRequest original = sys_target;
  // Without ToOriginal an empty target would be refused. The call returns true as soon as the job
  // is accepted; that the snapshot is unknown shows up later in the row. The service's destructor
  // waits for the job at the end of the test.
  original.Target.clear();
  original.ToOriginal = true;
  EXPECT_TRUE(svc_->StartRestore(original));
}

// A blank target: a finished "error" row and a mail through a real server.
TEST_F(ServiceTest, RestoreWithBlankTargetRecordsAndNotifies) {
  if (!testkit::Aiosmtpd::Available()) GTEST_SKIP() << "python3 is not installed";
  testkit::Aiosmtpd smtp;
  ASSERT_TRUE(smtp.Start());
  const model::Vault v = PutVault();
  model::Settings s = svc_->GetSettings();
  // Notices are sent for errors, to a local server that asks for no login, so no password has to
  // be stored.
  s.Email = model::EmailSettings{.Enabled = true, .Host = "127.0.0.1", .Port = smtp.port(), .Security = "none",
                                 .From = "agent@example.org", .To = "ops@example.org", .OnLevel = "error"};
  ASSERT_TRUE(svc_->SaveSettings(s));
  model::ProtectedItem it = NewItem("quelle", v.ID);
  auto saved = svc_->SaveItem(it);
  ASSERT_TRUE(saved);
  it = *saved;
  engine::RestoreRequest req;
  req.ItemID = it.ID;
  req.SnapshotID = "abc";
  // Blanks alone count as no target. If they were taken as a name, the restore would write into a
  // folder called by three spaces.
  req.Target = "   ";
  EXPECT_EQ(Err(svc_->StartRestore(req)), "kein Zielordner angegeben");
  // Read without waiting: the row of a refused restore is complete, finish time included, before
  // StartRestore returns. The mail below is different and has to be polled for.
  auto rows = *svc_->ListJobs({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, "restore");
  EXPECT_EQ(rows[0].Status, "error");
  EXPECT_EQ(rows[0].Error, "kein Zielordner angegeben");
  EXPECT_TRUE(rows[0].FinishedAt.has_value());
  EXPECT_EQ(rows[0].ItemID, it.ID.String());
  EXPECT_EQ(rows[0].VaultID, v.ID.String());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (smtp.Messages().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  auto msgs = smtp.Messages();
  // One refused restore gives one mail. The item's name in it lets the reader tell which restore
  // is meant.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(testkit::Aiosmtpd::RawData(msgs[0]), HasSubstr("quelle"));
}

// One repository for the program: created through the service, then a backup
// through the queue and a restore in the background, both to their end.
TEST_F(ServiceTest, CreateVaultBackupAndRestoreWithRealRestic) {
  NewVaultRequest r = Req("local");
  r.LocalPath = home_.Join("repo-vault");
  ASSERT_TRUE(sys::MkdirAll(r.LocalPath, 0700));
  auto created = svc_->CreateVault(Context::Background(), r);
  ASSERT_TRUE(created) << created.error().message();
  // The generated password has 43 characters from an alphabet of 64, room for 258 bits, and holds
  // none that would need quoting in a URL or a shell.
  EXPECT_EQ(created->password.size(), 43u);
  EXPECT_EQ(created->password.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(created->vault.Initialized);
  // The flag is checked in the reply and in the store, because a vault that was set up but not
  // marked so would look unfinished after a restart.
  EXPECT_TRUE(home_.cfg().VaultByID(created->vault.ID)->Initialized);
  EXPECT_EQ(*svc_->RevealVaultPassword(created->vault.ID), created->password);
  EXPECT_THAT(ConfigFile(), Not(HasSubstr(created->password)));
  // One creation is reported once, although it stores the vault and also marks it as set up.
  EXPECT_EQ(changes_, 1);

  const std::string src = home_.Join("src");
  testkit::WriteTree(src, 3, 100);
  model::ProtectedItem it = NewItem("Dateien", created->vault.ID);
  it.Sources = {src};
  auto saved = svc_->SaveItem(it);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(svc_->StartBackup(saved->ID));
  const Uuid ghost = Uuid::NewRandom();
  EXPECT_EQ(Err(svc_->StartBackup(ghost)), "protected item " + ghost.String() + ": not found");
  // StartBackup returns once the job is queued, so the engine has to become idle before the
  // history can be read.
  ASSERT_TRUE(home_.WaitIdle());
  auto backups = *svc_->ListJobs(history::Filter{.Type = "backup"});
  // These checks stop the test on failure, as the snapshot ID of this row is what the restore
  // needs.
  ASSERT_EQ(backups.size(), 1u);
  ASSERT_EQ(backups[0].Status, "success") << backups[0].Error;
  ASSERT_FALSE(backups[0].SnapshotID.empty());

  engine::RestoreRequest req;
  req.ItemID = saved->ID;
  req.SnapshotID = backups[0].SnapshotID;
  // The folder does not exist yet; the restore makes it.
  req.Target = home_.Join("restored");
  ASSERT_TRUE(svc_->StartRestore(req));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<model::JobRecord> restores;
  while (std::chrono::steady_clock::now() < deadline) {
    restores = *svc_->ListJobs(history::Filter{.Type = "restore"});
    // Two states mean "not yet": no row at all, or a row still running. Polling the history covers
    // both, with 60 seconds as the limit.
    if (!restores.empty() && restores[0].Status != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].Status, "success") << restores[0].Error;
  // Restic puts files below the target with their full original path, so the source path is
  // appended to the target. The two fallback texts differ on purpose: if neither file could be
  // read, the comparison would still fail.
  EXPECT_EQ(sys::ReadFile(req.Target + src + "/f0.txt").value_or(""),
            sys::ReadFile(src + "/f0.txt").value_or("missing"));
}

}  // namespace
}  // namespace corvid::api
