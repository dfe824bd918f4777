// Volume listings: the stored form against zcat and Python's JSON tool, files
// extracted through a listing against ntfscat, and a reader that refuses what
// a listing from a vault cannot truthfully say.
#include "diskimage/listing.h"

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "diskimage/gzipstream.h"
#include "json/json.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::ErrorIs;
using testkit::IsOk;

// Checks listings from three sides: handwritten JSON given to the reader, entries written and read
// back or extracted from images in memory, and listings built from NTFS test volumes. The small
// helpers convert between the forms: ReadText compresses JSON and reads it as a listing, Stored
// writes a listing to gzip bytes, and Gunzip exposes the JSON inside them. The volume tests
// compare extracted bytes with ntfscat or with ExtractFile, and skip themselves when their volume
// is not available.
std::string Gzip(std::string_view text) {
  StringWriter out;
  auto w = GzipWriter::Open(out);
  EXPECT_THAT(w, IsOk());
  EXPECT_THAT((*w)->Write(text), IsOk());
  EXPECT_THAT((*w)->Close(), IsOk());
  return out.str();
}

// Gives the stored text itself, so tests can see key order, omitted keys and escapes, all of which
// ReadListing would hide.
Result<std::string> Gunzip(const std::string& gz) {
  StringReader in(gz);
  CORVID_ASSIGN_OR_RETURN(auto r, GzipReader::Open(in));
  return ReadAll(*r);
}

// The gzip layer is intact here, so a refusal comes from the JSON or from the limits passed in.
Result<Listing> ReadText(std::string_view json, const ListingLimits& limits = {}) {
  StringReader in(Gzip(json));
  return ReadListing(in, limits);
}

// Uses EXPECT because the fatal ASSERT macros return without a value and do not compile in a
// function that returns a string.
std::string Stored(const Listing& l) {
  StringWriter w;
  EXPECT_THAT(l.WriteGzip(w), IsOk());
  return w.str();
}

TEST(ListingTest, WritesTheDocumentExactly) {
  // With no entries the tail follows the head directly, without a comma.
  Listing empty{"E:", {}};
  EXPECT_EQ(*Gunzip(Stored(empty)), "{\"volume\":\"E:\",\"entries\":[]}\n");

  // No real file combines all these fields; the writer does not judge them, so one entry can show
  // every key and their order.
  ListingEntry all;
  all.Path = "a&b";
  all.IsDir = true;
  all.Size = 5;
  all.Resident = "hello";
  all.Extents = {{0, 2}, {-1, 3}};
  all.Unreadable = true;
  all.Excluded = true;
  all.PartOffset = 1048576;
  ListingEntry bare;
  bare.Path = "z";
  Listing l{"C:", {all, bare}};
  // The five bytes of "hello" become eight Base64 characters. The second entry shows that a size
  // of 0 is written while the other unset fields are left out.
  EXPECT_EQ(*Gunzip(Stored(l)),
            "{\"volume\":\"C:\",\"entries\":[{\"p\":\"a\\u0026b\",\"d\":true,\"s\":5,\"r\":\"aGVsbG8=\","
            "\"e\":[{\"off\":0,\"len\":2},{\"off\":-1,\"len\":3}],\"u\":true,\"x\":true,\"po\":1048576},"
            "{\"p\":\"z\",\"s\":0}]}\n");
}

