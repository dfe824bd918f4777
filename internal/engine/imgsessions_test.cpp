// Image browse sessions and file extraction, over real NTFS volumes made by
// mkntfs (and ntfs-fixture), GPT disks made by sgdisk, the chunk store
// beside the shared restic repository, restic image snapshots with and
// without their listing, and disk archives on the backup-server test server.
#include "engine/imgsessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "base/strings.h"
#include "diskimage/listing.h"
#include "diskimage/ntfs.h"
#include "diskimage/volume.h"
#include "engine/engine.h"
#include "resticfile/file.h"
#include "sys/files.h"
#include "sys/dirwalk.h"
#include "testing/noise.h"
#include "testing/enginekit/enginekit.h"
#include "testing/enginekit/pbs.h"
#include "testing/loopdev/loopdev.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/planted.h"
#include "testing/tempdir.h"
#include "testing/usernames.h"

namespace corvid::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testkit::EngineHome;
using testkit::ErrorMessageIs;
using testkit::IsOk;
namespace nt = testkit::ntfs;
namespace di = diskimage;

// Unix second at which the movable clock of the chunk-store tests starts, and the backup time of
// the snapshots stored on the backup server. Being fixed, it lets a test form a snapshot id by
// itself.
constexpr int64_t kStart = 1700000000;

// Declares two variables in the caller's scope, the result and the path, so it cannot be wrapped
// in a block and must stand as a statement of its own at the top of a test. The skip returns from
// the enclosing function, which is why it cannot move into a helper. The argument var becomes the
// name of the path string, and var_r that of the result.
#define NEED_FIXTURE(var, kind)                            \
  auto var##_r = nt::Volume(kind);                         \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message(); \
  const std::string var = *var##_r

// ---- pieces without a session ----

TEST(ImgSessionUnits, VolumeKeysStayUnique) {
  // Each key is worked out from the map as it stands before the insertion. The counter restarts at
  // 2 on the bare label each time: the third "Daten" finds "Daten" and "Daten (2)" taken and
  // becomes "Daten (3)". An empty label is replaced by "Partition" before counting, so it gets the
  // same numbering.
  std::map<std::string, imgsessions::VolSession> vols;
  for (const char* label : {"Daten", "Daten", "Daten", "", ""}) {
    vols[imgsessions::uniqueVolKey(vols, label)] = {};
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : vols) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("Daten", "Daten (2)", "Daten (3)", "Partition", "Partition (2)"));
}

// The slash in the kind text "Windows/Daten" is meant to stay, since it later splits the key into
// folders, while slashes in the partition's own name must not add any. So "../../etc\n" becomes
// ".._.._etc_": two slashes and the newline turn into one underscore each.
TEST(ImgSessionUnits, PartitionNamesFromTheDiskBecomeOneSafeName) {
  const std::string basic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  EXPECT_EQ(imgsessions::gptVolumeLabel({.TypeGUID = basic}), "Windows/Daten");
  // A name equal to the kind text, ignoring case, adds nothing and is dropped, so no
  // "Windows/Daten (windows/daten)" appears.
  EXPECT_EQ(imgsessions::gptVolumeLabel({.TypeGUID = basic, .Name = "windows/daten"}), "Windows/Daten");
  EXPECT_EQ(imgsessions::gptVolumeLabel({.TypeGUID = basic, .Name = "Daten"}), "Windows/Daten (Daten)");
  EXPECT_EQ(imgsessions::gptVolumeLabel({.TypeGUID = basic, .Name = "../../etc\n"}), "Windows/Daten (.._.._etc_)");
  // Dots within a longer name are kept, but a name that is just ".." has both dots replaced,
  // because alone it would be a step to the parent folder.
  EXPECT_EQ(imgsessions::gptVolumeLabel({.TypeGUID = basic, .Name = ".."}), "Windows/Daten (__)");
}

// Half a second is added before the division by 1000: 40400 ms gives 40900 / 1000 = 40, and 64600
// ms gives 65100 / 1000 = 65 seconds, which is 1m5s. Once there are hours, the minutes are printed
// even when zero. 200 ms rounds down to "0s".
TEST(ImgSessionUnits, DurationsAsUnitLetters) {
  using std::chrono::milliseconds;
  EXPECT_EQ(imgsessions::roundedDuration(milliseconds(40400)), "40s");
  EXPECT_EQ(imgsessions::roundedDuration(milliseconds(64600)), "1m5s");
  EXPECT_EQ(imgsessions::roundedDuration(milliseconds(3600000 + 3000)), "1h0m3s");
  EXPECT_EQ(imgsessions::roundedDuration(milliseconds(200)), "0s");
}

// The walk goes on after a match and each later one replaces the earlier, so the result depends on
// the sorted order within every folder and on folders being entered at their place in that order.
TEST(ImgSessionUnits, FindFileTakesTheLastMatchInWalkOrder) {
  testkit::TempDir d;
  ASSERT_THAT(sys::MkdirAll(d.Join("a/b"), 0755), IsOk());
  ASSERT_THAT(sys::WriteFile(d.Join("a/C.LISTING.GZ"), "x"), IsOk());
  ASSERT_THAT(sys::WriteFile(d.Join("a/b/d.listing.gz"), "x"), IsOk());
  ASSERT_THAT(sys::WriteFile(d.Join("z.txt"), "x"), IsOk());
  // Names in byte order: "C.LISTING.GZ" before "b", so b/d.listing.gz comes last.
  EXPECT_EQ(imgsessions::findFile(d.path(), ".listing.gz"), d.Join("a/b/d.listing.gz"));
  // Only the file names are lower-cased, not the ending asked for, so an ending in capitals
  // matches nothing, not even C.LISTING.GZ. Callers have to pass it in lower case.
  EXPECT_EQ(imgsessions::findFile(d.Join("a/b/.."), ".LISTING.GZ"), "");
  EXPECT_EQ(imgsessions::findFile(d.path(), ".nothing"), "");
  // A root that cannot be opened gives the same empty result as a root without a match, so callers
  // cannot tell the two apart.
  EXPECT_EQ(imgsessions::findFile(d.Join("missing"), ".txt"), "");
}

