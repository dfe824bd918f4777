/*
 * Exercises the chunk store against real temporary directories, comparing what its calls return
 * with the bytes, names and permissions found on disk. The fixture opens a fresh store for each
 * test; tests then damage, age or replace files behind the store's back and check how reading,
 * verification, collection and reassembly respond. Lock tests use a second handle, a second thread
 * and another process. The batch test runs twice, once for unnamed staged files and once for named
 * temporaries. The last tests fill a tiny mounted file system, and skip themselves where mounting
 * is not permitted.
 */
#include "imgstore/store.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/fileinfo.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/planted.h"
#include "testing/tempdir.h"

namespace corvid::imgstore {
namespace {

namespace fs = std::filesystem;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Exactly the 32 bytes that New demands. Tests also hand it straight to AesGcm, so they can
// decrypt chunk files without going through the store.
const std::string kKey(32, 'k');

// Every regular file below dir, relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overloads a directory that cannot be opened gives an empty list instead of
  // an exception, and an error while advancing ends the walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified, and callers compare the list with ElementsAre, which depends
  // on order.
  std::sort(out.begin(), out.end());
  return out;
}

// The store sits in an optional because its only constructors outside New are copies and moves. It
// is declared after the directory, so it is destroyed before the directory is.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dir_.path() + "/store", kKey);
    // A fatal failure here makes gtest skip the test body, so tests may dereference store_ without
    // checking it.
    ASSERT_THAT(s, IsOk());
    store_.emplace(std::move(*s));
  }
  // The digest must be valid: the Result is dereferenced without a check.
  std::string chunkFile(const std::string& digest) { return *store_->chunkPath(digest); }

  testkit::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(StoreTest, NewMakesTheLayoutAndRefusesOtherKeySizes) {
  EXPECT_TRUE(sys::IsDirectory(dir_.path() + "/store/chunks"));
  EXPECT_TRUE(sys::IsDirectory(dir_.path() + "/store/index"));
  EXPECT_EQ(testkit::PermissionsOf(dir_.path() + "/store/chunks"), 0755u);
  EXPECT_THAT(Store::New(dir_.path() + "/x", std::string(31, 'k')),
              ErrorMessageIs("imgstore: key must be 32 bytes, got 31"));
  // The key is good here, so the refusal can come only from the empty root.
  EXPECT_FALSE(Store::New("", kKey));
}

TEST_F(StoreTest, PutStoresEncryptedChunksOnceUnderTheirDigest) {
  // The run of 2 MiB of 'A' gives the test a pattern to look for in the stored file, and the noise
  // fills the chunk up to its full 4 MiB.
  std::string data = std::string(kChunkSize / 2, 'A') + testkit::Noise(kChunkSize / 2, 1);
  auto first = store_->Put(data);
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->digest, Digest(data));
  // Compares with a hash computed apart from Digest, so that an error shared by Digest and Put
  // would still show.
  EXPECT_EQ(first->digest, base::HexEncode(crypto::Sha256(data)));
  auto second = store_->Put(data);
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->is_new);
  EXPECT_EQ(second->digest, first->digest);

  const std::string d = first->digest;
  // One path after two Puts shows both that the second wrote nothing and that no temporary file
  // stayed behind.
  EXPECT_THAT(filesBelow(dir_.path() + "/store/chunks"), ElementsAre(d.substr(0, 2) + "/" + d));
  std::string file = *sys::ReadFile(chunkFile(d));
  // Nonce, ciphertext and tag: 12 + 4194304 + 16 = 4194332 bytes. GCM does not pad, so the
  // ciphertext is as long as the plain data.
  EXPECT_EQ(file.size(), 12 + data.size() + 16);
  EXPECT_EQ(file.find(std::string(64, 'A')), std::string::npos) << "plain bytes on disk";
  EXPECT_EQ(testkit::PermissionsOf(chunkFile(d)), 0644u);
  EXPECT_EQ(testkit::PermissionsOf(sys::DirName(chunkFile(d))), 0755u);

  // The format is the documented one: nonce, AES-256-GCM, tag.
  auto gcm = crypto::AesGcm::New(kKey);
  ASSERT_THAT(gcm, IsOk());
  // Open takes the nonce by itself, and the ciphertext with the tag still attached to its end.
  auto plain = gcm->Open(std::string_view(file).substr(0, 12), std::string_view(file).substr(12));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, data);

  auto got = store_->Get(d);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, data);
  EXPECT_TRUE(store_->Has(d));

  // Two writes of equal data draw different nonces.
  auto other = Store::New(dir_.path() + "/store2", kKey);
  // A second root is needed: in the first store the chunk exists already, so another Put would
  // write nothing to compare.
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(other->Put(data), IsOk());
  // Key and data are equal, so a repeated nonce would have produced an identical file.
  EXPECT_NE(*sys::ReadFile(*other->chunkPath(d)), file);
}

