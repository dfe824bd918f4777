#include "mgmtagent/seenstore.h"

#include <gtest/gtest.h>

#include <limits>

#include "sys/files.h"
#include "testing/tempdir.h"

namespace corvid::mgmtagent {
namespace {

using Fresh = std::vector<bool>;

std::unique_ptr<history::Store> OpenHistory(const std::string& db, const std::string& dir) {
  auto hist = history::Store::Open(db, dir);
  EXPECT_TRUE(hist) << hist.error().message();
  return hist ? std::move(*hist) : nullptr;
}

// One row per id: a claim says which ids are new, across openings of the
// history too; only ids whose forget time has passed are forgotten.
TEST(HistorySeenStore, KeepsIdsAcrossOpeningsUntilTheirForgetTime) {
  testkit::TempDir dir;
  const std::string db = dir / "history.db";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  {
    auto hist = OpenHistory(db, dir.path());
    ASSERT_TRUE(hist);
    HistorySeenStore store(*hist);
    auto first = store.ClaimNew({{"cmd-1", 1800000420}, {"cmd-\"2\"", 0}, {"cmd-1", 1800000420}, {"cmd-max", kMax}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (Fresh{true, true, false, true}));
  }
  auto hist = OpenHistory(db, dir.path());
  ASSERT_TRUE(hist);
  HistorySeenStore store(*hist);
  auto again = store.ClaimNew({{"cmd-1", 1800000420}, {"cmd-\"2\"", 0}, {"cmd-3", 1800000999}, {"cmd-max", kMax}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Fresh{false, false, true, false}));
  ASSERT_TRUE(store.ForgetBefore(1800000420));  // not before its forget time
  EXPECT_EQ(*store.ClaimNew({{"cmd-1", 1}}), (Fresh{false}));
  ASSERT_TRUE(store.ForgetBefore(1800000421));
  EXPECT_EQ(*store.ClaimNew({{"cmd-1", 1}, {"cmd-\"2\"", 0}, {"cmd-3", 0}, {"cmd-max", 0}}),
            (Fresh{true, false, false, false}));
  ASSERT_TRUE(store.ForgetBefore(kMax));
  EXPECT_EQ(*store.ClaimNew({{"cmd-3", 0}, {"cmd-max", 0}, {"cmd-\"2\"", 0}}), (Fresh{true, false, false}));
}

// Earlier builds kept every id in one value of the key/value table. The
// next opening moves them into rows and drops the value; a forget time that
// had wrapped past the largest time (a negative one) is kept for good. A
// value that cannot be read stays where it is, and the history opens.
TEST(HistorySeenStore, TakesOverWhatEarlierBuildsKept) {
  testkit::TempDir dir;
  const std::string db = dir / "history.db";
  {
    auto hist = OpenHistory(db, dir.path());
    ASSERT_TRUE(hist);
    ASSERT_TRUE(hist->KVSet(history::kLegacySeenCommandsKey,
                            R"({"old-1":1800000420,"old-\"2\"":0,"old-wrapped":-9223372036854775689,)"
                            R"("old-max":9223372036854775807})"));
  }
  {
    auto hist = OpenHistory(db, dir.path());
    ASSERT_TRUE(hist);
    EXPECT_EQ(*hist->KVGet(history::kLegacySeenCommandsKey), "");
    HistorySeenStore store(*hist);
    ASSERT_TRUE(store.ForgetBefore(1800000421));
    auto claimed = store.ClaimNew({{"old-1", 0}, {"old-\"2\"", 0}, {"old-wrapped", 0}, {"old-max", 0}, {"new", 0}});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, (Fresh{true, false, false, false, true}));
    ASSERT_TRUE(hist->KVSet(history::kLegacySeenCommandsKey, "{kaputt"));
  }
  auto hist = OpenHistory(db, dir.path());
  ASSERT_TRUE(hist);
  EXPECT_EQ(*hist->KVGet(history::kLegacySeenCommandsKey), "{kaputt");
  EXPECT_EQ(*HistorySeenStore(*hist).ClaimNew({{"new", 0}}), (Fresh{false}));
}

}  // namespace
}  // namespace corvid::mgmtagent