TEST(ImgSessionUnits, EntryPathsStayBelowTheRoot) {
  using V = std::vector<std::string>;
  // A ".." takes back the component before it, so "Docs/../a.txt" is just a.txt. A path that
  // climbs above the root at some point is refused as a whole, and so is one that ends at the root
  // itself, like "Docs/..". The backslash does not separate folders here: it becomes an
  // underscore, which leaves "a_.._b" as one name.
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"Docs/a.txt", V{"Docs", "a.txt"}},
      {"/Docs//./a.txt", V{"Docs", "a.txt"}},
      {"Docs/../a.txt", V{"a.txt"}},
      {"../evil.txt", std::nullopt},
      {"Docs/../../evil.txt", std::nullopt},
      {"/../evil.txt", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"Docs/..", std::nullopt},
      {"a\\..\\b/c\nd", V{"a_.._b", "c_d"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(imgsessions::restoreComponents(in), want) << in;
}

TEST(ImgSessionUnits, VolumeFoldersKeepTheKeysFoldersAndStayBelowTheTarget) {
  using V = std::vector<std::string>;
  // Unlike entry paths, a volume key is never refused and its ".." is not resolved: each such part
  // turns into "__" and stays a folder of its own. Empty and "." parts drop out, and if nothing is
  // left the single folder "_" stands in, so files never land directly in the target. For the
  // original place the colon goes after the last part only.
  const std::vector<std::tuple<std::string, bool, V>> cases = {
      {"C", false, V{"C"}},
      {"C", true, V{"C:"}},
      {"Windows/Daten (2)", false, V{"Windows", "Daten (2)"}},
      {"Windows/Daten (2)", true, V{"Windows", "Daten (2):"}},
      {"../../etc", false, V{"__", "__", "etc"}},
      {"/abs//x/./y/", false, V{"abs", "x", "y"}},
      {"..", true, V{"__:"}},
      {"", false, V{"_"}},
      {"/", false, V{"_"}},
      {"./.", false, V{"_"}},
      {"a\\..\\b", false, V{"a_.._b"}},
      {"x\ny/z", false, V{"x_y", "z"}},
  };
  for (const auto& [key, original, want] : cases) {
    EXPECT_EQ(imgsessions::volumeRootComponents(key, original), want) << key << " " << original;
  }
}

TEST(ImgSessionUnits, RestoreNamesBesideAnExistingFile) {
  testkit::TempDir d;
  // The function works on a descriptor of an open folder rather than on a path, so the names it
  // tries are looked up in that very folder even if the path comes to mean another one.
  sys::File dir = *sys::File::OpenFile(d.path(), O_RDONLY | O_DIRECTORY);
  // No bericht.docx exists in the folder yet. The function does not look at the original name at
  // all: it goes straight to the first variant and returns it if that is free.
  EXPECT_EQ(*imgsessions::uniqueRestoreName(dir.fd(), "bericht.docx"), "bericht (wiederhergestellt).docx");
  ASSERT_THAT(sys::WriteFile(d.Join("bericht (wiederhergestellt).docx"), "x"), IsOk());
  EXPECT_EQ(*imgsessions::uniqueRestoreName(dir.fd(), "bericht.docx"), "bericht (wiederhergestellt 2).docx");
  // Without an extension the addition goes to the end of the name.
  EXPECT_EQ(*imgsessions::uniqueRestoreName(dir.fd(), "README"), "README (wiederhergestellt)");
  // Names the file system cannot hold end the numbering with an error.
  auto long_name = imgsessions::uniqueRestoreName(dir.fd(), std::string(250, 'x') + ".txt");
  // The name has 254 bytes and the addition 20 more. The resulting 274 exceed the 255 bytes that
  // common Linux file systems allow, so the status lookup fails for a reason other than absence.
  // Counting on would never help, hence the error.
  ASSERT_FALSE(long_name);
  EXPECT_THAT(long_name.error().message(), HasSubstr("kein freier Name"));
  // So does a bounded number of names that all exist.
  ASSERT_THAT(sys::WriteFile(d.Join("a (wiederhergestellt)"), "x"), IsOk());
  ASSERT_THAT(sys::WriteFile(d.Join("a (wiederhergestellt 2)"), "x"), IsOk());
  // The variant without a number counts as the first try, so a limit of 2 covers "a
  // (wiederhergestellt)" and "a (wiederhergestellt 2)". Both exist, and "a (wiederhergestellt 3)"
  // is no longer tried.
  auto bounded = imgsessions::uniqueRestoreName(dir.fd(), "a", 2);
  ASSERT_FALSE(bounded);
  EXPECT_THAT(bounded.error().message(), HasSubstr("nach 2 Versuchen"));
}

// ---- sessions over the chunk store ----

// The bytes of a file from the image with ntfscat.
std::string ntfscat(const std::string& image, const std::string& path) {
  // Serves as the independent reference for what the engine extracts. The path is the entry's path
  // without a leading slash, which is added here. A failed run is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the caller then compares against
  // an empty string.
  auto out = nt::Run({"ntfscat", "-f", image, "/" + path});
  EXPECT_THAT(out, IsOk()) << path;
  return out ? *out : "";
}

// Stores the image file as index name in the store, volume named volume.
void storeImage(const imgstore::Store& store, const std::string& name, const std::string& volume,
                const std::string& image) {
  // ASSERT leaves only this helper, not the test that called it. A failure here is recorded, but
  // the caller goes on and then meets an index that was not written.
  auto bytes = sys::ReadFile(image);
  ASSERT_THAT(bytes, IsOk());
  imgstore::Index idx;
  idx.Item = "test";
  idx.Volume = volume;
  // The exact byte size is needed beside the chunk list, because the last chunk may be shorter
  // than kChunkSize: substr cuts it at the end of the file.
  idx.VolumeSize = static_cast<int64_t>(bytes->size());
  for (size_t off = 0; off < bytes->size(); off += imgstore::kChunkSize) {
    const std::string_view chunk = std::string_view(*bytes).substr(off, imgstore::kChunkSize);
    if (chunk.find_first_not_of('\0') == std::string_view::npos) {
      // A chunk of nothing but zero bytes is not stored. Its empty entry must still be added,
      // since a chunk's position in the list times kChunkSize is its offset in the volume, and
      // leaving it out would shift everything behind it.
      idx.Chunks.emplace_back();
      continue;
    }
    auto put = store.Put(chunk);
    ASSERT_THAT(put, IsOk());
    idx.Chunks.push_back(put->digest);
  }
  // The index goes in last, after every chunk it names has been put into the store, so an index
  // that can be opened never refers to chunks still to come.
  ASSERT_THAT(store.WriteIndex(name, idx), IsOk());
}

// Keeps the order in which the nodes came from the browse call, so comparisons with ElementsAre
// also check that order. Folders get a trailing slash to tell them from files of the same name.
std::vector<std::string> names(const std::vector<restic::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name + (n.Type == "dir" ? "/" : ""));
  return out;
}

// Sorted here because the volumes of an opened session come in no promised order.
std::vector<std::string> keys(const std::vector<ImageVolume>& vols) {
  std::vector<std::string> out;
  for (const auto& v : vols) out.push_back(v.Letter);
  std::sort(out.begin(), out.end());
  return out;
}

// Names come in the order of the folder on disk, so comparisons of more than one name need sorting
// or an unordered matcher. A folder that is missing or cannot be opened gives the same empty list
// as an empty one.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// The prefix is the one newSessionDir gives to each scratch folder, so the count of these names is
// the number of session folders that exist at the moment.
std::vector<std::string> sessionDirs(const std::string& work) {
  std::vector<std::string> out;
  for (const auto& n : dirNames(work)) {
    if (n.starts_with("imgbrowse-")) out.push_back(n);
  }
  return out;
}

// Runs an engine over the shared vault with a clock that the tests move by hand, and writes images
// straight into the chunk store that the engine reads. The repository outlives each test, while
// the engine, its work folder and the output folder are new for every one.
class ImgSessionCbtTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here ends only this function. Fixtures that derive from this one
  // have to ask for the state before they go on with their own set-up.
  void SetUp() override {
    const std::string missing = nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    Options o;
    // The engine asks this function for the time, so the age of sessions follows now_ and not the
    // real clock.
    o.now = [this] { return Time::Unix(now_.load()); };
    home_.Start(std::move(o));
    // Opens the store through the engine's own lookup, from the same shared repository that the
    // vault stands for. Indexes written here are therefore found by OpenImageSession without a
    // backup job.
    auto store = Engine::imgStoreFor(testkit::SharedResticRepo(testkit::TheSharedRepo()));
    ASSERT_THAT(store, IsOk());
    store_ = std::make_unique<imgstore::Store>(std::move(*store));
  }

  // The index name of the fixture stored once per test program.
  std::string stored(const std::string& kind, const std::string& volume) {
    // Gives an empty name when the fixture image cannot be made. Tests check for the fixture first
    // and skip, so that the empty name does not reach the engine.
    auto image = nt::Volume(kind);
    if (!image) return "";
    // The beginning "img-" is what makes openImageSession choose the chunk store over a restic
    // snapshot. The volume is part of the name because it ends up in the index and decides the
    // key: stored("plain-4096", "C") gives img-test-plain-4096-C, opened as volume C.
    const std::string name = "img-test-" + kind + "-" + volume;
    // Static, because the store is shared by all tests of the program while the fixture object is
    // made anew for each. The lock is held during the storing too, so a second caller gets the
    // name only after the index has been written.
    static std::set<std::string> done;
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (done.insert(name).second) storeImage(*store_, name, volume, *image);
    return name;
  }

  Engine& e() { return home_.engine(); }
  // The engine's work folder is taken to be the parent of the restic cache folder. That is where
  // the session folders show up that sessionDirs counts.
  std::string workDir() { return sys::DirName(home_.paths().ResticCache); }

  EngineHome home_;
  model::Vault vault_;
  std::unique_ptr<imgstore::Store> store_;
  // Seconds of the clock handed to the engine. Atomic, so that a read from another thread stays
  // well defined while a test moves the time on.
  std::atomic<int64_t> now_{kStart};
  testkit::TempDir out_;
};

TEST_F(ImgSessionCbtTest, SingleVolumeOpensBrowsesAndCloses) {
  NEED_FIXTURE(image, "plain-4096");
  const std::string name = stored("plain-4096", "C");
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, name);
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ(opened->Volumes.size(), 1u);
  EXPECT_EQ(opened->Volumes[0].Letter, "C");
  auto ls = nt::NtfsLs(image);
  ASSERT_THAT(ls, IsOk());
  int64_t files = 0;
  // The expected number comes from ntfsls rather than from the code under test. NTFS reserves the
  // first 24 file records, 0 to 23, for its own metadata. Those and the names beginning with "$"
  // are no user files and must not be counted.
  for (const auto& l : *ls) files += !l.Path.starts_with("$") && l.Inode > 23;
  EXPECT_EQ(opened->Volumes[0].Files, files);
  EXPECT_EQ(sessionDirs(workDir()).size(), 1u);

  // The root by every spelling, a folder with and without slashes.
  for (const char* root : {"", "/", ".", "//"}) {
    // Leading and trailing slashes are stripped and an empty rest becomes ".", which is also the
    // parent given to entries without a slash. That is why "//" ends up at the root as well.
    auto nodes = e().BrowseImageSession(opened->ID, "C", root);
    ASSERT_THAT(nodes, IsOk());
    EXPECT_THAT(names(*nodes), ElementsAre("Dir/", "copied.txt", "empty")) << root;
  }
  for (const char* dir : {"Dir", "/Dir/", "Dir/"}) {
    auto nodes = e().BrowseImageSession(opened->ID, "C", dir);
    ASSERT_THAT(nodes, IsOk());
    EXPECT_THAT(names(*nodes), ElementsAre("Sub/", "small.txt")) << dir;
  }
  auto sub = e().BrowseImageSession(opened->ID, "C", "Dir/Sub");
  ASSERT_THAT(sub, IsOk());
  ASSERT_EQ(sub->size(), 2u);
  // The node carries the full path from the root of the volume, not just the name, so it can be
  // passed on as it is for browsing deeper or for extraction.
  EXPECT_EQ((*sub)[0].Path, "Dir/Sub/large.bin");
  EXPECT_EQ((*sub)[0].Size, 300000u);
  EXPECT_THAT(e().BrowseImageSession(opened->ID, "D", ""), ErrorMessageIs("unbekanntes Laufwerk \"D\""));

  // Closing has no result to check: a second close and a close of an id that never existed must
  // simply do nothing.
  e().CloseImageSession(opened->ID);
  e().CloseImageSession(opened->ID);
  e().CloseImageSession("nie-geöffnet");
  EXPECT_THAT(e().BrowseImageSession(opened->ID, "C", ""),
              ErrorMessageIs("Sitzung abgelaufen — bitte das Image erneut öffnen"));
  // The folder goes in the destructor of the session, so its absence also shows that the registry
  // held the last handle and that no operation kept one.
  EXPECT_TRUE(sessionDirs(workDir()).empty());
}