TEST_F(StoreTest, DamagedChunksAreDetectedByGetAndVerify) {
  auto a = store_->Put(testkit::Noise(1000, 1));
  auto b = store_->Put(testkit::Noise(2000, 2));
  auto c = store_->Put(testkit::Noise(3000, 3));
  auto e = store_->Put(testkit::Noise(4000, 4));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(e, IsOk());

  // a and b swap files: each decrypts, but to the other's bytes.
  std::string fa = *sys::ReadFile(chunkFile(a->digest));
  std::string fb = *sys::ReadFile(chunkFile(b->digest));
  // The tag does not cover the digest, as no associated data is used, so both swapped files
  // authenticate. Only the comparison of the plain bytes with the requested digest can find the
  // swap.
  ASSERT_THAT(sys::WriteFile(chunkFile(a->digest), fb), IsOk());
  ASSERT_THAT(sys::WriteFile(chunkFile(b->digest), fa), IsOk());
  EXPECT_THAT(store_->Get(a->digest), ErrorMessageIs("imgstore: chunk " + a->digest + " failed integrity check"));
  EXPECT_THAT(store_->Get(b->digest), ErrorMessageIs("imgstore: chunk " + b->digest + " failed integrity check"));

  // One flipped bit fails authentication.
  std::string fc = *sys::ReadFile(chunkFile(c->digest));
  // The file has 12 + 3000 + 16 = 3028 bytes, so byte 500 lies in the ciphertext, after the nonce
  // and before the tag at 3012.
  fc[500] ^= 0x10;
  ASSERT_THAT(sys::WriteFile(chunkFile(c->digest), fc), IsOk());
  auto bad = store_->Get(c->digest);
  EXPECT_THAT(bad, ErrorIs(crypto::ErrAuthFailed));
  // The outer message names the chunk while the cause stays recognisable to ErrorIs, so callers
  // can tell a failed authentication from other read errors.
  EXPECT_THAT(bad, ErrorMessageIs("imgstore: chunk " + c->digest + ": " + crypto::ErrAuthFailed.message()));

  // A file of 11 bytes is truncated.
  ASSERT_THAT(sys::WriteFile(chunkFile(e->digest), std::string(11, 'x')), IsOk());
  EXPECT_THAT(store_->Get(e->digest), ErrorMessageIs("imgstore: chunk " + e->digest + " truncated"));

  auto good = store_->Put(testkit::Noise(500, 5));
  ASSERT_THAT(good, IsOk());
  Index idx;
  // Eight positions hold five distinct digests: the empty entry names no chunk, and the second
  // good and the second a are repeats. Four of the five are damaged, which gives the counts 5 and
  // 4 below.
  idx.Chunks = {a->digest, b->digest, "", c->digest, e->digest, good->digest, good->digest, a->digest};
  std::vector<std::string> reported;
  auto deep = store_->Verify(Context::Background(), idx, true,
                             [&](const std::string& d, const Error&) { reported.push_back(d); });
  ASSERT_THAT(deep, IsOk());
  EXPECT_EQ(deep->checked, 5);
  EXPECT_EQ(deep->bad, 4);
  // Bad chunks are expected in the order of their first position, and a is reported once although
  // it is listed twice.
  EXPECT_THAT(reported, ElementsAre(a->digest, b->digest, c->digest, e->digest));

  // Without deep only presence counts.
  auto shallow = store_->Verify(Context::Background(), idx, false);
  ASSERT_THAT(shallow, IsOk());
  EXPECT_EQ(shallow->checked, 5);
  // The four damaged files are still regular files under the right names, so a check of presence
  // alone accepts them.
  EXPECT_EQ(shallow->bad, 0);
  // Removing the one intact chunk leaves exactly one digest without a file, hence one bad chunk in
  // the next shallow run.
  ASSERT_EQ(::unlink(chunkFile(good->digest).c_str()), 0);
  shallow = store_->Verify(Context::Background(), idx, false);
  EXPECT_EQ(shallow->bad, 1);
}

TEST_F(StoreTest, VerifyChecksARepeatedDigestOnce) {
  auto a = store_->Put("abc");
  ASSERT_THAT(a, IsOk());
  Index idx;
  idx.Chunks.assign(10, a->digest);
  auto v = store_->Verify(Context::Background(), idx, true);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->checked, 1);
  EXPECT_EQ(v->bad, 0);
}

