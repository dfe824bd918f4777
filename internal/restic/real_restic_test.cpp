// The driver against the real restic program in temporary repositories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/files.h"
#include "sys/process.h"
#include "restic/client.h"
#include "testing/background.h"
#include "testing/cancel_when.h"
#include "testing/restic_support.h"
#include "testing/noise.h"

namespace corvid::restic {
namespace {

using namespace std::chrono_literals;
using testkit::RealRepoTest;
using testkit::WriteFileOrFail;
using ::testing::HasSubstr;
using testkit::Noise;

using testkit::kBg;

// Fixture with a small data folder and a backup that leaves out *.tmp. Tests that count files or
// compare names rely on both together: of the four files made, three reach the snapshot.
class ResticRepoTest : public RealRepoTest {
 protected:
  // data/a.txt, data/sub/b.txt, data/big.bin (2 MiB), data/skip.tmp
  std::string MakeData() {
    std::string data = dir_ / "data";
    WriteFileOrFail(data + "/a.txt", "hello\n");
    WriteFileOrFail(data + "/sub/b.txt", "bee\n");
    // Noise keeps restic from shrinking the file much: BackupListBrowse expects more than 2 MiB of
    // added data and the statistics more than 2 MiB stored.
    WriteFileOrFail(data + "/big.bin", Noise(2 << 20, 1));
    WriteFileOrFail(data + "/skip.tmp", "excluded\n");
    return data;
  }

  BackupResult BackupData(const std::string& data, const std::string& tag) {
    // Returns the whole result unchecked; callers look at err before they use the summary.
    return client_.Backup(kBg, repo_, {.Paths = {data}, .Excludes = {"*.tmp"}, .Tags = {tag}});
  }

  std::vector<std::string> Names(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.Name);
    return out;
  }
};

// The tests' repositories get a key that restic opens without its calibrated
// half second of scrypt (testing/restic_key.h): it must be a key restic takes
// as its own, for the right password only.
TEST_F(ResticRepoTest, AQuickKeyIsOneResticTakesForTheRightPasswordOnly) {
  std::vector<std::string> keys;
  // The location of these repositories is a plain local folder, so its key files can be read
  // directly.
  for (const auto& e : std::filesystem::directory_iterator(repo_.Location + "/keys")) keys.push_back(e.path());
  ASSERT_EQ(keys.size(), 1u);
  auto text = sys::ReadFile(keys[0]);
  ASSERT_TRUE(text);
  // N is the scrypt cost written in the key file; the low value shows that the quick key has
  // replaced the calibrated one.
  EXPECT_THAT(*text, HasSubstr("\"N\":1024"));

  auto r = BackupData(MakeData(), "quick");
  ASSERT_FALSE(r.err) << r.err->message();
  auto snaps = client_.Snapshots(kBg, repo_, "quick");
  ASSERT_TRUE(snaps) << snaps.error().message();
  EXPECT_EQ(snaps->size(), 1u);

  // A copy, so that repo_ keeps the right password.
  restic::Repo wrong = repo_;
  wrong.Password = "wrong horse battery";
  auto refused = client_.Snapshots(kBg, wrong, "quick");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("wrong password"));
  // Replacing the key needs a password that opens the old one. The refusal must also leave the key
  // file as it was, which the last comparison checks.
  auto kept = testkit::UseQuickResticKey(repo_.Location, wrong.Password.str());
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message(), HasSubstr("the password does not open it"));
  EXPECT_EQ(sys::ReadFile(keys[0]).value_or(""), *text);
}

