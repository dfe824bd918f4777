// Image backups against the test server: sessions, chunk reuse, encryption,
// the manifest, and reading everything back through a reader session.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "crypto/crypto.h"
#include "pbs/client.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/client_support.h"
#include "testing/units.h"

namespace corvid::pbs {
namespace {

using testkit::CountRequests;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::MemoryReader;
using testkit::SharedPbsConfig;

using testkit::MiB;

// The tests use different backup ids, so none of them finds a previous snapshot left by another.
class ImageTest : public testkit::PbsServerTest {};

// Joins the chunks in index order and stops at the first error. Nothing is padded or cut, so
// comparing the result with the image also checks the length of the last chunk.
Result<std::string> restore(Client& c, const std::string& archive) {
  CORVID_ASSIGN_OR_RETURN(FixedIndex idx, c.DownloadFIDX(archive));
  std::string out;
  for (const auto& d : idx.Digests) {
    CORVID_ASSIGN_OR_RETURN(std::string chunk, c.GetChunk(d));
    out += chunk;
  }
  return out;
}

// Runs one image through BackupImage in a session the caller has connected and will finish.
// Without a changed set everything is read, and the previous index then serves only to recognise
// known digests. A failed backup is recorded but does not end the calling test, which still gets
// the statistics.
Stats backup(Client& c, const std::string& archive, const std::string& image,
             std::optional<std::unordered_set<int64_t>> changed = std::nullopt, bool with_previous = true) {
  ImageBackupRequest req{.Reader = MemoryReader(image), .Size = static_cast<int64_t>(image.size()), .Archive = archive};
  if (with_previous) req.Previous = c.DownloadPreviousFixedIndex(archive);
  req.Changed = std::move(changed);
  UploadResult r = c.BackupImage(Context::Background(), req);
  EXPECT_THAT(r.err, IsOk());
  return r.stats;
}

TEST_F(ImageTest, ThreeImagesBackedUpListedAndReadBack) {
  // Cut at 4 MiB this gives chunks of 4, 4 and 2 MiB, so the zero tail fills the third chunk
  // exactly.
  std::string ten = testkit::Noise(10 * MiB, 1);
  std::fill(ten.begin() + 8 * MiB, ten.end(), '\0');  // a 2 MiB zero tail
  const std::string zeros(12 * MiB, '\0');
  const std::string noise = testkit::Noise(9 * MiB + 123, 2);
  const int64_t t = 1700000000;
  server().ClearRequests();

  Client c(SharedPbsConfig());
  // The empty type ends up as host, as the logged query and the Verify call below show.
  ASSERT_THAT(c.Connect("", "three", t), IsOk());
  Stats s1 = backup(c, "drive-a.img.fidx", ten);
  EXPECT_EQ(s1.ChunkCount, 3);
  EXPECT_EQ(s1.NewChunks, 3);  // the short zero tail is hashed like any data
  EXPECT_EQ(s1.BytesRead, 10 * MiB);
  Stats s2 = backup(c, "drive-z.img.fidx", zeros);
  // Three full zero chunks share one digest: the first is queued, the other two are found in the
  // queued set.
  EXPECT_EQ(s2.NewChunks, 1);
  EXPECT_EQ(s2.ReusedChunks, 2);
  Stats s3 = backup(c, "disk0.img.fidx", noise);
  EXPECT_EQ(s3.ChunkCount, 3);
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  ASSERT_THAT(c.Close(), IsOk());
  // The server must have finished with the session before its stored snapshot is verified.
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  EXPECT_THAT(server().Verify("host", "three", t), IsOk());

  // The manifest is still held by the client after Close, with its files in the order they were
  // backed up.
  const Manifest& m = c.manifest();
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Filename, "drive-a.img.fidx");
  EXPECT_EQ(m.Files[0].CryptMode, "none");
  EXPECT_EQ(m.Files[0].Size, 10 * MiB);
  EXPECT_EQ(m.Files[2].Size, 9 * MiB + 123);
  EXPECT_TRUE(m.Unprotected.empty());

