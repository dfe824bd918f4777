// Reading images back from a reader session: the ordered parallel restore
// and the random-access reader, against the test server.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/crypto.h"
#include "pbs/client.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"
#include "testing/units.h"

namespace corvid::pbs {
namespace {

using testkit::CountRequests;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::SharedPbsConfig;

using testkit::MiB;
constexpr int64_t kTime = 1700300000;
// As long as the hex text of a SHA-256 digest. isZeroDigestHex needs only one or more '0'
// characters, so a position with this digest is filled with zeros and sends no request.
const std::string kZero(64, '0');

// Output that remembers how it was written.
class RecordingWriter : public Writer {
 public:
  // Keeps one size per call next to the joined bytes, so a test can check both the content and how
  // it was split. It does not fail, so an error from RestoreImage in these tests comes from the
  // index, a fetch or a chunk length.
  Result<void> Write(std::string_view data) override {
    data_.append(data);
    sizes.push_back(static_cast<int64_t>(data.size()));
    return {};
  }
  const std::string& data() const { return data_; }
  std::vector<int64_t> sizes;

 private:
  std::string data_;
};

// One snapshot whose archives give chunks of every length the cases need:
// ten (4, 4 and 2 MiB), six (six different 4 MiB chunks), three (one of
// 3 MiB) and small (one of 4 KiB).
struct Images {
  std::string ten = testkit::Noise(10 * MiB, 11);
  std::string six = testkit::Noise(24 * MiB, 12);
  std::string three = testkit::Noise(3 * MiB, 13);
  std::string small = testkit::Noise(4096, 14);
  // Empty after SetUpTestSuite: reader() fills these, so a test has to call it before it takes a
  // digest from them.
  FixedIndex tenIdx, sixIdx, threeIdx, smallIdx;
};

class ImageRestoreTest : public testkit::PbsServerTest {
 protected:
  static void SetUpTestSuite() {
    // Uploaded once and shared by the tests of the suite, which is why the pointer is static and
    // TearDownTestSuite frees it.
    img_ = new Images;
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "imgread", kTime), IsOk());
    // All four archives go into one snapshot. The pairs point into img_, so the data outlive the
    // uploads that read them.
    for (const auto& [name, data] : std::vector<std::pair<std::string, const std::string*>>{
             {"ten.img.fidx", &img_->ten},
             {"six.img.fidx", &img_->six},
             {"three.img.fidx", &img_->three},
             {"small.img.fidx", &img_->small}}) {
      UploadResult r = c.BackupImage(Context::Background(), {.Reader = testkit::MemoryReader(*data),
                                                             .Size = static_cast<int64_t>(data->size()),
                                                             .Archive = name});
      ASSERT_THAT(r.err, IsOk());
    }
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  static void TearDownTestSuite() {
    delete img_;
    img_ = nullptr;
  }

