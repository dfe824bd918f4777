// Argument lists, password handling, dump layouts, errors and time limits,
// seen through fake-cmd stand-ins for the tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/io.h"
#include "database/database.h"
#include "sys/files.h"
#include "testing/cancel_when.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"
#include "testing/tempdir.h"

namespace corvid::database {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::ArgsOf;
using testkit::FakeCmdRule;

// Distinctive enough that a substring search through arguments, environment and log proves
// something.
constexpr char kSecret[] = "pw-geheim";

// The calls that reach a server: without pg_restore's reads of a dump's
// schema script ("--schema-only ... --file=-"), which connect nowhere.
std::vector<testkit::FakeCmdCall> ConnectingCalls(std::vector<testkit::FakeCmdCall> calls) {
  // Looks at the first argument alone, so it depends on the schema read putting "--schema-only"
  // there. Listings that begin with "--list" stay in the result.
  std::erase_if(calls, [](const testkit::FakeCmdCall& c) { return !c.Args.empty() && c.Args[0] == "--schema-only"; });
  return calls;
}

// Gives each test its own folder, its own set of fake tools and an empty log. A test first sets
// rules for the tools it expects, then drives Tools with opts_, and finally reads back the
// recorded calls, the files and log_.
class ToolsFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testkit::FakeCmd::Create(tmp_.Join("fake"));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use fake_
    // without checking it.
    ASSERT_TRUE(f) << f.error().message();
    fake_.emplace(std::move(*f));
    // The fakes are child processes and inherit this variable; the scoped object takes it back
    // when the fixture goes.
    dir_env_.emplace("FAKECMD_DIR", fake_->dir());
    // Lookups see this folder and not the machine's PATH. An installed real client is therefore
    // never started, and a tool without rules counts as missing.
    opts_.SearchPath = fake_->bin_dir();
  }

  // Rules go from special to general: the first one that fits a call answers it, and an empty rule
  // fits every call. The ASSERT here ends only this helper, not the calling test, but it still
  // marks the test as failed.
  void Rules(const std::string& tool, std::vector<FakeCmdRule> rules) {
    auto r = fake_->SetRules(tool, rules);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Port 27018 differs from the default 27017, so a port lost on the way would show in the
  // arguments.
  Config Mongo() const {
    return Config{.Engine = "mongodb", .Host = "db.local", .Port = 27018, .Username = "admin", .Password = kSecret};
  }

  // Members are destroyed in reverse order: the environment variable is restored first, then the
  // fake goes, and the folder they refer to goes last.
  testkit::TempDir tmp_;
  std::optional<testkit::FakeCmd> fake_;
  std::optional<testkit::ScopedEnv> dir_env_;
  Options opts_;
  StringWriter log_;
};

