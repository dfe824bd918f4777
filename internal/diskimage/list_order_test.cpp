// The order and content of List: byte for byte what earlier builds listed
// for the seed volumes (also with damage in every header and attribute) and
// for volumes made by the fixture tool, and the byte order of whole paths
// where it differs from a walk of sorted folders ("a-c" and "a.b" sort
// before "a/b"), with non-ASCII names, names that repeat and names holding
// a slash or nothing at all.
//
// CORVID_UPDATE_GOLDEN=1 rewrites the recorded listings from this build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "diskimage/ntfs.h"
#include "json/json.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/ntfs_fuzz.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::IsOk;

const std::string kGolden = std::string(CORVID_SOURCE_DIR) + "/internal/diskimage/testdata/list/";

bool Updating() {
  const char* v = std::getenv("CORVID_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

// One line per entry, every field.
std::string Text(const std::vector<FileEntry>& list) {
  std::string out;
  for (const FileEntry& e : list) out += EncodeJson(e) + "\n";
  return out;
}

// FNV-1a, for listings too large to keep whole.
std::string Digest(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return Sprintf("%016x", h);
}

void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = kGolden + name;
  if (Updating()) {
    ASSERT_THAT(sys::WriteFile(path, got, 0644), IsOk());
    return;
  }
  auto want = sys::ReadFile(path);
  ASSERT_THAT(want, IsOk()) << path;
  EXPECT_TRUE(*want == got) << name << " differs from the recorded listing";
}

std::string ListText(std::shared_ptr<ReaderAt> r) {
  auto v = OpenNTFS(std::move(r));
  if (!v) return "open: " + v.error().message() + "\n";
  auto list = v->List();
  if (!list) return "list: " + list.error().message() + "\n";
  return Text(*list);
}

std::vector<std::string> SeedVolumes() {
  return {"bitmaplist", "c512", "mftlist", "small", "small-cut", "small-sectors-flipped", "small-short-runs", "tree"};
}

TEST(ListOrderTest, SeedVolumesListAsRecorded) {
  for (const std::string& name : SeedVolumes()) {
    SCOPED_TRACE(name);
    auto data = sys::ReadFile(std::string(CORVID_SOURCE_DIR) + "/internal/diskimage/testdata/fuzz/volume/" + name);
    ASSERT_THAT(data, IsOk());
    ExpectGolden("seed-" + name + ".jsonl", ListText(std::make_shared<nt::CompactVolume>(*data)));
    // The same damage the corpus replay makes: one byte inverted at a
    // time, every seventh byte of the first 4 KiB.
    std::string all;
    std::string bent = *data;
    for (size_t i = 3; i < bent.size() && i < 4096; i += 7) {
      bent[i] = static_cast<char>(~bent[i]);
      all += Sprintf("@%d\n", i) + ListText(std::make_shared<nt::CompactVolume>(bent));
      bent[i] = (*data)[i];
    }
    ExpectGolden("seed-" + name + "-bent.fnv", Digest(all) + "\n");
  }
}

TEST(ListOrderTest, FixtureVolumesListAsRecorded) {
  struct Case {
    const char* kind;
    bool whole;  // kept whole, else as a digest
  } cases[] = {{"order", true}, {"listing", true}, {"tree", false}, {"mftlist", false}, {"bitmaplist", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto img = nt::Volume(c.kind);
    if (!img) GTEST_SKIP() << img.error().message();
    auto f = FileReaderAt::Open(*img);
    ASSERT_THAT(f, IsOk());
    const std::string text = ListText(*f);
    if (c.whole) {
      ExpectGolden(std::string("fixture-") + c.kind + ".jsonl", text);
    } else {
      ExpectGolden(std::string("fixture-") + c.kind + ".fnv",
                   Sprintf("%s %d\n", Digest(text), std::count(text.begin(), text.end(), '\n')));
    }
  }
}

TEST(ListOrderTest, WholePathsInByteOrder) {
  auto img = nt::Volume("order");
  if (!img) GTEST_SKIP() << img.error().message();
  auto f = FileReaderAt::Open(*img);
  ASSERT_THAT(f, IsOk());
  auto r = OpenNTFS(*f);
  ASSERT_THAT(r, IsOk());
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> paths;
  for (const FileEntry& e : *list) {
    if (e.Path.rfind("m/", 0) != 0) paths.push_back(e.Path);
  }
  const std::vector<std::string> want = {
      "A", "Z", "a", "a!", "a+b", "a-c", "a.d", "a.d/x", "a/$inner", "a/b", "a/b!", "a/b-c", "a/b.x", "a/b.x/y",
      "a/b/c", "a/b0", "a0", "a€", "d1", "d1/d2", "d1/d2-f", "d1/d2/d3", "d1/d2/d3/f", "m", "z", "~", "ä", "ä/ö",
      "äa", "é", "Ω", "Ω-1", "Ω/x", "日本語.txt", "😀", "😀x",
  };
  EXPECT_EQ(paths, want);
}

}  // namespace
}  // namespace corvid::diskimage
