// The command layer against fake-restic: argument lists (with "--" before
// every value that comes from data), result rules and output decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "restic/client.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/restic_support.h"

namespace corvid::restic {
namespace {

using testkit::Fake;
using ::testing::ElementsAre;

using testkit::kBg;

// The command part of a recorded run (after the global flags).
std::vector<std::string> CommandArgs(const testkit::FakeResticRun& run) {
  std::vector<std::string> out;
  size_t i = 0;
  // Flags are dropped only while they lead the list, and "--retry-lock" is matched as a prefix
  // because its value hangs on the same argument. {"--json", "--no-lock", "backup", "--", "/x"}
  // gives {"backup", "--", "/x"}. Scanning stops at the first other argument, so a "--json" after
  // the command name would still show up in a test.
  while (i < run.args.size() && run.args[i].rfind("--", 0) == 0 && run.args[i] != "--" &&
         (run.args[i] == "--json" || run.args[i].rfind("--retry-lock", 0) == 0 || run.args[i] == "--no-lock")) {
    ++i;
  }
  // Iterator offsets are signed, hence the cast. With nothing but global flags, i equals the size
  // and the result is empty.
  out.assign(run.args.begin() + static_cast<std::ptrdiff_t>(i), run.args.end());
  return out;
}

// One script line without a newline at its end, so tests that add further steps start them with
// "\n".
const std::string kSummary = R"(out {"message_type":"summary","snapshot_id":"5e1f","files_new":2,"data_added":100})";

// Tags come out before excludes although the options are filled the other way round: the expected
// order is the client's own. Paths stand last, behind "--".
TEST(CommandsTest, BackupArguments) {
  Fake f;
  auto r = f.client.Backup(kBg, f.RepoWith(kSummary), {.Paths = {"/etc", "/home"}, .Excludes = {"*.tmp"}, .Tags = {"item:42"}});
  ASSERT_FALSE(r.err) << r.err->message();
  // Guards the dereferences below; without it a missing summary would be undefined behaviour
  // instead of a failed test.
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->SnapshotID, "5e1f");
  EXPECT_EQ(r.summary->FilesNew, 2u);
  EXPECT_THAT(CommandArgs(f.LastRun()),
              ElementsAre("backup", "--tag", "item:42", "--exclude", "*.tmp", "--", "/etc", "/home"));

  // A list option is repeated once per element ("--exclude a --exclude b"), not joined, and the
  // boolean options add their flags only when set.
  r = f.client.Backup(kBg, f.RepoWith(kSummary), {.Paths = {"/srv"}, .Excludes = {"a", "b"}, .Tags = {"item:1"}, .UseFsSnapshot = true, .Force = true, .NoCompression = true});
  ASSERT_FALSE(r.err);
  EXPECT_THAT(CommandArgs(f.LastRun()),
              ElementsAre("backup", "--tag", "item:1", "--exclude", "a", "--exclude", "b", "--use-fs-snapshot",
                          "--force", "--compression", "off", "--", "/srv"));
}

// The value looks like a restic option that runs a command. Behind "--" it can only be read as a
// positional argument, and its space does not split it. The call results are ignored because only
// the recorded arguments matter here.
TEST(CommandsTest, HostileValuesStayPositional) {
  Fake f;
  const std::string evil = "--password-command=touch /tmp/x";
  (void)f.client.Backup(kBg, f.RepoWith(kSummary), {.Paths = {evil}});
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("backup", "--", evil));
  (void)f.client.Ls(kBg, f.RepoWith(""), evil, "-rf");
  // Ls puts a "/" before a folder that lacks one, so "-rf" arrives as "/-rf".
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("ls", "--", evil, "/-rf"));
  (void)f.client.Restore(kBg, f.RepoWith(""), evil, "/restore", {"/etc"}, "", nullptr);
  // The include path is the value of its own flag and so precedes "--"; only the snapshot ID
  // follows it.
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("restore", "--target", "/restore", "--include", "/etc", "--", evil));
  (void)f.client.ForgetIDs(kBg, f.RepoWith(""), {"abc", evil});
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("forget", "--", "abc", evil));
  (void)f.client.CatBlob(kBg, f.RepoWith(""), evil);
  // The raw list is compared, since CommandArgs would strip the very "--no-lock" that is being
  // checked. It also shows that neither "--json" nor "--retry-lock" is passed on this route.
  EXPECT_THAT(f.LastRun().args, ElementsAre("--no-lock", "cat", "blob", "--", evil));
  StringWriter sink;
  (void)f.client.DumpTo(kBg, f.RepoWith(""), evil, "/etc/passwd", sink);
  // Both the snapshot ID and the path are positional for a dump, in this order.
  EXPECT_THAT(f.LastRun().args, ElementsAre("--no-lock", "dump", "--", evil, "/etc/passwd"));
}