  const auto log = server().Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].session, "upgrade");
  EXPECT_EQ(log[0].query, "backup-id=three&backup-time=1700000000&backup-type=host&store=store1");
  // One close for each image, all within the same session.
  EXPECT_EQ(CountRequests(log, "POST", "/fixed_close"), 3u);

  auto list = c.ListSnapshots(Context::Background());
  ASSERT_THAT(list, IsOk());
  auto it = std::find_if(list->begin(), list->end(), [](const Snapshot& s) { return s.ID() == "host/three/1700000000"; });
  ASSERT_NE(it, list->end());
  // The server also lists the manifest blob, which is not among the three entries of the manifest
  // itself.
  EXPECT_THAT(it->Files, ::testing::IsSupersetOf({"drive-a.img.fidx", "drive-z.img.fidx", "disk0.img.fidx",
                                                  "index.json.blob"}));

  // A fresh client, so nothing remembered from writing can help the reading.
  Client r(SharedPbsConfig());
  ASSERT_THAT(r.OpenReader("host", "three", t), IsOk());
  auto manifest = r.DownloadFile("index.json.blob");
  ASSERT_THAT(manifest, IsOk());
  EXPECT_FALSE(ManifestEncrypted(*manifest, r.blobDecoder()));
  const std::vector<std::pair<std::string, const std::string*>> images = {
      {"drive-a.img.fidx", &ten}, {"drive-z.img.fidx", &zeros}, {"disk0.img.fidx", &noise}};
  for (const auto& [name, want] : images) {
    auto got = restore(r, name);
    ASSERT_THAT(got, IsOk());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of image data.
    EXPECT_TRUE(*got == *want) << name;
  }
}

// Three sessions of one group, one second apart: a first backup, one with an empty changed set,
// and one that reads everything after a single byte has changed. The image has three chunks
// throughout, so new and reused ones must add up to 3.
TEST_F(ImageTest, LaterBackupsReuseThePreviousIndex) {
  const std::string image = testkit::Noise(10 * MiB, 3);
  const int64_t t = 1700000100;
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "reuse", t), IsOk());
    EXPECT_FALSE(c.DownloadPreviousFixedIndex("disk0.img.fidx"));  // first backup of the group
    EXPECT_EQ(backup(c, "disk0.img.fidx", image).NewChunks, 3);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  // The next session builds on this snapshot, so the server has to be done with it first.
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));

  // Nothing changed: every position comes from the previous index unread.
  server().ClearRequests();
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "reuse", t + 1), IsOk());
    // An empty set differs from no set: it says that no position changed, which lets BackupImage
    // skip the reader. With nullopt all 10 MiB would be read.
    Stats s = backup(c, "disk0.img.fidx", image, std::unordered_set<int64_t>{});
    EXPECT_EQ(s.NewChunks, 0);
    EXPECT_EQ(s.ReusedChunks, 3);
    EXPECT_EQ(s.BytesRead, 0);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  // Counted at the server as well, since the client's statistics alone would not show a chunk that
  // was sent needlessly.
  EXPECT_EQ(CountRequests(server().Requests(), "POST", "/fixed_chunk"), 0u);

  // A full read (no changed set) finds every chunk in the previous index
  // and sends none of them again; one changed chunk is sent.
  std::string changed = image;
  // Offset 5 MiB lies in the second chunk (4 to 8 MiB), and flipping a bit is certain to change
  // the byte, whatever the noise holds there.
  changed[5 * MiB] ^= 1;
  server().ClearRequests();
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "reuse", t + 2), IsOk());
    Stats s = backup(c, "disk0.img.fidx", changed);
    EXPECT_EQ(s.BytesRead, 10 * MiB);
    EXPECT_EQ(s.NewChunks, 1);
    EXPECT_EQ(s.ReusedChunks, 2);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  EXPECT_EQ(CountRequests(server().Requests(), "POST", "/fixed_chunk"), 1u);
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  // Both later snapshots refer to chunks uploaded in earlier sessions, so Verify also shows that
  // those references hold.
  for (int64_t time : {t + 1, t + 2}) EXPECT_THAT(server().Verify("host", "reuse", time), IsOk());

  Client r(SharedPbsConfig());
  ASSERT_THAT(r.OpenReader("host", "reuse", t + 2), IsOk());
  // Reading back mixes two chunks from the first session with the one uploaded in the third.
  auto got = restore(r, "disk0.img.fidx");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == changed);
}

