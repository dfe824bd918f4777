// Dumps, listings and restores against a real PostgreSQL server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "database/database.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/dbpeers/fixture.h"
#include "testing/env.h"

namespace corvid::database {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class PostgresTest : public testkit::DbPeerTest<testkit::PostgresPeer> {
 protected:
  PostgresTest() : DbPeerTest("postgres") {}

  // Nothing of the caller's environment may pick the server or the login.
  testkit::ScopedEnv env_[6] = {{"PGHOST", std::nullopt},     {"PGPORT", std::nullopt},
                                {"PGUSER", std::nullopt},     {"PGDATABASE", std::nullopt},
                                {"PGPASSWORD", std::nullopt}, {"PGSERVICE", std::nullopt}};
};

TEST_F(PostgresTest, PerDatabaseDumpsAndSelectiveRestoreOfAnExistingTable) {
  Sql("DROP DATABASE IF EXISTS shop");
  Sql("DROP DATABASE IF EXISTS crm");
  Sql("CREATE DATABASE shop");
  Sql("CREATE DATABASE crm");
  Sql("CREATE TABLE customers (id int PRIMARY KEY, name text);"
      "CREATE TABLE orders (id serial PRIMARY KEY, item text NOT NULL DEFAULT 'nix', cust int REFERENCES customers);"
      "CREATE INDEX orders_item_idx ON orders (item);"
      "INSERT INTO customers VALUES (1, 'anna');"
      "INSERT INTO orders (item, cust) VALUES ('apfel', 1), ('birne', 1);",
      "shop");
  Sql("CREATE TABLE leads (who text); INSERT INTO leads VALUES ('bob');", "crm");
  Config cfg = Conn();
  cfg.Databases = {"shop", "crm"};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  EXPECT_TRUE(sys::PathExists(dir + "/shop.dump"));
  EXPECT_TRUE(sys::PathExists(dir + "/crm.dump"));
  EXPECT_THAT(log_.str(), Not(HasSubstr(peer_->login().Password)));

  // The rows of the dump, and the key, foreign key, defaults, index and owned
  // sequence of the table: the next order without an id gets the next number.
  auto expect_orders_whole = [&](const char* when, const char* next) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Sql("SELECT id, item, cust FROM orders ORDER BY id", "shop"), "1|apfel|1\n2|birne|1\n");
    EXPECT_EQ(Sql("SELECT (SELECT string_agg(conname || ' ' || contype::text, ', ' ORDER BY conname) FROM pg_constraint"
                  "        WHERE conrelid = 'orders'::regclass),"
                  "       (SELECT string_agg(indexname, ', ' ORDER BY indexname) FROM pg_indexes"
                  "        WHERE tablename = 'orders'),"
                  "       pg_get_serial_sequence('orders', 'id')",
                  "shop"),
              "orders_cust_fkey f, orders_pkey p|orders_item_idx, orders_pkey|public.orders_id_seq\n");
    EXPECT_EQ(Sql("INSERT INTO orders (cust) VALUES (1) RETURNING id, item", "shop"), std::string(next) + "|nix\n");
  };
  const Selection orders = {{"shop", {"public.orders"}}};

  // The table still exists, with other rows: the restore replaces it.
  Sql("DELETE FROM orders; INSERT INTO orders (id, item) VALUES (7, 'fremd'); UPDATE customers SET name = 'neu';",
      "shop");
  auto restored = RestoreSelective(Context::Background(), dir, orders, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  expect_orders_whole("over the existing table", "3");
  EXPECT_EQ(Sql("SELECT name FROM customers", "shop"), "neu\n");  // not chosen, not touched
  EXPECT_THAT(log_.str(), HasSubstr("Restore shop.dump (pg_restore, Auswahl) …\n"));

  // The table was dropped: it comes back whole.
  Sql("DROP TABLE orders", "shop");
  restored = RestoreSelective(Context::Background(), dir, orders, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  expect_orders_whole("after the table was dropped", "3");

  // A table that another one points at: the foreign key is set again.
  restored = RestoreSelective(Context::Background(), dir, {{"shop", {"public.customers"}}}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT name FROM customers", "shop"), "anna\n");
  EXPECT_EQ(Sql("SELECT conname FROM pg_constraint WHERE contype = 'f'", "shop"), "orders_cust_fkey\n");

  // A view on the table stops the restore; it fails as a whole and leaves
  // the table as it was, rows, key and index included.
  Sql("CREATE VIEW recent AS SELECT * FROM orders; DELETE FROM orders WHERE id = 3;", "shop");
  auto blocked = RestoreSelective(Context::Background(), dir, orders, log_, cfg);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("pg_restore fehlgeschlagen"));
  EXPECT_THAT(log_.str(), HasSubstr("view public.recent depends on table public.orders"));
  Sql("DROP VIEW recent", "shop");
  expect_orders_whole("after a refused restore", "4");
  // No list file is left behind, only the two dumps.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);

  // A whole database restore drops and makes it anew from its dump.
  Sql("DROP DATABASE crm");
  auto whole = RestoreSelective(Context::Background(), dir, {{"crm", {}}}, log_, cfg);
  ASSERT_TRUE(whole) << whole.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT who FROM leads", "crm"), "bob\n");
}

TEST_F(PostgresTest, WholeServerDumpAndRestore) {
  Sql("DROP DATABASE IF EXISTS everything");
  Sql("CREATE DATABASE everything");
  Sql("CREATE TABLE t (v int); INSERT INTO t VALUES (5);", "everything");
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, Conn());
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  EXPECT_THAT(log_.str(), HasSubstr("$ pg_dumpall --no-password --host=127.0.0.1"));
  Sql("DROP DATABASE everything");
  // A table choice cannot apply to a whole-server dump: all of it is loaded.
  auto restored = RestoreSelective(Context::Background(), dir, {{"everything", {"public.t"}}}, log_, Conn());
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_THAT(log_.str(), HasSubstr("Hinweis: PostgreSQL-Gesamt-Dump — Tabellenauswahl nicht möglich"));
  EXPECT_EQ(Sql("SELECT v FROM t", "everything"), "5\n");
}

