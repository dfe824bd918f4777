// Directory backups against the test server: a real tree backed up, listed,
// read by ranges and extracted; reuse across runs and within one; the index
// lists; failed uploads and cancellation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "crypto/crypto.h"
#include "pbs/chunker.h"
#include "pbs/client.h"
#include "pbs/filelist.h"
#include "pbs/ranger.h"
#include "pbs/uploader.h"
#include "sys/files.h"
#include "testing/env.h"
#include "testing/fake_dirnames.h"
#include "testing/cancel_when.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"
#include "testing/pbsserver/tree.h"
#include "testing/tempdir.h"

namespace corvid::pbs {
namespace {

using testkit::CountRequests;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::PbsFault;
using testkit::PutFile;
using testkit::ReadTree;
using testkit::SharedPbsConfig;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

class DirBackupTest : public testkit::PbsServerTest {
 protected:
  // One snapshot holding the archive of dir and its file list.
  DirectoryUploadResult backup(const Config& cfg, const std::string& id, int64_t t, const std::string& dir,
                               const Progress& progress = {}) {
    Client c(cfg);
    EXPECT_THAT(c.Connect("host", id, t), IsOk());
    DirectoryUploadResult r = c.BackupDirectory(Context::Background(), dir, "data.pxar.didx", progress);
    EXPECT_THAT(r.err, IsOk());
    if (r.ok()) {
      EXPECT_THAT(c.UploadFileList("data", r.files), IsOk());
      EXPECT_THAT(c.FinishSnapshot(), IsOk());
    }
    (void)c.Close();
    EXPECT_TRUE(server().WaitIdle(60s));
    EXPECT_THAT(server().Verify("host", id, t), IsOk());
    return r;
  }
};

// 64 bytes whose hash passes the break test: a 1 MiB block ending in them
// is cut exactly at its end.
const std::string& breakWindow() {
  static const std::string window = [] {
    const std::string noise = testkit::Noise(16 * kMiB, 99);
    Chunker c;
    const size_t n = c.scan(noise);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 16 * kMiB) << "the cut must come from the hash, not the size limit";
    return noise.substr(n - 64, 64);
  }();
  return window;
}

// Files of the big test tree, by archive path.
std::map<std::string, std::string> makeTree(const std::string& root, const std::string& big) {
  std::map<std::string, std::string> files;
  auto put = [&](const std::string& rel, const std::string& content) {
    PutFile(root + rel, content);
    files[rel] = content;
  };
  put("/big.bin", big);
  int n = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int f = 0; f < 40; ++f, ++n) {
        const std::string rel = "/d" + std::to_string(a) + "/s" + std::to_string(b) + "/f" + std::to_string(f) + ".txt";
        put(rel, testkit::Noise(static_cast<size_t>(n % 7) * 300 + 1, static_cast<uint64_t>(n)));
      }
    }
  }
  put("/names/grüße 日本.txt", "utf-8");
  put("/names/line\nbreak", "newline in the name");
  put("/names/<&>", "escaped in the list");
  put("/empty-file", "");
  (void)sys::MkdirAll(root + "/empty/dir", 0755);
  // Hard links are archived as the files they are; links, FIFOs are skipped.
  EXPECT_EQ(::link((root + "/d0/s0/f0.txt").c_str(), (root + "/hardlink.txt").c_str()), 0);
  files["/hardlink.txt"] = files["/d0/s0/f0.txt"];
  EXPECT_EQ(::symlink("d1", (root + "/dirlink").c_str()), 0);
  EXPECT_EQ(::symlink("/etc/passwd", (root + "/filelink").c_str()), 0);
  EXPECT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  EXPECT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  return files;
}

