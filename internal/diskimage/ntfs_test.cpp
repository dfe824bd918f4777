// The NTFS reader against volumes made by mkntfs and libntfs-3g, with the
// ntfs-3g tools (ntfsls, ntfscat) as the oracle.
#include "diskimage/ntfs.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/format.h"
#include "diskimage/alloc.h"
#include "diskimage/listing.h"
#include "diskimage/textclean.h"
#include "diskimage/volume.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;

// Skips the test when the volume cannot be made here.
#define NEED_VOLUME(var, kind)                                   \
  auto var##_r = nt::Volume(kind);                               \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message();       \
  const std::string var = *var##_r

NTFSReader MustOpen(const std::string& path) {
  auto f = FileReaderAt::Open(path);
  EXPECT_THAT(f, IsOk());
  auto r = OpenNTFS(*f);
  EXPECT_THAT(r, IsOk());
  return std::move(*r);
}

Result<NTFSReader> OpenBytes(std::string image) { return OpenNTFS(std::make_shared<BytesReaderAt>(std::move(image))); }

bool TopLevelDollar(const std::string& path) { return !path.empty() && path[0] == '$'; }

// List must name every file ntfsls names once per MFT record: each entry is
// one of ntfsls's (path, inode) pairs with its size, and every path ntfsls
// names that List leaves out is another hard link of a listed record.
void ExpectListMatchesNtfsls(const std::string& image, const std::vector<FileEntry>& list) {
  auto ls = nt::NtfsLs(image);
  ASSERT_THAT(ls, IsOk());
  std::map<std::string, nt::LsEntry> by_path;
  for (const auto& e : *ls) {
    if (!TopLevelDollar(e.Path)) by_path.emplace(e.Path, e);
  }
  std::set<uint64_t> refs;
  std::set<std::string> paths;
  for (const FileEntry& e : list) {
    EXPECT_TRUE(refs.insert(e.Ref).second) << "record listed twice: " << e.Path;
    paths.insert(e.Path);
    auto it = by_path.find(e.Path);
    if (it == by_path.end()) {
      ADD_FAILURE() << "bogus entry " << e.Path << " (record " << e.Ref << ")";
      continue;
    }
    EXPECT_EQ(it->second.Inode, e.Ref) << e.Path;
    EXPECT_EQ(it->second.IsDir, e.IsDir) << e.Path;
    if (!e.IsDir) {
      EXPECT_EQ(it->second.Size, e.Size) << e.Path;
    }
  }
  for (const auto& [path, e] : by_path) {
    if (paths.count(path) == 0) {
      EXPECT_TRUE(refs.count(e.Inode) == 1) << "missing from List: " << path << " (inode " << e.Inode << ")";
    }
  }
}

void ExpectExtractMatchesNtfscat(const NTFSReader& r, const std::string& image, const FileEntry& e) {
  StringWriter w;
  auto ok = r.ExtractFile(e.Ref, w);
  ASSERT_THAT(ok, IsOk()) << e.Path;
  auto cat = nt::Run({"ntfscat", "-f", image, "/" + e.Path});
  ASSERT_THAT(cat, IsOk()) << e.Path;
  EXPECT_TRUE(w.str() == *cat) << e.Path << ": " << w.str().size() << " bytes, ntfscat " << cat->size();
}

std::map<std::string, FileEntry> ByPath(const std::vector<FileEntry>& list) {
  std::map<std::string, FileEntry> m;
  for (const auto& e : list) m.emplace(e.Path, e);
  return m;
}