TEST_F(ImgSessionCbtTest, WholeDiskPartitionsGetUniqueKeys) {
  NEED_FIXTURE(disk, "disk2");
  // The volume name "Disk0" is only used as a key when the whole image opens as one NTFS volume.
  // This image is a disk with partitions, so the keys come from the partition labels instead and
  // "Disk0" appears nowhere.
  const std::string name = stored("disk2", "Disk0");
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, name);
  ASSERT_THAT(opened, IsOk());
  EXPECT_THAT(keys(opened->Volumes), ElementsAre("Windows/Daten", "Windows/Daten (2)"));
  auto first = e().BrowseImageSession(opened->ID, "Windows/Daten", "");
  auto second = e().BrowseImageSession(opened->ID, "Windows/Daten (2)", "");
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  // The different contents tie each key to its partition: the bare label belongs to the first one
  // in the table and the counter to the second.
  EXPECT_THAT(names(*first), ElementsAre("part1.bin"));
  EXPECT_THAT(names(*second), ElementsAre("part2.bin"));

  // A file of the second partition equals what ntfscat reads from it.
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "Windows/Daten (2)", {"part2.bin"},
                                    out_.path(), false, "overwrite"),
              IsOk());
  // The key's folders stay folders below the target.
  auto got = sys::ReadFile(out_.Join("Windows/Daten (2)/part2.bin"));
  // Reading the right bytes from the second partition requires the partition's start to be added
  // to every offset. Without it the data would come from elsewhere on the disk.
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(dirNames(out_.path()), ElementsAre("Windows"));
  EXPECT_EQ(got->size(), 20000u);
  EXPECT_EQ(got->substr(0, 7), "seed 2\n");
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgSessionCbtTest, UnknownIndexAndNonNTFSImageFailWithoutLeftovers) {
  // The name has to begin with "img-", or the request would be looked up among the restic
  // snapshots and fail with another text.
  auto missing = e().OpenImageSession(Context::Background(), vault_.ID, "img-gibt-es-nicht");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("Snapshot img-gibt-es-nicht: "));

  testkit::TempDir d;
  // One MiB of the letter z, not of zero bytes. storeImage therefore really puts the data into the
  // store, and the open fails because of what the image holds and not for want of chunks.
  ASSERT_THAT(sys::WriteFile(d.Join("zeros.img"), std::string(1 << 20, 'z')), IsOk());
  storeImage(*store_, "img-test-zeros", "Z", d.Join("zeros.img"));
  auto bad = e().OpenImageSession(Context::Background(), vault_.ID, "img-test-zeros");
  ASSERT_FALSE(bad);
  // Both attempts fail, as one volume and as a partitioned disk. The message wraps the error of
  // the first.
  EXPECT_THAT(bad.error().message(), HasSubstr("kein lesbares NTFS im Chunk-Store: "));
  // openChunkStore makes the session folder only after the volumes have been read, so this failure
  // comes before there is a folder to remove.
  EXPECT_TRUE(sessionDirs(workDir()).empty());
}

TEST_F(ImgSessionCbtTest, SessionsOlderThanHalfAnHourGoAtTheNextOpen) {
  NEED_FIXTURE(image, "plain-4096");
  const std::string name = stored("plain-4096", "C");
  auto old = e().OpenImageSession(Context::Background(), vault_.ID, name);
  ASSERT_THAT(old, IsOk());
  // The limit is 30 minutes and is applied when a session is opened, not by a timer. At the second
  // open the first session is 29 minutes old and stays. At the third it is 31 and goes, while the
  // second is only 2 minutes old.
  now_ += 29 * 60;
  auto young = e().OpenImageSession(Context::Background(), vault_.ID, name);
  ASSERT_THAT(young, IsOk());
  EXPECT_THAT(e().BrowseImageSession(old->ID, "C", ""), IsOk());  // 29 minutes: still there
  now_ += 2 * 60;                                                 // 31 minutes for the first
  auto third = e().OpenImageSession(Context::Background(), vault_.ID, name);
  ASSERT_THAT(third, IsOk());
  EXPECT_THAT(e().BrowseImageSession(old->ID, "C", ""),
              ErrorMessageIs("Sitzung abgelaufen — bitte das Image erneut öffnen"));
  EXPECT_THAT(e().BrowseImageSession(young->ID, "C", ""), IsOk());
  // The folders of the second and third sessions. The expired session has taken its own along.
  EXPECT_EQ(sessionDirs(workDir()).size(), 2u);
  e().CloseImageSession(young->ID);
  e().CloseImageSession(third->ID);
}


// Extraction through the NTFS reader of a chunk-store image: the bytes are
// what ntfscat reads, the job row is announced running and then ended.
class ImgExtractCbtTest : public ImgSessionCbtTest {
 protected:
  void SetUp() override {
    ImgSessionCbtTest::SetUp();
    // The skip in the base class returned only from the base class's SetUp. Without this check the
    // code below would go on with an engine that was never started.
    if (IsSkipped()) return;
    auto image = nt::Volume("listing");
    if (!image) GTEST_SKIP() << image.error().message();
    image_ = *image;
    auto opened = e().OpenImageSession(Context::Background(), vault_.ID, stored("listing", "C"));
    ASSERT_THAT(opened, IsOk());
    id_ = opened->ID;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, and then there is no session to close.
    if (!id_.empty()) e().CloseImageSession(id_);
  }
  Result<void> extract(const std::vector<std::string>& paths, const std::string& policy,
                       const std::string& target = "") {
    // An empty target stands for the test's own output folder. A test that wants to hand a blank
    // target to the engine has to pass white space, as an empty string would be replaced here.
    return e().ExtractImageFiles(Context::Background(), id_, "C", paths, target.empty() ? out_.path() : target,
                                 false, policy);
  }
  // The job rows the bus saw since the last call, in order.
  std::vector<model::JobRecord> rowsSince() {
    std::vector<model::JobRecord> out;
    auto evs = home_.bus->events();
    // seen_ moves past every event, including those left out here, so a call uses up what it has
    // looked at. A test that runs several extractions must call this between them, or count the
    // rows of all of them together.
    for (size_t i = seen_; i < evs.size(); ++i) {
      if (evs[i].done) out.push_back(evs[i].job);
    }
    seen_ = evs.size();
    return out;
  }
  std::string logOf(const model::JobRecord& r) { return sys::ReadFile(r.LogFile).value_or(""); }
  // The path includes "C" because the volume's folder lies between the target and the file. A
  // missing file gives a marker instead of an empty string, otherwise it would look equal to
  // Docs/empty, whose right content is empty.
  std::string got(const std::string& rel) { return sys::ReadFile(out_.Join("C/" + rel)).value_or("<fehlt>"); }

  std::string image_;
  std::string id_;
  size_t seen_ = 0;
};

TEST_F(ImgExtractCbtTest, FilesEqualNtfscatAndTheRowGoesRunningThenSuccess) {
  const std::vector<std::string> files = {"Docs/a&b<c>.txt", "Docs/big.bin",  "Docs/sparse.bin", "Docs/tiny.txt",
                                          "Docs/empty",      "Docs/frag.bin", "Docs/prealloc.bin"};
  ASSERT_THAT(extract(files, "overwrite"), IsOk());
  for (const auto& f : files) EXPECT_EQ(got(f), ntfscat(image_, f)) << f;
  auto rows = rowsSince();
  // One row announces the start and one the end, both with the same id. The database holds a
  // single row, which has the final state by then.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "running");
  EXPECT_EQ(rows[0].Type, "restore");
  EXPECT_EQ(rows[0].VaultID, vault_.ID.String());
  EXPECT_EQ(rows[1].ID, rows[0].ID);
  EXPECT_EQ(rows[1].Status, "success");
  auto row = home_.Row(rows[0].ID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "success");
  const std::string log = logOf(rows[1]);
  EXPECT_THAT(log, HasSubstr("Disk-Image-Restore (einzelne Dateien) — Laufwerk C: aus Snapshot img-test-listing-C"));
  EXPECT_THAT(log, HasSubstr("Ziel-Ordner: " + out_.path() + "\\C"));
  EXPECT_THAT(log, HasSubstr("Vorhandene Dateien: overwrite"));
  EXPECT_THAT(log, HasSubstr("Ausgewählt (7):"));
  EXPECT_THAT(log, HasSubstr("  • Docs/big.bin"));
  EXPECT_THAT(log, HasSubstr("FERTIG: 7 Datei(en) wiederhergestellt · 0 behalten · 0 übersprungen ("));

  // A folder selects what lies below it, with or without slashes; a name
  // that only begins like it does not.
  ASSERT_THAT(extract({"/Skip/"}, "overwrite"), IsOk());
  EXPECT_EQ(got("Skip/secret.bin"), ntfscat(image_, "Skip/secret.bin"));
  EXPECT_EQ(got("Skip/Inner/x"), ntfscat(image_, "Skip/Inner/x"));
  // Selection goes by whole path components: "Ski" is neither an entry nor a folder, though
  // "Skip/secret.bin" begins with it. That nothing matches is found out only inside the job, so
  // this attempt leaves rows too.
  EXPECT_THAT(extract({"Ski"}, "overwrite"), ErrorMessageIs("keine passenden Dateien gefunden"));
  rows = rowsSince();
  // Two rows from the extraction of Skip and two from the failed one, because the rows were last
  // read before both. Index 3 is therefore the end of the failed job.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].Status, "error");
  EXPECT_EQ(rows[3].Error, "keine passenden Dateien gefunden");
}