// Watches which requests a backup makes to learn about its predecessor, in three runs of the same
// image: with no earlier snapshot, with one, and with a server that fails the question for the
// previous time.
TEST_F(ImageTest, PreviousFilesAreAskedForOnlyWhenThereIsAPreviousSnapshot) {
  const std::string image = testkit::Noise(5 * MiB, 8);
  const int64_t t = 1700000150;
  // Expectations rather than assertions, because a fatal assertion returns without a value and
  // would not compile in a lambda that returns Stats. The idle wait makes this run's snapshot
  // available to the next.
  auto run = [&](int64_t time) {
    Client c(SharedPbsConfig());
    EXPECT_THAT(c.Connect("host", "firsts", time), IsOk());
    Stats s = backup(c, "disk0.img.fidx", image);
    EXPECT_THAT(c.FinishSnapshot(), IsOk());
    EXPECT_THAT(c.Close(), IsOk());
    EXPECT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
    return s;
  };
  // The first backup of a group learns that there is nothing to build on
  // and asks for no previous file, so nothing is refused.
  server().ClearRequests();
  // 5 MiB make two chunks, of 4 MiB and 1 MiB.
  EXPECT_EQ(run(t).NewChunks, 2);
  auto log = server().Requests();
  EXPECT_EQ(CountRequests(log, "GET", "/previous_backup_time"), 1u);
  // This zero next to the 1 above also shows that the path is matched whole: /previous_backup_time
  // does not count as /previous.
  EXPECT_EQ(CountRequests(log, "GET", "/previous"), 0u);
  // A refused request would show up here as a status of 400 or more.
  for (const auto& r : log) EXPECT_LT(r.status, 400) << r.method << " " << r.path << " " << r.status;

  server().ClearRequests();
  EXPECT_EQ(run(t + 1).ReusedChunks, 2);
  EXPECT_EQ(CountRequests(server().Requests(), "GET", "/previous"), 2u);  // manifest and index

  // A server that cannot tell is asked for the previous files all the same.
  server().AddFault(testkit::PbsFault{.path = "/previous_backup_time", .status = 404, .body = "Path not found."});
  // Both chunks are still reused, so the 404 is not taken to mean that there is no previous
  // snapshot.
  EXPECT_EQ(run(t + 2).ReusedChunks, 2);
}

// Writes one encrypted snapshot and opens it with no key, a wrong key and the right key. The
// manifest and the index can be read without the key; the chunks are where a missing or wrong one
// shows.
TEST_F(ImageTest, EncryptedBackupNeedsTheRightKey) {
  const std::string key(32, 'K');
  const std::string image = testkit::Noise(6 * MiB, 4);
  const int64_t t = 1700000200;
  Config enc = SharedPbsConfig();
  enc.EncKey = key;
  // Set apart from the key: further down a client holding just the key can read the snapshot.
  enc.Encrypt = true;
  {
    Client c(enc);
    ASSERT_THAT(c.Connect("host", "secret", t), IsOk());
    backup(c, "disk0.img.fidx", image);
    // Gives the manifest a file of the other kind: the crypt mode is noted per file, so the index
    // says encrypt and this blob says none.
    ASSERT_THAT(c.uploadBlob("notes.blob", "plain notes"), IsOk());
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
    ASSERT_EQ(c.manifest().Files.size(), 2u);
    EXPECT_EQ(c.manifest().Files[0].CryptMode, "encrypt");
    EXPECT_EQ(c.manifest().Files[1].CryptMode, "none");
    // The whole map is compared, so a further entry would fail too. The fingerprint lets a later
    // backup tell whether the snapshot was written under its own key.
    EXPECT_EQ(c.manifest().Unprotected,
              (std::map<std::string, std::string>{{"corvid-enc", "v2"},
                                                  {"key-fingerprint", keyFingerprint(*deriveKeys(key))}}));
  }
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  EXPECT_THAT(server().Verify("host", "secret", t), IsOk());

  Client nokey(SharedPbsConfig());
  ASSERT_THAT(nokey.OpenReader("host", "secret", t), IsOk());
  auto manifest = nokey.DownloadFile("index.json.blob");
  ASSERT_THAT(manifest, IsOk());
  // A client without a key can still tell that the snapshot is encrypted, and so knows that it
  // needs one.
  EXPECT_TRUE(ManifestEncrypted(*manifest, nokey.blobDecoder()));
  EXPECT_FALSE(nokey.HasKey());
  auto idx = nokey.DownloadFIDX("disk0.img.fidx");
  ASSERT_THAT(idx, IsOk());
  // Kept for the wrong key below, so both failures concern the same chunk.
  const std::string& d0 = idx->Digests[0];
  EXPECT_THAT(nokey.GetChunk(d0),
              ErrorMessageIs("Chunk " + d0 + ": verschlüsselt, aber kein Schlüssel im Speicherziel"));

  Config wrong = SharedPbsConfig();
  wrong.EncKey = std::string(32, 'W');
  Client bad(wrong);
  ASSERT_THAT(bad.OpenReader("host", "secret", t), IsOk());
  // The wrong key does not hinder the index; the failure comes with the first chunk.
  ASSERT_THAT(bad.DownloadFIDX("disk0.img.fidx"), IsOk());
  EXPECT_THAT(bad.GetChunk(d0), ErrorMessageIs("Chunk " + d0 +
                                               ": Entschlüsselung fehlgeschlagen (falscher Schlüssel oder "
                                               "beschädigt): cipher: message authentication failed"));

  Config right = SharedPbsConfig();
  right.EncKey = key;  // decrypts without encrypting new data
  Client good(right);
  ASSERT_THAT(good.OpenReader("host", "secret", t), IsOk());
  auto got = restore(good, "disk0.img.fidx");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got == image);
}

