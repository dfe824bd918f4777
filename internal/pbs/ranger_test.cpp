// Ranged reads of a stored archive: which chunks each range fetches, in
// which order, the one-chunk cache, and ranges that do not fit.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "pbs/client.h"
#include "pbs/ranger.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::PbsFault;
using testkit::SharedPbsConfig;
using namespace std::chrono_literals;

// A manifest that lists one dynamic index with the checksum and size of
// the given index file, so that a reader takes that file as intact.
std::string manifestListing(const std::string& name, const std::string& didx, uint64_t size) {
  return encodeBlob(R"({"backup-id":"ranges","files":[{"filename":")" + name + R"(","csum":")" +
                    DigestHex(crypto::Sha256(didx.substr(kIndexHeaderSize))) + R"(","size":)" +
                    std::to_string(size) + "}]}");
}

// A reader session whose manifest and index downloads are answered with
// the given files instead of the stored ones.
void serveInstead(testkit::PbsServer& server, const std::string& name, const std::string& didx, uint64_t size) {
  server.AddFault(PbsFault{.path = "/download", .query_contains = "index.json.blob", .kind = PbsFault::Kind::kBody,
                           .body = manifestListing(name, didx, size)});
  server.AddFault(PbsFault{.path = "/download", .query_contains = name, .kind = PbsFault::Kind::kBody, .body = didx});
}

class RangerTest : public testkit::PbsServerTest {
 protected:
  static void SetUpTestSuite() {
    // Four chunks of 1000, 2000, 3000 and 500 bytes.
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "ranges", kTime), IsOk());
    auto wid = c.createDynamicIndex("data.pxar.didx");
    ASSERT_THAT(wid, IsOk());
    std::vector<DidxEntry> entries;
    std::vector<std::string> digests;
    std::vector<uint64_t> offsets;
    for (size_t size : {1000, 2000, 3000, 500}) {
      const std::string piece = testkit::Noise(size, size);
      const std::string d = DigestHex(c.chunkDigest(piece));
      ASSERT_THAT(c.uploadDynamicChunk(*wid, d, piece), IsOk());
      offsets.push_back(whole().size());
      whole() += piece;
      digests.push_back(d);
      entries.push_back(DidxEntry{whole().size(), d});
    }
    ASSERT_THAT(c.assignDynamicChunks(*wid, digests, offsets), IsOk());
    ASSERT_THAT(c.closeDynamicIndex(*wid, DigestHex(dynamicIndexChecksum(entries)), 6500, 4), IsOk());
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
    (void)c.Close();
    ASSERT_TRUE(server().WaitIdle(60s));
    digests_() = digests;
  }
  void SetUp() override {
    ASSERT_THAT(reader_.OpenReader("host", "ranges", kTime), IsOk());
    auto r = reader_.NewPxarRanger("data.pxar.didx");
    ASSERT_THAT(r, IsOk());
    ranger_ = std::move(*r);
    server().ClearRequests();
  }

  static std::string& whole() {
    static std::string s;
    return s;
  }
  static std::vector<std::string>& digests_() {
    static std::vector<std::string> d;
    return d;
  }
  // Chunk indexes fetched since the last call, in order.
  std::vector<size_t> fetched() {
    std::vector<size_t> out;
    for (const auto& r : server().Requests()) {
      if (r.path != "/chunk") continue;
      for (size_t i = 0; i < digests_().size(); ++i) {
        if (r.query.find(digests_()[i]) != std::string::npos) out.push_back(i);
      }
    }
    server().ClearRequests();
    return out;
  }
  std::string range(uint64_t off, uint64_t len, Result<void>* result = nullptr) {
    StringWriter w;
    auto r = ranger_->WriteRange(w, off, len);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_THAT(r, IsOk());
    }
    return w.str();
  }

  static constexpr int64_t kTime = 1710006000;
  Client reader_{SharedPbsConfig()};
  std::unique_ptr<PxarRanger> ranger_;
};

