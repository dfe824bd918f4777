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

// What List must give, worked out the plain way: every in-use named record
// read on its own, its path found by climbing to the root (memo of every
// path found, at most 256 levels per climb), the system records, the root
// and top-level "$" names left out, all sorted by path bytes and then by
// record number.
std::vector<std::pair<std::string, uint64_t>> PlainList(const NTFSReader& r) {
  std::map<uint64_t, MFTInfo> info;
  for (int64_t i = 0; i < r.MFTRecords(); i++) {
    auto rec = r.Record(static_cast<uint64_t>(i));
    if (!rec) continue;
    MFTInfo m = ParseInfo(*rec);
    if (m.HasName && m.InUse) info[static_cast<uint64_t>(i)] = m;
  }
  std::map<uint64_t, std::string> memo = {{5, ""}};
  std::function<std::optional<std::string>(uint64_t, int)> resolve = [&](uint64_t n,
                                                                          int depth) -> std::optional<std::string> {
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    auto it = info.find(n);
    if (depth > 256 || it == info.end()) return std::nullopt;
    auto parent = resolve(it->second.Parent, depth + 1);
    if (!parent) return std::nullopt;
    std::string path = parent->empty() ? it->second.Name : *parent + "/" + it->second.Name;
    memo[n] = path;
    return path;
  };
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [n, m] : info) {
    if (n <= 23) continue;
    auto path = resolve(n, 0);
    if (path && !path->empty() && (*path)[0] != '$') out.emplace_back(*path, n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files in /m get short random names from a small alphabet (so that
// names repeat, one is a prefix of another, and bytes on both sides of "/"
// meet) and random parents among themselves, the folders and the root.
TEST(ListOrderTest, RenamedAndMovedFilesSortByWholePath) {
  auto img = nt::Volume("order");
  if (!img) GTEST_SKIP() << img.error().message();
  auto bytes = sys::ReadFile(*img);
  ASSERT_THAT(bytes, IsOk());
  auto file = FileReaderAt::Open(*img);
  ASSERT_THAT(file, IsOk());
  auto base = OpenNTFS(*file);
  ASSERT_THAT(base, IsOk());
  auto base_list = base->List();
  ASSERT_THAT(base_list, IsOk());
  std::vector<uint64_t> movable, parents = {5};
  for (const FileEntry& e : *base_list) {
    if (e.Path.rfind("m/", 0) == 0) movable.push_back(e.Ref);
    if (e.IsDir) parents.push_back(e.Ref);
  }
  ASSERT_EQ(movable.size(), 300u);
  // The boot sector and the first run of the $MFT, which holds them all.
  const int64_t mft_off = base->MFTRuns().at(0).LCN * base->BytesPerCluster();
  const int64_t mft_len = base->MFTRuns().at(0).Length * base->BytesPerCluster();
  const int64_t rs = base->MFTRecordSize();
  ASSERT_GE(mft_len, static_cast<int64_t>(*std::max_element(movable.begin(), movable.end()) + 1) * rs);
  const std::string compact =
      bytes->substr(0, 512) + bytes->substr(static_cast<size_t>(mft_off), static_cast<size_t>(mft_len));

  // UTF-16 units: ASCII on both sides of "/", a slash itself (a damaged
  // name), Latin and Greek letters, and a surrogate pair.
  const std::vector<std::vector<uint16_t>> alphabet = {
      {'a'}, {'b'}, {'-'}, {'.'}, {' '}, {'/'}, {'0'}, {'A'}, {'$'}, {0xE9}, {0x3A9}, {0xD83D, 0xDE00}};
  for (uint32_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string image = compact;
    // Seeds above 6 name nothing with a slash or an empty name, and give
    // the files that become folders names of their own (no two folders of
    // one path): the walk of sorted folders then has to get the order right
    // by itself, while the lower seeds also take the way of sorting whole
    // paths.
    const bool damaged_names = seed <= 6;
    std::vector<uint64_t> targets = parents;
    targets.insert(targets.end(), movable.begin(), movable.begin() + 40);
    std::set<std::vector<uint16_t>> folder_names = {{'a'}, {'b'}};
    for (size_t m = 0; m < movable.size(); m++) {
      const uint64_t ref = movable[m];
      std::vector<uint16_t> name;
      do {
        name.clear();
        const size_t len = damaged_names && rng() % 40 == 0 ? 0 : 1 + rng() % 4;
        while (name.size() < len) {
          const auto& u = alphabet[rng() % alphabet.size()];
          if (!damaged_names && u[0] == '/') continue;
          name.insert(name.end(), u.begin(), u.end());
        }
      } while (!damaged_names && m < 40 && !folder_names.insert(name).second);
      const bool move = rng() % 2 == 0;
      const uint64_t parent = targets[rng() % targets.size()];
      nt::PatchRecordBytes(image, 512 + static_cast<int64_t>(ref) * rs, static_cast<size_t>(rs),
                           [&](std::string& rec) {
                             size_t a = nt::GetLE(rec, 20, 2);
                             while (nt::GetLE(rec, a, 4) != kAttrFileName) a += nt::GetLE(rec, a + 4, 4);
                             const size_t v = a + nt::GetLE(rec, a + 20, 2);
                             ASSERT_LE(2 * name.size(), 2 * nt::GetLE(rec, v + 64, 1));
                             nt::PutLE(rec, v + 64, 1, name.size());
                             for (size_t i = 0; i < name.size(); i++) nt::PutLE(rec, v + 66 + 2 * i, 2, name[i]);
                             if (move) nt::PutLE(rec, v, 6, parent);
                           });
    }
    auto r = OpenNTFS(std::make_shared<nt::CompactVolume>(image));
    ASSERT_THAT(r, IsOk());
    auto list = r->List();
    ASSERT_THAT(list, IsOk());
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const FileEntry& e : *list) got.emplace_back(e.Path, e.Ref);
    const auto want = PlainList(*r);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "entry " << i << ": " << got[i].first << " (" << got[i].second << "), want "
                      << want[i].first << " (" << want[i].second << ")";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace corvid::diskimage
