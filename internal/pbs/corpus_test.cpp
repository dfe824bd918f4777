// Replays the fuzz seed corpus through the decoders, and checks that the
// seeds (written by an independent script) decode as meant.
#include <gtest/gtest.h>

#include <filesystem>

#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/pbsserver/fuzz_input.h"

namespace corvid::pbs {
namespace {

using testkit::IsOk;

const std::string kCorpus = std::string(CORVID_SOURCE_DIR) + "/internal/pbs/testdata/fuzz";

std::string seed(const std::string& name) {
  auto data = sys::ReadFile(kCorpus + "/" + name);
  EXPECT_THAT(data, IsOk());
  return data ? data->substr(1) : std::string();
}

TEST(FuzzCorpus, Replays) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    auto data = sys::ReadFile(e.path().string());
    ASSERT_THAT(data, IsOk());
    testkit::FuzzPbsInput(*data);
    ++n;
  }
  EXPECT_GE(n, 10u);
}

TEST(FuzzCorpus, SeedsDecode) {
  Client plain(Config{.Host = "h", .Datastore = "d"});
  Client keyed(Config{.Host = "h", .Datastore = "d", .EncKey = std::string(32, 'F')});
  ZstdDecoder dec(1 << 20);
  EXPECT_THAT(parseFixedIndex(seed("fidx-one"), "f"), IsOk());
  EXPECT_THAT(parseDynamicIndex(seed("didx-two"), "d"), IsOk());
  EXPECT_EQ(*decodeBlob(seed("blob-zstd"), dec), [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "file list ";
    return s;
  }());
  std::string data;
  for (int i = 0; i < 100; ++i) data += "chunk data ";
  for (const char* name : {"chunk-plain", "chunk-zstd"}) {
    const std::string s = seed(name);
    EXPECT_EQ(*plain.decodeChunk(DigestHex(s.substr(0, 32)), s.substr(32)), data) << name;
  }
  // Sealed by Python's AES-GCM with the derived IV and keyed digest.
  const std::string enc = seed("chunk-encrypted");
  auto opened = keyed.decodeChunk(DigestHex(enc.substr(0, 32)), enc.substr(32));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(*opened, data);
  EXPECT_TRUE(*sealChunkNative(data, *deriveKeys(std::string(32, 'F'))) == enc.substr(32))
      << "sealing differs from the independent script";
  EXPECT_TRUE(ManifestEncrypted(seed("manifest-zstd"), dec));
  EXPECT_EQ(parseSnapshotList(seed("snapshot-list"))->at(0).ID(), "host/db/1700000000");
}

}  // namespace
}  // namespace corvid::pbs