TEST(ListingTest, ReadsWhatItWrites) {
  Listing l{"D:\u2028<x>", {}};
  // 3000 entries make more than 256 KiB of JSON, so the writer has to flush in the middle of the
  // listing and not only in Close.
  for (int i = 0; i < 3000; i++) {
    ListingEntry e;
    e.Path = Sprintf("dir-%d/file \"%d\" \\ & < > \u2028\u2029 ü 😀", i / 100, i);
    e.Size = i * 10;
    if (i % 3 == 0) e.Resident = std::string(static_cast<size_t>(i % 50), static_cast<char>(i));
    // Data must not exceed the size, or the reader would mark the entry and the comparison would
    // fail. For i = 4 the size is 40 and the two extents hold 20 bytes each; the resident data
    // above is at most i bytes for a size of 10 * i.
    if (i % 3 == 1) e.Extents = {{i * 4096, i * 5}, {-1, i * 5}};
    // The periods 7, 11, 13 and 17 share no factor with each other or with 3, so the flags meet in
    // many combinations with each kind of data.
    e.IsDir = i % 7 == 0;
    e.Unreadable = i % 11 == 0;
    e.Excluded = i % 13 == 0;
    e.PartOffset = i % 17 == 0 ? 512 * i : 0;
    l.Entries.push_back(e);
  }
  std::string gz = Stored(l);
  StringReader in(gz);
  auto back = ReadListing(in);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, l);
  // The text itself carries only escapes for the characters HTML and
  // JavaScript treat specially.
  std::string text = *Gunzip(gz);
  // Searched in the raw text, because reading the listing back turns the escapes into the
  // characters again.
  for (std::string_view raw : {"&", "<", ">", "\u2028", "\u2029"}) EXPECT_EQ(text.find(raw), std::string::npos) << raw;
}

