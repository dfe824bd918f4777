// The dynamic-index session calls that directory archives build on, and
// reading such an archive back in order.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "pbs/client.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"

namespace corvid::pbs {
namespace {

using testkit::CountRequests;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::SharedPbsConfig;
using testkit::SharedPbsServer;
using namespace std::chrono_literals;

// Stores an archive cut into the given pieces; known digests are not sent.
void storeArchive(Client& c, const std::vector<std::string>& pieces, int* uploaded) {
  // If no previous index can be read, known tests false and the loop below sends the pieces
  // without a lookup.
  auto known = c.downloadPreviousDynamicKnown("data.pxar.didx");
  auto wid = c.createDynamicIndex("data.pxar.didx");
  ASSERT_THAT(wid, IsOk());
  std::vector<DidxEntry> entries;
  std::vector<std::string> digests;
  std::vector<uint64_t> offsets;
  uint64_t pos = 0;
  for (const auto& p : pieces) {
    const std::string d = DigestHex(c.chunkDigest(p));
    if (!known || known->count(d) == 0) {
      ASSERT_THAT(c.uploadDynamicChunk(*wid, d, p), IsOk());
      ++*uploaded;
    }
    digests.push_back(d);
    // The offset is the piece's start, while the DidxEntry below takes pos after the addition, its
    // end. With pieces of 1048576 and 300000 bytes, offsets are 0 and 1048576, and ends are
    // 1048576 and 1348576.
    offsets.push_back(pos);
    pos += p.size();
    entries.push_back(DidxEntry{pos, d});
  }
  ASSERT_THAT(c.assignDynamicChunks(*wid, digests, offsets), IsOk());
  // The checksum covers the ends and digests in archive order, and pos has by now become the total
  // size.
  ASSERT_THAT(c.closeDynamicIndex(*wid, DigestHex(dynamicIndexChecksum(entries)), static_cast<int64_t>(pos),
                                  static_cast<int64_t>(pieces.size())),
              IsOk());
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
}

TEST(DynamicIndex, ArchiveStoredReusedAndReadBack) {
  testkit::PbsServer& server = *SharedPbsServer().server;
  const std::vector<std::string> pieces = {testkit::Noise(1 << 20, 31), testkit::Noise(300000, 32),
                                           std::string(2 << 20, 'z'), testkit::Noise(12345, 33)};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  Config cfg = SharedPbsConfig();
  cfg.EncKey = std::string(32, 'D');
  cfg.Encrypt = true;
  const int64_t t = 1700004000;
  // The second run stores the same pieces one second later as a snapshot of its own. It finds the
  // digests of the first run in the previous index, so uploads fall from 4 to 0.
  for (int run = 0; run < 2; ++run) {
    Client c(cfg);
    ASSERT_THAT(c.Connect("host", "dynamic", t + run), IsOk());
    int uploaded = 0;
    storeArchive(c, pieces, &uploaded);
    EXPECT_EQ(uploaded, run == 0 ? 4 : 0);
    ASSERT_THAT(c.Close(), IsOk());
    ASSERT_TRUE(server.WaitIdle(60s));
    EXPECT_THAT(server.Verify("host", "dynamic", t + run), IsOk());
  }

  Client r(cfg);
  ASSERT_THAT(r.OpenReader("host", "dynamic", t + 1), IsOk());
  auto entries = r.DownloadDIDXEntries("data.pxar.didx");
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 4u);
  // The last end is the archive size: 1048576 + 300000 + 2097152 + 12345 = 3458073.
  EXPECT_EQ(entries->back().End, whole.size());
  auto stream = r.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  auto bytes = ReadAll(**stream);
  ASSERT_THAT(bytes, IsOk());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of noise.
  EXPECT_TRUE(*bytes == whole);
  // The manifest is a blob and no dynamic index, so this call must fail.
  EXPECT_THAT(r.DownloadDIDXEntries("index.json.blob"), ErrorMessageIs("DIDX index.json.blob: ungültig"));
}

}  // namespace
}  // namespace corvid::pbs
