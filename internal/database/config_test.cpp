/*
 * Pins down which names are accepted and the exact error texts, the defaults of Config, and the
 * helpers that quote names for the tools or parse what they print. Most cases are literal input
 * and output pairs, so a change in wording or escaping fails here.
 */
#include "database/config.h"

#include <gtest/gtest.h>

#include "database/names.h"

namespace corvid::database {
namespace {

// The limit is U+0020, so DEL (0x7f) passes. The NUL case gives its length, 5, because a plain
// literal would end at the NUL.
TEST(ValidNameTest, Rules) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  } cases[] = {
      {"shop", ""},
      {"Bücher_ü", ""},
      {std::string("del\x7f"), ""},
      {std::string("bad\xff-byte"), ""},  // undecodable bytes pass
      {"a-b", ""},
      {"", "leerer Datenbank-/Tabellenname"},
      {"-x", "ungültiger Name \"-x\" (darf nicht mit '-' beginnen)"},
      {"--all-databases", "ungültiger Name \"--all-databases\" (darf nicht mit '-' beginnen)"},
      {"a\tb", "ungültiges Steuerzeichen im Namen \"a\\tb\""},
      {"a\nUSE other", "ungültiges Steuerzeichen im Namen \"a\\nUSE other\""},
      {std::string("nul\0x", 5), "ungültiges Steuerzeichen im Namen \"nul\\x00x\""},
  };
  for (const auto& c : cases) {
    auto r = ValidName(c.name);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ConfigTest, ValidateNamesChecksEachDatabaseThenItsTables) {
  // Names are checked in the order a, ok, b, "\tbad", so the bad table is reported before "-c" is
  // reached.
  Config cfg{.Databases = {"a", "b", "-c"}, .Tables = {{"a", {"ok"}}, {"b", {"\tbad"}}, {"unchosen", {"-x"}}}};
  auto r = cfg.ValidateNames();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ungültiges Steuerzeichen im Namen \"\\tbad\"");
  // With b's tables gone the check gets as far as "-c".
  cfg.Tables.erase("b");
  ASSERT_FALSE(cfg.ValidateNames());
  EXPECT_EQ(cfg.ValidateNames().error().message(), "ungültiger Name \"-c\" (darf nicht mit '-' beginnen)");
  cfg.Databases.pop_back();
  EXPECT_TRUE(cfg.ValidateNames());  // tables of a database that is not chosen are not used
}

TEST(ConfigTest, DefaultsAndModel) {
  EXPECT_EQ(Config{}.HostOr(), "localhost");
  EXPECT_EQ(Config{.Host = " \t"}.HostOr(), "localhost");
  EXPECT_EQ(Config{.Host = " db"}.HostOr(), " db");
  EXPECT_EQ(Config{.Port = 0}.PortOr(kMySQLPort), 3306);
  EXPECT_EQ(Config{.Port = -5}.PortOr(kMongoPort), 27017);
  EXPECT_EQ(Config{.Port = 6000}.PortOr(kPostgresPort), 6000);

  model::DatabaseCfg m;
  m.Engine = "postgres";
  m.Host = "h";
  m.Port = 5433;
  m.Username = "u";
  m.Databases = {"a"};
  m.Tables = {{"a", List<std::string>{"t"}}, {"b", List<std::string>{}}};
  // Must not show up in the result: the clear password passed to FromModel is the one that counts.
  m.Password = "stored";
  Config c = FromModel(m, "clear");
  EXPECT_EQ(c.Engine, "postgres");
  EXPECT_EQ(c.Port, 5433);
  EXPECT_EQ(c.Password, "clear");
  EXPECT_EQ(c.TablesFor("a"), std::vector<std::string>{"t"});
  EXPECT_TRUE(c.TablesFor("b").empty());
  EXPECT_TRUE(c.TablesFor("zzz").empty());
}

TEST(NamesTest, SanitizeAndQuoting) {
  EXPECT_EQ(Sanitize("my.db"), "my_db");
  EXPECT_EQ(Sanitize("Straße-1_x"), "Stra_e-1_x");  // one "_" per character, not per byte
  EXPECT_EQ(Sanitize("x host=evil"), "x_host_evil");
  EXPECT_EQ(internal::PostgresDbname("shop"), "dbname='shop'");
  // Quote and backslash are escaped, so " host=x" stays part of the name instead of becoming a
  // connection setting of its own.
  EXPECT_EQ(internal::PostgresDbname("it's a\\b host=x"), "dbname='it\\'s a\\\\b host=x'");
  // Each of the three backticks is doubled and one is added at either end, eight in all.
  EXPECT_EQ(internal::QuoteMySQLName("a`b``"), "`a``b`````");
  // The length 10 is needed because the result contains a NUL. The lone backslash at the end is
  // kept.
  EXPECT_EQ(internal::UnescapeMySQLBatch("a\\\\b\\tc\\nd\\0e\\"), std::string("a\\b\tc\nd\0e\\", 10));
  EXPECT_EQ(internal::PercentEncode("Shop-1._~ x/y%"), "Shop-1._~%20x%2Fy%25");
}

// A listed "schema.table" may hold dots on either side: pg_dump gets one
// literal pattern per way of reading it.
TEST(NamesTest, PgDumpTablePatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(internal::PgDumpTablePatterns("public.Mixed"), (V{"\"public\".\"Mixed\""}));
  // Two dots allow two splits, hence two patterns.
  EXPECT_EQ(internal::PgDumpTablePatterns("my.s.t"), (V{"\"my\".\"s.t\"", "\"my.s\".\"t\""}));
  EXPECT_EQ(internal::PgDumpTablePatterns("public.st*r\"q?"), (V{"\"public\".\"st*r\"\"q?\""}));
  // Without a dot between two names it is a bare table name.
  EXPECT_EQ(internal::PgDumpTablePatterns("orders"), (V{"\"orders\""}));
  // A split at either dot would leave one side empty, so the whole text is a single name.
  EXPECT_EQ(internal::PgDumpTablePatterns(".x."), (V{"\".x.\""}));
}

TEST(NamesTest, ParseTableInfoAndFilterList) {
  // Covers a stripped "\r", a skipped blank line, missing or non-numeric counts read as 0, a
  // dropped row without a name and an ignored extra column.
  auto rows = internal::ParseTableInfo("orders\t1200\t65536\r\n  \nonly\n\t1\t2\nx\t-3\tjunk\textra\n", '\t');
  EXPECT_EQ(rows, (std::vector<model::TableInfo>{{"orders", 1200, 65536}, {"only", 0, 0}, {"x", -3, 0}}));
  // Entries are trimmed and "sys" is filtered out, while order and the repeated "a" stay.
  EXPECT_EQ(internal::FilterList(" a \n\nsys\nb\na\n", {"sys"}), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace corvid::database