TEST_F(ImgExtractCbtTest, TheWholeVolumeStopsAtTheCompressedFileAndKeepsWhatWasThere) {
  ASSERT_THAT(sys::MkdirAll(out_.Join("C/Docs"), 0755), IsOk());
  // An older file at the place of the one that cannot be read. It shows that the destination is
  // not emptied or replaced before the new content is complete.
  ASSERT_THAT(sys::WriteFile(out_.Join("C/Docs/packed.bin"), "alt"), IsOk());
  // An empty list of paths means the whole volume. When the image is read through NTFS the
  // compressed file ends the job with an error, whereas extraction from a stored listing skips it
  // and counts it.
  auto r = extract({}, "overwrite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), out_.Join("C/Docs/packed.bin") +
                                     ": Datei ist NTFS-komprimiert — bitte das ganze Image wiederherstellen");
  // The file that was there is untouched, no temporary file stays, and the
  // files before it in path order are complete.
  EXPECT_EQ(got("Docs/packed.bin"), "alt");
  // Names with this beginning are the temporary files of the extraction. The failed file's own
  // must be removed as well.
  for (const auto& n : dirNames(out_.Join("C/Docs"))) {
    EXPECT_FALSE(n.starts_with(".corvid-")) << n;
  }
  EXPECT_EQ(got("Docs/big.bin"), ntfscat(image_, "Docs/big.bin"));
  auto rows = rowsSince();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Status, "error");
  EXPECT_THAT(logOf(rows[1]), HasSubstr("Umfang: ganzes Laufwerk"));
  EXPECT_THAT(logOf(rows[1]), HasSubstr("FEHLER: "));
}

TEST_F(ImgExtractCbtTest, KeepVersionAndOverwritePolicies) {
  const std::string want = ntfscat(image_, "Docs/tiny.txt");
  ASSERT_THAT(extract({"Docs/tiny.txt"}, "overwrite"), IsOk());
  ASSERT_EQ(got("Docs/tiny.txt"), want);
  // Local content that differs from the image, so that each policy leaves a visible trace: "keep"
  // and "version" must preserve it, and "overwrite" must replace it.
  ASSERT_THAT(sys::WriteFile(out_.Join("C/Docs/tiny.txt"), "lokal"), IsOk());

  ASSERT_THAT(extract({"Docs/tiny.txt"}, "keep"), IsOk());
  EXPECT_EQ(got("Docs/tiny.txt"), "lokal");
  auto rows = rowsSince();
  ASSERT_FALSE(rows.empty());
  EXPECT_THAT(logOf(rows.back()), HasSubstr("FERTIG: 0 Datei(en) wiederhergestellt · 1 behalten · 0 übersprungen"));

  // Run twice so that the second run finds the first copy and has to number its own, which gives
  // "(wiederhergestellt)" and then "(wiederhergestellt 2)". The file under the plain name is
  // touched by neither.
  ASSERT_THAT(extract({"Docs/tiny.txt"}, "version"), IsOk());
  ASSERT_THAT(extract({"Docs/tiny.txt"}, "version"), IsOk());
  EXPECT_EQ(got("Docs/tiny.txt"), "lokal");
  EXPECT_EQ(got("Docs/tiny (wiederhergestellt).txt"), want);
  EXPECT_EQ(got("Docs/tiny (wiederhergestellt 2).txt"), want);

  ASSERT_THAT(extract({"Docs/tiny.txt"}, "overwrite"), IsOk());
  EXPECT_EQ(got("Docs/tiny.txt"), want);
}