TEST_F(ResticRepoTest, BackupListBrowse) {
  std::string data = MakeData();
  std::vector<StatusEvent> statuses;
  std::vector<std::string> errors;
  // Both callbacks append to local vectors. The error list has to stay empty, while the status
  // list needs at least one entry.
  auto r = client_.Backup(kBg, repo_, {.Paths = {data}, .Excludes = {"*.tmp"}, .Tags = {"item:0f6c4f0e-1111-4222-8333-444455556666"}, .OnStatus = [&](const StatusEvent& ev) { statuses.push_back(ev); }, .OnError = [&](const std::string& m, const std::string&, const std::string&) { errors.push_back(m); }});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->SnapshotID.size(), 64u);
  // a.txt, sub/b.txt and big.bin; skip.tmp is excluded.
  EXPECT_EQ(r.summary->FilesNew, 3u);
  EXPECT_EQ(r.summary->TotalFilesProcessed, 3u);
  EXPECT_GT(r.summary->DataAdded, 2u << 20);
  EXPECT_GT(r.summary->TotalDuration, 0.0);
  EXPECT_TRUE(errors.empty());
  ASSERT_FALSE(statuses.empty()) << "restic sent no status message";
  EXPECT_THAT(raw_.str(), HasSubstr("\"message_type\":\"summary\""));

  auto snaps = client_.Snapshots(kBg, repo_, "item:0f6c4f0e-1111-4222-8333-444455556666");
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->size(), 1u);
  const Snapshot& s = (*snaps)[0];
  EXPECT_EQ(s.ID, r.summary->SnapshotID);
  EXPECT_EQ(s.ShortID, s.ID.substr(0, 8));
  ASSERT_EQ(s.Tags.size(), 1u);
  EXPECT_EQ(s.Tags[0], "item:0f6c4f0e-1111-4222-8333-444455556666");
  EXPECT_THAT(s.Paths, ::testing::ElementsAre(data));
  ASSERT_TRUE(s.Summary);
  EXPECT_EQ(s.Summary->TotalFilesProcessed, 3u);
  EXPECT_FALSE(s.Time.IsZero());
  // A tag that no snapshot has gives an empty list, not an error.
  auto other = client_.Snapshots(kBg, repo_, "item:other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // Top level: the first element of the data path only.
  auto top = client_.Ls(kBg, repo_, s.ID, "");
  ASSERT_FALSE(top.err) << top.err->message();
  ASSERT_EQ(top.nodes.size(), 1u);
  // Cuts out the first path element: for "/tmp/x/data" the next slash is at 4, so substr(1, 3)
  // gives "tmp" and the expected path is "/tmp".
  EXPECT_EQ(top.nodes[0].Path, "/" + data.substr(1, data.find('/', 1) - 1));
  EXPECT_EQ(top.nodes[0].Type, "dir");

  // Asks with the short id this time; an absolute folder path lists the direct children, so b.txt
  // does not show up beside sub.
  auto folder = client_.Ls(kBg, repo_, s.ShortID, data);
  ASSERT_FALSE(folder.err) << folder.err->message();
  EXPECT_THAT(Names(folder.nodes), ::testing::UnorderedElementsAre("a.txt", "big.bin", "sub"));
  for (const auto& n : folder.nodes) {
    if (n.Name == "big.bin") {
      EXPECT_EQ(n.Size, 2u << 20);
    }
  }

  // A subfolder given relative and with a trailing slash.
  auto sub = client_.Ls(kBg, repo_, s.ID, data.substr(1) + "/sub/");
  ASSERT_FALSE(sub.err) << sub.err->message();
  ASSERT_EQ(sub.nodes.size(), 1u);
  EXPECT_EQ(sub.nodes[0].Name, "b.txt");
  EXPECT_EQ(sub.nodes[0].Path, data + "/sub/b.txt");
  EXPECT_EQ(sub.nodes[0].Size, 4u);
}

TEST_F(ResticRepoTest, RestoreReportsProgress) {
  // restic reports restored files when a whole pack has been read: small
  // packs, read one at a time at 8 MiB/s, make the restore take a second or
  // so with counts that grow on the way (and show that the repository
  // options and the download limit reach restic).
  std::string data = dir_ / "data";
  // Seeds 10 to 21 give each file its own content. Equal files would be stored once, leaving too
  // little to read for a slow restore.
  for (int i = 0; i < 12; ++i) WriteFileOrFail(data + "/f" + std::to_string(i), Noise(1 << 20, 10 + i));
  // Has to be set before the backup, since that is when the packs are written.
  repo_.Env.push_back("RESTIC_PACK_SIZE=4");
  auto b = BackupData(data, "item:r");
  ASSERT_FALSE(b.err) << b.err->message();

  repo_.Options = {"-o", "local.connections=1"};
  // 8192 KiB per second is 8 MiB, so the 12 MiB of files need about one and a half seconds.
  client_.RateLimitKB = 8192;
  std::vector<StatusEvent> statuses;
  std::string target = dir_ / "restore";
  auto r = client_.Restore(kBg, repo_, b.summary->SnapshotID, target, {}, "",
                           [&](const StatusEvent& ev) { statuses.push_back(ev); });
  // Reset before the assertions, so the second restore below runs without the limit.
  client_.RateLimitKB = 0;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(r->FilesRestored, 12u);  // restic counts the folders too
  EXPECT_EQ(r->BytesRestored, 12u << 20);
  // f3 was written with seed 10 + 3. The restored tree repeats the full source path below the
  // target.
  EXPECT_EQ(sys::ReadFile(target + data + "/f3").value_or(""), Noise(1 << 20, 13));
  ASSERT_FALSE(statuses.empty()) << "restic sent no status message";
  bool progressed = false;
  // One message with both counts above zero is enough; those sent before the first pack was read
  // may still show zero.
  for (const auto& ev : statuses) progressed = progressed || (ev.FilesDone > 0 && ev.BytesDone > 0);
  EXPECT_TRUE(progressed) << "status messages carried no restored counts: " << raw_.str();

  // Include patterns and overwrite mode reach restic.
  std::string target2 = dir_ / "restore2";
  auto partial = client_.Restore(kBg, repo_, b.summary->SnapshotID, target2, {data + "/f1"}, "always", nullptr);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_TRUE(sys::PathExists(target2 + data + "/f1"));
  // f2 is in the snapshot, so its absence shows that the include pattern was applied.
  EXPECT_FALSE(sys::PathExists(target2 + data + "/f2"));
}

