// Replays the fuzz seed corpus through the decoders, and checks that the
// seeds (written by an independent script) decode as meant.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/pbsserver/fuzz_input.h"
#include "testing/pbsserver/fuzz_pxar.h"
#include "testing/pbsserver/pxarcheck.h"
#include "testing/pbsserver/tree.h"
#include "testing/tempdir.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;

const std::string kCorpus = std::string(CORVID_SOURCE_DIR) + "/internal/pbs/testdata/fuzz";

// Returns a seed without its first byte, which is not part of the encoded data; the replay below
// hands over the whole file. A file must hold at least that one byte, or substr throws. EXPECT is
// used because ASSERT cannot return from a function with a result; after a failed read the test
// goes on with an empty string.
std::string seed(const std::string& name) {
  auto data = sys::ReadFile(kCorpus + "/" + name);
  EXPECT_THAT(data, IsOk());
  return data ? data->substr(1) : std::string();
}

// No decoded value is compared here: a seed passes when it runs through FuzzPbsInput without a
// crash or a failed check.
TEST(FuzzCorpus, Replays) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    auto data = sys::ReadFile(e.path().string());
    ASSERT_THAT(data, IsOk());
    testkit::FuzzPbsInput(*data);
    ++n;
  }
  // Keeps the test from passing on an empty or wrongly placed directory.
  EXPECT_GE(n, 10u);
}

TEST(FuzzCorpus, SeedsDecode) {
  Client plain(Config{.Host = "h", .Datastore = "d"});
  // The key is exactly 32 bytes because no other length is used, and it has to be the one the
  // encrypted seed was sealed with.
  Client keyed(Config{.Host = "h", .Datastore = "d", .EncKey = std::string(32, 'F')});
  ZstdDecoder dec(1 << 20);
  EXPECT_THAT(parseFixedIndex(seed("fidx-one"), "f"), IsOk());
  EXPECT_THAT(parseDynamicIndex(seed("didx-two"), "d"), IsOk());
  // The expected text is "file list " fifty times, 500 bytes in all.
  EXPECT_EQ(*decodeBlob(seed("blob-zstd"), dec), [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "file list ";
    return s;
  }());
  std::string data;
  for (int i = 0; i < 100; ++i) data += "chunk data ";
  for (const char* name : {"chunk-plain", "chunk-zstd"}) {
    const std::string s = seed(name);
    // A chunk seed holds the raw 32-byte digest followed by the blob. decodeChunk wants the digest
    // in hex, hence the conversion.
    EXPECT_EQ(*plain.decodeChunk(DigestHex(s.substr(0, 32)), s.substr(32)), data) << name;
  }
  // Sealed by Python's AES-GCM with the derived IV and keyed digest.
  const std::string enc = seed("chunk-encrypted");
  auto opened = keyed.decodeChunk(DigestHex(enc.substr(0, 32)), enc.substr(32));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(*opened, data);
  // Sealing can be compared byte for byte because the IV is derived from key and data instead of
  // drawn at random. Comparing inside EXPECT_TRUE keeps binary data out of the failure output.
  EXPECT_TRUE(*sealChunkNative(data, *deriveKeys(std::string(32, 'F'))) == enc.substr(32))
      << "sealing differs from the independent script";
  EXPECT_TRUE(ManifestEncrypted(seed("manifest-zstd"), dec));
  EXPECT_EQ(parseSnapshotList(seed("snapshot-list"))->at(0).ID(), "host/db/1700000000");
}

// Returns the whole file, unlike seed(). The callers that read file lists drop the first byte
// themselves, while the pxar seeds are used from their first byte on.
std::string rawSeed(const std::string& dir, const std::string& name) {
  auto data = sys::ReadFile(std::string(CORVID_SOURCE_DIR) + "/internal/pbs/testdata/" + dir + "/" + name);
  EXPECT_THAT(data, IsOk());
  return data ? *data : std::string();
}

TEST(FuzzCorpus, ArchiveAndFileListSeedsReplay) {
  size_t n = 0;
  for (const char* dir : {"fuzz-pxar", "fuzz-filelist"}) {
    for (const auto& e : std::filesystem::directory_iterator(std::string(CORVID_SOURCE_DIR) + "/internal/pbs/testdata/" + dir)) {
      auto data = sys::ReadFile(e.path().string());
      ASSERT_THAT(data, IsOk());
      // The view makes this a comparison of text; == on two char pointers would compare addresses.
      if (std::string_view(dir) == "fuzz-pxar") {
        testkit::FuzzPxarArchive(*data);
      } else {
        testkit::FuzzFileList(*data);
      }
      ++n;
    }
  }
  // The count runs over both directories together.
  EXPECT_GE(n, 15u);
  (void)sys::RemoveAll(testkit::FuzzPxarScratch());
}

