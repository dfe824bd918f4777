// GPT reading against disks made by sgdisk and disks built byte by byte
// (4096-byte sectors, damaged tables), and the NTFS volumes on them.
#include "diskimage/gpt.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/matchers.h"
#include "testing/ntfs/gptdisk.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::ErrorMessageIs;
using testkit::IsOk;

// Type GUIDs are kept in the text form GUIDString returns, upper-case hex with dashes, so the
// tests can compare them directly with a parsed TypeGUID.
constexpr char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kMSR[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr char kLinux[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

std::vector<std::string> Labels(const std::vector<NTFSVolume>& vols) {
  std::vector<std::string> out;
  for (const auto& v : vols) out.push_back(v.Label);
  return out;
}

// Reads through to another reader and remembers the furthest byte asked for.
class Watching : public ReaderAt {
 public:
  explicit Watching(std::shared_ptr<ReaderAt> r) : r_(std::move(r)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Counted before the call is passed on, so a read that fails counts too.
    reads++;
    largest = std::max(largest, n);
    return r_->ReadAt(buf, n, off);
  }
  int reads = 0;
  // The greatest length of a single read; offsets are passed through and not recorded.
  size_t largest = 0;

 private:
  std::shared_ptr<ReaderAt> r_;
};

// Fails with a fixed text, so a test can tell the prefix added by the parser from the reader's own
// message.
class Failing : public ReaderAt {
 public:
  Result<size_t> ReadAt(char*, size_t, int64_t) override { return Unexpected(Error("I/O error")); }
};

TEST(GPTTest, GUIDText) {
  EXPECT_EQ(GUIDString(nt::GUIDBytes(kBasicData)), kBasicData);
  // The first three fields are stored little-endian and the last two in reading order: bytes 28 73
  // 2A C1 become C12A7328, while BA 4B stays BA4B.
  EXPECT_EQ(GUIDString(std::string("\x28\x73\x2a\xc1\x1f\xf8\xd2\x11\xba\x4b\x00\xa0\xc9\x3e\xc9\x3b", 16)),
            "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // Input one byte short of a GUID gives an empty string, whereas sixteen zero bytes are a valid
  // GUID and are printed in full.
  EXPECT_EQ(GUIDString(std::string(15, '\x01')), "");
  EXPECT_EQ(GUIDString(std::string(16, '\0')), "00000000-0000-0000-0000-000000000000");
}

TEST(GPTTest, PartitionSizes) {
  Partition p{.StartLBA = 2048, .EndLBA = 4095};
  EXPECT_EQ(p.StartBytes(512), 1 << 20);
  // EndLBA is inclusive: 4095 - 2048 + 1 = 2048 sectors, which is 1 MiB at 512 bytes and 8 MiB at
  // 4096.
  EXPECT_EQ(p.LenBytes(512), 1 << 20);
  EXPECT_EQ(p.LenBytes(4096), 8 << 20);
  Partition backwards{.StartLBA = 10, .EndLBA = 5};
  // An end before the start may give zero or a negative length; callers can rely on nothing more
  // than it not being positive.
  EXPECT_LE(backwards.LenBytes(512), 0);
  // 2^62 sectors of 512 bytes are 2^71 bytes, more than int64_t holds, so both the start and the
  // length must come back as -1 and not as a wrapped number.
  Partition huge{.StartLBA = uint64_t{1} << 62, .EndLBA = ~uint64_t{0}};
  EXPECT_EQ(huge.StartBytes(512), -1);
  EXPECT_EQ(huge.LenBytes(512), -1);
}

TEST(GPTTest, HeaderAndEntryFaults) {
  // Only an MBR.
  std::string mbr(1 << 20, '\0');
  // Byte 4 of the first MBR partition entry is its type, and 0x07 is the one used for NTFS.
  // Together with the 55 AA signature this is a plausible MBR disk, which must still be refused
  // for having no GPT header.
  mbr[446 + 4] = 0x07;
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  auto mbr_disk = std::make_shared<BytesReaderAt>(mbr);
  const char* no_gpt = "keine GPT-Signatur (nur GPT-Datenträger werden für Bare-Metal unterstützt)";
  EXPECT_THAT(ParseGPT(*mbr_disk, 512), ErrorMessageIs(no_gpt));
  EXPECT_THAT(WholeDiskNTFSVolumes(mbr_disk, 512), ErrorMessageIs(no_gpt));

  Failing failing;
  auto read_err = ParseGPT(failing, 512);
  EXPECT_THAT(read_err, ErrorMessageIs("GPT-Header lesen: I/O error"));

  struct Case {
    uint32_t entry_size;
    uint32_t entries;
  };
  // Covers an entry smaller than 128 bytes, an empty array, 4097 entries, and sizes whose product
  // is huge: 2^20 * 4096 is 4 GiB, and the last pair goes beyond int64_t.
  for (const Case& c : std::vector<Case>{{64, 128}, {128, 0}, {128, 4097}, {1 << 20, 4096}, {0xFFFFFFFF, 0xFFFFFFFF}}) {
    nt::GptLayout l;
    l.NumEntries = 4;
    l.Parts = {{.FirstLBA = 34, .LastLBA = 100, .TypeGUID = kBasicData}};
    std::string disk = nt::BuildGPTDisk(l);
    // The header sits in sector 1, at byte 512; its entry count is at offset 80 and the entry size
    // at 84. Both are overwritten after the build, so the rest of the header stays as the builder
    // wrote it.
    nt::PutLE(disk, 512 + 80, 4, c.entries);
    nt::PutLE(disk, 512 + 84, 4, c.entry_size);
    Watching w(std::make_shared<BytesReaderAt>(disk));
    EXPECT_THAT(ParseGPT(w, 512), ErrorMessageIs(Sprintf("GPT-Eintragsfeld ungültig (Größe=%d, Anzahl=%d)",
                                                        c.entry_size, c.entries)));
    // The one read is the header. A second would mean that memory and I/O were spent on sizes
    // taken from the header before they were checked.
    EXPECT_EQ(w.reads, 1) << "the array must not be read";
  }

  // An array beyond any disk.
  nt::GptLayout l;
  l.Parts = {{.FirstLBA = 34, .LastLBA = 100, .TypeGUID = kBasicData}};
  std::string disk = nt::BuildGPTDisk(l);
  // Offset 72 holds the first sector of the entry array. 2^60 * 512 is 2^69, past any int64_t
  // offset, so this must end in a read error and not wrap round to a place inside the disk.
  nt::PutLE(disk, 512 + 72, 8, uint64_t{1} << 60);
  BytesReaderAt far(disk);
  auto g = ParseGPT(far, 512);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().message().starts_with("GPT-Partitionstabelle lesen: ")) << g.error().message();
}

TEST(GPTTest, EntriesAndNames) {
  nt::GptLayout l;
  l.DiskBytes = 1 << 20;
  l.Parts = {
      {.FirstLBA = 100, .LastLBA = 199, .TypeGUID = kBasicData, .Name = "Daten"},
      {.FirstLBA = 0, .LastLBA = 0, .TypeGUID = "00000000-0000-0000-0000-000000000000"},
      {.FirstLBA = 200, .LastLBA = 299, .TypeGUID = kLinux, .Name = std::string(36, 'n')},
      {.FirstLBA = 300, .LastLBA = 399, .TypeGUID = kMSR, .Name = "Grüße 😀"},
  };
  std::string disk = nt::BuildGPTDisk(l);
  // A lone surrogate in the name of the first entry.
  nt::PutLE(disk, 1024 + 56 + 2 * 5, 2, 0xD800);
  BytesReaderAt r(disk);
  // A sector size of 0 has to work like 512 here: the array was patched at byte 1024, which is
  // sector 2 of 512 bytes.
  auto g = ParseGPT(r, 0);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(g->NumEntries, 128u);
  EXPECT_EQ(g->EntrySize, 128u);
  EXPECT_EQ(g->EntryArrayLBA, 2u);
  EXPECT_EQ(g->FirstUsableLBA, 34u);
  EXPECT_EQ(g->DiskGUID, "0A0B0C0D-0E0F-1011-1213-141516171819");
  // Four slots were written, but the one with the all-zero type is unused and is dropped. Index
  // still counts slots, so the second partition returned has Index 2, not 1.
  ASSERT_EQ(g->Partitions.size(), 3u);
  EXPECT_EQ(g->Partitions[0], (Partition{0, 100, 199, kBasicData, "Daten\uFFFD"}));
  EXPECT_EQ(g->Partitions[1].Index, 2);
  // 36 UTF-16 units take 72 bytes and start at offset 56, which fills the 128-byte entry to its
  // end. The reader must stop at the entry's edge and not look for a zero beyond it.
  EXPECT_EQ(g->Partitions[1].Name, std::string(36, 'n'));  // no terminating zero: read whole
  // Each unit is a character of its own: the emoji's two surrogates are two
  // replacement characters.
  EXPECT_EQ(g->Partitions[2].Name, "Grüße \uFFFD\uFFFD");

  // A disk that ends inside the array: what is missing reads as unused.
  BytesReaderAt cut(disk.substr(0, 1024 + 64));
  // The cut leaves 64 bytes of the first entry: 56 bytes of fixed fields and 8 bytes of name,
  // hence the four letters "Date".
  auto g2 = ParseGPT(cut, 512);
  ASSERT_THAT(g2, IsOk());
  ASSERT_EQ(g2->Partitions.size(), 1u);
  EXPECT_EQ(g2->Partitions[0].StartLBA, 100u);
  EXPECT_EQ(g2->Partitions[0].Name, "Date");
}

TEST(GPTTest, OurBuilderWritesWhatSgdiskAccepts) {
  if (!sys::LookPath("sgdisk")) GTEST_SKIP() << "sgdisk not installed (package gdisk)";
  nt::GptLayout l;
  l.DiskBytes = 4 << 20;
  l.Parts = {{.FirstLBA = 2048, .LastLBA = 4095, .TypeGUID = kBasicData, .Name = "Daten"}};
  auto dir = sys::MkdirTemp("", "corvid-gpt-");
  ASSERT_THAT(dir, IsOk());
  const std::string path = *dir + "/disk.img";
  ASSERT_THAT(sys::WriteFile(path, nt::BuildGPTDisk(l)), IsOk());
  auto out = nt::Run({"sgdisk", "-v", path});
  ASSERT_THAT(out, IsOk());
  // sgdisk -v checks the checksums and the backup table as well, so this guards the builder that
  // the other tests rest on: a parser test proves little if its input is not a real GPT.
  EXPECT_NE(out->find("No problems found"), std::string::npos) << *out;
  auto info = nt::Run({"sgdisk", "-i", "1", path});
  ASSERT_THAT(info, IsOk());
  EXPECT_NE(info->find("Partition name: 'Daten'"), std::string::npos) << *info;
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

// The "small" NTFS volume placed into partitions of a disk built here.
std::string DiskWithVolumes(int64_t sector, const std::vector<nt::GptPart>& parts, const std::string& volume) {
  nt::GptLayout l;
  l.SectorSize = sector;
  l.DiskBytes = 0;
  // LastLBA is inclusive, hence the + 1. A last sector of 4095 at 512 bytes gives 2 MiB, and the
  // extra 1 MiB added below leaves room for the backup table behind the partitions.
  for (const auto& p : parts) l.DiskBytes = std::max<int64_t>(l.DiskBytes, static_cast<int64_t>(p.LastLBA + 1) * sector);
  l.DiskBytes += 1 << 20;
  l.Parts = parts;
  std::string disk = nt::BuildGPTDisk(l);
  // The volume goes into each partition whatever its type. The range replaced is as long as the
  // volume, so the disk keeps its size provided the volume fits; the partition's own length is not
  // checked.
  for (const auto& p : parts) disk.replace(static_cast<size_t>(p.FirstLBA) * sector, volume.size(), volume);
  return disk;
}

TEST(GPTTest, FourKiBSectorsAreFoundOnTheSecondTry) {
  auto img = nt::Volume("small");
  if (!img) GTEST_SKIP() << img.error().message();
  auto vol = sys::ReadFile(*img);
  ASSERT_THAT(vol, IsOk());
  const uint64_t lbas = vol->size() / 4096;
  std::string disk =
      DiskWithVolumes(4096, {{.FirstLBA = 256, .LastLBA = 256 + lbas - 1, .TypeGUID = kBasicData, .Name = "Daten"}}, *vol);
  auto r = std::make_shared<Watching>(std::make_shared<BytesReaderAt>(disk));

  // With 4096-byte sectors the header lies at byte 4096. Looking at byte 512 finds the inside of
  // the first sector, so the fixed-size parse has to fail before the automatic one means anything.
  EXPECT_THAT(ParseGPT(*r, 512), ErrorMessageIs("keine GPT-Signatur (nur GPT-Datenträger werden für Bare-Metal unterstützt)"));
  auto found = ParseGPTAuto(*r, 512);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->SectorSize, 4096);
  ASSERT_EQ(found->Table.Partitions.size(), 1u);

  auto vols = WholeDiskNTFSVolumes(r, 512);
  ASSERT_THAT(vols, IsOk());
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0].Label, "Windows/Daten (Daten)");
  // Offsets must use the sector size that was found, not the 512 passed in: 256 * 4096 is 1 MiB,
  // while 256 * 512 would point to 128 KiB.
  EXPECT_EQ((*vols)[0].Offset, 256 * 4096);
  EXPECT_EQ((*vols)[0].Length, static_cast<int64_t>(lbas * 4096));
  auto list = (*vols)[0].Reader.List();
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const FileEntry& e) { return e.Path == "copied.txt"; }));
}