TEST_F(ResticRepoTest, BackupFromStandardInputAndDump) {
  std::string payload = Noise(300 << 10, 7);
  StringReader in(payload);
  auto r = client_.BackupStdin(kBg, repo_, {.FileName = "db.sql", .Tags = {"item:db"}}, in);
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->TotalBytesProcessed, payload.size());

  auto snaps = client_.Snapshots(kBg, repo_, "item:db");
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  // Data from standard input has no source folder: the file name becomes a path at the snapshot's
  // root.
  EXPECT_THAT((*snaps)[0].Paths, ::testing::ElementsAre("/db.sql"));

  StringWriter out;
  auto d = client_.DumpTo(kBg, repo_, r.summary->SnapshotID, "/db.sql", out);
  ASSERT_TRUE(d) << d.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of noise.
  EXPECT_TRUE(out.str() == payload);

  auto missing = client_.DumpTo(kBg, repo_, r.summary->SnapshotID, "/nope.sql", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("restic dump: exit status 1: ", 0), 0u) << missing.error().message();
}

// A producer whose reads fail after some megabytes.
class FailingReader : public Reader {
 public:
  explicit FailingReader(size_t fail_at) : fail_at_(fail_at) {}
  // Delivers exactly fail_at_ bytes, then an error on each further call, and never an end of
  // input. With fail_at_ 100 and reads of 64 it gives 64, then 36, then fails.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_at_) return Unexpected(Error("read /dev/loop7: input/output error"));
    size_t k = std::min(n, fail_at_ - pos_);
    // The position serves as seed, so successive chunks differ and do not shrink to one stored
    // copy.
    std::string chunk = Noise(k, pos_);
    std::memcpy(buf, chunk.data(), k);
    pos_ += k;
    return k;
  }

 private:
  size_t fail_at_;
  size_t pos_ = 0;
};

TEST_F(ResticRepoTest, FailingProducerLeavesNoSnapshot) {
  // Three MiB are well beyond what a pipe holds, so restic is already reading when the error
  // comes.
  FailingReader in(3 << 20);
  auto r = client_.BackupStdin(kBg, repo_, {.FileName = "sdz.img", .Tags = {"item:img"}}, in);
  ASSERT_TRUE(r.err) << "a cut-off stream was stored as a snapshot";
  // The caller gets the producer's own error, not the exit status of the restic that was stopped
  // because of it.
  EXPECT_EQ(r.err->message(), "read /dev/loop7: input/output error");
  EXPECT_FALSE(r.summary);
  // No snapshot was made, so there is nothing for the caller to forget; the listing below confirms
  // it.
  EXPECT_EQ(r.stray_snapshot, "");
  auto snaps = client_.Snapshots(kBg, repo_, "");
  ASSERT_TRUE(snaps) << snaps.error().message();
  EXPECT_TRUE(snaps->empty());
  EXPECT_TRUE(Locks().empty()) << "restic left its lock behind";
}