// Four runs at t to t + 3 with the modes encrypted, plain, encrypted, encrypted. The first has no
// predecessor, the second and third follow the other mode, and the fourth follows its own, so only
// the fourth may be offered a previous index.
TEST_F(ImageTest, ReuseNeverMixesCryptModes) {
  const std::string image = testkit::Noise(5 * MiB, 5);
  const int64_t t = 1700000300;
  Config enc = SharedPbsConfig();
  enc.EncKey = std::string(32, 'M');
  enc.Encrypt = true;
  Config plain = SharedPbsConfig();
  int64_t time = t;
  for (const Config* cfg : {&enc, &plain, &enc, &enc}) {
    Client c(*cfg);
    ASSERT_THAT(c.Connect("host", "mixed", time), IsOk());
    auto prev = c.DownloadPreviousFixedIndex("disk0.img.fidx");
    // Only the last run follows a run of its own mode.
    EXPECT_EQ(prev.has_value(), time == t + 3) << time;
    // The previous index is deliberately left out: what is tested is whether it was offered, and
    // each snapshot must verify from its own uploads.
    backup(c, "disk0.img.fidx", image, std::nullopt, false);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
    ASSERT_THAT(c.Close(), IsOk());
    ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
    EXPECT_THAT(server().Verify("host", "mixed", time), IsOk());
    ++time;
  }
}

// After a key change the previous snapshot's chunks are sealed under the
// old key: taking them over would give a snapshot that its own key cannot
// read (and that the server's verify still passes).
TEST_F(ImageTest, ReuseNeedsTheSameKey) {
  const std::string image = testkit::Noise(5 * MiB, 9);
  const int64_t t = 1700000350;
  Config a = SharedPbsConfig();
  a.EncKey = std::string(32, 'A');
  a.Encrypt = true;
  Config b = a;
  b.EncKey = std::string(32, 'B');
  // Each run takes over every position it may (no chunk changed).
  auto run = [&](const Config& cfg, int64_t time) {
    Client c(cfg);
    EXPECT_THAT(c.Connect("host", "rekeyed", time), IsOk());
    auto prev = c.DownloadPreviousFixedIndex("disk0.img.fidx");
    // Calls BackupImage itself, since the index just downloaded has to go in together with the
    // changed set. If prev is empty, the set has no effect and both chunks are read.
    UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                             .Size = 5 * MiB,
                                                                             .Archive = "disk0.img.fidx",
                                                                             .Previous = prev,
                                                                             .Changed = std::unordered_set<int64_t>{}});
    EXPECT_THAT(r.err, IsOk());
    EXPECT_THAT(c.FinishSnapshot(), IsOk());
    EXPECT_THAT(c.Close(), IsOk());
    EXPECT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
    return r.stats.ReusedChunks;
  };
  // Opens the snapshot with the given key alone and compares the whole image. A chunk carried over
  // from the other key would fail here, although the server's own check cannot see it.
  auto restoresWith = [&](const Config& cfg, int64_t time) {
    Client r(cfg);
    EXPECT_THAT(r.OpenReader("host", "rekeyed", time), IsOk());
    auto got = restore(r, "disk0.img.fidx");
    EXPECT_THAT(got, IsOk());
    return got && *got == image;
  };
  // The first run of the group has nothing to reuse.
  EXPECT_EQ(run(a, t), 0);
  EXPECT_EQ(run(b, t + 1), 0);  // the key changed
  EXPECT_TRUE(restoresWith(b, t + 1));
  EXPECT_EQ(run(b, t + 2), 2);  // same key again

  // A snapshot that does not name its key is not built on.
  const std::string stored = server().SnapshotDir("host", "rekeyed", t + 2) + "/index.json.blob";
  auto raw = sys::ReadFile(stored);
  ASSERT_THAT(raw, IsOk());
  ZstdDecoder dec(1 << 20);
  auto text = decodeBlob(*raw, dec);
  ASSERT_THAT(text, IsOk());
  const size_t at = text->find("\"key-fingerprint\"");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the name with its quotes. Renaming the entry keeps the JSON valid while
  // the fingerprint can no longer be found under its name.
  text->replace(at, 17, "\"old-fingerprint\"");
  ASSERT_THAT(sys::WriteFile(stored, encodeBlob(*text)), IsOk());
  // The key is the same as in the run before, so the missing fingerprint alone is what prevents
  // the reuse.
  EXPECT_EQ(run(b, t + 3), 0);
  EXPECT_TRUE(restoresWith(b, t + 3));
}

