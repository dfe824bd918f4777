// The pxar writer: exact bytes of small archives, the goodbye tables, what
// is skipped, files that change while they are read, entries swapped under
// the writer, and the round trip through the readers. Every archive is also
// read by the test server's own parser.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "crypto/crypto.h"
#include "pbs/codec.h"
#include "pbs/filelist.h"
#include "pbs/pxar.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/pbsserver/pxarcheck.h"
#include "testing/pbsserver/tree.h"
#include "testing/tempdir.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorIs;
using testkit::IsOk;
using testkit::PutFile;

// Fixes the time that goes into an ENTRY, so archives can be compared byte for byte. Creating an
// entry changes its folder's own time, so a folder has to be stamped after it is filled. A failed
// ASSERT leaves only this helper; the calling test goes on.
void setMtime(const std::string& path, int64_t secs) {
  const timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// When err is set, bytes and entries still hold what was produced before the walk stopped, so
// tests can look at partial archives.
struct Written {
  std::string bytes;
  std::vector<PxarEntry> entries;
  std::optional<Error> err;
};

// The archive of dir; on_piece sees every piece before it is kept.
Written writeArchive(const std::string& dir, const std::function<void(std::string_view)>& on_piece = {}) {
  Written w;
  PxarWriter writer([&](std::string_view piece) -> Result<void> {
    // A failed ASSERT inside on_piece returns only from the callback; the piece is still kept and
    // the walk continues.
    if (on_piece) on_piece(piece);
    w.bytes.append(piece);
    return {};
  });
  if (auto r = writer.WriteTree(dir); !r) w.err = r.error();
  // Holds after a failed walk too: the writer advances pos only once the sink has accepted a
  // piece, and this sink accepts each one.
  EXPECT_EQ(writer.pos(), w.bytes.size());
  w.entries = writer.TakeEntries();
  return w;
}

std::string le64(uint64_t v) {
  std::string s;
  AppendLe64(s, v);
  return s;
}

// The element length of 56 is the 16 byte header plus mode 8, flags 8, uid 4, gid 4, mtime 8,
// nanoseconds 4 and padding 4. Sizes and ids are spelled out here instead of taken from the
// writer's code, so a change of layout there shows up as a difference.
std::string entryBytes(uint64_t mode, int64_t mtime) {
  std::string s = le64(kPxarEntry) + le64(56) + le64(mode) + le64(0);
  AppendLe32(s, 1000);
  AppendLe32(s, 1000);
  s += le64(static_cast<uint64_t>(mtime));
  AppendLe32(s, 0);
  AppendLe32(s, 0);
  return s;
}

// The FILENAME element of name, to spot a file's headers among the pieces.
std::string filenameBytes(const std::string& name) {
  // The length counts the header and the terminating zero: "a" gives 16 + 1 + 1 = 18. Length and
  // zero make a match exact, so searching for "a" does not hit a longer name that starts with it.
  // The writer emits this element and the ENTRY after it in one piece, so a search within single
  // pieces finds it.
  return le64(kPxarFilename) + le64(16 + name.size() + 1) + name + std::string(1, '\0');
}

// Checks the archive and the writer's entries against each other: the bytes go through the test
// server's parser, the entries through the file list encoding, and both results must describe the
// same tree. The archive has to be complete, so call this only after a walk without error.
void expectServerReads(const Written& w) {
  std::string why;
  auto items = testkit::pbsfmt::ParsePxar(w.bytes, &why);
  ASSERT_TRUE(items.has_value()) << why;
  auto payload = EncodeFileList(w.entries);
  ASSERT_THAT(payload, IsOk());
  bool is_null = false;
  auto list = testkit::pbsfmt::ParseFileList(encodeBlob(*payload), &is_null, &why);
  ASSERT_TRUE(list.has_value()) << why;
  // The list is null exactly when the archive has no entries; the root folder itself never counts
  // as one.
  EXPECT_EQ(is_null, w.entries.empty());
  EXPECT_TRUE(testkit::pbsfmt::FileListMatches(*list, *items, &why)) << why;
}

TEST(PxarFormat, ConstantsAreTheSipHashesOfTheirMarkers) {
  // The key is the first 16 bytes of SHA-1("PROXMOX ARCHIVE FORMAT"), read
  // as two big-endian numbers.
  const std::string text = "PROXMOX ARCHIVE FORMAT";
  unsigned char sha1[20];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), sha1, &n, EVP_sha1(), nullptr), 1);
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    // Each round shifts one byte in from the right, so sha1[0] ends up in the top byte of k0 and
    // sha1[8] in that of k1. The last 4 of the 20 digest bytes are not used.
    k0 = (k0 << 8) | sha1[i];
    k1 = (k1 << 8) | sha1[8 + i];
  }
  EXPECT_EQ(k0, kPxarHashKey0);
  EXPECT_EQ(k1, kPxarHashKey1);
  const struct {
    const char* marker;
    uint64_t value;
  } cases[] = {
      {"__PROXMOX_FORMAT_ENTRY_V2__", kPxarEntry},
      {"__PROXMOX_FORMAT_FILENAME__", kPxarFilename},
      {"__PROXMOX_FORMAT_PXAR_PAYLOAD__", kPxarPayload},
      {"__PROXMOX_FORMAT_GOODBYE__", kPxarGoodbye},
      {"__PROXMOX_FORMAT_PXAR_GOODBYE_TAIL_MARKER__", kPxarGoodbyeTail},
  };
  // Hashes with the key derived above, so the markers are checked independently of the key
  // constants.
  for (const auto& c : cases) EXPECT_EQ(crypto::SipHash24(k0, k1, c.marker), c.value) << c.marker;
  EXPECT_EQ(PxarNameHash("a"), testkit::pbsfmt::PxarHash("a"));
}