TEST_F(DirBackupTest, EmptyFolderIsOneChunkOf96Bytes) {
  testkit::TempDir dir;
  const int64_t t = 1710000000;
  server().ClearRequests();
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "dir-empty", t), IsOk());
  DirectoryUploadResult r = c.BackupDirectory(Context::Background(), dir.path(), "data.pxar.didx");
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(r.stats.ChunkCount, 1);
  EXPECT_EQ(r.stats.NewChunks, 1);
  EXPECT_EQ(r.stats.BytesRead, 96);
  EXPECT_TRUE(r.files.empty());
  ASSERT_THAT(c.UploadFileList("data", r.files), IsOk());
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  const ManifestFile& entry = c.manifest().Files.front();
  (void)c.Close();
  ASSERT_TRUE(server().WaitIdle(60s));
  EXPECT_THAT(server().Verify("host", "dir-empty", t), IsOk());
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "PUT", "/dynamic_index"), 1u);
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_close"), 1u);

  auto archive = server().ReadArchive("host", "dir-empty", t, "data.pxar.didx");
  ASSERT_THAT(archive, IsOk());
  ASSERT_EQ(archive->size(), 96u);
  std::string pair;
  AppendLe64(pair, 96);
  pair += crypto::Sha256(*archive);
  EXPECT_EQ(entry.Filename, "data.pxar.didx");
  EXPECT_EQ(entry.Csum, DigestHex(crypto::Sha256(pair)));
  EXPECT_EQ(entry.Size, 96);
  EXPECT_THAT(server().CheckArchive("host", "dir-empty", t, "data.pxar.didx"), IsOk());

  Client rd(SharedPbsConfig());
  ASSERT_THAT(rd.OpenReader("host", "dir-empty", t), IsOk());
  auto list = rd.DownloadFileList("data");
  ASSERT_THAT(list, IsOk());
  EXPECT_FALSE(list->has_value()) << "an empty archive's list is null: no list";
  auto missing = rd.DownloadFileList("other");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
  auto stream = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(**stream, out / "x"), IsOk());
  EXPECT_TRUE(ReadTree(out / "x").empty());
}

