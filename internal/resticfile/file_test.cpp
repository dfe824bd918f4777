#include "resticfile/file.h"
#include "resticfile/readahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "sys/files.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/restic_support.h"
#include "testing/tempdir.h"

namespace corvid::resticfile {
namespace {

using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A FIFO at path: a fake run that reads the object it belongs to waits
// there until the test lets it go.
void makeGate(const std::string& path) { ASSERT_EQ(::mkfifo((path + ".gate").c_str(), 0600), 0) << path; }

// Waits until a run waits at the gate (a minute at most) and gives the
// gate's open end, or -1 when no run came.
int arrive(const std::string& path) {
  const std::string gate = path + ".gate";
  auto opened = std::async(std::launch::async, [gate] { return ::open(gate.c_str(), O_WRONLY | O_CLOEXEC); });
  if (opened.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return opened.get();
  // Nobody came: our own reader lets the open above finish.
  const int r = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int w = opened.get();
  ::close(w);
  ::close(r);
  return -1;
}

// Arrives at every gate in turn (runs that wait at all of them at once).
// When one is not reached, every gate is taken away, so that the runs still
// to come do not wait, and the test can fail without hanging.
std::vector<int> arriveAll(const std::vector<std::string>& paths) {
  std::vector<int> gates;
  for (const auto& p : paths) {
    gates.push_back(arrive(p));
    if (gates.back() >= 0) continue;
    for (const auto& q : paths) ::unlink((q + ".gate").c_str());
    break;
  }
  return gates;
}

void release(int gate) {
  EXPECT_EQ(::write(gate, "x", 1), 1);
  ::close(gate);
}

// The command lines of this process's child processes, zombies included.
std::vector<std::string> childCommands() {
  std::vector<std::string> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (struct dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    const std::string kids = sys::ReadFile(std::string("/proc/self/task/") + t->d_name + "/children").value_or("");
    for (std::string_view pid : base::Split(kids, " ")) {
      if (pid.empty()) continue;
      std::string cmd = sys::ReadFile("/proc/" + std::string(pid) + "/cmdline").value_or("?");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out.push_back(std::string(pid) + ": " + cmd);
    }
  }
  ::closedir(tasks);
  return out;
}

std::string fileNode(const std::string& name, int64_t size, const std::vector<std::string>& blobs) {
  std::string content;
  for (const auto& b : blobs) content += (content.empty() ? "\"" : ",\"") + b + "\"";
  return Sprintf(R"({"name":"%s","type":"file","mode":420,"size":%d,"content":[%s]})", name, size, content);
}
std::string dirNode(const std::string& name, const std::string& subtree) {
  return Sprintf(R"({"name":"%s","type":"dir","mode":2147484141,"content":null,"subtree":"%s"})", name, subtree);
}
std::string treeOf(const std::vector<std::string>& nodes) {
  std::string all;
  for (const auto& n : nodes) all += (all.empty() ? "" : ",") + n;
  return "{\"nodes\":[" + all + "]}\n";
}

// Snapshots, trees, index files and blobs served by fake-restic from files:
// "cat tree -- S:/" reads objs/tree.S:_, "cat blob -- ID" objs/blob.ID, "cat
// index -- ID" objs/index.ID; "list index" prints the given ids.
class FakeRepoTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& data) { testkit::WriteFileOrFail(objs_ + "/" + name, data); }
  void root(const std::string& snap, const std::vector<std::string>& nodes) { put("tree." + snap + ":_", treeOf(nodes)); }
  void subtree(const std::string& id, const std::vector<std::string>& nodes) { put("blob." + id, treeOf(nodes)); }