// The start of a pg_dump custom archive (format 1.14, as pg_dump 15 writes
// it) made from the database db: where a restore reads the name from.
std::string PgArchive(std::string_view db) {
  // Numbers are one sign byte and four bytes, lowest first: num(4) gives 00 04 00 00 00.
  auto num = [](uint32_t v) {
    std::string out(1, '\0');  // sign
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // The explicit length is needed because the literal holds a zero byte, at which a plain C string
  // would end: 5 letters and 6 bytes make 11.
  std::string head("PGDMP\x01\x0e\x00\x04\x08\x01", 11);
  // Written out by hand because num always emits a zero sign byte; here the sign byte is 1 and the
  // value 1.
  head += std::string("\x01\x01\x00\x00\x00", 5);  // compression -1
  // These seven zero numbers stand between the compression and the name, and their count decides
  // where a reader looks for the name's length.
  for (int i = 0; i < 7; ++i) head += num(0);
  // The name follows its own length, "shop" as 00 04 00 00 00 and four letters. The tail is no
  // real archive data, so the result suits header reads and fake tools only.
  return head + num(static_cast<uint32_t>(db.size())) + std::string(db) + "rest of the archive";
}

// The names in a folder.
std::vector<std::string> Entries(const std::string& dir) {
  // Lists one level, hidden files included, so a forgotten ".pg_restore-list-" file would show up.
  // The order is unspecified, which does not matter to callers that expect a single entry.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A database with chosen tables is dumped by one run per collection, a database without by a
// single run. The fake writes files only for the orders run, so three runs leave exactly one
// collection on disk.
TEST_F(ToolsFakeTest, MongoDumpPasswordOnlyOnStandardInput) {
  // Writes what mongodump writes for one collection of --db into --out.
  Rules("mongodump", {{.ArgsContain = {"--collection=orders"},
                       .ReadStdin = true,
                       .Files = {{.Path = "{opt:--out=}/shop/orders.bson.gz", .Text = "bson"},
                                 {.Path = "{opt:--out=}/shop/orders.metadata.json.gz", .Text = "meta"}}},
                      {.ReadStdin = true}});
  std::string dir = tmp_.Join("stage");
  Config cfg = Mongo();
  cfg.Databases = {"shop", "crm"};
  // "other" is not among the chosen databases, so its tables must not lead to a run.
  cfg.Tables = {{"shop", {"orders", "items"}}, {"other", {"ignored"}}};
  auto r = Tools(opts_).Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(r) << r.error().message();

  const std::vector<std::string> base = {"--host=db.local", "--port=27018", "--out=" + dir, "--gzip",
                                         "--username=admin", "--authenticationDatabase=admin"};
  // Appends what differs between the runs to the arguments they share.
  auto with = [&](std::vector<std::string> tail) {
    auto a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  auto calls = fake_->Calls("mongodump");
  EXPECT_THAT(ArgsOf(calls), ElementsAre(with({"--db=shop", "--collection=orders"}),
                                         with({"--db=shop", "--collection=items"}), with({"--db=crm"})));
  // The password has to be on standard input, with its line feed, and in neither the arguments nor
  // the environment, where other processes could read it.
  for (const auto& c : calls) {
    EXPECT_EQ(c.Stdin, std::string(kSecret) + "\n");
    for (const auto& a : c.Args) EXPECT_THAT(a, Not(HasSubstr(kSecret)));
    for (const auto& e : c.Env) EXPECT_THAT(e, Not(HasSubstr(kSecret)));
  }
  // The logged line is the full argument list, so it would show a password if one were among the
  // arguments.
  EXPECT_THAT(log_.str(), HasSubstr("$ mongodump --host=db.local --port=27018 --out=" + dir +
                                    " --gzip --username=admin --authenticationDatabase=admin --db=crm\n"));
  EXPECT_THAT(log_.str(), Not(HasSubstr(kSecret)));
  // Reads the folder back as a restore would. Data and metadata file of orders count as one
  // collection, and crm is absent because its fake run wrote nothing.
  auto tree = MongoDumpTree(dir);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].Name, "shop");
  EXPECT_THAT(tree[0].Tables, ElementsAre("orders"));
  // Dump made this folder itself; the mask leaves the permission bits, which must admit the owner
  // alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No database chosen: one run for everything; no user, no password: empty
  // standard input and no user arguments.
  ASSERT_TRUE(fake_->ClearCalls());
  Config anon{.Engine = "mongodb"};
  ASSERT_TRUE(Tools(opts_).Dump(Context::Background(), dir, log_, anon));
  calls = fake_->Calls("mongodump");
  ASSERT_EQ(calls.size(), 1u);
  // Empty host and unset port become localhost and 27017.
  EXPECT_THAT(calls[0].Args, ElementsAre("--host=localhost", "--port=27017", "--out=" + dir, "--gzip"));
  // Without a password not even the line feed is sent, see MongoRun.
  EXPECT_EQ(calls[0].Stdin, "");
}

// Covers how the two SQL engines receive names, passwords and table choices, and what the
// resulting files are called and contain.
TEST_F(ToolsFakeTest, MySQLAndPostgresDumpArgumentsAndEnvironment) {
  Rules("mysqldump", {{.Stdout = "-- section\n"}});
  Rules("pg_dump", {{.Stdout = "PGDMP"}});
  std::string dir = tmp_.Join("stage");
  // Odd values on purpose: the blank in front of the host is passed on as it is, while port -1
  // falls back to 3306.
  Config my{.Engine = "mysql", .Host = " db", .Port = -1, .Username = "u", .Password = ""};
  // The backtick checks quoting: it must be doubled where the name becomes an SQL identifier.
  my.Databases = {"a", "b`c"};
  my.Tables = {{"b`c", {"t1", "t2"}}};
  ASSERT_TRUE(Tools(opts_).Dump(Context::Background(), dir, log_, my));
  auto calls = fake_->Calls("mysqldump");
  const std::vector<std::string> base = {"--host= db", "--port=3306", "--single-transaction", "--quick", "--routines",
                                         "--triggers", "--events", "--user=u"};
  auto with = [&](std::vector<std::string> tail) {
    auto a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // "a" goes through --databases, with which mysqldump writes CREATE DATABASE and USE itself. A
  // name followed by tables gets neither from mysqldump, so Dump has to add them.
  EXPECT_THAT(ArgsOf(calls), ElementsAre(with({"--databases", "a"}), with({"b`c", "t1", "t2"})));
  // The password variable is there even when empty, so no option file's applies.
  EXPECT_EQ(calls[0].EnvValue("MYSQL_PWD"), "");
  // Both runs end in one file: the first section, then the header Dump writes, then the second
  // section. The backtick is doubled in the two statements but not in the SQL comment.
  EXPECT_EQ(sys::ReadFile(dir + "/dump.sql").value_or(""),
            "-- section\n\n-- Corvid: Datenbank b`c (Tabellen-Auswahl)\nCREATE DATABASE IF NOT EXISTS `b``c`;\n"
            "USE `b``c`;\n-- section\n");

  // All databases despite a table map; no selection at all.
  ASSERT_TRUE(fake_->ClearCalls());
  // No database is chosen, so the entry for x has nothing to narrow down and the dump covers the
  // whole server.
  Config all{.Engine = "mysql", .Password = kSecret, .Tables = {{"x", {"y"}}}};
  ASSERT_TRUE(Tools(opts_).Dump(Context::Background(), dir, log_, all));
  calls = fake_->Calls("mysqldump");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args.back(), "--all-databases");
  EXPECT_EQ(calls[0].Args[0], "--host=localhost");
  // The password travels in the environment, and the log check after it shows that environment
  // entries are not logged.
  EXPECT_EQ(calls[0].EnvValue("MYSQL_PWD"), kSecret);
  EXPECT_THAT(log_.str(), Not(HasSubstr(kSecret)));

  // libpq reads a database name containing "=" as a connection string. Unquoted, the second name
  // would send the dump to another host.
  Config pg{.Engine = "postgres", .Host = "pg", .Password = kSecret, .Databases = {"my.db", "x host=evil"}};
  pg.Tables = {{"my.db", {"public.t"}}};
  ASSERT_TRUE(Tools(opts_).Dump(Context::Background(), dir, log_, pg));
  calls = fake_->Calls("pg_dump");
  // The quotes inside dbname='...' keep "host=evil" part of the name. The table is quoted per
  // part, because pg_dump would otherwise take it as a pattern and fold its case.
  EXPECT_THAT(ArgsOf(calls),
              ElementsAre(ElementsAre("--no-password", "--format=custom", "--dbname=dbname='my.db'", "--host=pg",
                                      "--port=5432", "--table=\"public\".\"t\""),
                          ElementsAre("--no-password", "--format=custom", "--dbname=dbname='x host=evil'", "--host=pg",
                                      "--port=5432")));
  EXPECT_EQ(calls[0].EnvValue("PGPASSWORD"), kSecret);
  // Characters such as ".", " " and "=" become "_" in file names: "my.db" gives my_db.dump and "x
  // host=evil" gives x_host_evil.dump.
  EXPECT_EQ(sys::ReadFile(dir + "/my_db.dump").value_or(""), "PGDMP");
  EXPECT_TRUE(sys::PathExists(dir + "/x_host_evil.dump"));
}

// Chosen tables are restored through a list of the dump's entries: pg_restore
// names each table's own entries, the full listing adds what hangs off them.
TEST_F(ToolsFakeTest, PostgresTablesRestoreByEntryList) {
  // The number in front of each entry is its dump id. The sequence 216 and the table data 3374
  // name 217, the orders table, as what they depend on, so choosing orders has to bring them
  // along.
  const std::string listing =
      "217; 1259 16393 TABLE public orders postgres\n"
      "216; 1259 16392 SEQUENCE public orders_id_seq postgres\n"
      ";\tdepends on: 217\n"
      "221; 1259 16424 TABLE sales q1 postgres\n"
      "3374; 0 16393 TABLE DATA public orders postgres\n"
      ";\tdepends on: 217\n";
  // The order matters: the --table and --verbose calls also carry --list, so the bare --list rule
  // must come after them. It prints nothing, which is how items and plain turn out to be missing
  // from the dump.
  Rules("pg_restore", {{.ArgsContain = {"--table=orders"}, .Stdout = "217; 1259 16393 TABLE public orders postgres\n"},
                       {.ArgsContain = {"--table=q1"}, .Stdout = "221; 1259 16424 TABLE sales q1 postgres\n"},
                       {.ArgsContain = {"--verbose"}, .Stdout = listing},
                       {.ArgsContain = {"--list"}},
                       {.ArgsContain = {"--dbname=dbname='broken'"}, .Exit = 1},
                       {}});
  std::string dir = tmp_.Join("restore");
  ASSERT_TRUE(sys::MkdirAll(dir + "/a", 0755));
  // File names match the database names stored in the archives; a restore refuses a dump where
  // they differ.
  const std::string shop = dir + "/a/shop.dump", broken = dir + "/a/broken.dump";
  ASSERT_TRUE(sys::WriteFile(shop, PgArchive("shop")));
  ASSERT_TRUE(sys::WriteFile(broken, PgArchive("broken")));
  Config pg{.Engine = "postgres", .Host = "h", .Password = kSecret};
  // Four kinds of choice: two tables in different schemas, one that the dump lacks, and one
  // without a schema.
  Selection sel = {{"shop", {"public.orders", "sales.q1", "public.items", "plain"}}};
  auto ok = Tools(opts_).RestoreSelective(Context::Background(), dir, sel, log_, pg);
  ASSERT_TRUE(ok) << ok.error().message();
  auto calls = fake_->Calls("pg_restore");
  // One listing for each of the four tables, one verbose listing of the whole dump, and one
  // restore.
  ASSERT_EQ(calls.size(), 6u);
  // The name is split at the dot into --schema and --table; "plain" has no dot and gets no
  // --schema. The restore runs in a single transaction, so a failure halfway does not leave half
  // the tables replaced.
  EXPECT_THAT(ArgsOf(calls),
              ElementsAre(ElementsAre("--list", "--schema=public", "--table=orders", shop),
                          ElementsAre("--list", "--schema=sales", "--table=q1", shop),
                          ElementsAre("--list", "--schema=public", "--table=items", shop),
                          ElementsAre("--list", "--table=plain", shop), ElementsAre("--list", "--verbose", shop),
                          ElementsAre("--no-password", "--dbname=dbname='shop'", "--host=h", "--port=5432", "--clean",
                                      "--if-exists", "--single-transaction",
                                      ::testing::StartsWith("--use-list=" + dir + "/.pg_restore-list-"), shop)));
  // Only the sixth call connects to a server, so only it needs the password.
  EXPECT_EQ(calls[5].EnvValue("PGPASSWORD"), kSecret);
  EXPECT_EQ(calls[0].EnvValue("PGPASSWORD"), std::nullopt);  // a listing connects nowhere
  EXPECT_THAT(log_.str(), HasSubstr("Restore shop.dump (pg_restore, Auswahl) …\n"));
  // A missing table is noted and skipped; the tables that were found are restored all the same.
  EXPECT_THAT(log_.str(), HasSubstr("Hinweis: Tabelle \"public.items\" nicht in shop.dump gefunden — übersprungen.\n"));
  EXPECT_THAT(log_.str(), HasSubstr("Hinweis: Tabelle \"plain\" nicht in shop.dump gefunden"));
  EXPECT_THAT(log_.str(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(Entries(dir), ElementsAre("a"));  // the list file is gone

  // Nothing of the choice in the dump: nothing runs but the listings.
  ASSERT_TRUE(fake_->ClearCalls());
  // The table's listing comes back empty, so neither the verbose listing nor a restore follows,
  // and the call still succeeds.
  ASSERT_TRUE(Tools(opts_).RestoreSelective(Context::Background(), dir, {{"shop", {"gone"}}}, log_, pg));
  EXPECT_THAT(ArgsOf(fake_->Calls("pg_restore")), ElementsAre(ElementsAre("--list", "--table=gone", shop)));

  // A failing restore is reported and leaves no list file behind.
  auto failed = Tools(opts_).RestoreSelective(Context::Background(), dir, {{"broken", {"public.orders"}}}, log_, pg);
  // The listing of broken.dump succeeds; the failure comes from the rule for its --dbname, thus
  // from the restore itself.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pg_restore fehlgeschlagen: exit status 1");
  // The list file must be removed on the failing path as well.
  EXPECT_THAT(Entries(dir), ElementsAre("a"));

  // A dump whose listing fails is not restored.
  Rules("pg_restore", {{.ArgsContain = {"--list"}, .Stderr = "pg_restore: error: input file is too short\n", .Exit = 1},
                       {}});
  ASSERT_TRUE(fake_->ClearCalls());
  auto unreadable = Tools(opts_).RestoreSelective(Context::Background(), dir, {{"shop", {"public.orders"}}}, log_, pg);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "pg_restore fehlgeschlagen: exit status 1");
  // One call means that the run ended at the first listing, before a restore could start.
  EXPECT_EQ(fake_->Calls("pg_restore").size(), 1u);
  // The error carries only the exit status; the tool's own explanation is found in the log.
  EXPECT_THAT(log_.str(), HasSubstr("input file is too short"));

  // A dump made from another database than its file name gives, or whose
  // header cannot be read, is restored nowhere.
  ASSERT_TRUE(fake_->ClearCalls());
  // The first content names another database than the file does. The second has the magic letters
  // but ends before any name.
  const struct {
    std::string content, want;
  } refused[] = {{PgArchive("other"), "Dump \"shop.dump\" stammt aus der Datenbank \"other\", die nicht zum "
                                      "Dateinamen passt"},
                 {"PGDMP", "Dump \"shop.dump\": Kopf des pg_dump-Archivs nicht lesbar"}};
  for (const auto& c : refused) {
    ASSERT_TRUE(sys::WriteFile(shop, c.content));
    auto r = Tools(opts_).RestoreSelective(Context::Background(), dir, {{"shop", {"public.orders"}}}, log_, pg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Not even a listing ran, so the header check comes ahead of every pg_restore call.
  EXPECT_TRUE(fake_->Calls().empty());
}

// Bad settings must be refused as a whole: no tool runs, not even for the valid names that stand
// in front of the bad one.
TEST_F(ToolsFakeTest, RefusedBeforeAnythingRuns) {
  // These two tools exist so that a refusal of their cases cannot be put down to a missing
  // program.
  Rules("mysqldump", {{}});
  Rules("pg_dump", {{}});
  std::string dir = tmp_.Join("stage");
  // In the first case "ok" stands before "-x", so a check made name by name during the dump would
  // already have started a run. In the last, "a.b" and "a_b" both become a_b.dump, and the second
  // dump would overwrite the first.
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.Engine = "mysql", .Databases = {"ok", "-x"}}, "ungültiger Name \"-x\" (darf nicht mit '-' beginnen)"},
      {{.Engine = "mysql", .Databases = {"ok"}, .Tables = {{"ok", {"a\tb"}}}},
       "ungültiges Steuerzeichen im Namen \"a\\tb\""},
      {{.Engine = "mongodb", .Databases = {""}}, "leerer Datenbank-/Tabellenname"},
      {{.Engine = "oracle"}, "unbekannte Datenbank-Engine \"oracle\""},
      {{.Engine = "postgres", .Databases = {"a.b", "a_b"}},
       "Datenbanken \"a.b\" und \"a_b\" ergeben denselben Dateinamen \"a_b.dump\""},
  };
  for (const auto& c : cases) {
    auto r = Tools(opts_).Dump(Context::Background(), dir, log_, c.cfg);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // The target folder exists even after a refusal.
    EXPECT_TRUE(sys::IsDirectory(dir));
  }
  // Calls without a tool name covers all the fakes together.
  EXPECT_TRUE(fake_->Calls().empty());
  // Restores check the item's names too.
  auto r = Tools(opts_).Restore(Context::Background(), dir, log_, cases[0].cfg);
  // The folder holds no dump.sql, yet the complaint is about the name, so names are checked before
  // files are searched.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), cases[0].want);

  // Tools that are not there.
  Config pg{.Engine = "postgres"};
  // Without chosen databases the PostgreSQL dump needs pg_dumpall, for which no rule was set;
  // having pg_dump does not help.
  auto no_dumpall = Tools(opts_).Dump(Context::Background(), dir, log_, pg);
  ASSERT_FALSE(no_dumpall);
  EXPECT_EQ(no_dumpall.error().message(), "pg_dumpall nicht gefunden — bitte die PostgreSQL-Client-Tools installieren");
  auto no_mongo = Tools(opts_).Dump(Context::Background(), dir, log_, Mongo());
  ASSERT_FALSE(no_mongo);
  EXPECT_EQ(no_mongo.error().message(), "mongodump nicht gefunden — bitte die Client-Tools der Datenbank installieren");
  // Nothing was logged, because the runners look the program up before they write its command
  // line.
  EXPECT_EQ(log_.str(), "");
}

// A failing tool and a cancelled one must be told apart by the error, and neither may pass for a
// finished dump.
TEST_F(ToolsFakeTest, FailingAndCancelledDumps) {
  // The first rule answers the dump of all databases and breaks off after 100 of 5000 bytes. The
  // second catches the dump of "x" and hangs until it is ended from outside.
  Rules("mysqldump", {{.ArgsContain = {"--all-databases"}, .StdoutBytes = 5000, .FailAfterBytes = 100,
                       .Stderr = "mysqldump: Got error: 1045\n", .Exit = 2},
                      {.Hang = true}});
  std::string dir = tmp_.Join("stage");
  auto failed = Tools(opts_).Dump(Context::Background(), dir, log_, Config{.Engine = "mysql"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mysqldump fehlgeschlagen: exit status 2");
  EXPECT_THAT(log_.str(), HasSubstr("mysqldump: Got error: 1045\n"));
  // The partial file stays behind, so its presence alone does not prove a complete dump.
  EXPECT_EQ(sys::ReadFile(dir + "/dump.sql").value_or("").size(), 100u);

  // Cancelled while the second dump hangs (it has recorded its call).
  auto cc = WithCancel(Context::Background());
  // Calls are not cleared after the failed dump, so the second recorded call is the hanging one.
  // Waiting for it makes sure that the cancel hits a running process and not the time before the
  // start.
  testkit::CancelWhen canceller([&] { return fake_->Calls("mysqldump").size() >= 2; }, [&] { cc.cancel(); });
  auto t0 = std::chrono::steady_clock::now();
  auto cancelled = Tools(opts_).Dump(cc.ctx, dir, log_, Config{.Engine = "mysql", .Databases = {"x"}});
  // A generous bound: it is there to notice a process that ignores the cancel, not to measure
  // speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the hanging dump outlived the cancel";
  ASSERT_FALSE(cancelled);
  // The context's error stays recognisable through the wrapping, and the message names it instead
  // of the status of the ended process.
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled));
  EXPECT_EQ(cancelled.error().message(), "mysqldump fehlgeschlagen: context canceled");
}

// A full restore hands over the dump's root folder, while a selective one narrows the same call
// with --nsInclude.
TEST_F(ToolsFakeTest, MongoRestoreFullAndSelective) {
  Rules("mongorestore", {{.ReadStdin = true}});
  std::string dir = tmp_.Join("restore");
  // The root lies deeper than the restore folder, so it has to be found from the files.
  std::string root = dir + "/tmp/corvid-db-1";
  // Beside two ordinary collections there are files that must not be offered for choice: a
  // metadata file, a system collection and the admin database. One data file is uncompressed.
  for (const char* f : {"shop/orders.bson.gz", "shop/orders.metadata.json.gz", "shop/system.views.bson.gz",
                        "crm/leads.bson", "admin/system.version.bson.gz"}) {
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(root + "/" + f), 0755));
    ASSERT_TRUE(sys::WriteFile(root + "/" + f, "x"));
  }
  // Sorted by database name, crm before shop, with the endings .bson and .bson.gz both removed.
  auto tree = MongoDumpTree(dir);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].Name, "crm");
  EXPECT_THAT(tree[0].Tables, ElementsAre("leads"));
  EXPECT_EQ(tree[1].Name, "shop");
  EXPECT_THAT(tree[1].Tables, ElementsAre("orders"));

  ASSERT_TRUE(Tools(opts_).Restore(Context::Background(), dir, log_, Mongo()));
  auto calls = fake_->Calls("mongorestore");
  ASSERT_EQ(calls.size(), 1u);
  // The root is handed over as a whole, so a full restore includes what the tree leaves out, such
  // as admin.
  EXPECT_THAT(calls[0].Args, ElementsAre("--host=db.local", "--port=27018", "--gzip", "--drop", root,
                                         "--username=admin", "--authenticationDatabase=admin"));
  EXPECT_EQ(calls[0].Stdin, std::string(kSecret) + "\n");
  EXPECT_THAT(log_.str(), HasSubstr("Restore in MongoDB @ db.local (mongorestore) …\n"));

  ASSERT_TRUE(fake_->ClearCalls());
  // An empty list means the whole database, giving "shop.*". "missing" is passed on although the
  // dump lacks it, whereas "gone" is dropped because the dump has no such database.
  Selection sel = {{"shop", {}}, {"crm", {"leads", "missing"}}, {"gone", {}}};
  ASSERT_TRUE(Tools(opts_).RestoreSelective(Context::Background(), dir, sel, log_, Mongo()));
  calls = fake_->Calls("mongorestore");
  // All choices go into one run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Args,
              ElementsAre("--host=db.local", "--port=27018", "--gzip", "--drop", "--nsInclude=crm.leads",
                          "--nsInclude=crm.missing", "--nsInclude=shop.*", "--username=admin",
                          "--authenticationDatabase=admin", root));
  EXPECT_EQ(calls[0].Stdin, std::string(kSecret) + "\n");
  EXPECT_THAT(log_.str(), Not(HasSubstr(kSecret)));

  // With its only database dropped nothing is left to include. mongorestore without --nsInclude
  // would restore everything, so this has to be an error.
  auto nothing = Tools(opts_).RestoreSelective(Context::Background(), dir, {{"gone", {}}}, log_, Mongo());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "keine Auswahl für die Wiederherstellung");
}

