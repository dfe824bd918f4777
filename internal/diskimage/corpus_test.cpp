// Replays the fuzz seed corpora through the same bodies as the fuzz targets,
// so they also run in the ordinary and the sanitizer builds.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/ntfs/image_fuzz.h"
#include "testing/ntfs/ntfs_fuzz.h"

namespace corvid::diskimage {
namespace {

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  return out;
}

void Replay(const std::string& name, void (*body)(std::string_view)) {
  auto files = Files(std::string(CORVID_SOURCE_DIR) + "/internal/diskimage/testdata/fuzz/" + name);
  ASSERT_FALSE(files.empty()) << name;
  for (const auto& f : files) {
    auto data = sys::ReadFile(f);
    ASSERT_THAT(data, testkit::IsOk());
    body(*data);
    // Damaged variants: every byte of the first kilobyte flipped in turn
    // would take long; a stride of primes covers headers and attributes.
    std::string bent = *data;
    for (size_t i = 3; i < bent.size() && i < 4096; i += 7) {
      bent[i] = static_cast<char>(~bent[i]);
      body(bent);
      bent[i] = (*data)[i];
    }
  }
}

TEST(FuzzCorpusTest, Records) { Replay("record", testkit::ntfs::FuzzRecord); }
TEST(FuzzCorpusTest, RunLists) { Replay("runlist", testkit::ntfs::FuzzRunList); }
TEST(FuzzCorpusTest, Volumes) { Replay("volume", testkit::ntfs::FuzzVolume); }
TEST(FuzzCorpusTest, PartitionTables) { Replay("gpt", testkit::ntfs::FuzzGPT); }
TEST(FuzzCorpusTest, Listings) { Replay("listing", testkit::ntfs::FuzzListing); }

TEST(FuzzCorpusTest, SeedVolumesList) {
  // The seeds are real volumes cut down to their MFT: they must still list.
  auto data = sys::ReadFile(std::string(CORVID_SOURCE_DIR) + "/internal/diskimage/testdata/fuzz/volume/tree");
  ASSERT_THAT(data, testkit::IsOk());
  auto r = OpenNTFS(std::make_shared<testkit::ntfs::CompactVolume>(*data));
  ASSERT_THAT(r, testkit::IsOk());
  auto list = r->List();
  ASSERT_THAT(list, testkit::IsOk());
  EXPECT_GT(list->size(), 20u);
}

TEST(FuzzCorpusTest, SeedListingsRead) {
  // The seeds must reach past the gzip layer into the entries, or the
  // fuzzer starts from nothing.
  for (const auto& f : Files(std::string(CORVID_SOURCE_DIR) + "/internal/diskimage/testdata/fuzz/listing")) {
    auto data = sys::ReadFile(f);
    ASSERT_THAT(data, testkit::IsOk());
    std::string stored = *data;
    if (f.ends_with(".json")) {
      StringWriter gz;
      auto w = GzipWriter::Open(gz);
      ASSERT_THAT(w, testkit::IsOk());
      ASSERT_THAT((*w)->Write(*data), testkit::IsOk());
      ASSERT_THAT((*w)->Close(), testkit::IsOk());
      stored = gz.str();
    }
    StringReader in(stored);
    auto l = ReadListing(in);
    EXPECT_THAT(l, testkit::IsOk()) << f;
  }
}

}  // namespace
}  // namespace corvid::diskimage