TEST_F(ResticRepoTest, StreamOfTheWrongLengthIsRefused) {
  // The producer ends early without an error: the expected size catches it,
  // and the caller learns which snapshot to forget.
  std::string payload = Noise(200 << 10, 3);
  StringReader in(payload);
  // The payload has 204800 bytes and 4096 more are announced, hence the 208896 in the message.
  auto r = client_.BackupStdin(kBg, repo_, {.FileName = "sdz.img", .ExpectedSize = payload.size() + 4096}, in);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "restic stored 204800 bytes of sdz.img, expected 208896");
  // Although restic itself succeeded, no summary is given, so the short snapshot cannot be taken
  // for a good one. Its id comes back in stray_snapshot instead.
  EXPECT_FALSE(r.summary);
  auto snaps = client_.Snapshots(kBg, repo_, "");
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(r.stray_snapshot, (*snaps)[0].ID);

  StringReader again(payload);
  // The same bytes with the right size pass, so it was the length alone that failed the first
  // call.
  auto ok = client_.BackupStdin(kBg, repo_, {.FileName = "sdz.img", .ExpectedSize = payload.size()}, again);
  ASSERT_FALSE(ok.err) << ok.err->message();
  EXPECT_EQ(ok.stray_snapshot, "");
}

TEST_F(ResticRepoTest, FindStopsCollectingAtTheLimit) {
  std::string data = dir_ / "many";
  // Three digits make the order by name the order by number, which the comparison of the first 200
  // results needs.
  for (int i = 0; i < 500; ++i) WriteFileOrFail(Sprintf("%s/Match-%03d.txt", data, i), "x");
  WriteFileOrFail(data + "/other.txt", "y");
  auto b = client_.Backup(kBg, repo_, {.Paths = {data}});
  ASSERT_FALSE(b.err) << b.err->message();

  // The search ignores case: "MATCH-" finds the files called Match-. Of the 500 hits the first 200
  // are kept.
  auto r = client_.Find(kBg, repo_, b.summary->SnapshotID, 0, "MATCH-");
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_EQ(r.nodes.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(r.nodes[i].Path, Sprintf("%s/Match-%03d.txt", data, i));
  EXPECT_EQ(r.nodes[0].Type, "file");
  EXPECT_EQ(r.nodes[0].Size, 1u);

  // "many" occurs in the path of each file below the folder, but the search compares names, so one
  // node comes back.
  auto folder = client_.Find(kBg, repo_, b.summary->SnapshotID, 0, "many");
  ASSERT_FALSE(folder.err);
  ASSERT_EQ(folder.nodes.size(), 1u) << "only the folder itself, not what lies inside";
  EXPECT_EQ(folder.nodes[0].Type, "dir");

  // An id that names no snapshot has to be an error and not an empty result, which would read as
  // "no match".
  auto unknown = client_.Find(kBg, repo_, "deadbeef", 0, "match");
  EXPECT_TRUE(unknown.err);
  EXPECT_TRUE(unknown.nodes.empty());
}

TEST_F(ResticRepoTest, ForgetPruneCheckStatsUnlock) {
  std::string data = MakeData();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Changes one file per round so that the two snapshots differ.
    WriteFileOrFail(data + "/changing.txt", "round " + std::to_string(i));
    auto b = BackupData(data, "item:f");
    ASSERT_FALSE(b.err) << b.err->message();
    ids.push_back(b.summary->SnapshotID);
  }
  // Carries another tag and must survive both the policy and the removal by id.
  auto other = BackupData(data, "item:keep");
  ASSERT_FALSE(other.err);

  KeepPolicy p;
  // Of the two snapshots tagged item:f the newer, ids[1], is kept and ids[0] removed. The newest
  // snapshot of all, item:keep, must not take part, or it would use up the single place.
  p.KeepLast = 1;
  auto groups = client_.Forget(kBg, repo_, "item:f", p);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_THAT((*groups)[0].Tags, ::testing::ElementsAre("item:f"));
  ASSERT_EQ((*groups)[0].Keep.size(), 1u);
  EXPECT_EQ((*groups)[0].Keep[0].ID, ids[1]);
  ASSERT_EQ((*groups)[0].Remove.size(), 1u);
  EXPECT_EQ((*groups)[0].Remove[0].ID, ids[0]);

  // A tag without snapshots is no failure: there are simply no groups.
  auto none = client_.Forget(kBg, repo_, "item:absent", p);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Removes the one the policy had kept, leaving just the item:keep snapshot for the counts below.
  ASSERT_TRUE(client_.ForgetIDs(kBg, repo_, {ids[1]}));
  auto left = client_.Snapshots(kBg, repo_, "");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, other.summary->SnapshotID);

  auto pr = client_.Prune(kBg, repo_);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_FALSE(log_.str().empty()) << "prune's text output belongs in the job log";
  auto ck = client_.Check(kBg, repo_, "1/10");
  ASSERT_TRUE(ck) << ck.error().message();

  auto st = client_.Stats(kBg, repo_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->SnapshotsCount, 1u);
  EXPECT_GT(st->TotalSize, 2u << 20);
  // The statistics are expected without a file count, so a zero here does not mean an empty
  // repository.
  EXPECT_EQ(st->TotalFileCount, 0u);
  ASSERT_TRUE(client_.Unlock(kBg, repo_));
}