TEST(PxarWriter, EmptyFolderIsExactly96Bytes) {
  testkit::TempDir dir;
  setMtime(dir.path(), 1700000000);
  const Written w = writeArchive(dir.path());
  ASSERT_FALSE(w.err);
  // 0x41ff is the directory type with permissions 0777, which the writer sets whatever the
  // folder's real permissions are. The goodbye table holds only its tail item: 16 + 24 = 40 bytes.
  // The tail stores the distance back to the folder's ENTRY, here 56 - 0, and then the table's own
  // size.
  const std::string want = entryBytes(0x41ff, 1700000000) + le64(kPxarGoodbye) + le64(40) + le64(kPxarGoodbyeTail) +
                           le64(56) + le64(40);
  ASSERT_EQ(w.bytes.size(), 96u);
  EXPECT_TRUE(w.bytes == want);
  EXPECT_TRUE(w.entries.empty());
  expectServerReads(w);
}

TEST(PxarWriter, OneEmptyFileIsExactly210Bytes) {
  testkit::TempDir dir;
  PutFile(dir / "a", "");
  setMtime(dir / "a", 1600000000);
  // Comes after PutFile, since creating "a" changed the folder's time.
  setMtime(dir.path(), 1700000000);
  const Written w = writeArchive(dir.path());
  ASSERT_FALSE(w.err);
  std::string want = entryBytes(0x41ff, 1700000000);                     // 0
  want += filenameBytes("a");                                           // 56, 18 bytes
  want += entryBytes(0x81ff, 1600000000);                               // 74
  want += le64(kPxarPayload) + le64(16);                                // 130
  // Two items, the child and the tail: 16 + 2 * 24 = 64.
  want += le64(kPxarGoodbye) + le64(64);                                // 146
  // The child's item holds the distance from the table back to the child's FILENAME, 146 - 56 =
  // 90, and the child's length, 18 + 56 + 16 = 90. They agree because the only child ends where
  // the table begins.
  want += le64(crypto::SipHash24(kPxarHashKey0, kPxarHashKey1, "a")) + le64(90) + le64(90);
  want += le64(kPxarGoodbyeTail) + le64(146) + le64(64);
  ASSERT_EQ(w.bytes.size(), 210u);
  EXPECT_TRUE(w.bytes == want);
  // Off is the position just after the PAYLOAD header, 130 + 16 = 146. With no content, that is
  // also where the goodbye table starts.
  EXPECT_EQ(w.entries, (std::vector<PxarEntry>{{.Path = "/a", .IsDir = false, .Size = 0, .Off = 146, .Len = 0}}));
  expectServerReads(w);
}