TEST(NTFSVolumeTest, EveryGeometryOpensAndLists) {
  if (auto m = nt::MissingTools({"ntfsls", "ntfscat"}); !m.empty()) GTEST_SKIP() << m;
  struct Case {
    const char* kind;
    int64_t cluster;
    int64_t sector;
  } cases[] = {
      {"plain-512", 512, 512},         {"plain-4096", 4096, 512},       {"plain-65536", 65536, 512},
      {"plain-131072", 131072, 512},   {"plain-2097152", 2 << 20, 512}, {"plain-4096-s4096", 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    NEED_VOLUME(image, c.kind);
    NTFSReader r = MustOpen(image);
    EXPECT_EQ(r.BytesPerCluster(), c.cluster);
    EXPECT_EQ(r.BytesPerSector(), c.sector);
    // The system records are all in use on a fresh volume.
    for (uint64_t i = 0; i < 12; i++) EXPECT_THAT(r.Record(i), IsOk()) << i;
    auto list = r.List();
    ASSERT_THAT(list, IsOk());
    EXPECT_FALSE(list->empty());
    ExpectListMatchesNtfsls(image, *list);
    for (const FileEntry& e : *list) {
      if (!e.IsDir) ExpectExtractMatchesNtfscat(r, image, e);
    }
  }
}

class TreeVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = nt::MissingTools({"ntfsls", "ntfscat"}); !m.empty()) GTEST_SKIP() << m;
    auto img = nt::Volume("tree");
    if (!img) GTEST_SKIP() << img.error().message();
    image_ = *img;
    auto f = FileReaderAt::Open(image_);
    ASSERT_THAT(f, IsOk());
    auto r = OpenNTFS(*f);
    ASSERT_THAT(r, IsOk());
    reader_.emplace(std::move(*r));
    auto list = reader_->List();
    ASSERT_THAT(list, IsOk());
    list_ = std::move(*list);
    by_path_ = ByPath(list_);
  }
  const FileEntry& At(const std::string& path) {
    static const FileEntry none{};
    auto it = by_path_.find(path);
    if (it == by_path_.end()) {
      ADD_FAILURE() << path << " not listed";
      return none;
    }
    return it->second;
  }

  std::string image_;
  std::optional<NTFSReader> reader_;
  std::vector<FileEntry> list_;
  std::map<std::string, FileEntry> by_path_;
};

TEST_F(TreeVolumeTest, ListEqualsNtfsls) {
  ExpectListMatchesNtfsls(image_, list_);
  EXPECT_TRUE(std::is_sorted(list_.begin(), list_.end(),
                             [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; }));
  int big = 0;
  for (const auto& e : list_) {
    if (e.Path.rfind("Big/", 0) == 0) big++;
    EXPECT_FALSE(TopLevelDollar(e.Path)) << e.Path;
  }
  EXPECT_EQ(big, 2000);
  // Deleted files and directories are gone; long names win over DOS names.
  EXPECT_EQ(by_path_.count("Gelöschtes/old.bin"), 0u);
  EXPECT_EQ(by_path_.count("Gone"), 0u);
  EXPECT_EQ(by_path_.count("Gelöschtes/keep.bin"), 1u);
  EXPECT_EQ(At("Users/anna/Documents/Long_Document_Name.txt").Size, 5000);
  EXPECT_EQ(At("Users/bob/Übergrößenträger.txt").Size, 3000);
  // A file with 151 names, most in extension records, is one entry.
  EXPECT_EQ(At("links.bin").Size, 6000);
  // Hard links: one entry, under the first long name in the record (names
  // are kept in collation order there, so "big-link.bin" comes first).
  EXPECT_EQ(by_path_.count("Users/anna/big-link.bin"), 1u);
  EXPECT_EQ(by_path_.count("Users/bob/big.bin"), 0u);
}

TEST_F(TreeVolumeTest, ExtractFileEqualsNtfscat) {
  const std::map<std::string, std::string> refused = {
      {"compressed.bin", "Datei ist NTFS-komprimiert — bitte das ganze Image wiederherstellen"},
      {"wof.bin", "Datei ist NTFS-komprimiert — bitte das ganze Image wiederherstellen"},
      {"dedup.bin", "Datei ist dedupliziert (Reparse-Punkt) — bitte das ganze Image wiederherstellen"},
      {"bigreparse.bin", "Datei ist dedupliziert (Reparse-Punkt) — bitte das ganze Image wiederherstellen"},
      {"placeholder.bin",
       "Datei ist ein Platzhalter ohne lokale Daten (Reparse-Punkt) — bitte das ganze Image wiederherstellen"},
      {"streams.bin", "Datei ist stark fragmentiert (ATTRIBUTE_LIST) — bitte das ganze Image wiederherstellen"},
      {"links.bin", "Datei ist stark fragmentiert (ATTRIBUTE_LIST) — bitte das ganze Image wiederherstellen"},
  };
  int compared = 0;
  for (const FileEntry& e : list_) {
    if (e.IsDir) continue;
    // A sample of the thousands of small fill files is enough.
    if ((e.Path.rfind("Big/", 0) == 0 || e.Path.rfind("Fill/", 0) == 0) && e.Ref % 50 != 0) continue;
    if (auto it = refused.find(e.Path); it != refused.end()) {
      StringWriter w;
      auto ok = reader_->ExtractFile(e.Ref, w);
      ASSERT_FALSE(ok) << e.Path;
      EXPECT_EQ(ok.error().message(), it->second);
      EXPECT_EQ(w.str(), "");
      continue;
    }
    ExpectExtractMatchesNtfscat(*reader_, image_, e);
    compared++;
  }
  EXPECT_GT(compared, 15);
}

