/*
 * Checks the index parsers and checksums on files built in memory. Two helpers write a header and
 * a table with adjustable fields, entry counts and trailing bytes, and the tests pass the result
 * to the parsers. The damage cases compare whole messages, so they also fix which check answers
 * first. The checksum test builds the expected bytes by hand and hashes them separately.
 */
#include "pbs/index.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "pbs/codec.h"
#include "testing/matchers.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;

// Writes size and chunk as given, without checking that they fit the number of entries, so that a
// caller can build contradictions. Digest i consists of 32 bytes of value i + 1, which tells
// positions apart; extra bytes at the end make a broken entry.
std::string fixedFile(uint64_t size, uint64_t chunk, size_t entries, size_t extra = 0) {
  std::string f(kIndexHeaderSize, '\0');
  f.replace(0, 8, kFixedIndexMagic);
  std::string le;
  AppendLe64(le, size);
  AppendLe64(le, chunk);
  f.replace(64, 16, le);
  for (size_t i = 0; i < entries; ++i) f += std::string(32, static_cast<char>(i + 1));
  return f + std::string(extra, 'x');
}

// The ends are written unchecked as well, so falling or repeated offsets are possible. Each entry
// is 40 bytes: 8 for the offset and 32 of value i + 1.
std::string dynamicFile(const std::vector<uint64_t>& ends, size_t extra = 0) {
  std::string f(kIndexHeaderSize, '\0');
  f.replace(0, 8, kDynamicIndexMagic);
  for (size_t i = 0; i < ends.size(); ++i) {
    AppendLe64(f, ends[i]);
    f += std::string(32, static_cast<char>(i + 1));
  }
  return f + std::string(extra, 'x');
}

TEST(FixedIndex, Parses) {
  auto empty = parseFixedIndex(fixedFile(0, 4 << 20, 0), "a.fidx");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Digests.empty());
  auto ten = parseFixedIndex(fixedFile(10 << 20, 4 << 20, 3), "a.fidx");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->Size, 10 << 20);
  EXPECT_EQ(ten->ChunkSize, 4 << 20);
  ASSERT_EQ(ten->Digests.size(), 3u);
  // The third entry is filled with the byte 3, so this shows that the digests keep the order of
  // the table.
  EXPECT_EQ(ten->Digests[2], std::string(64, '0').replace(0, 64, DigestHex(std::string(32, '\3'))));
}

TEST(FixedIndex, RefusesDamage) {
  struct Case {
    std::string data;
    std::string message;
  };
  std::string bad_magic = fixedFile(1, 4 << 20, 1);
  bad_magic[0] = 'X';
  // Most inputs sit just beyond a limit: 4095 bytes of header, a chunk size of 16 MiB + 1, an
  // image size of 2^63. The entry count must match exactly, so one too few and one too many are
  // both refused.
  const Case cases[] = {
      {fixedFile(0, 4 << 20, 0).substr(0, 4095), "FIDX a: zu kurz (4095 Bytes)"},
      {bad_magic, "FIDX a: falsche Magic"},
      {fixedFile(0, 0, 0), "FIDX a: ungültige ChunkSize 0"},
      {fixedFile(0, static_cast<uint64_t>(-5), 0), "FIDX a: ungültige ChunkSize -5"},
      {fixedFile(0, (16 << 20) + 1, 0), "FIDX a: ungültige ChunkSize 16777217"},
      {fixedFile(1, 4 << 20, 1, 1), "FIDX a: unvollständiger Eintrag am Ende (1 Bytes)"},
      {fixedFile(10 << 20, 4 << 20, 2), "FIDX a: 2 Einträge, für 10485760 Bytes in Chunks zu 4194304 Bytes erwartet 3"},
      {fixedFile(1, 4 << 20, 2), "FIDX a: 2 Einträge, für 1 Bytes in Chunks zu 4194304 Bytes erwartet 1"},
      {fixedFile(static_cast<uint64_t>(1) << 63, 4 << 20, 0), "FIDX a: ungültige Größe 9223372036854775808"},
  };
  for (const Case& tc : cases) EXPECT_THAT(parseFixedIndex(tc.data, "a"), ErrorMessageIs(tc.message));
}

TEST(DynamicIndex, Parses) {
  auto none = parseDynamicIndex(dynamicFile({}), "d.didx");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The last chunk is 16777516 - 300 = 16777216 bytes, exactly the 16 MiB still allowed.
  auto three = parseDynamicIndex(dynamicFile({100, 300, 16777516}), "d.didx");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[1].End, 300u);
  EXPECT_EQ((*three)[1].Digest, DigestHex(std::string(32, '\2')));
}

TEST(DynamicIndex, RefusesDamage) {
  struct Case {
    std::string data;
    std::string message;
  };
  std::string bad_magic = dynamicFile({1});
  // Damages the last byte of the magic, which shows that all eight are compared.
  bad_magic[7] = 0;
  // An offset of 0 fails at the first entry because the previous end starts at 0. The offset of
  // all one bits does rise, but exceeds the int64_t range and gets the same message.
  const Case cases[] = {
      {dynamicFile({}).substr(0, 4095), "DIDX d: zu kurz"},
      {bad_magic, "DIDX d: falsche Magic"},
      {dynamicFile({10}, 39), "DIDX d: unvollständiger Eintrag am Ende (39 Bytes)"},
      {dynamicFile({10, 5}), "DIDX d: Eintrag 1 endet bei 5, nicht nach 10"},
      {dynamicFile({10, 10}), "DIDX d: Eintrag 1 endet bei 10, nicht nach 10"},
      {dynamicFile({0}), "DIDX d: Eintrag 0 endet bei 0, nicht nach 0"},
      {dynamicFile({(16 << 20) + 1}), "DIDX d: Chunk 0 ist 16777217 Bytes groß (höchstens 16777216)"},
      {dynamicFile({1, static_cast<uint64_t>(-1)}), "DIDX d: Eintrag 1 endet bei 18446744073709551615, nicht nach 1"},
  };
  for (const Case& tc : cases) EXPECT_THAT(parseDynamicIndex(tc.data, "d"), ErrorMessageIs(tc.message));
}

TEST(IndexChecksum, FixedAndDynamic) {
  EXPECT_EQ(fixedIndexChecksum({}), crypto::Sha256(""));
  const std::string a(32, 'a'), b(32, 'b');
  EXPECT_EQ(fixedIndexChecksum({a, b}), crypto::Sha256(a + b));
  // Three chunks of sizes 5, 7 and 9: the checksum hashes the end offsets.
  std::string want;
  // The running sums of the sizes: 5, 5 + 7 = 12 and 12 + 9 = 21.
  AppendLe64(want, 5);
  want += a;
  AppendLe64(want, 12);
  want += b;
  AppendLe64(want, 21);
  want += a;
  EXPECT_EQ(dynamicIndexChecksum({{5, DigestHex(a)}, {12, DigestHex(b)}, {21, DigestHex(a)}}), crypto::Sha256(want));
}

}  // namespace
}  // namespace corvid::pbs
