// Dumps, listings and restores against a real MariaDB server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "sys/files.h"
#include "testing/dbpeers/fixture.h"
#include "testing/env.h"

namespace corvid::database {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MariaDbTest : public testkit::DbPeerTest<testkit::MariaDbPeer> {
 protected:
  MariaDbTest() : DbPeerTest("mysql") {}

  // The base class is constructed first, so tmp_ already exists when its path is read here.
  testkit::ScopedEnv home_{"HOME", tmp_.path()};  // no option files of the user
};

// Follows one mixed selection through dump, selective restore and full restore, so that both kinds
// of section, with and without a table list, end up in the same dump.sql.
TEST_F(MariaDbTest, TableSelectionDumpAndSelectiveRestoreOfOneTable) {
  Sql("DROP DATABASE IF EXISTS shop; DROP DATABASE IF EXISTS crm;"
      "CREATE DATABASE shop; CREATE DATABASE crm;"
      "CREATE TABLE shop.orders (id INT PRIMARY KEY, item VARCHAR(20));"
      "CREATE TABLE shop.customers (id INT PRIMARY KEY, name VARCHAR(20));"
      "CREATE TABLE shop.audit (id INT PRIMARY KEY);"
      "INSERT INTO shop.orders VALUES (1,'apfel'),(2,'birne');"
      "INSERT INTO shop.customers VALUES (1,'anna');"
      "CREATE TABLE crm.leads (id INT PRIMARY KEY, who VARCHAR(20));"
      "INSERT INTO crm.leads VALUES (7,'bob');");
  Config cfg = Conn();
  cfg.Databases = {"crm", "shop"};
  // crm has no entry and is dumped whole, while shop is limited to two of its three tables; audit
  // exists only to be left out.
  cfg.Tables = {{"shop", {"orders", "customers"}}};
  std::string dir = tmp_.Join("stage");
  auto dumped = Dump(Context::Background(), dir, log_, cfg);
  ASSERT_TRUE(dumped) << dumped.error().message() << "\n" << log_.str();
  // The command line is logged with the user name, but the password must not show up in it or in
  // the tools' messages.
  EXPECT_THAT(log_.str(), HasSubstr("--user=corvid"));
  EXPECT_THAT(log_.str(), Not(HasSubstr(peer_->login().Password)));
  // A missing file becomes an empty text and fails the expectations below instead of ending the
  // test with a bad access.
  std::string dump = sys::ReadFile(dir + "/dump.sql").value_or("");
  EXPECT_THAT(dump, HasSubstr("-- Corvid: Datenbank shop (Tabellen-Auswahl)\nCREATE DATABASE IF NOT EXISTS `shop`;"));
  EXPECT_THAT(dump, Not(HasSubstr("`audit`")));

  // Lose a table and a row elsewhere; bring back only the table.
  Sql("DROP TABLE shop.orders; DELETE FROM shop.customers; DELETE FROM crm.leads;");
  // customers and crm.leads are in the dump too, so the zero counts below show that the filter
  // held their rows back.
  auto restored = RestoreSelective(Context::Background(), dir, {{"shop", {"orders"}}}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT id, item FROM shop.orders ORDER BY id"), "1\tapfel\n2\tbirne\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM shop.customers"), "0\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM crm.leads"), "0\n");
  EXPECT_THAT(log_.str(), HasSubstr("Restore ausgewählter Tabellen in MySQL/MariaDB @ 127.0.0.1 …\n"));

  // The full restore brings back everything that was dumped.
  auto full = Restore(Context::Background(), dir, log_, cfg);
  // orders exists again by now; this works because mysqldump by default writes a DROP TABLE IF
  // EXISTS before each CREATE TABLE.
  ASSERT_TRUE(full) << full.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT name FROM shop.customers"), "anna\n");
  EXPECT_EQ(Sql("SELECT who FROM crm.leads"), "bob\n");
}

// Takes a name with a back-quote, both kinds of quotes and spaces through listing, dump and
// restore. In SQL text the back-quote has to be doubled, while the API takes and returns the plain
// name.
TEST_F(MariaDbTest, DatabaseNamedWithQuotesAndBackticksSurvives) {
  const std::string name = "we`ird 'db\" x";
  Sql("DROP DATABASE IF EXISTS `we``ird 'db\" x`; CREATE DATABASE `we``ird 'db\" x`;"
      "CREATE TABLE `we``ird 'db\" x`.`t``1` (v INT); INSERT INTO `we``ird 'db\" x`.`t``1` VALUES (42);"
      "CREATE TABLE `we``ird 'db\" x`.other (v INT); INSERT INTO `we``ird 'db\" x`.other VALUES (5);");
  Config cfg = Conn();
  auto dbs = ListDatabases(Context::Background(), cfg);
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_THAT(*dbs, Contains(name));
  auto tables = ListTables(Context::Background(), name, cfg);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].Name, "other");
  EXPECT_EQ((*tables)[1].Name, "t`1");