TEST(GPTTest, LabelsAndPartitionsLeftOut) {
  auto img = nt::Volume("small");
  if (!img) GTEST_SKIP() << img.error().message();
  auto vol = sys::ReadFile(*img);
  ASSERT_THAT(vol, IsOk());
  const uint64_t n = vol->size() / 512;
  // Makes a partition exactly one volume long, so starts that are n sectors apart lie back to back
  // without overlapping.
  auto part = [&](uint64_t first, const char* type, std::string name) {
    return nt::GptPart{.FirstLBA = first, .LastLBA = first + n - 1, .TypeGUID = type, .Name = std::move(name)};
  };
  std::string disk = DiskWithVolumes(512,
                                     {part(2048, kMSR, "msr"), part(2048 + n, kLinux, ""),
                                      part(2048 + 2 * n, kBasicData, "Basic\ndata\x1b"),
                                      part(2048 + 3 * n, kBasicData, "WINDOWS/DATEN"),
                                      part(2048 + 4 * n, kBasicData, "kaputt")},
                                     *vol);
  // The last partition keeps a sound boot sector but loses its $MFT.
  const size_t broken = (2048 + 4 * n) * 512;
  // Offset 48 of an NTFS boot sector holds the cluster number of the $MFT. The next line takes
  // clusters of 4096 bytes, as in this fixture, and overwrites the "FILE" signature of the first
  // record.
  const uint64_t mft_cluster = nt::GetLE(*vol, 48, 8);
  disk.replace(broken + mft_cluster * 4096, 4, "BAAD");
  auto vols = WholeDiskNTFSVolumes(std::make_shared<BytesReaderAt>(disk), 512);
  ASSERT_THAT(vols, IsOk());
  // Volumes are chosen by content, so even the MSR and Linux partitions are listed here, while the
  // broken one is left out without failing the call. Control characters in a name become U+FFFD,
  // and a name that equals the type's label apart from case is not repeated in parentheses.
  EXPECT_EQ(Labels(*vols), (std::vector<std::string>{"MSR", "Sonstige", "Windows/Daten (Basic\uFFFDdata\uFFFD)",
                                                     "Windows/Daten"}));
  EXPECT_EQ((*vols)[1].Part.Index, 1);
}