// The dump root is taken to be two levels above a data file, as in root/database/collection.bson.
TEST_F(ToolsFakeTest, MongoRestoreRootOutsideTheRestoreFolderIsRefused) {
  Rules("mongorestore", {{}});
  std::string dir = tmp_.Join("restore");
  ASSERT_TRUE(sys::MkdirAll(dir, 0755));
  // The file lies directly in the restore folder, which would make that folder the database and
  // its parent the root.
  ASSERT_TRUE(sys::WriteFile(dir + "/stray.bson", "x"));
  auto r = Tools(opts_).Restore(Context::Background(), dir, log_, Mongo());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("liegt außerhalb des Wiederherstellungsordners"));
  EXPECT_TRUE(fake_->Calls().empty());

  // A folder that does not exist is reported like one without dump files.
  auto empty = Tools(opts_).Restore(Context::Background(), tmp_.Join("none"), log_, Mongo());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "keine MongoDB-Dump-Dateien im Backup gefunden");
}

// Dump files may lie at any depth, since a backup can be unpacked with its former folders.
TEST_F(ToolsFakeTest, RestoresFindTheirFilesAnywhereBelow) {
  Rules("mysql", {{.ReadStdin = true}});
  Rules("pg_restore", {{}});
  Rules("psql", {{.ReadStdin = true}});
  std::string dir = tmp_.Join("restore");
  ASSERT_TRUE(sys::MkdirAll(dir + "/b/deep", 0755));
  ASSERT_TRUE(sys::MkdirAll(dir + "/a", 0755));
  ASSERT_TRUE(sys::WriteFile(dir + "/b/deep/dump.sql", "CREATE DATABASE x;\n"));
  ASSERT_TRUE(sys::WriteFile(dir + "/a/shop.dump", "PGDMP"));
  ASSERT_TRUE(sys::WriteFile(dir + "/b/crm.dump", "PGDMP"));
  Config my{.Engine = "mysql", .Host = "h", .Username = "u", .Password = kSecret};
  // The script is found two levels down and reaches mysql on standard input; the log shows its
  // base name alone.
  ASSERT_TRUE(Tools(opts_).Restore(Context::Background(), dir, log_, my));
  auto calls = fake_->Calls("mysql");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Args, ElementsAre("--host=h", "--port=3306", "--user=u"));
  EXPECT_EQ(calls[0].Stdin, "CREATE DATABASE x;\n");
  EXPECT_EQ(calls[0].EnvValue("MYSQL_PWD"), kSecret);
  EXPECT_THAT(log_.str(), HasSubstr("$ mysql --host=h --port=3306 --user=u < dump.sql\n"));

  // The PostgreSQL dumps: per-database files in walk order, each dropped and
  // made anew.
  ASSERT_TRUE(sys::RemoveAll(dir + "/b/deep"));
  Config pg{.Engine = "postgres", .Host = "h", .Password = kSecret};
  // The only dump.sql went with b/deep, so this restore goes by the .dump files: a/shop.dump
  // first, then b/crm.dump.
  ASSERT_TRUE(Tools(opts_).Restore(Context::Background(), dir, log_, pg));
  // An empty table list restores crm as a whole; "none" has no dump and is passed over without an
  // error.
  ASSERT_TRUE(Tools(opts_).RestoreSelective(Context::Background(), dir, {{"crm", {}}, {"none", {}}}, log_, pg));
  // Three calls are left, two from the full restore and one from the selective one, once the
  // schema reads are filtered out.
  calls = ConnectingCalls(fake_->Calls("pg_restore"));
  const std::string shop = dir + "/a/shop.dump", crm = dir + "/b/crm.dump";
  // With --create, pg_restore connects to postgres only to drop and make the database named in the
  // archive, which it could not do while connected to that database itself.
  EXPECT_THAT(ArgsOf(calls),
              ElementsAre(ElementsAre("--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres", shop,
                                      "--host=h", "--port=5432"),
                          ElementsAre("--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres", crm,
                                      "--host=h", "--port=5432"),
                          ElementsAre("--no-password", "--clean", "--if-exists", "--create", "--dbname=postgres", crm,
                                      "--host=h", "--port=5432")));
  EXPECT_EQ(calls[0].EnvValue("PGPASSWORD"), kSecret);

  // The three messages differ by engine and by the kind of file looked for, and no folder has to
  // exist for them.
  auto missing = Tools(opts_).Restore(Context::Background(), tmp_.Join("empty"), log_, pg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "keine PostgreSQL-Dump-Dateien im Backup gefunden");
  auto missing_sql = Tools(opts_).Restore(Context::Background(), tmp_.Join("empty"), log_, my);
  ASSERT_FALSE(missing_sql);
  EXPECT_EQ(missing_sql.error().message(), "keine dump.sql im Backup gefunden");
}