TEST(ListingTest, ReaderRules) {
  struct Case {
    std::string name;
    std::string json;
    // Returns void so that the checks can use ASSERT macros; a failing one leaves only the lambda,
    // not the test.
    std::function<void(const Listing&)> check;
  };
  const std::vector<Case> cases = {
      {"unknown keys and no po", R"({"x":[1,{"a":null}],"volume":"C:","entries":[{"p":"a","zz":{"q":[true,-1.5e3]},"s":3,"e":[{"off":9,"len":3,"k":1}]}],"more":1})",
       [](const Listing& l) {
         ASSERT_EQ(l.Entries.size(), 1u);
         EXPECT_EQ(l.Volume, "C:");
         EXPECT_EQ(l.Entries[0].PartOffset, 0);
         EXPECT_EQ(l.Entries[0].Extents, (std::vector<Extent>{{9, 3}}));
       }},
      {"volume after entries", R"({"entries":[{"p":"a"}],"volume":"late"})",
       [](const Listing& l) { EXPECT_EQ(l.Volume, "late"); }},
      {"nulls keep zero values", R"({"volume":null,"entries":[null,{"p":null,"s":null,"e":null,"po":null,"d":null}]})",
       [](const Listing& l) {
         // A null inside the array still counts as an entry, with every field at its default.
         ASSERT_EQ(l.Entries.size(), 2u);
         EXPECT_EQ(l.Entries[1], ListingEntry{});
       }},
      {"null entries", R"({"volume":"v","entries":null})", [](const Listing& l) { EXPECT_TRUE(l.Entries.empty()); }},
      {"null document", "null", [](const Listing& l) { EXPECT_EQ(l, Listing{}); }},
      {"keys without regard to case", R"({"VOLUME":"v","Entries":[{"P":"a","S":4,"PO":512,"R":"YWJjZA=="}]})",
       [](const Listing& l) {
         ASSERT_EQ(l.Entries.size(), 1u);
         EXPECT_EQ(l.Entries[0].Path, "a");
         EXPECT_EQ(l.Entries[0].PartOffset, 512);
         // "YWJjZA==" decodes to the four bytes "abcd", which matches the size of 4, so the entry
         // is not marked.
         EXPECT_EQ(l.Entries[0].Resident, "abcd");
       }},
      {"escapes", R"({"entries":[{"p":"\u0026\u003c\/\ud83d\ude00\ud800x\udc00\t"}]})",
       [](const Listing& l) { EXPECT_EQ(l.Entries.at(0).Path, "&</😀\uFFFDx\uFFFD\t"); }},
      {"invalid UTF-8 becomes U+FFFD", "{\"entries\":[{\"p\":\"a\xff\xc3\"}]}",
       [](const Listing& l) { EXPECT_EQ(l.Entries.at(0).Path, "a\uFFFD\uFFFD"); }},
      {"a byte-order mark and blanks", "\xEF\xBB\xBF \n{ \"entries\" : [ { \"p\" : \"a\" } ] } \n",
       [](const Listing& l) { EXPECT_EQ(l.Entries.size(), 1u); }},
      {"nothing after the document is decoded", R"({"entries":[]} {"entries": garbage)",
       [](const Listing& l) { EXPECT_TRUE(l.Entries.empty()); }},
      {"sparse data up to the size", R"({"entries":[{"p":"a","s":10,"e":[{"off":-1,"len":6},{"off":0,"len":4}]}]})",
       [](const Listing& l) { EXPECT_EQ(l.Entries.at(0).Extents.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ReadText(c.json);
    ASSERT_THAT(l, IsOk());
    c.check(*l);
  }
}

// Faults that end the reading altogether, unlike the marked entries of the next test. Broken
// syntax and wrong types give ErrInvalidJson; a second "entries" is well-formed JSON and gives
// ErrBadListing.
TEST(ListingTest, ReaderRefusals) {
  struct Case {
    std::string name;
    std::string json;
    Error want;
  };
  // 9223372036854775808 is one more than int64_t can hold. 1e2 is refused although it equals 100,
  // because a size must be written as a plain integer. The document cut short sits in a complete
  // gzip stream, so the error comes from the JSON.
  const std::vector<Case> cases = {
      {"entries twice", R"({"entries":[{"p":"a"}],"entries":[{"p":"b"}]})", ErrBadListing},
      {"fraction for a size", R"({"entries":[{"p":"a","s":1.5}]})", ErrInvalidJson},
      {"exponent for a size", R"({"entries":[{"p":"a","s":1e2}]})", ErrInvalidJson},
      {"size out of range", R"({"entries":[{"p":"a","s":9223372036854775808}]})", ErrInvalidJson},
      {"string for a flag", R"({"entries":[{"p":"a","d":"yes"}]})", ErrInvalidJson},
      {"number for a path", R"({"entries":[{"p":5}]})", ErrInvalidJson},
      {"an array document", R"([{"p":"a"}])", ErrInvalidJson},
      {"empty document", "", ErrInvalidJson},
      {"cut short", R"({"volume":"C:","entries":[{"p":"a","s":1},{"p":"b)", ErrInvalidJson},
      {"missing comma", R"({"entries":[{"p":"a"} {"p":"b"}]})", ErrInvalidJson},
      {"bad escape", R"({"entries":[{"p":"\q"}]})", ErrInvalidJson},
      {"raw control character", "{\"entries\":[{\"p\":\"a\nb\"}]}", ErrInvalidJson},
      {"leading zero", R"({"entries":[{"p":"a","s":01}]})", ErrInvalidJson},
      {"bad literal in a skipped value", R"({"junk":[tru],"entries":[]})", ErrInvalidJson},
      {"skipped value nested too deep", "{\"junk\":" + std::string(600, '[') + std::string(600, ']') + "}",
       ErrInvalidJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ReadText(c.json), ErrorIs(c.want));
  }
}

TEST(ListingTest, AnImpossibleEntryIsMarkedAndTheOthersStayUsable) {
  struct Case {
    std::string name;
    std::string entry;  // the middle one of three, path "b"
    // Only the start of the reason: for Base64 faults more text may follow the prefix, so the test
    // below uses starts_with.
    std::string why;
  };
  // The numbers in the messages follow from the entries: extents of 8 and 3 make 11 bytes for a
  // size of 10, and "YWJj" decodes to 3 bytes for a size of 2. An extent of 5 bytes at the largest
  // int64_t offset would end beyond what the type can express.
  const std::vector<Case> cases = {
      {"bad Base64", R"({"p":"b","s":9,"r":"YW*j"})", "resident data: "},
      {"Base64 without padding", R"({"p":"b","s":9,"r":"YWJ"})", "resident data: "},
      {"extents past the size", R"({"p":"b","s":10,"e":[{"off":0,"len":8},{"off":-1,"len":3}]})",
       "11 bytes of data for a file of 10 bytes"},
      {"resident data past the size", R"({"p":"b","s":2,"r":"YWJj"})", "3 bytes of data for a file of 2 bytes"},
      {"data for a negative size", R"({"p":"b","s":-5,"e":[{"off":0,"len":1}]})",
       "1 bytes of data for a file of -5 bytes"},
      {"negative length", R"({"p":"b","s":10,"e":[{"off":0,"len":-1}]})", "extent of negative length"},
      {"offset below -1", R"({"p":"b","s":10,"e":[{"off":-2,"len":1}]})", "extent at a negative offset"},
      {"extent past any image", R"({"p":"b","s":10,"e":[{"off":9223372036854775807,"len":5}]})",
       "extent beyond any image"},
      {"negative volume offset", R"({"p":"b","s":3,"po":-512,"r":"YWJj"})", "negative volume offset"},
  };
  std::string image(1 << 16, '\0');
  // The pattern makes the five bytes at 4096 read 1, 8, 15, 22, 29, so zeros written by mistake
  // would be noticed.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + 1);
  BytesReaderAt img(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The neighbours use the two kinds of data, extents before the bad entry and resident bytes
    // after it, so the reader must also find its place again behind the fault.
    const std::string json = R"({"volume":"C:","entries":[{"p":"a","s":5,"e":[{"off":4096,"len":5}]},)" + c.entry +
                             R"(,{"p":"c","s":3,"r":"YWJj"}]})";
    auto l = ReadText(json);
    ASSERT_THAT(l, IsOk());
    ASSERT_EQ(l->Entries.size(), 3u);
    const ListingEntry& bad = l->Entries[1];
    EXPECT_EQ(bad.Path, "b");
    EXPECT_TRUE(bad.Unreadable);
    EXPECT_TRUE(bad.Resident.empty());
    EXPECT_TRUE(bad.Extents.empty());
    // Holds for the negative offset too: -512 is reset, not passed on.
    EXPECT_EQ(bad.PartOffset, 0);
    StringWriter none;
    auto refused = bad.ExtractFromImage(img, none);
    EXPECT_THAT(refused, ErrorIs(ErrBadListing));
    // Must be fatal, since error() below may only be read from a failed result.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("invalid volume listing: entry \"b\": " + c.why))
        << refused.error().message();
    EXPECT_EQ(none.str(), "");
    // The others read and extract.
    StringWriter a, cw;
    ASSERT_THAT(l->Entries[0].ExtractFromImage(img, a), IsOk());
    EXPECT_EQ(a.str(), image.substr(4096, 5));
    ASSERT_THAT(l->Entries[2].ExtractFromImage(img, cw), IsOk());
    EXPECT_EQ(cw.str(), "abc");
    // Stored again, the entry is a plain unreadable one.
    StringReader in(Stored(*l));
    auto back = ReadListing(in);
    ASSERT_THAT(back, IsOk());
    ListingEntry plain = bad;
    // The reason is the one field that is not stored; path, size and flags must survive the second
    // round unchanged.
    plain.Invalid.clear();
    EXPECT_EQ(back->Entries.at(1), plain);
  }
  // The stream itself must still be whole.
  const std::string gz = Gzip(R"({"volume":"C:","entries":[{"p":"a","s":1,"r":"YW*j"},{"p":"b"}]})");
  // The gzip trailer has 8 bytes, so cutting 10 also takes the end of the compressed data. The bad
  // Base64 in the first entry must not hide that the stream is incomplete.
  StringReader cut(gz.substr(0, gz.size() - 10));
  EXPECT_THAT(ReadListing(cut), ErrorIs(ErrUnexpectedEof));
}

TEST(ListingTest, ReaderBoundsWhatComesFromOutside) {
  ListingLimits limits;
  limits.MaxTextBytes = 100;
  // One byte over the limit. Unlike an impossible entry, a text beyond the limits ends the
  // reading.
  EXPECT_THAT(ReadText(R"({"entries":[{"p":")" + std::string(101, 'a') + "\"}]}", limits), ErrorIs(ErrBadListing));
  // Escapes count as what they decode to: 50 × "\u00e9" is 100 bytes.
  std::string escaped;
  // Each escape is six characters of JSON but two bytes of UTF-8, so 300 characters pass a limit
  // of 100. The extra "x" in the volume name makes 101 bytes and is refused.
  for (int i = 0; i < 50; i++) escaped += "\\u00e9";
  EXPECT_THAT(ReadText(R"({"entries":[{"p":")" + escaped + "\"}]}", limits), IsOk());
  EXPECT_THAT(ReadText(R"({"volume":")" + escaped + "x\"}", limits), ErrorIs(ErrBadListing));

  limits = {};
  limits.MaxExtents = 2;
  // The three bytes fit the size of 9, so only the number of extents can be the cause.
  EXPECT_THAT(ReadText(R"({"entries":[{"p":"a","s":9,"e":[{"len":1},{"len":1},{"len":1}]}]})", limits),
              ErrorIs(ErrBadListing));
  limits = {};
  limits.MaxEntries = 2;
  EXPECT_THAT(ReadText(R"({"entries":[{},{},{}]})", limits), ErrorIs(ErrBadListing));

  // A small stream that inflates to much: stopped at the document limit.
  limits = {};
  limits.MaxDocumentBytes = 1 << 20;
  // Blanks inside the array are valid JSON, so nothing but the size can stop the 4 MiB. The limit
  // is enforced while decompressing, hence the gzip error and not ErrBadListing.
  std::string bomb = "{\"entries\":[" + std::string(4 << 20, ' ') + "]}";
  EXPECT_THAT(ReadText(bomb, limits), ErrorIs(ErrGzipTooLarge));
}