// Older versions took the chunks of an unencrypted previous snapshot over
// into encrypted ones. Such a plain chunk is read as it is once its digest
// proves its data; in a legacy snapshot, sealed throughout, it is not.
TEST_F(ImageTest, PlainChunksOfOlderMixedSnapshotsAreRead) {
  const int64_t t = 1700000360;
  const std::string image = testkit::Noise(5 * MiB, 11);
  std::string changed = image;
  // The first chunk differs and must be uploaded sealed; the second, from 4 to 5 MiB, is the same
  // in both images.
  changed[0] ^= 1;
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "oldmix", t), IsOk());
    backup(c, "disk0.img.fidx", image);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  Config enc = SharedPbsConfig();
  enc.EncKey = std::string(32, 'O');
  enc.Encrypt = true;
  std::string d1;
  {
    // What those versions did: the previous index fetched whatever its
    // crypt mode, and every position but the changed first one taken over.
    Client c(enc);
    ASSERT_THAT(c.Connect("host", "oldmix", t + 1), IsOk());
    // Asks the server directly, because DownloadPreviousFixedIndex does not offer an index of
    // another crypt mode.
    auto body = c.doRequest("GET", "/previous", {{"archive-name", {"disk0.img.fidx"}}}, {}, "", 1 << 20);
    ASSERT_THAT(body, IsOk());
    auto prev = parseFixedIndex(*body, "disk0.img.fidx");
    ASSERT_THAT(prev, IsOk());
    // Digest of the plain chunk that ends up in the encrypted snapshot; both refusals below are
    // tried on it.
    d1 = prev->Digests[1];
    UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(changed),
                                                                             .Size = 5 * MiB,
                                                                             .Archive = "disk0.img.fidx",
                                                                             .Previous = *prev,
                                                                             .Changed = std::unordered_set<int64_t>{0}});
    ASSERT_THAT(r.err, IsOk());
    // Position 0 is in the changed set and is read; position 1 comes from the previous index
    // unread.
    EXPECT_EQ(r.stats.ReusedChunks, 1);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));

  // As the restores open a snapshot: manifest first, decryption by its marker.
  auto open = [&](Client& r) {
    ASSERT_THAT(r.OpenReader("host", "oldmix", t + 1), IsOk());
    auto manifest = r.DownloadFile("index.json.blob");
    ASSERT_THAT(manifest, IsOk());
    ASSERT_TRUE(ManifestEncrypted(*manifest, r.blobDecoder()));
    r.SetDecrypt(true);
  };
  {
    Client r(enc);
    open(r);
    // Crosses both kinds in one read: the first chunk is sealed, the second plain.
    auto got = restore(r, "disk0.img.fidx");
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(*got == changed);
    // Plain data under another chunk's name is still refused.
    server().AddFault(testkit::PbsFault{.path = "/chunk", .kind = testkit::PbsFault::Kind::kBody,
                                        .body = encodeBlob(testkit::Noise(MiB, 12))});
    // Plain data that fails the digest test is reported as a failed decryption, with the same
    // words as for a wrong key.
    EXPECT_THAT(r.GetChunk(d1), ErrorMessageIs("Chunk " + d1 +
                                               ": Entschlüsselung fehlgeschlagen (falscher Schlüssel oder "
                                               "beschädigt): cipher: message authentication failed"));
  }

  // The same snapshot marked as one of the legacy scheme.
  const std::string stored = server().SnapshotDir("host", "oldmix", t + 1) + "/index.json.blob";
  auto raw = sys::ReadFile(stored);
  ASSERT_THAT(raw, IsOk());
  ZstdDecoder dec(1 << 20);
  auto text = decodeBlob(*raw, dec);
  ASSERT_THAT(text, IsOk());
  const size_t at = text->find("\"v2\"");
  ASSERT_NE(at, std::string::npos);
  // The quotes are part of the search, so it finds the complete value; 4 counts them as well.
  text->replace(at, 4, "\"v1\"");
  ASSERT_THAT(sys::WriteFile(stored, encodeBlob(*text)), IsOk());
  Client legacy(enc);
  open(legacy);
  ASSERT_THAT(legacy.DownloadFIDX("disk0.img.fidx"), IsOk());
  // The chunk that was restored above is now refused with its stored bytes unchanged, so the
  // marker alone decides.
  EXPECT_THAT(legacy.GetChunk(d1), ErrorMessageIs("Chunk " + d1 +
                                                  ": Entschlüsselung fehlgeschlagen (falscher Schlüssel oder "
                                                  "beschädigt): cipher: message authentication failed"));
}