// Exit code 3 together with a summary means a snapshot exists but is incomplete, so the caller
// gets both the summary and an error.
TEST(CommandsTest, BackupExitThreeWithSummaryIsWarnings) {
  Fake f;
  auto r = f.client.Backup(kBg, f.RepoWith(kSummary + "\nerr open /x: permission denied\nexit 3"), {.Paths = {"/x"}});
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->SnapshotID, "5e1f");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->SameAs(ErrWarnings));  // the sentinel itself, not the CmdError
  // The whole text is compared: restic's "permission denied" from standard error is not part of
  // it.
  EXPECT_EQ(r.err->message(), "backup finished with warnings: some files could not be read");
}

// Without a summary there is no snapshot to report, so the CmdError itself comes back. It still
// matches ErrWarnings through Is, which means a caller that tests only with Is cannot tell this
// case from the one with a summary; it has to look at the summary too.
TEST(CommandsTest, BackupExitThreeWithoutSummaryIsTheCmdError) {
  Fake f;
  auto r = f.client.Backup(kBg, f.RepoWith("exit 3"), {.Paths = {"/x"}});
  EXPECT_FALSE(r.summary);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->As<CmdError>(), nullptr);
  EXPECT_TRUE(r.err->Is(ErrWarnings));
  // Other failures give no summary even when one was printed.
  r = f.client.Backup(kBg, f.RepoWith(kSummary + "\nexit 1"), {.Paths = {"/x"}});
  // A summary printed before exit code 1 is dropped, so its snapshot ID cannot be taken for that
  // of a good backup.
  EXPECT_FALSE(r.summary);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->As<CmdError>()->ExitCode, 1);
}

// With input from a stream there are no paths and no "--"; the file name travels as the value of
// "--stdin-filename".
TEST(CommandsTest, BackupStdinArgumentsAndInput) {
  Fake f;
  StringReader input("dump contents\n");
  // The script's stdin step names this file, and the input restic received is read back from it.
  std::string got = f.dir / "stdin.txt";
  auto r = f.client.BackupStdin(kBg, f.RepoWith("stdin " + got + "\n" + kSummary), {.FileName = "db/app.sql", .Tags = {"item:7", "db"}, .NoCompression = true}, input);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("backup", "--stdin", "--stdin-filename", "db/app.sql", "--tag",
                                                    "item:7", "--tag", "db", "--compression", "off"));
  // A file that was never written reads as "" here and fails against the expected contents.
  EXPECT_EQ(sys::ReadFile(got).value_or(""), "dump contents\n");

  // A failed run, and a later run gets no input.
  StringReader again("x");
  r = f.client.BackupStdin(kBg, f.RepoWith("exit 1"), {.FileName = "f"}, again);
  ASSERT_TRUE(r.err);
  std::string later = f.dir / "later.txt";
  ASSERT_TRUE(f.client.run(kBg, f.RepoWith("stdin " + later), {"check"}));
  // The fallback is "?" and not "", so a missing file fails the test while an existing empty one
  // passes. The "x" offered to the failed run must not turn up here.
  EXPECT_EQ(sys::ReadFile(later).value_or("?"), "");
}

