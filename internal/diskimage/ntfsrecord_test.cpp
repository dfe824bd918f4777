/*
 * Builds NTFS records, run lists and boot sectors in memory and compares the parsers' results with
 * values worked out by hand. The Put helpers write little-endian fields, Protected lays out a
 * record with its update sequence, and Record fills one with attributes and applies the fix-up, so
 * the ParseInfo tests start from a repaired record. Damaged input is mostly made by changing a few
 * bytes of a good record, which ties a failure to one rule. The last tests turn runs into record
 * bytes and into volume extents.
 */
#include "diskimage/ntfsrecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diskimage/ntfs.h"

namespace corvid::diskimage {
namespace {

// Overwrites two bytes in place, low byte first. Indexing doesn't grow the string, so b must
// already reach off + 2.
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v);
  b[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v));
  Put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& b, size_t off, uint64_t v) {
  Put32(b, off, static_cast<uint32_t>(v));
  Put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

// A record of size bytes with an update sequence of count entries at 48
// (check value 0xBEEF, saved pairs i*0x0101), protected block ends set to
// the check value, attributes right after the array.
std::string Protected(size_t size, size_t count) {
  // Bytes not set below stay zero.
  std::string r(size, '\0');
  std::memcpy(r.data(), "FILE", 4);
  Put16(r, 4, 48);
  Put16(r, 6, static_cast<uint16_t>(count));
  // Rounds the end of the array up to a multiple of 8: 3 entries end at 54 and give 56, 9 entries
  // end at 66 and give 72.
  const size_t first_attr = (48 + 2 * count + 7) / 8 * 8;
  Put16(r, 20, static_cast<uint16_t>(first_attr));
  Put16(r, 48, 0xBEEF);
  for (size_t i = 1; i < count; i++) {
    Put16(r, 48 + 2 * i, static_cast<uint16_t>(i * 0x0101));
    // A count may claim more blocks than size holds; without this test the check value would be
    // written past the string.
    if (512 * i <= size) Put16(r, 512 * i - 2, 0xBEEF);
  }
  Put32(r, first_attr, kAttrEnd);
  return r;
}

TEST(FixupTest, RestoresEveryBlockEnd) {
  std::string r = Protected(1024, 3);
  ASSERT_TRUE(ApplyFixup(r.data(), r.size()));
  // The low byte of saved pair 1 (0x0101) has replaced the check value's 0xEF; block 2 gets 0x02
  // in the same way.
  EXPECT_EQ(static_cast<uint8_t>(r[510]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(r[1022]), 0x02);
}

TEST(FixupTest, StrideIsAlways512) {
  // A 4096-byte record (volumes with 4096-byte sectors) still has one check
  // value per 512 bytes.
  std::string r = Protected(4096, 9);
  ASSERT_TRUE(ApplyFixup(r.data(), r.size()));
  for (size_t i = 1; i < 9; i++) EXPECT_EQ(static_cast<uint8_t>(r[512 * i - 2]), i) << i;
}

// Each row breaks one thing in a good 1024-byte record. The array moved to 1020 needs 6 bytes and
// would end at 1026. In the block rows only one byte of the check value changes, and the message
// names the offset where the pair starts, so damage at 511 is reported as 510.
TEST(FixupTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* want;
  } cases[] = {
      {"signature", [](std::string& r) { r[0] = 'B'; }, "bad MFT record signature"},
      {"short", [](std::string& r) { r.resize(40); }, "bad MFT record signature"},
      {"empty array", [](std::string& r) { Put16(r, 6, 0); }, "bad update sequence array"},
      {"array outside", [](std::string& r) { Put16(r, 4, 1020); }, "bad update sequence array"},
      {"second block", [](std::string& r) { r[1022] = 0; }, "update sequence mismatch at 1022"},
      {"first block", [](std::string& r) { r[511] = 0; }, "update sequence mismatch at 510"},
  };
  for (const auto& c : cases) {
    std::string r = Protected(1024, 3);
    c.damage(r);
    auto ok = ApplyFixup(r.data(), r.size());
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message(), c.want) << c.name;
  }
}