TEST_F(DirBackupTest, RealTreeBackedUpListedReadByRangesAndExtracted) {
  testkit::TempDir src;
  // Twelve 1 MiB blocks of noise, each ending in the same break window: the
  // big file is cut exactly at its block ends, so the chunks are known.
  const std::string& window = breakWindow();
  std::string big;
  for (uint64_t i = 0; i < 12; ++i) big += testkit::Noise(kMiB - 64, 70 + i) + window;
  const auto files = makeTree(src.path(), big);
  const int64_t t = 1710001000;
  const std::string id = "dir-tree";

  std::vector<std::array<int64_t, 3>> calls;
  DirectoryUploadResult first = backup(SharedPbsConfig(), id, t, src.path(), [&](int64_t d, int64_t tot, int64_t up) {
    calls.push_back({d, tot, up});
  });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.stats.NewChunks + first.stats.ReusedChunks, first.stats.ChunkCount);
  ASSERT_GE(first.stats.ChunkCount, 13);
  // Progress: the data size as total, done never going back, and a last
  // call with the archive's length as both.
  ASSERT_GE(calls.size(), 2u);
  int64_t data_size = 0;
  for (const auto& [path, content] : files) data_size += static_cast<int64_t>(content.size());
  EXPECT_EQ(calls.front()[1], data_size);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1][0], calls[i][0]);
  EXPECT_EQ(calls.back()[0], calls.back()[1]);
  EXPECT_EQ(calls.back()[2], first.stats.BytesRead);

  auto items = server().CheckArchive("host", id, t, "data.pxar.didx");
  ASSERT_THAT(items, IsOk());
  size_t file_items = 0;
  for (const auto& it : *items) file_items += it.dir ? 0 : 1;
  EXPECT_EQ(file_items, files.size()) << "links and FIFOs are skipped, hard links kept";

  Client rd(SharedPbsConfig());
  ASSERT_THAT(rd.OpenReader("host", id, t), IsOk());
  auto list = rd.DownloadFileList("data");
  ASSERT_THAT(list, IsOk());
  ASSERT_TRUE(list->has_value());
  ASSERT_EQ((*list)->size(), first.files.size());
  for (size_t i = 0; i < first.files.size(); ++i) {
    PxarEntry want = first.files[i];
    want.Path = Utf8Sanitize(want.Path);
    EXPECT_EQ((**list)[i], want);
  }

  // The archive read front to back lists the same entries.
  auto stream = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  auto listed = ListPxarPaths(**stream);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), first.files.size());
  for (size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ((*listed)[i].Path, first.files[i].Path);
    EXPECT_EQ((*listed)[i].Size, first.files[i].Size);
  }

  // Ranged reads of single files fetch only the chunks under them.
  auto ranger = rd.NewPxarRanger("data.pxar.didx");
  ASSERT_THAT(ranger, IsOk());
  auto target = RestoreTarget::Open(src.path() + "-ranged");
  ASSERT_THAT(target, IsOk());
  server().ClearRequests();
  size_t restored = 0;
  for (const PxarEntry& e : first.files) {
    const bool pick = e.Path == "/big.bin" || e.Path.find("names") != std::string::npos || e.Path == "/d9/s4/f39.txt";
    if (e.IsDir || !pick) continue;
    ASSERT_THAT((*ranger)->RestoreEntry(**target, e), IsOk()) << e.Path;
    EXPECT_TRUE(testkit::SlurpFile(src.path() + "-ranged" + e.Path) == files.at(e.Path)) << e.Path;
    ++restored;
  }
  EXPECT_EQ(restored, 5u);
  // The big file's 12 chunks, and the one or two that hold the small ones.
  EXPECT_LE(CountRequests(server().Requests(), "GET", "/chunk"), 14u);
  (void)sys::RemoveAll(src.path() + "-ranged");

  // The whole archive extracted equals the source for all it keeps.
  auto again = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(again, IsOk());
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(**again, out.path()), IsOk());
  EXPECT_EQ(ReadTree(out.path()), ReadTree(src.path()));
  (void)rd.Close();

  // Unchanged: nothing is uploaded, but the index is complete.
  server().ClearRequests();
  DirectoryUploadResult second = backup(SharedPbsConfig(), id, t + 1, src.path());
  EXPECT_EQ(second.stats.NewChunks, 0);
  EXPECT_EQ(second.stats.ReusedChunks, first.stats.ChunkCount);
  auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_chunk"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_close"), 1u);
  EXPECT_THAT(server().CheckArchive("host", id, t + 1, "data.pxar.didx"), IsOk());

  // One byte inserted early in the big file: only the chunk with the
  // change and the last one (the root's goodbye table) are new.
  std::string changed = big;
  changed.insert(1000, 1, '!');
  PutFile(src / "big.bin", changed);
  server().ClearRequests();
  DirectoryUploadResult third = backup(SharedPbsConfig(), id, t + 2, src.path());
  EXPECT_EQ(third.stats.ChunkCount, first.stats.ChunkCount);
  EXPECT_EQ(third.stats.NewChunks, 2);
  EXPECT_EQ(CountRequests(server().Requests(), "POST", "/dynamic_chunk"), static_cast<size_t>(third.stats.NewChunks));
  EXPECT_THAT(server().CheckArchive("host", id, t + 2, "data.pxar.didx"), IsOk());
}