TEST_F(TreeVolumeTest, FileData) {
  // Resident data comes back as bytes.
  auto small = reader_->FileData(At("Users/anna/Documents/report.txt").Ref);
  ASSERT_THAT(small, IsOk());
  EXPECT_EQ(small->Resident.size(), 100u);
  EXPECT_TRUE(small->Extents.empty());

  // Holes are sparse extents; the extents cover exactly the data size.
  auto sparse = reader_->FileData(At("sparse.bin").Ref);
  ASSERT_THAT(sparse, IsOk());
  int64_t total = 0;
  bool hole = false;
  for (const Extent& x : sparse->Extents) {
    total += x.Len;
    hole = hole || x.Off == -1;
  }
  EXPECT_EQ(total, 4194304);
  EXPECT_TRUE(hole);
  EXPECT_EQ(sparse->Extents.front().Off, -1);

  auto pre = reader_->FileData(At("prealloc.bin").Ref);
  ASSERT_THAT(pre, IsOk());
  EXPECT_EQ(pre->InitializedSize, 30000);

  const std::map<std::string, std::string> refused = {
      {"compressed.bin", "komprimiert"},
      {"wof.bin", "komprimiert"},
      {"dedup.bin", "dedupliziert (Reparse-Punkt)"},
      // Its reparse data is too large for the record and lies in clusters.
      {"bigreparse.bin", "dedupliziert (Reparse-Punkt)"},
      {"placeholder.bin", "Platzhalter ohne lokale Daten (Reparse-Punkt)"},
      {"streams.bin", "fragmentiert (ATTRIBUTE_LIST)"},
  };
  for (const auto& [path, want] : refused) {
    auto d = reader_->FileData(At(path).Ref);
    ASSERT_FALSE(d) << path;
    EXPECT_EQ(d.error().message(), want) << path;
  }
  // A cloud file whose data is all on the volume reads like any file.
  EXPECT_THAT(reader_->FileData(At("hydrated.bin").Ref), IsOk());
}

TEST_F(TreeVolumeTest, PastTheInitializedSizeAreZeros) {
  StringWriter w;
  ASSERT_THAT(reader_->ExtractFile(At("prealloc.bin").Ref, w), IsOk());
  ASSERT_EQ(w.str().size(), 230000u);
  EXPECT_EQ(w.str().find_first_not_of('\0', 30000), std::string::npos);
  EXPECT_NE(w.str().substr(0, 30000), std::string(30000, '\0'));
}

TEST_F(TreeVolumeTest, IndexExtents) {
  int64_t total = 0;
  for (const Extent& e : reader_->IndexExtents(At("Big").Ref)) total += e.Len;
  EXPECT_GT(total, 0);
  EXPECT_TRUE(reader_->IndexExtents(At("Users/bob").Ref).empty());
  EXPECT_TRUE(reader_->IndexExtents(uint64_t{1} << 40).empty());
}

TEST(NTFSVolumeTest, MFTWithAttributeList) {
  if (auto m = nt::MissingTools({"ntfsls"}); !m.empty()) GTEST_SKIP() << m;
  NEED_VOLUME(image, "mftlist");
  NTFSReader r = MustOpen(image);
  // Record 0 alone maps only part of the $MFT.
  auto rec0 = r.Record(0);
  ASSERT_THAT(rec0, IsOk());
  auto first = FirstDataRuns(*rec0);
  ASSERT_THAT(first, IsOk());
  EXPECT_GT(r.MFTRuns().size(), first->Runs.size());
  auto list = r.List();
  ASSERT_THAT(list, IsOk());
  EXPECT_GT(list->size(), 3000u);
  ExpectListMatchesNtfsls(image, *list);
}