  // One index file listing blobs {id, length, uncompressed_length} (an
  // uncompressed length below 0 is left out).
  void index(const std::string& id, const std::vector<std::tuple<std::string, int64_t, int64_t>>& blobs,
             const std::string& type = "data") {
    std::string list;
    for (const auto& [b, len, ulen] : blobs) {
      if (!list.empty()) list += ",";
      list += Sprintf(R"({"id":"%s","type":"%s","offset":0,"length":%d)", b, type, len);
      if (ulen >= 0) list += Sprintf(R"(,"uncompressed_length":%d)", ulen);
      list += "}";
    }
    put("index." + id, R"({"packs":[{"id":"p)" + id + R"(","blobs":[)" + list + "]}]}");
    index_ids_.push_back(id);
  }

  restic::Repo repo() {
    std::string list;
    for (const auto& id : index_ids_) list += "out   " + id + "  \nout\n";
    return fake_.RepoWith("exit 1", {"FAKE_RESTIC_SCRIPT_CAT=outarg " + objs_, "FAKE_RESTIC_SCRIPT_LIST=" + list});
  }
  std::shared_ptr<const restic::Client> client() {
    auto c = std::make_shared<restic::Client>();
    c->Bin = FAKE_RESTIC_PATH;
    return c;
  }
  // The arguments after the global ones of every recorded run.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Runs()) {
      std::string line;
      for (const auto& a : r.args) {
        if (a == "--no-lock" || a == "--") continue;
        line += (line.empty() ? "" : " ") + a;
      }
      out.push_back(line);
    }
    return out;
  }

  testkit::Fake fake_;
  std::string objs_ = fake_.dir / "objs";
  std::vector<std::string> index_ids_;
};

TEST_F(FakeRepoTest, FindSingleFileWalksTheTreeInItsOrder) {
  const std::string blobs_a = "aaaa", blobs_b = "bbbb";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string snap, want_name, want_path;
    std::vector<std::string> want_runs;
  };
  const std::vector<Case> cases = {
      {"a root holding only a folder with one file",
       [&] {
         root("s1", {dirNode("C", "t1")});
         subtree("t1", {fileNode("C.img", 10, {blobs_a})});
       },
       "s1", "C.img", "/C/C.img", {"cat tree s1:/", "cat blob t1"}},
      {"a file beside a folder wins over the files inside it",
       [&] {
         root("s2", {dirNode("A", "t1"), fileNode("B.img", 5, {blobs_b})});
       },
       "s2", "B.img", "/B.img", {"cat tree s2:/"}},
      {"a folder that cannot be read is passed over",
       [&] {
         root("s3", {dirNode("broken", "missing"), dirNode("empty", "t3e"), dirNode("ok", "t3")});
         subtree("t3e", {R"({"name":"l","type":"symlink","linktarget":"x"})"});
         subtree("t3", {dirNode("deeper", "t1"), fileNode("D.img", 7, {blobs_b, blobs_a})});
       },
       "s3", "D.img", "/ok/D.img", {"cat tree s3:/", "cat blob missing", "cat blob t3e", "cat blob t3"}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)sys::RemoveAll(fake_.record);
    tc.setup();
    auto found = c->FindSingleFile(Context::Background(), repo(), tc.snap);
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(found->first, tc.want_name);
    EXPECT_EQ(found->second.Path, tc.want_path);
    EXPECT_EQ(runs(), tc.want_runs);
  }
  auto d = c->FindSingleFile(Context::Background(), repo(), "s3");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->second.Size, 7);
  EXPECT_THAT(d->second.BlobIDs, ElementsAre(blobs_b, blobs_a));
}

