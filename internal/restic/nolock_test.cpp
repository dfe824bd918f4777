// Lock-free reads and the sample-file verification: against the real restic
// (also while another restic holds an exclusive lock) and against
// fake-restic for the outcomes that the real one cannot show on demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "sys/process.h"
#include "restic/client.h"
#include "testing/background.h"
#include "testing/restic_support.h"

namespace corvid::restic {
namespace {

using namespace std::chrono_literals;
using testkit::Fake;
using testkit::RealRepoTest;
using testkit::WriteFileOrFail;
using ::testing::HasSubstr;

using testkit::kBg;

// Fixture for the reads against the real program. Its helpers share the client, the repository and
// the raw log of RealRepoTest, so the log holds the output of each earlier command of the same
// test.
class NoLockTest : public RealRepoTest {
 protected:
  // Gives the id of the new snapshot, or an empty string when there is no summary. The EXPECT does
  // not stop the test, so a caller has to assert that the id is not empty before using it.
  std::string Backup(const std::string& data) {
    auto b = client_.Backup(kBg, repo_, {.Paths = {data}, .Tags = {"item:n"}});
    EXPECT_FALSE(b.err) << b.err->message();
    return b.summary ? b.summary->SnapshotID : "";
  }

  // The content blob ids of the file at path (absolute, inside the snapshot),
  // found by walking the snapshot's trees with CatBlob.
  std::vector<std::string> ContentBlobs(const std::string& snapshot_id, const std::string& path) {
    // The "--" ends option parsing, so the id stays an argument whatever it begins with.
    auto snap = client_.catBytes(kBg, repo_, {"cat", "snapshot", "--", snapshot_id});
    if (!snap) {
      ADD_FAILURE() << snap.error().message();
      return {};
    }
    auto doc = json::Parse(*snap);
    // tree is the id of the folder level to read next: first the snapshot's root, then the subtree
    // of each matched path part.
    std::string tree = json::Member(*doc, "tree")->text;
    std::vector<std::string> parts;
    // Starts at 1 to skip the leading slash. "/d/a.txt" (8 characters) gives "d" for pos 1 and
    // "a.txt" for pos 3, then pos becomes 9 and the loop ends. A trailing slash would add an empty
    // last part that matches no node.
    for (size_t pos = 1; pos <= path.size();) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      auto blob = client_.CatBlob(kBg, repo_, tree);
      if (!blob) {
        ADD_FAILURE() << blob.error().message();
        return {};
      }
      auto t = json::Parse(*blob);
      const json::Value* nodes = json::Member(*t, "nodes");
      for (const auto& n : nodes->items) {
        if (json::Member(n, "name")->text != parts[i]) continue;
        // The last part is the file itself and ends the walk. Its content ids are returned in file
        // order, so the blobs joined in that order give the file.
        if (i + 1 == parts.size()) {
          std::vector<std::string> ids;
          for (const auto& c : json::Member(n, "content")->items) ids.push_back(c.text);
          return ids;
        }
        // The nodes being scanned belong to the document parsed in this round, so changing tree
        // takes effect with the next part's CatBlob.
        tree = json::Member(n, "subtree")->text;
      }
    }
    ADD_FAILURE() << path << " not found";
    return {};
  }

  size_t NodeLinesInLog() const {
    std::string raw = raw_.str();
    size_t count = 0;
    // A match leaves pos at its first character; the ++pos steps past it, otherwise find would
    // return the same match for ever.
    for (size_t pos = 0; (pos = raw.find("\"message_type\":\"node\"", pos)) != std::string::npos; ++pos) ++count;
    return count;
  }
};

TEST_F(NoLockTest, ReadsWorkWhileAnotherResticHoldsAnExclusiveLock) {
  std::string data = dir_ / "data";
  WriteFileOrFail(data + "/a.txt", "hello\n");
  WriteFileOrFail(data + "/b.bin", std::string(200000, 'b'));
  std::string id = Backup(data);
  ASSERT_FALSE(id.empty());
  auto blobs = ContentBlobs(id, data + "/a.txt");
  // Six bytes fit in one blob, and the later comparison with "hello\n" relies on blobs[0] being
  // the whole file.
  ASSERT_EQ(blobs.size(), 1u);

  // "key passwd" takes the exclusive lock, then waits for the new password
  // on a FIFO.
  std::string fifo = dir_ / "newpw";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs with the client's own environment for repo_, so the lock lands in the repository that the
  // reads below use.
  auto holder = sys::Process::Start(
      kBg, sys::Command{.path = bin_,
                         .args = {"key", "passwd", "--new-password-file", fifo},
                         .env = client_.environment(repo_)});
  ASSERT_TRUE(holder) << holder.error().message();
  // Polls for up to 3000 * 10 ms, about 30 seconds, because the lock appears some time after the
  // process has started.
  for (int i = 0; i < 3000 && Locks().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Locks().empty()) << "the lock holder did not start";

  auto start = Clock::now();
  auto blob = client_.CatBlob(kBg, repo_, blobs[0]);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*blob, "hello\n");
  StringWriter out;
  auto dumped = client_.DumpTo(kBg, repo_, id, data + "/b.bin", out);
  ASSERT_TRUE(dumped) << dumped.error().message();
  EXPECT_EQ(out.str(), std::string(200000, 'b'));
  // The limit of 1048576 is above the file's 200000 bytes, so this count runs to the end of the
  // file instead of stopping early.
  auto counted = client_.dumpCount(kBg, repo_, id, data + "/b.bin", 1 << 20, false);
  EXPECT_FALSE(counted.err);
  EXPECT_EQ(counted.count, 200000u);
  // Locking commands are started with --retry-lock=2m (see ShortDumpIsASizeMismatch). A read that
  // waited for this lock would take far longer than 60 seconds.
  EXPECT_LT(Clock::now() - start, 60s) << "the reads waited for the lock";
  // Shows that the lock was still held after the last read; without this the reads might have run
  // after its release.
  EXPECT_FALSE(Locks().empty());