// An empty tag leaves out "--tag" altogether and so lists without a filter.
TEST(CommandsTest, SnapshotsArgumentsAndEmptyList) {
  Fake f;
  auto all = f.client.Snapshots(kBg, f.RepoWith("out []"), "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("snapshots"));
  auto tagged = f.client.Snapshots(kBg, f.RepoWith("out []"), "item:9");
  ASSERT_TRUE(tagged);
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("snapshots", "--tag", "item:9"));
  // The run itself exits with 0, yet output that is not JSON must be an error: an empty list would
  // look like a repository without snapshots.
  auto broken = f.client.Snapshots(kBg, f.RepoWith("out no json"), "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "restic snapshots produced no valid JSON output");
}

// Keys that Snapshot does not hold (tree, hostname, files_new) vanish on the way through, while a
// missing tags list is written as null. The time keeps its nine fraction digits and its offset.
TEST(CommandsTest, SnapshotRoundTripKeepsResticKeys) {
  std::string in =
      R"({"time":"2024-05-01T10:00:00.123456789+02:00","tree":"t","paths":["/etc"],"hostname":"h",)"
      R"("summary":{"files_new":1,"total_files_processed":3,"total_bytes_processed":30,"data_added":7},"id":"abc","short_id":"ab"})";
  Snapshot s;
  ASSERT_TRUE(DecodeJson(in, s));
  EXPECT_EQ(EncodeJson(s),
            R"({"id":"abc","short_id":"ab","time":"2024-05-01T10:00:00.123456789+02:00","paths":["/etc"],"tags":null,)"
            R"("summary":{"total_files_processed":3,"total_bytes_processed":30,"data_added":7}})");
  // An unset summary is left out, but an empty short_id is still written as "". In the time,
  // 500000000 ns shrinks to ".5" and -5 * 3600 seconds becomes "-05:00".
  Snapshot bare;
  bare.ID = "x";
  bare.Time = Time::DateFixed(2024, 1, 2, 3, 4, 5, 500000000, -5 * 3600);
  EXPECT_EQ(EncodeJson(bare), R"({"id":"x","short_id":"","time":"2024-01-02T03:04:05.5-05:00","paths":null,"tags":null})");
}

// Only direct children of the requested folder are returned. For /home/user that leaves a.txt and
// b: the folder itself has the parent /home, "deep" has /home/user/sub, and the line with an empty
// path is skipped.
TEST(CommandsTest, LsMatchesTheParentFolder) {
  Fake f;
  std::string script =
      R"(out {"message_type":"snapshot","id":"s","paths":["/home"],"struct_type":"snapshot"})"
      "\n"
      R"(out {"name":"user","type":"dir","path":"/home/user","mtime":"2024-05-01T10:00:00Z","message_type":"node"})"
      "\n"
      R"(out {"name":"a.txt","type":"file","path":"/home/user/a.txt","size":6,"mtime":"2024-05-01T10:00:00+02:00","message_type":"node"})"
      "\n"
      R"(out {"name":"deep","type":"file","path":"/home/user/sub/deep","size":1,"message_type":"node"})"
      "\n"
      R"(out {"name":"nopath","type":"file","path":"","message_type":"node"})"
      "\n"
      R"(out {"name":"b","type":"dir","path":"/home/user/b","message_type":"node"})";
  // The folder is normalised before use: "home/user/" gains the leading slash and loses the
  // trailing one.
  auto r = f.client.Ls(kBg, f.RepoWith(script), "s", "home/user/");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("ls", "--", "s", "/home/user"));
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[0].Name, "a.txt");
  EXPECT_EQ(r.nodes[0].Size, 6u);
  // The offset from the listing is kept, not converted to UTC.
  EXPECT_EQ(r.nodes[0].Mtime.FormatRFC3339(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(r.nodes[1].Path, "/home/user/b");

  // An empty folder means "/". The same script then yields nothing, as none of its nodes has "/"
  // as its parent.
  auto top = f.client.Ls(kBg, f.RepoWith(script), "s", "");
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("ls", "--", "s", "/"));
  EXPECT_TRUE(top.nodes.empty());
  // The counterpart: /home does lie directly under "/", so it is returned.
  auto top2 = f.client.Ls(
      kBg, f.RepoWith(R"(out {"name":"home","type":"dir","path":"/home","message_type":"node"})"), "s", "/");
  ASSERT_EQ(top2.nodes.size(), 1u);
  EXPECT_EQ(top2.nodes[0].Name, "home");
}