TEST_F(DirBackupTest, RepeatedContentIsUploadedOnceAndListsGoIn128s) {
  // 128 identical 1 MiB blocks, each cut at its end: with the block holding
  // the headers and the last one holding the goodbye table, 129 chunks of
  // which 3 are different. The file is sparse, so it costs no disk.
  const std::string& window = breakWindow();
  testkit::TempDir dir;
  {
    const int fd = ::open((dir / "blocks").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t i = 1; i <= 128; ++i) {
      ASSERT_EQ(::pwrite(fd, window.data(), 64, static_cast<off_t>(i * kMiB - 64)), 64);
    }
    ::close(fd);
  }
  server().ClearRequests();
  DirectoryUploadResult r = backup(SharedPbsConfig(), "dir-blocks", 1710002000, dir.path());
  EXPECT_EQ(r.stats.ChunkCount, 129);
  EXPECT_EQ(r.stats.NewChunks, 3);
  EXPECT_EQ(r.stats.ReusedChunks, 126);
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_chunk"), 3u);
  EXPECT_EQ(CountRequests(log, "PUT", "/dynamic_index"), 2u);
  EXPECT_THAT(server().CheckArchive("host", "dir-blocks", 1710002000, "data.pxar.didx"), IsOk());

  // Two identical large files: once the cuts fall in step, the second
  // copy's chunks repeat the first's.
  testkit::TempDir twins;
  const std::string noise = testkit::Noise(10 * kMiB, 5);
  PutFile(twins / "one", noise);
  PutFile(twins / "two", noise);
  DirectoryUploadResult t = backup(SharedPbsConfig(), "dir-twins", 1710002100, twins.path());
  EXPECT_GE(t.stats.ReusedChunks, 1);
  EXPECT_EQ(t.stats.NewChunks + t.stats.ReusedChunks, t.stats.ChunkCount);
}

TEST_F(DirBackupTest, IncompressibleChunksAreStoredUncompressedAndReadBack) {
  testkit::ScopedEnv env("CORVID_PBS_COMPRESS", std::nullopt);
  // Three chunks, cut at the break windows: noise; noise with a stretch of
  // text in its middle; text.
  const std::string& window = breakWindow();
  std::string text;
  while (text.size() < kMiB) text += "folder file chunk index archive server backup\n";
  std::string data = testkit::Noise(kMiB - 64, 31) + window;
  data += testkit::Noise(kMiB / 2, 32) + text.substr(0, kMiB / 4) + testkit::Noise(kMiB / 4 - 64, 33) + window;
  data += text;
  testkit::TempDir dir;
  PutFile(dir / "mixed.bin", data);
  const int64_t t = 1710002500;
  DirectoryUploadResult r = backup(SharedPbsConfig(), "dir-incompressible", t, dir.path());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.stats.ChunkCount, 3);

  Client rd(SharedPbsConfig());
  ASSERT_THAT(rd.OpenReader("host", "dir-incompressible", t), IsOk());
  auto digests = rd.DownloadDIDX("data.pxar.didx");
  ASSERT_THAT(digests, IsOk());
  ASSERT_EQ(digests->size(), 3u);
  const std::string_view want[] = {kUncompressedMagic, kCompressedMagic, kCompressedMagic};
  for (size_t i = 0; i < 3; ++i) {
    auto blob = sys::ReadFile(server().ChunkPath((*digests)[i]));
    ASSERT_THAT(blob, IsOk());
    EXPECT_EQ(blob->substr(0, 8), want[i]) << "chunk " << i;
    EXPECT_EQ(LoadLe32(blob->data() + 8), Crc32(std::string_view(*blob).substr(kBlobHeaderSize))) << "chunk " << i;
  }
  auto stream = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(**stream, out / "x"), IsOk());
  auto back = sys::ReadFile(out / "x/mixed.bin");
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(*back == data);
}

TEST_F(DirBackupTest, ChunkBuffersAreBoundedAndKeptForTheSession) {
  // 24 chunks of noise for 8 streams: without a bound the queue, the
  // streams and the producer would hold 17 buffers of up to 16 MiB.
  const std::string& window = breakWindow();
  testkit::TempDir dir;
  std::string data;
  for (uint64_t i = 0; i < 24; ++i) data += testkit::Noise(kMiB - 64, 300 + i) + window;
  PutFile(dir / "blocks", data);
  Client c(SharedPbsConfig(), ClientOptions{.upload_streams = 8});
  ASSERT_THAT(c.Connect("host", "dir-bounded", 1710002700), IsOk());
  DirectoryUploadResult a = c.BackupDirectory(Context::Background(), dir.path(), "a.pxar.didx");
  ASSERT_THAT(a.err, IsOk());
  EXPECT_GE(a.stats.ChunkCount, 24);
  std::shared_ptr<BufferShelf> shelf = c.chunkShelf(10);
  const size_t made = shelf->allocated();
  EXPECT_GE(made, 2u);
  EXPECT_LE(made, 10u);
  // The next archive of the session takes the same buffers: the bound
  // holds for both together.
  DirectoryUploadResult b = c.BackupDirectory(Context::Background(), dir.path(), "b.pxar.didx");
  ASSERT_THAT(b.err, IsOk());
  EXPECT_EQ(c.chunkShelf(10), shelf);
  EXPECT_LE(shelf->allocated(), 10u);
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  (void)c.Close();
  ASSERT_TRUE(server().WaitIdle(60s));
  EXPECT_THAT(server().Verify("host", "dir-bounded", 1710002700), IsOk());
  // A new session starts with a pool of its own.
  ASSERT_THAT(c.Connect("host", "dir-bounded", 1710002800), IsOk());
  EXPECT_NE(c.chunkShelf(10), shelf);
}

