// The table-of-contents filter that picks chosen tables and what hangs off
// them from `pg_restore --list --verbose`, on a real listing and on broken
// or hostile ones.
#include "database/pgtoc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace corvid::database::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// pg_restore 15 listing a database with a serial table (comments, a right,
// default, index, statistics, trigger, foreign key to customers), a view on
// it, an identity table whose name holds a blank, and a table of the same
// name in another schema.
constexpr char kListing[] =
    ";\n"
    "; Archive created at 2026-12-14 13:11:01 UTC\n"
    ";     dbname: shop\n"
    ";     TOC Entries: 31\n"
    ";\n"
    ";\n"
    "; Selected TOC Entries:\n"
    ";\n"
    "3380; 0 0 ENCODING - ENCODING \n"
    "3381; 0 0 STDSTRINGS - STDSTRINGS \n"
    "3382; 0 0 SEARCHPATH - SEARCHPATH \n"
    "3383; 1262 16384 DATABASE - shop postgres\n"
    "6; 2615 16423 SCHEMA - sales postgres\n"
    "222; 1255 16417 FUNCTION public trg() postgres\n"
    "215; 1259 16385 TABLE public customers postgres\n"
    "217; 1259 16393 TABLE public orders postgres\n"
    "3384; 0 0 COMMENT public TABLE orders postgres\n"
    ";\tdepends on: 217\n"
    "3385; 0 0 COMMENT public COLUMN orders.item postgres\n"
    ";\tdepends on: 217\n"
    "3386; 0 0 ACL public TABLE orders postgres\n"
    ";\tdepends on: 217\n"
    "216; 1259 16392 SEQUENCE public orders_id_seq postgres\n"
    ";\tdepends on: 217\n"
    "3387; 0 0 SEQUENCE OWNED BY public orders_id_seq postgres\n"
    ";\tdepends on: 216\n"
    "220; 1259 16419 VIEW public v_orders postgres\n"
    ";\tdepends on: 217 217 217\n"
    "219; 1259 16410 TABLE public we ird postgres\n"
    "218; 1259 16409 SEQUENCE public we ird_id_seq postgres\n"
    ";\tdepends on: 219\n"
    "221; 1259 16424 TABLE sales orders postgres\n"
    ";\tdepends on: 6\n"
    "3216; 2604 16396 DEFAULT public orders id postgres\n"
    ";\tdepends on: 216 217 217\n"
    "3372; 0 16385 TABLE DATA public customers postgres\n"
    ";\tdepends on: 215\n"
    "3374; 0 16393 TABLE DATA public orders postgres\n"
    ";\tdepends on: 217\n"
    "3376; 0 16410 TABLE DATA public we ird postgres\n"
    ";\tdepends on: 219\n"
    "3377; 0 16424 TABLE DATA sales orders postgres\n"
    ";\tdepends on: 221\n"
    "3388; 0 0 SEQUENCE SET public orders_id_seq postgres\n"
    ";\tdepends on: 216\n"
    "3389; 0 0 SEQUENCE SET public we ird_id_seq postgres\n"
    ";\tdepends on: 218\n"
    "3220; 2606 16391 CONSTRAINT public customers customers_pkey postgres\n"
    ";\tdepends on: 215\n"
    "3223; 2606 16402 CONSTRAINT public orders orders_pkey postgres\n"
    ";\tdepends on: 217\n"
    "3225; 2606 16416 CONSTRAINT public we ird we ird_pkey postgres\n"
    ";\tdepends on: 219\n"
    "3221; 1259 16408 INDEX public orders_item_idx postgres\n"
    ";\tdepends on: 217\n"
    "3226; 3381 16427 STATISTICS public orders_st postgres\n"
    ";\tdepends on: 217 217\n"
    "3228; 2620 16418 TRIGGER public orders orders_trg postgres\n"
    ";\tdepends on: 222 217\n"
    "3227; 2606 16403 FK CONSTRAINT public orders orders_cust_fkey postgres\n"
    ";\tdepends on: 217 215 3220\n";

// The ids of a --use-list text, in order.
std::vector<int> IdsOf(const std::string& list) {
  std::vector<int> ids;
  for (const auto& e : ParseToc(list)) ids.push_back(e.Id);
  return ids;
}