TEST(ListingTest, GzipFaults) {
  std::string gz = Gzip(R"({"volume":"C:","entries":[{"p":"a"}]})" "\n");
  {
    StringReader in("{\"volume\":\"C:\"}");
    EXPECT_THAT(ReadListing(in), ErrorIs(ErrGzipHeader));
  }
  {
    // No input at all counts as a missing header, not as an unexpected end.
    StringReader in("");
    EXPECT_THAT(ReadListing(in), ErrorIs(ErrGzipHeader));
  }
  {
    std::string bad = gz;
    // The trailer is four bytes of checksum followed by four of length, so the sixth byte from the
    // end lies in the checksum. The document itself still parses; only the final comparison fails.
    bad[bad.size() - 6] ^= 0x40;  // the CRC-32 of the trailer
    StringReader in(bad);
    EXPECT_THAT(ReadListing(in), ErrorIs(ErrGzipChecksum));
  }
  {
    // Removes just the length field. The JSON and the checksum are complete, and the stream is
    // still refused.
    StringReader in(gz.substr(0, gz.size() - 4));
    EXPECT_THAT(ReadListing(in), ErrorIs(ErrUnexpectedEof));
  }
  {
    // A document split over two members (as pigz or a concatenation makes).
    std::string doc = R"({"volume":"C:","entries":[{"p":"a"},{"p":"b"}]})";
    // The first 20 bytes end inside the key "entries", so the parser has to carry a half-read
    // string across the member boundary.
    StringReader in(Gzip(doc.substr(0, 20)) + Gzip(doc.substr(20)));
    auto l = ReadListing(in);
    ASSERT_THAT(l, IsOk());
    EXPECT_EQ(l->Entries.size(), 2u);
  }
}