// Stored indexes and file blobs are checked against the manifest before
// they are used: two swapped digests in an index keep it well-formed, and
// would otherwise restore wrong bytes without an error, or carry wrong
// chunks into the next snapshot.
TEST_F(ImageTest, DamagedIndexesAndBlobsAreCaughtByTheManifest) {
  const int64_t t = 1700000380;
  const std::string image = testkit::Noise(9 * MiB, 10);
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "damaged", t), IsOk());
    backup(c, "disk0.img.fidx", image);
    // The dynamic index is put together by hand with the client's lower calls: create, upload the
    // chunks, assign them, close.
    auto wid = c.createDynamicIndex("data.pxar.didx");
    ASSERT_THAT(wid, IsOk());
    std::vector<DidxEntry> entries;
    std::vector<std::string> digests;
    std::vector<uint64_t> offsets;
    uint64_t pos = 0;
    for (size_t size : {1000, 2000, 3000}) {
      // The size also serves as the seed, so the three pieces differ and have digests of their
      // own.
      const std::string piece = testkit::Noise(size, size);
      digests.push_back(DigestHex(c.chunkDigest(piece)));
      ASSERT_THAT(c.uploadDynamicChunk(*wid, digests.back(), piece), IsOk());
      // The assignment takes start offsets, the entries for the checksum take end offsets: 0,
      // 1000, 3000 against 1000, 3000, 6000.
      offsets.push_back(pos);
      pos += size;
      entries.push_back(DidxEntry{pos, digests.back()});
    }
    ASSERT_THAT(c.assignDynamicChunks(*wid, digests, offsets), IsOk());
    // The total size and the chunk count have to match the pieces: 1000 + 2000 + 3000 bytes in 3
    // chunks.
    ASSERT_THAT(c.closeDynamicIndex(*wid, DigestHex(dynamicIndexChecksum(entries)), 6000, 3), IsOk());
    ASSERT_THAT(c.uploadBlob("notes.blob", "some notes"), IsOk());
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  const std::string dir = server().SnapshotDir("host", "damaged", t);
  // Reads a stored file, lets the callback change its bytes and writes it back under the same
  // name.
  auto damage = [&](const std::string& name, const std::function<void(std::string&)>& how) {
    auto data = sys::ReadFile(dir + "/" + name);
    ASSERT_THAT(data, IsOk());
    how(*data);
    ASSERT_THAT(sys::WriteFile(dir + "/" + name, *data), IsOk());
  };
  // Digests of the first two chunks swapped; fixed entries are 32 bytes,
  // dynamic ones an end offset and then the digest (40 bytes).
  auto swap = [](std::string& d, size_t a, size_t b) {
    for (size_t i = 0; i < 32; ++i) std::swap(d[a + i], d[b + i]);
  };
  // An intact index that the manifest does not list.
  auto intact = sys::ReadFile(dir + "/disk0.img.fidx");
  ASSERT_THAT(intact, IsOk());
  ASSERT_THAT(sys::WriteFile(dir + "/copy.img.fidx", *intact), IsOk());
  // The entries begin at byte 4096, so the first two digests lie at 4096 and 4128.
  damage("disk0.img.fidx", [&](std::string& d) { swap(d, 4096, 4096 + 32); });
  // The extra 8 skips the end offset of each entry. The offsets stay where they are and keep
  // rising, so the index still looks in order.
  damage("data.pxar.didx", [&](std::string& d) { swap(d, 4096 + 8, 4096 + 40 + 8); });
  damage("notes.blob", [](std::string& d) { d.back() ^= 1; });

  Client r(SharedPbsConfig());
  ASSERT_THAT(r.OpenReader("host", "damaged", t), IsOk());
  // The different ways to an index or blob are tried one by one, because each of them has to make
  // the comparison with the manifest.
  EXPECT_THAT(r.DownloadFIDX("disk0.img.fidx"), ErrorIs(ErrManifestMismatch));
  EXPECT_THAT(r.DownloadDIDX("data.pxar.didx"), ErrorIs(ErrManifestMismatch));
  EXPECT_THAT(r.DownloadDIDXEntries("data.pxar.didx"), ErrorIs(ErrManifestMismatch));
  EXPECT_THAT(r.PxarReader("data.pxar.didx"), ErrorIs(ErrManifestMismatch));
  EXPECT_THAT(r.DownloadFile("notes.blob"), ErrorIs(ErrManifestMismatch));
  EXPECT_THAT(r.DownloadFIDX("copy.img.fidx"), ErrorIs(ErrManifestMismatch));

  // For a new backup a damaged previous index is no error: the calls come back empty, as if there
  // were none to build on.
  Client next(SharedPbsConfig());
  ASSERT_THAT(next.Connect("host", "damaged", t + 1), IsOk());
  EXPECT_FALSE(next.DownloadPreviousFixedIndex("disk0.img.fidx"));
  EXPECT_FALSE(next.downloadPreviousDynamicKnown("data.pxar.didx"));
}