// A shell that prints something and then hangs must not block a connection test or a listing
// beyond its limit.
TEST_F(ToolsFakeTest, ProbesStopAtTheirTimeLimit) {
  // "half" is output that arrived before the hang; it must not be taken for a finished result.
  for (const char* tool : {"mysql", "psql", "mongosh"}) Rules(tool, {{.Stdout = "half", .Hang = true}});
  opts_.TestLimit = opts_.ListLimit = opts_.TablesLimit = std::chrono::milliseconds(300);
  Tools tools(opts_);
  for (const std::string engine : {"mysql", "postgres", "mongodb"}) {
    Config cfg{.Engine = engine, .Password = kSecret};
    // Three calls of 0.3 seconds each take about 0.9 seconds per engine, far below the bound of
    // 10.
    auto t0 = std::chrono::steady_clock::now();
    auto tested = tools.Test(Context::Background(), cfg);
    auto listed = tools.ListDatabases(Context::Background(), cfg);
    auto tables = tools.ListTables(Context::Background(), "db", cfg);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << engine;
    ASSERT_FALSE(tested) << engine;
    // The deadline wins over the exit status of the ended process, as CaptureFailure asks the
    // context first.
    EXPECT_TRUE(tested.error().Is(ErrDeadlineExceeded)) << engine;
    EXPECT_THAT(tested.error().message(), HasSubstr("Verbindung fehlgeschlagen: context deadline exceeded — "));
    ASSERT_FALSE(listed);
    ASSERT_FALSE(tables);
    // The prefixes are those of the runners: MongoCapture speaks of the connection even for
    // listings, Query of listing.
    const char* prefix = engine == "mongodb" ? "Verbindung fehlgeschlagen: " : "Auflisten fehlgeschlagen: ";
    EXPECT_THAT(listed.error().message(), HasSubstr(prefix)) << engine;
    EXPECT_THAT(tables.error().message(), HasSubstr(prefix)) << engine;
  }
}