  // Let the holder finish (same password again) and remove its lock.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening a FIFO for writing blocks until a reader has it open, so the write below cannot come
  // too early.
  ASSERT_GE(fd, 0);
  // Keeping the password the same lets repo_ open the repository again for the CatBlob after the
  // holder has ended.
  std::string pw = repo_.Password.str() + "\n";
  ASSERT_EQ(::write(fd, pw.data(), pw.size()), static_cast<ssize_t>(pw.size()));
  ::close(fd);
  auto st = (*holder)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->String();
  // Has the full length of an id but names no blob here, so the lookup itself has to fail and not
  // the parsing of the id.
  std::string unknown(64, '0');
  auto missing = client_.CatBlob(kBg, repo_, unknown);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the number after "exit status" is left open.
  EXPECT_EQ(missing.error().message().rfind("restic [cat blob -- " + unknown + "]: exit status ", 0), 0u)
      << missing.error().message();
  EXPECT_THAT(missing.error().message(), HasSubstr("Fatal"));
}

TEST_F(NoLockTest, SampleStopsTheListingAtTheFirstSmallFile) {
  std::string data = dir_ / "data";
  // This file is also below the 16 MiB limit, so picking it would not be over the limit either;
  // the test wants a smaller one.
  WriteFileOrFail(data + "/a_big.bin", std::string(1 << 20, 'A'));
  WriteFileOrFail(data + "/b_small.txt", std::string(3072, 'b'));
  // Far more entries than fit into a pipe: their listing is never needed.
  for (int i = 0; i < 2000; ++i) WriteFileOrFail(data + "/z/" + std::to_string(i), "zz");
  std::string id = Backup(data);
  ASSERT_FALSE(id.empty());

  auto r = client_.VerifySampleFile(kBg, repo_, id, 16 << 20);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_FALSE(r.over_limit);
  // Entries already in the pipe when the listing stopped still count, so a
  // tiny file below z/ may win over b_small.txt.
  if (r.name == "b_small.txt") {
    EXPECT_EQ(r.count, 3072u);
  } else {
    EXPECT_EQ(r.count, 2u) << r.name;
  }
  // A complete listing has more than 2000 node lines: the 2000 files below z/, the two files
  // beside it and the folders.
  EXPECT_LT(NodeLinesInLog(), 2000u) << "the listing ran to its end";
  EXPECT_TRUE(Locks().empty()) << "the stopped listing left its lock";
  // The next exclusive command is not blocked.
  ASSERT_TRUE(client_.ForgetIDs(kBg, repo_, {id}));
}

TEST_F(NoLockTest, LargeSampleIsReadUpToTheLimit) {
  std::string data = dir_ / "data";
  WriteFileOrFail(data + "/huge.bin", std::string(3 << 20, 'h'));
  // An empty file has no content to verify, so it must not win although it is the smallest.
  WriteFileOrFail(data + "/empty", "");
  std::string id = Backup(data);
  ASSERT_FALSE(id.empty());
  auto r = client_.VerifySampleFile(kBg, repo_, id, 1 << 20);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.name, "huge.bin");
  EXPECT_TRUE(r.over_limit);
  EXPECT_GE(r.count, 1u << 20);
  // Accepts 1048576 to 1310720 bytes: the count may pass the limit by up to 256 KiB but must stay
  // well short of the file's 3145728.
  EXPECT_LE(r.count, (1u << 20) + 262144u);
  EXPECT_TRUE(Locks().empty());
}