// Counts what it was asked to read and delivers end or failure on demand.
class ScriptedImage : public ReaderAt {
 public:
  explicit ScriptedImage(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Recorded before the failure check, so failed attempts count as reads too.
    reads_.push_back(n);
    // Looks only at where a read starts: one that begins before fail_at_ and runs past it still
    // succeeds. The default of -1 turns failures off.
    if (fail_at_ >= 0 && off >= fail_at_) return Unexpected(Error("disk on fire"));
    BytesReaderAt r(data_);
    return r.ReadAt(buf, n, off);
  }
  std::vector<size_t> reads_;
  int64_t fail_at_ = -1;

 private:
  std::string data_;
};

class FailingWriter : public Writer {
 public:
  Result<void> Write(std::string_view) override { return Unexpected(Error("no space left")); }
};

TEST(ListingTest, ExtractFromImage) {
  std::string image(3 << 20, '\0');
  // 7 * i alone would repeat every 256 bytes; adding the block number makes neighbouring 4096-byte
  // blocks differ.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>(i * 7 + i / 4096);

  ListingEntry e;
  e.Path = "f";
  // The first extent needs more than one piece: two of 1 MiB and one of 10 bytes. The hole must
  // produce zeros without touching the image, and the last extent lies before the first, so output
  // has to follow the list and not the offsets.
  e.Extents = {{4096, (2 << 20) + 10}, {-1, 5000}, {100, 7}};
  e.Size = (2 << 20) + 10 + 5000 + 7;
  {
    ScriptedImage img(image);
    StringWriter w;
    ASSERT_THAT(e.ExtractFromImage(img, w), IsOk());
    EXPECT_EQ(w.str(), image.substr(4096, (2 << 20) + 10) + std::string(5000, '\0') + image.substr(100, 7));
    for (size_t n : img.reads_) EXPECT_LE(n, 1u << 20);
  }
  {
    // The image ends inside the first extent: what was there is written,
    // then the end of data is the error.
    ScriptedImage img(image.substr(0, 1 << 20));
    StringWriter w;
    EXPECT_THAT(e.ExtractFromImage(img, w), ErrorIs(ErrEof));
    // 1048576 - 4096 = 1044480 bytes come back from the first, short read; the next read returns
    // nothing and raises the error.
    EXPECT_EQ(w.str(), image.substr(4096, (1 << 20) - 4096));
  }
  {
    ScriptedImage img(image);
    // The first read starts at 4096 and succeeds; the second starts 1 MiB later, beyond the mark,
    // and its error must come back unchanged.
    img.fail_at_ = 1 << 20;
    StringWriter w;
    EXPECT_THAT(e.ExtractFromImage(img, w), testkit::ErrorMessageIs("disk on fire"));
  }
  {
    ScriptedImage img(image);
    FailingWriter w;
    EXPECT_THAT(e.ExtractFromImage(img, w), testkit::ErrorMessageIs("no space left"));
  }
  ListingEntry resident{.Path = "r", .Size = 3, .Resident = "abc"};
  ListingEntry excluded{.Path = "x", .Size = 3, .Excluded = true};
  ListingEntry unreadable{.Path = "u", .Size = 3, .Unreadable = true};
  ScriptedImage img(image);
  StringWriter w;
  EXPECT_THAT(resident.ExtractFromImage(img, w), IsOk());
  EXPECT_THAT(excluded.ExtractFromImage(img, w), testkit::ErrorMessageIs("Datei war vom Backup ausgeschlossen"));
  // An unreadable entry reports success and writes nothing, so callers have to look at the flag
  // themselves.
  EXPECT_THAT(unreadable.ExtractFromImage(img, w), IsOk());
  // All three entries share one writer, so this also shows that the excluded and the unreadable
  // one added nothing.
  EXPECT_EQ(w.str(), "abc");
  EXPECT_TRUE(img.reads_.empty());
}