  cfg.Databases = {name};
  // Only one of the two tables is dumped, so "other" must be missing after the restore.
  cfg.Tables = {{name, {"t`1"}}};
  std::string dir = tmp_.Join("stage");
  ASSERT_TRUE(Dump(Context::Background(), dir, log_, cfg)) << log_.str();
  // With the whole database gone, the restore depends on the CREATE DATABASE line that Dump
  // writes. It stands before the first USE line, where the filter is still copying.
  Sql("DROP DATABASE `we``ird 'db\" x`");
  auto restored = RestoreSelective(Context::Background(), dir, {{name, {"t`1"}}}, log_, cfg);
  ASSERT_TRUE(restored) << restored.error().message() << "\n" << log_.str();
  EXPECT_EQ(Sql("SELECT v FROM `we``ird 'db\" x`.`t``1`"), "42\n");
  EXPECT_EQ(Sql("SHOW TABLES FROM `we``ird 'db\" x`"), "t`1\n");
}

TEST_F(MariaDbTest, ProbingAndListing) {
  // IF NOT EXISTS and REPLACE let these statements run again on a server that still holds the
  // data.
  Sql("CREATE DATABASE IF NOT EXISTS listing; CREATE TABLE IF NOT EXISTS listing.big (id INT PRIMARY KEY);"
      "REPLACE INTO listing.big VALUES (1),(2),(3);");
  Config cfg = Conn();
  // The qualifier is needed: inside a test body plain Test names the GoogleTest base class.
  EXPECT_TRUE(database::Test(Context::Background(), cfg));
  auto dbs = ListDatabases(Context::Background(), cfg);
  ASSERT_TRUE(dbs) << dbs.error().message();
  // The "mysql" database counts as an ordinary one and stays listed, unlike the three hidden ones
  // below.
  EXPECT_THAT(*dbs, Contains("mysql"));
  EXPECT_THAT(*dbs, Contains("listing"));
  for (const char* hidden : {"information_schema", "performance_schema", "sys"}) EXPECT_THAT(*dbs, Not(Contains(hidden)));

  auto tables = ListTables(Context::Background(), "listing", cfg);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].Name, "big");
  // The size is an estimate by the server, so only its being above zero can be relied on.
  EXPECT_GT((*tables)[0].Bytes, 0);

  Config wrong = cfg;
  // Only the password differs from the working configuration, so the refusal can come from nothing
  // else.
  wrong.Password = "falsch";
  auto refused = database::Test(Context::Background(), wrong);
  ASSERT_FALSE(refused);
  // The message joins a fixed German prefix, the client's exit status and its own error text.
  // ListDatabases reports the same refusal under a different prefix.
  EXPECT_THAT(refused.error().message(), HasSubstr("Verbindung fehlgeschlagen: exit status 1 — "));
  EXPECT_THAT(refused.error().message(), HasSubstr("Access denied"));
  auto not_listed = ListDatabases(Context::Background(), wrong);
  ASSERT_FALSE(not_listed);
  EXPECT_THAT(not_listed.error().message(), HasSubstr("Auflisten fehlgeschlagen: exit status 1 — "));
}

}  // namespace
}  // namespace corvid::database