TEST(FixupTest, OnlyBlocksThatFitAreTested) {
  std::string r = Protected(1024, 5);  // claims four blocks, holds two
  ASSERT_TRUE(ApplyFixup(r.data(), r.size()));
  EXPECT_EQ(static_cast<uint8_t>(r[1022]), 0x02);
}

// Takes ints because values such as 0xF0 in a braced list of char would be a narrowing error where
// char is signed. Zero bytes are kept, unlike in a C string.
std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(RunListTest, Decodes) {
  // The low digit of a header byte counts the length bytes, the high digit the offset bytes. 0x21
  // reads length 0x10 and offset 0x0100, cluster 256; 0x11 reads length 8 and offset 0xF0, which
  // is -16, so cluster 240; 0x01 has no offset and is sparse; 0x00 ends the list.
  auto runs = ParseRunList(Hex({0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x01, 0x04, 0x00}));
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs, (std::vector<diskimage::Run>{{16, 256}, {8, 240}, {4, -1}}));
  // The running cluster stays where it was after a sparse run.
  auto after = ParseRunList(Hex({0x11, 0x10, 0x20, 0x01, 0x04, 0x11, 0x02, 0x01, 0x00}));
  ASSERT_TRUE(after);
  // The last run's offset of 1 counts from cluster 32, not from the sparse run's -1, and gives 33.
  EXPECT_EQ(*after, (std::vector<diskimage::Run>{{16, 32}, {4, -1}, {2, 33}}));
}

