#include "imgstore/build.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "imgstore/sweep.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/kill_points.h"
#include "testing/self_spawn.h"
#include "testing/tempdir.h"

namespace corvid::imgstore {
namespace {

using testkit::ErrorIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kBuildKey(32, 'k');

// Volume bytes in memory that record which offsets were read, and can end
// early or fail at an offset.
class TestVolume : public diskimage::ReaderAt {
 public:
  explicit TestVolume(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    reads_.push_back(off);
    if (fail_at_ >= 0 && off == fail_at_) return Unexpected(Error("disk read error"));
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(data_.size()), visible_);
    if (off >= end) return size_t{0};
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - off));
    std::memcpy(buf, data_.data() + off, take);
    return take;
  }
  std::string data_;
  std::vector<int64_t> reads_;
  int64_t fail_at_ = -1;
  int64_t visible_ = INT64_MAX;  // bytes the volume really gives
};

std::set<int64_t> positionsRead(const TestVolume& v) {
  std::set<int64_t> out;
  for (int64_t off : v.reads_) out.insert(off / kChunkSize);
  return out;
}

// Temporary files anywhere below dir.
std::vector<std::string> temporariesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dir_.path() + "/store", kBuildKey);
    ASSERT_THAT(s, IsOk());
    store_.emplace(std::move(*s));
  }
  BuildResult build(TestVolume& vol, const Index* prev = nullptr, const std::unordered_set<int64_t>* changed = nullptr,
                    int workers = 0) {
    return BuildIncremental(Context::Background(), *store_,
                            BuildRequest{.Previous = prev,
                                         .Volume = &vol,
                                         .Changed = changed,
                                         .VolumeName = "C",
                                         .VolumeSize = static_cast<int64_t>(vol.data_.size()),
                                         .CreatedUnix = 1700000000,
                                         .Workers = workers});
  }
  std::string reassemble(const Index& idx) {
    StringWriter w;
    EXPECT_THAT(store_->Reassemble(Context::Background(), idx, w), IsOk());
    return w.str();
  }

  testkit::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(BuildTest, EmptyVolume) {
  TestVolume vol("");
  auto r = build(vol);
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.index);
  EXPECT_THAT(r.index->Chunks, IsEmpty());
  EXPECT_EQ(r.stats, BuildStats{});
  EXPECT_THAT(vol.reads_, IsEmpty());
}

TEST_F(BuildTest, FullReadStoresNonZeroPositionsOnceAndReassemblesTheVolume) {
  // Positions: random, zero, random, the first again, one byte.
  std::string a = testkit::Noise(kChunkSize, 1);
  std::string data = a + std::string(kChunkSize, '\0') + testkit::Noise(kChunkSize, 2) + a + "z";
  TestVolume vol(data);
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = BuildIncremental(Context::Background(), *store_,
                            BuildRequest{.Volume = &vol,
                                         .VolumeName = "D",
                                         .VolumeSize = static_cast<int64_t>(data.size()),
                                         .CreatedUnix = 42,
                                         .Progress = [&](int64_t i, int64_t n) { progress.emplace_back(i, n); }});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.index);
  EXPECT_EQ(r.stats, (BuildStats{.Positions = 5, .Zero = 1, .Read = 5, .New = 3, .Reused = 0}));
  const Index& idx = *r.index;
  EXPECT_EQ(idx.Version, 1);
  EXPECT_EQ(idx.Item, "");
  EXPECT_EQ(idx.Volume, "D");
  EXPECT_EQ(idx.CreatedUnix, 42);
  EXPECT_EQ(idx.VolumeSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(idx.ChunkSize, kChunkSize);
  ASSERT_EQ(idx.Chunks.size(), 5u);
  EXPECT_EQ(idx.Chunks[0], Digest(a));
  EXPECT_EQ(idx.Chunks[1], "");
  EXPECT_EQ(idx.Chunks[3], Digest(a));
  EXPECT_EQ(idx.Chunks[4], Digest("z"));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
  // Every chunk is in place when the run returns, ready for its index.
  EXPECT_THAT(temporariesBelow(dir_.path()), IsEmpty());
  EXPECT_EQ(reassemble(idx), data);

  // The same volume again, one worker: the same index, nothing new.
  auto again = build(vol, nullptr, nullptr, 1);
  ASSERT_TRUE(again.index);
  EXPECT_EQ(again.index->Chunks, idx.Chunks);
  EXPECT_EQ(again.stats.New, 0);
}