TEST_F(StoreTest, InvalidDigestsAndHostileFiles) {
  // Right length and hexadecimal letters, but upper case: only the lower-case rule can refuse it.
  // Accepting it would give one chunk two possible names.
  std::string upper = std::string(64, 'A');
  EXPECT_THAT(store_->Get(upper), ErrorMessageIs("imgstore: ungültiger Digest \"" + upper + "\""));
  EXPECT_FALSE(store_->Has(upper));
  EXPECT_FALSE(store_->Has("../../etc/passwd"));
  EXPECT_FALSE(store_->Get("../x"));

  // A chunk file far too large for a chunk is refused before it is read whole.
  std::string d = Digest("big");
  // No Put has run for this digest, so its two-character folder has to be made by hand.
  ASSERT_THAT(sys::MkdirAll(sys::DirName(chunkFile(d)), 0755), IsOk());
  ASSERT_EQ(::truncate(chunkFile(d).c_str(), 0), -1);  // does not exist yet
  sys::File f = *sys::File::Create(chunkFile(d));
  // Gives the file a length of 16 MiB without writing data. The largest genuine chunk file has
  // 4194332 bytes, so the length alone is enough to refuse it.
  ASSERT_EQ(::ftruncate(f.fd(), kChunkSize * 4), 0);
  EXPECT_THAT(store_->Get(d), ErrorMessageIs("imgstore: chunk " + d + " too large"));
}

TEST_F(StoreTest, IndexesRoundTripInTheirDocumentedForm) {
  Index idx;
  idx.Item = "cli";
  idx.Volume = "C";
  idx.CreatedUnix = 1700000000;
  // 5 MiB covers two positions, a full one and one of 1 MiB, which is why two entries follow; the
  // empty one stands for zeros.
  idx.VolumeSize = 5 * 1048576;
  idx.Chunks = {Digest("x"), ""};
  ASSERT_THAT(store_->WriteIndex("img-1", idx), IsOk());
  std::string text = *sys::ReadFile(dir_.path() + "/store/index/img-1.json");
  // Compared byte for byte: keys in the order of JsonFields, two spaces of indentation, no final
  // line break, and the three optional keys left out because they are empty.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"item\": \"cli\",\n  \"volume\": \"C\",\n  \"createdUnix\": 1700000000,\n"
                  "  \"volumeSize\": 5242880,\n  \"chunkSize\": 4194304,\n  \"chunks\": [\n    \"" +
                      Digest("x") + "\",\n    \"\"\n  ]\n}");
  EXPECT_EQ(testkit::PermissionsOf(dir_.path() + "/store/index/img-1.json"), 0644u);
  auto back = store_->ReadIndex("img-1");
  ASSERT_THAT(back, IsOk());
  // The defaulted comparison covers the omitted optional fields too, so they must come back as
  // empty strings.
  EXPECT_EQ(*back, idx);

  // Other writers' optional keys are read; unknown keys and a foreign
  // version are accepted.
  ASSERT_THAT(sys::WriteFile(dir_.path() + "/store/index/img-2.json",
                             R"({"version":7,"item":"i","hostname":"h","osVersion":"o","diskModel":"m","x":1})"),
              IsOk());
  auto other = store_->ReadIndex("img-2");
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->Version, 7);
  EXPECT_EQ(other->Hostname, "h");
  EXPECT_EQ(other->OSVersion, "o");
  EXPECT_EQ(other->DiskModel, "m");
  // The file has no "chunks" key at all; a missing key leaves the field at its default and is not
  // an error.
  EXPECT_THAT(other->Chunks, IsEmpty());

  EXPECT_THAT(store_->ReadIndex("missing"), ErrorIs(ErrNotExist));
}

TEST_F(StoreTest, NamesThatLeaveTheIndexFolderAreRefused) {
  Index idx;
  // The last name is built with an explicit length of 3 so that the NUL stays inside it; built
  // from the literal alone it would end after "a".
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../evil"),
                          std::string("a/b"), std::string("/abs"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store_->WriteIndex(bad, idx));
    EXPECT_FALSE(store_->ReadIndex(bad));
    EXPECT_FALSE(store_->DeleteIndex(bad));
  }
  // Looks below the whole temporary directory and not just index/, because "../evil" would have
  // landed one level higher, in the store's root.
  EXPECT_THAT(filesBelow(dir_.path()), IsEmpty());
  EXPECT_THAT(store_->WriteIndex("..x", idx), IsOk());  // dots inside a name are fine
}