// Nodes and error can be set together, so a caller must check err before treating the list as
// complete.
TEST(CommandsTest, LsReturnsNodesReadBeforeAFailure) {
  Fake f;
  auto r = f.client.Ls(kBg,
                       f.RepoWith(R"(out {"name":"a","type":"file","path":"/a","size":1,"message_type":"node"})"
                                  "\nerr Fatal: broken pack\nexit 1"),
                       "s", "");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->As<CmdError>()->ExitCode, 1);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].Path, "/a");
}

// restic's output as Find sees it: only "node" lines with a path count,
// and only the entry's own name is compared.
TEST(CommandsTest, FindMatchesOwnNamesOfNodeLines) {
  Fake f;
  std::string script =
      R"(out {"message_type":"snapshot","id":"s","paths":["/docs"]})"
      "\n"
      R"(out {"name":"Docs","type":"dir","path":"/srv/Docs","message_type":"node"})"
      "\n"
      R"(out {"name":"inside.txt","type":"file","path":"/srv/Docs/inside.txt","size":3,"message_type":"node"})"
      "\n"
      R"(out {"name":"docs-2024.pdf","type":"file","path":"/srv/x/DOCS-2024.pdf/","message_type":"node"})"
      "\n"
      R"(out {"name":"docs","type":"file","path":"","message_type":"node"})"
      "\n"
      R"(out {"name":"docs","type":"file","path":"/docs","message_type":"nodes"})"
      "\n"
      R"(out {"name":"docs","path":"/docs"})"
      "\n"
      R"(out not json docs)"
      "\n"
      R"(out {"name":"esc","type":"file","path":"/srv/\u0044ocs.md","message_type":"node"})"
      "\n"
      R"(out {"name":"Ärger","type":"file","path":"/srv/ÄRGER-Docs.txt","message_type":"node"})";
  // The query is trimmed and lowered to "docs", and a limit of 0 selects the default limit. The
  // snapshot ID "-s" would be an option if it stood before "--".
  auto r = f.client.Find(kBg, f.RepoWith(script), "-s", 0, "  dOcS\t");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("ls", "--", "-s"));
  std::vector<std::string> paths;
  for (const auto& n : r.nodes) paths.push_back(n.Path);
  EXPECT_THAT(paths, ElementsAre("/srv/Docs", "/srv/x/DOCS-2024.pdf/", "/srv/Docs.md", "/srv/ÄRGER-Docs.txt"));

  // A query with non-ASCII letters switches off the raw-line shortcut, so each line is decoded
  // until the limit is reached. Ä (0xC4) is lowered to ä (0xC4 + 32 = 0xE4) on the path's side,
  // which gives "ärger-docs.txt".
  auto umlaut = f.client.Find(kBg, f.RepoWith(script), "s", 0, "ärger");
  ASSERT_EQ(umlaut.nodes.size(), 1u);
  EXPECT_EQ(umlaut.nodes[0].Name, "Ärger");

  // At most the limit, in listing order; restic still runs to its end.
  auto one = f.client.Find(kBg, f.RepoWith(script + "\ntouch " + f.dir.Join("ran-to-end")), "s", 1, "docs");
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(one.nodes[0].Path, "/srv/Docs");
  // The touch step stands after the whole listing, so the file exists only if reaching the limit
  // did not stop the run.
  EXPECT_TRUE(sys::PathExists(f.dir.Join("ran-to-end")));

  // A blank query starts no restic.
  const size_t runs = f.Runs().size();
  auto blank = f.client.Find(kBg, f.RepoWith("exit 1"), "s", 0, " \t\n");
  EXPECT_FALSE(blank.err);
  EXPECT_TRUE(blank.nodes.empty());
  // The script would exit with 1, so the missing error and the unchanged run count both show that
  // nothing was started.
  EXPECT_EQ(f.Runs().size(), runs);

  // A failed run gives the error with the hits before it.
  auto failed = f.client.Find(kBg, f.RepoWith(script + "\nerr Fatal: no matching ID found\nexit 1"), "s", 0, "docs");
  ASSERT_TRUE(failed.err);
  // The four hits are the same as in the successful run, as the failure follows the last line of
  // the listing.
  EXPECT_EQ(failed.nodes.size(), 4u);
}