TEST_F(ImageTest, EmptyImageIsRefusedBeforeAnyRequest) {
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "empty", 1700000400), IsOk());
  // Cleared after Connect, so whatever is logged from here on would come from BackupImage. The
  // size check stands before the index is created, which keeps the log empty.
  server().ClearRequests();
  UploadResult r = c.BackupImage(Context::Background(),
                                 ImageBackupRequest{.Reader = MemoryReader(""), .Size = 0, .Archive = "disk0.img.fidx"});
  EXPECT_THAT(r.err, ErrorIs(ErrEmptyImage));
  EXPECT_TRUE(server().Requests().empty());
}

// 300 zero chunks are enough for three index requests with little uploaded, as they all share one
// digest. The progress callback is checked along the way.
TEST_F(ImageTest, IndexListGoesInBatchesOf128) {
  const int64_t size = 300 * kImageChunkSize;
  // Makes up the 1200 MiB as they are read instead of holding them in memory. The offset does not
  // matter, and the full count returned completes a chunk in one call.
  auto zeros = [](char* buf, size_t n, uint64_t) -> Result<size_t> {
    std::memset(buf, 0, n);
    return n;
  };
  int64_t last_done = 0;
  bool monotonic = true;
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "batches", 1700000500), IsOk());
  server().ClearRequests();
  UploadResult r = c.BackupImage(
      Context::Background(), ImageBackupRequest{.Reader = zeros,
                                                .Size = size,
                                                .Archive = "disk0.img.fidx",
                                                .OnProgress = [&](int64_t done, int64_t total, int64_t) {
                                                  // Equal values are allowed, because the last report
                                                  // after the uploads repeats the size already reached
                                                  // in the loop.
                                                  monotonic = monotonic && done >= last_done && total == size;
                                                  last_done = done;
                                                }});
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(r.stats.NewChunks, 1);
  EXPECT_EQ(r.stats.ReusedChunks, 299);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last_done, size);
  // 128 + 128 + 44 chunks make three requests; the last batch is sent although it is not full.
  EXPECT_EQ(CountRequests(server().Requests(), "PUT", "/fixed_index"), 3u);
}

