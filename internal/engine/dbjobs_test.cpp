// Database items against real MariaDB and PostgreSQL servers: staged dumps
// backed up to a restic vault and to the backup-server stand-in, restores
// of a dropped table (chosen tables and the whole dump), restores to
// another login with its own password, refusals, and the failures of the
// dump with the staging folder gone on every path.
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "engine/engine.h"
#include "sys/files.h"
#include "testing/cancel_when.h"
#include "testing/dbpeers/dbpeers.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"

namespace corvid::engine {
namespace {

using testkit::EngineHome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Lists the entries of the work folder that begin with "corvid-" (staged dumps) or "db-restore-"
// (read-back dumps), so one call covers backup and restore alike. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> StagingLeft(const std::string& work) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(work.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // rfind with position 0 can match only at the start of the name, which makes it a prefix
      // test.
      if (n.rfind("corvid-", 0) == 0 || n.rfind("db-restore-", 0) == 0) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// A number from 0 to 999999 without padding, so 1000042 becomes "42". It keeps databases, logins
// and items apart on servers that tests share, and being digits only it can stand unquoted in an
// SQL name.
std::string Suffix() {
  uint32_t r = 0;
  (void)base::RandomBytes(&r, sizeof r);
  return std::to_string(r % 1000000);
}

// One engine (MariaDB or PostgreSQL) as the tests drive it.
struct Peer {
  std::string engine;
  testkit::DbLogin login;
  // Takes the statement first and the database second; "" as database means none is chosen, as for
  // CREATE DATABASE.
  std::function<Result<std::string>(std::string_view, std::string_view)> sql;
  std::string drop_db;  // statement text with %s for the name
};

// Runs every TEST_P once per engine, each time with a fresh database and an engine home of its
// own; only the database servers are shared.
class DbJobs : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    if (GetParam() == "mysql") {
      // A null peer means the server is not available. GTEST_SKIP returns from SetUp at once,
      // leaving db_ and peer_.sql empty for TearDown to notice.
      auto* my = testkit::MariaDbPeer::Shared(&why);
      if (my == nullptr) GTEST_SKIP() << why;
      peer_ = {"mysql", my->login(), [my](std::string_view q, std::string_view db) { return my->Sql(q, db); }, ""};
    } else {
      auto* pg = testkit::PostgresPeer::Shared(&why);
      if (pg == nullptr) GTEST_SKIP() << why;
      peer_ = {"postgres", pg->login(), [pg](std::string_view q, std::string_view db) { return pg->Sql(q, db); }, ""};
    }
    db_ = "shop_" + Suffix();
    Sql("CREATE DATABASE " + db_);
    // Two tables, so that a restore of chosen tables can be told from one of the whole dump: the
    // first touches only items, the second has to bring back notes too.
    Sql("CREATE TABLE items (id int PRIMARY KEY, name varchar(40)); CREATE TABLE notes (txt varchar(40));"
        "INSERT INTO items VALUES (1, 'apfel'), (2, 'birne'), (3, 'kirsche'); INSERT INTO notes VALUES ('n');",
        db_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when peer_.sql is an empty std::function whose call would
    // throw; hence both checks.
    if (!db_.empty() && peer_.sql) (void)peer_.sql("DROP DATABASE IF EXISTS " + db_, "");
  }