  // A reader session on the snapshot with every index downloaded (the
  // server hands out only chunks of indexes the session fetched).
  std::unique_ptr<Client> reader(int streams) {
    ClientOptions opts;
    // RestoreImage takes a positive value as its window: the limit on fetcher threads and on how
    // far they may run ahead of the writer.
    opts.download_streams = streams;
    auto c = std::make_unique<Client>(SharedPbsConfig(), opts);
    // EXPECT rather than ASSERT here and below, because the fatal gtest macros need a function
    // that returns void.
    EXPECT_THAT(c->OpenReader("host", "imgread", kTime), IsOk());
    for (auto [name, idx] : std::vector<std::pair<std::string, FixedIndex*>>{{"ten.img.fidx", &img_->tenIdx},
                                                                             {"six.img.fidx", &img_->sixIdx},
                                                                             {"three.img.fidx", &img_->threeIdx},
                                                                             {"small.img.fidx", &img_->smallIdx}}) {
      auto got = c->DownloadFIDX(name);
      EXPECT_THAT(got, IsOk());
      if (got) *idx = *got;
    }
    // Drops the requests of opening the session and loading the indexes, so the counts in a test
    // start with its own reads.
    server().ClearRequests();
    return c;
  }
  static Images* img_;
};

Images* ImageRestoreTest::img_ = nullptr;

TEST_F(ImageRestoreTest, RestoreCases) {
  auto probe = reader(1);  // fills the indexes the cases are made of
  const Images& m = *img_;
  // A[0] and A[1] stand for 4 MiB chunks, A[2] for the 2 MiB rest. The cases copy the digest
  // texts, so the later reader() call may assign the indexes again.
  const auto& A = m.tenIdx.Digests;
  const auto& B = m.sixIdx.Digests;
  const std::string& C = m.threeIdx.Digests[0];
  ASSERT_EQ(A.size(), 3u);
  ASSERT_EQ(B.size(), 6u);

  struct Case {
    std::string name;
    FixedIndex idx;
    std::string want;        // the output (on failure: what was written first)
    std::string err;         // empty: success; else the message, or its start when it ends in "…"
    std::vector<int64_t> sizes;  // writes, when checked
    // Failing cases with several fetchers leave this unchecked: how many chunks were requested
    // before the writer stopped them depends on timing.
    size_t gets;             // chunk requests; SIZE_MAX: not checked
  };
  const std::string six_first = m.six.substr(0, 20 * MiB);
  // The last chunk may have the length of the rest or the full chunk size. With 10 MiB in 4 MiB
  // chunks the rest is 2 MiB: a 4 MiB chunk passes and is cut to 2 MiB, while 3 MiB matches
  // neither and fails. Before the last position only 4 MiB passes. The cases with 0 requests end
  // in the coverage check or have no positions at all.
  std::vector<Case> cases = {
      {"image of 10 MiB: 4, 4 and 2 MiB", {10 * MiB, 4 * MiB, {A[0], A[1], A[2]}}, m.ten, "",
       {4 * MiB, 4 * MiB, 2 * MiB}, 3},
      {"a full last chunk is cut at the image's end", {10 * MiB, 4 * MiB, {A[0], A[1], B[0]}},
       m.ten.substr(0, 8 * MiB) + m.six.substr(0, 2 * MiB), "", {4 * MiB, 4 * MiB, 2 * MiB}, 3},
      {"a 3 MiB last chunk", {10 * MiB, 4 * MiB, {A[0], A[1], C}}, m.ten.substr(0, 8 * MiB),
       "Chunk 2/3: unerwartete Länge 3145728 (erwartet 2097152)", {}, SIZE_MAX},
      {"a short chunk in the middle", {10 * MiB, 4 * MiB, {A[0], A[2], A[1]}}, m.ten.substr(0, 4 * MiB),
       "Chunk 1/3: unerwartete Länge 2097152 (erwartet 4194304)", {}, SIZE_MAX},
      {"a zero digest is zeros, never fetched", {12 * MiB, 4 * MiB, {A[0], kZero, A[1]}},
       m.ten.substr(0, 4 * MiB) + std::string(4 * MiB, '\0') + m.ten.substr(4 * MiB, 4 * MiB), "", {}, 2},
      {"digests that cover less than the image", {10 * MiB, 4 * MiB, {A[0], A[1]}}, "",
       "Abbild-Index unvollständig: 2 Chunks decken nur 8388608 von 10485760 Bytes ab", {}, 0},
      {"an empty image", {0, 4 * MiB, {}}, "", "", {}, 0},
      {"a chunk size of 0", {10 * MiB, 0, {A[0]}}, "", "Abbild-Index: ungültige Chunk-Größe 0", {}, 0},
  };
  // Three at once: a window that does not divide the chunk counts (one
  // and four run in the tests below).
  for (int streams : {3}) {
    // One session serves all cases, the failing ones too: RestoreImage joins its fetchers before
    // it returns, so no request of one case can be counted in the next.
    auto c = reader(streams);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + " with " + std::to_string(streams) + " stream(s)");
      server().ClearRequests();
      RecordingWriter out;
      std::vector<std::tuple<int64_t, int64_t, int64_t>> progress;
      auto r = c->RestoreImage(tc.idx, out, [&](int64_t a, int64_t b, int64_t d) { progress.emplace_back(a, b, d); });
      if (tc.err.empty()) {
        EXPECT_THAT(r, IsOk());
      } else {
        EXPECT_THAT(r, ErrorMessageIs(tc.err));
      }
      // Compared as a bool so that a mismatch prints the length instead of megabytes of noise.
      EXPECT_TRUE(out.data() == tc.want) << out.data().size() << " bytes written";
      if (!tc.sizes.empty()) {
        EXPECT_EQ(out.sizes, tc.sizes);
      }
      // Progress is reported once after each successful write, also in a restore that fails later.
      // The fatal check also keeps the index into out.sizes below in range.
      ASSERT_EQ(progress.size(), out.sizes.size());
      int64_t sum = 0;
      for (size_t k = 0; k < progress.size(); ++k) {
        sum += out.sizes[k];
        // The first and third values are both the bytes written so far: 4, 8 and 10 MiB for the 10
        // MiB image, each with the image size between them.
        EXPECT_EQ(progress[k], std::make_tuple(sum, tc.idx.Size, sum));
      }
      if (tc.gets != SIZE_MAX) {
        EXPECT_EQ(CountRequests(server().Requests(), "GET", "/chunk"), tc.gets);
      }
    }
  }
}

