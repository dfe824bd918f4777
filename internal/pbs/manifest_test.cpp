/*
 * Checks manifests in both directions: how a Manifest is written as JSON, and what
 * ManifestEncrypted and summarizeManifest read back from a stored one. The writing test compares
 * whole strings, so field order and omitted fields count as much as values. The reading tests feed
 * in hand-written JSON, bare or wrapped by the codec.
 */
#include "pbs/manifest.h"

#include <gtest/gtest.h>

#include "pbs/codec.h"

namespace corvid::pbs {
namespace {

TEST(Manifest, EncodesAsTheServerReadsIt) {
  Manifest m;
  m.BackupID = "web";
  m.BackupTime = 1700000000;
  m.BackupType = "host";
  // With no files and no unprotected entries the list still appears as [] and the signature as
  // null, while "unprotected" is left out.
  EXPECT_EQ(EncodeJson(m),
            R"({"backup-id":"web","backup-time":1700000000,"backup-type":"host","files":[],"signature":null})");
  m.Files.push_back(ManifestFile{"drive-c.img.fidx", "encrypt", std::string(64, 'a'), 10});
  m.Unprotected["corvid-enc"] = "v2";
  EXPECT_EQ(EncodeJson(m), R"({"backup-id":"web","backup-time":1700000000,"backup-type":"host","files":[)"
                           R"({"filename":"drive-c.img.fidx","crypt-mode":"encrypt","csum":")" +
                               std::string(64, 'a') +
                               R"(","size":10}],"signature":null,"unprotected":{"corvid-enc":"v2"}})");
}

TEST(Manifest, EncryptedMarker) {
  ZstdDecoder dec(1 << 20);
  ZstdCompressor comp;
  // The marker is pasted in as raw JSON, so a string brings its own quotes; a bare 2 becomes a
  // number and must not count. The object beside it shows that a non-string neighbour does not
  // hide the marker.
  auto doc = [](std::string marker) {
    return R"({"backup-id":"a","files":[],"unprotected":{"chunk_upload_stats":{"count":1},"corvid-enc":)" + marker + "}}";
  };
  struct Case {
    std::string json;
    bool want;
  };
  for (const Case& tc : {Case{doc("\"v2\""), true}, Case{doc("\"v1\""), true}, Case{doc("\"v3\""), false},
                         Case{doc("2"), false}, Case{R"({"files":[]})", false}, Case{"{broken", false}}) {
    EXPECT_EQ(ManifestEncrypted(tc.json, dec), tc.want) << tc.json;
    EXPECT_EQ(ManifestEncrypted(encodeBlob(tc.json), dec), tc.want) << tc.json;
    // The server keeps manifests compressed.
    EXPECT_EQ(ManifestEncrypted(encodeCompressedBlob(*comp.Compress(tc.json)), dec), tc.want) << tc.json;
  }
}

TEST(Manifest, Summary) {
  ZstdDecoder dec(1 << 20);
  const std::string csum(64, 'c');
  auto s = summarizeManifest(
      encodeBlob(R"({"files":[{"filename":"a.fidx","crypt-mode":"encrypt","csum":")" + csum +
                 R"(","size":12},{"filename":"b.blob","size":-1}],)"
                 R"("unprotected":{"corvid-enc":"v2","key-fingerprint":"ab:cd"}})"),
      dec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Files.at("a.fidx").CryptMode, "encrypt");
  EXPECT_EQ(s->Files.at("a.fidx").Csum, csum);
  EXPECT_EQ(s->Files.at("a.fidx").Size, 12);
  // The entry for b.blob names neither crypt mode nor checksum, so these are fallbacks, not stored
  // values.
  EXPECT_EQ(s->Files.at("b.blob").CryptMode, "none");
  EXPECT_EQ(s->Files.at("b.blob").Csum, "");
  EXPECT_EQ(s->Files.at("b.blob").Size, -1);
  EXPECT_EQ(s->Marker, "v2");
  EXPECT_EQ(s->KeyFingerprint, "ab:cd");
  EXPECT_EQ(summarizeManifest(R"({"files":[]})", dec)->Marker, "");
  EXPECT_EQ(summarizeManifest(R"({"files":[]})", dec)->KeyFingerprint, "");
  // An empty list is readable, but null in its place makes the whole manifest unreadable.
  EXPECT_FALSE(summarizeManifest(R"({"files":null})", dec));
  EXPECT_FALSE(summarizeManifest("garbage", dec));
}

}  // namespace
}  // namespace corvid::pbs
