/*
 * Tests saving and loading of the state pair against real files in temporary folders. Most tests
 * save a good pair from sampleState and kBitmap, damage or replace one part, and then check three
 * things: whether loading finds a state, whether it gives a reason, and whether a new save repairs
 * the pair. The remaining tests cover first use, refused geometries and names that cannot form a
 * key.
 */
#include "imgcbt/state.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/fileinfo.h"
#include "testing/matchers.h"
#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::imgcbt {
namespace {

namespace fs = std::filesystem;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The journal id lies above the signed 64-bit maximum, so a round trip also shows that it is
// handled as unsigned. Cluster size and count match kBitmap; changing either count or bitmap alone
// can make the pair invalid.
State sampleState() {
  return State{.Snapshot = "img-12345678-C-1700000000000000000",
               .BytesPerCluster = 4096,
               .ClusterCount = 20,
               .USNJournalID = 0xfedcba9876543210ull,
               .USNNextUSN = 123456,
               .LastFull = "2024-05-01T10:00:00Z"};
}
// 20 clusters need 3 bytes, which hold 24 bits, so 4 bits are spare.
const std::string kBitmap("\x0f\xf0\x01", 3);  // 20 clusters

// Returns bare names, sorted because directory order is unspecified. A folder that cannot be
// opened gives an empty list, not an exception.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateTest, NeverSavedIsNotFoundWithoutError) {
  testkit::TempDir dir;
  auto loaded = LoadState(dir.path(), "cli", "C");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_FALSE(loaded->found);
  // No reason may be set here: a volume without a saved state is normal and not worth a log line.
  EXPECT_FALSE(loaded->discarded);
}

TEST(StateTest, SaveAndLoadThePair) {
  testkit::TempDir dir;
  ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk());
  EXPECT_THAT(filesIn(dir.path() + "/state"), ElementsAre("st-cli-C.bitmap", "st-cli-C.json"));
  EXPECT_EQ(testkit::PermissionsOf(dir.path() + "/state"), 0755u);
  EXPECT_EQ(testkit::PermissionsOf(dir.path() + "/state/st-cli-C.json"), 0644u);
  EXPECT_EQ(testkit::PermissionsOf(dir.path() + "/state/st-cli-C.bitmap"), 0644u);
  EXPECT_EQ(*sys::ReadFile(dir.path() + "/state/st-cli-C.bitmap"), kBitmap);
  // Pins the exact bytes on disk: field order as in JsonFields, two-space indent, no newline at
  // the end, and the journal id as a full unsigned decimal number.
  EXPECT_EQ(*sys::ReadFile(dir.path() + "/state/st-cli-C.json"),
            "{\n  \"snapshot\": \"img-12345678-C-1700000000000000000\",\n  \"bytesPerCluster\": 4096,\n"
            "  \"clusterCount\": 20,\n  \"usnJournalId\": 18364758544493064720,\n  \"usnNextUsn\": 123456,\n"
            "  \"lastFull\": \"2024-05-01T10:00:00Z\"\n}");

  auto loaded = LoadState(dir.path(), "cli", "C");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(loaded->state, sampleState());
  EXPECT_EQ(loaded->bitmap, kBitmap);

  // A second save replaces both files; no temporary file stays behind.
  State next = sampleState();
  next.Snapshot = "img-12345678-C-1800000000000000000";
  // An empty time is left out of the JSON. Loading still returns a state equal to next, because
  // the absent field keeps its empty default.
  next.LastFull = "";
  // 8 clusters need exactly one byte, which the new bitmap supplies; the old 3-byte bitmap would
  // now be refused.
  next.ClusterCount = 8;
  ASSERT_THAT(SaveState(dir.path(), "cli", "C", "\xff", next), IsOk());
  EXPECT_THAT(filesIn(dir.path() + "/state"), ElementsAre("st-cli-C.bitmap", "st-cli-C.json"));
  EXPECT_THAT(*sys::ReadFile(dir.path() + "/state/st-cli-C.json"), Not(HasSubstr("lastFull")));
  loaded = LoadState(dir.path(), "cli", "C");
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->state, next);
  EXPECT_EQ(loaded->bitmap, "\xff");

  // Other volumes and items have pairs of their own.
  EXPECT_FALSE(LoadState(dir.path(), "cli", "D")->found);
  EXPECT_FALSE(LoadState(dir.path(), "other", "C")->found);
}