TEST_F(ImgExtractCbtTest, SymbolicLinksBelowTheTargetAreNeverFollowed) {
  testkit::TempDir elsewhere;
  ASSERT_THAT(sys::WriteFile(elsewhere.Join("victim"), "unberührt"), IsOk());
  ASSERT_THAT(sys::MkdirAll(out_.Join("C/Docs"), 0755), IsOk());
  // A link where the file goes is replaced, not written through.
  ASSERT_EQ(::symlink(elsewhere.Join("victim").c_str(), out_.Join("C/Docs/tiny.txt").c_str()), 0);
  ASSERT_THAT(extract({"Docs/tiny.txt"}, "overwrite"), IsOk());
  EXPECT_EQ(*sys::ReadFile(elsewhere.Join("victim")), "unberührt");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link that was still there and report the
  // regular file behind it, and the check would pass wrongly.
  ASSERT_EQ(::lstat(out_.Join("C/Docs/tiny.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A link where a folder belongs fails the file; nothing reaches its target.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), out_.Join("C/Skip").c_str()), 0);
  auto r = extract({"Skip/secret.bin"}, "overwrite");
  ASSERT_FALSE(r);
  // The message names the link below the target, not the folder it points to, so the operator sees
  // which entry is in the way.
  EXPECT_THAT(r.error().message(), HasSubstr(out_.Join("C/Skip")));
  EXPECT_FALSE(sys::PathExists(elsewhere.Join("secret.bin")));
}

// What another user may have put at a file's name first, in a folder that
// everyone may write, is replaced by a new file of our own: a FIFO, a
// device node, a hard link to another file, a file of theirs; what it led
// to stays as it was.
TEST_F(ImgExtractCbtTest, WhatStoodAtAFilesNameIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant device nodes and files of other users";
  testkit::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  ASSERT_THAT(sys::WriteFile(victim, "unberührt"), IsOk());
  const std::string want = ntfscat(image_, "Docs/tiny.txt");
  ASSERT_THAT(sys::MkdirAll(out_.Join("C/Docs"), 0755), IsOk());
  // World-writable with the sticky bit, like /tmp: everyone may create names in it, but only the
  // owner of a file, the owner of the folder or root may remove or rename them.
  ASSERT_EQ(::chmod(out_.Join("C/Docs").c_str(), 01777), 0);
  const std::string at = out_.Join("C/Docs/tiny.txt");
  // Each entry plants one thing at the same path. The functions refer to the local paths at and
  // victim, so they are usable only within this test.
  struct Plant {
    std::string name;
    std::function<bool()> plant;
  } plants[] = {
      {"FIFO", [&] { return ::mkfifo(at.c_str(), 0666) == 0; }},
      {"device node", [&] { return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
      {"hard link", [&] { return ::link(victim.c_str(), at.c_str()) == 0; }},
      {"link into /proc", [&] { return ::symlink("/proc/self/comm", at.c_str()) == 0; }},
      {"file of another user",
       [&] { return sys::WriteFile(at, "theirs").has_value() && ::chown(at.c_str(), 4321, 4321) == 0; }},
  };
  // Writing to this file renames the process on Linux. Comparing its content before and after
  // shows whether the extraction wrote through the planted link.
  const std::string comm = sys::ReadFile("/proc/self/comm").value_or("");
  for (const auto& c : plants) {
    SCOPED_TRACE(c.name);
    ::unlink(at.c_str());
    ASSERT_TRUE(c.plant());
    ASSERT_THAT(extract({"Docs/tiny.txt"}, "overwrite"), IsOk());
    struct stat st {};
    // Together these checks show a new file rather than a reused one: a regular file where a FIFO,
    // device or link stood, owned by the running user instead of uid 4321, and with a link count
    // of 1, which a file still shared with the victim would not have.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(got("Docs/tiny.txt"), want);
    EXPECT_EQ(*sys::ReadFile(victim), "unberührt");
    EXPECT_EQ(sys::ReadFile("/proc/self/comm").value_or(""), comm);
  }
}

// The volume's folder is a name the extraction makes below the target.
// One that stands there already in a folder that everyone may write, made
// by another user or open to others' writes, fails the job naming the
// folder and its owner, and nothing goes into it; the operator's own is
// used.
TEST_F(ImgExtractCbtTest, AVolumeFolderThatAnotherUserMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string want = ntfscat(image_, "Docs/tiny.txt");
  int n = 0;
  for (const testkit::FoundFolder& found : testkit::FoundFolders()) {
    SCOPED_TRACE(found.name);
    // A target of its own for each kind of folder, so that nothing left by one case is found by
    // the next.
    const std::string target = out_.Join("shared" + std::to_string(++n));
    ASSERT_TRUE(testkit::MakeSharedFolder(target));
    const std::string folder = target + "/C";
    ASSERT_TRUE(testkit::MakeFoundFolder(folder, found));
    auto r = extract({"Docs/tiny.txt"}, "overwrite", target);
    // Read before the cases part, so that the rows of an accepted case are used up as well and
    // rows.back() belongs to the current extraction.
    auto rows = rowsSince();
    if (!found.refused) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(sys::ReadFile(folder + "/Docs/tiny.txt").value_or("<fehlt>"), want);
      continue;
    }
    // Checked before the assertion on the result, because that one ends the test: if the
    // extraction wrongly succeeds, the log then also tells whether anything was written.
    EXPECT_TRUE(dirNames(folder).empty()) << "written into the folder";
    ASSERT_FALSE(r) << "extracted into the folder";
    EXPECT_THAT(r.error().message(), HasSubstr(folder));
    EXPECT_THAT(r.error().message(), HasSubstr("uid " + std::to_string(found.owner)));
    // The kind of error is checked besides its text, so callers can recognise a foreign folder
    // without parsing the message.
    EXPECT_TRUE(r.error().Is(sys::ErrForeignFolder)) << r.error().message();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().Status, "error");
  }
}

// A target on a mount that shows every folder as nobody's (ntfs-3g with
// uid=, as NAS shares and USB disks are mounted): the volume folder the
// extraction makes there is its own, and the files go in; at the next
// extraction it stands there already, shown as nobody's, and is refused.
// Where everyone may rename what the target holds (mode 0777, not
// sticky), the folder made cannot be told from one put in its place: the
// job fails, naming it, and leaves nothing behind.
TEST_F(ImgExtractCbtTest, OnAMountThatShowsEveryFolderAsNobodysTheVolumeFolderItMakesIsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string want = ntfscat(image_, "Docs/tiny.txt");
  // The mask is taken away from 0777: 022 gives folders of mode 0755, which only their owner may
  // write, and 0 gives 0777, where everyone may swap what they hold. The first case must succeed
  // once, the second must fail.
  for (const mode_t dmask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(Sprintf("dmask %03o", dmask));
    const std::string nas = out_.Join(Sprintf("nas%03o", dmask));
    auto mounted = testkit::MountNtfsAsNobody(nas, dmask);
    if (!mounted) GTEST_SKIP() << "cannot mount ntfs-3g: " << mounted.error().message();
    // Not created beforehand, so the extraction makes this folder as well as the volume folder in
    // it.
    const std::string target = nas + "/restore";
    auto r = extract({"Docs/tiny.txt"}, "overwrite", target);
    auto rows = rowsSince();
    ASSERT_FALSE(rows.empty());
    if (dmask != 0) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(sys::ReadFile(target + "/C/Docs/tiny.txt").value_or("<fehlt>"), want);
      EXPECT_EQ(rows.back().Status, "success");
      // Another file than before: its absence afterwards shows that the refused run wrote nothing,
      // which a file left by the first run could not show.
      auto again = extract({"Docs/sparse.bin"}, "overwrite", target);
      ASSERT_FALSE(again) << "extracted into a folder found there";
      EXPECT_TRUE(again.error().Is(sys::ErrForeignFolder)) << again.error().message();
      EXPECT_FALSE(sys::PathExists(target + "/C/Docs/sparse.bin"));
      continue;
    }
    ASSERT_FALSE(r) << "extracted into a folder others may have put there";
    // User names depend on the accounts of the machine that runs the test, so they are taken out
    // of the message before the text with the bare uid is compared.
    EXPECT_THAT(testkit::WithoutUserNames(r.error().message()),
                HasSubstr(target + "/C (owner uid 65534, mode 0777; made by this restore, in a folder (mode 0777) "
                                   "where others may put another in its place): "));
    EXPECT_TRUE(r.error().Is(sys::ErrForeignFolder)) << r.error().message();
    EXPECT_EQ(rows.back().Status, "error");
    EXPECT_THAT(dirNames(target), ::testing::IsEmpty()) << "left behind";
  }
}

TEST_F(ImgExtractCbtTest, RefusalsBeforeTheJobMakeNoRow) {
  // White space alone counts as no target. An empty string would not reach the engine, since
  // extract puts the output folder in its place.
  EXPECT_THAT(extract({}, "overwrite", " \t"), ErrorMessageIs("kein Zielordner angegeben"));
  auto sys_dir = extract({}, "overwrite", "/etc/corvid-test");
  ASSERT_FALSE(sys_dir);
  EXPECT_THAT(sys_dir.error().message(), HasSubstr("Systemverzeichnis"));
  EXPECT_THAT(e().ExtractImageFiles(Context::Background(), id_, "Q", {}, out_.path(), false, "keep"),
              ErrorMessageIs("unbekanntes Laufwerk \"Q\""));
  EXPECT_THAT(e().ExtractImageFiles(Context::Background(), "weg", "C", {}, out_.path(), false, "keep"),
              ErrorMessageIs("Sitzung abgelaufen — bitte das Image erneut öffnen"));
  // All four requests were refused before a job existed. None may show up as a running or failed
  // restore, neither on the bus nor in the history built from it.
  EXPECT_TRUE(rowsSince().empty());
}

// ---- sessions over backup-server disk archives ----

class ImgSessionPbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    auto image = nt::Volume("small");
    if (!image) GTEST_SKIP() << image.error().message();
    image_ = *image;
    // The server is shared with other tests of the program, and faults they have switched on would
    // otherwise hit the requests made here.
    testkit::SharedPbsServer().server->ClearFaults();
    // The fixture's own engine has to be able to read the stored credentials, so they are sealed
    // with the key of this home.
    vault_ = testkit::SharedPbsVault([this](const std::string& s) { return home_.Seal(s); });
    home_.Put(vault_);
    home_.Start();
  }
  // A snapshot of its own holding the archives; its id.
  std::string store(const std::vector<testkit::PbsArchive>& archives) {
    // Every snapshot gets the same time, so the random part of the id is what keeps them apart on
    // the shared server. Without it the archives of several tests would meet under one snapshot
    // id.
    const std::string id = "sessions-" + Uuid::NewRandom().String().substr(0, 8);
    testkit::StorePbsSnapshot(id, kStart, archives);
    return pbs::SnapshotIDText("host", id, kStart);
  }
  std::string bytes() { return sys::ReadFile(image_).value_or(""); }
  Engine& e() { return home_.engine(); }

  EngineHome home_;
  model::Vault vault_;
  std::string image_;
  testkit::TempDir out_;
};

TEST_F(ImgSessionPbsTest, DriveArchivesBecomeVolumesCAndD) {
  const std::string snap = store({{"drive-c.img.fidx", bytes()}, {"drive-d.img.fidx", bytes()}});
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, snap);
  ASSERT_THAT(opened, IsOk());
  EXPECT_THAT(keys(opened->Volumes), ElementsAre("C", "D"));
  auto root = e().BrowseImageSession(opened->ID, "D", "/");
  ASSERT_THAT(root, IsOk());
  EXPECT_THAT(names(*root), ElementsAre("Dir/", "copied.txt", "empty"));
  // Taken from the second archive on purpose: each volume reads through a reader of its own, and
  // the folder below the target follows the volume's key.
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "D", {"copied.txt"}, out_.path(), false,
                                    "overwrite"),
              IsOk());
  EXPECT_EQ(*sys::ReadFile(out_.Join("D/copied.txt")), ntfscat(image_, "copied.txt"));
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgSessionPbsTest, LabelsThatClashAppendCountersAndUnreadableArchivesAreLeftOut) {
  // Three of the archive names reduce to the label C, and the fourth archive holds no NTFS. An
  // archive that cannot be read is passed over as long as another one gives a volume.
  const std::string snap = store({{"drive-c.img.fidx", bytes()},
                                  {"c.img.fidx", bytes()},
                                  {"disk7.img.fidx", std::string(1 << 20, 'x')},
                                  {"drive-C.img.fidx", bytes()}});
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, snap);
  ASSERT_THAT(opened, IsOk());
  // The counter is added to the previous try here, not to the bare label: the third archive finds
  // "C" taken, tries "C (2)", finds that taken too and becomes "C (2) (3)". uniqueVolKey, used for
  // the other kinds of image, would have given "C (3)".
  EXPECT_THAT(keys(opened->Volumes), ElementsAre("C", "C (2)", "C (2) (3)"));
  for (const auto& v : opened->Volumes) EXPECT_EQ(v.Files, opened->Volumes[0].Files) << v.Letter;
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgSessionPbsTest, NoDiskArchiveOrNoNTFSFails) {
  // The only archive is passed over, so the session ends up without a volume, and that is the
  // error reported.
  const std::string junk = store({{"drive-c.img.fidx", std::string(1 << 20, 'x')}});
  EXPECT_THAT(e().OpenImageSession(Context::Background(), vault_.ID, junk),
              ErrorMessageIs("keine lesbaren NTFS-Partitionen im PBS-Image"));
  // An id that no test stores. It must fail with a text of its own, so that a snapshot without
  // disk archives is not mistaken for one with unreadable disks.
  const std::string none = pbs::SnapshotIDText("host", "sessions-nie", kStart);
  EXPECT_THAT(e().OpenImageSession(Context::Background(), vault_.ID, none),
              ErrorMessageIs("kein Disk-Image-Archiv (.img.fidx) im Snapshot " + none));
}