TEST(NTFSVolumeTest, RecordSpanningTwoRuns) {
  if (auto m = nt::MissingTools({"ntfsls", "ntfscat"}); !m.empty()) GTEST_SKIP() << m;
  NEED_VOLUME(image, "straddle");
  NTFSReader r = MustOpen(image);
  auto rec = r.Record(70);
  ASSERT_THAT(rec, IsOk());
  EXPECT_TRUE(ParseInfo(*rec).HasName);
  auto list = r.List();
  ASSERT_THAT(list, IsOk());
  ExpectListMatchesNtfsls(image, *list);
  bool seen = false;
  for (const FileEntry& e : *list) {
    if (e.Ref == 70) {
      seen = true;
      ExpectExtractMatchesNtfscat(r, image, e);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(NTFSVolumeTest, ForensicsSampleListsLikeNtfsls) {
  const std::string sample = "/usr/share/forensics-samples/fs.ntfs.xz";
  if (!sys::PathExists(sample)) GTEST_SKIP() << "package forensics-samples-ntfs not installed";
  if (auto m = nt::MissingTools({"ntfsls", "xz"}); !m.empty()) GTEST_SKIP() << m;
  auto raw = nt::Run({"xz", "-dc", sample});
  ASSERT_THAT(raw, IsOk());
  // An MBR disk with the volume at sector 2048.
  constexpr int64_t kStart = 2048 * 512;
  auto disk = std::make_shared<BytesReaderAt>(std::move(*raw));
  auto r = OpenNTFS(std::make_shared<WindowReaderAt>(disk, kStart, -1));
  ASSERT_THAT(r, IsOk());
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_GT(list->size(), 10u);

  auto dir = sys::MkdirTemp("", "corvid-forensics-");
  ASSERT_THAT(dir, IsOk());
  std::string vol = *dir + "/vol.img";
  ASSERT_THAT(sys::WriteFile(vol, std::string_view(disk->data()).substr(kStart)), IsOk());
  ExpectListMatchesNtfsls(vol, *list);
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

// Damaged volumes: a copy of a small volume held in memory, one record or
// field broken per case.
class DamagedVolumeTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto img = nt::Volume("small");
    if (!img) GTEST_SKIP() << img.error().message();
    auto bytes = sys::ReadFile(*img);
    ASSERT_THAT(bytes, IsOk());
    image_ = std::move(*bytes);
    auto r = OpenBytes(image_);
    ASSERT_THAT(r, IsOk());
    mft_off_ = r->MFTRuns().at(0).LCN * r->BytesPerCluster();
    rs_ = r->MFTRecordSize();
    auto list = r->List();
    ASSERT_THAT(list, IsOk());
    by_path_ = ByPath(*list);
  }
  void Patch(uint64_t record, const std::function<void(std::string&)>& edit) {
    nt::PatchRecordBytes(image_, mft_off_ + static_cast<int64_t>(record) * rs_, static_cast<size_t>(rs_), edit);
  }
  // Offset of the first attribute of type in an unprotected record.
  static size_t AttrOffset(const std::string& rec, uint32_t type) {
    size_t p = nt::GetLE(rec, 20, 2);
    while (p + 8 <= rec.size()) {
      uint32_t t = static_cast<uint32_t>(nt::GetLE(rec, p, 4));
      if (t == type) return p;
      if (t == kAttrEnd) break;
      p += nt::GetLE(rec, p + 4, 4);
    }
    ADD_FAILURE() << "attribute " << type << " not found";
    return 0;
  }

  std::string image_;
  int64_t mft_off_ = 0;
  int64_t rs_ = 0;
  std::map<std::string, FileEntry> by_path_;
};

TEST_F(DamagedVolumeTest, OpenRefusesDamagedBootAndMFT) {
  struct Case {
    const char* name;
    std::function<void(DamagedVolumeTest&, std::string&)> damage;
    const char* want;
  } cases[] = {
      {"oem", [](auto&, std::string& im) { im[3] = 'X'; }, "not an NTFS volume"},
      {"bytes per sector", [](auto&, std::string& im) { im[11] = im[12] = 0; }, "invalid NTFS geometry"},
      {"sectors per cluster", [](auto&, std::string& im) { im[13] = 0; }, "invalid NTFS geometry"},
      {"record size", [](auto&, std::string& im) { im[64] = 0; }, "invalid MFT record size"},
      {"short", [](auto&, std::string& im) { im.resize(100); }, "reading boot sector: unexpected EOF"},
      {"mft past the end", [](auto&, std::string& im) { im[48] = 0x7F; im[49] = 0x7F; }, "EOF"},
      {"mft fixup",
       [](auto& t, std::string& im) { im[static_cast<size_t>(t.mft_off_) + 510] ^= 1; },
       "$MFT fixup: update sequence mismatch at 510"},
      {"mft data",
       [](auto& t, std::string&) {
         t.Patch(0, [](std::string& rec) { nt::PutLE(rec, AttrOffset(rec, kAttrData), 4, 0x90); });
       },
       "$MFT data runs: no non-resident $DATA attribute found"},
      {"mft attribute length",
       [](auto& t, std::string&) {
         t.Patch(0, [](std::string& rec) { nt::PutLE(rec, AttrOffset(rec, kAttrData) + 4, 4, 0); });
       },
       "$MFT data runs: bad attribute length"},
  };
  const std::string pristine = image_;
  for (const auto& c : cases) {
    image_ = pristine;
    c.damage(*this, image_);
    auto r = OpenBytes(image_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(DamagedVolumeTest, DamagedRecordsAreSkippedOrRefused) {
  const uint64_t dir = by_path_.at("Dir").Ref;
  const uint64_t small = by_path_.at("Dir/small.txt").Ref;
  const uint64_t medium = by_path_.at("Dir/Sub/medium.bin").Ref;
  const uint64_t large = by_path_.at("Dir/Sub/large.bin").Ref;
  // The directory's signature is gone: it and everything below it vanish.
  Patch(dir, [](std::string& rec) { rec[0] = 'X'; });
  // The resident value of small.txt reaches past its attribute.
  Patch(small, [](std::string& rec) { nt::PutLE(rec, AttrOffset(rec, kAttrData) + 16, 4, 5000); });
  // medium.bin's run list says it has a field past the attribute's end.
  Patch(medium, [](std::string& rec) {
    size_t a = AttrOffset(rec, kAttrData);
    size_t runs = a + nt::GetLE(rec, a + 32, 2);
    rec[runs] = static_cast<char>(0x4F);
  });
  // large.bin's check value is broken in its second block.
  auto r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());
  std::string& img = image_;
  img[static_cast<size_t>(mft_off_ + static_cast<int64_t>(large) * rs_ + 1022)] ^= 0x55;
  r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());

  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  auto got = ByPath(*list);
  EXPECT_EQ(got.count("Dir"), 0u);
  EXPECT_EQ(got.count("Dir/Sub/medium.bin"), 0u);
  EXPECT_EQ(got.count("copied.txt"), 1u);

  auto rec = r->Record(dir);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), Sprintf("record %d not a FILE record", dir));
  auto fix = r->Record(large);
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().message(), "update sequence mismatch at 1022");
  auto past = r->Record(uint64_t{1} << 30);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), Sprintf("MFT record %d out of range", uint64_t{1} << 30));

  StringWriter w;
  auto bad_resident = r->ExtractFile(small, w);
  ASSERT_FALSE(bad_resident);
  EXPECT_EQ(bad_resident.error().message(), "beschädigtes residentes $DATA");
  auto bad_data = r->FileData(small);
  ASSERT_FALSE(bad_data);
  EXPECT_EQ(bad_data.error().message(), "beschädigtes residentes $DATA");
  auto bad_runs = r->ExtractFile(medium, w);
  ASSERT_FALSE(bad_runs);
  EXPECT_EQ(bad_runs.error().message(), "truncated data run");
  EXPECT_EQ(w.str(), "");
}