TEST(PxarWriter, GoodbyeTableListsChildrenInTreeOrderOfTheirHashes) {
  testkit::TempDir dir;
  const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon"};
  for (const auto& n : names) PutFile(dir / n, n);
  const Written w = writeArchive(dir.path());
  ASSERT_FALSE(w.err);
  std::vector<uint64_t> sorted;
  for (const auto& n : names) sorted.push_back(PxarNameHash(n));
  std::sort(sorted.begin(), sorted.end());
  // The root's goodbye is the last element: 16 + 6 * 24 bytes.
  const size_t at = w.bytes.size() - (16 + 6 * 24);
  ASSERT_EQ(LoadLe64(w.bytes.data() + at), kPxarGoodbye);
  std::vector<uint64_t> table;
  // Skips the 16 byte header and reads the hash at the start of each 24 byte item. The sixth item
  // is the tail and stays out.
  for (size_t i = 0; i < 5; ++i) table.push_back(LoadLe64(w.bytes.data() + at + 16 + 24 * i));
  // The slots of a complete search tree over five sorted hashes: sorted[3] is the root, sorted[1]
  // and sorted[4] its children, sorted[0] and sorted[2] the children of sorted[1].
  EXPECT_EQ(table, (std::vector<uint64_t>{sorted[3], sorted[1], sorted[4], sorted[0], sorted[2]}));
  // Children themselves come in byte order of their names.
  std::vector<std::string> paths;
  for (const auto& e : w.entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/alpha", "/beta", "/delta", "/epsilon", "/gamma"}));
  expectServerReads(w);
}

TEST(PxarWriter, MakeBstLaysOutACompleteSearchTree) {
  auto layout = [](size_t n) {
    std::vector<GoodbyeItem> items;
    // Each item's hash is its rank from 1, so the result shows directly which item landed in which
    // slot.
    for (size_t i = 1; i <= n; ++i) items.push_back(GoodbyeItem{i, 0, 0});
    std::vector<uint64_t> out;
    for (const auto& it : caMakeBst(items)) out.push_back(it.hash);
    return out;
  };
  EXPECT_EQ(layout(5), (std::vector<uint64_t>{4, 2, 5, 1, 3}));
  // For ten items the tree has three full levels and three items in the fourth. makeBstInner
  // starts with p = 8 and t = 11; one item is missing to fill the left half, so m = 7 - (11 - 10)
  // = 6, which is the item of rank 7.
  EXPECT_EQ(layout(10), (std::vector<uint64_t>{7, 4, 9, 2, 6, 8, 10, 1, 3, 5}));
  EXPECT_TRUE(layout(0).empty());
  EXPECT_EQ(layout(1), (std::vector<uint64_t>{1}));
  for (size_t n = 1; n <= 300; ++n) {
    const std::vector<uint64_t> tree = layout(n);
    // An in-order walk of slots 0..n-1 gives 1..n.
    std::vector<uint64_t> inorder;
    std::function<void(size_t)> walk = [&](size_t i) {
      if (i >= n) return;
      // The children of slot i are slots 2i + 1 and 2i + 2, the same numbering makeBstInner writes
      // with.
      walk(2 * i + 1);
      inorder.push_back(tree[i]);
      walk(2 * i + 2);
    };
    walk(0);
    ASSERT_EQ(inorder.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(inorder[i], i + 1) << "n=" << n;
  }
}

TEST(PxarWriter, SkipsLinksFifosAndSockets) {
  testkit::TempDir outside;
  PutFile(outside / "secret", "outside the tree");
  testkit::TempDir dir;
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir / "sock";
  // Strictly less, so that the copy below also has room for the terminating zero.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setMtime(dir.path(), 1700000000);
  const Written w = writeArchive(dir.path());
  ::close(s);
  ASSERT_FALSE(w.err);
  // The size of an empty folder's archive, so the goodbye table has no items for the skipped
  // entries either.
  EXPECT_EQ(w.bytes.size(), 96u) << "nothing of the skipped entries may be written";
  EXPECT_TRUE(w.entries.empty());
}

TEST(PxarWriter, FilesThatChangeWhileReadKeepTheirOpenedSize) {
  testkit::TempDir dir;
  const std::string grow = testkit::Noise(300000, 1), shrink = testkit::Noise(300000, 2);
  PutFile(dir / "grow", grow);
  PutFile(dir / "shrink", shrink);
  // Between a file's headers (its size is in them) and its content.
  const Written w = writeArchive(dir.path(), [&](std::string_view piece) {
    // This piece is emitted after the writer took the size from the open file and before its first
    // read, so the change falls exactly between the two.
    if (piece.find(filenameBytes("grow")) != std::string_view::npos) {
      std::ofstream(dir / "grow", std::ios::app) << std::string(70000, 'x');
    }
    if (piece.find(filenameBytes("shrink")) != std::string_view::npos) {
      ASSERT_EQ(::truncate((dir / "shrink").c_str(), 10), 0);
    }
  });
  ASSERT_FALSE(w.err);
  expectServerReads(w);
  StringReader in(w.bytes);
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(in, out.path()), IsOk());
  EXPECT_TRUE(testkit::SlurpFile(out / "grow") == grow) << "a grown file is cut at its first size";
  // The read after the first 10 bytes reports the end of the file, and the writer fills the
  // remaining 299990 bytes with zeros. Without them the PAYLOAD length would run into the elements
  // that follow.
  EXPECT_TRUE(testkit::SlurpFile(out / "shrink") == shrink.substr(0, 10) + std::string(shrink.size() - 10, '\0'))
      << "a shrunken file is padded with zeros";
}

TEST(PxarWriter, EntriesSwappedAfterTheListingAreNotFollowed) {
  testkit::TempDir outside;
  PutFile(outside / "secret", "outside the tree");
  testkit::TempDir dir;
  PutFile(dir / "a", "first");
  PutFile(dir / "b", "becomes a link");
  PutFile(dir / "c", "becomes a fifo");
  PutFile(dir / "d/inner", "its folder becomes a link");
  const Written w = writeArchive(dir.path(), [&](std::string_view piece) {
    // "a" is first in byte order, and the folder was listed before its headers went out. So b, c
    // and d are still treated as two files and a folder when the writer gets to them.
    if (piece.find(filenameBytes("a")) == std::string_view::npos) return;
    ASSERT_EQ(::unlink((dir / "b").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "b").c_str()), 0);
    ASSERT_EQ(::unlink((dir / "c").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "c").c_str(), 0600), 0);  // a blocking open would hang here
    ASSERT_THAT(sys::RemoveAll(dir / "d"), IsOk());
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "d").c_str()), 0);
  });
  ASSERT_FALSE(w.err) << w.err->message();
  // The swapped entries leave no trace: opening b or d fails because of the link, and c opens but
  // is not a regular file. Off is 56 for the root, 18 for the name, 56 for the ENTRY and 16 for
  // the PAYLOAD header.
  EXPECT_EQ(w.entries, (std::vector<PxarEntry>{{.Path = "/a", .Size = 5, .Off = 146, .Len = 5}}));
  EXPECT_EQ(w.bytes.find("outside the tree"), std::string::npos);
  expectServerReads(w);
}