// A state that cannot be used is "no state", with the reason; the next
// backup then reads the whole volume.
TEST(StateTest, UnusableStatesAreNoState) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    // Whether discarded must be set. It is false just for the missing state file, which looks the
    // same as a volume never saved.
    bool reason;
    bool resave = true;  // a new save replaces it
  };
  // ASSERT_THAT needs a function returning void; when it fails it leaves this lambda, not the
  // calling test.
  auto write = [](const std::string& path, const std::string& text) { ASSERT_THAT(sys::WriteFile(path, text), IsOk()); };
  const std::vector<Case> cases = {
      {"bitmap removed", [](const std::string& d) { ::unlink((d + "/state/st-cli-C.bitmap").c_str()); }, true},
      {"state file removed (crash between the two writes)",
       [](const std::string& d) { ::unlink((d + "/state/st-cli-C.json").c_str()); }, false},
      {"state not JSON", [&](const std::string& d) { write(d + "/state/st-cli-C.json", "{\"snapshot\": "); }, true},
      {"wrong type", [&](const std::string& d) { write(d + "/state/st-cli-C.json", "{\"clusterCount\": \"x\"}"); },
       true},
      {"bitmap too short", [&](const std::string& d) { write(d + "/state/st-cli-C.bitmap", "\x01\x02"); }, true},
      {"bitmap too long", [&](const std::string& d) { write(d + "/state/st-cli-C.bitmap", "\x01\x02\x03\x04"); },
       true},
      {"cluster size zero",
       [&](const std::string& d) {
         // Zero must be refused before the cluster count limit is computed, since that divides by
         // the cluster size.
         write(d + "/state/st-cli-C.json", R"({"snapshot":"s","bytesPerCluster":0,"clusterCount":20})");
       },
       true},
      {"cluster size not a power of two",
       [&](const std::string& d) {
         // 3000 lies within the allowed range, so the power-of-two test alone refuses it.
         write(d + "/state/st-cli-C.json", R"({"snapshot":"s","bytesPerCluster":3000,"clusterCount":20})");
       },
       true},
      {"cluster size too large",
       [&](const std::string& d) {
         // 4194304 is a power of two but twice the 2 MiB maximum, so this case reaches the upper
         // bound.
         write(d + "/state/st-cli-C.json", R"({"snapshot":"s","bytesPerCluster":4194304,"clusterCount":20})");
       },
       true},
      {"negative cluster count",
       [&](const std::string& d) {
         write(d + "/state/st-cli-C.json", R"({"snapshot":"s","bytesPerCluster":4096,"clusterCount":-20})");
       },
       true},
      {"volume size overflows",
       [&](const std::string& d) {
         // The count itself still fits in a signed 64-bit number, but at 4096 bytes per cluster
         // the limit is 2251799813685247. The case therefore tests the overflow check, not the
         // JSON decoder.
         write(d + "/state/st-cli-C.json",
               R"({"snapshot":"s","bytesPerCluster":4096,"clusterCount":9223372036854775000})");
       },
       true},
      {"state is a folder",
       [](const std::string& d) {
         ::unlink((d + "/state/st-cli-C.json").c_str());
         ::mkdir((d + "/state/st-cli-C.json").c_str(), 0755);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk());
    c.damage(dir.path());
    auto loaded = LoadState(dir.path(), "cli", "C");
    // Damage is not a failure of the call: the result is a value with found false, so a backup can
    // go on with a full read.
    ASSERT_THAT(loaded, IsOk());
    EXPECT_FALSE(loaded->found);
    EXPECT_EQ(loaded->discarded.has_value(), c.reason);
    // The folder case stops here: unlink does not remove a directory, so SaveState returns an
    // error at that step and cannot write a new pair.
    if (!c.resave) continue;
    ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk()) << c.name;
    EXPECT_TRUE(LoadState(dir.path(), "cli", "C")->found);
  }
}