TEST_F(StoreTest, ListAndDeleteIndexes) {
  const std::string index_dir = dir_.path() + "/store/index";
  // Of these five files two are snapshots. "a" lacks the .json suffix, the .tmp file is an
  // unfinished write, and ".json" would leave an empty name, which ValidName refuses.
  ASSERT_THAT(sys::WriteFile(index_dir + "/a", "{}"), IsOk());
  ASSERT_THAT(sys::WriteFile(index_dir + "/b.json", "{}"), IsOk());
  ASSERT_THAT(sys::WriteFile(index_dir + "/b.json.0123456789ab.tmp", "{"), IsOk());
  ASSERT_THAT(sys::WriteFile(index_dir + "/B.json", "{}"), IsOk());
  ASSERT_THAT(sys::WriteFile(index_dir + "/.json", "{}"), IsOk());
  // Byte order puts upper case first: 'B' is 0x42 and 'b' is 0x62.
  EXPECT_THAT(*store_->ListSnapshots(), ElementsAre("B", "b"));

  EXPECT_THAT(store_->DeleteIndex("b"), IsOk());
  EXPECT_THAT(store_->DeleteIndex("b"), IsOk());  // gone already counts as removed
  EXPECT_THAT(*store_->ListSnapshots(), ElementsAre("B"));

  // With the whole folder gone, listing must give an empty result and not an error.
  ASSERT_THAT(sys::RemoveAll(index_dir), IsOk());
  auto none = store_->ListSnapshots();
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(StoreTest, GCRemovesOldUnreferencedChunksAndStaleTemporaries) {
  auto kept = store_->Put("referenced");
  auto old_orphan = store_->Put("orphan old");
  auto young_orphan = store_->Put("orphan young");
  ASSERT_THAT(kept, IsOk());
  ASSERT_THAT(old_orphan, IsOk());
  ASSERT_THAT(young_orphan, IsOk());
  Index idx;
  idx.Chunks = {kept->digest, ""};
  ASSERT_THAT(store_->WriteIndex("img-a", idx), IsOk());

  // The ages surround the 24-hour grace period. The referenced chunk is 90 days old, so only its
  // index entry protects it; the orphans lie one hour past the limit and one hour short of it.
  ASSERT_TRUE(testkit::SetAge(chunkFile(kept->digest), 90 * 86400));
  ASSERT_TRUE(testkit::SetAge(chunkFile(old_orphan->digest), 25 * 3600));
  ASSERT_TRUE(testkit::SetAge(chunkFile(young_orphan->digest), 23 * 3600));
  const std::string sub = sys::DirName(chunkFile(kept->digest));
  // Named like a real temporary for the kept chunk and placed in the same folder, so the collector
  // must tell the two apart by the name's ending.
  ASSERT_THAT(sys::WriteFile(sub + "/" + kept->digest + ".0123456789ab.tmp", "partial"), IsOk());
  ASSERT_TRUE(testkit::SetAge(sub + "/" + kept->digest + ".0123456789ab.tmp", 25 * 3600));
  ASSERT_THAT(sys::WriteFile(sub + "/fresh.tmp", "partial"), IsOk());
  // Lies directly in chunks/ instead of in a two-character folder. Despite its age it must
  // survive, since the collector removes only chunks and temporary chunk files.
  ASSERT_THAT(sys::WriteFile(dir_.path() + "/store/chunks/stray", "x"), IsOk());
  ASSERT_TRUE(testkit::SetAge(dir_.path() + "/store/chunks/stray", 90 * 86400));

  auto removed = store_->GC(Context::Background());
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 1);  // removed temporaries are not counted
  EXPECT_TRUE(store_->Has(kept->digest));
  EXPECT_FALSE(store_->Has(old_orphan->digest));
  EXPECT_TRUE(store_->Has(young_orphan->digest));
  EXPECT_FALSE(sys::PathExists(sub + "/" + kept->digest + ".0123456789ab.tmp"));
  EXPECT_TRUE(sys::PathExists(sub + "/fresh.tmp"));
  EXPECT_TRUE(sys::PathExists(dir_.path() + "/store/chunks/stray"));
}

TEST_F(StoreTest, GCRemovesNothingWhileAnIndexIsUnreadable) {
  auto orphan = store_->Put("orphan");
  ASSERT_THAT(orphan, IsOk());
  // Old enough to be collected, so its survival can be explained only by the aborted run. The
  // unreadable index might have named it.
  ASSERT_TRUE(testkit::SetAge(chunkFile(orphan->digest), 30 * 86400));
  ASSERT_THAT(sys::WriteFile(dir_.path() + "/store/index/img-bad.json", "{not json"), IsOk());
  auto gc = store_->GC(Context::Background());
  ASSERT_FALSE(gc);
  EXPECT_THAT(gc.error().message(), HasSubstr("GC aborted (index img-bad unreadable): "));
  EXPECT_TRUE(store_->Has(orphan->digest));
  // The lock was released on the way out.
  EXPECT_THAT(store_->Lock(Context::Background()), IsOk());
}