TEST_F(FakeRepoTest, FindSingleFileWalksThirtyThreeLevels) {
  // A chain of folders f1/f2/.../f33 below the root, one file at the end of
  // the chain and one file at depth 32 of a second chain g1/.../g32.
  std::vector<std::string> top;
  for (char c : {'f', 'g'}) {
    int depth = c == 'f' ? 33 : 32;
    for (int d = 1; d <= depth; ++d) {
      std::string id = Sprintf("%c%d", c, d);
      if (d == depth) {
        subtree(id, {fileNode(Sprintf("deep-%c", c), 1, {})});
      } else {
        subtree(id, {dirNode(Sprintf("%c%d", c, d + 1), Sprintf("%c%d", c, d + 1))});
      }
    }
  }
  auto c = client();
  root("only33", {dirNode("f1", "f1")});
  EXPECT_THAT(c->FindSingleFile(Context::Background(), repo(), "only33"),
              ErrorMessageIs("keine Datei im Snapshot gefunden"));
  EXPECT_EQ(runs().size(), 33u);  // the root and f1 to f32: f33 is never read
  root("both", {dirNode("f1", "f1"), dirNode("g1", "g1")});
  auto found = c->FindSingleFile(Context::Background(), repo(), "both");
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->first, "deep-g");
  EXPECT_THAT(found->second.Path, HasSubstr("/g1/g2/"));
}

TEST_F(FakeRepoTest, FindSingleFileFailures) {
  auto c = client();
  root("nofile", {dirNode("x", "missing"), R"({"name":"l","type":"symlink"})"});
  EXPECT_THAT(c->FindSingleFile(Context::Background(), repo(), "nofile"),
              ErrorMessageIs("keine Datei im Snapshot gefunden"));
  put("tree.bad:_", "{\"nodes\":[");
  auto bad = c->FindSingleFile(Context::Background(), repo(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing tree: "));
  EXPECT_THAT(bad, ErrorIs(ErrInvalidJson));
  auto gone = c->FindSingleFile(Context::Background(), repo(), "gone");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("restic [cat tree -- gone:/]: "));
  EXPECT_THAT(gone.error().message(), HasSubstr("Fatal: no tree.gone:_"));
  // A cancelled walk is not "no file".
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = c->FindSingleFile(ctx, repo(), "nofile");
  EXPECT_THAT(cancelled, ErrorIs(ErrCancelled));
}

TEST_F(FakeRepoTest, BlobPlaintextLengthsReadsEveryIndexFile) {
  index("i1", {{"a", 1032, 1000}, {"b", 532, -1}, {"c", 100, 0}});
  index("i2", {{"t", 300, 290}}, "tree");
  index("i3", {{"a", 2032, 2000}});
  auto lengths = client()->BlobPlaintextLengths(Context::Background(), repo());
  ASSERT_THAT(lengths, IsOk());
  EXPECT_EQ(*lengths, (std::unordered_map<std::string, int64_t>{{"a", 2000}, {"b", 500}, {"c", 68}}));
  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "list index");
  EXPECT_THAT(std::vector<std::string>(r.begin() + 1, r.end()),
              UnorderedElementsAre("cat index i1", "cat index i2", "cat index i3"));

  put("index.i2", "not json");
  auto bad = client()->BlobPlaintextLengths(Context::Background(), repo());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing index i2: "));
}

TEST_F(FakeRepoTest, IndexFilesAreReadSideBySideAndTheFirstFailureStopsTheOthers) {
  if (client()->ParallelReads() < 2) GTEST_SKIP() << "one core";
  index("i1", {{"a", 1032, 1000}});
  index("i2", {{"b", 532, 500}});
  makeGate(objs_ + "/index.i1");
  makeGate(objs_ + "/index.i2");
  auto lengths = std::async(std::launch::async,
                            [&] { return client()->BlobPlaintextLengths(Context::Background(), repo()); });
  // Both runs wait at their gates at the same time.
  const std::vector<int> gates = arriveAll({objs_ + "/index.i1", objs_ + "/index.i2"});
  for (int g : gates) {
    if (g >= 0) release(g);
  }
  ASSERT_THAT(lengths.get(), IsOk());
  ASSERT_THAT(gates, ::testing::Each(::testing::Ge(0)));
  ASSERT_EQ(gates.size(), 2u);

  // i2 cannot be read while i1 and i3 wait (and are never let go): the
  // failure is the result, and no run is left.
  (void)sys::RemoveAll(objs_ + "/index.i2");
  (void)sys::RemoveAll(objs_ + "/index.i2.gate");
  index("i3", {{"c", 132, 100}});
  makeGate(objs_ + "/index.i3");
  auto bad = client()->BlobPlaintextLengths(Context::Background(), repo());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("restic [cat index -- i2]: "));
  EXPECT_THAT(bad.error().message(), HasSubstr("Fatal: no index.i2"));
  EXPECT_THAT(childCommands(), IsEmpty());
}