TEST(ListingTest, FileNamesFromLabels) {
  // The two bytes 0xc2 0x85 are one control character, U+0085, and become a single underscore,
  // while "ö" and "ß" stay. A label of ".." needs no replacement because the suffix already makes
  // it an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:", "C:.listing.gz"},
      {"Windows/Daten (Daten)", "Windows_Daten (Daten).listing.gz"},
      {"Sonstige (..\\..\\etc)", "Sonstige (.._.._etc).listing.gz"},
      {"..", "...listing.gz"},
      {"", "_.listing.gz"},
      {"Recovery (a\nb\x1b[31m\xc2\x85)", "Recovery (a_b_[31m_).listing.gz"},
      {"Daten (Größe)", "Daten (Größe).listing.gz"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(ListingFileName(label), want) << label;
}

// ---- against real volumes ----

#define NEED_VOLUME(var, kind)                             \
  auto var##_r = nt::Volume(kind);                         \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message(); \
  const std::string var = *var##_r

Result<std::string> RunTool(const std::vector<std::string>& argv, Reader* in = nullptr) {
  CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(argv.at(0)));
  sys::Command cmd;
  cmd.path = path;
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stdin_reader = in;
  CORVID_ASSIGN_OR_RETURN(auto out, sys::RunCapture(Context::Background(), std::move(cmd)));
  // A tool that ran but failed becomes an error with its standard error text, so a failing test
  // shows the tool's own message.
  if (!out.status.ok()) return Unexpected(Errorf("%s: %s: %s", argv.at(0), out.status.String(), out.err));
  return out.out;
}