TEST(PgTocTest, ReadsEntriesKindsAndDependencies) {
  auto toc = ParseToc(kListing);
  ASSERT_EQ(toc.size(), 31u);
  auto find = [&](int id) {
    for (const auto& e : toc) {
      if (e.Id == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return TocEntry{};
  };
  EXPECT_EQ(find(217).Kind, "");  // the table itself hangs off nothing
  EXPECT_EQ(find(220).Kind, "");  // nor does a view on it
  EXPECT_EQ(find(216).Kind, "SEQUENCE");
  EXPECT_EQ(find(3387).Kind, "SEQUENCE OWNED BY");
  EXPECT_EQ(find(3388).Kind, "SEQUENCE SET");
  EXPECT_EQ(find(3227).Kind, "FK CONSTRAINT");
  EXPECT_THAT(find(3227).Deps, ElementsAre(217, 215, 3220));
  EXPECT_EQ(find(219).Line, "219; 1259 16410 TABLE public we ird postgres");
  EXPECT_EQ(find(3380).Line, "3380; 0 0 ENCODING - ENCODING ");
}

TEST(PgTocTest, KeepsWhatHangsOffTheChosenTables) {
  const auto toc = ParseToc(kListing);
  struct Case {
    const char* what;
    std::set<int> chosen;  // as `pg_restore --list --table=...` names them
    std::vector<int> want;
  };
  const Case cases[] = {
      {"serial table: sequence, its owner and value, default, key, index, statistics, trigger, foreign key; "
       "not the view",
       {217, 3374, 3384, 3385, 3386},
       {217, 3384, 3385, 3386, 216, 3387, 3216, 3374, 3388, 3223, 3221, 3226, 3228, 3227}},
      {"referenced table: the foreign key pointing at it goes and comes back with it",
       {215, 3372},
       {215, 3372, 3220, 3227}},
      {"identity table with a blank in its name", {219, 3376}, {219, 218, 3376, 3389, 3225}},
      {"same name in another schema", {221, 3377}, {221, 3377}},
      {"two tables at once", {215, 219}, {215, 219, 218, 3372, 3376, 3389, 3220, 3225, 3227}},
      {"nothing chosen", {}, {}},
      {"ids the listing lacks", {1, 99999}, {}},
  };
  for (const auto& c : cases) {
    std::string list = UseListFor(toc, c.chosen);
    EXPECT_EQ(IdsOf(list), c.want) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(list.back(), '\n') << c.what;
      EXPECT_EQ(list.find("depends"), std::string::npos) << c.what;
    }
  }
}

TEST(PgTocTest, MalformedLinesAreSkipped) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"id zero", "0; 0 0 TABLE DATA public t o\n", {}},
      {"negative id", "-5; 0 0 TABLE DATA public t o\n", {}},
      {"id past int", "99999999999; 0 0 TABLE DATA public t o\n", {}},
      {"signed id", "+5; 0 0 TABLE DATA public t o\n", {}},
      {"blank before the semicolon", "5 ; 0 0 TABLE DATA public t o\n", {}},
      {"no blank after the semicolon", "5;0 0 TABLE DATA public t o\n", {}},
      {"catalog not a number", "5; x 0 INDEX public i o\n", {}},
      {"no kind", "5; 0 0\n", {}},
      {"comment", "; 5; 0 0 INDEX public i o\n", {}},
      {"empty", "", {}},
      {"no final line feed, carriage returns", "5; 0 0 INDEX public i o\r\n6; 0 0 INDEX public j o", {5, 6}},
      {"first of a doubled id wins", "5; 0 0 INDEX public i o\n5; 0 0 TABLE DATA public t o\n", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(IdsOf(c.text), c.ids) << c.what;

  auto first = ParseToc("5; 0 0 INDEX public i o\n5; 0 0 INDEX public i o\n;\tdepends on: 9\n");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0].Deps, IsEmpty()) << "the doubled entry's dependencies are not the first one's";
  EXPECT_EQ(first[0].Kind, "INDEX");

  auto deps = ParseToc(";\tdepends on: 1\n7; 0 0 COMMENT public x o\n;\tdepends on: 1  2 x 3\n;\tdepends on: 4\n");
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_THAT(deps[0].Deps, ElementsAre(1, 2)) << "stops at the first token that is no id; one line per entry";
}