TEST(GPTTest, EmptyTableHasNoVolumes) {
  nt::GptLayout l;
  BytesReaderAt r(nt::BuildGPTDisk(l));
  auto g = ParseGPT(r, 512);
  ASSERT_THAT(g, IsOk());
  EXPECT_TRUE(g->Partitions.empty());
  auto found = ParseGPTAuto(r, 0);
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->SectorSize, 512);
  // A table without partitions parses well, but asking for its volumes is an error, so a caller
  // gets a message and not an empty list.
  EXPECT_THAT(WholeDiskNTFSVolumes(std::make_shared<BytesReaderAt>(nt::BuildGPTDisk(l)), 512),
              ErrorMessageIs("keine NTFS-Partitionen im Image gefunden"));
}

TEST(GPTTest, SgdiskDisks) {
  if (!sys::LookPath("sgdisk")) GTEST_SKIP() << "sgdisk not installed (package gdisk)";
  auto img = nt::Volume("disk");
  if (!img) GTEST_SKIP() << img.error().message();
  auto f = FileReaderAt::Open(*img);
  ASSERT_THAT(f, IsOk());

  auto g = ParseGPT(**f, 512);
  ASSERT_THAT(g, IsOk());
  auto printed = nt::Run({"sgdisk", "-p", *img});
  ASSERT_THAT(printed, IsOk());
  EXPECT_NE(printed->find("Disk identifier (GUID): " + g->DiskGUID), std::string::npos) << *printed;
  ASSERT_EQ(g->Partitions.size(), 4u);
  EXPECT_EQ(g->Partitions[0].TypeGUID, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(g->Partitions[0].Name, "EFI system partition");
  EXPECT_EQ(g->Partitions[1].TypeGUID, kMSR);
  EXPECT_EQ(g->Partitions[2].TypeGUID, kBasicData);
  EXPECT_EQ(g->Partitions[3].TypeGUID, "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");

  auto vols = WholeDiskNTFSVolumes(*f, 512);
  ASSERT_THAT(vols, IsOk());
  // Four partitions but two volumes: the EFI and MSR partitions hold no NTFS here and are passed
  // over.
  EXPECT_EQ(Labels(*vols), (std::vector<std::string>{"Windows/Daten (Daten)", "Recovery"}));
  for (size_t i = 0; i < vols->size(); i++) {
    const NTFSVolume& v = (*vols)[i];
    EXPECT_EQ(v.Offset, v.Part.StartBytes(512));
    auto list = v.Reader.List();
    ASSERT_THAT(list, IsOk());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).Path, "data.bin");
    // The file size tells the volumes apart: 60000 bytes in the third partition and 80000 in the
    // fourth, so readers opened at swapped offsets would be noticed.
    EXPECT_EQ(list->at(0).Size, 20000 * (static_cast<int64_t>(i) + 3));
  }

  // sgdisk -o: a table without partitions.
  auto dir = sys::MkdirTemp("", "corvid-gpt-");
  ASSERT_THAT(dir, IsOk());
  const std::string empty = *dir + "/empty.img";
  ASSERT_THAT(sys::WriteFile(empty, std::string(2 << 20, '\0')), IsOk());
  ASSERT_THAT(nt::Run({"sgdisk", "-o", empty}), IsOk());
  auto ef = FileReaderAt::Open(empty);
  ASSERT_THAT(ef, IsOk());
  auto eg = ParseGPT(**ef, 512);
  ASSERT_THAT(eg, IsOk());
  EXPECT_TRUE(eg->Partitions.empty());
  EXPECT_THAT(WholeDiskNTFSVolumes(*ef, 512), ErrorMessageIs("keine NTFS-Partitionen im Image gefunden"));
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

}  // namespace
}  // namespace corvid::diskimage
