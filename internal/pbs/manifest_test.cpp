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
  auto s = summarizeManifest(
      encodeBlob(R"({"files":[{"filename":"a.fidx","crypt-mode":"encrypt"},{"filename":"b.blob"}],)"
                 R"("unprotected":{"corvid-enc":"v2"}})"),
      dec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CryptModes.at("a.fidx"), "encrypt");
  EXPECT_EQ(s->CryptModes.at("b.blob"), "none");
  EXPECT_EQ(s->Marker, "v2");
  EXPECT_EQ(summarizeManifest(R"({"files":[]})", dec)->Marker, "");
  EXPECT_FALSE(summarizeManifest(R"({"files":null})", dec));
  EXPECT_FALSE(summarizeManifest("garbage", dec));
}

}  // namespace
}  // namespace corvid::pbs
