/*
 * Runs the folder listing and the starting points against real temporary folders. The listing
 * tests cover order, types, sizes, path joining and the exact error texts. The roots test passes
 * its own home path, so the result does not depend on the HOME of whoever runs it, and compares
 * the JSON as well as the records.
 */
#include "browse/browse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/tempdir.h"

namespace corvid::browse {
namespace {

// Packs name, folder mark and size into one string, such as "Beta/:0" or "b:2", so a single
// comparison covers order, type and size.
std::vector<std::string> Names(const std::vector<FsEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.Name + (e.IsDir ? "/" : "") + ":" + std::to_string(e.Size));
  return out;
}

TEST(ListDir, FoldersFirstThenByLowerCasedNameWithOwnTypes) {
  testkit::TempDir t;
  // The content lengths are the sizes expected below: "12" makes b:2.
  ASSERT_TRUE(sys::WriteFile(t / "b", "12"));
  ASSERT_TRUE(sys::WriteFile(t / "A", "1"));
  ASSERT_TRUE(sys::MkdirAll(t / "c", 0755));
  ASSERT_TRUE(sys::MkdirAll(t / "Beta", 0755));
  ASSERT_TRUE(sys::WriteFile(t / "Äpfel", "abc"));
  ASSERT_TRUE(sys::WriteFile(t / "zebra", ""));
  // A link to a folder is listed as what it is: a link, with its own size.
  ASSERT_EQ(::symlink("c", (t / "link-to-c").c_str()), 0);
  // The link counts as a file of size 1, the length of its target text "c", and so sorts after the
  // folders although it points to one.
  auto got = ListDir(t.path());
  ASSERT_TRUE(got) << got.error().message();
  // "äpfel" sorts after "zebra": byte order of the lower-cased names.
  EXPECT_THAT(Names(*got), ::testing::ElementsAre("Beta/:0", "c/:0", "A:1", "b:2", "link-to-c:1", "zebra:0",
                                                  "Äpfel:3"));
  EXPECT_EQ((*got)[0].Path, t / "Beta");

  testkit::TempDir empty;
  auto none = ListDir(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Paths are joined by the path rules: no doubled separator.
  auto root = ListDir(t.path() + "/");
  // Stops the test before front() would touch a missing list.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->front().Path, t / "Beta");
}

TEST(ListDir, ReadErrorsComeBackUnchanged) {
  testkit::TempDir t;
  ASSERT_TRUE(sys::WriteFile(t / "file", "x"));
  auto file = ListDir(t / "file");
  ASSERT_FALSE(file);
  // A plain file cannot be read as a folder; the text after the path is the system's for ENOTDIR,
  // and for ENOENT in the case below.
  EXPECT_EQ(file.error().message(), "open " + (t / "file") + ": Not a directory");
  auto missing = ListDir(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope") + ": No such file or directory");
}

TEST(Roots, HomeThenFileSystemAndTheKnownFolders) {
  testkit::TempDir home;
  ASSERT_TRUE(sys::MkdirAll(home / "Documents", 0755));
  // Music is a plain file on purpose: its row below still expects "exists":true. Just this and
  // Documents are created, so the other four rows expect false.
  ASSERT_TRUE(sys::WriteFile(home / "Music", "not a folder, still there"));
  const auto roots = ListRootsFor(home.path());
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (FsEntry{.Name = "Persönlicher Ordner (" + home.path() + ")", .Path = home.path(), .IsDir = true}));
  // The size is written even when it is 0, and the keys follow the order in JsonFields.
  EXPECT_EQ(EncodeJson(roots[1]), R"j({"name":"Dateisystem (/)","path":"/","isDir":true,"size":0})j");
  // An empty home drops the personal folder and leaves the root alone.
  EXPECT_EQ(ListRootsFor(""), (std::vector<FsEntry>{{.Name = "Dateisystem (/)", .Path = "/", .IsDir = true}}));

  const auto known = KnownFoldersFor(home.path());
  std::vector<std::string> rows;
  for (const auto& k : known) rows.push_back(EncodeJson(k));
  // The / operator binds tighter than +, so each path is joined before the JSON text is put around
  // it.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"({"key":"desktop","label":"Desktop","path":")" + home / "Desktop" + R"(","exists":false})",
                      R"({"key":"documents","label":"Dokumente","path":")" + home / "Documents" + R"(","exists":true})",
                      R"({"key":"downloads","label":"Downloads","path":")" + home / "Downloads" + R"(","exists":false})",
                      R"({"key":"music","label":"Musik","path":")" + home / "Music" + R"(","exists":true})",
                      R"({"key":"pictures","label":"Bilder","path":")" + home / "Pictures" + R"(","exists":false})",
                      R"({"key":"videos","label":"Videos","path":")" + home / "Videos" + R"(","exists":false})",
                  }));
  // Without a home the paths stay relative to the working folder.
  EXPECT_EQ(KnownFoldersFor("")[1].Path, "Documents");
}

}  // namespace
}  // namespace corvid::browse