TEST_F(DamagedVolumeTest, EncryptedAndDatalessFilesAreRefused) {
  const uint64_t large = by_path_.at("Dir/Sub/large.bin").Ref;
  const uint64_t dir = by_path_.at("Dir/Sub").Ref;
  Patch(large, [](std::string& rec) { nt::PutLE(rec, AttrOffset(rec, kAttrData) + 12, 2, kAttrFlagEncrypted); });
  auto r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());
  StringWriter w;
  auto enc = r->ExtractFile(large, w);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "Datei ist EFS-verschlüsselt — bitte das ganze Image wiederherstellen");
  auto enc_data = r->FileData(large);
  ASSERT_FALSE(enc_data);
  EXPECT_EQ(enc_data.error().message(), "EFS-verschlüsselt");
  auto none = r->ExtractFile(dir, w);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), Sprintf("keine Daten (unnamed $DATA) in Datei %d", dir));
  auto none_data = r->FileData(dir);
  ASSERT_FALSE(none_data);
  EXPECT_EQ(none_data.error().message(), "keine Daten (unnamed $DATA)");
}

TEST_F(DamagedVolumeTest, MFTWithoutSizeIsCountedFromItsRuns) {
  auto before = OpenBytes(image_);
  ASSERT_THAT(before, IsOk());
  int64_t run_bytes = 0;
  for (const diskimage::Run& run : before->MFTRuns()) run_bytes += run.Length * before->BytesPerCluster();
  Patch(0, [](std::string& rec) { nt::PutLE(rec, AttrOffset(rec, kAttrData) + 48, 8, 0); });
  auto r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->MFTRecords(), run_bytes / r->MFTRecordSize());
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(ByPath(*list).size(), by_path_.size());
}

