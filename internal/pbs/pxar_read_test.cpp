// Reading pxar streams: listing, extraction with and without a filter, the
// format's error messages, hostile names and sizes, and targets in which an
// attacker planted links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pbs/codec.h"
#include "pbs/pxar.h"
#include "pbs/restore_target.h"
#include "testing/matchers.h"
#include "testing/memlimit.h"
#include "testing/pbsserver/tree.h"
#include "testing/tempdir.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using testkit::PutFile;
using testkit::ReadTree;
using testkit::TreeNode;

// Archives element by element; goodbye tables hold only their tail, since
// the readers skip them.
class Archive {
 public:
  // The root's ENTRY has no FILENAME before it. The 0777 permissions here and below are wider than
  // what extraction grants, so a mode copied from the archive would show.
  Archive() { entry(0040777); }
  // Leaves the folder open: what is added next lies inside it until the matching end(). One
  // further end() closes the root.
  Archive& dir(const std::string& name) {
    filename(name);
    return entry(0040777);
  }
  Archive& file(const std::string& name, const std::string& content) {
    filename(name);
    entry(0100777);
    elem(kPxarPayload, content);
    return *this;
  }
  // The tail is three integers, 24 bytes; with the 16-byte header the element is 40 bytes long,
  // which is the value stored last.
  Archive& end() {
    std::string tail;
    AppendLe64(tail, kPxarGoodbyeTail);
    AppendLe64(tail, 0);
    AppendLe64(tail, 40);
    return elem(kPxarGoodbye, tail);
  }
  // The closing NUL counts towards the element size: "x" takes 16 + 1 + 1 = 18 bytes.
  Archive& filename(const std::string& name) { return elem(kPxarFilename, name + std::string(1, '\0')); }
  // The body is 8 + 16 + 8 + 8 = 40 bytes, which brings the element to the 56 bytes of
  // kPxarEntrySize.
  Archive& entry(uint64_t mode, uint64_t mtime = 0) {
    std::string body;
    AppendLe64(body, mode);
    body += std::string(16, '\0');  // flags, uid, gid
    AppendLe64(body, mtime);
    body += std::string(8, '\0');
    return elem(kPxarEntry, body);
  }
  // The size field counts the header too and always matches the body, so a wrong length has to go
  // in through raw().
  Archive& elem(uint64_t type, const std::string& body) {
    AppendLe64(s_, type);
    AppendLe64(s_, 16 + body.size());
    s_ += body;
    return *this;
  }
  Archive& raw(const std::string& bytes) {
    s_ += bytes;
    return *this;
  }
  // A reference into the builder: tests that chain on a temporary Archive copy the string in the
  // same statement, since a reference kept longer would dangle.
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

Result<void> extract(const std::string& archive, const std::string& target, const PxarFilter& filter = {}) {
  StringReader in(archive);
  return ExtractPxarInto(in, target, filter);
}

Result<std::vector<PxarEntry>> list(const std::string& archive) {
  StringReader in(archive);
  return ListPxarPaths(in);
}

// Gives the braced list a type that can be compared inside a macro. As a map keyed by path it says
// nothing about the order of creation.
std::map<std::string, TreeNode> tree(std::initializer_list<std::pair<const std::string, TreeNode>> l) { return l; }

TEST(PxarReader, EmptyArchive) {
  const std::string a = Archive().end().str();
  testkit::TempDir t;
  // The target does not exist yet, so even a root without children must create it.
  ASSERT_THAT(extract(a, t / "out"), IsOk());
  EXPECT_TRUE(ReadTree(t / "out").empty());
  EXPECT_TRUE(sys::IsDirectory(t / "out"));
  auto l = list(a);
  ASSERT_THAT(l, IsOk());
  EXPECT_TRUE(l->empty());
}

TEST(PxarReader, ListsAndExtractsInArchiveOrder) {
  const std::string a = Archive()
                            .dir("docs")
                            .file("a.txt", "alpha")
                            .dir("sub")
                            .end()
                            .end()
                            .file("top", "")
                            .end()
                            .str();
  auto l = list(a);
  ASSERT_THAT(l, IsOk());
  // "/top" comes after both folders are closed, which shows that the path is shortened again at
  // each GOODBYE.
  EXPECT_EQ(*l, (std::vector<PxarEntry>{{.Path = "/docs", .IsDir = true},
                                        {.Path = "/docs/a.txt", .Size = 5},
                                        {.Path = "/docs/sub", .IsDir = true},
                                        {.Path = "/top", .Size = 0}}));
  testkit::TempDir t;
  ASSERT_THAT(extract(a, t.path()), IsOk());
  EXPECT_EQ(ReadTree(t.path()), tree({{"/docs", {true, ""}},
                                      {"/docs/a.txt", {false, "alpha"}},
                                      {"/docs/sub", {true, ""}},
                                      {"/top", {false, ""}}}));
  // No metadata of the archive is applied: owner-only permissions.
  struct stat st {};
  ASSERT_EQ(::stat((t / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t / "docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PxarReader, FilterWritesOnlyAcceptedFilesAndTheirFolders) {
  const std::string a = Archive()
                            .dir("docs")
                            .file("a.txt", "alpha")
                            .file("b.txt", "beta")
                            .dir("empty")
                            .end()
                            .end()
                            .dir("other")
                            .file("c.txt", "gamma")
                            .end()
                            .end()
                            .str();
  testkit::TempDir t;
  std::vector<std::string> asked;
  ASSERT_THAT(extract(a, t.path(),
                      [&](const std::string& p) {
                        asked.push_back(p);
                        return p == "/docs/a.txt";
                      }),
              IsOk());
  EXPECT_EQ(ReadTree(t.path()), tree({{"/docs", {true, ""}}, {"/docs/a.txt", {false, "alpha"}}}));
  // The filter is asked about files only, and still asked after a match. /docs exists because of
  // a.txt; /docs/empty and /other hold no accepted file and do not appear.
  EXPECT_EQ(asked, (std::vector<std::string>{"/docs/a.txt", "/docs/b.txt", "/other/c.txt"}));
}

TEST(PxarReader, NamesThatAreNotOneComponentAreRefused) {
  // The NUL case needs an explicit length, since the literal alone would end at "a".
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/b", std::string("a\0b", 3), "../../etc"}) {
    const std::string a = Archive().file("ok", "first").file(bad, "payload").end().str();
    testkit::TempDir t;
    auto r = extract(a, t / "out");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().rfind("pxar: ungültiger Name", 0), 0u) << r.error().message();
    // Compares the whole temporary directory, not just "out", so a file that ".." placed beside it
    // would be noticed. The valid file before the bad name stays: the error ends the walk but
    // undoes nothing.
    EXPECT_EQ(ReadTree(t.path()), tree({{"/out", {true, ""}}, {"/out/ok", {false, "first"}}})) << bad;
    EXPECT_FALSE(list(a).has_value()) << bad;
  }
  // A backslash is an ordinary character here but never a separator.
  const std::string a = Archive().file("a\\b", "x").end().str();
  testkit::TempDir t;
  ASSERT_THAT(extract(a, t.path()), IsOk());
  EXPECT_EQ(ReadTree(t.path()), tree({{"/a_b", {false, "x"}}}));
}

TEST(PxarReader, FormatErrors) {
  std::string symlink_entry;
  {
    Archive a;
    // The mode is that of a symbolic link, yet the expected message names the element after ENTRY:
    // the readers demand a PAYLOAD there.
    a.filename("link").entry(0120777).elem(0x664a6fb6830e0d6cull, std::string("target") + '\0');
    symlink_entry = a.str();
  }
  std::string short_elem;
  AppendLe64(short_elem, kPxarFilename);
  AppendLe64(short_elem, 3);
  std::string huge_name;
  AppendLe64(huge_name, kPxarFilename);
  // 2^40 less the 16 header bytes and the closing NUL gives the 1099511627759 in the message. No
  // name bytes follow, so the length must be refused from the header alone.
  AppendLe64(huge_name, uint64_t{1} << 40);
  Archive no_entry;
  // The one case where the two messages differ: extraction adds "nach FILENAME".
  no_entry.filename("x").elem(kPxarPayload, "");
  Archive short_entry;
  // Four body bytes make a 20-byte element, where a full ENTRY takes 56.
  short_entry.filename("x").elem(kPxarEntry, "1234");
  const struct {
    std::string archive;
    std::string extract_msg;
    std::string list_msg;
  } cases[] = {
      {Archive().str().substr(56) + "junk", "", ""},  // filled below
      {symlink_entry, "pxar: erwartete PAYLOAD, hdr=664a6fb6830e0d6c", "pxar: erwartete PAYLOAD, hdr=664a6fb6830e0d6c"},
      {Archive().raw(short_elem).str(), "pxar: Element-Länge 3 < 16", "pxar: Element-Länge 3 < 16"},
      {Archive().elem(kPxarFilename, "").str(), "pxar: ungültige FILENAME-Länge 16", "pxar: ungültige FILENAME-Länge 16"},
      {Archive().raw(huge_name).str(), "pxar: Name zu lang (1099511627759 Bytes)",
       "pxar: Name zu lang (1099511627759 Bytes)"},
      {no_entry.str(), "pxar: erwartete ENTRY nach FILENAME, hdr=28147a1b0b7c1a25",
       "pxar: erwartete ENTRY, hdr=28147a1b0b7c1a25"},
      {short_entry.str(), "pxar: ENTRY zu kurz (20 Bytes)", "pxar: ENTRY zu kurz (20 Bytes)"},
      {Archive().elem(kPxarPayload, "x").str(), "pxar: unerwartetes Element hdr=28147a1b0b7c1a25",
       "pxar: unerwartetes Element hdr=28147a1b0b7c1a25"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string archive = cases[i].archive, emsg = cases[i].extract_msg, lmsg = cases[i].list_msg;
    // The builder always writes the root's ENTRY first, so an archive without it is put together
    // by hand: a FILENAME of 16 + 4 = 20 bytes, whose type is the hdr value in the message.
    if (i == 0) {
      std::string start;
      AppendLe64(start, kPxarFilename);
      AppendLe64(start, 20);
      archive = start + "rest";
      emsg = lmsg = "pxar: erwartete Root-ENTRY, hdr=16701121063917b3";
    }
    testkit::TempDir t;
    EXPECT_THAT(extract(archive, t.path()), ErrorMessageIs(emsg)) << i;
    EXPECT_THAT(list(archive), ErrorMessageIs(lmsg)) << i;
  }
}

TEST(PxarReader, TruncatedArchiveKeepsWhatCameBefore) {
  const std::string whole = Archive().file("a", "complete").file("b", std::string(5000, 'b')).end().str();
  // The closing GOODBYE takes 40 bytes, so the other 1000 come off the payload of "b": 4000 of its
  // 5000 bytes remain.
  const std::string cut = whole.substr(0, whole.size() - 40 - 1000);
  testkit::TempDir t;
  EXPECT_THAT(extract(cut, t.path()), ErrorIs(ErrUnexpectedEof));
  // The file being written when the data ended is not left half-written.
  EXPECT_EQ(ReadTree(t.path()), tree({{"/a", {false, "complete"}}}));
  EXPECT_THAT(list(cut), ErrorIs(ErrUnexpectedEof));
  // Ten bytes are less than one element header, so the data counts as cut off; no bytes at all
  // give the plain ErrEof instead.
  EXPECT_THAT(extract(whole.substr(0, 10), t.path()), ErrorIs(ErrUnexpectedEof));
  EXPECT_THAT(extract("", t.path()), ErrorIs(ErrEof));
}

TEST(PxarReader, NestingIsBounded) {
  Archive deep;
  // Runs kPxarMaxDepth + 1 times: the 1025th folder is the first one over the limit.
  for (size_t i = 0; i <= kPxarMaxDepth; ++i) deep.dir("d");
  testkit::TempDir t;
  EXPECT_THAT(list(deep.str()), ErrorMessageIs("pxar: Ordner tiefer als 1024 Ebenen verschachtelt"));
  // Refusing every file keeps extraction from creating folders, so the limit is reached without
  // making a thousand real directories.
  EXPECT_THAT(extract(deep.str(), t.path(), [](const std::string&) { return false; }),
              ErrorMessageIs("pxar: Ordner tiefer als 1024 Ebenen verschachtelt"));
}

TEST(PxarReader, PlantedLinksInTheTargetAreNeverFollowed) {
  testkit::TempDir outside;
  PutFile(outside / "victim", "keep me");
  PutFile(outside / "victim2", "keep me too");
  ASSERT_THAT(sys::MkdirAll(outside / "dir", 0700), IsOk());
  testkit::TempDir t;
  // A folder of the archive planted as a link to a folder outside.
  ASSERT_EQ(::symlink((outside / "dir").c_str(), (t / "docs").c_str()), 0);
  const std::string into_docs = Archive().dir("docs").file("a.txt", "evil").end().end().str();
  auto r = extract(into_docs, t.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("kein Ordner"), std::string::npos) << r.error().message();
  // With a filter, folders are created only for accepted files, so this run accepts everything to
  // make "docs" needed and the planted link met on that route too.
  EXPECT_THAT(extract(into_docs, t.path(), [](const std::string&) { return true; }), ::testing::Not(IsOk()));
  EXPECT_TRUE(ReadTree(outside / "dir").empty());

  // Files planted as a link, a hard link and a FIFO: each is replaced.
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (t / "link.txt").c_str()), 0);
  // Both names share one file, so writing into it would change victim2, while a rename over the
  // name leaves victim2 alone. Hard links need both temporary directories on one file system.
  ASSERT_EQ(::link((outside / "victim2").c_str(), (t / "hard.txt").c_str()), 0);
  // Nothing reads this FIFO, so an ordinary open for writing would block the test.
  ASSERT_EQ(::mkfifo((t / "fifo.txt").c_str(), 0600), 0);
  const std::string files =
      Archive().file("fifo.txt", "not blocked").file("hard.txt", "new").file("link.txt", "replaced").end().str();
  ASSERT_THAT(extract(files, t.path()), IsOk());
  EXPECT_EQ(testkit::SlurpFile(outside / "victim"), "keep me");
  EXPECT_EQ(testkit::SlurpFile(outside / "victim2"), "keep me too");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link left in place and report the regular
  // file behind it.
  ASSERT_EQ(::lstat((t / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testkit::SlurpFile(t / "link.txt"), "replaced");
  EXPECT_EQ(testkit::SlurpFile(t / "hard.txt"), "new");
  EXPECT_EQ(testkit::SlurpFile(t / "fifo.txt"), "not blocked");
}

// 1000 folders with 1000-byte names, one inside the other, holding 20000
// empty files: 3 MB of archive whose paths add up to 20 GB.
std::string deepLongArchive() {
  // A folder costs 1017 + 56 = 1073 bytes, a file 18 + 56 + 16 = 90. Depth and name length stay
  // below kPxarMaxDepth and kPxarMaxNameLength, so those limits do not end the walk first.
  Archive a;
  for (int i = 0; i < 1000; ++i) a.dir(std::string(1000, 'd'));
  for (int i = 0; i < 20000; ++i) a.file("f", "");
  // 1001 calls: one for each folder and one for the root.
  for (int i = 0; i <= 1000; ++i) a.end();
  return a.str();
}

TEST(PxarReader, DeepLongNamesStayWithinMemory) {
  // The name must match the test below exactly. The archive fits easily into 192 MiB; its full
  // list of paths does not.
  testkit::ExpectPassesUnderMemoryLimit("PxarReader.DeepLongNamesStayWithinMemoryChild", 192u << 20);
}

TEST(PxarReader, DeepLongNamesStayWithinMemoryChild) {
  // Skips when run directly, since without the limit a pass would prove nothing about memory.
  if (!testkit::EnterMemoryLimit()) GTEST_SKIP() << "the child of DeepLongNamesStayWithinMemory";
  const std::string archive = deepLongArchive();
  // One entry at a time: all of them, at the cost of one path.
  size_t dirs = 0, files = 0, longest = 0;
  StringReader in(archive);
  ASSERT_THAT(ListPxarPaths(in, [&](const PxarListed& e) -> Result<void> {
                (e.IsDir ? dirs : files) += 1;
                longest = std::max(longest, e.Path.size());
                return {};
              }),
              IsOk());
  EXPECT_EQ(dirs, 1000u);
  EXPECT_EQ(files, 20000u);
  // 1000 times "/" plus 1000 letters, then "/f": 1,001,002 bytes.
  EXPECT_EQ(longest, 1000u * 1001 + 2);
  // Kept whole: a clear error once the paths outgrow the archive read.
  auto whole = list(archive);
  // The folders alone pass the cap: 264 nested paths add up to about 35.0 MB, while 64 times the
  // roughly 283 kB read so far plus 16 MiB allows about 34.9 MB. The list is therefore refused
  // long before the first file.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message().rfind("pxar: Pfade der Liste zu lang (über ", 0), 0u) << whole.error().message();
}

TEST(RestoreTarget, ArchivePathsSplitIntoCheckedNames) {
  EXPECT_EQ(*SplitArchivePath("/docs/a.txt"), (std::vector<std::string>{"docs", "a.txt"}));
  EXPECT_TRUE(SplitArchivePath("/")->empty());
  EXPECT_TRUE(SplitArchivePath("")->empty());
  // In turn: no leading slash, an empty component, a trailing slash, "..", "." and a NUL.
  for (const std::string& bad : std::vector<std::string>{"docs/a", "/a//b", "/a/", "/../x", "/a/./b", std::string("/a\0b", 4)}) {
    EXPECT_THAT(SplitArchivePath(bad), ::testing::Not(IsOk())) << bad;
  }
}

// The raw walk hands names over as stored, for the caller to make safe,
// with each entry's mode and time; a file's content left unread is skipped.
TEST(PxarReader, RawWalkHandsOverNamesModesAndTimes) {
  Archive a;
  // A name that ends an extraction with an error; the raw walk must pass it on, also as the parent
  // of "x".
  a.dir("..").file("x", "XX").end();
  a.filename("v1..2.txt").entry(0100640, 1234).elem(kPxarPayload, "vvv");
  a.filename("last").entry(0100600, 99).elem(kPxarPayload, "L");
  a.end();
  struct Seen {
    std::vector<std::string> names;
    bool dir;
    uint64_t mode;
    int64_t mtime;
    std::string content;
  };
  std::vector<Seen> seen;
  StringReader in(a.str());
  ASSERT_THAT(WalkPxarRaw(in,
                          [&](const PxarWalked& e, Reader& content) -> Result<void> {
                            // Names refers to a vector that is valid only during the call, so it
                            // is copied here.
                            Seen s{e.Names, e.IsDir, e.Mode, e.Mtime, ""};
                            if (e.Names.back() == "v1..2.txt") {
                              char buf[16];
                              // The buffer has room for 16 bytes and the file holds 3: getting
                              // just "vvv" shows that the content reader stops at the file's end
                              // instead of running into the next element.
                              CORVID_ASSIGN_OR_RETURN(size_t n, content.Read(buf, sizeof buf));
                              s.content.assign(buf, n);
                            }
                            seen.push_back(std::move(s));
                            return {};
                          }),
              IsOk());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].names, std::vector<std::string>{".."});
  EXPECT_TRUE(seen[0].dir);
  EXPECT_EQ(seen[1].names, (std::vector<std::string>{"..", "x"}));
  // A single name again: ".." was dropped when its folder closed, and the unread "XX" before it
  // was skipped.
  EXPECT_EQ(seen[2].names, std::vector<std::string>{"v1..2.txt"});
  EXPECT_EQ(seen[2].mode, 0100640u);
  EXPECT_EQ(seen[2].mtime, 1234);
  EXPECT_EQ(seen[2].content, "vvv");
  EXPECT_EQ(seen[3].names, std::vector<std::string>{"last"});
  EXPECT_EQ(seen[3].mtime, 99);
}

}  // namespace
}  // namespace corvid::pbs