// Both refusals come from checkGeometry, which SaveState runs before it unlinks the old state
// file. If that order changed, the final load would find nothing.
TEST(StateTest, SaveRefusesAGeometryItCouldNotLoadAndKeepsTheOldPair) {
  testkit::TempDir dir;
  ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk());
  State bad = sampleState();
  bad.ClusterCount = 100;  // needs 13 bytes of bitmap
  // The bitmap passed is still the 3-byte one, so size and geometry disagree.
  EXPECT_FALSE(SaveState(dir.path(), "cli", "C", kBitmap, bad));
  bad = sampleState();
  bad.BytesPerCluster = 0;
  EXPECT_FALSE(SaveState(dir.path(), "cli", "C", kBitmap, bad));
  auto loaded = LoadState(dir.path(), "cli", "C");
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->state, sampleState());
}

// A FIFO or a device in place of either state file is no state, with its
// reason, at once: loading never waits on it nor reads it without end. The
// next save replaces it.
TEST(StateTest, PlantedFifosAndDevicesAreNoStateAndNeverBlock) {
  using testkit::Planted;
  for (Planted what : {Planted::kFifo, Planted::kZeroLink, Planted::kCharDevice}) {
    // Each kind is tried in both places because LoadState reads the bitmap only after the JSON was
    // accepted, so the two reads fail on separate paths.
    for (const char* file : {"st-cli-C.json", "st-cli-C.bitmap"}) {
      SCOPED_TRACE(std::string(testkit::PlantedName(what)) + " as " + file);
      testkit::TempDir dir;
      ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk());
      const std::string path = dir.path() + "/state/" + file;
      // GTEST_SKIP leaves the whole test, not just this round. Character devices, which usually
      // need extra privileges to create, come last so that the other kinds have already run.
      if (!testkit::Plant(what, path)) GTEST_SKIP() << "cannot plant: " << std::strerror(errno);
      // Declared outside the lambda so that the result of the timed call can be checked
      // afterwards.
      Result<LoadedState> loaded = LoadedState{};
      EXPECT_TRUE(testkit::EndsWithin(std::chrono::seconds(2), {path},
                                      [&] { loaded = LoadState(dir.path(), "cli", "C"); }));
      ASSERT_THAT(loaded, IsOk());
      EXPECT_FALSE(loaded->found);
      ASSERT_TRUE(loaded->discarded.has_value());
      // LoadState's own wording names just the key, so the full path has to come from the
      // underlying read error.
      EXPECT_THAT(loaded->discarded->message(), HasSubstr(path));
      // The two places are repaired differently: a planted state file is unlinked first, a planted
      // bitmap is replaced by the rename.
      ASSERT_THAT(SaveState(dir.path(), "cli", "C", kBitmap, sampleState()), IsOk());
      EXPECT_TRUE(LoadState(dir.path(), "cli", "C")->found);
    }
  }
}

TEST(StateTest, KeysThatLeaveTheStateFolderAreRefused) {
  testkit::TempDir dir;
  // The explicit length of 3 keeps the NUL inside the last name; without it the string would end
  // at "a", a valid name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(stateKey(bad, "C"));
    EXPECT_FALSE(stateKey("cli", bad));
    EXPECT_FALSE(LoadState(dir.path(), bad, "C"));
    EXPECT_FALSE(LoadState(dir.path(), "cli", bad));
    EXPECT_FALSE(SaveState(dir.path(), bad, "C", kBitmap, sampleState()));
    EXPECT_FALSE(SaveState(dir.path(), "cli", bad, kBitmap, sampleState()));
  }
  // The key is checked before the folder is made, so refused names leave nothing on disk.
  EXPECT_FALSE(sys::PathExists(dir.path() + "/state"));
  EXPECT_EQ(*stateKey("cli", "C"), "st-cli-C");
  EXPECT_EQ(statePath("/r", "st-cli-C"), "/r/state/st-cli-C.json");
  EXPECT_EQ(bitmapPath("/r", "st-cli-C"), "/r/state/st-cli-C.bitmap");
}

}  // namespace
}  // namespace corvid::imgcbt