TEST_F(DamagedVolumeTest, ParentLoopEndsAtTheDepthLimit) {
  const uint64_t dir = by_path_.at("Dir").Ref;
  const uint64_t sub = by_path_.at("Dir/Sub").Ref;
  // Dir's parent becomes Dir/Sub: the two form a loop off the root.
  Patch(dir, [sub](std::string& rec) {
    size_t a = AttrOffset(rec, kAttrFileName);
    size_t v = a + nt::GetLE(rec, a + 20, 2);
    nt::PutLE(rec, v, 6, sub);
  });
  auto r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  for (const FileEntry& e : *list) EXPECT_NE(e.Path.rfind("Dir", 0), 0u) << e.Path;
  EXPECT_EQ(ByPath(*list).count("copied.txt"), 1u);
}

TEST_F(DamagedVolumeTest, ACutImageFailsWhereItsDataIsMissing) {
  const uint64_t large = by_path_.at("Dir/Sub/large.bin").Ref;
  const uint64_t copied = by_path_.at("copied.txt").Ref;
  auto intact = OpenBytes(image_);
  ASSERT_THAT(intact, IsOk());
  auto data = intact->FileData(large);
  ASSERT_THAT(data, IsOk());
  ASSERT_FALSE(data->Extents.empty());
  auto copied_data = intact->FileData(copied);
  ASSERT_THAT(copied_data, IsOk());
  BytesReaderAt whole(image_);
  auto map = ReadNTFSAllocationMap(whole);
  ASSERT_THAT(map, IsOk());

  // The image ends 5000 bytes into large.bin; the MFT and copied.txt lie
  // before that.
  const int64_t cut = data->Extents[0].Off + 5000;
  for (const Extent& x : copied_data->Extents) ASSERT_LE(x.Off + x.Len, cut);
  auto src = std::make_shared<BytesReaderAt>(image_.substr(0, static_cast<size_t>(cut)));
  auto r = OpenNTFS(src);
  ASSERT_THAT(r, IsOk());

  StringWriter w;
  EXPECT_THAT(r->ExtractFile(large, w), ErrorIs(ErrTruncatedVolume));
  EXPECT_LT(w.str().size(), 300000u);
  StringWriter got, want;
  ASSERT_THAT(r->ExtractFile(copied, got), IsOk());
  ASSERT_THAT(intact->ExtractFile(copied, want), IsOk());
  EXPECT_TRUE(got.str() == want.str());

  // Neither the volume nor its image can be had from the cut source.
  EXPECT_THAT(ReadNTFSAllocationMap(*src), ErrorIs(ErrTruncatedVolume));
  EXPECT_THAT(VolumeSource::New(src, nullptr), ErrorIs(ErrTruncatedVolume));
  StringWriter stream;
  EXPECT_THAT(StreamImage(Context::Background(), stream, *src, *map), ErrorIs(ErrTruncatedVolume));
  auto img = NewImageReaderAt(src, std::make_shared<AllocationMap>(*map));
  std::string buf(static_cast<size_t>(map->VolumeSize), '\0');
  EXPECT_THAT(img->ReadAt(buf.data(), buf.size(), 0), ErrorIs(ErrTruncatedVolume));
}