TEST_F(ImageRestoreTest, AFailedFetchNamesItsPositionAfterTheEarlierOnesWereWritten) {
  for (int streams : {1, 4}) {
    SCOPED_TRACE(streams);
    auto c = reader(streams);
    // Matches on the digest in the query, so only the last of the six chunks fails.
    server().AddFault({.path = "/chunk", .query_contains = img_->sixIdx.Digests[5], .status = 500, .body = "kaputt"});
    RecordingWriter out;
    auto r = c->RestoreImage(img_->sixIdx, out);
    EXPECT_THAT(r, ErrorMessageIs("Chunk 5/6: PBS GET /chunk: HTTP 500 – kaputt"));
    // Five chunks of 4 MiB come out before the error. With four streams the fetch of position 5
    // may fail while earlier ones are still on their way, but its error waits in the ready map
    // until the writer gets there.
    EXPECT_TRUE(out.data() == img_->six.substr(0, 20 * MiB)) << out.data().size();
    // reader() clears the recorded requests only, so the fault has to go before the next round
    // adds its own.
    server().ClearFaults();
  }
}

TEST_F(ImageRestoreTest, ParallelFetchesStayInOrderAndWithinTheirNumber) {
  for (int streams : {1, 4}) {
    SCOPED_TRACE(streams);
    auto c = reader(streams);
    // The first chunk comes last: the others wait for it, in order.
    server().AddFault({.path = "/chunk",
                       .query_contains = img_->sixIdx.Digests[0],
                       .kind = testkit::PbsFault::Kind::kDelay,
                       .delay = std::chrono::milliseconds(300)});
    // With four streams the fetchers may take positions 0 to 3 while the writer waits for 0.
    // Position 4 is handed out only once position 0 is consumed, so the delay makes fetches
    // overlap without letting them pass the window.
    RecordingWriter out;
    ASSERT_THAT(c->RestoreImage(img_->sixIdx, out), IsOk());
    EXPECT_EQ(crypto::Sha256(out.data()), crypto::Sha256(img_->six));
    const int peak = server().PeakConcurrent("/chunk");
    if (streams == 1) {
      // One stream means a window of 1 and a single fetcher, so two chunk requests cannot overlap.
      EXPECT_EQ(peak, 1);
    } else {
      EXPECT_GE(peak, 2);
      EXPECT_LE(peak, 4);
    }
    // Each position is handed out once, however many fetchers there are.
    EXPECT_EQ(CountRequests(server().Requests(), "GET", "/chunk"), 6u);
    server().ClearFaults();
  }
}

TEST_F(ImageRestoreTest, ReaderReadsAtTheEdges) {
  auto c = reader(1);
  auto rd = c->OpenImage("ten.img.fidx");
  ASSERT_THAT(rd, IsOk());
  EXPECT_EQ(rd->Size(), 10 * MiB);
  const std::string& ten = img_->ten;
  std::string buf(4096, 'x');
  struct Case {
    int64_t off;
    size_t n;
    size_t want;
  };
  // The first case has only 100 bytes left before the end. The read at 4 MiB - 1000 takes 1000
  // bytes from chunk 0 and 3096 from chunk 1, so ReadAt has to go round its loop twice.
  for (const Case& tc : std::vector<Case>{{10 * MiB - 100, 4096, 100},
                                          {10 * MiB, 4096, 0},
                                          {10 * MiB + 5, 4096, 0},
                                          {-1, 4096, 0},
                                          {4 * MiB - 1000, 4096, 4096},  // across two chunks
                                          {0, 4096, 4096}}) {
    SCOPED_TRACE(tc.off);
    auto n = rd->ReadAt(buf.data(), tc.n, tc.off);
    // Offsets outside the image are a successful read of 0 bytes, not an error.
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, tc.want);
    // Also keeps substr away from offsets outside the image: -1 turns into a huge size_t and 10
    // MiB + 5 lies past the end, and both would throw.
    if (tc.want > 0) {
      EXPECT_EQ(buf.substr(0, *n), ten.substr(static_cast<size_t>(tc.off), *n));
    }
  }
  EXPECT_THAT(c->OpenImage("missing.img.fidx"), ::testing::Not(IsOk()));
}