// A FIFO or a device where a chunk or an index belongs never hangs a reader
// (GC would hang holding the store lock) nor makes it read without end: each
// operation ends within its deadline, with a clear error where it needs the
// file, counting a bad chunk where it reports them.
TEST_F(StoreTest, PlantedFifosAndDevicesEndEveryReaderInTime) {
  using testkit::Planted;
  struct Case {
    Planted what;
    bool at_index;  // else at a chunk that an index names
  };
  // Three kinds of planted object, each at both places. A planted index must stop the collector; a
  // planted chunk must not.
  const Case cases[] = {
      {Planted::kFifo, false},       {Planted::kZeroLink, false}, {Planted::kCharDevice, false},
      {Planted::kFifo, true},        {Planted::kZeroLink, true},  {Planted::kCharDevice, true},
  };
  const auto limit = std::chrono::seconds(2);
  int n = 0;
  // ASSERT and GTEST_SKIP return from this lambda and not from the test body, so the loop below
  // still goes on to the next case. Each call opens its own store, numbered by n.
  auto check = [&](const Case& c) {
    auto made = Store::New(dir_.path() + "/planted-" + std::to_string(n++), kKey);
    ASSERT_THAT(made, IsOk());
    const Store& store = *made;
    const std::string good_data = testkit::Noise(1000, 1);
    auto good = store.Put(good_data);
    auto orphan = store.Put("orphan");
    ASSERT_THAT(good, IsOk());
    ASSERT_THAT(orphan, IsOk());
    ASSERT_TRUE(testkit::SetAge(*store.chunkPath(orphan->digest), 30 * 86400));
    const std::string planted_data = "planted";
    // Only the digest is computed here. Nothing has been stored under it, so its path is still
    // free for the planted object.
    const std::string planted = Digest(planted_data);
    Index idx;
    idx.VolumeSize = 2 * kChunkSize;
    idx.Chunks = {good->digest, planted};
    ASSERT_THAT(store.WriteIndex("img-a", idx), IsOk());
    // img-b is planted beside the readable img-a, so a collector that skipped bad indexes would
    // still find one to work with and would delete the orphan.
    const std::string path = c.at_index ? store.indexPath("img-b") : *store.chunkPath(planted);
    ASSERT_THAT(sys::MkdirAll(sys::DirName(path), 0755), IsOk());
    if (!testkit::Plant(c.what, path)) GTEST_SKIP() << "cannot plant: " << std::strerror(errno);

    // Each operation gets the limit as its deadline and must end within it.
    auto ends = [&](const std::function<void(const Context&)>& op) {
      auto ctx = WithTimeout(Context::Background(), limit);
      return testkit::EndsWithin(limit, {path}, [&] { op(ctx.ctx); });
    };
    // Starts out as a success, so where an error is expected, a call that assigned no result fails
    // the test.
    Result<int64_t> gc = 0;
    EXPECT_TRUE(ends([&](const Context& ctx) { gc = store.GC(ctx); })) << "GC";
    if (c.at_index) {
      ASSERT_FALSE(gc);
      EXPECT_THAT(gc.error().message(), HasSubstr("GC aborted (index img-b unreadable): "));
      EXPECT_TRUE(store.Has(orphan->digest)) << "removed while an index was unreadable";
      Result<Index> read = Index{};
      EXPECT_TRUE(ends([&](const Context&) { read = store.ReadIndex("img-b"); })) << "ReadIndex";
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().message(), HasSubstr(path));
    } else {
      EXPECT_THAT(gc, IsOk());
      // The planted object is at a chunk path, which does not hinder reading the indexes, so
      // collection runs to its end and removes the 30-day-old orphan.
      EXPECT_FALSE(store.Has(orphan->digest));

      // A planted object is bad in both modes: a deep check cannot read it, and a shallow one does
      // not count it as present because it is not a regular file.
      for (bool deep : {true, false}) {
        std::vector<std::string> reported;
        Result<VerifyResult> v = VerifyResult{};
        EXPECT_TRUE(ends([&](const Context& ctx) {
          v = store.Verify(ctx, idx, deep, [&](const std::string& d, const Error&) { reported.push_back(d); });
        })) << "Verify deep=" << deep;
        ASSERT_THAT(v, IsOk());
        EXPECT_EQ(v->checked, 2);
        EXPECT_EQ(v->bad, 1) << "deep=" << deep;
        EXPECT_THAT(reported, ElementsAre(planted));
      }

      StringWriter w;
      Result<void> re;
      EXPECT_TRUE(ends([&](const Context& ctx) { re = store.Reassemble(ctx, idx, w); })) << "Reassemble";
      ASSERT_FALSE(re);
      // Positions count from 0, so this is the second of two; the good chunk before it was read
      // without trouble.
      EXPECT_THAT(re.error().message(), ::testing::StartsWith("chunk 1/2: "));
      EXPECT_THAT(re.error().message(), HasSubstr(path));

      // Storing that data again replaces the planted thing with its chunk.
      Result<PutResult> put = PutResult{};
      Result<std::string> back;
      EXPECT_TRUE(ends([&](const Context&) {
        put = store.Put(planted_data);
        back = store.Get(planted);
      })) << "Put";
      ASSERT_THAT(put, IsOk());
      // Has is false for anything but a regular file, so Put does not take the digest for stored
      // and writes the chunk anew.
      EXPECT_TRUE(put->is_new);
      EXPECT_THAT(back, IsOk());
    }
    // Whatever happened, the store lock is free again.
    auto relock = WithTimeout(Context::Background(), limit);
    EXPECT_THAT(store.Lock(relock.ctx), IsOk());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testkit::PlantedName(c.what)) + (c.at_index ? " at an index" : " at a chunk"));
    check(c);
  }
}

