/*
 * Pins the JSON file format by comparing decoded and encoded configurations with fixture files and
 * inline documents. TestData and ReadFile hand the raw bytes of a fixture to DecodeJson; the
 * result is checked field by field, or written again with EncodeJsonIndent and compared as text.
 * ExpectKeysIn ties the fixtures to the JsonFields tables, so a key added to a listed record must
 * be put in the fixture too. Failing documents are also decoded into a default Config, to show
 * that an error leaves the target as it was. The tests share no state and can run in any order.
 */
#include "model/config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/job.h"
#include "model/listing.h"

namespace corvid::model {
namespace {

using ::testing::HasSubstr;

// The path starts at the source directory set at build time, so the tests do not depend on the
// working directory.
std::string TestData(const std::string& name) { return std::string(CORVID_SOURCE_DIR) + "/internal/model/testdata/" + name; }

// Binary mode keeps line endings as stored, which the byte comparisons need. A missing file marks
// the test as failed but still returns a string, because ASSERT macros cannot be used in a
// function that returns a value.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Config, FullFixtureRoundTripsByteForByte) {
  const std::string golden = ReadFile(TestData("config_full.json"));
  Config cfg;
  auto r = DecodeJson(golden, cfg);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Equal text proves key order, indentation, escapes and null against empty lists at once.
  EXPECT_EQ(EncodeJsonIndent(cfg), golden);

