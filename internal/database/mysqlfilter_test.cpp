/*
 * Runs WriteFilteredMySQLDump on a small hand-written dump, without a server. Most tests go
 * through the fixture's helper, which writes the text to a temporary file, filters it and returns
 * the output; the test for overlong lines calls the function itself because it needs the error.
 * The sample holds both forms of database header, names with doubled back-quotes, one line ending
 * in a carriage return and a last line without a line feed, and the expected texts depend on these
 * details.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "database/database.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/tempdir.h"

namespace corvid::database {
namespace {

// Two databases as mysqldump --databases writes them, then a table
// selection section as Dump writes it.
constexpr std::string_view kDump =
    "-- MariaDB dump\r\n"
    "/*!40101 SET NAMES utf8mb4 */;\n"
    "\n--\n-- Current Database: `crm`\n--\n\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `crm`;\n\nUSE `crm`;\n"
    "--\n-- Table structure for table `leads`\n--\n"
    "CREATE TABLE `leads` (id int);\nINSERT INTO `leads` VALUES (1);\n"
    "\n--\n-- Current Database: `shop`\n--\n\n"
    "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop`;\n\nUSE `shop`;\n"
    "--\n-- Table structure for table `orders`\n--\n"
    "CREATE TABLE `orders` (id int);\nINSERT INTO `orders` VALUES (1),(2);\n"
    "--\n-- Table structure for table `items`\n--\n"
    "CREATE TABLE `items` (id int);\n"
    "-- Dumping routines for database 'shop'\nCREATE PROCEDURE p() SELECT 1;\n"
    "\n-- Corvid: Datenbank a`b (Tabellen-Auswahl)\nCREATE DATABASE IF NOT EXISTS `a``b`;\nUSE `a``b`;\n"
    "-- Table structure for table `t``1`\nCREATE TABLE `t``1` (v int);\n"
    "-- Dump completed";

class MySQLFilterTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros need a function that returns void; after a failure the
  // output so far is still returned and compared.
  std::string Filter(const Selection& sel, std::string_view dump = kDump) {
    std::string src = tmp_.Join("dump.sql");
    EXPECT_TRUE(sys::WriteFile(src, dump));
    StringWriter out;
    auto r = WriteFilteredMySQLDump(src, sel, out);
    EXPECT_TRUE(r) << r.error().message();
    return out.str();
  }
  testkit::TempDir tmp_;
};

TEST_F(MySQLFilterTest, OneTableOfTheSecondDatabase) {
  // The first lone "--" belongs to the heading of crm and the last to that of items. The filter
  // switches at the heading line itself, so the "--" before it still follows the earlier state.
  EXPECT_EQ(Filter({{"shop", {"orders"}}}),
            "-- MariaDB dump\n/*!40101 SET NAMES utf8mb4 */;\n\n--\n"
            "-- Current Database: `shop`\n--\n\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop`;\n\nUSE `shop`;\n"
            "--\n-- Table structure for table `orders`\n--\nCREATE TABLE `orders` (id int);\n"
            "INSERT INTO `orders` VALUES (1),(2);\n--\n");
}

TEST_F(MySQLFilterTest, WholeDatabasesAndTheTrailingLinesOfTheLastTable) {
  // An empty table list selects every table. The routines after items are kept because no heading
  // follows that would switch copying off.
  std::string out = Filter({{"shop", {}}});
  EXPECT_THAT(out, ::testing::HasSubstr("CREATE TABLE `items` (id int);\n-- Dumping routines for database 'shop'\n"
                                        "CREATE PROCEDURE p() SELECT 1;\n\n-- Corvid: Datenbank a`b"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("leads")));
  // The header of the next section follows the state of the one before it.
  EXPECT_THAT(out, ::testing::HasSubstr("CREATE DATABASE IF NOT EXISTS `a``b`;\n"));
  // The USE line is where the filter learns that a new database begins, so it is the first line of
  // that section to be dropped.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("USE `a``b`")));
}

TEST_F(MySQLFilterTest, NamesWithBackQuotesAreComparedWhole) {
  // "a" must not pick up the database "a`b", and "a`b" must find itself.
  EXPECT_THAT(Filter({{"a", {}}}), ::testing::Not(::testing::HasSubstr("t``1")));
  // The selection holds plain names; the filter turns t``1 back into t`1 before comparing. The
  // closing line follows the last chosen table and is kept, with a line feed added.
  std::string out = Filter({{"a`b", {"t`1"}}});
  EXPECT_THAT(out, ::testing::HasSubstr("USE `a``b`;\n-- Table structure for table `t``1`\nCREATE TABLE `t``1` (v int);\n"
                                        "-- Dump completed\n"));
}

TEST_F(MySQLFilterTest, EmptySelectionCopiesUnchanged) {
  // Without a selection the bytes are copied as they are, so the carriage return and the missing
  // final line feed survive.
  EXPECT_EQ(Filter({}), kDump);
  // Any selection leads through the line filter, which ends each line with a line feed. The text
  // is kept although x never occurs, because lines before the first heading are always copied.
  EXPECT_EQ(Filter({{"x", {}}}, "no newline at the end"), "no newline at the end\n");
}

TEST_F(MySQLFilterTest, OverlongLineFails) {
  std::string src = tmp_.Join("long.sql");
  // With "INSERT " in front, the line is 17 bytes over the limit of 64 MiB.
  std::string big = "USE `shop`;\nINSERT " + std::string((64u << 20) + 10, 'x') + "\n-- end\n";
  ASSERT_TRUE(sys::WriteFile(src, big));
  StringWriter out;
  auto r = WriteFilteredMySQLDump(src, {{"shop", {}}}, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sys::ErrLineTooLong));
  // A long line below the limit passes through whole.
  big = "USE `shop`;\nINSERT " + std::string(3u << 20, 'y') + "\r\n-- end";
  ASSERT_TRUE(sys::WriteFile(src, big));
  StringWriter out2;
  ASSERT_TRUE(WriteFilteredMySQLDump(src, {{"shop", {}}}, out2));
  // 3 MiB is more than the filter's first buffer of 1 MiB, so the line only arrives whole if the
  // buffer grows and keeps the part already read.
  EXPECT_EQ(out2.str(), "USE `shop`;\nINSERT " + std::string(3u << 20, 'y') + "\n-- end\n");
}

}  // namespace
}  // namespace corvid::database