class FileTest : public FakeRepoTest {
 protected:
  // A snapshot "s" holding /X.img over blobs of the given plain lengths
  // (the i-th holds Noise(len, i)); the tree's size is size, or the sum of
  // the lengths when size < 0. Gives the file's bytes.
  std::string image(const std::vector<int64_t>& lens, int64_t size = -1) {
    index_ids_.clear();
    std::vector<std::string> ids;
    std::vector<std::tuple<std::string, int64_t, int64_t>> entries;
    std::string all;
    for (size_t i = 0; i < lens.size(); ++i) {
      std::string id = Sprintf("b%03d", i);
      std::string data = testkit::Noise(static_cast<size_t>(lens[i]), i);
      put("blob." + id, data);
      all += data;
      ids.push_back(id);
      entries.emplace_back(id, lens[i] + 32, i % 2 == 0 ? lens[i] : -1);
    }
    index("i1", entries);
    root("s", {fileNode("X.img", size < 0 ? static_cast<int64_t>(all.size()) : size, ids)});
    return all;
  }
  File::Opened open(size_t cache = kCacheBlobs) {
    auto f = File::Open(Context::Background(), client(), repo(), "s", cache);
    EXPECT_THAT(f, IsOk());
    return f ? std::move(*f) : File::Opened{};
  }
};

TEST_F(FileTest, OpenMakesSpansFromTheIndexLengths) {
  image({5, 0, 7});
  auto f = open();
  ASSERT_TRUE(f.file);
  EXPECT_EQ(f.name, "X.img");
  EXPECT_EQ(f.file->Path(), "/X.img");
  EXPECT_EQ(f.file->Size(), 12);
  const auto& s = f.file->Spans();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(std::tie(s[0].start, s[0].end, s[1].start, s[1].end, s[2].start, s[2].end),
            std::make_tuple(0, 5, 5, 5, 5, 12));
  // Open reads no blob (the tree and the index side by side).
  EXPECT_THAT(runs(), UnorderedElementsAre("cat tree s:/", "list index", "cat index i1"));
  char buf[12];
  auto got = f.file->ReadAt(buf, sizeof buf, 0);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(std::string(buf, 12), testkit::Noise(5, 0) + testkit::Noise(7, 2));
}

TEST_F(FileTest, BytesNoBlobHoldsAreErrors) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    int64_t off;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tree size past the last blob", [&] { image({100, 100}, 300); }, 190, "Offset 200 nicht abgedeckt"},
      {"a blob shorter than its index says",
       [&] {
         image({100, 100});
         put("blob.b001", testkit::Noise(60, 1));
       },
       150, "Blob b001: Länge 60 ≠ erwartet 100 (Index inkonsistent)"},
      {"a blob longer than its index says",
       [&] {
         image({100, 100});
         put("blob.b000", testkit::Noise(101, 0));
       },
       0, "Blob b000: Länge 101 ≠ erwartet 100 (Index inkonsistent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto f = open();
    ASSERT_TRUE(f.file);
    char buf[64];
    EXPECT_THAT(f.file->ReadAt(buf, sizeof buf, c.off), ErrorMessageIs(c.error));
  }
  // At and past the end: nothing, no error.
  image({100, 100});
  auto f = open();
  char buf[64];
  for (int64_t off : {200, 201, -1}) {
    auto got = f.file->ReadAt(buf, sizeof buf, off);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, 0u);
  }
  auto got = f.file->ReadAt(buf, sizeof buf, 190);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 10u);
}