// Checks how the printed lines become names and sizes, and how a database name gets into a query
// or an address.
TEST_F(ToolsFakeTest, ListingsThroughTheShells) {
  // The C++ literal stands for two backslashes in the output. The second rule prints one full row,
  // one without numbers, one without a name and one with a bad number.
  Rules("mysql", {{.ArgsContain = {"SHOW DATABASES"},
                   .Stdout = "information_schema\n  shop  \n\nmysql\nperformance_schema\nsys\nback\\\\slash\n"},
                  {.Stdout = "orders\t1200\t65536\nonly\n\t5\t6\nbad\tx\t7\n"}});
  Rules("psql", {{.Stdout = "postgres\nshop\n"}});
  // Ping and collection listing are told apart by their script; whatever else is asked gets the
  // list of databases.
  Rules("mongo", {{.ArgsContain = {"--eval", "db.runCommand({ping:1})"}, .ReadStdin = true},
                  {.ArgsContain = {"--eval", "db.getCollectionNames().forEach(function(c){print(c)})"},
                   .ReadStdin = true, .Stdout = "leads\n\norders\n"},
                  {.ReadStdin = true, .Stdout = "admin\nshop\nlocal\nconfig\n"}});
  Tools tools(opts_);
  Config my{.Engine = "mysql", .Username = "u"};
  auto dbs = tools.ListDatabases(Context::Background(), my);
  ASSERT_TRUE(dbs) << dbs.error().message();
  // Names are trimmed, blank lines and three system schemas dropped, and the doubled backslash is
  // turned back into one; mysql itself stays.
  EXPECT_THAT(*dbs, ElementsAre("shop", "mysql", "back\\slash"));
  auto tables = tools.ListTables(Context::Background(), "it's \"x\"", my);
  ASSERT_TRUE(tables) << tables.error().message();
  // Missing or unreadable numbers count as 0 without losing the row, so "bad" keeps its 7. The row
  // with an empty name is left out.
  EXPECT_EQ(*tables, (std::vector<model::TableInfo>{{"orders", 1200, 65536}, {"only", 0, 0}, {"bad", 0, 7}}));
  auto calls = fake_->Calls("mysql");
  ASSERT_EQ(calls.size(), 2u);
  // The hexadecimal digits are the bytes of it's "x": 69 74 27 73 20 22 78 22. Written this way,
  // no quote in the name can end the SQL string.
  EXPECT_THAT(calls[1].Args[5], HasSubstr("= X'6974277320227822'"));
  EXPECT_THAT(calls[1].Args[5], Not(HasSubstr("it's")));
  EXPECT_EQ(calls[1].Args.back(), "--user=u");

  auto pg = tools.ListDatabases(Context::Background(), Config{.Engine = "postgres"});
  ASSERT_TRUE(pg);
  EXPECT_THAT(*pg, ElementsAre("postgres", "shop"));

  // Without mongosh the old shell is used; the database is the address's path.
  Config mongo = Mongo();
  // Rules exist for mongo but not for mongosh, so the lookup of the newer shell fails and the
  // older one takes over.
  EXPECT_TRUE(tools.Test(Context::Background(), mongo));
  auto mdbs = tools.ListDatabases(Context::Background(), mongo);
  ASSERT_TRUE(mdbs);
  // admin, local and config are left out of the listing.
  EXPECT_THAT(*mdbs, ElementsAre("shop"));
  auto colls = tools.ListTables(Context::Background(), "we'ird/db", mongo);
  ASSERT_TRUE(colls);
  // The shell prints names alone, so both numbers stay 0; the blank line between them is skipped.
  EXPECT_EQ(*colls, (std::vector<model::TableInfo>{{"leads", 0, 0}, {"orders", 0, 0}}));
  auto mcalls = fake_->Calls("mongo");
  // One call each from Test, ListDatabases and ListTables, in that order.
  ASSERT_EQ(mcalls.size(), 3u);
  EXPECT_THAT(mcalls[0].Args, ElementsAre("mongodb://db.local:27018", "--quiet", "--eval", "db.runCommand({ping:1})",
                                          "--username=admin", "--authenticationDatabase=admin"));
  // The quote becomes %27 and the slash %2F; a bare slash would split the name within the address.
  EXPECT_EQ(mcalls[2].Args[0], "mongodb://db.local:27018/we%27ird%2Fdb");
  for (const auto& c : mcalls) EXPECT_EQ(c.Stdin, std::string(kSecret) + "\n");

  auto blank = tools.ListTables(Context::Background(), "  ", my);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "keine Datenbank angegeben");
  auto dash = tools.ListTables(Context::Background(), "-x", my);
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().message(), "ungültiger Name \"-x\" (darf nicht mit '-' beginnen)");
  // Still the two calls from above, so neither the blank nor the dashed name reached mysql.
  EXPECT_EQ(fake_->Calls("mysql").size(), 2u);
}