TEST_F(RangerTest, FetchesOnlyTheChunksARangeTouches) {
  EXPECT_EQ(ranger_->size(), 6500u);
  EXPECT_TRUE(range(1100, 100) == whole().substr(1100, 100));
  EXPECT_EQ(fetched(), (std::vector<size_t>{1}));
  // Neighbouring range in the same chunk: served from the last chunk.
  EXPECT_TRUE(range(1200, 300) == whole().substr(1200, 300));
  EXPECT_TRUE(fetched().empty());
  // The last 10 bytes of chunk 0 to the first 10 of chunk 2.
  EXPECT_TRUE(range(990, 2020) == whole().substr(990, 2020));
  EXPECT_EQ(fetched(), (std::vector<size_t>{0, 1, 2}));
  // A range that starts exactly at the end of chunk 0 starts in chunk 1.
  EXPECT_TRUE(range(1000, 10) == whole().substr(1000, 10));
  EXPECT_EQ(fetched(), (std::vector<size_t>{1}));
  EXPECT_TRUE(range(5, 0).empty());
  EXPECT_TRUE(fetched().empty());
}

TEST_F(RangerTest, RangesThatDoNotFit) {
  Result<void> r;
  EXPECT_TRUE(range(6000, 1000, &r) == whole().substr(6000));
  EXPECT_THAT(r, ErrorMessageIs("pxar-Range: unvollständig (6500 < 7000)"));
  EXPECT_TRUE(range(7000, 5, &r).empty());
  EXPECT_THAT(r, ErrorMessageIs("pxar-Range: unvollständig (7000 < 7005)"));
  fetched();
  EXPECT_TRUE(range(UINT64_MAX - 9, 20, &r).empty());
  EXPECT_THAT(r, ErrorMessageIs("pxar-Range: ungültiger Bereich (18446744073709551606 + 20)"));
  EXPECT_TRUE(fetched().empty());

  // An index that claims more bytes than its chunk holds (and a manifest
  // that agrees with it).
  std::string didx(4096, '\0');
  didx.replace(0, 8, kDynamicIndexMagic);
  AppendLe64(didx, 2000);
  didx += *hexTo32(digests_()[0]);
  Client liar(SharedPbsConfig());
  ASSERT_THAT(liar.OpenReader("host", "ranges", kTime), IsOk());
  ASSERT_THAT(liar.DownloadFile("data.pxar.didx"), IsOk());  // the session may fetch its chunks
  serveInstead(server(), "data.pxar.didx", didx, 2000);
  auto lying = liar.NewPxarRanger("data.pxar.didx");
  ASSERT_THAT(lying, IsOk());
  StringWriter w;
  EXPECT_THAT((*lying)->WriteRange(w, 1500, 10),
              ErrorMessageIs("pxar-Range: Chunk 0 passt nicht (len=1000, brauche 1500..1510)"));
}

TEST_F(RangerTest, IndexFilesOfTheEdgeSizes) {
  std::string header(4096, '\0');
  header.replace(0, 8, kDynamicIndexMagic);
  server().AddFault(PbsFault{.path = "/download", .kind = PbsFault::Kind::kBody, .body = header.substr(0, 4095)});
  EXPECT_THAT(reader_.PxarReader("x.pxar.didx"), ErrorMessageIs("DIDX x.pxar.didx: zu kurz"));
  server().AddFault(PbsFault{.path = "/download", .kind = PbsFault::Kind::kBody, .body = header.substr(0, 4095)});
  EXPECT_THAT(reader_.NewPxarRanger("x.pxar.didx"), ErrorMessageIs("DIDX x.pxar.didx: ungültig"));
  serveInstead(server(), "x.pxar.didx", header, 0);
  Client empty(SharedPbsConfig());
  ASSERT_THAT(empty.OpenReader("host", "ranges", kTime), IsOk());
  auto stream = empty.PxarReader("x.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  auto all = ReadAll(**stream);
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace corvid::pbs