TEST_F(FileTest, OpenFailsForABlobMissingFromEveryIndex) {
  image({10, 20});
  root("s", {fileNode("X.img", 40, {"b000", "b001", "nowhere"})});
  auto f = File::Open(Context::Background(), client(), repo(), "s");
  EXPECT_THAT(f, ErrorMessageIs("Länge von Blob nowhere unbekannt"));
}

TEST_F(FileTest, KeepsSixtyFourBlobsFirstInFirstOut) {
  std::vector<int64_t> lens(70);
  for (size_t i = 0; i < lens.size(); ++i) lens[i] = 1000 + static_cast<int64_t>(i) * 13;
  const std::string source = image(lens);
  auto f = open();
  ASSERT_TRUE(f.file);
  const auto spans = f.file->Spans();
  char b;
  auto readBlob = [&](size_t i) {
    auto got = f.file->ReadAt(&b, 1, spans[i].start + 3);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(b, source[static_cast<size_t>(spans[i].start + 3)]);
  };
  for (size_t i = 0; i <= 64; ++i) readBlob(i);
  EXPECT_EQ(f.file->Stats().fetches, 65);
  EXPECT_EQ(f.file->Stats().evictions, 1);
  readBlob(64);
  readBlob(2);  // a hit does not refresh blob 2's place
  EXPECT_EQ(f.file->Stats().hits, 2);
  readBlob(0);  // evicted by blob 64: fetched again, evicting blob 1
  readBlob(1);  // evicting blob 2
  readBlob(2);
  EXPECT_EQ(f.file->Stats().fetches, 68);
  EXPECT_EQ(f.file->Stats().evictions, 4);
  EXPECT_EQ(f.file->Stats().hits, 2);

  // Random reads of any length agree with the source; every miss beyond
  // the first 64 evicts one blob.
  std::mt19937_64 rng(1);
  std::string buf;
  for (int i = 0; i < 300; ++i) {
    int64_t off = static_cast<int64_t>(rng() % source.size());
    size_t len = static_cast<size_t>(rng() % 3000);
    buf.assign(len, '\0');
    auto got = f.file->ReadAt(buf.data(), len, off);
    ASSERT_THAT(got, IsOk());
    size_t want = std::min(len, source.size() - static_cast<size_t>(off));
    ASSERT_EQ(*got, want);
    ASSERT_EQ(buf.substr(0, want), source.substr(static_cast<size_t>(off), want)) << off;
  }
  auto st = f.file->Stats();
  EXPECT_EQ(st.evictions, st.fetches - 64);
  EXPECT_EQ(static_cast<int64_t>(runs().size()), 3 + st.fetches);
}

TEST_F(FileTest, ReadersGoOnWhileAnotherWaitsForRestic) {
  const std::string source = image({100, 100});
  auto f = open();
  ASSERT_TRUE(f.file);
  char buf[10];
  ASSERT_THAT(f.file->ReadAt(buf, 10, 0), IsOk());  // blob 0 cached
  makeGate(objs_ + "/blob.b001");
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    char b2[10];
    EXPECT_THAT(f.file->ReadAt(b2, 10, 150), IsOk());
    slow_done = true;
  });
  // While restic runs for blob 1 (held at its gate), a read of the cached
  // blob 0 does not wait.
  const int gate = arrive(objs_ + "/blob.b001");
  ASSERT_GE(gate, 0);
  auto got = f.file->ReadAt(buf, 10, 20);
  EXPECT_FALSE(slow_done);
  release(gate);
  slow.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(std::string(buf, 10), source.substr(20, 10));
  EXPECT_EQ(runs().size(), 5u);
}

TEST_F(FileTest, ACancelledContextFailsLaterFetches) {
  image({100, 100});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto f = File::Open(ctx, client(), repo(), "s");
  ASSERT_THAT(f, IsOk());
  cancel();
  char buf[10];
  EXPECT_THAT(f->file->ReadAt(buf, 10, 0), ErrorIs(ErrCancelled));
}