// ---- sessions over restic image files ----

// The image snapshots of the restic tests, made once per test program in
// the shared repository:
//   listed   the "listing" volume as C.img (item A, vol:C) and its listing
//            (with Skip excluded and two names that climb out), then
//   plain    three snapshots of item B: E.img, D.img, E's listing. D has
//            no listing of its own and must not take E's.
struct ResticImages {
  std::string listedImage;  // volume file
  std::string listed;       // snapshot ids
  // The abbreviated id of the same snapshot, for opening the image by either form.
  std::string listedShort;
  std::string plainImage;
  std::string plain;
};

const ResticImages& TheResticImages() {
  // Built at the first call and kept for the whole program, as the backups are slow. When a
  // fixture image is missing the ids stay empty, which SetUp takes as the sign to skip.
  static ResticImages imgs = []() -> ResticImages {
    ResticImages r;
    auto listing_vol = nt::Volume("listing");
    auto small_vol = nt::Volume("small");
    if (!listing_vol || !small_vol) return r;
    r.listedImage = *listing_vol;
    r.plainImage = *small_vol;
    const testkit::SharedRepo& shared = testkit::TheSharedRepo();
    auto client = restic::NewClient("", shared.root + "/cache");
    testkit::MustOk(client ? Result<void>{} : Unexpected(client.error()), "restic client");
    const restic::Repo repo = testkit::SharedResticRepo(shared);
    auto backup = [&](const std::string& data, const std::string& name, std::vector<std::string> tags) {
      StringReader in(data);
      auto res = client->BackupStdin(Context::Background(), repo, {.FileName = name, .Tags = std::move(tags)}, in);
      testkit::MustOk(res.err ? Unexpected(*res.err) : Result<void>{}, "restic backup");
      return res.summary->SnapshotID;
    };
    // Builds the listing from the local image the way a backup would store it, but lets a test
    // append entries that no real volume yields, such as paths that climb out of the root.
    auto listingOf = [](const std::string& image, const std::string& label, const std::vector<std::string>& excl,
                        std::vector<di::ListingEntry> extra) {
      auto src = di::OpenVolumeFile(image);
      testkit::MustOk(src ? Result<void>{} : Unexpected(src.error()), "open volume");
      auto l = di::BuildListingExcluding(src->Reader, label, excl);
      testkit::MustOk(l ? Result<void>{} : Unexpected(l.error()), "listing");
      for (auto& e : extra) l->Entries.push_back(std::move(e));
      StringWriter w;
      testkit::MustOk(l->WriteGzip(w), "gzip");
      return w.str();
    };
    // A new item for each group of snapshots. Listings are paired within one item, so other
    // snapshots in the shared repository cannot be taken for these.
    const std::string item_a = "item:" + Uuid::NewRandom().String();
    // The image has to be backed up before its listing: a listing pairs only with an image that is
    // not younger than itself.
    r.listed = backup(*sys::ReadFile(r.listedImage), "C.img", {item_a, "vol:C"});
    backup(listingOf(r.listedImage, "C", {"Skip"},
                     {{.Path = "../../evil.txt", .Size = 4, .Resident = "böse"},
                      {.Path = "Docs/../../../evil2.txt", .Size = 4, .Resident = "böse"}}),
           "C.listing.gz", {item_a, "vol:C", "_listing"});
    const std::string item_b = "item:" + Uuid::NewRandom().String();
    const std::string small = *sys::ReadFile(r.plainImage);
    backup(small, "E.img", {item_b, "vol:E"});
    // D is stored after E's image and before E's listing, all within one item. By time alone that
    // listing would fit D, so only the volume tag keeps them apart.
    r.plain = backup(small, "D.img", {item_b, "vol:D"});
    backup(listingOf(r.plainImage, "E", {}, {}), "E.listing.gz", {item_b, "vol:E", "_listing"});
    // The backup reports only the full id, so the short one is taken from the list of snapshots.
    for (const auto& s : testkit::SharedSnapshots("")) {
      if (s.ID == r.listed) r.listedShort = s.ShortID;
    }
    return r;
  }();
  return imgs;
}

class ImgSessionResticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    // An empty id means that TheResticImages could not make its volumes.
    if (TheResticImages().listed.empty()) GTEST_SKIP() << "no NTFS fixtures";
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    // The engine runs a wrapper in place of restic that notes each call, so the tests can count
    // what opening and extracting cost.
    home_.Settings([&](model::Settings& s) { s.ResticPath = testkit::WriteResticWrapper(wrap_.path(), 0); });
    home_.Start();
  }
  // restic runs since the last call that fetched a blob.
  int blobRuns() {
    int n = 0;
    const auto calls = testkit::WrapperCalls(wrap_.path());
    for (size_t i = seen_; i < calls.size(); ++i) n += calls[i].find("cat blob") != std::string::npos;
    // Moves past all calls, not just the blob fetches, so the next count begins with the calls
    // made after this one.
    seen_ = calls.size();
    return n;
  }
  // Unlike blobRuns this has no starting point: it covers every run since the fixture was set up,
  // including the opening of the session.
  std::vector<std::string> commands() { return testkit::WrapperCommands(wrap_.path()); }
  Engine& e() { return home_.engine(); }

  testkit::TempDir wrap_;
  EngineHome home_;
  model::Vault vault_;
  testkit::TempDir out_;
  size_t seen_ = 0;
};

TEST_F(ImgSessionResticTest, AListedImageIsBrowsedWithoutReadingBlobs) {
  const ResticImages& imgs = TheResticImages();
  // Opened by the short id, while the next test uses the full one: openResticImage compares both.
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, imgs.listedShort);
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ(opened->Volumes.size(), 1u);
  EXPECT_EQ(opened->Volumes[0].Letter, "C");
  auto docs = e().BrowseImageSession(opened->ID, "C", "Docs");
  ASSERT_THAT(docs, IsOk());
  EXPECT_FALSE(docs->empty());
  // The listing was restored, and not a single blob of the image read.
  EXPECT_EQ(blobRuns(), 0);
  EXPECT_THAT(commands(), ::testing::Contains("restore"));

  // Extraction reads only the blobs under the file.
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "C", {"Docs/big.bin"}, out_.path(), false,
                                    "overwrite"),
              IsOk());
  EXPECT_EQ(*sys::ReadFile(out_.Join("C/Docs/big.bin")), ntfscat(imgs.listedImage, "Docs/big.bin"));
  // An upper bound and not an exact number, because where restic cuts the image into blobs depends
  // on the repository. Reading the entire image would take more runs than this.
  EXPECT_LE(blobRuns(), 6);
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgSessionResticTest, ListingExtractionSkipsWhatItCannotWriteAndCountsIt) {
  const ResticImages& imgs = TheResticImages();
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, imgs.listed);
  ASSERT_THAT(opened, IsOk());
  // The names that climb out are skipped like the compressed file.
  // (Not all of Docs: its big file costs blob fetches and is read above.)
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "C",
                                    {"Docs/a&b<c>.txt", "Docs/sparse.bin", "Docs/tiny.txt", "Docs/frag.bin",
                                     "Docs/prealloc.bin", "Docs/packed.bin", "../../evil.txt",
                                     "Docs/../../../evil2.txt"},
                                    out_.path(), false, "overwrite"),
              IsOk());
  EXPECT_FALSE(sys::PathExists(out_.Join("evil.txt")));
  EXPECT_FALSE(sys::PathExists(sys::DirName(out_.path()) + "/evil.txt"));
  EXPECT_FALSE(sys::PathExists(sys::DirName(out_.path()) + "/evil2.txt"));
  EXPECT_FALSE(sys::PathExists(out_.Join("C/Docs/packed.bin")));
  for (const char* f : {"Docs/a&b<c>.txt", "Docs/sparse.bin", "Docs/tiny.txt", "Docs/frag.bin", "Docs/prealloc.bin"}) {
    EXPECT_EQ(*sys::ReadFile(out_.Join(std::string("C/") + f)), ntfscat(imgs.listedImage, f)) << f;
  }
  std::optional<model::JobRecord> last;
  for (const auto& ev : home_.bus->events()) {
    // Each later event replaces the earlier one, so what remains is the end of the extraction
    // above.
    if (ev.done) last = ev.job;
  }
  ASSERT_TRUE(last.has_value());
  const std::string log = sys::ReadFile(last->LogFile).value_or("");
  EXPECT_THAT(log, HasSubstr("übersprungen (nicht lesbar): Docs/packed.bin"));
  // The listing reader already marks the names that climb out as invalid.
  EXPECT_THAT(log, HasSubstr("übersprungen (ungültiger Eintrag: "));
  EXPECT_THAT(log, HasSubstr("): ../../evil.txt"));
  EXPECT_THAT(log, HasSubstr("): Docs/../../../evil2.txt"));
  // Eight paths were asked for: five written, and three skipped, namely the compressed file and
  // the two names that climb out. Skipped entries do not fail the job as long as something else
  // was restored.
  EXPECT_THAT(log, HasSubstr("FERTIG: 5 Datei(en) wiederhergestellt · 0 behalten · 3 übersprungen ("));

  // One unreadable file alone fails with the count.
  EXPECT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "C", {"Docs/packed.bin"}, out_.path(), false,
                                    "overwrite"),
              ErrorMessageIs("1 Datei(en) konnten nicht wiederhergestellt werden (komprimiert/verschlüsselt/"
                             "fragmentiert) — bitte das ganze Image wiederherstellen"));
  // An excluded file fails the job, and the file that was there stays.
  ASSERT_THAT(sys::MkdirAll(out_.Join("C/Skip"), 0755), IsOk());
  // Skip was excluded when the listing was built, so its files are listed but have no data in the
  // backup. Restoring one must fail, not write an empty file over this one.
  ASSERT_THAT(sys::WriteFile(out_.Join("C/Skip/secret.bin"), "alt"), IsOk());
  EXPECT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "C", {"Skip/secret.bin"}, out_.path(), false,
                                    "overwrite"),
              ErrorMessageIs(out_.Join("C/Skip/secret.bin") + ": Datei war vom Backup ausgeschlossen"));
  EXPECT_EQ(*sys::ReadFile(out_.Join("C/Skip/secret.bin")), "alt");
  // The existing file is the only name left in the folder, so the failed attempt has also cleared
  // away its temporary file.
  EXPECT_THAT(dirNames(out_.Join("C/Skip")), ElementsAre("secret.bin"));
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgSessionResticTest, AnImageWithoutItsOwnListingIsReadThroughNTFS) {
  const ResticImages& imgs = TheResticImages();
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, imgs.plain);
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ(opened->Volumes.size(), 1u);
  EXPECT_EQ(opened->Volumes[0].Letter, "D");
  // E's listing came after D's image, in the same item: it is not D's.
  EXPECT_THAT(commands(), ::testing::Not(::testing::Contains("restore")));
  // Without a listing the file table has to be read from the image itself, which costs blob
  // fetches already while opening. This is the counterpart to the zero in the test with a listing.
  EXPECT_GT(blobRuns(), 0);
  auto root = e().BrowseImageSession(opened->ID, "D", "");
  ASSERT_THAT(root, IsOk());
  EXPECT_THAT(names(*root), ElementsAre("Dir/", "copied.txt", "empty"));
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "D", {}, out_.path(), false, "overwrite"),
              IsOk());
  EXPECT_EQ(*sys::ReadFile(out_.Join("D/copied.txt")), ntfscat(imgs.plainImage, "copied.txt"));
  e().CloseImageSession(opened->ID);
  EXPECT_THAT(e().OpenImageSession(Context::Background(), vault_.ID, "0123456789abcdef"),
              ErrorMessageIs("Snapshot nicht gefunden"));
}