TEST_F(ResticRepoTest, MissingRepositoryWrongPasswordAndInheritedPasswordSources) {
  Repo missing = repo_;
  missing.Location = dir_ / "no-such-repo";
  auto r = client_.Snapshots(kBg, missing, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRepoNotExist)) << r.error().message();
  ASSERT_NE(r.error().As<CmdError>(), nullptr);
  // restic's exit code for a repository that does not exist; a wrong password gives 12 further
  // down.
  EXPECT_EQ(r.error().As<CmdError>()->ExitCode, 10);
  // Trying again would not make the repository appear, so the error must not be classed as
  // transient.
  EXPECT_FALSE(IsTransient(r.error()));
  // The error text carries restic's message, not its JSON.
  EXPECT_THAT(r.error().As<CmdError>()->Stderr, ::testing::Not(HasSubstr("message_type")));

  Repo wrong = repo_;
  wrong.Password = "not the password";
  auto w = client_.Snapshots(kBg, wrong, "");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrWrongPassword)) << w.error().message();
  EXPECT_EQ(w.error().As<CmdError>()->ExitCode, 12);
  EXPECT_THAT(w.error().message(), ::testing::Not(HasSubstr("correct horse")));

  // Inherited ways to give restic another password are taken away.
  std::string marker = dir_ / "pwned";
  WriteFileOrFail(dir_ / "other-pw", "other\n");
  // All three are set in the test's own environment, which a child process would inherit. They
  // stay in force until the end of the test.
  testkit::ScopedEnv file("RESTIC_PASSWORD_FILE", dir_ / "other-pw");
  testkit::ScopedEnv cmd("RESTIC_PASSWORD_COMMAND", "touch " + marker);
  testkit::ScopedEnv pw("RESTIC_PASSWORD", "inherited");
  auto ok = client_.Snapshots(kBg, repo_, "");
  // Succeeds only with the password of repo_, so neither the file nor the inherited variable has
  // replaced it.
  ASSERT_TRUE(ok) << ok.error().message();
  // The command would have created the marker, so its absence shows that it did not run.
  EXPECT_FALSE(sys::PathExists(marker));
}

TEST_F(ResticRepoTest, HostileSnapshotIdStaysAnArgument) {
  std::string data = MakeData();
  ASSERT_FALSE(BackupData(data, "item:x").err);
  std::string marker = dir_ / "X";
  // Taken as a flag, this would make restic run touch and create the marker. Taken as an id, it
  // just matches nothing.
  std::string evil = "--password-command=touch " + marker;

  auto restore = client_.Restore(kBg, repo_, evil, dir_ / "t", {}, "", nullptr);
  ASSERT_FALSE(restore);
  EXPECT_NE(restore.error().As<CmdError>(), nullptr);
  // The message comes from restic's lookup of ids, which shows that the text arrived there as an
  // argument.
  EXPECT_THAT(restore.error().message(), HasSubstr("no matching ID found for prefix"));
  auto ls = client_.Ls(kBg, repo_, evil, "");
  EXPECT_TRUE(ls.err);
  // restic ignores ids that match no snapshot.
  ASSERT_TRUE(client_.ForgetIDs(kBg, repo_, {evil}));
  // The call above succeeds, so the log is the place where the unknown id shows up.
  EXPECT_THAT(log_.str(), HasSubstr("no matching ID found"));
  StringWriter sink;
  EXPECT_FALSE(client_.DumpTo(kBg, repo_, evil, "/a", sink));
  auto blob = client_.CatBlob(kBg, repo_, evil);
  ASSERT_FALSE(blob);
  EXPECT_THAT(blob.error().message(), HasSubstr("invalid length for ID"));
  // A path to back up that begins with dashes needs the same care as an id.
  auto backup = client_.Backup(kBg, repo_, {.Paths = {evil}});
  EXPECT_TRUE(backup.err);
  // Checked once at the end, covering each of the calls above.
  EXPECT_FALSE(sys::PathExists(marker)) << "a snapshot id became a restic flag";
}