TEST(PxarWriter, FileSystemErrorsEndTheArchive) {
  testkit::TempDir dir;
  PutFile(dir / "a", "first");
  PutFile(dir / "z", "removed before it is opened");
  const Written w = writeArchive(dir.path(), [&](std::string_view piece) {
    if (piece.find(filenameBytes("a")) != std::string_view::npos) ::unlink((dir / "z").c_str());
  });
  ASSERT_TRUE(w.err);
  // Unlike an entry swapped for a link, a listed file that has vanished is an error and not passed
  // over.
  EXPECT_THAT(*w.err, ErrorIs(ErrNotExist));
  EXPECT_NE(w.err->message().find(dir / "z"), std::string::npos) << w.err->message();

  testkit::TempDir none;
  Written missing = writeArchive(none / "nothing");
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(*missing.err, ErrorIs(ErrNotExist));
  // Opening the root fails before anything is emitted.
  EXPECT_TRUE(missing.bytes.empty());

}

// Reading a file for the archive does not mark it accessed (the access
// time here is older than the change, which would otherwise be updated).
TEST(PxarWriter, FilesKeepTheirAccessTime) {
  testkit::TempDir dir;
  PutFile(dir / "a", "content");
  const timespec t[2] = {{100000, 0}, {200000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a").c_str(), t, 0), 0);
  Written w = writeArchive(dir.path());
  ASSERT_FALSE(w.err) << w.err->message();
  struct stat st {};
  // stat does not read the content, so the check itself leaves the access time alone.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 100000);
}

// A file of another owner may not be opened without its access time
// changing: it is read all the same.
TEST(PxarWriter, FilesOfOtherOwnersAreStillRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  testkit::TempDir dir;
  // Without the right to list and search the folder, the second walk would fail before it reached
  // a file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  PutFile(dir / "a", "first");
  PutFile(dir / "b", "second");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "b").c_str(), 0644), 0);
  const Written as_root = writeArchive(dir.path());
  ASSERT_FALSE(as_root.err) << as_root.err->message();
  // This thread's file-system checks as nobody: no right to keep the
  // access time of root's files.
  (void)::setfsuid(65534);
  // The first open with O_NOATIME is refused with EPERM; the writer then clears noatime_ and opens
  // "a" again without the flag. "b" is opened without it straight away.
  const Written as_nobody = writeArchive(dir.path());
  (void)::setfsuid(0);
  // setfsuid returns the previous id and reports no errors, so only a second call shows that the
  // first one took effect. Otherwise later tests on this thread would run as nobody.
  ASSERT_EQ(static_cast<uid_t>(::setfsuid(0)), 0u);
  ASSERT_FALSE(as_nobody.err) << as_nobody.err->message();
  // Owner and group are written as fixed numbers, so who reads the files makes no difference to
  // the bytes.
  EXPECT_EQ(as_nobody.bytes, as_root.bytes);
}