TEST_F(StoreTest, LockExcludesOtherHoldersInThisProcessAndWaitsCancellably) {
  auto held = store_->Lock(Context::Background());
  ASSERT_THAT(held, IsOk());
  EXPECT_EQ(testkit::PermissionsOf(dir_.path() + "/store/.lock"), 0600u);

  auto other = Store::New(dir_.path() + "/store", kKey);  // a second handle, as another job would have
  ASSERT_THAT(other, IsOk());
  auto waited = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  // The first handle belongs to this same process. The lock goes with the open file, so a second
  // open of the file has to wait like a stranger.
  EXPECT_THAT(other->Lock(waited.ctx), ErrorIs(ErrDeadlineExceeded));
  auto gc_wait = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  // GC takes the lock itself, so its waiting must end with the context as well.
  EXPECT_THAT(other->GC(gc_wait.ctx), ErrorIs(ErrDeadlineExceeded));

  auto cancelled = WithCancel(Context::Background());
  std::thread canceller([&] {
    // Gives Lock time to start waiting, so that the cancellation interrupts a wait in progress.
    // This context has no deadline, so nothing else would end that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.cancel();
  });
  EXPECT_THAT(other->Lock(cancelled.ctx), ErrorIs(ErrCancelled));
  canceller.join();

  ASSERT_THAT(held->Unlock(), IsOk());
  EXPECT_THAT(other->Lock(Context::Background()), IsOk());
}

TEST_F(StoreTest, LockExcludesFlockFromAnotherProcess) {
  auto flock_path = sys::LookPath("flock");
  auto sh = sys::LookPath("sh");
  if (!flock_path || !sh) GTEST_SKIP() << "flock(1) not installed";
  const std::string lock_file = dir_.path() + "/store/.lock";

  // The other process holds the lock: we wait.
  auto proc = sys::Process::Start(
      Context::Background(),
      sys::Command{.path = *flock_path, .args = {lock_file, *sh, "-c", "echo locked; exec sleep 60"}, .stdout_pipe = true});
  ASSERT_THAT(proc, IsOk());
  char buf[16];
  // The shell prints only once flock(1) has the lock, so this read must come first; without it our
  // own Lock could win the race.
  auto n = (*proc)->Stdout().Read(buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  ASSERT_EQ(std::string(buf, *n), "locked\n");
  auto waited = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_THAT(store_->Lock(waited.ctx), ErrorIs(ErrDeadlineExceeded));
  (*proc)->Terminate();
  (void)(*proc)->Wait();

  // We hold it: the other process cannot get it.
  auto held = store_->Lock(Context::Background());
  ASSERT_THAT(held, IsOk());
  // With -n, flock(1) fails at once instead of waiting. The Result says that the command ran, and
  // its status says whether it got the lock.
  auto out = sys::RunCapture(Context::Background(), sys::Command{.path = *flock_path, .args = {"-n", lock_file, "true"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->status.ok());
  ASSERT_THAT(held->Unlock(), IsOk());
  // The same command succeeds after Unlock, which shows that the failure before came from the lock
  // and not from the command.
  out = sys::RunCapture(Context::Background(), sys::Command{.path = *flock_path, .args = {"-n", lock_file, "true"}});
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->status.ok());
}

TEST_F(StoreTest, ReassembleWritesExactlyTheVolumeSize) {
  std::string first = testkit::Noise(kChunkSize, 7);
  auto a = store_->Put(first);
  ASSERT_THAT(a, IsOk());
  Index idx;
  idx.VolumeSize = 5 * 1048576;
  idx.Chunks = {a->digest, ""};
  StringWriter w;
  ASSERT_THAT(store_->Reassemble(Context::Background(), idx, w), IsOk());
  // Position 0 gives its 4 MiB. The empty position 1 is cut to the 1 MiB that remains and written
  // as zeros.
  EXPECT_EQ(w.str(), first + std::string(1048576, '\0'));

  // A short chunk is padded, so later positions keep their offsets.
  auto shorter = store_->Put("short");
  ASSERT_THAT(shorter, IsOk());
  // 4194307 bytes make two positions. The first is 5 bytes of "short" and 4194299 zeros, the
  // second the first 3 bytes of the other chunk. The third entry is not even a digest, but lies
  // past the end and is not looked at.
  idx.VolumeSize = kChunkSize + 3;
  idx.Chunks = {shorter->digest, a->digest, "ignored beyond the size"};
  StringWriter w2;
  ASSERT_THAT(store_->Reassemble(Context::Background(), idx, w2), IsOk());
  EXPECT_EQ(w2.str(), "short" + std::string(kChunkSize - 5, '\0') + first.substr(0, 3));

  // A list too short for the size is an error, never a short image.
  idx.VolumeSize = 2 * kChunkSize + 1;
  idx.Chunks = {a->digest, a->digest};
  StringWriter w3;
  EXPECT_FALSE(store_->Reassemble(Context::Background(), idx, w3));

  // A chunk that cannot be read names its position.
  std::string missing = Digest("never stored");
  idx.VolumeSize = 2 * kChunkSize;
  idx.Chunks = {a->digest, missing};
  StringWriter w4;
  auto r = store_->Reassemble(Context::Background(), idx, w4);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("chunk 1/2: "));
  // The position is added in front without hiding the cause, so a missing chunk can still be told
  // from a damaged one.
  EXPECT_THAT(r, ErrorIs(ErrNotExist));
}

// A batch names its chunks only at Commit: before it they are temporary
// files (a crash leaves nothing a later run would trust), after it they are
// ordinary chunk files in the documented format. Chunks never committed go
// with the batch.
// Both ways a new chunk waits for its name: unnamed, and (a file system
// without unnamed files) as a temporary file beside it.
class StagingStoreTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Set before the base SetUp and before anything is stored, so the whole test stages its chunks
    // in one way.
    sys::SetUnnamedFilesForTesting(!named());
    StoreTest::SetUp();
  }
  // The switch does not belong to the fixture and would outlast it, so it is put back for the
  // tests that follow.
  void TearDown() override { sys::SetUnnamedFilesForTesting(true); }
  bool named() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Staging, StagingStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporaries" : "UnnamedFiles"; });

