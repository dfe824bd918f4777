// The file list blob: its exact JSON form, null for an empty archive, the
// round trip, and damaged or hostile lists.
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "pbs/filelist.h"
#include "testing/matchers.h"
#include "testing/memlimit.h"
#include "testing/pbsserver/format.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;

// Passing 16 + 15 as window bits makes zlib expect a gzip header and trailer with the largest
// window, so a bare deflate stream fails here. The text must fit in the 1 MiB buffer, because a
// single inflate call with Z_FINISH has to reach the end of the stream.
std::string gunzipText(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Compresses in a single deflate call: deflateBound gives the worst-case size, so Z_FINISH cannot
// run out of room. The string is then cut to the bytes really written.
std::string gzipText(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Sends JSON text down the whole read path, as gzip inside a plain blob, so that a test can choose
// the document freely instead of being held to what EncodeFileList writes.
Result<std::optional<std::vector<PxarEntry>>> decodeText(const std::string& json, size_t limit = kMaxFileListJson) {
  ZstdDecoder dec(1 << 20);
  return DecodeFileList(encodeBlob(gzipText(json)), dec, limit);
}

TEST(FileList, WrittenForm) {
  const std::vector<PxarEntry> entries = {
      {.Path = "/d", .IsDir = true},
      {.Path = "/d/e", .Size = 0, .Off = 146},
      {.Path = "/<&>\xff", .Size = 3, .Off = 300, .Len = 3},
  };
  auto payload = EncodeFileList(entries);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(gunzipText(*payload),
            "[{\"Path\":\"/d\",\"IsDir\":true,\"Size\":0},"
            "{\"Path\":\"/d/e\",\"IsDir\":false,\"Size\":0,\"Off\":146},"
            "{\"Path\":\"/\\u003c\\u0026\\u003e\\ufffd\",\"IsDir\":false,\"Size\":3,\"Off\":300,\"Len\":3}]\n");
  auto empty = EncodeFileList({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(gunzipText(*empty), "null\n");
  EXPECT_EQ(ArchiveBaseName("docs.pxar.didx"), "docs");
  EXPECT_EQ(FileListBlobName("docs"), "docs.pxarlist.blob");
  EXPECT_EQ(FileListIndexName("docs"), "docs.pxarlist.didx");
}

TEST(FileList, RoundTrip) {
  std::vector<PxarEntry> entries;
  for (int i = 0; i < 5000; ++i) {
    // Entry 0 has Size, Off and Len all zero, so zero values have to survive the trip as well.
    entries.push_back(PxarEntry{.Path = "/dir/file-" + std::to_string(i), .Size = i, .Off = 1000u * i, .Len = uint64_t(i)});
  }
  entries.push_back(PxarEntry{.Path = "/bad-\xff\xfe", .Size = 1, .Off = 5, .Len = 1});
  auto payload = EncodeFileList(entries);
  ASSERT_THAT(payload, IsOk());
  ZstdDecoder dec(1 << 20);
  auto back = DecodeFileList(encodeBlob(*payload), dec);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(back->has_value());
  // The stored list cannot carry invalid UTF-8: each of the two bad bytes comes back as U+FFFD,
  // which is EF BF BD in UTF-8. The expected path is changed to match before comparing.
  entries.back().Path = "/bad-\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(**back, entries);
  // A list stored Zstandard-compressed is read too.
  auto zstd_blob = DecodeFileList(testkit::pbsfmt::CompressedBlob(*payload), dec);
  ASSERT_THAT(zstd_blob, IsOk());
  EXPECT_EQ((*zstd_blob)->size(), entries.size());
  // null is no list; an empty array is an empty one.
  auto null_list = decodeText("null\n");
  ASSERT_THAT(null_list, IsOk());
  EXPECT_FALSE(null_list->has_value());
  auto empty_list = decodeText("[]");
  ASSERT_THAT(empty_list, IsOk());
  ASSERT_TRUE(empty_list->has_value());
  EXPECT_TRUE((*empty_list)->empty());
  // Keys as another writer may spell them.
  auto other = decodeText(R"([{"path":"/x","size":2,"off":7,"len":2,"extra":[1,{"a":null}]}])");
  ASSERT_THAT(other, IsOk());
  // Lower-case keys match, the unknown key is skipped along with its nested value, and the absent
  // IsDir reads as false.
  EXPECT_EQ(**other, (std::vector<PxarEntry>{{.Path = "/x", .Size = 2, .Off = 7, .Len = 2}}));
}

TEST(FileList, DamagedLists) {
  ZstdDecoder dec(1 << 20);
  std::string encrypted(kEncryptedMagic);
  // The filler makes the blob long enough that its magic is reported and not its length.
  encrypted += std::string(60, 'x');
  EXPECT_THAT(DecodeFileList(encrypted, dec), ErrorMessageIs("Blob: unbekannte/verschlüsselte Magic"));
  EXPECT_THAT(DecodeFileList("short", dec), ErrorMessageIs("Blob zu kurz (5 Bytes)"));
  EXPECT_THAT(DecodeFileList(encodeBlob("not gzip at all"), dec), ::testing::Not(IsOk()));
  // A gzip stream ends in an 8-byte trailer. Cutting 6 bytes leaves the compressed data whole and
  // damages the trailer alone, which must still count as a truncated stream.
  const std::string gz = gzipText("[{\"Path\":\"/a\"}]");
  EXPECT_THAT(DecodeFileList(encodeBlob(gz.substr(0, gz.size() - 6)), dec),
              ErrorMessageIs("gzip: unerwartetes Ende der Daten"));
  EXPECT_THAT(decodeText(R"({"Path":"/a"})"), ErrorIs(ErrInvalidJson));
  EXPECT_THAT(decodeText(R"([{"Path":1}])"), ErrorIs(ErrInvalidJson));
  EXPECT_THAT(decodeText(R"([{"Path":"/a","Off":-1}])"), ErrorIs(ErrInvalidJson));
  EXPECT_THAT(decodeText(R"([{"Path":"/a",)"), ErrorIs(ErrInvalidJson));
  // Off is 2^64 - 1, so adding Len 1 gives 2^64, one more than 64 bits can hold.
  EXPECT_THAT(decodeText(R"([{"Path":"/a","Off":18446744073709551615,"Len":1}])"),
              ErrorMessageIs("Dateiliste: Bereich von \"/a\" läuft über"));
  // Decompression is bounded.
  EXPECT_THAT(decodeText("[" + std::string(100000, ' ') + "]", 65536),
              ErrorMessageIs("gzip: entpackt größer als 65536 Bytes"));
  // The document is read piece by piece; its syntax is still checked whole.
  for (const char* text : {"", "[", "[{\"Path\":\"/a\"}", "[,{}]", "[{},]", "[{}] x", "null x", "nul", "[{}}]",
                           "\xef\xbb\xbf[]", "[\"\\\"]"}) {
    // In the last text, ["\"], the escaped quote does not end the string, so the closing bracket
    // belongs to the string and the list stays open.
    EXPECT_THAT(decodeText(text), ErrorIs(ErrInvalidJson)) << text;
  }
  // The first path contains a comma, brackets, a brace and an escaped quote. None of them may be
  // taken for structure when the text is split into entries.
  auto spaced = decodeText(" [ {\"Path\":\"/a,]\\\"[{\"} , {\"Path\":\"/b\",\"x\":[{}]}\n] \n");
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(**spaced, (std::vector<PxarEntry>{{.Path = "/a,]\"[{"}, {.Path = "/b"}}));
  // The path's x characters alone reach the limit of 4194304; the 12 bytes around them push the
  // entry over it.
  EXPECT_THAT(decodeText("[{\"Path\":\"/" + std::string(kMaxFileListElement, 'x') + "\"}]"),
              ErrorMessageIs("Dateiliste: Eintrag länger als 4194304 Bytes"));
}

// A stored list of gzip members that each hold the same JSON elements:
// members compress to almost nothing, so 256 KiB stand for hundreds of MiB
// of JSON.
std::string bombList(const std::string& element) {
  // Every element gets a leading comma, so the same compressed member can be repeated after any
  // other. The first member swaps its comma for the opening bracket, and a last one closes the
  // list. Gzip members placed end to end decompress as one text.
  std::string body;
  while (body.size() < (2u << 20)) body += "," + element;
  const std::string middle = gzipText(body);
  std::string gz = gzipText("[" + body.substr(1));
  while (gz.size() < (256u << 10)) gz += middle;
  return encodeBlob(gz + gzipText("]\n"));
}

TEST(FileList, SmallStoredListsStayWithinMemory) {
  // The child test is chosen by its name as a string, so renaming it means changing this line too.
  testkit::ExpectPassesUnderMemoryLimit("FileList.SmallStoredListsStayWithinMemoryChild", 192u << 20);
}

TEST(FileList, SmallStoredListsStayWithinMemoryChild) {
  // In an ordinary run of all tests this one skips itself; it does its work when started by the
  // test above.
  if (!testkit::EnterMemoryLimit()) GTEST_SKIP() << "the child of SmallStoredListsStayWithinMemory";
  ZstdDecoder dec(1 << 20);
  // Millions of tiny entries: one entry per stored byte at most.
  const std::string many = bombList(R"({"Path":"/a"})");
  // At about 256 KiB stored, the cap is roughly 262144 + 65536 = 327680 entries. An entry with its
  // comma takes 14 bytes, so a 2 MiB member holds about 150000 and the cap is hit in the third
  // member.
  auto r = DecodeFileList(many, dec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Errorf("Dateiliste: mehr als %d Einträge in %d gespeicherten Bytes",
                                        many.size() + kFileListEntriesFloor, many.size())
                                     .message());
  // Long paths: 128 path bytes per stored byte at most.
  const std::string deep = bombList(R"({"Path":"/)" + std::string(60000, 'p') + R"("})");
  // Here the cap is about 128 * 256 KiB + 16 MiB = 48 MiB of paths, reached after some 840 paths
  // of 60001 bytes. That is far below the entry cap, so it is the path cap that is tested.
  r = DecodeFileList(deep, dec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Errorf("Dateiliste: Pfade zusammen länger als %d Bytes bei %d gespeicherten Bytes",
                                        kFileListPathBytesPerByte * deep.size() + kFileListPathBytesFloor, deep.size())
                                     .message());
}

}  // namespace
}  // namespace corvid::pbs