// Reads the file from 0 to its end in pieces of 100 bytes into w.
Result<void> readWhole(File& f, Writer& w) {
  std::string buf(100, '\0');
  for (int64_t off = 0; off < f.Size(); off += 100) {
    CORVID_ASSIGN_OR_RETURN(size_t n, f.ReadAt(buf.data(), buf.size(), off));
    CORVID_TRY(w.Write(std::string_view(buf.data(), n)));
  }
  return {};
}

std::vector<std::string> blobRuns(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& r : all) {
    if (r.starts_with("cat blob ")) out.push_back(r.substr(9));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileTest, ReadAheadRunsSeveralFetchesAtOnceAndFetchesEachBlobOnce) {
  const std::string source = image({100, 100, 100, 100, 100, 100});
  auto f = open();
  ASSERT_TRUE(f.file);
  for (const char* b : {"b000", "b001", "b002", "b003"}) makeGate(objs_ + "/blob." + b);
  StringWriter out;
  auto done = std::async(std::launch::async, [&] {
    return ReadWithAhead(Context::Background(), f.file, {{0, 600}}, 0, out,
                         [&](Writer& w) { return readWhole(*f.file, w); }, {.runs = 4});
  });
  // Four runs wait at once while the reader waits for the first blob.
  std::vector<std::string> paths;
  for (const char* b : {"b000", "b001", "b002", "b003"}) paths.push_back(objs_ + "/blob." + b);
  const std::vector<int> gates = arriveAll(paths);
  for (int g : gates) {
    if (g >= 0) release(g);
  }
  ASSERT_THAT(done.get(), IsOk());
  ASSERT_THAT(gates, ::testing::Each(::testing::Ge(0)));
  ASSERT_EQ(gates.size(), 4u);
  EXPECT_TRUE(out.str() == source);
  // Nothing read twice: the reader waited for the runs under way.
  EXPECT_THAT(blobRuns(runs()), ElementsAre("b000", "b001", "b002", "b003", "b004", "b005"));
  EXPECT_EQ(f.file->Stats().fetches, 6);
}

TEST_F(FileTest, ReadAheadStaysWithinWhatTheCacheHolds) {
  // Twelve blobs through a cache of four: fetching no further ahead than
  // two blobs, none is evicted before the reader has it.
  const std::string source = image(std::vector<int64_t>(12, 100));
  auto opened = File::Open(Context::Background(), client(), repo(), "s", 4);
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<File> f = opened->file;
  StringWriter out;
  // The pieces in an order of their own: the second half first.
  ASSERT_THAT(ReadWithAhead(Context::Background(), f, {{600, 600}, {-1, 50}, {0, 600}}, 0, out,
                            [&](Writer& w) -> Result<void> {
                              std::string buf(100, '\0');
                              for (int64_t off : {600, 700, 800, 900, 1000, 1100}) {
                                CORVID_ASSIGN_OR_RETURN(size_t n, f->ReadAt(buf.data(), 100, off));
                                CORVID_TRY(w.Write(std::string_view(buf.data(), n)));
                              }
                              CORVID_TRY(w.Write(std::string(50, '\0')));
                              for (int64_t off = 0; off < 600; off += 100) {
                                CORVID_ASSIGN_OR_RETURN(size_t n, f->ReadAt(buf.data(), 100, off));
                                CORVID_TRY(w.Write(std::string_view(buf.data(), n)));
                              }
                              return {};
                            },
                            {.runs = 4}),
              IsOk());
  EXPECT_TRUE(out.str() == source.substr(600) + std::string(50, '\0') + source.substr(0, 600));
  EXPECT_EQ(f->Stats().fetches, 12);
  EXPECT_EQ(blobRuns(runs()).size(), 12u);
}