TEST(PgTocTest, KindsAreNotTakenFromNames) {
  // A table in a schema named DATA, an index in one named ATTACH: relations
  // (catalog 1259) are only ever sequences or indexes among the kinds followed.
  auto toc = ParseToc(
      "1; 1259 10 TABLE public parent o\n"
      "2; 1259 11 TABLE DATA child o\n;\tdepends on: 1\n"
      "3; 1259 12 INDEX ATTACH idx o\n;\tdepends on: 1\n"
      "4; 1259 13 SEQUENCE SET s o\n;\tdepends on: 1\n"
      "5; 0 0 TABLE DATA public parent o\n;\tdepends on: 1\n"
      "6; 826 14 DEFAULT ACL public DEFAULT PRIVILEGES FOR TABLES o\n");
  ASSERT_EQ(toc.size(), 6u);
  EXPECT_EQ(toc[1].Kind, "");
  EXPECT_EQ(toc[2].Kind, "INDEX");
  EXPECT_EQ(toc[3].Kind, "SEQUENCE");
  EXPECT_EQ(toc[5].Kind, "DEFAULT");  // harmless: it depends on no table
  EXPECT_EQ(IdsOf(UseListFor(toc, {1})), (std::vector<int>{1, 3, 4, 5}));
}

TEST(PgTocTest, LongChainsAndCyclesEnd) {
  // Each comment hangs off the one listed after it: followed in one pass
  // per entry, not one pass over the listing per link.
  constexpr int kN = 20000;
  std::string text = "1; 1259 1 TABLE public t o\n";
  for (int id = kN; id >= 2; --id) {
    text += std::to_string(id) + "; 0 0 COMMENT public x o\n;\tdepends on: " + std::to_string(id - 1) + "\n";
  }
  text += "3; 0 0 COMMENT public x o\n;\tdepends on: 7\n";  // doubled, ignored
  auto toc = ParseToc(text);
  ASSERT_EQ(toc.size(), static_cast<size_t>(kN));
  EXPECT_EQ(IdsOf(UseListFor(toc, {1})).size(), static_cast<size_t>(kN));

  auto cycle = ParseToc("1; 0 0 COMMENT a b o\n;\tdepends on: 2\n2; 0 0 COMMENT a c o\n;\tdepends on: 1\n");
  EXPECT_EQ(IdsOf(UseListFor(cycle, {2})), (std::vector<int>{1, 2}));
}

// The database name from an archive's header, exactly as recorded.
TEST(PgArchiveTest, DatabaseNameFromTheHeader) {
  // The first bytes of a pg_dump 15 custom archive of the database we'ird
  // (format 1.14, compression -1, made 2026-12-14 19:43:35).
  const std::string real = base::HexDecode(
                               "5047444d50010e0004080101010000000023000000002b0000000013000000000e"
                               "000000000b000000007e00000000000000000006000000776527697264001e000000")
                               .value();
  EXPECT_EQ(ArchiveDatabaseName(real).value_or("?"), "we'ird");

  // From format 1.15 on one byte gives the compression; names are taken as
  // they are, line breaks included (pg_restore --list shows them as blanks).
  auto head = [](std::string_view version_and_more, std::string_view name) {
    std::string h = "PGDMP" + std::string(version_and_more);
    for (int i = 0; i < 7; ++i) h += std::string(5, '\0');
    h += std::string(1, '\0') + static_cast<char>(name.size()) + std::string(3, '\0') + std::string(name);
    return h;
  };
  const std::string v15(std::string_view("\x01\x0f\x00\x04\x08\x01\x00", 7));
  EXPECT_EQ(ArchiveDatabaseName(head(v15, "nl\nx")).value_or("?"), "nl\nx");

  struct Case {
    std::string data, want;
  } bad[] = {
      {"", "kein pg_dump-Archiv"},
      {"ustar00 something else", "kein pg_dump-Archiv"},
      {real.substr(0, 60), "Kopf des pg_dump-Archivs nicht lesbar"},  // the name cut short
      {head(v15, "shop").substr(0, 12), "Kopf des pg_dump-Archivs nicht lesbar"},
      {head(std::string_view("\x01\x0f\x00\x09\x08\x01\x00", 7), "x"), "Kopf des pg_dump-Archivs nicht lesbar"},
      {std::string("PGDMP\x01\x03\x00\x04\x01", 10), "pg_dump-Archiv der Version 1.3 wird nicht gelesen"},
      {head(v15, ""), "kein Datenbankname im pg_dump-Archiv"},
  };
  for (const auto& c : bad) {
    auto r = ArchiveDatabaseName(c.data);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace corvid::database::internal
