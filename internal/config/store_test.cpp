/*
 * Checks how environment variables turn into directories and how the store loads, migrates, seals,
 * updates and saves config.json. The store tests share a fixture with a fresh temporary home per
 * test: a test plants raw text in the file, loads a store over it, then compares the copy from Get
 * with the file's text, mode and identity. Reading the file with the plain JSON decoder shows the
 * credentials as they are stored, while Get shows them in clear. Later tests put two stores, then
 * several child processes of this same test binary, on one file. The child test skips itself
 * unless its parent set two environment variables, and the last test covers leftover temporary
 * files.
 */
#include "config/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "sys/files.h"
#include "base/io.h"
#include "base/log.h"
#include "sys/process.h"
#include "config/paths.h"
#include "testing/start_line.h"

namespace corvid::config {
namespace {

using namespace std::chrono_literals;

// config.json as a first start writes it.
constexpr const char* kDefaultFile = R"({
  "version": 3,
  "items": null,
  "vaults": null,
  "settings": {
    "autostart": false,
    "startMinimized": false,
    "parallelVaults": 2,
    "language": "de",
    "rateLimitKB": 0,
    "maxCpus": 0,
    "lowPriority": false,
    "email": {
      "enabled": false,
      "host": "",
      "port": 0,
      "security": "",
      "username": "",
      "from": "",
      "to": "",
      "onLevel": ""
    },
    "telegram": {
      "enabled": false,
      "chatId": "",
      "onLevel": ""
    },
    "diskImageUsnSkip": true,
    "diskImageIncremental": true,
    "autoUpdateOnStartup": false,
    "backupWindow": {
      "enabled": false,
      "startHour": 0,
      "endHour": 0
    },
    "daytimeRateLimitKB": 0,
    "management": {
      "enabled": false,
      "serverUrl": "",
      "fingerprint": ""
    }
  }
})";

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The old value is recorded before the new one is applied; nullopt removes the variable. Setting
  // a name twice records it twice, which the destructor allows for.
  void Set(const char* name, std::optional<std::string> value) {
    saved_.push_back({name, sys::Getenv(name)});
    Apply(name, value);
  }
  // Restores newest first, so the oldest record of a name is applied last. A variable that was
  // unset and then set to "a" and "b" has the records unset and "a"; going backwards applies "a",
  // then unset.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first.c_str(), it->second);
  }

 private:
  // An empty string gives a variable that exists but is empty, which differs from a removed one;
  // the path tests need both. The change is process-wide, so a guard also affects code on other
  // threads.
  static void Apply(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a directory with one of them does not pass as 0700. A path
// that cannot be read gives 0, which matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tells a rewritten file from an untouched one even when the text is the same: a replacement by
// rename brings another inode, and a write in place moves the modification time.
struct FileId {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
// Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. A failed
// stat gives the zero FileId, so two failed calls compare equal.
FileId IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Each test gets its own home, so no state passes between tests. config.json does not exist until
// a test writes it or loads a store.
class ConfigTest : public ::testing::Test {
 protected:
  // The paths come before the secrets store, which is opened on DataDir. A failed ASSERT here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    auto dir = sys::MkdirTemp("", "config-test-*");
    ASSERT_TRUE(dir) << dir.error().message();
    home_ = *dir;
    auto paths = PathsAt(home_);
    ASSERT_TRUE(paths);
    paths_ = *paths;
    auto s = secrets::New(paths_.DataDir);
    ASSERT_TRUE(s);
    secrets_ = *s;
  }
  void TearDown() override { ASSERT_TRUE(sys::RemoveAll(home_)); }

  // Writes past the store, without its lock or digest, so to a store that is already loaded this
  // looks like a save by another program. The ASSERT leaves only this helper, not the calling
  // test.
  void WriteConfig(const std::string& text) { ASSERT_TRUE(sys::WriteFile(paths_.ConfigFile, text, 0600)); }
  // The marker text makes a failed read show up in a comparison instead of passing for an empty
  // file.
  std::string ReadConfig() { return sys::ReadFile(paths_.ConfigFile).value_or("<unreadable>"); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load
  // therefore comes back as null, and the caller has to check before using it.
  std::unique_ptr<Store> MustLoad() {
    auto s = Store::Load(paths_, secrets_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::string home_;
  Paths paths_;
  // Shared with the stores that MustLoad opens, so a test can open what they sealed and seal
  // values for them to read.
  std::shared_ptr<const secrets::Store> secrets_;
};

// With KESTREL_HOME set, configuration, data, logs and cache all lie under that one directory.
TEST(PathsTest, FirstStartUnderKestrelHome) {
  auto dir = sys::MkdirTemp("", "config-home-*");
  ASSERT_TRUE(dir);
  const std::string home = sys::JoinPath(*dir, "home");  // made by Resolve
  {
    EnvGuard env;
    env.Set("KESTREL_HOME", home);
    auto paths = Resolve();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->ConfigFile, home + "/config.json");
    EXPECT_EQ(paths->DataDir, home);
    EXPECT_EQ(paths->LogDir, home + "/logs");
    EXPECT_EQ(paths->ResticCache, home + "/restic-cache");
    for (const auto& d : {home, paths->LogDir, paths->ResticCache}) {
      EXPECT_TRUE(sys::IsDirectory(d)) << d;
      EXPECT_EQ(ModeOf(d), 0700u) << d;
    }

    auto secrets = secrets::New(paths->DataDir);
    ASSERT_TRUE(secrets);
    auto store = Store::Load(*paths, *secrets);
    ASSERT_TRUE(store) << store.error().message();
    // A byte-for-byte comparison: it fixes the field order, the two-space indent, null for empty
    // lists and the absence of a newline at the end.
    EXPECT_EQ(sys::ReadFile(paths->ConfigFile).value_or(""), kDefaultFile);
    EXPECT_EQ(ModeOf(paths->ConfigFile), 0600u);
    EXPECT_EQ(ModeOf(home + "/.devkey"), 0600u);
    EXPECT_EQ(sys::ReadFile(home + "/.devkey").value_or("").size(), 32u);
    EXPECT_EQ((*store)->Get(), model::DefaultConfig());
  }
  ASSERT_TRUE(sys::RemoveAll(*dir));
}

// The configuration and data roots are resolved separately, and both must succeed. In the last
// case XDG_CONFIG_HOME alone would give a config file, but without XDG_DATA_HOME or HOME there is
// no data root, so the whole call fails. The cases share one directory, so later ones also meet
// directories that earlier ones made.
TEST(PathsTest, DefaultPathsFollowXdgAndHome) {
  auto dir = sys::MkdirTemp("", "config-xdg-*");
  ASSERT_TRUE(dir);
  const std::string d = *dir;
  struct Case {
    const char* name;
    std::optional<std::string> kestrel, xdg_config, xdg_data, home;
    std::string want_config, want_data;  // empty want_config: an error
  } cases[] = {
      {"kestrel empty counts as unset", "", d + "/xc", d + "/xd", d + "/h", d + "/xc/kestrel/config.json",
       d + "/xd/kestrel"},
      {"home only", std::nullopt, std::nullopt, std::nullopt, d + "/h", d + "/h/.config/kestrel/config.json",
       d + "/h/.local/share/kestrel"},
      {"relative config home falls back to HOME", std::nullopt, "rel/xc", std::nullopt, d + "/h",
       d + "/h/.config/kestrel/config.json", d + "/h/.local/share/kestrel"},
      {"empty xdg counts as unset", std::nullopt, "", "", d + "/h", d + "/h/.config/kestrel/config.json",
       d + "/h/.local/share/kestrel"},
      {"xdg without home", std::nullopt, d + "/xc", d + "/xd", std::nullopt, d + "/xc/kestrel/config.json",
       d + "/xd/kestrel"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
      {"data root needs home", std::nullopt, d + "/xc", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Made anew in each pass, so the old environment is back before the next case, also after the
    // continue below.
    EnvGuard env;
    // All four variables are set or removed for every case; otherwise a value from the machine
    // running the test could decide the result.
    env.Set("KESTREL_HOME", c.kestrel);
    env.Set("XDG_CONFIG_HOME", c.xdg_config);
    env.Set("XDG_DATA_HOME", c.xdg_data);
    env.Set("HOME", c.home);
    auto paths = Resolve();
    if (c.want_config.empty()) {
      EXPECT_FALSE(paths) << c.name;
      continue;
    }
    ASSERT_TRUE(paths) << c.name << ": " << paths.error().message();
    EXPECT_EQ(paths->ConfigFile, c.want_config) << c.name;
    EXPECT_EQ(paths->DataDir, c.want_data) << c.name;
    EXPECT_EQ(paths->LogDir, c.want_data + "/logs") << c.name;
    EXPECT_EQ(paths->ResticCache, c.want_data + "/restic-cache") << c.name;
    // For the config file its directory is checked, since the file itself is first written when a
    // store is loaded.
    for (const auto& p : {sys::DirName(c.want_config), c.want_data, paths->LogDir, paths->ResticCache}) {
      EXPECT_EQ(ModeOf(p), 0700u) << c.name << " " << p;
    }
  }
  ASSERT_TRUE(sys::RemoveAll(d));
}

// A relative XDG_DATA_HOME is kept, unlike the relative XDG_CONFIG_HOME in the table above, which
// falls back to HOME. The test moves into the temporary directory so that the relative tree is
// created there.
TEST(PathsTest, RelativeDataHomeIsUsedAsGiven) {
  auto dir = sys::MkdirTemp("", "config-rel-*");
  ASSERT_TRUE(dir);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir->c_str()), 0);
  {
    EnvGuard env;
    env.Set("KESTREL_HOME", std::nullopt);
    env.Set("XDG_CONFIG_HOME", *dir + "/xc");
    env.Set("XDG_DATA_HOME", "reldata");
    auto paths = DefaultPaths();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->DataDir, "reldata/kestrel");
    // Checked through the absolute path, which proves that the relative one was resolved against
    // the working directory.
    EXPECT_TRUE(sys::IsDirectory(*dir + "/reldata/kestrel/logs"));
  }
  // Goes back before the removal; otherwise the process would stay in a deleted directory and
  // relative paths in later tests would fail.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(sys::RemoveAll(*dir));
}

// A directory cannot be created below a regular file whatever the user's rights, so this also
// fails as intended when the tests run as root.
TEST(PathsTest, CreationFailureGivesNoPaths) {
  auto dir = sys::MkdirTemp("", "config-fail-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(sys::WriteFile(*dir + "/file", "x", 0600));
  auto paths = PathsAt(*dir + "/file/home");  // a file stands in the way
  EXPECT_FALSE(paths);
  ASSERT_TRUE(sys::RemoveAll(*dir));
}

// Below version 2 the USN skip is switched on even where the file says false; version 2 keeps its
// value, and a field it lacks counts as false. The incremental setting comes out true for every
// old version here. Fields absent from an existing file do not take the first-start defaults:
// parallelVaults becomes 0 and not 2, language stays empty and not "de".
TEST_F(ConfigTest, MigrationsAreSavedExactlyOnce) {
  struct Case {
    const char* name;
    const char* file;
    bool usn_skip, incremental;
    int64_t parallel;
    const char* language;
  } cases[] = {
      {"version 1", R"({"version":1,"settings":{"parallelVaults":3,"language":"en"}})", true, true, 3, "en"},
      {"no version", R"({"settings":{"diskImageUsnSkip":false}})", true, true, 0, ""},
      {"version 2 keeps usn skip", R"({"version":2,"settings":{"diskImageUsnSkip":false}})", false, true, 0, ""},
      {"empty object", "{}", true, true, 0, ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":2}", false, true, 0, ""},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    auto store = MustLoad();
    ASSERT_TRUE(store) << c.name;
    const model::Config cfg = store->Get();
    EXPECT_EQ(cfg.Version, 3) << c.name;
    EXPECT_EQ(cfg.Settings.DiskImageUsnSkip, c.usn_skip) << c.name;
    EXPECT_EQ(cfg.Settings.DiskImageIncremental, c.incremental) << c.name;
    EXPECT_EQ(cfg.Settings.ParallelVaults, c.parallel) << c.name;
    EXPECT_EQ(cfg.Settings.Language, c.language) << c.name;
    // Memory and file can be compared directly because no case carries a management credential;
    // those are clear in memory and sealed in the file.
    EXPECT_EQ(ReadConfig(), EncodeJsonIndent(cfg)) << c.name;  // written back
    EXPECT_EQ(ModeOf(paths_.ConfigFile), 0600u);

    const FileId saved = IdOf(paths_.ConfigFile);
    // Lets the file system clock move on, so that a second write would get a different
    // modification time.
    std::this_thread::sleep_for(10ms);
    auto again = MustLoad();  // a current file is not written again
    ASSERT_TRUE(again);
    EXPECT_EQ(IdOf(paths_.ConfigFile), saved) << c.name;
    EXPECT_EQ(again->Get(), cfg) << c.name;
  }
}

// The version 4 case holds a plain password, which a load of a supported version would seal and
// write back. It must stay as it is, because a refusal has to come before any save.
TEST_F(ConfigTest, NewerAndCorruptFilesAreRefusedAndUntouched) {
  struct Case {
    const char* name;
    std::string file;
    std::string want_prefix;
  } cases[] = {
      {"version 4", R"({"version":4,"settings":{"management":{"password":"plain"}}})",
       "config version 4 is newer than supported 3"},
      {"truncated", R"({"version":3,"items":[)", "config " + paths_.ConfigFile + " is corrupt: "},
      {"empty vault id", R"({"version":3,"items":[{"vaultId":""}]})",
       "config " + paths_.ConfigFile + " is corrupt: "},
      {"wrong type", R"({"version":"3"})", "config " + paths_.ConfigFile + " is corrupt: "},
      {"empty file", "", "config " + paths_.ConfigFile + " is corrupt: "},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    const FileId before = IdOf(paths_.ConfigFile);
    auto store = Store::Load(paths_, secrets_);
    ASSERT_FALSE(store) << c.name;
    // Only the start is compared, since the rest of a corrupt-file message comes from the decoder.
    // A message shorter than the prefix simply compares unequal.
    EXPECT_EQ(store.error().message().substr(0, c.want_prefix.size()), c.want_prefix) << store.error().message();
    // A file that is too new is still valid JSON, so the decoder's error is expected for the
    // corrupt cases alone. These include well-formed JSON with unfit values, such as a version
    // given as a string.
    if (c.want_prefix.find("corrupt") != std::string::npos) {
      EXPECT_TRUE(store.error().Is(ErrInvalidJson)) << c.name;  // the decoder's error is kept
    }
    EXPECT_EQ(ReadConfig(), c.file) << c.name;
    EXPECT_EQ(IdOf(paths_.ConfigFile), before) << c.name;
  }
}

// The file already has the current version, so it is the plain credentials alone that make the
// load write it back.
TEST_F(ConfigTest, PlainManagementCredentialsAreSealedOnLoad) {
  WriteConfig(R"({"version":3,"settings":{"management":{"enabled":true,"serverUrl":"https://trellis.example",)"
              R"("username":"kunde","password":"geheim","enrollToken":"tok-123","deviceKey":"dk"}}})");
  auto store = MustLoad();
  ASSERT_TRUE(store);
  auto m = store->Get().Settings.Management;
  EXPECT_EQ(m.Password, "geheim");
  EXPECT_EQ(m.EnrollToken, "tok-123");
  EXPECT_EQ(m.DeviceKey, "dk");

  // In the file each credential is Base64 of its sealed value, in place.
  const std::string text = ReadConfig();
  EXPECT_EQ(text.find("geheim"), std::string::npos);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  // Decoded without the store, so the credential fields hold the stored text and not the clear
  // values.
  model::Config file;
  ASSERT_TRUE(DecodeJson(text, file));
  const auto& fm = file.Settings.Management;
  EXPECT_EQ(fm.Username, "kunde");
  const std::pair<std::string, std::string> creds[] = {
      {fm.Password, "geheim"}, {fm.EnrollToken, "tok-123"}, {fm.DeviceKey, "dk"}};
  for (const auto& [stored, clear] : creds) {
    auto sealed = base::Base64Decode(stored);
    ASSERT_TRUE(sealed) << stored;
    // Sealing adds 28 bytes whatever the length: "geheim" with 6 bytes becomes 34, "dk" with 2
    // becomes 30.
    EXPECT_EQ(sealed->size(), clear.size() + 28);
    EXPECT_EQ(secrets_->Open(*sealed).value_or("<no>"), clear);
  }

  // The sealed file is read back without another write.
  const FileId saved = IdOf(paths_.ConfigFile);
  std::this_thread::sleep_for(10ms);
  auto again = MustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get().Settings.Management, m);
  EXPECT_EQ(IdOf(paths_.ConfigFile), saved);
}

// The text is compact, while a save writes indented JSON, so a write would show in the text as
// well as in the file's identity.
TEST_F(ConfigTest, CurrentFileWithoutCredentialsIsNotWrittenAtLoad) {
  const std::string text = R"({"version":3,"items":null,"vaults":[],"settings":{"language":"fr"}})";
  WriteConfig(text);
  const FileId before = IdOf(paths_.ConfigFile);
  auto store = MustLoad();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().Settings.Language, "fr");
  EXPECT_EQ(ReadConfig(), text);
  EXPECT_EQ(IdOf(paths_.ConfigFile), before);
}

// Hours outside 0-23 can no longer be saved, but a file that holds them
// (written by hand or by an older build) still loads: with a warning, and
// the window counts as always open, so no arithmetic on a nonsense hour
// holds a backup back or lets it through at the wrong time.
TEST_F(ConfigTest, WindowWithHoursOutsideTheDayLoadsWithAWarningAndIsAlwaysOpen) {
  const std::string text =
      R"({"version":3,"items":null,"vaults":[],"settings":{"backupWindow":{"enabled":true,"startHour":25,"endHour":6}}})";
  WriteConfig(text);
  StringWriter log;
  // The log output is process-wide and now points at a local object, so it is set back before the
  // first ASSERT that could leave the test.
  base::SetLogOutput(&log);
  auto store = MustLoad();
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(store);
  const model::TimeWindow w = store->Get().Settings.BackupWindow;
  EXPECT_EQ(w, (model::TimeWindow{true, 25, 6}));  // kept as it stands
  EXPECT_NE(log.str().find("WARN backup window hours outside 0-23; the window counts as always open startHour=25 "
                           "endHour=6"),
            std::string::npos)
      << log.str();
  // Read as a window across midnight, 25 to 6 would mean h >= 25 or h < 6 and admit just 0 and 5.
  // That 6, 10 and 23 are inside as well shows that the hours are not used at all.
  for (int h : {0, 5, 6, 10, 23}) {
    EXPECT_TRUE(w.Contains(Time::Date(2026, 6, 1, h, 30, 0, 0, Time::Zone::kUTC))) << h;
  }
  EXPECT_EQ(ReadConfig(), text);  // loading writes nothing
}

// Credentials may also arrive under a name ending in "Sealed". The capital D in DeviceKeySealed
// shows that case does not matter, and an empty enrollToken beside a null sealed one simply gives
// an empty token.
TEST_F(ConfigTest, SiblingSealedKeysAreAccepted) {
  auto sealed_pw = secrets_->Seal("from-sibling");
  auto sealed_key = secrets_->Seal("device-key");
  ASSERT_TRUE(sealed_pw && sealed_key);
  WriteConfig(R"({"version":3,"settings":{"management":{"passwordSealed":")" + base::Base64Encode(*sealed_pw) +
              R"(","DeviceKeySealed":")" + base::Base64Encode(*sealed_key) +
              R"(","enrollToken":"","enrollTokenSealed":null}}})");
  auto store = MustLoad();
  ASSERT_TRUE(store);
  auto m = store->Get().Settings.Management;
  EXPECT_EQ(m.Password, "from-sibling");
  EXPECT_EQ(m.DeviceKey, "device-key");
  EXPECT_EQ(m.EnrollToken, "");

  // The next save keeps them in place, sealed.
  ASSERT_TRUE(store->Update([](model::Config& c) -> Result<void> {
    // An unrelated change is enough, as a save writes the whole configuration.
    c.Settings.Language = "en";
    return {};
  }));
  model::Config file;
  ASSERT_TRUE(DecodeJson(ReadConfig(), file));
  EXPECT_EQ(secrets_->Open(*base::Base64Decode(file.Settings.Management.Password)).value_or(""), "from-sibling");
  // After the save the credentials stand under their usual names and the other spelling is gone.
  EXPECT_EQ(ReadConfig().find("Sealed"), std::string::npos);
}