TEST(BufferShelf, TakeWaitsWhileAllBuffersAreOut) {
  BufferShelf shelf(1024, 2);
  auto a = shelf.Take();
  auto b = shelf.Take();
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = shelf.Take();
    got = true;
    shelf.Give(std::move(c));
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load()) << "a third buffer was handed out";
  shelf.Give(std::move(a));
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(shelf.allocated(), 2u);  // the given-back buffer was reused
  shelf.Give(std::move(b));
}

TEST_F(DirBackupTest, FailedUploadStopsReadingTheTree) {
  testkit::TempDir dir;
  for (int i = 0; i < 64; ++i) PutFile(dir / ("f" + std::to_string(100 + i)), testkit::Noise(kMiB, 200 + i));
  server().AddFault(PbsFault{.path = "/dynamic_chunk", .kind = PbsFault::Kind::kStatus, .times = -1, .status = 500,
                             .body = "disk full"});
  server().ClearRequests();
  ClientOptions opts;
  opts.upload_streams = 1;
  Client c(SharedPbsConfig(), opts);
  ASSERT_THAT(c.Connect("host", "dir-fail", 1710003000), IsOk());
  int pieces = 0;
  DirectoryUploadResult r = c.BackupDirectory(Context::Background(), dir.path(), "data.pxar.didx",
                                              [&](int64_t, int64_t, int64_t) { ++pieces; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "PBS POST /dynamic_chunk: HTTP 500 – disk full");
  // Reading the rest of the tree would have passed on 256 pieces or more.
  EXPECT_LT(pieces, 100);
  EXPECT_TRUE(r.files.empty());
  // 64 MiB of noise makes about 17 chunks; the walk stopped after a few.
  EXPECT_LE(r.stats.ChunkCount, 5);
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_chunk"), 1u);
  EXPECT_EQ(CountRequests(log, "PUT", "/dynamic_index"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_close"), 0u);
  (void)c.Close();
}

TEST_F(DirBackupTest, CancelStopsTheUploadAndClosesTheSession) {
  testkit::TempDir dir;
  for (int i = 0; i < 16; ++i) PutFile(dir / ("f" + std::to_string(i)), testkit::Noise(kMiB, 300 + i));
  server().AddFault(PbsFault{.path = "/dynamic_chunk", .kind = PbsFault::Kind::kDelay, .times = -1, .delay = 1500ms});
  server().ClearRequests();
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "dir-cancel", 1710004000), IsOk());
  // Cancelled while the server holds a chunk back: an upload that waited
  // for its answer would take the whole delay after the cancel.
  CancellableContext cc = WithCancel(Context::Background());
  std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
  testkit::CancelWhen canceller([&] { return server().PeakConcurrent("/dynamic_chunk") > 0; },
                                [&] {
                                  cancelled_at = Clock::now();
                                  cc.cancel();
                                });
  DirectoryUploadResult r = c.BackupDirectory(cc.ctx, dir.path(), "data.pxar.didx");
  EXPECT_THAT(r.err, ErrorIs(ErrCancelled));
  EXPECT_LT(Clock::now() - cancelled_at.load(), 1200ms);
  const auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "PUT", "/dynamic_index"), 0u);
  EXPECT_EQ(CountRequests(log, "POST", "/dynamic_close"), 0u);
}

