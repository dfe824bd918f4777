/*
 * Plants temporary files in a real store on disk, sweeps it once, and checks both the reported
 * count and what is left. The store's own chunk and index are written first, so the test also
 * shows that a sweep leaves readable data behind.
 */
#include "imgstore/sweep.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/tempdir.h"

namespace corvid::imgstore {
namespace {

using testkit::IsOk;

// What a writer killed between writing and renaming leaves: temporary chunk
// and index files, young ones too. Chunks, indexes, other files and a
// planted link stay.
TEST(SweepStagingTest, RemovesEveryTemporaryFileAndNothingElse) {
  testkit::TempDir dir;
  auto store = Store::New(dir.Join("store"), std::string(32, 'k'));
  ASSERT_THAT(store, IsOk());
  auto put = store->Put("kept chunk");
  ASSERT_THAT(put, IsOk());
  ASSERT_THAT(store->WriteIndex("img-a", Index{}), IsOk());
  const std::string chunk = *store->chunkPath(put->digest);
  const std::string sub = sys::DirName(chunk);
  // No lock is held on these three, so they count as a dead writer's. The second goes into a
  // sibling chunk folder, which shows that the sweep visits more than one.
  for (const std::string& p : {chunk + ".1a2b.tmp", sub + "/../ab/x.tmp", store->indexPath("img-b") + ".77.tmp"}) {
    ASSERT_THAT(sys::MkdirAll(sys::DirName(p), 0755), IsOk());
    ASSERT_THAT(sys::WriteFile(p, "partial"), IsOk());
  }
  const std::string victim = dir.Join("victim.tmp");
  ASSERT_THAT(sys::WriteFile(victim, "not the store's"), IsOk());
  ASSERT_EQ(::symlink(victim.c_str(), (sub + "/link.tmp").c_str()), 0);
  // The sweep looks only under chunks and index, so a matching name directly in the root survives.
  ASSERT_THAT(sys::WriteFile(store->Root() + "/state.tmp", "beside the folders"), IsOk());

  auto n = SweepStaging(Context::Background(), *store);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(sys::PathExists(chunk + ".1a2b.tmp"));
  EXPECT_FALSE(sys::PathExists(store->indexPath("img-b") + ".77.tmp"));
  EXPECT_TRUE(store->Has(put->digest));
  EXPECT_THAT(store->ReadIndex("img-a"), IsOk());
  EXPECT_TRUE(sys::PathExists(victim));
  EXPECT_TRUE(sys::PathExists(store->Root() + "/state.tmp"));
  // A second sweep finds nothing more to count, although the link and state.tmp still match by
  // name.
  EXPECT_EQ(*SweepStaging(Context::Background(), *store), 0);
}

}  // namespace
}  // namespace corvid::imgstore