  // The compact form reads back to the same records.
  Config again;
  ASSERT_TRUE(DecodeJson(EncodeJson(cfg), again).has_value());
  EXPECT_EQ(again, cfg);
}

TEST(Config, FullFixtureValuesLandInTheRightFields) {
  Config cfg;
  ASSERT_TRUE(DecodeJson(ReadFile(TestData("config_full.json")), cfg).has_value());
  // The sizes are asserted, not just expected, because the indexing below would otherwise run past
  // the end.
  ASSERT_EQ(cfg.Items.size(), 2u);
  ASSERT_EQ(cfg.Vaults.size(), 3u);
  const ProtectedItem& full = cfg.Items[0];
  // The escapes are UTF-8 bytes: c3 bc is U+00FC and e2 80 a8 is the line separator U+2028.
  EXPECT_EQ(full.Name, "B\xc3\xbcro <Daten> & Co\xe2\x80\xa8Zeile\tzwei");
  EXPECT_EQ(full.VaultID.String(), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(full.Schedules[0].Weekday, 6);
  EXPECT_EQ(full.Retention.KeepYearly, 3);
  EXPECT_EQ(full.CreatedAt.Nanosecond(), 123456789);
  // Offsets are in seconds east of UTC, so 3600 is +01:00.
  EXPECT_EQ(full.CreatedAt.Offset(), 3600);
  ASSERT_TRUE(full.DiskImage.has_value());
  EXPECT_EQ(full.DiskImage->Disks[0].Labels, (std::vector<std::string>{"EFI", "Windows"}));
  ASSERT_TRUE(full.Database.has_value());
  // Lists inside a map keep the difference between null and a real list as well.
  EXPECT_TRUE(full.Database->Tables.at("archive").is_null());
  EXPECT_FALSE(full.Database->Tables.at("shop").is_null());
  EXPECT_EQ(full.Database->PasswordSealed, std::string("sealed-db-password"));
  // The length 6 is needed because the first byte is NUL; without it the string would end there
  // and be empty.
  EXPECT_EQ(full.Email->PasswordSealed, std::string("\x00\x01\x02\xfd\xfe\xff", 6));
  EXPECT_EQ(full.PVE->VMIDs, (List<int64_t>{100, 101}));
  EXPECT_TRUE(full.LinuxImage->UseSnapshot);

  const ProtectedItem& bare = cfg.Items[1];
  EXPECT_TRUE(bare.Sources.is_null());
  EXPECT_FALSE(bare.Excludes.is_null());
  EXPECT_TRUE(bare.Schedules.is_null());
  EXPECT_TRUE(bare.VaultID.IsNil());
  EXPECT_TRUE(bare.CreatedAt.IsZero());
  EXPECT_EQ(bare.Kind(), "exchange");

  const Vault& all = cfg.Vaults[0];
  EXPECT_EQ(all.PBS->EncKeySealed.size(), 32u);
  EXPECT_EQ(all.SFTP->Port, 2222);
  // The sign covers hours and minutes alike: -04:30 is -(14400 + 1800) = -16200 seconds.
  EXPECT_EQ(all.CreatedAt.Offset(), -(4 * 3600 + 30 * 60));
  EXPECT_EQ(all.EffectiveVerifyCron(), std::nullopt);
  EXPECT_FALSE(cfg.Vaults[1].RepoPasswordSealed.is_null());
  EXPECT_TRUE(cfg.Vaults[1].SMB->PasswordSealed.is_null());
  EXPECT_TRUE(cfg.Vaults[2].RepoPasswordSealed.is_null());

  EXPECT_EQ(cfg.Settings.BackupWindow, (TimeWindow{true, 22, 6}));
  EXPECT_EQ(cfg.Settings.Management.DeviceKey, "devkey");
  EXPECT_EQ(cfg.Settings.Telegram.ChatID, "-100123");
}

// Every written key of every record table appears in the fixture, so the
// round trip above covers the whole file format.
template <class T>
void ExpectKeysIn(const std::string& text, const char* record) {
  std::vector<std::string_view> keys;
  // The fold visits each field descriptor in table order and skips the read-only ones. The void()
  // arm is there because both arms of the conditional need one type and push_back returns void.
  std::apply([&](const auto&... f) { ((f.read_only ? void() : keys.push_back(f.key)), ...); }, T::JsonFields());
  for (std::string_view key : keys) {
    // The quotes stop a key from matching inside a longer one, and the space after the colon fits
    // only the indented form; the compact form has none.
    EXPECT_THAT(text, HasSubstr("\"" + std::string(key) + "\": ")) << record << "." << key;
  }
}

// The record types are listed by hand, so a new one is covered only once it has its own line here
// and its keys are in the fixture.
TEST(Config, FullFixtureHoldsEveryKey) {
  const std::string golden = ReadFile(TestData("config_full.json"));
  ExpectKeysIn<Config>(golden, "Config");
  ExpectKeysIn<ProtectedItem>(golden, "ProtectedItem");
  ExpectKeysIn<Schedule>(golden, "Schedule");
  ExpectKeysIn<Retention>(golden, "Retention");
  ExpectKeysIn<DiskImageCfg>(golden, "DiskImageCfg");
  ExpectKeysIn<DiskSelection>(golden, "DiskSelection");
  ExpectKeysIn<DatabaseCfg>(golden, "DatabaseCfg");
  ExpectKeysIn<EmailCfg>(golden, "EmailCfg");
  ExpectKeysIn<HyperVCfg>(golden, "HyperVCfg");
  ExpectKeysIn<ExchangeCfg>(golden, "ExchangeCfg");
  ExpectKeysIn<PVECfg>(golden, "PVECfg");
  ExpectKeysIn<LinuxImageCfg>(golden, "LinuxImageCfg");
  ExpectKeysIn<Vault>(golden, "Vault");
  ExpectKeysIn<LocalVaultCfg>(golden, "LocalVaultCfg");
  ExpectKeysIn<SMBVaultCfg>(golden, "SMBVaultCfg");
  ExpectKeysIn<NFSVaultCfg>(golden, "NFSVaultCfg");
  ExpectKeysIn<PBSVaultCfg>(golden, "PBSVaultCfg");
  ExpectKeysIn<S3VaultCfg>(golden, "S3VaultCfg");
  ExpectKeysIn<AzureVaultCfg>(golden, "AzureVaultCfg");
  ExpectKeysIn<GCSVaultCfg>(golden, "GCSVaultCfg");
  ExpectKeysIn<SFTPVaultCfg>(golden, "SFTPVaultCfg");
  ExpectKeysIn<Settings>(golden, "Settings");
  ExpectKeysIn<EmailSettings>(golden, "EmailSettings");
  ExpectKeysIn<TelegramSettings>(golden, "TelegramSettings");
  ExpectKeysIn<TimeWindow>(golden, "TimeWindow");
  ExpectKeysIn<ManagementConfig>(golden, "ManagementConfig");

  const std::string event = ReadFile(TestData("event_full.json"));
  ExpectKeysIn<Event>(event, "Event");
  ExpectKeysIn<Progress>(event, "Progress");
  ExpectKeysIn<JobRecord>(event, "JobRecord");
}

// Writing and reading are both compared with the stored file, so a changed default needs a new
// golden file.
TEST(Config, DefaultMatchesGolden) {
  const std::string golden = ReadFile(TestData("config_default.json"));
  EXPECT_EQ(EncodeJsonIndent(DefaultConfig()), golden);
  Config back;
  ASSERT_TRUE(DecodeJson(golden, back).has_value());
  EXPECT_EQ(back, DefaultConfig());
  EXPECT_EQ(DefaultConfig().Version, kConfigVersion);
}

TEST(Config, ReadsBomKeyCaseAndDuplicatesLikeGo) {
  Config plain, odd;
  ASSERT_TRUE(DecodeJson(R"({"version":3,"settings":{"language":"en","parallelVaults":4}})", plain).has_value());
  // Starts with the UTF-8 byte order mark. Keys match in any case and the later duplicate wins:
  // version is 1, then 3, and language is "fr", then "en". Unknown keys are skipped whatever they
  // hold, which leaves the same record as the plain document.
  ASSERT_TRUE(DecodeJson("\xEF\xBB\xBF"
                         R"({"VERSION":1,"Version":3,"extra":[1,2],"SETTINGS":{"Language":"fr","LANGUAGE":"en",)"
                         R"("parallelvaults":4,"unknown":{"x":null}}})",
                         odd)
                  .has_value());
  EXPECT_EQ(odd, plain);
}

TEST(Config, NullAndEmptyListsAndBytesSurvive) {
  Config cfg = DefaultConfig();
  // Makes the list present but empty; Vaults is assigned below, and a list nobody touches, like
  // the item's Schedules, stays null.
  cfg.Items.set_empty();
  ProtectedItem item;
  item.Sources = {"/a"};
  item.Excludes.set_empty();
  cfg.Items.push_back(item);
  Vault never_set, set_empty;
  // Assigning an empty string makes the bytes present, so this vault writes "" where never_set
  // writes null.
  set_empty.RepoPasswordSealed = "";
  cfg.Vaults = {never_set, set_empty};
  const std::string text = EncodeJsonIndent(cfg);
  EXPECT_THAT(text, HasSubstr("\"excludes\": [],"));
  EXPECT_THAT(text, HasSubstr("\"schedules\": null,"));
  EXPECT_THAT(text, HasSubstr("\"repoPasswordSealed\": null,"));
  EXPECT_THAT(text, HasSubstr("\"repoPasswordSealed\": \"\","));
  Config back;
  ASSERT_TRUE(DecodeJson(text, back).has_value());
  EXPECT_EQ(back, cfg);
  EXPECT_EQ(EncodeJsonIndent(back), text);

  Config empty_lists = DefaultConfig();
  empty_lists.Items.set_empty();
  empty_lists.Vaults.set_empty();
  EXPECT_THAT(EncodeJsonIndent(empty_lists), HasSubstr("\"items\": [],\n  \"vaults\": [],"));
}

// An empty string is not read as the nil UUID; one bad field fails the whole document.
TEST(Config, EmptyVaultIdMakesTheFileUnreadable) {
  Config cfg = DefaultConfig();
  auto r = DecodeJson(R"({"version":3,"items":[{"name":"x","vaultId":""}]})", cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "field items.vaultId: invalid UUID length: 0");
  EXPECT_TRUE(r.error().Is(ErrInvalidJson));
  // The document holds an item, so a decoder that filled the target as it went would show up here.
  EXPECT_EQ(cfg, DefaultConfig());
}

// Hostile documents fail with a clear error (or, for the *.ok.json ones that
// Go's reader accepts too, load) and never crash, also under the sanitizers.
TEST(Config, HostileCorpus) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(TestData("hostile"))) files.push_back(e.path());
  // Directory order is unspecified; sorting gives the same order on every run.
  std::sort(files.begin(), files.end());
  // Without a minimum, an empty directory would let the loop pass with nothing tested.
  ASSERT_GE(files.size(), 40u);
  for (const fs::path& p : files) {
    const std::string name = p.filename().string();
    // The suffix has 8 characters. The size test comes first so that the unsigned subtraction
    // cannot wrap, and it asks for at least one character before the suffix.
    const bool should_load = name.size() > 8 && name.compare(name.size() - 8, 8, ".ok.json") == 0;
    Config cfg = DefaultConfig();
    auto r = DecodeJson(ReadFile(p.string()), cfg);
    if (should_load) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
      // Whatever loaded writes out as valid UTF-8 and reads back the same.
      Config again;
      ASSERT_TRUE(DecodeJson(EncodeJsonIndent(cfg), again).has_value()) << name;
      EXPECT_EQ(again, cfg) << name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << name << " was accepted";
    EXPECT_TRUE(r.error().Is(ErrInvalidJson)) << name;
    EXPECT_FALSE(r.error().message().empty()) << name;
    EXPECT_EQ(cfg, DefaultConfig()) << name << " changed the target";
  }
}