TEST_F(ConfigTest, UnopenableSealedCredentialIsKeptWithAWarningThatNamesOnlyTheField) {
  // Sealed with another machine's key: it cannot open here.
  auto other_dir = sys::MkdirTemp("", "config-other-*");
  ASSERT_TRUE(other_dir);
  auto other = secrets::New(*other_dir);
  ASSERT_TRUE(other);
  // Properly sealed, but with a key that disappears with its directory on the next line, so
  // nothing can open it any more.
  const std::string stale = base::Base64Encode(*(*other)->Seal("old device key"));
  ASSERT_TRUE(sys::RemoveAll(*other_dir));
  WriteConfig(R"({"version":3,"settings":{"management":{"deviceKey":")" + stale + R"("}}})");

  StringWriter log;
  base::SetLogOutput(&log);
  auto store = MustLoad();
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().Settings.Management.DeviceKey, stale);  // taken as plain text
  const std::string logged = log.str();
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  // The second search starts one past the first hit; finding nothing there means the field was
  // named exactly once.
  const size_t at = logged.find("field=deviceKey");
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find("field=deviceKey", at + 1), std::string::npos) << "warned twice: " << logged;
  // The value counts as a credential even though it could not be opened, so the warning must not
  // contain it.
  EXPECT_EQ(logged.find(stale), std::string::npos) << logged;
  // and stored again sealed with this machine's key
  model::Config file;
  ASSERT_TRUE(DecodeJson(ReadConfig(), file));
  EXPECT_EQ(secrets_->Open(*base::Base64Decode(file.Settings.Management.DeviceKey)).value_or(""), stale);

  // A short plain value that happens to be Base64 is no sealed value: no warning.
  WriteConfig(R"({"version":3,"settings":{"management":{"password":"abcd"}}})");
  // A separate writer, so the earlier warning cannot be counted here. "abcd" decodes to 3 bytes,
  // fewer than the 28 that sealing adds, so it cannot be a sealed value.
  StringWriter quiet;
  base::SetLogOutput(&quiet);
  auto plain = MustLoad();
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Get().Settings.Management.Password, "abcd");
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(ConfigTest, UpdateIsATransaction) {
  auto store = MustLoad();
  ASSERT_TRUE(store);
  const std::string before = ReadConfig();

  // The change alters its Config before it fails; if Update worked on the current one, "xx" would
  // show in Get below.
  auto failed = store->Update([](model::Config& c) -> Result<void> {
    c.Settings.Language = "xx";
    return Unexpected(Error("change refused"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "change refused");
  EXPECT_EQ(store->Get().Settings.Language, "de");
  EXPECT_EQ(ReadConfig(), before);

  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "Lokal";
  v.Type = "local";
  v.Local = model::LocalVaultCfg{"/srv/backup"};
  // The caller seals a repository password itself; the store keeps this field as it is, in memory
  // and in the file.
  v.RepoPasswordSealed = *secrets_->Seal("repo-pw");
  ASSERT_TRUE(store->Update([&](model::Config& c) -> Result<void> {
    c.Vaults.push_back(v);
    return {};
  }));
  EXPECT_EQ(store->Get().Vaults.size(), 1u);
  auto got = store->VaultByID(v.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v);
  EXPECT_EQ(ModeOf(paths_.ConfigFile), 0600u);
  model::Config file;
  ASSERT_TRUE(DecodeJson(ReadConfig(), file));
  // Equal because no management credential is set; with one, the file would hold its sealed form.
  EXPECT_EQ(file, store->Get());

  // Copies handed out are the caller's own.
  model::Config copy = store->Get();
  copy.Vaults.clear();
  EXPECT_EQ(store->Get().Vaults.size(), 1u);

  // An id that exists, but as a vault: the two lookups search separate lists.
  auto item = store->ItemByID(v.ID);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "protected item " + v.ID.String() + ": not found");
  EXPECT_TRUE(item.error().Is(ErrNotFound));
  auto vault = store->VaultByID(Uuid());
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().message(), "vault 00000000-0000-0000-0000-000000000000: not found");
  EXPECT_TRUE(vault.error().Is(ErrNotFound));

  // No temporary files are left beside the configuration.
  auto dir = sys::RunCapture(Context::Background(), sys::Command{.path = "/bin/ls", .args = {"-A", home_}});
  ASSERT_TRUE(dir);
  // The -A option also lists names starting with a dot, so a leftover ".config-*.tmp" would
  // appear. The lock file is expected to stay after a save.
  EXPECT_EQ(dir->out, ".devkey\nconfig.json\nconfig.json.lock\nlogs\nrestic-cache\n");
}

// A secrets store whose sealing can be made to fail.
class FlakySecrets : public secrets::Store {
 public:
  explicit FlakySecrets(std::shared_ptr<const secrets::Store> real) : real_(std::move(real)) {}
  Result<std::string> Open(std::string_view sealed) const override { return real_->Open(sealed); }
  // Open goes on working while this fails, so the store can still read the file and the error
  // comes from the save.
  Result<std::string> Seal(std::string_view clear) const override {
    if (fail) return Unexpected(Error("entropy exhausted"));
    return real_->Seal(clear);
  }
  // The test keeps a non-const pointer and flips this after loading, while the store sees the same
  // object through a const one.
  bool fail = false;

 private:
  std::shared_ptr<const secrets::Store> real_;
};

// The password is stored first so that the next save has something to seal; without it the switch
// would have no effect. The second change itself succeeds, so the failure arises in the save,
// after the copy was altered.
TEST_F(ConfigTest, FailedSaveRestoresThePreviousConfiguration) {
  auto flaky = std::make_shared<FlakySecrets>(secrets_);
  auto store = Store::Load(paths_, flaky);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](model::Config& c) -> Result<void> {
    c.Settings.Management.Password = "pw";
    return {};
  }));
  const std::string before = ReadConfig();
  flaky->fail = true;
  auto r = (*store)->Update([](model::Config& c) -> Result<void> {
    c.Settings.Language = "en";
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sealing management password: entropy exhausted");
  EXPECT_EQ((*store)->Get().Settings.Language, "de");
  EXPECT_EQ((*store)->Get().Settings.Management.Password, "pw");
  EXPECT_EQ(ReadConfig(), before);
}

// Two stores in one process stand for the two programs. Both load before either writes, so the
// agent's memory is out of date when its update starts.
TEST_F(ConfigTest, UpdateStartsFromWhatAnotherProcessSaved) {
  auto agent = MustLoad();
  auto cli = MustLoad();
  ASSERT_TRUE(agent && cli);
  ASSERT_TRUE(cli->Update([](model::Config& c) -> Result<void> {
    model::Vault v;
    v.ID = Uuid::NewRandom();
    v.Name = "from cli";
    c.Vaults.push_back(v);
    c.Settings.Management.DeviceKey = "dk-from-cli";
    return {};
  }));
  // This sets nothing but the rate limit. The vault and the device key can only get into the
  // agent's save through the re-read at the start of Update.
  ASSERT_TRUE(agent->Update([](model::Config& c) -> Result<void> {
    c.Settings.RateLimitKB = 512;
    return {};
  }));
  model::Config file;
  ASSERT_TRUE(DecodeJson(ReadConfig(), file));
  ASSERT_EQ(file.Vaults.size(), 1u);
  EXPECT_EQ(file.Vaults[0].Name, "from cli");
  EXPECT_EQ(file.Settings.RateLimitKB, 512);
  EXPECT_EQ(agent->Get().Settings.Management.DeviceKey, "dk-from-cli");

  // A file that turned corrupt meanwhile stops the update and stays as is.
  WriteConfig("{ broken");
  // The change does nothing and would succeed, so the error must come from the re-read. Saving the
  // agent's older copy instead would have overwritten the broken text.
  auto r = agent->Update([](model::Config&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is corrupt"), std::string::npos);
  EXPECT_EQ(ReadConfig(), "{ broken");
}

// Child side of the two-process tests: opens the state of a fresh home like
// a program start, waits for the go signal, then adds vaults.
TEST(ConfigChild, AddVaults) {
  auto home = sys::Getenv("CORVID_CONFIG_CHILD_HOME");
  auto name = sys::Getenv("CORVID_CONFIG_CHILD_NAME");
  if (!home || !name) GTEST_SKIP() << "only run as a child of the two-process tests";
  // The meeting point is the parent of the home, because the home does not exist yet. Arriving
  // comes before Resolve so that creating the directories, the key and the first config.json is
  // part of the race.
  ASSERT_TRUE(testkit::StartLine::Arrive(sys::JoinPath(*home, "..")));

  EnvGuard env;
  env.Set("KESTREL_HOME", *home);
  auto paths = Resolve();
  ASSERT_TRUE(paths) << paths.error().message();
  auto secrets = secrets::New(paths->DataDir);
  ASSERT_TRUE(secrets) << secrets.error().message();
  auto store = Store::Load(*paths, *secrets);
  ASSERT_TRUE(store) << store.error().message();
  // The parent counts on exactly these five vaults per child.
  for (int i = 0; i < 5; ++i) {
    auto r = (*store)->Update([&](model::Config& c) -> Result<void> {
      model::Vault v;
      v.ID = Uuid::NewRandom();
      v.Name = *name + "-" + std::to_string(i);
      v.Type = "local";
      // A sealing error leaves the change through this macro, so Update saves nothing for that
      // vault. The clear text is built from the name, for example "password of child2-3", so the
      // parent can check it without further data.
      CORVID_ASSIGN_OR_RETURN(std::string sealed, (*secrets)->Seal("password of " + v.Name));
      v.RepoPasswordSealed = sealed;
      c.Vaults.push_back(v);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
}

// Starts four copies of this binary at once on a home that does not exist, three times over, each
// round with a new home. Two things must survive the collision: a single key that opens every
// vault password, and every vault that any child added.
TEST(ConfigProcessesTest, ProgramsStartingTogetherKeepEachOthersVaults) {
  auto self = sys::Executable();
  ASSERT_TRUE(self);
  auto root = sys::MkdirTemp("", "config-procs-*");
  ASSERT_TRUE(root);
  // A failed ASSERT leaves the test early; the destructor still removes the tree.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { (void)sys::RemoveAll(path); }
  } cleanup{*root};
  constexpr int kRounds = 3, kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string round_dir = sys::JoinPath(*root, std::to_string(round));
    const std::string home = sys::JoinPath(round_dir, "home");
    ASSERT_TRUE(sys::MkdirAll(round_dir, 0700));
    // Set up before the children start, as they report to it in round_dir.
    testkit::StartLine line(round_dir);
    ASSERT_TRUE(line.ok());
    std::vector<std::unique_ptr<sys::Process>> procs;
    for (int c = 0; c < kChildren; ++c) {
      auto env = sys::Environ();
      env.push_back("CORVID_CONFIG_CHILD_HOME=" + home);
      env.push_back("CORVID_CONFIG_CHILD_NAME=child" + std::to_string(c));
      auto p = sys::Process::Start(Context::Background(),
                                    sys::Command{.path = *self,
                                                  .args = {"--gtest_filter=ConfigChild.AddVaults"},
                                                  .env = env});
      ASSERT_TRUE(p) << p.error().message();
      procs.push_back(std::move(*p));
    }
    // Waits until all four have arrived; releasing earlier would let the first finish while others
    // are still starting, and the saves would hardly overlap.
    ASSERT_TRUE(line.WaitReady(kChildren)) << "round " << round << ": not every child came to the start";
    line.Release();
    for (auto& p : procs) {
      // A failed check in a child makes its GoogleTest run exit with a non-zero status, which is
      // how it reaches the parent.
      auto st = p->Wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->ok()) << st->String();
    }

    auto paths = PathsAt(home);
    ASSERT_TRUE(paths);
    auto secrets = secrets::New(paths->DataDir);
    ASSERT_TRUE(secrets);
    auto store = Store::Load(*paths, *secrets);
    ASSERT_TRUE(store) << store.error().message();
    const model::Config cfg = (*store)->Get();
    // 4 children with 5 vaults each give 20. Fewer would mean that one save overwrote another's
    // vaults.
    ASSERT_EQ(cfg.Vaults.size(), static_cast<size_t>(kChildren * 5)) << "round " << round;
    for (const auto& v : cfg.Vaults) {
      // Every child sealed with the one key that survived.
      auto opened = (*secrets)->Open(v.RepoPasswordSealed);
      ASSERT_TRUE(opened) << "round " << round << ": " << v.Name << " sealed with another key";
      EXPECT_EQ(*opened, "password of " + v.Name);
    }
    EXPECT_EQ(cfg.Settings.Language, "de");
  }
}

}  // namespace
}  // namespace corvid::config

namespace corvid::config {
namespace {

// Adds nothing to the fixture; it gives the sweep test a suite name of its own.
class ConfigSweepTest : public ConfigTest {};

// A save killed between writing its temporary file and the rename leaves
// ".config-*.tmp" behind; the next start removes them, but never while a
// writer holds the file lock.
TEST_F(ConfigSweepTest, LeftoverTemporaryFilesAreRemovedAtLoad) {
  // The first load writes config.json, which is expected among the kept files but is not planted
  // below.
  ASSERT_NE(MustLoad(), nullptr);
  const std::string dir = sys::DirName(paths_.ConfigFile);
  const std::vector<std::string> stale = {".config-123.tmp", ".config-4567890.tmp"};
  // The first has the prefix without the suffix, the second the suffix without the prefix: a name
  // must match both ends to be swept.
  const std::vector<std::string> kept = {".config-x", "other.tmp", "config.json"};
  auto plant = [&] {
    for (const auto& n : stale) ASSERT_TRUE(sys::WriteFile(sys::JoinPath(dir, n), std::string(1000, 'x'), 0600));
    for (const auto& n : {".config-x", "other.tmp"}) ASSERT_TRUE(sys::WriteFile(sys::JoinPath(dir, n), "keep", 0600));
  };
  plant();
  {
    // Another writer at work: nothing is touched.
    auto held = sys::FileLock::Lock(Context::Background(), paths_.ConfigFile + ".lock", sys::FileLock::Mode::kExclusive);
    ASSERT_TRUE(held) << held.error().message();
    // The load has to return although the lock is taken: the file is current, so there is nothing
    // to save, and the sweep is passed over instead of waiting.
    ASSERT_NE(MustLoad(), nullptr);
    for (const auto& n : stale) EXPECT_TRUE(sys::PathExists(sys::JoinPath(dir, n))) << n;
  }
  // The lock ended with the block above, so this load may sweep.
  ASSERT_NE(MustLoad(), nullptr);
  for (const auto& n : stale) EXPECT_FALSE(sys::PathExists(sys::JoinPath(dir, n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(sys::PathExists(sys::JoinPath(dir, n))) << n;
}

}  // namespace
}  // namespace corvid::config