TEST_F(FileTest, AFailedFetchEndsTheReadWithItsErrorAndLeavesNoRun) {
  image({100, 100, 100, 100, 100});
  auto f = open();
  ASSERT_TRUE(f.file);
  // b001 cannot be read while b000, b002 and b003 wait, never let go.
  (void)sys::RemoveAll(objs_ + "/blob.b001");
  for (const char* b : {"b000", "b002", "b003"}) makeGate(objs_ + "/blob." + b);
  StringWriter out;
  auto r = ReadWithAhead(Context::Background(), f.file, {{0, 500}}, 0, out,
                         [&](Writer& w) { return readWhole(*f.file, w); }, {.runs = 4});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("restic [cat blob -- b001]: "));
  EXPECT_THAT(r.error().message(), HasSubstr("Fatal: no blob.b001"));
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(childCommands(), IsEmpty());
  // b004 was never fetched, and nothing was cached but what arrived.
  EXPECT_THAT(blobRuns(runs()), ::testing::Not(::testing::Contains("b004")));

  // A cancelled reader stops the read-ahead the same way.
  (void)sys::RemoveAll(objs_ + "/blob.b000.gate");
  put("blob.b001", testkit::Noise(100, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] {
    StringWriter sink;
    return ReadWithAhead(c, f.file, {{0, 500}}, 0, sink, [&](Writer& w) { return readWhole(*f.file, w); },
                         {.runs = 4});
  });
  // The run of b002 waits at its gate (held open, never written) when the
  // reader is cancelled.
  const int g = arrive(objs_ + "/blob.b002");
  ASSERT_GE(g, 0);
  cancel();
  auto cancelled = waiting.get();
  ::close(g);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled, ErrorIs(ErrCancelled));
  EXPECT_THAT(childCommands(), IsEmpty());
}

// A volume image backed up the way the image backup does it: restic's
// standard-input backup of one stream.
class RealFileTest : public testkit::RealRepoTest {};

TEST_F(RealFileTest, ReadsAStdinBackupLikeTheSource) {
  const std::string source = testkit::Noise(3 << 20, 77) + std::string(1 << 20, '\0') + testkit::Noise(12345, 78);
  StringReader in(source);
  auto backup = client_.BackupStdin(Context::Background(), repo_, {.FileName = "C.img", .Tags = {"vol:C"}}, in);
  ASSERT_FALSE(backup.err) << backup.err->message();
  const std::string snap = backup.summary->SnapshotID;

  auto client = std::make_shared<restic::Client>();
  client->Bin = bin_;
  client->CacheDir = client_.CacheDir;
  auto opened = File::Open(Context::Background(), client, repo_, snap);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->name, "C.img");
  File& f = *opened->file;
  ASSERT_EQ(f.Size(), static_cast<int64_t>(source.size()));
  const int64_t blobs = static_cast<int64_t>(f.Spans().size());
  ASSERT_GE(blobs, 2);

  std::mt19937_64 rng(5);
  std::string buf;
  for (int i = 0; i < 1000; ++i) {
    int64_t off = static_cast<int64_t>(rng() % (source.size() + 100));
    size_t len = static_cast<size_t>(rng() % (i % 50 == 0 ? (3 << 20) : 9000));
    buf.assign(len, '\0');
    auto got = f.ReadAt(buf.data(), len, off);
    ASSERT_THAT(got, IsOk());
    size_t want = off >= static_cast<int64_t>(source.size()) ? 0 : std::min(len, source.size() - static_cast<size_t>(off));
    ASSERT_EQ(*got, want);
    if (want > 0) {
      ASSERT_TRUE(buf.compare(0, want, source, static_cast<size_t>(off), want) == 0) << off;
    }
  }
  // Every blob was fetched once (the cache holds them all), and the zero
  // run's repeated blob is one id.
  auto st = f.Stats();
  std::set<std::string> distinct;
  for (const auto& s : f.Spans()) distinct.insert(s.id);
  EXPECT_EQ(st.fetches, static_cast<int64_t>(distinct.size()));
  EXPECT_EQ(st.evictions, 0);

  // The whole file in one restic run.
  StringWriter whole;
  ASSERT_THAT(f.WriteTo(Context::Background(), whole), IsOk());
  EXPECT_TRUE(whole.str() == source);
}

}  // namespace
}  // namespace corvid::resticfile