TEST_F(NoLockTest, NoSampleInFoldersAndEmptyFiles) {
  std::string data = dir_ / "data";
  ASSERT_TRUE(sys::MkdirAll(data + "/sub/deeper", 0755));
  WriteFileOrFail(data + "/sub/empty", "");
  std::string id = Backup(data);
  ASSERT_FALSE(id.empty());
  auto r = client_.VerifySampleFile(kBg, repo_, id, 16 << 20);
  ASSERT_TRUE(r.err);
  // A snapshot without any content has its own error value, so callers can tell it from a failed
  // restore.
  EXPECT_TRUE(r.err->SameAs(ErrNoSampleFile));
  EXPECT_EQ(r.err->message(), "kein wiederherstellbarer Datei-Inhalt im Snapshot");
}

// --- with fake-restic ---

std::string LsScript(const std::vector<std::pair<std::string, uint64_t>>& files) {
  // Builds the script for fake-restic's ls: one "out" line for the snapshot, then one for each
  // file in the given order, since the choice between equal sizes depends on it.
  std::string s = R"(out {"message_type":"snapshot","id":"s"})";
  for (const auto& [path, size] : files) {
    std::string quoted;
    // Quoting keeps the line valid JSON for paths such as /d/"q".txt, which
    // DumpFailureNamesTheFile uses.
    json::AppendQuoted(quoted, path);
    s += '\n';
    // The name is "x" for each node, so a result called "a.txt" can only have come from the path.
    s += Sprintf(R"(out {"name":"x","type":"file","path":%s,"size":%d,"message_type":"node"})", quoted, size);
  }
  return s;
}

TEST(SampleFakeTest, ShortDumpIsASizeMismatch) {
  Fake f;
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=" + LsScript({{"/d/a.txt", 100}}),
                              "FAKE_RESTIC_SCRIPT_DUMP=outn " + std::string(50, 'x')});
  auto r = f.client.VerifySampleFile(kBg, repo, "s", 16 << 20);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "Datei \"a.txt\": wiederhergestellte Groesse 50 != erwartete 100");
  EXPECT_EQ(r.name, "a.txt");
  EXPECT_EQ(r.count, 50u);
  EXPECT_FALSE(r.over_limit);
  auto runs = f.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The listing takes a lock and waits for it; the dump after it runs with --no-lock.
  EXPECT_THAT(runs[0].args, ::testing::ElementsAre("--json", "--retry-lock=2m", "ls", "--", "s"));
  EXPECT_THAT(runs[1].args, ::testing::ElementsAre("--no-lock", "dump", "--", "s", "/d/a.txt"));
}

TEST(SampleFakeTest, ShortDumpOfALargeFileIsAMismatchToo) {
  Fake f;
  // The size is over the limit of 1000000, but the dump ends after 5 bytes. A stream that ends
  // before the limit is a mismatch, not a partial read that passes.
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=" + LsScript({{"/big", 5000000}}),
                              "FAKE_RESTIC_SCRIPT_DUMP=outn short"});
  auto r = f.client.VerifySampleFile(kBg, repo, "s", 1000000);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.over_limit);
  EXPECT_EQ(r.err->message(), "Datei \"big\": wiederhergestellte Groesse 5 != erwartete 5000000");
}

TEST(SampleFakeTest, ChoosesSmallestWithinTheLimit) {
  Fake f;
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=" + LsScript({{"/a", 900000}, {"/b", 700000}, {"/c", 2000000},
                                                                    {"/d", 700000}}),
                              "FAKE_RESTIC_SCRIPT_DUMP=outn " + std::string(10, 'x')});
  // /c is over the limit, /b and /d tie at 700000 and beat /a with 900000.
  auto sample = f.client.sampleFilePath(kBg, repo, "s", 1000000);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->path, "/b");  // ties keep the earlier one
  EXPECT_EQ(sample->size, 700000u);
  EXPECT_FALSE(sample->over_limit);
  // With a limit of 100 no file fits, so the smallest of all is taken and marked as over the
  // limit.
  auto over = f.client.sampleFilePath(kBg, repo, "s", 100);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->path, "/b");
  EXPECT_TRUE(over->over_limit);
}

TEST(SampleFakeTest, DumpFailureNamesTheFile) {
  Fake f;
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=" + LsScript({{"/d/\"q\".txt", 10}}),
                              "FAKE_RESTIC_SCRIPT_DUMP=err Fatal: pack broken\nexit 1"});
  auto r = f.client.VerifySampleFile(kBg, repo, "s", 100);
  ASSERT_TRUE(r.err);
  // The name is quoted and escaped in the message, and restic's own error text follows the exit
  // status.
  EXPECT_EQ(r.err->message(),
            "Datei \"\\\"q\\\".txt\" nicht wiederherstellbar: restic dump: exit status 1: Fatal: pack broken");
}