TEST_F(DamagedVolumeTest, RunsThatEndBeforeTheDataSizeAreAnError) {
  const FileEntry large = by_path_.at("Dir/Sub/large.bin");
  // large.bin (300000 bytes in 74 clusters) keeps its size but its run
  // maps only 64 clusters.
  Patch(large.Ref, [](std::string& rec) {
    size_t a = AttrOffset(rec, kAttrData);
    size_t runs = a + nt::GetLE(rec, a + 32, 2);
    ASSERT_EQ(rec[runs] & 0x0F, 1);  // one length byte
    ASSERT_EQ(static_cast<uint8_t>(rec[runs + 1]), 74);
    rec[runs + 1] = 64;
  });
  // The $Bitmap keeps its size but has no runs at all.
  Patch(6, [](std::string& rec) {
    size_t a = AttrOffset(rec, kAttrData);
    rec[a + nt::GetLE(rec, a + 32, 2)] = 0;
  });
  auto r = OpenBytes(image_);
  ASSERT_THAT(r, IsOk());
  const std::string short_file = "the data runs end before the data size (262144 of 300000 bytes mapped)";
  EXPECT_THAT(r->FileData(large.Ref), ErrorMessageIs(short_file));
  StringWriter w;
  EXPECT_THAT(r->ExtractFile(large.Ref, w), ErrorMessageIs(short_file));
  EXPECT_THAT(r->ExtractFile(large.Ref, w), ErrorIs(ErrShortRuns));
  EXPECT_EQ(w.str(), "");
  EXPECT_TRUE(MakeListingEntry(*r, large, {}).Unreadable);

  BytesReaderAt src(image_);
  EXPECT_THAT(ReadNTFSAllocationMap(src),
              ErrorMessageIs("reading $Bitmap data: the data runs end before the data size (0 of 128 bytes mapped)"));
}

}  // namespace
}  // namespace corvid::diskimage

namespace corvid::diskimage {
namespace {

// The JSON forms other programs read: keys and value kinds as written, and
// a document read back into the same record.
TEST(NtfsJsonTest, FileEntryAndExtentForms) {
  const FileEntry f{.Path = "Users/a&b.txt", .Name = "a&b.txt", .IsDir = false, .Size = 5, .Ref = uint64_t{1} << 40};
  EXPECT_EQ(EncodeJson(f), R"({"path":"Users/a\u0026b.txt","name":"a\u0026b.txt","isDir":false,"size":5,"ref":1099511627776})");
  FileEntry back;
  ASSERT_TRUE(DecodeJson(EncodeJson(f), back));
  EXPECT_EQ(back, f);
  const std::vector<Extent> ex = {{.Off = -1, .Len = 4096}, {.Off = 8192, .Len = 10}};
  EXPECT_EQ(EncodeJson(ex), R"([{"off":-1,"len":4096},{"off":8192,"len":10}])");
  std::vector<Extent> ex_back;
  ASSERT_TRUE(DecodeJson(R"([{"off":-1,"len":4096},{"len":10,"off":8192,"x":1}])", ex_back));
  EXPECT_EQ(ex_back, ex);
  // A reference is unsigned: a negative one is refused, not wrapped.
  EXPECT_FALSE(DecodeJson(R"({"path":"a","ref":-1})", back));
}

TEST(NtfsJsonTest, SafeFileComponentStaysOneName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C", "C"},
      {"Windows/Daten (2)", "Windows_Daten (2)"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"...", "___"},
      {"..\\..\\etc", ".._.._etc"},
      {"a\nb\x1b", "a_b_"},
      {"Größe", "Größe"},
      {".hidden", ".hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileComponent(in), want) << in;
}

}  // namespace
}  // namespace corvid::diskimage