TEST(ListingVolumeTest, StoredListingOfARealVolume) {
  if (auto m = nt::MissingTools({"ntfscat", "zcat"}); !m.empty()) GTEST_SKIP() << m;
  NEED_VOLUME(image, "listing");
  auto f = FileReaderAt::Open(image);
  ASSERT_THAT(f, IsOk());
  auto r = OpenNTFS(*f);
  ASSERT_THAT(r, IsOk());
  // The pattern differs from the path "Skip/secret.bin" in case and in its slashes, and is still
  // expected to match it below.
  auto built = BuildListingExcluding(*r, "C:", {"\\skip\\"});
  ASSERT_THAT(built, IsOk());

  auto dir = sys::MkdirTemp("", "corvid-listing-");
  ASSERT_THAT(dir, IsOk());
  const std::string stored = *dir + "/" + ListingFileName("C:");
  {
    auto out = sys::File::Create(stored, 0600);
    ASSERT_THAT(out, IsOk());
    ASSERT_THAT(built->WriteGzip(*out), IsOk());
    // Closed before zcat opens the same path, so the tool sees the finished file.
    ASSERT_THAT(out->Close(), IsOk());
  }
  // The stored form is plain gzip holding JSON that Python accepts.
  auto text = RunTool({"zcat", stored});
  ASSERT_THAT(text, IsOk());
  // Python is optional: without it only this check is dropped, not the whole test.
  if (sys::LookPath("python3")) {
    StringReader in(*text);
    EXPECT_THAT(RunTool({"python3", "-m", "json.tool"}, &in), IsOk());
  }
  for (std::string_view esc : {"a\\u0026b\\u003cc\\u003e.txt", "line\\u2028sep.txt", "quote\\\"back\\\\slash.txt"}) {
    EXPECT_NE(text->find(esc), std::string::npos) << esc;
  }
  EXPECT_EQ(text->back(), '\n');

  // The streamed writer stores the same document.
  StringWriter streamed;
  ASSERT_THAT(WriteListingExcluding(*r, "C:", {"\\skip\\"}, streamed), IsOk());
  // Equal text also means equal order of entries, although the streamed route does not sort.
  EXPECT_EQ(*Gunzip(streamed.str()), *text);

  auto file = sys::File::Open(stored);
  ASSERT_THAT(file, IsOk());
  auto back = ReadListing(*file);
  ASSERT_THAT(back, IsOk());
  // Includes the Invalid field, so no entry built from this volume may be refused by the reader.
  EXPECT_EQ(*back, *built);

  std::map<std::string, ListingEntry> by_path;
  for (const auto& e : back->Entries) by_path[e.Path] = e;
  ASSERT_EQ(by_path.count("Docs/a&b<c>.txt"), 1u);
  EXPECT_TRUE(by_path["Docs/tiny.txt"].Extents.empty());
  // operator[] creates a default entry for an unknown path, which would have no extents either;
  // the 60 resident bytes prove that the entry is really there.
  EXPECT_EQ(by_path["Docs/tiny.txt"].Resident.size(), 60u);
  EXPECT_EQ(by_path["Docs/empty"], (ListingEntry{.Path = "Docs/empty"}));
  EXPECT_EQ(by_path["Skip/secret.bin"], (ListingEntry{.Path = "Skip/secret.bin", .Size = 200000, .Excluded = true}));
  EXPECT_TRUE(by_path["Skip"].IsDir);
  // Exclusion applies to the files below the folder; the folder itself stays an ordinary entry.
  EXPECT_FALSE(by_path["Skip"].Excluded);
  EXPECT_TRUE(by_path["Docs/packed.bin"].Unreadable);
  EXPECT_TRUE(by_path["Docs/packed.bin"].Extents.empty());
  EXPECT_GE(by_path["Docs/frag.bin"].Extents.size(), 2u);
  auto has_hole = [](const ListingEntry& e) {
    return std::any_of(e.Extents.begin(), e.Extents.end(), [](const Extent& x) { return x.Off == -1; });
  };
  EXPECT_TRUE(has_hole(by_path["Docs/sparse.bin"]));
  // Past its initialized size the preallocated file reads as zeros.
  const ListingEntry& pre = by_path["Docs/prealloc.bin"];
  // Fatal because back() on an empty vector is undefined.
  ASSERT_FALSE(pre.Extents.empty());
  EXPECT_EQ(pre.Extents.back().Off, -1);

  // Every file extracted through the listing equals ntfscat's output.
  int compared = 0;
  for (const auto& e : back->Entries) {
    if (e.IsDir || e.Excluded || e.Unreadable) continue;
    StringWriter got;
    ASSERT_THAT(e.ExtractFromImage(**f, got), IsOk()) << e.Path;
    auto want = nt::Run({"ntfscat", "-f", image, "/" + e.Path});
    ASSERT_THAT(want, IsOk()) << e.Path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
    // contents.
    EXPECT_TRUE(got.str() == *want) << e.Path << ": " << got.str().size() << " bytes, ntfscat " << want->size();
    compared++;
  }
  // Keeps the loop from passing by skipping nearly everything.
  EXPECT_GE(compared, 10);
  StringWriter none;
  EXPECT_THAT(by_path["Docs/packed.bin"].ExtractFromImage(**f, none), IsOk());
  EXPECT_EQ(none.str(), "");
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

TEST(ListingVolumeTest, EveryEntryOfAComplexTreeReadsBackAndMatchesExtractFile) {
  NEED_VOLUME(image, "tree");
  auto f = FileReaderAt::Open(image);
  ASSERT_THAT(f, IsOk());
  auto r = OpenNTFS(*f);
  ASSERT_THAT(r, IsOk());
  auto built = BuildListingExcluding(*r, "T:", {"Windows/Temp"});
  ASSERT_THAT(built, IsOk());
  StringReader in(Stored(*built));
  auto back = ReadListing(in);
  ASSERT_THAT(back, IsOk()) << "a listing this system built must read back";
  EXPECT_EQ(*back, *built);
  auto list = r->List();
  ASSERT_THAT(list, IsOk());
  // Entries are paired by index from here on, so the counts must agree, and each path is checked
  // before its data.
  ASSERT_EQ(list->size(), back->Entries.size());
  int unreadable = 0;
  for (size_t i = 0; i < list->size(); i++) {
    const FileEntry& fe = (*list)[i];
    const ListingEntry& e = back->Entries[i];
    ASSERT_EQ(fe.Path, e.Path);
    // The volume's filler files reach hundreds of MiB; the small ones show
    // every kind of data layout.
    if (e.IsDir || e.Excluded || fe.Size == 0 || fe.Size > (8 << 20)) continue;
    StringWriter want;
    // The result is not asserted yet: for an unreadable entry only the failure of FileData
    // matters, whatever ExtractFile returned.
    auto ok = r->ExtractFile(fe.Ref, want);
    if (e.Unreadable) {
      // Only files whose data cannot be located are marked.
      EXPECT_FALSE(r->FileData(fe.Ref).has_value()) << e.Path;
      unreadable++;
      continue;
    }
    ASSERT_THAT(ok, IsOk()) << e.Path;
    StringWriter got;
    ASSERT_THAT(e.ExtractFromImage(**f, got), IsOk()) << e.Path;
    EXPECT_TRUE(got.str() == want.str()) << e.Path;
  }
  // Without at least one such file the branch for unreadable entries would never have been tested.
  EXPECT_GT(unreadable, 0);
}

}  // namespace
}  // namespace corvid::diskimage