TEST(RunListTest, Damaged) {
  const std::string cases[] = {
      Hex({0x20, 0x01, 0x02}),                          // no length field
      Hex({0x21, 0x10}),                                // offset past the end
      Hex({0x11, 0x10, 0x80}),                          // cluster number below 0
      Hex({0x18, 1, 2, 3, 4, 5, 6, 7, 0x7F, 0x00}),     // length beyond any volume
  };
  for (const auto& c : cases) {
    auto runs = ParseRunList(c);
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error().message(), "truncated data run");
  }
  // No bytes at all is a valid list without runs, not a truncated one.
  auto empty = ParseRunList("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A resident $FILE_NAME attribute: a 24-byte header, then the value with 66 fixed bytes before the
// UTF-16 name. The parent gets sequence number 3 in its high 16 bits, so a test that expects the
// plain record number also proves the masking.
std::string FileNameAttr(const std::u16string& name, uint8_t ns, uint64_t parent, int64_t alloc) {
  std::string v(66 + 2 * name.size(), '\0');
  Put64(v, 0, parent | (uint64_t{3} << 48));
  Put64(v, 40, static_cast<uint64_t>(alloc));
  v[64] = static_cast<char>(name.size());
  v[65] = static_cast<char>(ns);
  for (size_t i = 0; i < name.size(); i++) Put16(v, 66 + 2 * i, name[i]);
  std::string a(24, '\0');
  Put32(a, 0, kAttrFileName);
  Put32(a, 16, static_cast<uint32_t>(v.size()));
  Put16(a, 20, 24);
  a += v;
  a.resize((a.size() + 7) / 8 * 8, '\0');
  // Written after the padding, since the walker steps by this length to the next attribute: a
  // one-letter name takes 24 + 68 = 92 bytes and is stored as 96.
  Put32(a, 4, static_cast<uint32_t>(a.size()));
  return a;
}

// Flags bit 0 marks the record as in use and bit 1 as a directory, so 3 is a live directory. The
// attributes together must end before offset 510, or they would overwrite the first check value
// and the fix-up would fail.
std::string Record(const std::vector<std::string>& attrs, uint16_t flags, uint64_t base = 0) {
  std::string r = Protected(1024, 3);
  Put16(r, 22, flags);
  Put64(r, 32, base);
  // Where Protected puts the first attribute for 3 entries; the end marker there is overwritten
  // and set again after the last attribute.
  size_t p = 56;
  for (const auto& a : attrs) {
    std::memcpy(r.data() + p, a.data(), a.size());
    p += a.size();
  }
  Put32(r, p, kAttrEnd);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
  EXPECT_TRUE(ApplyFixup(r.data(), r.size()));
  return r;
}

TEST(ParseInfoTest, PrefersTheLongName) {
  MFTInfo dos_first = ParseInfo(
      Record({FileNameAttr(u"LONGNA~1.TXT", 2, 40, 0), FileNameAttr(u"Long name.txt", 1, 40, 0)}, 1));
  EXPECT_EQ(dos_first.Name, "Long name.txt");
  // Between two long names the first one stays, together with its own parent, 40 and not 41.
  MFTInfo two_long = ParseInfo(Record({FileNameAttr(u"first", 1, 40, 0), FileNameAttr(u"second", 1, 41, 0)}, 1));
  EXPECT_EQ(two_long.Name, "first");
  EXPECT_EQ(two_long.Parent, 40u);
  EXPECT_TRUE(two_long.HasName);
  EXPECT_TRUE(two_long.InUse);
}

TEST(ParseInfoTest, DirectorySizeFromFileName) {
  MFTInfo dir = ParseInfo(Record({FileNameAttr(u"d", 1, 5, 8192)}, 3));
  EXPECT_TRUE(dir.IsDir);
  EXPECT_EQ(dir.Size, 8192);
  EXPECT_EQ(ParseInfo(Record({FileNameAttr(u"d", 1, 5, 0)}, 3)).Size, 0);
}

TEST(ParseInfoTest, ExtensionRecordsAreMarked) {
  MFTInfo ext = ParseInfo(Record({FileNameAttr(u"x", 1, 5, 0)}, 1, 77 | (uint64_t{2} << 48)));
  // Compares the low 48 bits only, leaving out the sequence number 2 stored above them.
  EXPECT_EQ(ext.BaseRef & 0xFFFFFFFFFFFF, 77u);
}

TEST(ParseInfoTest, NameReachingPastTheAttributeIsIgnored) {
  std::string a = FileNameAttr(u"abc", 1, 5, 0);
  // 200 units would need 400 bytes, while the whole value has 72.
  a[24 + 64] = static_cast<char>(200);  // name length beyond the value
  MFTInfo info = ParseInfo(Record({a}, 1));
  EXPECT_FALSE(info.HasName);
}

// The explicit lengths keep the zero bytes inside the literals. The pair D83D DE00 joins to
// 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. After a lone high surrogate the next unit is still
// decoded by itself, so the "A" survives.
TEST(Utf16Test, Decoding) {
  EXPECT_EQ(Utf16LE(std::string("\x3D\xD8\x00\xDE", 4)), "\xF0\x9F\x98\x80");  // U+1F600 as a pair
  EXPECT_EQ(Utf16LE(std::string("\x3D\xD8\x41\x00", 4)), "\xEF\xBF\xBD" "A");  // lone high surrogate
  EXPECT_EQ(Utf16LE(std::string("A\0B", 3)), "A");                             // odd byte dropped
  EXPECT_EQ(Utf16LE(std::string("\xFC\x00", 2)), "\xC3\xBC");                   // ü
}

// A negative record size is a power of two in bytes, -10 giving 1024; a positive one counts
// clusters. Sectors per cluster work alike above 0x80: 0xF4 is -12, so 4096 sectors of 512 bytes
// make 2 MiB, but 0x80 itself means 128 sectors. Refused sizes come back as 0.
TEST(BootSectorTest, Geometry) {
  struct Case {
    uint16_t bps;
    uint8_t spc;
    int8_t rs;
    int64_t want_bpc;
    int64_t want_rs;
  } cases[] = {
      {512, 8, -10, 4096, 1024},            // 0xF6
      {512, 8, 2, 4096, 8192},              // two clusters
      {512, 0x80, -10, 65536, 1024},        // 128 sectors
      {512, 0xF8, -10, 131072, 1024},       // 2^8 sectors
      {512, 0xF4, -10, 2 << 20, 1024},      // 2 MiB clusters
      {4096, 1, -12, 4096, 4096},           // 4096-byte sectors
      {512, 8, 0, 4096, 0},                 // record size 0 refused
      {512, 8, -17, 4096, 0},               // 128 KiB records refused
      {512, 0x81, -10, 0, 1024},            // 2^127 sectors
      {4096, 0xF4, -10, 0, 1024},           // 16 MiB clusters
  };
  for (const auto& c : cases) {
    std::string b(512, '\0');
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    Put16(b, 11, c.bps);
    b[13] = static_cast<char>(c.spc);
    b[64] = static_cast<char>(c.rs);
    BootSector bs = ParseBootSector(b);
    EXPECT_TRUE(bs.IsNTFS());
    EXPECT_EQ(bs.BytesPerCluster, c.want_bpc) << int(c.spc);
    // Rows with a refused cluster size don't test the record size.
    if (c.want_bpc > 0) {
      EXPECT_EQ(bs.RecordSize, c.want_rs) << int(c.rs);
    }
  }
}

TEST(ReadMFTRecordTest, PiecesSparseRunsAndTheEnd) {
  // 512-byte clusters, 1024-byte records: cluster c holds the byte 'a' + c.
  std::string vol(16 * 512, '\0');
  for (size_t i = 0; i < vol.size(); i++) vol[i] = static_cast<char>('a' + i / 512);
  BytesReaderAt r(vol);
  // Record 0: clusters 1-2; record 1: sparse; record 2: cluster 9 then
  // cluster 5 (a record split over two runs); nothing after.
  const std::vector<diskimage::Run> runs = {{2, 1}, {2, -1}, {1, 9}, {1, 5}};
  std::string buf(1024, '\0');
  ASSERT_TRUE(ReadMFTRecord(r, runs, 512, 1024, 0, buf.data()));
  EXPECT_EQ(buf, std::string(512, 'b') + std::string(512, 'c'));
  // Record 2 starts at byte 2048, behind the first two runs; the sparse run still counts towards
  // the position.
  ASSERT_TRUE(ReadMFTRecord(r, runs, 512, 1024, 2, buf.data()));
  EXPECT_EQ(buf, std::string(512, 'j') + std::string(512, 'f'));
  // Record 1 lies in the sparse run and record 3 starts where the runs end. For 2^62, multiplying
  // by 1024 in 64 bits would wrap to 0 and look like record 0.
  for (uint64_t i : {uint64_t{1}, uint64_t{3}, uint64_t{1} << 62}) {
    auto bad = ReadMFTRecord(r, runs, 512, 1024, i, buf.data());
    ASSERT_FALSE(bad) << i;
    EXPECT_EQ(bad.error().message(), "MFT record " + std::to_string(i) + " out of range");
  }
  // A run past the end of the source gives the source's end of data.
  auto eof = ReadMFTRecord(r, {{2, 100}}, 512, 1024, 0, buf.data());
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEof));
}

// The size cuts the last run, 12288 bytes to 10000, and sparse runs use it up like others. A size
// beyond the runs adds nothing: one cluster stays 4096 bytes.
TEST(ExtentsFromRunsTest, CutToTheSize) {
  EXPECT_EQ(ExtentsFromRuns({{3, 10}}, 4096, 10000), (std::vector<Extent>{{40960, 10000}}));
  EXPECT_EQ(ExtentsFromRuns({{1, 10}, {2, -1}, {1, 20}}, 4096, 16384),
            (std::vector<Extent>{{40960, 4096}, {-1, 8192}, {81920, 4096}}));
  EXPECT_EQ(ExtentsFromRuns({{1, 10}}, 4096, 100000), (std::vector<Extent>{{40960, 4096}}));
  EXPECT_TRUE(ExtentsFromRuns({{1, 10}}, 4096, 0).empty());
}

}  // namespace
}  // namespace corvid::diskimage