TEST(SampleFakeTest, ListingErrorIsReturned) {
  Fake f;
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=err Fatal: repository broken\nexit 1"});
  auto r = f.client.VerifySampleFile(kBg, repo, "s", 100);
  ASSERT_TRUE(r.err);
  ASSERT_NE(r.err->As<CmdError>(), nullptr);
  EXPECT_EQ(r.err->As<CmdError>()->Stderr, "Fatal: repository broken");
}

TEST(SampleFakeTest, CallerCancellationIsAnError) {
  Fake f;
  // The file is over the limit of 1000, a case where the client ends the dump itself. The caller's
  // deadline must not pass for such an early stop.
  Repo repo = f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=" + LsScript({{"/a", 5000000}}), "FAKE_RESTIC_SCRIPT_DUMP=hang"});
  auto [ctx, cancel] = WithTimeout(kBg, 500ms);
  ScopedCancel guard(cancel);
  auto r = f.client.VerifySampleFile(ctx, repo, "s", 1000);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrDeadlineExceeded)) << r.err->message();

  // The same while the listing hangs, before any file has been chosen.
  auto [ctx2, cancel2] = WithTimeout(kBg, 300ms);
  ScopedCancel guard2(cancel2);
  auto listing = f.client.sampleFilePath(ctx2, f.RepoWith("", {"FAKE_RESTIC_SCRIPT_LS=hang"}), "s", 1000);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().Is(ErrDeadlineExceeded));
}

TEST(DumpFakeTest, CountStopsAtTheLimit) {
  // A restic that acts on SIGTERM at once, and one that writes on for a
  // while first: both must end through their SIGTERM handling.
  for (const char* reaction : {"", "termlater\n"}) {
    SCOPED_TRACE(*reaction == '\0' ? "reacts at once" : "reacts later");
    Fake f;
    std::string marker = f.dir / "sigterm";
    // The script offers 4000000 bytes and then hangs, so the call returns only if the client ends
    // the process. On SIGTERM termmarker creates the marker file.
    Repo repo = f.RepoWith(
        "", {"FAKE_RESTIC_SCRIPT_DUMP=termmarker " + marker + "\n" + reaction + "outlong 4000000\nhang"});
    auto r = f.client.dumpCount(kBg, repo, "s", "/f", 1000000, true);
    // Stopping restic at the limit is the client's own doing and must not be reported as a
    // failure.
    EXPECT_FALSE(r.err) << r.err->message();
    EXPECT_GE(r.count, 1000000u);
    EXPECT_LE(r.count, 1000000u + 262144u);
    EXPECT_TRUE(sys::PathExists(marker)) << "the early stop must end restic with SIGTERM";
  }
}

TEST(DumpFakeTest, DumpToReportsAFailingWriter) {
  class FullDisk : public Writer {
   public:
    Result<void> Write(std::string_view) override { return Unexpected(Error("write /mnt/target: no space left on device")); }
  } full;
  Fake f;
  // After its output the fake hangs, so DumpTo has to end it once the writer has failed, and then
  // report the writer's error.
  auto r = f.client.DumpTo(kBg, f.RepoWith("", {"FAKE_RESTIC_SCRIPT_DUMP=outlong 3000000\nhang"}), "s", "/f", full);
  ASSERT_FALSE(r);
  // The text ends in ": " because the fake wrote nothing to stderr.
  EXPECT_EQ(r.error().message(), "restic dump: write /mnt/target: no space left on device: ");
}

TEST(DumpFakeTest, DumpToCancelled) {
  Fake f;
  auto [ctx, cancel] = WithTimeout(kBg, 300ms);
  ScopedCancel guard(cancel);
  StringWriter out;
  // One line arrives before the hang: output already delivered does not turn the expired deadline
  // into a success.
  auto r = f.client.DumpTo(ctx, f.RepoWith("", {"FAKE_RESTIC_SCRIPT_DUMP=out partial\nhang"}), "s", "/f", out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
}

TEST(CatBytesFakeTest, ErrorTextAndOptionsOrder) {
  Fake f;
  Repo repo = f.RepoWith("err Fatal: blob not found\nexit 1");
  repo.Options = {"-o", "s3.region=eu"};
  auto r = f.client.catBytes(kBg, repo, {"cat", "blob", "abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restic [cat blob abc]: exit status 1: Fatal: blob not found");
  // The repository's options stand between --no-lock and the command, where restic takes them as
  // global options.
  EXPECT_THAT(f.LastRun().args, ::testing::ElementsAre("--no-lock", "-o", "s3.region=eu", "cat", "blob", "abc"));
  // The password travels in the environment, exactly once, and not among the arguments.
  EXPECT_THAT(f.LastRun().EnvValues("RESTIC_PASSWORD"), ::testing::ElementsAre("s3cret-pw"));
}

}  // namespace
}  // namespace corvid::restic
