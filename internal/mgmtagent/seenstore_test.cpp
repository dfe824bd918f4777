#include "mgmtagent/seenstore.h"

#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/tempdir.h"

namespace corvid::mgmtagent {
namespace {

// The ids outlive the process: a second opening of the history reads them.
TEST(HistorySeenStore, KeepsIdsAcrossOpenings) {
  testkit::TempDir dir;
  const std::string db = dir / "history.db";
  {
    auto hist = history::Store::Open(db, dir.path());
    ASSERT_TRUE(hist);
    HistorySeenStore store(**hist);
    auto empty = store.Load();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(store.Save({{"cmd-1", 1800000420}, {"cmd-\"2\"", 0}}));
  }
  auto hist = history::Store::Open(db, dir.path());
  ASSERT_TRUE(hist);
  auto seen = HistorySeenStore(**hist).Load();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::map<std::string, int64_t>{{"cmd-1", 1800000420}, {"cmd-\"2\"", 0}}));
  ASSERT_TRUE((*hist)->KVSet(HistorySeenStore::kKey, "{kaputt"));
  EXPECT_FALSE(HistorySeenStore(**hist).Load());
}

}  // namespace
}  // namespace corvid::mgmtagent