TEST_F(BuildTest, LastPositionOfOneByte) {
  std::string data = testkit::Noise(kChunkSize + 1, 3);
  TestVolume vol(data);
  auto r = build(vol);
  ASSERT_TRUE(r.index);
  EXPECT_EQ(r.stats.Positions, 2);
  EXPECT_EQ(r.stats.Read, 2);
  EXPECT_EQ(r.index->Chunks[1], Digest(data.substr(kChunkSize)));
  EXPECT_EQ(reassemble(*r.index), data);
}

TEST_F(BuildTest, UnchangedPositionsComeFromThePreviousIndexUnread) {
  std::string data;
  for (int i = 0; i < 12; ++i) data += testkit::Noise(kChunkSize, 100 + i);
  Index prev;
  for (int i = 0; i < 10; ++i) prev.Chunks.push_back(Digest(data.substr(i * kChunkSize, kChunkSize)));
  TestVolume vol(data);
  std::unordered_set<int64_t> none;
  auto r = build(vol, &prev, &none);
  ASSERT_TRUE(r.index) << r.err->message();
  EXPECT_EQ(r.stats.Reused, 10);
  EXPECT_EQ(r.stats.Read, 2);
  EXPECT_EQ(positionsRead(vol), (std::set<int64_t>{10, 11}));

  // Changed positions are read again although the previous index has them.
  TestVolume vol2(data);
  std::unordered_set<int64_t> changed{3, 7};
  auto r2 = build(vol2, &prev, &changed);
  ASSERT_TRUE(r2.index);
  EXPECT_EQ(positionsRead(vol2), (std::set<int64_t>{3, 7, 10, 11}));
  EXPECT_EQ(r2.stats.Reused, 8);
}

TEST_F(BuildTest, CancelledBeforeTheFirstPosition) {
  TestVolume vol(testkit::Noise(3 * kChunkSize, 4));
  auto cc = WithCancel(Context::Background());
  cc.cancel();
  auto r = BuildIncremental(cc.ctx, *store_,
                            BuildRequest{.Volume = &vol, .VolumeName = "C", .VolumeSize = 3 * kChunkSize});
  EXPECT_FALSE(r.index);
  EXPECT_THAT(r.err, ErrorIs(ErrCancelled));
  EXPECT_EQ(r.stats, BuildStats{.Positions = 3});
  EXPECT_THAT(vol.reads_, IsEmpty());
}

TEST_F(BuildTest, AVolumeThatEndsEarlyIsNeverReportedComplete) {
  std::string data = testkit::Noise(3 * kChunkSize, 5);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    // The source ends inside position 1 of 3.
    TestVolume vol(data);
    vol.visible_ = kChunkSize + 100;
    auto r = build(vol, nullptr, nullptr, workers);
    EXPECT_FALSE(r.index);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->message(), HasSubstr("Volume endet bei Byte 4194404"));
  }
  // A last position that comes up short is kept as far as it goes and reads
  // back padded to the volume size.
  TestVolume vol(data);
  vol.visible_ = 2 * kChunkSize + 10;
  auto r = build(vol);
  ASSERT_TRUE(r.index) << r.err->message();
  EXPECT_EQ(reassemble(*r.index), data.substr(0, 2 * kChunkSize + 10) + std::string(kChunkSize - 10, '\0'));
}

TEST_F(BuildTest, ReadAndStoreErrorsEndTheRunWithoutIndex) {
  std::string data = testkit::Noise(4 * kChunkSize, 6);
  TestVolume vol(data);
  vol.fail_at_ = 2 * kChunkSize;
  auto r = build(vol);
  EXPECT_FALSE(r.index);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "disk read error");
  EXPECT_EQ(r.stats.Read, 2);
  // The chunks stored before the failure stay, whole and under their names,
  // for a later run.
  EXPECT_EQ(r.stats.New, 2);
  EXPECT_TRUE(store_->Has(Digest(data.substr(0, kChunkSize))));
  EXPECT_TRUE(store_->Has(Digest(data.substr(kChunkSize, kChunkSize))));
  EXPECT_THAT(temporariesBelow(dir_.path()), IsEmpty());

  // A chunk folder that cannot be made (a file in its place).
  std::string third = data.substr(3 * kChunkSize);
  std::string sub = dir_.path() + "/store/chunks/" + Digest(third).substr(0, 2);
  ASSERT_THAT(sys::WriteFile(sub, "in the way"), IsOk());
  TestVolume vol2(data);
  auto r2 = build(vol2, nullptr, nullptr, 2);
  EXPECT_FALSE(r2.index);
  EXPECT_TRUE(r2.err);
}