// ---- one file out of restic images of different sizes ----

constexpr char kNoisePath[] = "noise.bin";

// Two NTFS volumes, 48 MiB and 384 MiB, holding the same file of 9 MiB of
// noise, each backed up as a restic image with its listing;
// the small one once more without a listing (read through NTFS).
struct SizedImages {
  // Holds the image files and is removed along with the struct, so the paths below are valid only
  // as long as the struct lives.
  testkit::TempDir dir{"corvid-sized-"};
  std::string smallImage, bigImage;
  std::string small, big, unlisted;  // snapshot ids
};

const SizedImages* TheSizedImages() {
  // Its folder goes when the test program ends.
  static std::unique_ptr<SizedImages> imgs = []() -> std::unique_ptr<SizedImages> {
    // A null result tells the fixture to skip.
    if (!nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"}).empty()) return nullptr;
    auto r = std::make_unique<SizedImages>();
    const std::string noise = r->dir.Join("noise.src");
    // Larger than restic's largest blob (8 MiB), so that the file lies in
    // two blobs at least whatever chunker polynomial the repository drew.
    testkit::MustOk(sys::WriteFile(noise, testkit::Noise(9 << 20, 4242)), "noise");
    auto make = [&](const std::string& name, int64_t mib) {
      const std::string image = r->dir.Join(name);
      testkit::MustOk(sys::WriteFile(image, ""), "image");
      // Stretches the empty file to its full size without writing data: 48 << 20 is 50331648
      // bytes, nearly all of them a hole. Even the 384 MiB image therefore takes up little space
      // on disk.
      if (::truncate(image.c_str(), mib << 20) != 0) testkit::MustOk(Unexpected(Error("truncate")), "truncate");
      auto made = nt::Run({"mkntfs", "-F", "-q", "-f", "-Q", "-c", "4096", "-L", "Daten", image});
      testkit::MustOk(made ? Result<void>{} : Unexpected(made.error()), "mkntfs");
      auto copied = nt::Run({"ntfscp", "-f", image, noise, std::string("/") + kNoisePath});
      testkit::MustOk(copied ? Result<void>{} : Unexpected(copied.error()), "ntfscp");
      return image;
    };
    r->smallImage = make("small.img", 48);
    r->bigImage = make("big.img", 384);

    const testkit::SharedRepo& shared = testkit::TheSharedRepo();
    auto client = restic::NewClient("", shared.root + "/cache");
    testkit::MustOk(client ? Result<void>{} : Unexpected(client.error()), "restic client");
    const restic::Repo repo = testkit::SharedResticRepo(shared);
    // Takes a reader and not a string, so that an image of 384 MiB streams from its file into
    // restic and is never held in memory whole.
    auto backup = [&](Reader& in, const std::string& name, std::vector<std::string> tags) {
      auto res = client->BackupStdin(Context::Background(), repo, {.FileName = name, .Tags = std::move(tags)}, in);
      testkit::MustOk(res.err ? Unexpected(*res.err) : Result<void>{}, "restic backup");
      return res.summary->SnapshotID;
    };
    auto withListing = [&](const std::string& image) {
      const std::string item = "item:" + Uuid::NewRandom().String();
      auto f = sys::File::Open(image);
      testkit::MustOk(f ? Result<void>{} : Unexpected(f.error()), "open image");
      const std::string id = backup(*f, "C.img", {item, "vol:C"});
      auto src = di::OpenVolumeFile(image);
      testkit::MustOk(src ? Result<void>{} : Unexpected(src.error()), "open volume");
      auto l = di::BuildListingExcluding(src->Reader, "C", {});
      testkit::MustOk(l ? Result<void>{} : Unexpected(l.error()), "listing");
      StringWriter gz;
      testkit::MustOk(l->WriteGzip(gz), "gzip");
      StringReader in(gz.str());
      backup(in, "C.listing.gz", {item, "vol:C", "_listing"});
      return id;
    };
    r->small = withListing(r->smallImage);
    r->big = withListing(r->bigImage);
    auto f = sys::File::Open(r->smallImage);
    testkit::MustOk(f ? Result<void>{} : Unexpected(f.error()), "open image");
    // The same small image under another volume name and an item of its own, so that neither of
    // the listings above can pair with it and it has to be read through NTFS.
    r->unlisted = backup(*f, "N.img", {"item:" + Uuid::NewRandom().String(), "vol:N"});
    return r;
  }();
  return imgs.get();
}

// The command lines of this process's child processes, zombies included.
std::vector<std::string> childCommands() {
  std::vector<std::string> out;
  // Linux keeps the list of children per thread, under the thread that started them. All threads
  // have to be visited, since restic may have been started from any of them.
  for (const auto& t : dirNames("/proc/self/task")) {
    const std::string kids = sys::ReadFile("/proc/self/task/" + t + "/children").value_or("");
    for (std::string_view pid : base::Split(kids, " ")) {
      // The numbers are separated by spaces with one after the last, so splitting yields an empty
      // piece.
      if (pid.empty()) continue;
      std::string cmd = sys::ReadFile("/proc/" + std::string(pid) + "/cmdline").value_or("?");
      // The arguments in cmdline are separated by zero bytes. With spaces instead, the line can be
      // searched and printed.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out.push_back(std::string(pid) + ": " + cmd);
    }
  }
  return out;
}

// restic behind a wrapper that notes when each run starts and ends, and,
// once armed, fails the second blob fetch that starts.
class ImgExtractResticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheSizedImages() == nullptr) GTEST_SKIP() << "mkntfs, ntfscp or ntfscat missing";
    // The real program is called by the wrapper by its path. It is looked up here, before the
    // engine is pointed at the wrapper.
    const std::string real = sys::LookPath("restic").value_or("/usr/bin/restic");
    const std::string d = wrap_.path();
    // mkdir succeeds for exactly one caller even when several run at once, which makes it a
    // counter without a lock: once armed, the first fetch creates "first" and runs, the next
    // creates "second" and fails, and later ones find both and run normally. restic is called
    // without exec, because the line for the end has to be written after it.
    ASSERT_THAT(sys::WriteFile(wrap_.Join("restic"),
                               "#!/bin/sh\n"
                               "echo \"start $*\" >> '" + d + "/calls'\n"
                               "case \" $* \" in *\" cat blob \"*)\n"
                               "  if [ -e '" + d + "/armed' ] && ! mkdir '" + d + "/first' 2>/dev/null &&\n"
                               "     mkdir '" + d + "/second' 2>/dev/null; then\n"
                               "    echo 'Fatal: test fault' >&2; exit 1\n"
                               "  fi;;\n"
                               "esac\n"
                               "'" + real + "' \"$@\"\n"
                               "rc=$?\n"
                               "echo \"end $*\" >> '" + d + "/calls'\n"
                               "exit $rc\n",
                               0755),
                IsOk());
    ::chmod(wrap_.Join("restic").c_str(), 0755);
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    home_.Settings([&](model::Settings& s) { s.ResticPath = wrap_.Join("restic"); });
    home_.Start();
  }
  // The wrapper's lines since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (const auto& l : base::Split(sys::ReadFile(wrap_.Join("calls")).value_or(""), "\n")) {
      if (!l.empty()) all.emplace_back(l);
    }
    // The log is read from the beginning each time and the lines already handed out are left off.
    // The smaller of the two numbers keeps the start within the list.
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
  }
  // Runs started, of those whose line holds what.
  static int started(const std::vector<std::string>& ls, std::string_view what = "") {
    // An empty text is found in every line, so without a second argument all started runs are
    // counted.
    int n = 0;
    for (const auto& l : ls) n += l.starts_with("start ") && l.find(what) != std::string::npos;
    return n;
  }
  // The most blob fetches that ran at the same time.
  static int mostAtOnce(const std::vector<std::string>& ls) {
    // Follows the log in order, adding one for a start and taking one off for an end: start,
    // start, end, start gives 1, 2, 1, 2 and thus 2. A run failed by the wrapper writes no end
    // line, so the figure holds only while the wrapper is not armed.
    int now = 0, most = 0;
    for (const auto& l : ls) {
      if (l.find(" cat blob ") == std::string::npos) continue;
      now += l.starts_with("start ") ? 1 : -1;
      most = std::max(most, now);
    }
    return most;
  }
  // The distinct blobs of a snapshot's image under the extents of the
  // noise file in the local image.
  static size_t blobsUnderNoise(const std::string& snapshot, const std::string& image) {
    // Uses a client of its own with the real restic, not the wrapper, so that its runs do not
    // appear among the lines the tests count.
    auto client = std::make_shared<restic::Client>();
    client->Bin = sys::LookPath("restic").value_or("/usr/bin/restic");
    client->CacheDir = testkit::TheSharedRepo().root + "/cache";
    auto f = resticfile::File::Open(Context::Background(), client,
                                    testkit::SharedResticRepo(testkit::TheSharedRepo()), snapshot);
    EXPECT_THAT(f, IsOk());
    auto src = di::OpenVolumeFile(image);
    EXPECT_THAT(src, IsOk());
    // A function with a return value can only record the failure. The 0 then makes the caller's
    // demand for at least two blobs fail as well.
    if (!f || !src) return 0;
    auto l = di::BuildListingExcluding(src->Reader, "C", {});
    EXPECT_THAT(l, IsOk());
    std::set<std::string> ids;
    for (const auto& e : l->Entries) {
      if (e.Path != kNoisePath) continue;
      for (const auto& x : e.Extents) {
        for (const auto& sp : f->file->Spans()) {
          // Both ranges leave out their end, so touching is not overlapping: an extent at 100 of
          // length 50 meets a blob from 140 to 160 but not one from 150 to 200. Extents with a
          // negative offset have no place in the image and need no blob. The set counts a blob
          // once even if several extents or spans use it.
          if (x.Off >= 0 && sp.start < x.Off + x.Len && x.Off < sp.end) ids.insert(sp.id);
        }
      }
    }
    return ids.size();
  }
  static std::vector<std::string> restics() {
    std::vector<std::string> out;
    for (const auto& c : childCommands()) {
      if (c.find("restic") != std::string::npos) out.push_back(c);
    }
    return out;
  }
  Engine& e() { return home_.engine(); }

  testkit::TempDir wrap_;
  EngineHome home_;
  model::Vault vault_;
  testkit::TempDir out_;
  size_t seen_ = 0;
};