  // A failing statement marks the test as failed but does not end it; the caller goes on with ""
  // as output.
  std::string Sql(const std::string& q, const std::string& db = "") {
    auto r = peer_.sql(q, db);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  // The rows as "id|name" lines, whichever client printed them.
  std::string Items() {
    std::string out = Sql("SELECT id, name FROM items ORDER BY id", db_);
    // Clients separate columns by a tab or by '|'; with tabs replaced, "1\tapfel" and "1|apfel"
    // compare equal for both engines.
    for (char& c : out) c = c == '\t' ? '|' : c;
    return out;
  }

  model::DatabaseCfg Block() {
    model::DatabaseCfg d;
    d.Engine = peer_.engine;
    d.Host = peer_.login.Host;
    d.Port = peer_.login.Port;
    d.Username = peer_.login.User;
    // Only the sealed form is set and Password stays empty, so dump and restore have to open the
    // sealed value themselves.
    d.PasswordSealed = home_.Seal(peer_.login.Password);
    d.Databases = {db_};
    return d;
  }
  model::ProtectedItem Item(const model::Vault& v, const model::DatabaseCfg& d) {
    // Starts from a file item without paths and turns it into a database item; what gets backed up
    // is the staged dump.
    auto it = EngineHome::FilesItem("Datenbank " + Suffix(), {}, v.ID);
    it.BackupType = "database";
    it.Database = d;
    return it;
  }
  std::string Work() { return home_.engine().workDir(); }
  std::string Log(const std::string& path) { return sys::ReadFile(path).value_or(""); }

  // Restores and waits for the row's end.
  model::JobRecord Restore(const model::ProtectedItem& it, const std::string& snap,
                           const std::optional<model::DatabaseCfg>& target,
                           const std::map<std::string, std::vector<std::string>>& sel) {
    // RestoreDatabase returns a job id, or an error when it refuses the request outright. Failures
    // of the restore itself show up in the row, so callers check its Status and not this result.
    auto id = home_.engine().RestoreDatabase(Context::Background(), it.ID, snap, target, sel);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return {};
    auto row = home_.bus->WaitFinal(*id, 120s);
    EXPECT_TRUE(row);
    return row ? *row : model::JobRecord{};
  }

  Peer peer_;
  std::string db_;
  EngineHome home_;
};

// Drops and restores the table twice per vault, first by selection and then from the whole dump,
// and compares against the rows read before the first backup.
TEST_P(DbJobs, DroppedTableComesBackFromBothVaultKinds) {
  auto& e = home_.Start();
  const std::string rows = Items();
  ASSERT_EQ(rows, "1|apfel\n2|birne\n3|kirsche\n");
  const model::Vault restic_vault = home_.SharedVault();
  const model::Vault pbs_vault = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  for (const model::Vault& v : {restic_vault, pbs_vault}) {
    SCOPED_TRACE(v.Type);
    home_.Put(v);
    // A new item for each vault, so exactly one snapshot belongs to it further down.
    auto it = Item(v, Block());
    home_.Put(it);
    auto res = e.Backup(Context::Background(), it.ID);
    ASSERT_EQ(res.record.Status, "success") << res.record.Error << Log(res.record.LogFile);
    EXPECT_THAT(StagingLeft(Work()), IsEmpty());
    const std::string log = Log(res.record.LogFile);
    // The expected header ends at the dash because the time of the dump follows it. Its position
    // must lie before the closing line, which is written only after the dump succeeded.
    const size_t head = log.find("=== Datenbank-Dump (" + peer_.engine + " @ " + peer_.login.Host + ") — ");
    const size_t done = log.find("Dump fertig — wird jetzt gesichert.\n");
    ASSERT_NE(head, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(head, done);
    EXPECT_THAT(log, Not(HasSubstr(peer_.login.Password)));
    auto snaps = e.Snapshots(Context::Background(), it.ID);
    ASSERT_TRUE(snaps) << snaps.error().message();
    ASSERT_EQ(snaps->size(), 1u);
    const std::string snap = (*snaps)[0].ID;

    // Chosen table.
    Sql("DROP TABLE items", db_);
    // The selection maps a database to its tables. Here it names one table of one database.
    auto row = Restore(it, snap, std::nullopt, {{db_, {"items"}}});
    EXPECT_EQ(row.Status, "success") << row.Error << Log(row.LogFile);
    EXPECT_EQ(row.Type, "restore");
    EXPECT_EQ(Items(), rows);
    std::string rlog = Log(row.LogFile);
    EXPECT_THAT(rlog, HasSubstr("=== Datenbank-Restore (" + peer_.engine + " @ " + peer_.login.Host +
                                ") — Snapshot " + snap + " — "));
    // The number counts the databases in the selection, not the tables: one map entry gives 1
    // however many tables it lists.
    EXPECT_THAT(rlog, HasSubstr("Auswahl: 1 Datenbank(en) (teilweise Tabellen-Auswahl möglich)\n"));
    EXPECT_THAT(rlog, HasSubstr("Dump zurückgeholt — wird in die Datenbank eingespielt …\n"));

    // The whole dump.
    Sql("DROP TABLE items", db_);
    // notes is emptied but stays in place, so the restore also has to cope with a table that
    // already exists and bring its row back exactly once.
    Sql("DELETE FROM notes", db_);
    // An empty selection means the whole dump, and the log then has no "Auswahl:" line.
    row = Restore(it, snap, std::nullopt, {});
    EXPECT_EQ(row.Status, "success") << row.Error << Log(row.LogFile);
    EXPECT_EQ(Items(), rows);
    EXPECT_EQ(Sql("SELECT txt FROM notes", db_), "n\n");
    EXPECT_THAT(Log(row.LogFile), Not(HasSubstr("Auswahl:")));
    EXPECT_THAT(StagingLeft(Work()), IsEmpty());
  }
}

TEST_P(DbJobs, RestoreToAnotherLoginTakesOnlyItsOwnPassword) {
  auto& e = home_.Start();
  home_.Put(home_.SharedVault());
  auto it = Item(home_.SharedVault(), Block());
  home_.Put(it);
  auto res = e.Backup(Context::Background(), it.ID);
  ASSERT_EQ(res.record.Status, "success") << res.record.Error;
  auto snaps = e.Snapshots(Context::Background(), it.ID);
  ASSERT_TRUE(snaps && snaps->size() == 1u);
  const std::string snap = (*snaps)[0].ID;

  const std::string other = "restorer" + Suffix();
  if (peer_.engine == "mysql") {
    // The new login gets full rights, so that a refused restore can only be due to its password
    // and not to missing privileges.
    Sql("CREATE USER '" + other + "'@'%' IDENTIFIED BY 'eigenes Passwort'; GRANT ALL ON *.* TO '" + other + "'@'%';");
  } else {
    Sql("CREATE ROLE " + other + " LOGIN SUPERUSER PASSWORD 'eigenes Passwort'");
  }
  model::DatabaseCfg target;
  // restoreConnection copies just host, port, user and password from the target. If this engine
  // were taken over, the restore would look for the wrong client program.
  target.Engine = "mongodb";  // the item's engine counts
  target.Host = peer_.login.Host;
  target.Port = peer_.login.Port;
  target.Username = other;
  target.PasswordSealed = home_.Seal(peer_.login.Password);  // a sealed value in a request is never opened

  // Without its own password the other login gets none: the item's stored
  // password never goes to another login or server.
  Sql("DROP TABLE items", db_);
  auto row = Restore(it, snap, target, {{db_, {"items"}}});
  EXPECT_EQ(row.Status, "error");
  // The count of 0 shows that the failed restore did not create the table.
  EXPECT_THAT(Sql("SELECT count(*) FROM information_schema.tables WHERE table_name = 'items'", db_), "0\n");

  // Nothing but the plain password changes between the two restores, so the success here ties the
  // earlier error to its absence.
  target.Password = "eigenes Passwort";
  row = Restore(it, snap, target, {{db_, {"items"}}});
  EXPECT_EQ(row.Status, "success") << row.Error << Log(row.LogFile);
  EXPECT_EQ(Items(), "1|apfel\n2|birne\n3|kirsche\n");
  // Logins belong to the server and not to the database, so TearDown would leave this one behind.
  // A MariaDB account is named by user and host, hence the '%'.
  if (peer_.engine == "mysql") {
    (void)peer_.sql("DROP USER '" + other + "'@'%'", "");
  } else {
    (void)peer_.sql("DROP ROLE " + other, "");
  }
}

TEST_P(DbJobs, ASnapshotOfAnotherItemOrAFileItemIsRefused) {
  auto& e = home_.Start();
  const model::Vault restic_vault = home_.SharedVault();
  const model::Vault pbs_vault = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
  for (const model::Vault& v : {restic_vault, pbs_vault}) {
    SCOPED_TRACE(v.Type);
    home_.Put(v);
    auto mine = Item(v, Block());
    // Both items dump the same database into the same vault, so the owner of the snapshot is the
    // only difference the refusal can rest on.
    auto other = Item(v, Block());
    home_.Put(mine);
    home_.Put(other);
    ASSERT_EQ(e.Backup(Context::Background(), other.ID).record.Status, "success");
    auto snaps = e.Snapshots(Context::Background(), other.ID);
    ASSERT_TRUE(snaps && snaps->size() == 1u);
    // With the table gone, a restore that got past the check would show itself by bringing it
    // back.
    Sql("DROP TABLE items", db_);
    auto row = Restore(mine, (*snaps)[0].ID, std::nullopt, {});
    // The restore is accepted and gets a row; the refusal comes from inside the running job,
    // before a work folder is made.
    EXPECT_EQ(row.Status, "error");
    EXPECT_THAT(row.Error, HasSubstr("gehört nicht zur Sicherung"));
    EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.tables WHERE table_name = 'items'", db_), "0\n");
    // Puts the table back for the next vault's round, which dumps and drops it again. Its rows do
    // not matter here.
    Sql("CREATE TABLE items (id int PRIMARY KEY, name varchar(40))", db_);
    EXPECT_THAT(StagingLeft(Work()), IsEmpty());
  }
  auto files = EngineHome::FilesItem("Dateien", {"/tmp"}, restic_vault.ID);
  home_.Put(files);
  // A file item is turned down by the call itself, so no row may be added to the history; the
  // count before and after shows it.
  const size_t rows_before = home_.hist().List({}).value().size();
  auto refused = e.RestoreDatabase(Context::Background(), files.ID, "abc", std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "das ist keine Datenbank-Sicherung");
  EXPECT_EQ(home_.hist().List({}).value().size(), rows_before);
}

// Each case spoils one field of a working block and runs a real backup. Some fail before the
// staging folder exists (no engine, unsealable password), others inside the dump with the folder
// already made.
TEST_P(DbJobs, DumpFailuresEndTheRowWithTheirTextAndLeaveNoFolder) {
  auto& e = home_.Start();
  home_.Put(home_.SharedVault());
  const bool my = peer_.engine == "mysql";
  const std::string tool_failed = my ? "mysqldump fehlgeschlagen: " : "pg_dump fehlgeschlagen: ";
  struct Case {
    const char* name;
    std::function<void(model::DatabaseCfg&)> change;
    std::string text;    // of the row
    // Empty where no tool reason is expected; HasSubstr("") matches any log, so the check then
    // passes by itself.
    std::string logged;  // the tool's reason in the job log
  } cases[] = {
      {"no engine", [](model::DatabaseCfg& d) { d.Engine.clear(); }, "keine Datenbank-Konfiguration", ""},
      {"dump tool missing", [](model::DatabaseCfg& d) { d.Engine = "mongodb"; },
       "mongodump nicht gefunden — bitte die Client-Tools der Datenbank installieren", ""},
      {"wrong password", [](model::DatabaseCfg& d) { d.Password = "falsch"; }, tool_failed,
       my ? "Access denied for user" : "password authentication failed"},
      {"unsealable password", [](model::DatabaseCfg& d) { d.PasswordSealed = std::string(40, 'x'); },
       "Datenbank-Passwort entschlüsseln: ", ""},
      {"server down", [](model::DatabaseCfg& d) { d.Port = 1; }, tool_failed,
       my ? "Can't connect to server" : "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::DatabaseCfg d = Block();
    // The wrong plain password takes effect although the sealed one is still set, because the
    // sealed value is opened only when Password is empty.
    c.change(d);
    auto it = Item(home_.SharedVault(), d);
    home_.Put(it);
    auto res = e.Backup(Context::Background(), it.ID);
    EXPECT_EQ(res.record.Status, "error");
    EXPECT_THAT(res.record.Error, HasSubstr(c.text)) << Log(res.record.LogFile);
    EXPECT_THAT(Log(res.record.LogFile), HasSubstr(c.logged));
    // The block still carries the right password in sealed form, and a failure message must not
    // reveal it either.
    EXPECT_THAT(Log(res.record.LogFile), Not(HasSubstr(peer_.login.Password)));
    EXPECT_THAT(StagingLeft(Work()), IsEmpty());
  }
}

// SetUp compares the value with "mysql" and takes PostgreSQL for anything else, so a further
// engine needs a branch there.
INSTANTIATE_TEST_SUITE_P(Engines, DbJobs, ::testing::Values("mysql", "postgres"));

// A dump that waits on a table lock is cancelled: the row ends "cancelled",
// the dump program is gone and so is the staging folder.
TEST(DbJobsCancel, CancelDuringTheDumpLeavesNoFolder) {
  // A second session holds a lock that blocks pg_dump, the backup is cancelled while it waits, and
  // the holder is then ended. PostgreSQL only, since the waiting is read from pg_locks.
  std::string why;
  auto* pg = testkit::PostgresPeer::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  const std::string db = "locked_" + Suffix();
  ASSERT_TRUE(pg->Sql("CREATE DATABASE " + db));
  ASSERT_TRUE(pg->Sql("CREATE TABLE t (x int); INSERT INTO t VALUES (1);", db));
  // Held far longer than the test needs; cut short at the end.
  std::thread holder([&] {
    (void)pg->Sql("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(300); COMMIT;", db);
  });
  // Locks on the table: the holder's granted one, the dump's waiting one.
  auto locks_on_t = [&](bool granted) {
    // pg_locks covers the whole server, so the query is narrowed to the current database. A failed
    // query counts as 0 and the callers simply poll again.
    auto n = pg->Sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                     "WHERE l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                     "AND c.relname = 't' AND l.granted = " +
                         std::string(granted ? "true" : "false"),
                     db);
    return n ? std::atoi(n->c_str()) : 0;
  };
  // The backup may start only once the lock is held, or the dump could slip through. The loop asks
  // every 20 ms for up to 60 s.
  bool locked = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !(locked = locks_on_t(true) > 0) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // whole program.
  EXPECT_TRUE(locked) << "the holder never took the lock";
  EngineHome home;
  auto& e = home.Start();
  home.Put(home.SharedVault());
  auto it = EngineHome::FilesItem("Gesperrt " + Suffix(), {}, home.SharedVault().ID);
  it.BackupType = "database";
  it.Database = model::DatabaseCfg{};
  it.Database->Engine = "postgres";
  it.Database->Host = pg->login().Host;
  it.Database->Port = pg->login().Port;
  it.Database->Username = pg->login().User;
  it.Database->Password = pg->login().Password;
  it.Database->Databases = {db};
  home.Put(it);
  // Cancelled once the dump waits for the table.
  CancellableContext job = WithCancel(Context::Background());
  // Starts at the maximum, so without a cancel the elapsed time below is negative and passes; the
  // status check then catches it.
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::time_point::max()};
  // The folder shows that staging has begun, the ungranted lock that the dump is really waiting.
  // Both are needed to hit the middle of the dump.
  testkit::CancelWhen canceller([&] { return !StagingLeft(e.workDir()).empty() && locks_on_t(false) > 0; },
                                [&] {
                                  // Taken before the cancel, so the measured time includes all of
                                  // the stopping.
                                  cancelled_at = std::chrono::steady_clock::now();
                                  job.cancel();
                                });
  auto res = e.Backup(job.ctx, it.ID);
  // Three seconds is far below the 300 of the holder, so the backup ended through the cancel and
  // not because the lock came free.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at.load(), 3s) << "the dump did not stop at the cancel";
  EXPECT_EQ(res.record.Status, "cancelled") << res.record.Error;
  EXPECT_EQ(res.record.Error, "cancelled");
  EXPECT_THAT(StagingLeft(e.workDir()), IsEmpty());
  // The holder's sleep only had to outlast the dump: cut it short.
  (void)pg->Sql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = '" + db +
                "' AND pid <> pg_backend_pid()");
  // Joined only after the sleep was cancelled, otherwise this could wait out the 300 s. The drop
  // has to follow the join, because PostgreSQL refuses to drop a database with open sessions.
  holder.join();
  (void)pg->Sql("DROP DATABASE IF EXISTS " + db);
}

}  // namespace
}  // namespace corvid::engine
