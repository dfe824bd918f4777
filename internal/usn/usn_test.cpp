// The change-journal stubs of this build, and the scripted journal that
// stands in for a live one in tests of its callers.
#include "usn/usn.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/ntfs/platform_fakes.h"

namespace corvid::usn {
namespace {

using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;

TEST(UsnTest, EveryQueryGivesThePlatformMessage) {
  const std::string text = "USN journal only available on Windows";
  EXPECT_THAT(Query("C:"), ErrorMessageIs(text));
  EXPECT_THAT(QueryEnsure("C:"), ErrorMessageIs(text));
  EXPECT_THAT(ScanSince("C:", 1, 0, kMaxScanRecords), ErrorMessageIs(text));
  // The stub checks no argument, so an empty volume, a zero journal ID or a negative start gives
  // the same error as a plausible call.
  EXPECT_THAT(Query(""), ErrorIs(ErrNotWindows));
  EXPECT_THAT(PlatformJournal().ScanSince("\\\\?\\Volume{x}", 0, -1, 0), ErrorIs(ErrNotWindows));
}

TEST(UsnTest, AScriptedJournalAnswersLikeALiveOne) {
  testkit::ntfs::ScriptedJournal fake;
  // Each record is a USN, then the file's and its parent's reference: {200, {41, 40}} is change
  // 200, to file 41 in directory 40.
  fake.Set("C:", State{.JournalID = 7, .NextUSN = 500, .LowestValidUSN = 100},
           {{100, {40, 5}}, {200, {41, 40}}, {300, {42, 40}}, {400, {43, 5}}});
  Journal& j = fake;
  auto st = j.QueryEnsure("C:");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(*st, (State{7, 500, 100}));
  EXPECT_FALSE(j.Query("D:").has_value());

  // The start is inclusive and the limit cuts the tail: from 200 with 2 records gives files 41 and
  // 42, and leaves out 43 at USN 400.
  auto changes = j.ScanSince("C:", 7, 200, 2);
  ASSERT_THAT(changes, IsOk());
  EXPECT_EQ(*changes, (std::vector<Change>{{41, 40}, {42, 40}}));
  EXPECT_FALSE(j.ScanSince("C:", 8, 200, 10).has_value()) << "a recreated journal must not pass as the old one";
  // 50 lies below the LowestValidUSN of 100 set above.
  EXPECT_FALSE(j.ScanSince("C:", 7, 50, 10).has_value()) << "changes before the oldest kept are lost";
}

}  // namespace
}  // namespace corvid::usn