TEST_F(BuildTest, WorkersGiveTheSameIndexAsOneThread) {
  std::string data;
  for (int i = 0; i < 9; ++i) data += i % 3 == 1 ? std::string(kChunkSize, '\0') : testkit::Noise(kChunkSize, 200 + i);
  data += testkit::Noise(1234, 999);
  TestVolume one(data);
  auto serial = build(one, nullptr, nullptr, 1);
  auto other = Store::New(dir_.path() + "/store2", kBuildKey);
  ASSERT_THAT(other, IsOk());
  TestVolume many(data);
  auto parallel = BuildIncremental(Context::Background(), *other,
                                   BuildRequest{.Volume = &many,
                                                .VolumeName = "C",
                                                .VolumeSize = static_cast<int64_t>(data.size()),
                                                .CreatedUnix = 1700000000,
                                                .Workers = 4});
  ASSERT_TRUE(serial.index);
  ASSERT_TRUE(parallel.index);
  EXPECT_EQ(*serial.index, *parallel.index);
  EXPECT_EQ(serial.stats, parallel.stats);
  EXPECT_EQ(many.reads_, one.reads_);  // strictly in position order
}

// The volume of the traced backup: two chunks, zeros, the first chunk again
// and a short tail.
std::string tracedVolume() {
  std::string a = testkit::Noise(kChunkSize, 301);
  return a + testkit::Noise(kChunkSize, 302) + std::string(kChunkSize, '\0') + a + testkit::Noise(1000, 303);
}

// Child mode: one backup run into the store named by CORVID_TRACED_STORE and
// its index, as the image backup makes them.
TEST(BuildChild, BackupUnderTrace) {
  const char* root = testkit::ChildEnv("CORVID_TRACED_STORE");
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of ChunksAreDurableBeforeTheirNamesAndTheIndexComesLast";
  if (testkit::ChildEnv("CORVID_TRACED_NAMED") != nullptr) sys::SetUnnamedFilesForTesting(false);
  auto store = Store::New(root, kBuildKey);
  ASSERT_THAT(store, IsOk());
  TestVolume vol(tracedVolume());
  auto r = BuildIncremental(Context::Background(), *store,
                            BuildRequest{.Volume = &vol,
                                         .VolumeName = "C",
                                         .VolumeSize = static_cast<int64_t>(vol.data_.size()),
                                         .Workers = 2});
  ASSERT_TRUE(r.index) << r.err->message();
  ASSERT_THAT(store->WriteIndex("traced", *r.index), IsOk());
}

// One system call from an `strace -f -y` log: its name, its text (arguments
// and result, an interrupted call's two halves joined) and the log lines
// where it began and ended.
struct tracedCall {
  std::string name;
  std::string text;
  size_t begin = 0;
  size_t end = 0;
  bool ok() const { return text.ends_with(" = 0") || text.find(" = 0<") != std::string::npos; }
  // The file a descriptor argument names (strace -y), "" for none.
  std::string fdPath() const {
    size_t open = text.find('<');
    size_t close = text.find('>', open);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
  }
  // The file a descriptor result names (strace -y), "" for none.
  std::string resultPath() const {
    size_t eq = text.rfind(" = ");
    size_t open = eq == std::string::npos ? eq : text.find('<', eq);
    size_t close = open == std::string::npos ? open : text.find('>', open);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
  }
  // The i-th quoted argument.
  std::string quoted(int i) const {
    size_t at = 0;
    for (int k = 0;; ++k) {
      size_t open = text.find('"', at);
      size_t close = text.find('"', open + 1);
      if (open == std::string::npos || close == std::string::npos) return "";
      if (k == i) return text.substr(open + 1, close - open - 1);
      at = close + 1;
    }
  }
};