TEST_P(StagingStoreTest, ChunkBatchNamesChunksOnlyWhenCommitted) {
  const std::string a = testkit::Noise(kChunkSize, 11);  // the size of a direct write plus a tail
  const std::string b = "short";
  auto known = store_->Put("known already");
  ASSERT_THAT(known, IsOk());
  const auto before = filesBelow(dir_.path() + "/store/chunks");
  {
    // The inner scope ends the batch's life before the last checks, which look at what its
    // destructor leaves behind.
    ChunkBatch batch(*store_);
    SealBuffer buf;
    std::vector<Result<PutResult>> puts;
    // Puts a, b and then a again. The repeat is not on disk under its final name yet, so only the
    // batch's own record of claimed digests can recognise it.
    for (const std::string* d : {&a, &b, &a}) puts.push_back(batch.Put(Digest(*d), *d, buf));
    puts.push_back(batch.Put(known->digest, "known already", buf));
    for (auto& p : puts) ASSERT_THAT(p, IsOk());
    EXPECT_TRUE(puts[0]->is_new);
    EXPECT_TRUE(puts[1]->is_new);
    EXPECT_FALSE(puts[2]->is_new) << "the same chunk twice in one batch";
    EXPECT_FALSE(puts[3]->is_new);
    EXPECT_EQ(batch.Pending(), 2u);
    EXPECT_FALSE(store_->Has(Digest(a)));
    EXPECT_FALSE(store_->Has(Digest(b)));
    auto files = filesBelow(dir_.path() + "/store/chunks");
    // Named staging shows one temporary each for a and b. Unnamed files have no directory entry,
    // so the walk finds only what was there before.
    EXPECT_EQ(files.size(), before.size() + (named() ? 2 : 0));
    for (const auto& f : files) {
      const bool old = std::find(before.begin(), before.end(), f) != before.end();
      EXPECT_TRUE(old || f.ends_with(".tmp")) << f;
    }

    ASSERT_THAT(batch.Commit(), IsOk());
    EXPECT_EQ(batch.Pending(), 0u);
    EXPECT_EQ(filesBelow(dir_.path() + "/store/chunks").size(), before.size() + 2);
    for (const std::string* d : {&a, &b}) {
      const std::string path = chunkFile(Digest(*d));
      std::string file = *sys::ReadFile(path);
      // 4194332 bytes for a and 5 + 28 = 33 for b. Writes past the page cache go in aligned
      // blocks, so the exact length shows that no padding stayed in the file.
      ASSERT_EQ(file.size(), 12 + d->size() + 16);
      auto plain = crypto::AesGcm::New(kKey)->Open(std::string_view(file).substr(0, 12), std::string_view(file).substr(12));
      ASSERT_THAT(plain, IsOk());
      EXPECT_EQ(*plain, *d);
      EXPECT_EQ(testkit::PermissionsOf(path), 0644u);
    }
    EXPECT_THAT(batch.Commit(), IsOk());  // nothing pending: nothing to do

    // Put after a Commit: the chunk waits for the next one.
    EXPECT_TRUE(batch.Put(Digest("later"), "later", buf)->is_new);
  }
  // The batch went away uncommitted: its temporary file with it.
  EXPECT_FALSE(store_->Has(Digest("later")));
  // The two extra files are a and b from the Commit; the chunk put afterwards added nothing that
  // lasts.
  EXPECT_EQ(filesBelow(dir_.path() + "/store/chunks").size(), before.size() + 2);
}