// Sets access and modification time to a fixed second, so that an archive of the tree does not
// depend on when the test ran. NOFOLLOW changes a link itself and not its target. A failed ASSERT
// leaves only this helper, and the caller carries on.
void setTimes(const std::string& path) {
  const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The seeds come from an independent writer (make_pxar_seeds.py): the
// client's writer must produce the same bytes for the same tree, and the
// readers must see what was written.
TEST(FuzzCorpus, ArchiveSeedsMatchTheWriter) {
  testkit::TempDir one;
  testkit::PutFile(one / "hello.txt", "hello");
  setTimes(one / "hello.txt");
  // The directory comes after its content, because creating a file in it renews its modification
  // time.
  setTimes(one.path());
  testkit::TempDir nested;
  testkit::PutFile(nested / "docs/a.txt", "alpha");
  testkit::PutFile(nested / "docs/empty", "");
  ASSERT_THAT(sys::MkdirAll(nested / "docs/sub", 0755), IsOk());
  testkit::PutFile(nested / "top", std::string(300, 'x'));
  // The literal is split before "e" because a hex escape takes all hex digits that follow, and 'e'
  // is one.
  testkit::PutFile(nested / "gr\xc3\xbc\xc3\x9f" "e", "utf-8");
  testkit::PutFile(nested / "line\nbreak", "nl");
  // All files and folders exist before the first time is set, so nothing created later can touch a
  // directory's time again.
  for (const char* p : {"docs/a.txt", "docs/empty", "docs/sub", "docs", "top", "gr\xc3\xbc\xc3\x9f" "e", "line\nbreak"}) {
    setTimes(nested / p);
  }
  setTimes(nested.path());
  for (const auto& [dir, seed_name] : {std::pair{one.path(), "one-file"}, std::pair{nested.path(), "nested"}}) {
    std::string bytes;
    // The writer hands out the archive in pieces; the callback gathers them for the comparison.
    PxarWriter w([&](std::string_view piece) -> Result<void> {
      bytes.append(piece);
      return {};
    });
    ASSERT_THAT(w.WriteTree(dir), IsOk());
    EXPECT_TRUE(bytes == rawSeed("fuzz-pxar", seed_name)) << seed_name;
  }
  StringReader in(rawSeed("fuzz-pxar", "one-file"));
  EXPECT_EQ(*ListPxarPaths(in), (std::vector<PxarEntry>{{.Path = "/hello.txt", .Size = 5}}));
  std::string why;
  for (const char* name : {"empty", "deep", "dotdot-name"}) {
    // "empty" and "deep" must parse. For "dotdot-name" either outcome is accepted here, and its
    // refusal is checked below with the client's own reader.
    EXPECT_TRUE(testkit::pbsfmt::ParsePxar(rawSeed("fuzz-pxar", name), &why) || std::string(name) == "dotdot-name")
        << name << ": " << why;
  }
  StringReader dotdot(rawSeed("fuzz-pxar", "dotdot-name"));
  // A name of ".." would lead out of the directory being restored, so the reader has to stop at
  // it.
  EXPECT_THAT(ListPxarPaths(dotdot), ErrorMessageIs("pxar: ungültiger Name \"..\""));

  ZstdDecoder dec(1 << 20);
  auto list = DecodeFileList(rawSeed("fuzz-filelist", "blob").substr(1), dec);
  ASSERT_THAT(list, IsOk());
  // Two layers need checking before the double dereference: the call can fail, and a successful
  // call can still carry no list.
  ASSERT_TRUE(list->has_value());
  // The directory has neither offset nor length, while the empty file has an offset but a length
  // of 0.
  const std::vector<PxarEntry> want = {{.Path = "/docs", .IsDir = true},
                                       {.Path = "/docs/a.txt", .Size = 5, .Off = 146, .Len = 5},
                                       {.Path = "/docs/empty", .Off = 300},
                                       {.Path = "/<&>", .Size = 1, .Off = 400, .Len = 1}};
  EXPECT_EQ(**list, want);
  // Sealed by Python's AES-GCM: the list of an encrypting vault.
  const std::string sealed = rawSeed("fuzz-filelist", "blob-encrypted").substr(1);
  // Without keys the sealed list fails with the same message as any encrypted blob.
  EXPECT_THAT(DecodeFileList(sealed, dec), ErrorMessageIs("Blob: unbekannte/verschlüsselte Magic"));
  auto opened = DecodeFileList(sealed, dec, kMaxFileListJson, &testkit::FuzzListKeys());
  ASSERT_THAT(opened, IsOk());
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(**opened, want);
  // The payload is the content as it was sealed, so sealing it again under the same keys must give
  // the identical blob.
  auto payload = FileListPayload(sealed, dec, &testkit::FuzzListKeys());
  ASSERT_THAT(payload, IsOk());
  EXPECT_TRUE(*sealChunkNative(*payload, testkit::FuzzListKeys()) == sealed) << "sealing differs from the script";
}

}  // namespace
}  // namespace corvid::pbs