TEST_F(ImageRestoreTest, ReaderRefusesWhatWouldReadAsZeros) {
  auto c = reader(1);
  const auto& A = img_->tenIdx.Digests;
  const std::string& B0 = img_->sixIdx.Digests[0];
  const std::string& C = img_->threeIdx.Digests[0];
  std::string buf(MiB, 'x');
  struct Case {
    std::string name;
    FixedIndex idx;
    int64_t off;
    std::string err;   // empty: reads MiB bytes of want
    std::string want;
  };
  // Offset 5 MiB lies 1 MiB into position 1. In an 8 MiB image that position must hold 4 MiB, so a
  // 3 MiB chunk is refused although it has the bytes asked for. In a 6 MiB image it must hold only
  // 2 MiB, so the 2 MiB chunk is enough and the 4 MiB one is cut.
  const std::vector<Case> cases = {
      {"a chunk shorter than its slot", {8 * MiB, 4 * MiB, {A[0], C}}, 5 * MiB,
       "Chunk 1/2: unerwartete Länge 3145728 (erwartet 4194304)", ""},
      {"a short last chunk that still fills its slot", {6 * MiB, 4 * MiB, {A[0], A[2]}}, 4 * MiB, "",
       img_->ten.substr(8 * MiB, MiB)},
      {"a position the index does not list", {8 * MiB, 4 * MiB, {A[0]}}, 5 * MiB,
       "Chunk 1/1: fehlt im Index (Abbild 8388608 Bytes)", ""},
      {"a longer last chunk is cut at the image's end", {6 * MiB, 4 * MiB, {A[0], B0}}, 5 * MiB, "",
       img_->six.substr(MiB, MiB)},
      {"a zero digest", {8 * MiB, 4 * MiB, {A[0], kZero}}, 5 * MiB, "", std::string(MiB, '\0')},
      {"a chunk size of 0", {8 * MiB, 0, {A[0]}}, 5 * MiB, "Abbild-Index: ungültige Chunk-Größe 0", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Takes the hand-made index directly, without parseFixedIndex, which would refuse some of
    // these. A new reader per case starts with an empty cache.
    ImageReader rd(*c, tc.idx);
    auto n = rd.ReadAt(buf.data(), buf.size(), tc.off);
    if (!tc.err.empty()) {
      EXPECT_THAT(n, ErrorMessageIs(tc.err));
      // chunk() returns its error before it inserts anything, so a failed position is tried afresh
      // on the next read.
      EXPECT_EQ(rd.cachedCount(), 0u);
      continue;
    }
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, static_cast<size_t>(MiB));
    EXPECT_TRUE(buf == tc.want);
  }
}

TEST_F(ImageRestoreTest, ReaderCacheIsFirstInFirstOut) {
  auto c = reader(1);
  // 65 positions of 4 KiB, all the same stored chunk.
  FixedIndex idx{65 * 4096, 4096, std::vector<std::string>(65, img_->smallIdx.Digests[0])};
  // Uses the default limit of 64 chunks, one less than the image has positions.
  ImageReader rd(*c, idx);
  auto gets = [&] { return CountRequests(server().Requests(), "GET", "/chunk"); };
  char b[16];
  for (int64_t pos = 0; pos <= 64; ++pos) ASSERT_THAT(rd.ReadAt(b, sizeof b, pos * 4096 + 7), IsOk());
  // The cache goes by position, not by digest, so the same stored chunk is fetched once for each
  // of the 65 positions.
  EXPECT_EQ(gets(), 65u);
  EXPECT_EQ(rd.cachedCount(), 64u);
  // Inserting position 64 found 64 chunks cached and dropped the oldest, position 0.
  EXPECT_FALSE(rd.cached(0));
  for (int64_t pos = 1; pos <= 64; ++pos) EXPECT_TRUE(rd.cached(pos)) << pos;
  // Reading a cached position does not keep it longer...
  ASSERT_THAT(rd.ReadAt(b, sizeof b, 1 * 4096), IsOk());
  // A hit returns before the order queue is touched, so position 1 stays the next to go.
  EXPECT_EQ(gets(), 65u);
  // ...so position 0 comes back in place of position 1.
  ASSERT_THAT(rd.ReadAt(b, sizeof b, 0), IsOk());
  EXPECT_EQ(gets(), 66u);
  EXPECT_FALSE(rd.cached(1));
  EXPECT_TRUE(rd.cached(0));
  EXPECT_EQ(std::string(b, sizeof b), img_->small.substr(0, sizeof b));
}

}  // namespace
}  // namespace corvid::pbs