TEST_F(ImgExtractResticTest, OneFileFetchesItsOwnBlobsOnceHoweverLargeTheImage) {
  const SizedImages& imgs = *TheSizedImages();
  std::vector<int> open_runs;
  std::string seen;
  for (const auto& [snap, image] : {std::pair{imgs.small, imgs.smallImage}, std::pair{imgs.big, imgs.bigImage}}) {
    SCOPED_TRACE(image);
    const size_t want = blobsUnderNoise(snap, image);
    // With a single blob, "each blob once" would say little about repeated or needless fetches.
    ASSERT_GE(want, 2u);
    (void)lines();
    auto opened = e().OpenImageSession(Context::Background(), vault_.ID, snap);
    ASSERT_THAT(opened, IsOk());
    const auto opening = lines();
    EXPECT_EQ(started(opening, " cat blob "), 0);  // browsed from the listing
    // (The program's version is asked once per process.)
    open_runs.push_back(started(opening) - started(opening, "start version"));
    // Kept only for the message of the last comparison, where the commands of both openings help
    // to find the run that differs.
    seen += base::Join(opening, "\n") + "\n---\n";
    ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "C", {kNoisePath}, out_.path(), false,
                                      "overwrite"),
                IsOk());
    const auto extracting = lines();
    // Every blob under the file once, nothing else.
    EXPECT_EQ(started(extracting), static_cast<int>(want));
    EXPECT_EQ(started(extracting, " cat blob "), static_cast<int>(want));
    EXPECT_EQ(*sys::ReadFile(out_.Join(std::string("C/") + kNoisePath)), ntfscat(image, kNoisePath));
    e().CloseImageSession(opened->ID);
  }
  // Opening costs the same runs for either size.
  ASSERT_EQ(open_runs.size(), 2u);
  // The images differ in size by a factor of eight, so any cost that grows with the image would
  // show up as a different number of runs.
  EXPECT_EQ(open_runs[0], open_runs[1]) << seen;
}

TEST_F(ImgExtractResticTest, TheBlobsOfAFileReadThroughNTFSAreFetchedSideBySide) {
  // When the client allows just one read at a time, fetches cannot overlap and the check below
  // would have no meaning.
  if (restic::Client().ParallelReads() < 2) GTEST_SKIP() << "one core";
  const SizedImages& imgs = *TheSizedImages();
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, imgs.unlisted);
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ(opened->Volumes.size(), 1u);
  EXPECT_EQ(opened->Volumes[0].Letter, "N");
  (void)lines();
  ASSERT_THAT(e().ExtractImageFiles(Context::Background(), opened->ID, "N", {kNoisePath}, out_.path(), false,
                                    "overwrite"),
              IsOk());
  // Two fetches have to be seen running at once. The exact number is left open, as it depends on
  // the timing and on the cores of the machine.
  EXPECT_GE(mostAtOnce(lines()), 2);
  EXPECT_EQ(*sys::ReadFile(out_.Join(std::string("N/") + kNoisePath)), ntfscat(imgs.smallImage, kNoisePath));
  e().CloseImageSession(opened->ID);
}

TEST_F(ImgExtractResticTest, AFailingFetchAmongSeveralFailsTheFileAndLeavesNoRun) {
  const SizedImages& imgs = *TheSizedImages();
  auto opened = e().OpenImageSession(Context::Background(), vault_.ID, imgs.small);
  ASSERT_THAT(opened, IsOk());
  // Armed only after the session is open, so that the fault is left for the extraction and cannot
  // be used up by the opening.
  ASSERT_THAT(sys::WriteFile(wrap_.Join("armed"), ""), IsOk());
  auto r = e().ExtractImageFiles(Context::Background(), opened->ID, "C", {kNoisePath}, out_.path(), false,
                                 "overwrite");
  ASSERT_FALSE(r);
  const std::string dest = out_.Join(std::string("C/") + kNoisePath);
  // The message begins with the destination file and then gives the failed command, so the
  // operator learns both which file is missing and why.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith(dest + ": restic [cat blob -- "));
  EXPECT_THAT(r.error().message(), HasSubstr("Fatal: test fault"));
  // No file, not even a temporary one, and no restic run left behind.
  EXPECT_THAT(dirNames(out_.Join("C")), ::testing::IsEmpty());
  // One fetch fails while others may still be running. They must have ended before the call
  // returns, or they would outlive the job that started them.
  EXPECT_THAT(restics(), ::testing::IsEmpty());
  std::optional<model::JobRecord> last;
  for (const auto& ev : home_.bus->events()) {
    if (ev.done) last = ev.job;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Status, "error");
  // The row keeps the same text that the caller got, so the history explains the failure as fully
  // as the direct answer.
  EXPECT_EQ(last->Error, r.error().message());
  e().CloseImageSession(opened->ID);
}

}  // namespace
}  // namespace corvid::engine