TEST_F(PostgresTest, DatabaseNameWithConnectionSettingsStaysAName) {
  // Read as a connection string, this name would send the login to another host.
  const std::string name = "x host=127.0.0.2 port=1";
  Sql("DROP DATABASE IF EXISTS \"x host=127.0.0.2 port=1\"");
  Sql("CREATE DATABASE \"x host=127.0.0.2 port=1\"");
  Sql("CREATE TABLE kept (v int); INSERT INTO kept VALUES (1), (2);", name);
  Config cfg = Conn();
  auto tables = ListTables(Context::Background(), name, cfg);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].Name, "public.kept");

  cfg.Databases = {name};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  ASSERT_TRUE(sys::PathExists(dir + "/x_host_127_0_0_2_port_1.dump"));
  Sql("DROP DATABASE \"x host=127.0.0.2 port=1\"");
  auto restored = Restore(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT count(*) FROM kept", name), "2\n");
}

// The dump file carries the sanitized name (we_ird.dump); chosen tables go
// back into the database the dump was made from, never into a database
// that happens to have the file's name.
TEST_F(PostgresTest, ChosenTablesGoBackIntoTheDatabaseOfTheDump) {
  for (const char* db : {"\"we'ird\"", "we_ird"}) {
    Sql(std::string("DROP DATABASE IF EXISTS ") + db);
    Sql(std::string("CREATE DATABASE ") + db);
  }
  Sql("CREATE TABLE t (v text); INSERT INTO t VALUES ('echt');", "we'ird");
  Sql("CREATE TABLE t (v text); INSERT INTO t VALUES ('andere');", "we_ird");
  Config cfg = Conn();
  cfg.Databases = {"we'ird"};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  ASSERT_TRUE(sys::PathExists(dir + "/we_ird.dump"));

  Sql("UPDATE t SET v = 'geändert'", "we'ird");
  auto restored = RestoreSelective(Context::Background(), dir, {{"we_ird", {"public.t"}}}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT v FROM t", "we'ird"), "echt\n");
  EXPECT_EQ(Sql("SELECT v FROM t", "we_ird"), "andere\n");
}

// A dump of chosen tables holds no CREATE SCHEMA: restored whole (the
// database gone, or only its table), its tables outside "public" come back
// into their schemas, and the database's other tables stay.
TEST_F(PostgresTest, AWholeRestoreOfChosenTablesMakesTheirSchemas) {
  Sql("DROP DATABASE IF EXISTS lager");
  Sql("CREATE DATABASE lager");
  Sql("CREATE SCHEMA \"Waren haus\"; CREATE TABLE \"Waren haus\".kisten (n int PRIMARY KEY);"
      "INSERT INTO \"Waren haus\".kisten VALUES (1), (2); CREATE TABLE public.rest (v text);"
      "INSERT INTO rest VALUES ('bleibt');",
      "lager");
  Config cfg = Conn();
  cfg.Databases = {"lager"};
  cfg.Tables = {{"lager", {"Waren haus.kisten"}}};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();

  Sql("DROP TABLE \"Waren haus\".kisten", "lager");
  for (const Selection& sel : {Selection{}, Selection{{"lager", {}}}}) {
    auto restored = RestoreSelective(Context::Background(), dir, sel, log_, cfg);
    ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
    EXPECT_EQ(Sql("SELECT n FROM \"Waren haus\".kisten ORDER BY n", "lager"), "1\n2\n");
    EXPECT_EQ(Sql("SELECT v FROM rest", "lager"), "bleibt\n");
  }
  Sql("DROP DATABASE lager");
  auto restored = RestoreSelective(Context::Background(), dir, {}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT n FROM \"Waren haus\".kisten ORDER BY n", "lager"), "1\n2\n");
  Sql("DROP DATABASE lager");
}

