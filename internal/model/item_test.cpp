/*
 * Checks the rules that derive values from stored items and vaults, mostly with tables of inputs
 * and expected results. Kind cases start as JSON and pass through ItemFrom, so missing, null and
 * empty blocks take the same path as a real file. Disk and schedule cases are built in memory with
 * the helpers Disks and Sched. Each loop streams the input or case name into its checks, so a
 * failure points to its row. The last test fixes the exact compact JSON of an almost empty item.
 */
#include "model/item.h"

#include <gtest/gtest.h>

#include "model/vault.h"

namespace corvid::model {
namespace {

// Reports a decode error with its document and still returns the item, so the caller's comparison
// runs too.
ProtectedItem ItemFrom(const char* json) {
  ProtectedItem item;
  auto r = DecodeJson(json, item);
  EXPECT_TRUE(r.has_value()) << json << ": " << r.error().message();
  return item;
}

TEST(ProtectedItem, Kind) {
  struct Case {
    const char* json;
    const char* kind;
  };
  // Rows with two blocks prove the order of precedence, and rows with an empty main field prove
  // that the search goes on to the next block. An explicit backupType wins even over a filled
  // database block. A physicalDisk with partitions but no wholeDisk stays "files".
  const Case cases[] = {
      {R"({})", "files"},
      {R"({"backupType":"files","database":{"engine":"mysql"}})", "files"},
      {R"({"backupType":"custom"})", "custom"},
      {R"({"database":{"engine":"postgres"},"email":{"host":"imap"}})", "database"},
      {R"({"database":{"engine":""},"email":{"host":"imap"}})", "email"},
      {R"({"email":{"host":""},"hyperv":{"vms":["dc"]}})", "hyperv"},
      {R"({"hyperv":{"vms":[]},"exchange":{}})", "exchange"},
      {R"({"exchange":{"mailboxes":null}})", "exchange"},
      {R"({"pve":{"vmids":[]}})", "files"},
      {R"({"pve":{"vmids":[100]},"linuxImage":{"device":"/dev/sda"}})", "pve"},
      {R"({"linuxImage":{"device":"/dev/sda"},"diskImage":{"volumes":["C:"]}})", "linuximage"},
      {R"({"linuxImage":{"device":""}})", "files"},
      {R"({"diskImage":{"volumes":["C:"]}})", "diskimage"},
      {R"({"diskImage":{"volumes":[],"wholeDisk":true}})", "diskimage"},
      {R"({"diskImage":{"volumes":null,"disks":[{"physicalDisk":1}]}})", "diskimage"},
      {R"({"diskImage":{"volumes":[],"physicalDisk":1,"partitions":[1]}})", "files"},
      {R"({"exchange":null})", "files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItemFrom(c.json).Kind(), c.kind) << c.json;
  }
}

// Builds selections without labels, the same shape that EffectiveDisks returns, so whole lists can
// be compared with ==.
std::vector<DiskSelection> Disks(std::initializer_list<std::pair<int64_t, std::vector<int64_t>>> in) {
  std::vector<DiskSelection> out;
  for (const auto& [disk, parts] : in) out.push_back(DiskSelection{disk, parts, {}});
  return out;
}

TEST(DiskImageCfg, EffectiveDisks) {
  struct Case {
    const char* name;
    DiskImageCfg cfg;
    std::vector<DiskSelection> want;
  };
  DiskImageCfg labelled;
  // Two entries for disk 3 with different labels: they must merge to partitions {1, 2} with no
  // labels left.
  labelled.Disks = {DiskSelection{3, {1}, {"EFI"}}, DiskSelection{3, {2}, {"Daten"}}};
  DiskImageCfg single;
  single.WholeDisk = true;
  single.PhysicalDisk = 4;
  single.Partitions = {2, 1};
  // Has a disk number and partitions but neither WholeDisk nor Disks, so the expected list is
  // empty.
  DiskImageCfg not_whole;
  not_whole.PhysicalDisk = 4;
  not_whole.Partitions = {2};
  // Keeps the single-disk fields for disk 4 next to a Disks entry for disk 7; only disk 7 may come
  // out.
  DiskImageCfg disks_win = single;
  disks_win.Disks = Disks({{7, {}}});
  // Partition order is part of the result: {1, 2} and {2, 3} give {1, 2, 3}, while the single-disk
  // form keeps {2, 1} as stored. In "whole disk first", disk 2 keeps its first place and its later
  // {5} does not narrow it.
  const Case cases[] = {
      {"union", DiskImageCfg{{}, {}, false, 0, {}, Disks({{1, {1, 2}}, {1, {2, 3}}}), false}, Disks({{1, {1, 2, 3}}})},
      {"whole disk wins", DiskImageCfg{{}, {}, false, 0, {}, Disks({{1, {1}}, {1, {}}}), false}, Disks({{1, {}}})},
      {"whole disk first", DiskImageCfg{{}, {}, false, 0, {}, Disks({{2, {}}, {1, {4}}, {2, {5}}}), false},
       Disks({{2, {}}, {1, {4}}})},
      {"duplicates in later list", DiskImageCfg{{}, {}, false, 0, {}, Disks({{1, {2, 2}}, {1, {3, 3, 2}}}), false},
       Disks({{1, {2, 2, 3}}})},
      {"labels dropped", labelled, Disks({{3, {1, 2}}})},
      {"single-disk form", single, Disks({{4, {2, 1}}})},
      {"not whole disk", not_whole, {}},
      {"disks replace single form", disks_win, Disks({{7, {}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg.EffectiveDisks(), c.want) << c.name;
  }
  // The free function must accept a missing block and otherwise give the same list as the method.
  EXPECT_TRUE(EffectiveDisks(std::nullopt).empty());
  EXPECT_EQ(EffectiveDisks(std::optional<DiskImageCfg>(single)), Disks({{4, {2, 1}}}));
}

TEST(DiskImageCfg, IsWholeDisk) {
  EXPECT_FALSE(IsWholeDisk(std::nullopt));
  // A present block with default values is not whole-disk either; the argument converts to an
  // optional.
  EXPECT_FALSE(IsWholeDisk(DiskImageCfg{}));
  DiskImageCfg c;
  c.WholeDisk = true;
  EXPECT_TRUE(IsWholeDisk(c));
  c.WholeDisk = false;
  // Disk number 0 is an ordinary disk, and one entry is enough even with WholeDisk off.
  c.Disks = Disks({{0, {}}});
  EXPECT_TRUE(IsWholeDisk(c));
}

Schedule Sched(std::string kind, std::string at, int64_t weekday, std::string cron) {
  Schedule s;
  s.Kind = std::move(kind);
  s.At = std::move(at);
  s.Weekday = weekday;
  s.Cron = std::move(cron);
  return s;
}

TEST(Schedule, CronExpression) {
  // Hourly ignores At, so "nonsense" passes. Times need no leading zeros: weekly "7:5" on day 6
  // becomes "5 7 * * 6", minute first. Text that cannot be read gets the "expected HH:MM" hint,
  // while readable but out-of-range times such as "24:00" do not. Weekdays are tried at 0 and 6
  // and just outside, at -1 and 7.
  struct Case {
    Schedule s;
    const char* want;  // the expression, or the error text
    bool ok;
  } cases[] = {
      {Sched("hourly", "nonsense", 0, ""), "0 * * * *", true},
      {Sched("daily", "02:30", 0, ""), "30 2 * * *", true},
      {Sched("daily", "00:00", 0, ""), "0 0 * * *", true},
      {Sched("weekly", "02:30", 1, ""), "30 2 * * 1", true},
      {Sched("weekly", "7:5", 6, ""), "5 7 * * 6", true},
      {Sched("daily", "07:30:59", 0, ""), "30 7 * * *", true},  // the rest after the minute is ignored
      {Sched("daily", "7:05", 0, ""), "5 7 * * *", true},
      {Sched("cron", "", 0, "@every 2h"), "@every 2h", true},
      {Sched("cron", "", 0, "@every 0s"), "invalid cron expression \"@every 0s\": @every needs a positive interval: 0s",
       false},
      {Sched("weekly", "23:59", 0, ""), "59 23 * * 0", true},
      {Sched("cron", "", 0, "*/15 8-18 * * MON-FRI"), "*/15 8-18 * * MON-FRI", true},
      {Sched("daily", "24:00", 0, ""), "invalid time \"24:00\"", false},
      {Sched("daily", "12:60", 0, ""), "invalid time \"12:60\"", false},
      {Sched("daily", "-1:00", 0, ""), "invalid time \"-1:00\"", false},
      {Sched("daily", "0230", 0, ""), "invalid time \"0230\" (expected HH:MM)", false},
      {Sched("daily", "", 0, ""), "invalid time \"\" (expected HH:MM)", false},
      {Sched("weekly", "2:x", 0, ""), "invalid time \"2:x\" (expected HH:MM)", false},
      {Sched("weekly", "02:30", 7, ""), "invalid weekday 7", false},
      {Sched("weekly", "02:30", -1, ""), "invalid weekday -1", false},
      {Sched("cron", "", 0, "61 * * * *"),
       "invalid cron expression \"61 * * * *\": end of range (61) above maximum (59): \"61\"", false},
      {Sched("cron", "", 0, "* * *"),
       "invalid cron expression \"* * *\": expected exactly 5 fields, found 3: * * *", false},
      {Sched("monthly", "02:30", 0, ""), "unknown schedule kind \"monthly\"", false},
      {Sched("", "", 0, ""), "unknown schedule kind \"\"", false},
  };
  for (const auto& c : cases) {
    auto got = c.s.CronExpression();
    if (c.ok) {
      // Must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.s.Kind << " " << c.s.At << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.s.Kind << " " << c.s.At << " gave " << *got;
      // The full text is compared, so rewording an error in CronExpression or in the cron parser
      // breaks these rows.
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Retention, IsZero) {
  EXPECT_TRUE(Retention{}.IsZero());
  // The first and the last count are each set alone, so a check that stops short of either end
  // fails.
  EXPECT_FALSE((Retention{1, 0, 0, 0, 0, 0}.IsZero()));
  EXPECT_FALSE((Retention{0, 0, 0, 0, 0, 1}.IsZero()));
}

TEST(Vault, EffectiveVerifyCron) {
  struct Case {
    const char* stored;
    std::optional<std::string> want;
  };
  // Empty text falls back to a default expression, and exactly "off" gives no value. The match is
  // case-sensitive: "OFF" comes back as if it were an expression.
  const Case cases[] = {
      {"", "0 4 * * 0"},
      {"off", std::nullopt},
      {"OFF", "OFF"},
      {"15 1 * * 3", "15 1 * * 3"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.VerifyCron = c.stored;
    EXPECT_EQ(v.EffectiveVerifyCron(), c.want) << c.stored;
  }
}

TEST(ProtectedItem, OmitsAbsentBlocksAndWritesPresentOnes) {
  ProtectedItem item;
  // The block is present but holds a null list, so it must be written as an object and not left
  // out.
  item.Exchange = ExchangeCfg{};
  std::string text = EncodeJson(item);
  // Pins key order and the two kinds of field. Plain fields appear even when zero, such as
  // retention and useVss; the omit-empty ones, such as alwaysRescan and backupType, are missing. A
  // nil UUID is written out in full, and a zero time as the first day of year 1.
  EXPECT_EQ(text,
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"","sources":null,"excludes":null,)"
            R"("vaultId":"00000000-0000-0000-0000-000000000000","schedules":null,"retention":{"keepLast":0,)"
            R"("keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepYearly":0},"useVss":false,)"
            R"("enabled":false,"exchange":{"mailboxes":null},"createdAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace corvid::model