TEST(Config, HostileCorpusMessages) {
  struct Case {
    const char* file;
    const char* message;
  };
  // Each message is matched as a substring. Field paths leave out list positions but include map
  // keys, as in items.database.tables.crm.
  const Case cases[] = {
      {"version_string.json", "cannot unmarshal string into field version of type int64"},
      {"version_float.json", "cannot unmarshal number 3.5 into field version of type int64"},
      {"version_huge.json", "cannot unmarshal number 99999999999999999999999999 into field version"},
      {"item_name_number.json", "cannot unmarshal number into field items.name of type string"},
      {"item_tables_value_number.json", "cannot unmarshal number into field items.database.tables.crm of type []string"},
      {"vaultid_garbage.json", "field items.vaultId: invalid UUID"},
      {"createdat_bad_date.json", "field items.createdAt: parsing time \"2025-02-30T00:00:00Z\""},
      {"sealed_bad_alphabet.json", "field vaults.repoPasswordSealed: illegal base64 data at input byte 0"},
      {"deep_arrays.json", "nesting deeper than 512 levels"},
      {"deep_closed_in_unknown_key.json", "nesting deeper than 512 levels"},
      {"trailing_garbage.json", "invalid JSON: parse error"},
      {"settings_array.json", "cannot unmarshal array into field settings of type object"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto r = DecodeJson(ReadFile(TestData(std::string("hostile/") + c.file)), cfg);
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.file;
  }
}

TEST(Config, InvalidUtf8IsReplacedOnReadAndWrite) {
  Config cfg;
  ASSERT_TRUE(DecodeJson(ReadFile(TestData("hostile/invalid_utf8_in_string.ok.json")), cfg).has_value());
  // The bytes ef bf bd are U+FFFD in UTF-8; the name holds three of them, two side by side.
  EXPECT_EQ(cfg.Items[0].Name, "B\xef\xbf\xbdro \xef\xbf\xbd\xef\xbf\xbd");
  // A name that got invalid bytes in memory is written as U+FFFD escapes.
  cfg.Items[0].Name = "a\xc3";
  // In the raw string the backslash is literal: the writer emits the six ASCII characters of the
  // escape, while the reader stores three bytes.
  EXPECT_THAT(EncodeJson(cfg), HasSubstr(R"("name":"a\ufffd")"));
}

}  // namespace
}  // namespace corvid::model
