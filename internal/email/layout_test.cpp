/*
 * Fixes the folder and file mapping of layout.h in tables of inputs and expected results. The
 * first two tests cover the way out, from server folder names and message numbers to paths in the
 * export tree. The last two cover the way back, from a stored folder to the server folder and the
 * list of parents to create. Tables stream the input into the failure message, which tells apart
 * the cases of one loop.
 */
#include "email/layout.h"

#include <gtest/gtest.h>

namespace corvid::email {
namespace {

TEST(FolderDir, SanitizesEveryLevel) {
  struct Case {
    std::string folder;
    std::string delimiter;
    std::string dir;
  } cases[] = {
      {"INBOX", "/", "INBOX"},
      {"Sent Items", "/", "Sent_Items"},
      {"Entw\u00fcrfe", "/", "Entw_rfe"},          // one "_" per character, not per byte
      {"\U0001f600 Fun", "/", "__Fun"},
      {"INBOX.Archiv", ".", "INBOX/Archiv"},
      {"INBOX/Archiv/2024", "/", "INBOX/Archiv/2024"},
      {"INBOX/..", "/", "INBOX/__"},
      {"INBOX/.", "/", "INBOX/_"},
      {"../../etc", "/", "__/__/etc"},
      {"/a//b/", "/", "a/b"},                        // empty levels add nothing
      {"a/b", "", "a/b"},                            // no delimiter named: "/"
      {"a.b", "/", "a.b"},
      {"x\\y", "\\", "x/y"},
      {"C:\\Windows", "/", "C__Windows"},
      {"...", "/", "..."},
      {"a-b_c.d", "/", "a-b_c.d"},
      {std::string("bad\xff" "byte"), "/", "bad_byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderDir(c.folder, c.delimiter), c.dir) << c.folder;
}

TEST(MessageFileName, UidOrSequenceNumber) {
  EXPECT_EQ(MessageFileName(3, 4711), "4711.eml");
  EXPECT_EQ(MessageFileName(3, 0), "seq-3.eml");
  // The largest 32-bit value has to print unsigned; a signed conversion would turn it into -1.
  EXPECT_EQ(MessageFileName(4294967295u, 4294967295u), "4294967295.eml");
}

TEST(ResolveTargetFolder, MapsStoredFoldersToServerFolders) {
  // Names are lower-cased, as ResolveTargetFolder expects, while the stored names keep their case.
  // Both "a" and "a_b" are present so that "A_B_C" can show the longer prefix winning.
  std::set<std::string> existing = {"inbox", "sent", "a_b", "a", "archiv"};
  struct Case {
    std::string stored;
    std::string delimiter;
    std::string want;
  } cases[] = {
      {"/INBOX/", "/", "INBOX"},
      {"inbox", "/", "INBOX"},
      {"", "/", "INBOX"},
      {"///", "/", "INBOX"},
      {"Archiv/2024", ".", "Archiv.2024"},
      {"Archiv/2024", "/", "Archiv/2024"},
      {"Sent_Items", "/", "Sent/Items"},
      {"Sent_Items", ".", "Sent.Items"},
      {"A_B_C", "/", "A_B/C"},              // the longest matching prefix wins
      {"A_X_Y", "/", "A/X/Y"},              // only the tail is split further
      {"Foo_Bar", "/", "Foo_Bar"},          // no prefix matches
      {"Entw_rfe", "/", "Entw_rfe"},
      {"Plain", "/", "Plain"},
      {"_lead", "/", "_lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTargetFolder(c.stored, c.delimiter, existing), c.want) << c.stored;
}

TEST(HierarchyLevels, EveryLevelFromTheTop) {
  // Parents come before their children, so creating the levels in list order never meets a missing
  // parent.
  EXPECT_EQ(HierarchyLevels("A.B.C", "."), (std::vector<std::string>{"A", "A.B", "A.B.C"}));
  EXPECT_EQ(HierarchyLevels("Single", "/"), (std::vector<std::string>{"Single"}));
  EXPECT_EQ(HierarchyLevels("INBOX/Sub", "/"), (std::vector<std::string>{"INBOX", "INBOX/Sub"}));
}

}  // namespace
}  // namespace corvid::email