// The arguments must equal those of Forget apart from "--dry-run"; otherwise the preview could
// list other snapshots than the real run removes.
TEST(CommandsTest, ForgetPreviewIsADryRunOfTheSameForget) {
  Fake f;
  KeepPolicy none;
  auto refused = f.client.ForgetPreview(kBg, f.RepoWith(""), "item:1", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to forget without any --keep policy");
  // The refusal comes before any process is started.
  EXPECT_TRUE(f.Runs().empty());

  KeepPolicy p;
  p.KeepLast = 3;
  p.KeepMonthly = 2;
  auto groups = f.client.ForgetPreview(
      kBg, f.RepoWith(R"(out [{"tags":["a"],"keep":[{"id":"1"}],"remove":[{"id":"2"},{"id":"3"}],"reasons":[]}])"),
      "item:1", p);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Remove.size(), 2u);
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("forget", "--dry-run", "--tag", "item:1", "--group-by", "tags",
                                                    "--keep-last", "3", "--keep-monthly", "2"));
  // restic prints nothing for a tag without snapshots.
  auto empty = f.client.ForgetPreview(kBg, f.RepoWith(""), "item:1", p);
  // Empty output counts as an empty list here, unlike malformed JSON.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// One "--include" is given per path, and the snapshot ID follows "--".
TEST(CommandsTest, RestoreArguments) {
  Fake f;
  std::string sum = R"(out {"message_type":"summary","total_files":2,"files_restored":2,"bytes_restored":9})";
  auto r = f.client.Restore(kBg, f.RepoWith(sum), "abc", "/tmp/t", {"/etc/hosts", "/etc/passwd"}, "always", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FilesRestored, 2u);
  EXPECT_EQ(r->BytesRestored, 9u);
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("restore", "--target", "/tmp/t", "--include", "/etc/hosts",
                                                    "--include", "/etc/passwd", "--overwrite", "always", "--", "abc"));
  // No paths and an empty overwrite mode drop their flags entirely, rather than passing empty
  // values.
  ASSERT_TRUE(f.client.Restore(kBg, f.RepoWith(sum), "abc", "/tmp/t", {}, "", nullptr));
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("restore", "--target", "/tmp/t", "--", "abc"));
}

TEST(CommandsTest, ForgetPolicyAndResults) {
  Fake f;
  KeepPolicy none;
  auto r = f.client.Forget(kBg, f.RepoWith(""), "item:1", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to forget without any --keep policy");
  // Negative counts keep nothing, so a policy made up of them is refused just like one of zeros.
  KeepPolicy negative{-1, -1, -1, -1, -1, -1};
  EXPECT_FALSE(f.client.Forget(kBg, f.RepoWith(""), "item:1", negative));
  EXPECT_TRUE(f.Runs().empty());

  KeepPolicy p;
  p.KeepLast = 7;
  p.KeepDaily = 14;
  std::string out =
      R"(out [{"tags":["item:1"],"host":"","paths":null,"keep":[{"id":"k1","short_id":"k","time":"2024-05-01T10:00:00Z"}],)"
      R"("remove":[{"id":"r1","short_id":"r","time":"2024-04-01T10:00:00Z"}],"reasons":[]}])";
  auto groups = f.client.Forget(kBg, f.RepoWith(out), "item:1", p);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("forget", "--tag", "item:1", "--group-by", "tags", "--keep-last",
                                                    "7", "--keep-daily", "14"));
  ASSERT_EQ(groups->size(), 1u);
  // at() throws on an empty list, which fails the test instead of reading out of bounds.
  EXPECT_EQ((*groups)[0].Keep.at(0).ID, "k1");
  EXPECT_EQ((*groups)[0].Remove.at(0).ID, "r1");

  // No snapshot carries the tag: restic prints nothing and exits 0.
  auto empty = f.client.Forget(kBg, f.RepoWith(""), "item:2", p);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST(CommandsTest, KeepPolicyArgs) {
  // Six distinct values tie each field to its flag, so two swapped fields would show up.
  KeepPolicy p{1, 2, 3, 4, 5, 6};
  EXPECT_THAT(KeepArgs(p), ElementsAre("--keep-last", "1", "--keep-hourly", "2", "--keep-daily", "3", "--keep-weekly",
                                    "4", "--keep-monthly", "5", "--keep-yearly", "6"));
  // Zero and negative counts add no flag: of the six only the fourth, 2, is left.
  KeepPolicy q{0, -3, 0, 2, 0, 0};
  EXPECT_THAT(KeepArgs(q), ElementsAre("--keep-weekly", "2"));
}

TEST(CommandsTest, ForgetIDsWithoutIdsStartsNothing) {
  Fake f;
  // The script would fail if it ran, so success together with an empty run list proves the early
  // return.
  EXPECT_TRUE(f.client.ForgetIDs(kBg, f.RepoWith("exit 1"), {}));
  EXPECT_TRUE(f.Runs().empty());
}

TEST(CommandsTest, CheckArguments) {
  Fake f;
  ASSERT_TRUE(f.client.Check(kBg, f.RepoWith(""), ""));
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("check"));
  ASSERT_TRUE(f.client.Check(kBg, f.RepoWith(""), "1/20"));
  // The subset is joined to its flag with "=", as a single argument; an empty subset gives a plain
  // check.
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("check", "--read-data-subset=1/20"));
}