TEST_F(DirBackupTest, EncryptedArchiveRoundTrip) {
  testkit::TempDir src;
  PutFile(src / "a/secret.txt", "top secret");
  PutFile(src / "b.bin", testkit::Noise(3 * kMiB, 8));
  Config cfg = SharedPbsConfig();
  cfg.EncKey = std::string(32, 'K');
  cfg.Encrypt = true;
  const int64_t t = 1710005000;
  DirectoryUploadResult r = backup(cfg, "dir-enc", t, src.path());
  ASSERT_TRUE(r.ok());
  DirectoryUploadResult again = backup(cfg, "dir-enc", t + 1, src.path());
  EXPECT_EQ(again.stats.NewChunks, 0);

  Client rd(cfg);
  ASSERT_THAT(rd.OpenReader("host", "dir-enc", t + 1), IsOk());
  auto stream = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(**stream, out.path()), IsOk());
  EXPECT_EQ(ReadTree(out.path()), ReadTree(src.path()));
  auto list = rd.DownloadFileList("data");
  ASSERT_THAT(list, IsOk());
  ASSERT_TRUE(list->has_value());
  EXPECT_EQ(**list, r.files);
  (void)rd.Close();

  // The list holds every path and size: on an encrypting vault it is
  // stored encrypted, and the manifest says so.
  const std::string dir = server().SnapshotDir("host", "dir-enc", t + 1);
  const std::string stored = testkit::SlurpFile(dir + "/data.pxarlist.blob");
  EXPECT_EQ(stored.substr(0, 8), kEncryptedMagic);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  ZstdDecoder dec(1 << 20);
  auto manifest = summarizeManifest(testkit::SlurpFile(dir + "/index.json.blob"), dec);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Files["data.pxarlist.blob"].CryptMode, "encrypt");
  Client keyless(SharedPbsConfig());
  ASSERT_THAT(keyless.OpenReader("host", "dir-enc", t + 1), IsOk());
  EXPECT_THAT(keyless.DownloadFileList("data"), ErrorMessageIs("Blob: unbekannte/verschlüsselte Magic"));
  (void)keyless.Close();

  // Plain lists of earlier snapshots are still read.
  Config plain = cfg;
  plain.Encrypt = false;
  DirectoryUploadResult older = backup(plain, "dir-enc-older", t, src.path());
  Client rd2(cfg);
  ASSERT_THAT(rd2.OpenReader("host", "dir-enc-older", t), IsOk());
  auto older_list = rd2.DownloadFileList("data");
  ASSERT_THAT(older_list, IsOk());
  ASSERT_TRUE(older_list->has_value());
  EXPECT_EQ(**older_list, older.files);
}

TEST_F(DirBackupTest, NamesAnArchiveCannotHoldAreLeftOutAndCounted) {
  testkit::TempDir outside;
  PutFile(outside / "secret", "outside the tree");
  testkit::TempDir src;
  PutFile(src / "keep.txt", "kept");
  PutFile(src / "sub/inner", "inner");
  PutFile(src / "shown-empty", "listed without a name");
  PutFile(src / "shown-slash", "listed as sub/inner");
  ASSERT_THAT(sys::MkdirAll(src / "shown-up", 0755), IsOk());
  const int64_t t = 1710006000;
  DirectoryUploadResult r;
  {
    // As a damaged or foreign file system might list them; "../<outside>"
    // opened as a name would lead out of the tree.
    testkit::FakeDirNames fake({{"shown-empty", ""},
                                {"shown-slash", "sub/inner"},
                                {"shown-up", "../" + outside.path().substr(outside.path().rfind('/') + 1)}});
    r = backup(SharedPbsConfig(), "dir-names", t, src.path());
  }
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.unstorable_names, 3);
  std::vector<std::string> paths;
  for (const auto& e : r.files) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/keep.txt", "/sub", "/sub/inner"}));
  EXPECT_THAT(server().CheckArchive("host", "dir-names", t, "data.pxar.didx"), IsOk());
  auto bytes = server().ReadArchive("host", "dir-names", t, "data.pxar.didx");
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(bytes->find("outside the tree"), std::string::npos);

  Client rd(SharedPbsConfig());
  ASSERT_THAT(rd.OpenReader("host", "dir-names", t), IsOk());
  auto stream = rd.PxarReader("data.pxar.didx");
  ASSERT_THAT(stream, IsOk());
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(**stream, out.path()), IsOk());
  EXPECT_EQ(ReadTree(out.path()), (std::map<std::string, testkit::TreeNode>{{"/keep.txt", {false, "kept"}},
                                                                            {"/sub", {true, ""}},
                                                                            {"/sub/inner", {false, "inner"}}}));
}