// The request claims 12 MiB but the medium holds 4 MiB and 100 bytes. The second chunk gets 100
// bytes and would end at 8 MiB, short of the claimed size, so it is an error and not filled with
// zeros.
TEST_F(ImageTest, MediumThatEndsEarly) {
  const std::string image = testkit::Noise(4 * MiB + 100, 6);
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "short", 1700000600), IsOk());
  UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                           .Size = 12 * MiB,
                                                                           .Archive = "disk0.img.fidx"});
  EXPECT_THAT(r.err, ErrorMessageIs("Volume lesen bei 4194304: vorzeitiges Medienende bei 4194304: nur "
                                    "100/4194304 Bytes gelesen"));
  // The chunk that failed is not counted, because the statistics are raised after a successful
  // read. The result carries them in spite of the error.
  EXPECT_EQ(r.stats.ChunkCount, 1);
}

// Position reuse needs a changed set and a previous index together. The first session gives the
// set alone, the second gives both but with one digest spoilt. The image has chunks of 4 MiB, 4
// MiB and 5 bytes.
TEST_F(ImageTest, ChangedSetAndPreviousIndexNeedEachOther) {
  const std::string image = testkit::Noise(8 * MiB + 5, 7);
  const int64_t t = 1700000700;
  {
    Client c(SharedPbsConfig());
    ASSERT_THAT(c.Connect("host", "pairs", t), IsOk());
    // A changed set without a previous index: every chunk is read.
    EXPECT_EQ(backup(c, "disk0.img.fidx", image, std::unordered_set<int64_t>{}).BytesRead, 8 * MiB + 5);
    ASSERT_THAT(c.FinishSnapshot(), IsOk());
  }
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "pairs", t + 1), IsOk());
  auto prev = c.DownloadPreviousFixedIndex("disk0.img.fidx");
  ASSERT_TRUE(prev);
  // The text cannot be parsed as a digest, so this position is not taken over although the changed
  // set leaves it out.
  prev->Digests[1] = "not a digest";  // read and processed normally
  UploadResult r = c.BackupImage(Context::Background(), ImageBackupRequest{.Reader = MemoryReader(image),
                                                                           .Size = 8 * MiB + 5,
                                                                           .Archive = "disk0.img.fidx",
                                                                           .Previous = prev,
                                                                           .Changed = std::unordered_set<int64_t>{}});
  ASSERT_THAT(r.err, IsOk());
  // The second chunk alone is read; the first and the 5-byte tail come from the index.
  EXPECT_EQ(r.stats.BytesRead, 4 * MiB);
  EXPECT_EQ(r.stats.ReusedChunks, 2);  // by position
  EXPECT_EQ(r.stats.NewChunks, 1);     // its digest is no longer among the known ones
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  ASSERT_THAT(c.Close(), IsOk());
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  // Shows that the spoilt digest did not reach the new index: the one computed from the data took
  // its place.
  EXPECT_THAT(server().Verify("host", "pairs", t + 1), IsOk());
}

// The size and checksum a blob gets in the manifest are those of its encoded form, not of the text
// passed in.
TEST_F(ImageTest, BlobsAreListedWithTheirStoredSize) {
  const int64_t t = 1700000800;
  Client c(SharedPbsConfig());
  ASSERT_THAT(c.Connect("host", "blobs", t), IsOk());
  server().ClearRequests();
  ASSERT_THAT(c.uploadBlob("notes.blob", "abc"), IsOk());
  const auto log = server().Requests();
  // The upgrade is in the log although it was cleared after Connect.
  ASSERT_EQ(log.size(), 2u);  // upgrade, blob
  // 15 bytes are announced for a text of 3, the rest being what the encoding adds.
  EXPECT_EQ(log[1].query, "encoded-size=15&file-name=notes.blob");
  ASSERT_EQ(c.manifest().Files.size(), 1u);
  EXPECT_EQ(c.manifest().Files[0].Size, 15);
  // Hashing a second encoding of the same text works because it yields the same bytes as the
  // upload.
  EXPECT_EQ(c.manifest().Files[0].Csum, DigestHex(crypto::Sha256(encodeBlob("abc"))));
  ASSERT_THAT(c.FinishSnapshot(), IsOk());
  ASSERT_THAT(c.Close(), IsOk());
  ASSERT_TRUE(server().WaitIdle(std::chrono::seconds(60)));
  EXPECT_THAT(server().Verify("host", "blobs", t), IsOk());

  // A session in which nothing was registered still finishes.
  Client e(SharedPbsConfig());
  // One second later in the same group, so it is a snapshot of its own with no files to list.
  ASSERT_THAT(e.Connect("host", "blobs", t + 1), IsOk());
  EXPECT_THAT(e.FinishSnapshot(), IsOk());
}

}  // namespace
}  // namespace corvid::pbs