// Listed table names are taken literally when dumping and restoring: case,
// dots inside schema and table names, "*" and double quotes.
TEST_F(PostgresTest, EveryListedTableCanBeChosen) {
  Sql("DROP DATABASE IF EXISTS pat");
  Sql("CREATE DATABASE pat");
  Sql("CREATE TABLE \"Mixed\" (v int); CREATE TABLE mixed (v int); CREATE TABLE \"a.b\" (v int);"
      "CREATE TABLE \"st*r\"\"q\" (v int); CREATE TABLE \"stXr\"\"q\" (v int);"
      "CREATE SCHEMA \"my.s\"; CREATE TABLE \"my.s\".t (v int);"
      "INSERT INTO \"Mixed\" VALUES (1); INSERT INTO \"my.s\".t VALUES (2); INSERT INTO \"a.b\" VALUES (3);",
      "pat");
  Config cfg = Conn();
  auto names = [&] {
    std::vector<std::string> out;
    auto tables = ListTables(Context::Background(), "pat", cfg);
    EXPECT_TRUE(tables) << tables.error().message();
    for (const auto& t : tables.value_or(std::vector<model::TableInfo>{})) out.push_back(t.Name);
    return out;
  };
  const std::vector<std::string> chosen = {"my.s.t", "public.Mixed", "public.a.b", "public.st*r\"q"};
  for (const auto& name : chosen) EXPECT_THAT(names(), Contains(name));

  cfg.Databases = {"pat"};
  cfg.Tables = {{"pat", chosen}};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  // The dump holds the rows of exactly the chosen tables.
  auto cmd = sys::ToolCommand("pg_restore", {"--list", dir + "/pat.dump"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto listing = sys::RunCapture(Context::Background(), *cmd);
  ASSERT_TRUE(listing && listing->status.ok()) << (listing ? listing->err : listing.error().message());
  std::vector<std::string> data;
  for (const auto& line : base::Split(listing->out, "\n")) {
    size_t at = line.find(" TABLE DATA ");
    if (at != std::string::npos) data.push_back(line.substr(at + 12, line.rfind(' ') - at - 12));
  }
  EXPECT_THAT(data, UnorderedElementsAre("my.s t", "public Mixed", "public a.b", "public st*r\"q"));

  // Each comes back by its listed name.
  Sql("UPDATE \"Mixed\" SET v = 10; UPDATE \"my.s\".t SET v = 20; UPDATE \"a.b\" SET v = 30;", "pat");
  auto restored =
      RestoreSelective(Context::Background(), dir, {{"pat", {"public.Mixed", "my.s.t", "public.a.b"}}}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_THAT(log_.str(), Not(HasSubstr("nicht in pat.dump gefunden")));
  EXPECT_EQ(Sql("SELECT (SELECT v FROM \"Mixed\"), (SELECT v FROM \"my.s\".t), (SELECT v FROM \"a.b\")", "pat"),
            "1|2|3\n");
}

TEST_F(PostgresTest, ProbingAndListing) {
  Sql("DROP DATABASE IF EXISTS listing");
  Sql("CREATE DATABASE listing");
  Sql("CREATE TABLE b (v int); CREATE TABLE a (v int); INSERT INTO a SELECT generate_series(1, 100); ANALYZE a;",
      "listing");
  Config cfg = Conn();
  auto ok = database::Test(Context::Background(), cfg);
  EXPECT_TRUE(ok) << ok.error().message();
  auto dbs = ListDatabases(Context::Background(), cfg);
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_THAT(*dbs, Contains("postgres"));
  EXPECT_THAT(*dbs, Contains("listing"));
  EXPECT_THAT(*dbs, Not(Contains("template0")));
  EXPECT_THAT(*dbs, Not(Contains("template1")));

  auto tables = ListTables(Context::Background(), "listing", cfg);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].Name, "public.a");
  EXPECT_EQ((*tables)[0].Rows, 100);
  EXPECT_GT((*tables)[0].Bytes, 0);
  EXPECT_EQ((*tables)[1].Name, "public.b");

  Config wrong = cfg;
  wrong.Password = "falsch";
  auto refused = database::Test(Context::Background(), wrong);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Verbindung fehlgeschlagen: exit status 2 — "));
  EXPECT_THAT(refused.error().message(), HasSubstr("password authentication failed"));
}

}  // namespace
}  // namespace corvid::database