// The MongoDB host is part of a connection URI: a host that would add a
// login, a database or options to it is refused before any shell starts; an
// IPv6 address gets its brackets.
TEST_F(ToolsFakeTest, MongoHostCannotRewriteTheConnectionAddress) {
  Rules("mongo", {{.Stdout = "shop\n"}});
  Tools tools(opts_);
  // The refused hosts would bring in a login ("@"), a port, path and options, a second server
  // (","), an option or a blank. "::1" gains brackets, while "[fe80::1]" has them already and must
  // not get a second pair.
  const struct {
    std::string host;
    std::string address;  // empty: refused
  } cases[] = {
      {"db.local", "mongodb://db.local:27018"},
      {"10.0.0.5", "mongodb://10.0.0.5:27018"},
      {"::1", "mongodb://[::1]:27018"},
      {"[fe80::1]", "mongodb://[fe80::1]:27018"},
      {"evil@db.local", ""},
      {"db.local:1/admin?authSource=x&tls=false", ""},
      {"a,b", ""},
      {"-x", ""},
      {"db local", ""},
  };
  for (const auto& c : cases) {
    Config cfg = Mongo();
    cfg.Host = c.host;
    // Cleared for every host, so the counts below belong to this host alone.
    ASSERT_TRUE(fake_->ClearCalls());
    auto listed = tools.ListDatabases(Context::Background(), cfg);
    auto calls = fake_->Calls("mongo");
    if (c.address.empty()) {
      ASSERT_FALSE(listed) << c.host;
      EXPECT_THAT(listed.error().message(), HasSubstr("ungültiger MongoDB-Host")) << c.host;
      EXPECT_TRUE(calls.empty()) << c.host;
    } else {
      ASSERT_TRUE(listed) << c.host << ": " << listed.error().message();
      ASSERT_EQ(calls.size(), 1u) << c.host;
      // The address is the first argument, and comparing it whole shows that nothing was added to
      // it.
      EXPECT_EQ(calls[0].Args[0], c.address);
    }
  }
}

