/*
 * Pins the JSON form of the job, event and listing records and the contract of the event sink. A
 * fixture is decoded, checked field by field, and must encode back to the same bytes. Records
 * built in code are compared with literal text, so key order, omitted keys and number formats are
 * part of what is tested. A recording sink and the empty one are then driven through the same base
 * interface.
 */
#include "model/job.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/listing.h"

namespace corvid::model {
namespace {

using ::testing::HasSubstr;

// Read in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error, so the caller has to check for that first.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(CORVID_SOURCE_DIR) + "/internal/model/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Event, FullFixtureRoundTrips) {
  const std::string golden = ReadFixture("event_full.json");
  ASSERT_FALSE(golden.empty());
  Event ev;
  auto r = DecodeJson(golden, ev);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(ev.Progress && ev.Job);
  EXPECT_EQ(ev.Progress->PercentDone, 0.4567);
  // The largest uint64, 2^64 - 1; a decoder going through int64 or double could not keep it.
  EXPECT_EQ(ev.Progress->BytesDone, 18446744073709551615ULL);
  EXPECT_EQ(ev.Progress->ReadBytesPerSec, 1048576u);
  EXPECT_EQ(ev.Job->FinishedAt->Nanosecond(), 250000000);
  EXPECT_TRUE(ev.Job->ReadIncremental);
  EXPECT_EQ(EncodeJsonIndent(ev), golden);
}

TEST(JobRecord, RunningJobOmitsWhatItHasNot) {
  JobRecord job;
  job.ID = "5e1c0b7a-0d6e-4f0e-9a43-1b2c3d4e5f60";
  job.Type = "check";
  job.Status = "running";
  job.StartedAt = Time::DateFixed(2026, 1, 2, 3, 4, 5, 0, 3600);
  // The empty vaultId is still written, while the empty itemId, snapshotId and error leave no key.
  EXPECT_EQ(EncodeJson(job), R"({"id":"5e1c0b7a-0d6e-4f0e-9a43-1b2c3d4e5f60","vaultId":"","type":"check",)"
                             R"("status":"running","startedAt":"2026-01-02T03:04:05+01:00","bytesAdded":0,)"
                             R"("filesNew":0,"filesChanged":0})");
  Event done{"done", std::nullopt, job};
  EXPECT_THAT(EncodeJson(done), HasSubstr(R"({"kind":"done","job":{"id":)"));
  Event back;
  ASSERT_TRUE(DecodeJson(EncodeJson(done), back).has_value());
  EXPECT_EQ(back, done);
  EXPECT_FALSE(back.Job->FinishedAt.has_value());
}

TEST(Progress, WritesRatesOnlyWhenKnown) {
  Progress p;
  p.JobID = "j";
  p.Type = "backup";
  p.PercentDone = 1e-7;
  EXPECT_EQ(EncodeJson(p), R"({"jobId":"j","type":"backup","percentDone":1e-7,"bytesDone":0,"totalBytes":0,)"
                           R"("filesDone":0,"totalFiles":0,"secondsLeft":0,"startedAt":"0001-01-01T00:00:00Z"})");
  Progress negative;
  auto r = DecodeJson(R"({"bytesDone":-5})", negative);
  // A negative count must be refused, not wrapped to a huge unsigned value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot unmarshal number -5 into field bytesDone of type uint64");
}

class RecordingBus : public Bus {
 public:
  void JobDone(const JobRecord& job) override { done.push_back(job.ID); }
  void JobProgress(const Progress& p) override { progress.push_back(p.JobID); }
  std::vector<std::string> done, progress;
};

TEST(Bus, ImplementationsTakeBothEvents) {
  RecordingBus rec;
  NopBus nop;
  Progress p;
  p.JobID = "a";
  JobRecord queued;
  queued.ID = "a";
  queued.Status = "queued";
  // The casts give both elements one type; without them the type of the braced list could not be
  // deduced.
  for (Bus* bus : {static_cast<Bus*>(&rec), static_cast<Bus*>(&nop)}) {
    bus->JobProgress(p);
    bus->JobDone(queued);
  }
  EXPECT_EQ(rec.progress, std::vector<std::string>{"a"});
  EXPECT_EQ(rec.done, std::vector<std::string>{"a"});
}

TEST(Listing, RowsUseTheirKeys) {
  EXPECT_EQ(EncodeJson(FolderInfo{"INBOX", 12, 3456}), R"({"name":"INBOX","messages":12,"bytes":3456})");
  EXPECT_EQ(EncodeJson(TableInfo{"users", 7, 8192}), R"({"name":"users","rows":7,"bytes":8192})");
  // Tables initialised from empty braces are written as null, not as [].
  EXPECT_EQ(EncodeJson(DumpDatabase{"crm", {}}), R"({"name":"crm","tables":null})");
  EXPECT_EQ(EncodeJson(DumpDatabase{"crm", {"a", "b"}}), R"({"name":"crm","tables":["a","b"]})");
}

}  // namespace
}  // namespace corvid::model