TEST_F(ResticRepoTest, CancelledBackupLeavesNoLock) {
  // Standard input that trickles in until the test cancels. It never ends
  // by itself: an end of input could let restic finish the snapshot before
  // the cancel reaches it.
  class SlowReader : public Reader {
   public:
    explicit SlowReader(Context ctx) : ctx_(std::move(ctx)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // Checked before the sleep, so after the cancel the next read returns the context's error
      // and not more data.
      if (auto e = ctx_.Err()) return Unexpected(*e);
      std::this_thread::sleep_for(20ms);
      // At most 4096 bytes every 20 ms: passing the 256 KiB that the canceller waits for takes 65
      // reads, or at least 1.3 seconds.
      size_t k = std::min<size_t>(n, 4096);
      std::memset(buf, 'x', k);
      given += k;
      return k;
    }
    // Atomic because the canceller's condition looks at it while the backup is still reading.
    std::atomic<size_t> given{0};

   private:
    Context ctx_;
  };

  auto [ctx, cancel] = WithCancel(kBg);
  SlowReader in(ctx);
  // Cancel once restic holds its lock and reads its input: by then far
  // more has gone in than the pipe holds.
  testkit::CancelWhen canceller([&] { return !Locks().empty() && in.given > (256u << 10); }, cancel,
                                std::chrono::minutes(2));
  auto r = client_.BackupStdin(ctx, repo_, {.FileName = "stream.bin", .Tags = {"item:c"}}, in);
  ASSERT_TRUE(r.err);
  // The caller's cancel is reported as such, not as the exit status of the restic it ended.
  EXPECT_TRUE(r.err->SameAs(ErrCancelled)) << r.err->message();
  EXPECT_FALSE(r.summary);
  EXPECT_TRUE(Locks().empty()) << "restic left its lock behind";

  // An exclusive command right after succeeds.
  KeepPolicy p;
  p.KeepLast = 1;
  auto f = client_.Forget(kBg, repo_, "item:c", p);
  EXPECT_TRUE(f) << f.error().message();
}

TEST_F(ResticRepoTest, ExitThreeGivesSummaryWithWarnings) {
  // For other users a mode-000 file is unreadable anyway, but dropping capabilities through
  // setpriv needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the capability that reads mode-000 files";
  auto setpriv = sys::LookPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv not installed";
  // restic without the power to read every file.
  std::string wrapper = dir_ / "restic-nocap";
  // Takes the two capabilities that let root read past file modes out of the bounding set, then
  // runs the real restic with the same arguments through exec, so that signals reach restic and
  // not a shell.
  WriteFileOrFail(wrapper, "#!/bin/sh\nexec " + *setpriv + " --bounding-set=-dac_override,-dac_read_search " + bin_ +
                               " \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  // Has to be set before NewClient, which picks the program; the check of Bin below makes sure
  // that the wrapper was chosen.
  testkit::ScopedEnv env(kOverrideEnv, wrapper);
  auto c = NewClient("", dir_ / "cache");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Bin, wrapper);
  // Sends this client's output to the fixture's logs, since the last assertion reads log_.
  c->LogWriter = &log_;
  c->RawLogWriter = &raw_;

  std::string data = MakeData();
  std::string locked = data + "/locked.txt";
  WriteFileOrFail(locked, "secret\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::vector<std::string> errors;
  auto r = c->Backup(kBg, repo_,
                     {.Paths = {data},
                      .Tags = {"item:w"},
                      .OnError = [&](const std::string& m, const std::string& d, const std::string& i) {
                        // Joined as operation, item, message, which differs from the order of the
                        // callback's parameters.
                        errors.push_back(d + "|" + i + "|" + m);
                      }});
  ::chmod(locked.c_str(), 0644);
  // An incomplete backup gives both an error and a summary: the snapshot exists, but one file is
  // not in it. Callers must not drop the summary because err is set.
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->SameAs(ErrWarnings)) << r.err->message();
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->SnapshotID.size(), 64u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "archival|" + locked + "|open " + locked + ": permission denied");
  // The same failure also reaches the job log as a readable line, besides the callback.
  EXPECT_THAT(log_.str(), HasSubstr("  ! Fehler bei archival " + locked + ": open " + locked + ": permission denied"));
}

}  // namespace
}  // namespace corvid::restic