// A user name reaches every tool glued to its option, so one that looks like
// an option ("--eval=..." would be a second script for the MongoDB shell)
// stays a name.
TEST_F(ToolsFakeTest, UserNameStaysTheValueOfItsOption) {
  // Every tool that one of the five operations may start needs a rule, or the run would end with a
  // missing program.
  for (const char* tool : {"mysql", "mysqldump", "psql", "pg_dump", "pg_restore", "mongosh", "mongodump",
                           "mongorestore"}) {
    Rules(tool, {{}});
  }
  const std::string user = "--eval=db.dropDatabase()";
  const std::string stage = tmp_.Join("stage"), restore = tmp_.Join("restore");
  // One restore folder per engine, so that no engine comes upon another's dump files.
  ASSERT_TRUE(sys::MkdirAll(restore + "/my", 0755));
  ASSERT_TRUE(sys::MkdirAll(restore + "/pg", 0755));
  ASSERT_TRUE(sys::MkdirAll(restore + "/mongo/root/shop", 0755));
  ASSERT_TRUE(sys::WriteFile(restore + "/my/dump.sql", "SELECT 1;\n"));
  ASSERT_TRUE(sys::WriteFile(restore + "/pg/shop.dump", "PGDMP"));
  // root/shop/c.bson keeps the dump root inside the restore folder, as the MongoDB restore
  // demands.
  ASSERT_TRUE(sys::WriteFile(restore + "/mongo/root/shop/c.bson", "x"));
  Tools tools(opts_);
  const struct {
    std::string engine, restore_dir, option;
  } engines[] = {{"mysql", restore + "/my", "--user="},
                 {"postgres", restore + "/pg", "--username="},
                 {"mongodb", restore + "/mongo", "--username="}};
  // Each engine goes through all five operations, because each builds its own argument list.
  for (const auto& e : engines) {
    Config cfg{.Engine = e.engine, .Username = user, .Password = kSecret, .Databases = {"shop"}};
    EXPECT_TRUE(tools.Test(Context::Background(), cfg)) << e.engine;
    EXPECT_TRUE(tools.ListDatabases(Context::Background(), cfg)) << e.engine;
    EXPECT_TRUE(tools.ListTables(Context::Background(), "shop", cfg)) << e.engine;
    EXPECT_TRUE(tools.Dump(Context::Background(), stage, log_, cfg)) << e.engine << log_.str();
    EXPECT_TRUE(tools.Restore(Context::Background(), e.restore_dir, log_, cfg)) << e.engine << log_.str();
    auto calls = ConnectingCalls(fake_->Calls());
    // One connecting call per operation: test, two listings, dump and restore.
    EXPECT_EQ(calls.size(), 5u) << e.engine;
    for (const auto& c : calls) {
      EXPECT_THAT(c.Args, Contains(e.option + user)) << c.Tool;
      // The name may appear nowhere but in that one argument, so an extra copy standing alone as
      // an option would fail here.
      for (const auto& a : c.Args) {
        if (a.find(user) != std::string::npos) {
          EXPECT_EQ(a, e.option + user) << c.Tool;
        }
      }
    }
    // Without this the count of five would fail for the next engine.
    ASSERT_TRUE(fake_->ClearCalls());
  }
}