TEST(PxarWriter, UnreadableFileEndsTheArchive) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  testkit::TempDir dir;
  PutFile(dir / "locked", "no read permission");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  Written denied = writeArchive(dir.path());
  ASSERT_TRUE(denied.err);
  // A missing read permission gives EACCES, not the EPERM that makes the writer try again without
  // O_NOATIME.
  EXPECT_THAT(*denied.err, ErrorIs(ErrPermission));
}

TEST(PxarWriter, OutputErrorStopsTheWalkAtOnce) {
  testkit::TempDir dir;
  for (int i = 0; i < 50; ++i) PutFile(dir / ("f" + std::to_string(i)), "content");
  const Error stop("stop");
  int pieces = 0;
  PxarWriter writer([&](std::string_view) -> Result<void> {
    // The pieces are the root's ENTRY, the headers of f0 and the content of f0, so the error comes
    // up in the middle of a file.
    if (++pieces == 3) return Unexpected(stop);
    return {};
  });
  EXPECT_THAT(writer.WriteTree(dir.path()), ErrorIs(stop));
  // The sink is not called again after its error, not even for a goodbye table.
  EXPECT_EQ(pieces, 3);
}

TEST(PxarWriter, RoundTripThroughListingAndExtraction) {
  testkit::TempDir dir;
  PutFile(dir / "docs/a.txt", "alpha");
  PutFile(dir / "docs/empty", "");
  // Larger than the reader's 256 KiB buffer, so its content is passed on over several fills.
  PutFile(dir / "docs/deeper/b.bin", testkit::Noise(700000, 3));
  ASSERT_THAT(sys::MkdirAll(dir / "empty-dir", 0755), IsOk());
  // These names come back unchanged. One with a backslash would not: the reader turns it into "_",
  // and the trees would differ.
  PutFile(dir / "name with\nnewline", "nl");
  PutFile(dir / "grüße-日本", "utf-8");
  PutFile(dir / "bad-\xff-utf8", "latin");
  const Written w = writeArchive(dir.path());
  ASSERT_FALSE(w.err);
  expectServerReads(w);

  StringReader listing(w.bytes);
  auto listed = ListPxarPaths(listing);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), w.entries.size());
  // Both lists can be compared by index, because the writer records a folder before its children
  // and the lister reports entries in stream order.
  for (size_t i = 0; i < w.entries.size(); ++i) {
    EXPECT_EQ((*listed)[i].Path, w.entries[i].Path);
    EXPECT_EQ((*listed)[i].IsDir, w.entries[i].IsDir);
    EXPECT_EQ((*listed)[i].Size, w.entries[i].Size);
    // The listing leaves Off unset; only the writer knows the positions.
    EXPECT_EQ((*listed)[i].Off, 0u);
    // The file list's range holds the file's content.
    if (!w.entries[i].IsDir) {
      // Path starts with "/", so it can be appended to the folder directly.
      const std::string content = testkit::SlurpFile(dir.path() + w.entries[i].Path);
      EXPECT_TRUE(w.bytes.substr(w.entries[i].Off, w.entries[i].Len) == content) << w.entries[i].Path;
    }
  }
  StringReader in(w.bytes);
  testkit::TempDir out;
  ASSERT_THAT(ExtractPxarInto(in, out.path()), IsOk());
  // The empty folder survives as well: without a filter, extraction creates each folder when it
  // meets it, not only once a file needs it.
  EXPECT_EQ(testkit::ReadTree(out.path()), testkit::ReadTree(dir.path()));
}

}  // namespace
}  // namespace corvid::pbs