// A total_file_count missing from the output stays 0 and is still written when encoding, whereas
// total_uncompressed_size is not carried over.
TEST(CommandsTest, StatsWithoutFileCount) {
  Fake f;
  auto s = f.client.Stats(kBg, f.RepoWith(R"(out {"total_size":2167,"total_uncompressed_size":3493,"snapshots_count":2})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("stats", "--mode", "raw-data"));
  EXPECT_EQ(s->TotalSize, 2167u);
  EXPECT_EQ(s->TotalFileCount, 0u);
  EXPECT_EQ(s->SnapshotsCount, 2u);
  EXPECT_EQ(EncodeJson(*s), R"({"total_size":2167,"total_file_count":0,"snapshots_count":2})");
}

TEST(CommandsTest, InitUnlockPruneArguments) {
  Fake f;
  ASSERT_TRUE(f.client.Init(kBg, f.RepoWith("")));
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("init"));
  ASSERT_TRUE(f.client.Unlock(kBg, f.RepoWith("")));
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("unlock"));
  ASSERT_TRUE(f.client.Prune(kBg, f.RepoWith("")));
  EXPECT_THAT(CommandArgs(f.LastRun()), ElementsAre("prune"));
}

TEST(NewClientTest, UsesOverrideVariableAndChecksVersion) {
  // The configured path passed below is empty, so the binary comes from this variable.
  testkit::ScopedEnv env(kOverrideEnv, FAKE_RESTIC_PATH);
  auto c = NewClient("", "/var/cache/corvid");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Bin, FAKE_RESTIC_PATH);
  EXPECT_EQ(c->CacheDir, "/var/cache/corvid");
  EXPECT_EQ(c->RateLimitKB, 0);
  EXPECT_EQ(c->LogWriter, nullptr);

  // A program that reports a version too old (a new file: its version is
  // asked afresh).
  testkit::TempDir tmp;
  auto bytes = sys::ReadFile(FAKE_RESTIC_PATH);
  ASSERT_TRUE(bytes);
  // Mode 0755 is needed because NewClient has to execute the copy to learn its version.
  ASSERT_TRUE(sys::WriteFile(tmp / "restic", *bytes, 0755));
  testkit::ScopedEnv other(kOverrideEnv, tmp / "restic");
  // Must be set before NewClient runs the program. Only "0.16.4" is taken from the line into the
  // error text, and it falls below the minimum of 0.17.0.
  testkit::ScopedEnv old("FAKE_RESTIC_VERSION", "restic 0.16.4 compiled with go1.21.6 on linux/amd64");
  auto too_old = NewClient("", "");
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().message(), "restic 0.16.4 is too old, need >= 0.17.0");
}

// A configured path that does not exist is an error in its own right, with the system's reason
// attached; no other restic is used in its place.
TEST(NewClientTest, LookupErrorStands) {
  auto c = NewClient("/nonexistent/restic", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "configured restic binary /nonexistent/restic: stat /nonexistent/restic: No such file or directory");
}

}  // namespace
}  // namespace corvid::restic