std::vector<tracedCall> parseTrace(const std::string& log) {
  std::vector<tracedCall> calls;
  std::map<std::string, size_t> open_calls;  // thread -> its interrupted call
  std::istringstream in(log);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string tid = line.substr(0, sp);
    // strace pads short thread ids ("%-5d "), so more blanks may follow.
    const size_t call = line.find_first_not_of(' ', sp);
    if (call == std::string::npos) continue;
    std::string rest = line.substr(call);
    if (rest.starts_with("<... ")) {
      auto it = open_calls.find(tid);
      if (it == open_calls.end()) continue;
      tracedCall& c = calls[it->second];
      c.text += rest.substr(rest.find('>') + 1);
      c.end = n;
      open_calls.erase(it);
      continue;
    }
    const size_t paren = rest.find('(');
    if (paren == std::string::npos || rest.starts_with("+++") || rest.starts_with("---")) continue;
    tracedCall c{.name = rest.substr(0, paren), .text = rest.substr(paren), .begin = n, .end = n};
    const std::string unfinished = " <unfinished ...>";
    if (c.text.ends_with(unfinished)) {
      c.text.resize(c.text.size() - unfinished.size());
      open_calls[tid] = calls.size();
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// What a crash may find decides what a backup run must do in order: every
// chunk file complete on disk before it gets its name, the names on disk
// (their folders flushed) before the index is made, the index last. The run
// is watched from outside by strace, so any path to the disk counts; both
// with unnamed new files and with named temporaries (a file system
// without unnamed files).
class TracedBuildTest : public BuildTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TracedBuildTest, ChunksAreDurableBeforeTheirNamesAndTheIndexComesLast) {
  const bool named = GetParam();
  auto strace = sys::LookPath("strace");
  if (!strace) GTEST_SKIP() << "strace not installed";
  const std::string root = sys::ResolveExistingPrefix(dir_.path()) + "/traced";
  const std::string log = dir_.path() + "/trace.log";
  // Leak checks stop the world by ptrace, which a traced process cannot; the
  // last setting counts.
  std::string asan = "ASAN_OPTIONS=";
  if (const char* o = std::getenv("ASAN_OPTIONS"); o != nullptr && *o != '\0') asan += std::string(o) + ":";
  asan += "detect_leaks=0";
  auto run = sys::RunCapture(
      Context::Background(),
      sys::Command{.path = *strace,
                   .args = {"-f", "-qq", "-y", "-o", log, "-e",
                            "trace=openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat", "-E",
                            "CORVID_TRACED_STORE=" + root, "-E", std::string("CORVID_TRACED_NAMED=") + (named ? "1" : ""),
                            "-E", asan, testkit::SelfExe(), "--gtest_filter=BuildChild.BackupUnderTrace"}});
  ASSERT_THAT(run, IsOk());
  if (!run->status.ok() && run->err.find("PTRACE") != std::string::npos &&
      run->err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "no tracing here: " << run->err;
  }
  ASSERT_TRUE(run->status.ok()) << run->err;

  auto text = sys::ReadFile(log);
  ASSERT_THAT(text, IsOk());
  const std::vector<tracedCall> calls = parseTrace(*text);
  auto synced = [&](const std::string& path, size_t after, size_t before) {
    return std::any_of(calls.begin(), calls.end(), [&](const tracedCall& c) {
      return (c.name == "fsync" || c.name == "fdatasync") && c.ok() && c.fdPath() == path && c.begin > after &&
             c.end < before;
    });
  };
  // The file an unnamed file's descriptor number stood for at a call: what
  // the last open before it that gave that number made.
  auto openedAs = [&](const std::string& fd, size_t before) {
    std::string made;
    for (const auto& c : calls) {
      if (c.end >= before) break;
      if (c.name == "openat" && c.text.find(" = " + fd + "<") != std::string::npos) made = c.resultPath();
    }
    return made;
  };
  auto index_made = std::find_if(calls.begin(), calls.end(), [&](const tracedCall& c) {
    return c.name == "openat" && c.quoted(0).starts_with(root + "/index") &&
           (c.text.find("O_CREAT") != std::string::npos || c.text.find("O_TMPFILE") != std::string::npos);
  });
  ASSERT_NE(index_made, calls.end()) << *text;
  int chunks = 0;
  for (const auto& c : calls) {
    const bool naming = c.name.starts_with("rename") || c.name.starts_with("link");
    if (!naming || !c.quoted(1).starts_with(root + "/chunks/")) continue;
    ++chunks;
    std::string temp = c.quoted(0);
    const std::string chunk = c.quoted(1);
    SCOPED_TRACE(chunk);
    EXPECT_TRUE(c.ok()) << c.text;
    const std::string proc = "/proc/self/fd/";
    EXPECT_EQ(temp.starts_with(proc), !named) << c.text;
    if (temp.starts_with(proc)) temp = openedAs(temp.substr(proc.size()), c.begin);
    EXPECT_TRUE(synced(temp, 0, c.begin)) << "named before its data was flushed";
    EXPECT_TRUE(synced(sys::DirName(chunk), c.end, index_made->begin)) << "its name was not flushed before the index";
  }
  EXPECT_EQ(chunks, 3);

  // And what the index names is the volume, with nothing else beside it.
  auto store = Store::New(root, kBuildKey);
  ASSERT_THAT(store, IsOk());
  auto index = store->ReadIndex("traced");
  ASSERT_THAT(index, IsOk());
  StringWriter w;
  ASSERT_THAT(store->Reassemble(Context::Background(), *index, w), IsOk());
  EXPECT_TRUE(w.str() == tracedVolume());
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Staging, TracedBuildTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporaries" : "UnnamedFiles"; });

// The volume of run i of the killed writer: two positions of its own
// data, the last one short.
std::string killedVolume(uint64_t run) {
  return testkit::Noise(kChunkSize + 4096, 1000 + run);
}

// Child mode: backup runs into the store named by CORVID_KILLED_STORE, one
// after the other from run CORVID_KILLED_FIRST_RUN on, each with its own
// volume (new chunks) and index "img-<run>"; it stops
// at each kill point (every position, every index written) until killed.
TEST(BuildChild, BackupLoop) {
  const char* root = testkit::ChildEnv("CORVID_KILLED_STORE");
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of AKilledWriterLeavesNothingBehind";
  if (testkit::ChildEnv("CORVID_KILLED_NAMED") != nullptr) sys::SetUnnamedFilesForTesting(false);
  auto store = Store::New(root, kBuildKey);
  if (!store) ::_exit(3);
  const char* first = testkit::ChildEnv("CORVID_KILLED_FIRST_RUN");
  for (uint64_t run = first != nullptr ? std::stoull(first) : 0;; ++run) {
    TestVolume vol(killedVolume(run));
    auto r = BuildIncremental(Context::Background(), *store,
                              BuildRequest{.Volume = &vol,
                                           .VolumeName = "C",
                                           .VolumeSize = static_cast<int64_t>(vol.data_.size()),
                                           .Progress = [](int64_t, int64_t) { testkit::KillPoints::Reached(); },
                                           // One at a time: at each point the positions before it are
                                           // written and wait for their names.
                                           .Workers = 1});
    if (!r.index || !store->WriteIndex("img-" + std::to_string(run), *r.index)) ::_exit(4);
    testkit::KillPoints::Reached();
  }
}

// A backup writer killed at any point leaves no partial chunk or index
// under a final name, every index it finished reads back as its volume,
// and nothing that takes space for good: with unnamed files nothing at
// all, with named temporaries nothing once the next writer has swept.
class KilledBuildTest : public BuildTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledBuildTest, AKilledWriterLeavesNothingBehind) {
  const bool named = GetParam();
  const std::string root = dir_.path() + "/killed";
  std::mt19937 rng(std::random_device{}());
  // Up to three runs' worth of points: two positions and the index each.
  std::uniform_int_distribution<int> point(1, 9);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> env = {"CORVID_KILLED_STORE=" + root,
                                    "CORVID_KILLED_FIRST_RUN=" + std::to_string(round * 10)};
    if (named) env.push_back("CORVID_KILLED_NAMED=1");
    const int at = point(rng);
    ASSERT_EQ(testkit::KillChildAt("BuildChild.BackupLoop", env, at), "");

    auto store = Store::New(root, kBuildKey);
    ASSERT_THAT(store, IsOk());
    auto names = store->ListSnapshots();
    ASSERT_THAT(names, IsOk());
    for (const auto& name : *names) {
      auto index = store->ReadIndex(name);
      ASSERT_THAT(index, IsOk()) << name;
      StringWriter w;
      ASSERT_THAT(store->Reassemble(Context::Background(), *index, w), IsOk()) << name;
      EXPECT_TRUE(w.str() == killedVolume(std::stoull(name.substr(4)))) << name << " is not its volume";
    }
    if (!named) {
      EXPECT_THAT(temporariesBelow(root), ::testing::IsEmpty()) << "killed at point " << at;
    }

    // The next writer, as the image jobs start: under the lock, the sweep.
    {
      auto lock = store->Lock(Context::Background());
      ASSERT_THAT(lock, IsOk());
      ASSERT_THAT(SweepStaging(Context::Background(), *store), IsOk());
    }
    EXPECT_THAT(temporariesBelow(root), ::testing::IsEmpty()) << "killed at point " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Staging, KilledBuildTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporaries" : "UnnamedFiles"; });

TEST(AllZeroTest, Cases) {
  EXPECT_TRUE(allZero(""));
  EXPECT_TRUE(allZero(std::string(10, '\0')));
  EXPECT_FALSE(allZero("\x01"));
  std::string s(100, '\0');
  s[99] = 1;
  EXPECT_FALSE(allZero(s));
  EXPECT_EQ(NumChunks(0), 0);
  EXPECT_EQ(NumChunks(-5), 0);
  EXPECT_EQ(NumChunks(1), 1);
  EXPECT_EQ(NumChunks(kChunkSize), 1);
  EXPECT_EQ(NumChunks(kChunkSize + 1), 2);
}

}  // namespace
}  // namespace corvid::imgstore