// A tmpfs of a few MiB mounted for one test and unmounted after it.
class SmallTmpfs {
 public:
  // A failed mount is not an error here: the reason is kept in why(), and the tests skip with it,
  // since mounting usually needs privileges.
  explicit SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    (void)sys::MkdirAll(dir, 0700);
    std::string opts = "size=" + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    // MNT_DETACH takes the mount out of the tree at once even while files on it are open, so the
    // temporary directory around it can be removed afterwards.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST(StoreSpaceTest, AFullFileSystemLeavesNoPartialChunkOrIndex) {
  testkit::TempDir dir;
  // Declared after the directory and before the store, so destruction runs in the needed order:
  // store, mount, directory.
  SmallTmpfs fs_mount(dir.path() + "/mnt", "10m");
  if (!fs_mount.mounted()) GTEST_SKIP() << fs_mount.why();
  auto store = Store::New(dir.path() + "/mnt/store", kKey);
  ASSERT_THAT(store, IsOk());

  std::vector<std::string> stored;
  std::optional<Error> failure;
  // Different seeds give different chunks, so deduplication cannot save space. The loop stops at
  // the first failure.
  for (uint64_t seed = 1; seed < 10 && !failure; ++seed) {
    auto put = store->Put(testkit::Noise(kChunkSize, seed));
    if (put) {
      stored.push_back(put->digest);
    } else {
      failure = put.error();
    }
  }
  ASSERT_TRUE(failure) << "10 MiB took nine chunks of 4 MiB";
  EXPECT_EQ(ErrnoOf(*failure), ENOSPC) << failure->message();
  // Two chunk files take a little over 8 of the 10 MiB, and the remaining 2 MiB or less cannot
  // hold a third.
  EXPECT_EQ(stored.size(), 2u);

  Index idx;
  idx.Chunks = stored;
  // 40000 entries of 72 bytes come to 2.88 MB, more than is left, yet far below kMaxIndexFile, so
  // the write fails for lack of space and not at the size limit.
  idx.Chunks.resize(40000, std::string(64, 'f'));  // larger than the space that is left
  auto big = store->WriteIndex("img-full", idx);
  ASSERT_FALSE(big);
  EXPECT_EQ(ErrnoOf(big.error()), ENOSPC) << big.error().message();

  // Nothing partial under a final name and no temporary left behind.
  std::vector<std::string> files = filesBelow(dir.path() + "/mnt/store");
  for (const auto& f : files) EXPECT_FALSE(f.ends_with(".tmp")) << f;
  EXPECT_FALSE(sys::PathExists(dir.path() + "/mnt/store/index/img-full.json"));
  for (const auto& d : stored) {
    auto back = store->Get(d);
    EXPECT_THAT(back, IsOk());
  }
  // Only the two chunks may exist. The store lock is not taken in this test, so no .lock file adds
  // to the count.
  EXPECT_EQ(files.size(), stored.size());
}

// The same for a batch: what did not fit is gone, what was committed is whole.
TEST(StoreSpaceTest, AFullFileSystemLeavesOnlyWholeChunksOfABatch) {
  testkit::TempDir dir;
  SmallTmpfs fs_mount(dir.path() + "/mnt", "10m");
  if (!fs_mount.mounted()) GTEST_SKIP() << fs_mount.why();
  auto store = Store::New(dir.path() + "/mnt/store", kKey);
  ASSERT_THAT(store, IsOk());

  // The batch refers to the store, so it must be declared after it and be destroyed first.
  ChunkBatch batch(*store);
  SealBuffer buf;
  std::vector<std::string> stored;
  std::optional<Error> failure;
  for (uint64_t seed = 1; seed < 10 && !failure; ++seed) {
    std::string data = testkit::Noise(kChunkSize, seed);
    auto put = batch.Put(Digest(data), data, buf);
    if (put) {
      stored.push_back(put->digest);
    } else {
      failure = put.error();
    }
  }
  // The failure has to come from Put: chunks that wait for their Commit take up space already, so
  // the third one does not fit.
  ASSERT_TRUE(failure) << "10 MiB took nine chunks of 4 MiB";
  EXPECT_EQ(ErrnoOf(*failure), ENOSPC) << failure->message();
  EXPECT_EQ(stored.size(), 2u);
  // One failed Put does not spoil the batch; the two chunks staged before it must still commit.
  ASSERT_THAT(batch.Commit(), IsOk());

  std::vector<std::string> files = filesBelow(dir.path() + "/mnt/store");
  for (const auto& f : files) EXPECT_FALSE(f.ends_with(".tmp")) << f;
  for (const auto& d : stored) EXPECT_THAT(store->Get(d), IsOk());
  EXPECT_EQ(files.size(), stored.size());
}

}  // namespace
}  // namespace corvid::imgstore