// The dump programs write their files themselves and the restore programs
// read them themselves: the file, not a pipe through the agent, is their
// standard output or input.
TEST_F(ToolsFakeTest, ToolsAreHandedTheDumpFilesThemselves) {
  Rules("mysqldump", {{.Stdout = "-- dump\n"}});
  Rules("pg_dump", {{.Stdout = "PGDMP"}});
  Rules("pg_dumpall", {{.Stdout = "-- all\n"}});
  Rules("mysql", {{.ReadStdin = true}});
  Rules("psql", {{.ReadStdin = true}});
  const std::string dir = tmp_.Join("stage");
  Tools tools(opts_);
  // The folder is reused throughout, and later steps build on the files that earlier ones left in
  // it.
  ASSERT_TRUE(tools.Dump(Context::Background(), dir, log_, Config{.Engine = "mysql"}));
  // Two runs, "a" whole and "b" by table; with the full dump before it this makes three mysqldump
  // calls.
  Config sections{.Engine = "mysql", .Databases = {"a", "b"}, .Tables = {{"b", {"t"}}}};
  ASSERT_TRUE(tools.Dump(Context::Background(), dir, log_, sections));
  ASSERT_TRUE(tools.Dump(Context::Background(), dir, log_, Config{.Engine = "postgres", .Databases = {"shop"}}));
  // Collects where each fake found its standard output leading: the path of the file itself if it
  // was handed over directly.
  auto targets = [](const std::vector<testkit::FakeCmdCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.StdoutTarget);
    return out;
  };
  EXPECT_THAT(targets(fake_->Calls("mysqldump")), ElementsAre(dir + "/dump.sql", dir + "/dump.sql", dir + "/dump.sql"));
  EXPECT_THAT(targets(fake_->Calls("pg_dump")), ElementsAre(dir + "/shop.dump"));
  // Only two "-- dump" lines are left of three runs: the second Dump began the file anew, and its
  // own second run wrote on behind the first.
  EXPECT_EQ(sys::ReadFile(dir + "/dump.sql").value_or(""),
            "-- dump\n\n-- Corvid: Datenbank b (Tabellen-Auswahl)\nCREATE DATABASE IF NOT EXISTS `b`;\nUSE `b`;\n"
            "-- dump\n");
  // Leaves dump.sql as the only PostgreSQL dump in the folder for the restore further down.
  ASSERT_TRUE(sys::RemoveAll(dir + "/shop.dump"));
  // Overwrites the MySQL script with "-- all", which is why the mysql restore below reads that
  // text.
  ASSERT_TRUE(tools.Dump(Context::Background(), dir, log_, Config{.Engine = "postgres"}));
  EXPECT_THAT(targets(fake_->Calls("pg_dumpall")), ElementsAre(dir + "/dump.sql"));

  ASSERT_TRUE(tools.Restore(Context::Background(), dir, log_, Config{.Engine = "mysql"}));
  ASSERT_TRUE(tools.RestoreSelective(Context::Background(), dir, {{"x", {}}}, log_, Config{.Engine = "mysql"}));
  ASSERT_TRUE(tools.Restore(Context::Background(), dir, log_, Config{.Engine = "postgres"}));
  auto calls = fake_->Calls("mysql");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].StdinTarget, dir + "/dump.sql");
  EXPECT_EQ(calls[0].Stdin, "-- all\n");
  // A selective restore feeds mysql a reduced script, which is a file of its own beside dump.sql
  // and is handed over directly as well.
  EXPECT_EQ(calls[1].StdinTarget, dir + "/dump.selective.sql");
  calls = fake_->Calls("psql");
  // A plain script goes to psql, not to pg_restore, which reads archives.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].StdinTarget, dir + "/dump.sql");
}

// Names from settings, servers and backups (users, hosts, dump files,
// selected names) that hold line breaks are shown escaped: no log line can
// be forged through them.
TEST_F(ToolsFakeTest, NamesCannotForgeLogLines) {
  for (const char* tool : {"mysqldump", "mysql", "pg_restore", "mongorestore"}) Rules(tool, {{}});
  const std::string dir = tmp_.Join("restore");
  ASSERT_TRUE(sys::MkdirAll(dir + "/pg", 0755));
  ASSERT_TRUE(sys::MkdirAll(dir + "/mongo/root/shop", 0755));
  ASSERT_TRUE(sys::WriteFile(dir + "/dump.sql", "SELECT 1;\n"));
  // The line break is in the file name itself, as a backup from elsewhere could bring it along.
  ASSERT_TRUE(sys::WriteFile(dir + "/pg/x\nFORGED.dump", "PGDMP"));
  ASSERT_TRUE(sys::WriteFile(dir + "/mongo/root/shop/c.bson", "x"));
  Tools tools(opts_);
  Config my{.Engine = "mysql", .Host = "h\nFORGED", .Username = "u\r\nFORGED", .Databases = {"shop"}};
  // The steps below put the names on two ways into the log: the command lines written by Runner
  // and the notices written around a restore.
  ASSERT_TRUE(tools.Dump(Context::Background(), tmp_.Join("stage"), log_, my));
  ASSERT_TRUE(tools.Restore(Context::Background(), dir, log_, my));
  ASSERT_TRUE(tools.RestoreSelective(Context::Background(), dir, {{"shop", {}}}, log_, my));
  ASSERT_TRUE(tools.Restore(Context::Background(), dir + "/pg", log_, Config{.Engine = "postgres"}));
  ASSERT_TRUE(tools.RestoreSelective(Context::Background(), dir + "/mongo", {{"shop", {"c\nFORGED"}}}, log_,
                                     Config{.Engine = "mongodb", .Host = "m\nFORGED"}));
  const std::string log = log_.str();
  // The whole argument is quoted and its line break shown as a backslash and n, while the plain
  // argument beside it stays unquoted.
  EXPECT_THAT(log, HasSubstr(" \"--host=h\\nFORGED\" --port=3306 "));
  EXPECT_THAT(log, HasSubstr(" \"--user=u\\r\\nFORGED\" --databases shop\n"));
  EXPECT_THAT(log, HasSubstr("Restore in MySQL/MariaDB @ \"h\\nFORGED\" …\n"));
  EXPECT_THAT(log, HasSubstr("Restore ausgewählter Tabellen in MySQL/MariaDB @ \"h\\nFORGED\" …\n"));
  EXPECT_THAT(log, HasSubstr("Restore \"x\\nFORGED.dump\" (pg_restore) …\n"));
  EXPECT_THAT(log, HasSubstr(" \"" + dir + "/pg/x\\nFORGED.dump\" "));
  EXPECT_THAT(log, HasSubstr("Restore ausgewählter Collections in MongoDB @ \"m\\nFORGED\" …\n"));
  // A collection name from the selection takes the same way as one from the settings.
  EXPECT_THAT(log, HasSubstr(" \"--nsInclude=shop.c\\nFORGED\" "));
  EXPECT_THAT(log, Not(HasSubstr("\r")));
  // Looks for a real line feed ahead of the word. The escaped form has the letter n there and does
  // not match, so a hit would mean that a name had begun a log line of its own.
  EXPECT_THAT(log, Not(HasSubstr("\nFORGED")));
}

}  // namespace
}  // namespace corvid::database