// A list too big for a blob goes under a dynamic index. A million entries
// with short random names and sizes (which gzip cannot squeeze below
// 16 MiB), then the archive's own: stored, read back whole and used for
// ranged reads of the files.
TEST_F(DirBackupTest, MillionEntryListStoredUnderADynamicIndex) {
  testkit::TempDir src;
  PutFile(src / "a.bin", testkit::Noise(100000, 5));
  PutFile(src / "z.txt", "the last file");
  const int64_t t = 1710007000;
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "dir-million", t), IsOk());
  DirectoryUploadResult r = c.BackupDirectory(Context::Background(), src.path(), "data.pxar.didx");
  ASSERT_TRUE(r.ok());

  // The server takes no bigger blob, and the client sends none.
  auto refused = c.doRequest("POST", "/blob",
                             {{"encoded-size", {std::to_string(kMaxUploadBlobSize + 1)}}, {"file-name", {"x.blob"}}},
                             std::string(kMaxUploadBlobSize + 1, 'x'), "application/octet-stream");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("maximum value of 16777260"), std::string::npos)
      << refused.error().message();
  EXPECT_THAT(c.uploadBlob("x.blob", std::string(kMaxUploadBlobSize - kBlobHeaderSize + 1, 'x')), Not(IsOk()));

  std::vector<PxarEntry> list;
  list.reserve(1000000 + r.files.size());
  uint64_t state = 7, off = 1u << 20;
  auto next = [&state] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  char name[16];
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t x = next();
    std::snprintf(name, sizeof name, "/%010llx", static_cast<unsigned long long>(x >> 24));
    const uint64_t size = x & 0xfffff;
    list.push_back(PxarEntry{.Path = name, .Size = static_cast<int64_t>(size), .Off = off, .Len = size});
    off += size + 100;
  }
  list.insert(list.end(), r.files.begin(), r.files.end());
  ASSERT_THAT(c.UploadFileList("data", list), IsOk());
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  const ManifestFile listed = c.manifest().Files.back();
  (void)c.Close();
  ASSERT_TRUE(server().WaitIdle(60s));
  EXPECT_EQ(listed.Filename, "data.pxarlist.didx");
  EXPECT_GT(listed.Size, static_cast<int64_t>(kMaxUploadBlobSize));
  EXPECT_THAT(server().Verify("host", "dir-million", t), IsOk());

  Client rd(SharedPbsConfig());
  ASSERT_THAT(rd.OpenReader("host", "dir-million", t), IsOk());
  auto back = rd.DownloadFileList("data");
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->has_value());
  ASSERT_EQ((*back)->size(), list.size());
  EXPECT_TRUE(**back == list);
  auto ranger = rd.NewPxarRanger("data.pxar.didx");
  ASSERT_THAT(ranger, IsOk());
  testkit::TempDir out;
  auto target = RestoreTarget::Open(out.path());
  ASSERT_THAT(target, IsOk());
  for (size_t i = 1000000; i < (*back)->size(); ++i) {
    ASSERT_THAT((*ranger)->RestoreEntry(**target, (**back)[i]), IsOk()) << (**back)[i].Path;
  }
  EXPECT_EQ(ReadTree(out.path()), ReadTree(src.path()));
}

}  // namespace
}  // namespace corvid::pbs
