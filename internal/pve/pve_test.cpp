// The Proxmox VE tools are played by fake-cmd: each test writes the rules
// of the tools it needs and checks the argument lists they were called with.
#include "pve/pve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "sys/process.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"
#include "testing/noise.h"
#include "testing/tempdir.h"

namespace corvid::pve {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeCmdRule;
using Args = std::vector<std::string>;

// Members are destroyed in reverse order of declaration, so the environment overrides go first,
// then the fake, and last the temporary directory they both refer to. Keep tmp_ ahead of fake_,
// and fake_ ahead of path_ and dir_.
class PveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // fake_ without checking that it holds a value.
    auto f = testkit::FakeCmd::Create(tmp_.Join("fake"));
    ASSERT_TRUE(f) << f.error().message();
    fake_.emplace(std::move(*f));
    // Only the fakes are on the search path: no real tool can answer.
    path_.emplace("PATH", fake_->bin_dir());
    dir_.emplace("FAKECMD_DIR", fake_->dir());
  }

  // Tests that go through several scenarios call this again for the same tool and rely on the new
  // rules taking effect. A failing ASSERT leaves just this helper: the calling test is marked as
  // failed but runs on.
  void Rules(std::string_view tool, const std::vector<FakeCmdRule>& rules) {
    ASSERT_TRUE(fake_->SetRules(tool, rules));
  }

  Context ctx_ = Context::Background();
  testkit::TempDir tmp_;
  std::optional<testkit::FakeCmd> fake_;
  std::optional<testkit::ScopedEnv> path_, dir_;
};

// Goes through neither tool, vzdump alone, both, and pvesh alone. The answer has to change within
// one process, so a result remembered from the first call would fail here.
TEST_F(PveTest, IsHostNeedsBothTools) {
  EXPECT_FALSE(IsHost());
  ASSERT_TRUE(fake_->Install("vzdump"));
  EXPECT_FALSE(IsHost());  // vzdump without pvesh
  ASSERT_TRUE(fake_->Install("pvesh"));
  EXPECT_TRUE(IsHost());
  ASSERT_TRUE(fake_->Uninstall("vzdump"));
  EXPECT_FALSE(IsHost());
}

// Two plain guests, a template, an entry that is no guest, and a guest with several keys missing.
// Entry 102 also carries keys that Guest does not use, one of them nested, which decoding has to
// skip over.
const char* kResources = R"([
  {"id":"qemu/100","vmid":100,"name":"web","type":"qemu","status":"running","node":"pve1","maxdisk":34359738368,"template":0},
  {"id":"lxc/101","vmid":101,"name":"dns","type":"lxc","status":"stopped","node":"pve2","maxdisk":8589934592},
  {"id":"qemu/9000","vmid":9000,"name":"tpl","type":"qemu","status":"stopped","node":"pve1","template":1},
  {"id":"storage/pve1/local","type":"storage","node":"pve1"},
  {"id":"qemu/102","vmid":102,"type":"qemu","cpu":0.02,"extra":{"x":[1,2]}}
])";

// Five entries go in and three come out, in the order of the listing: 9000 is dropped for its
// template flag and the storage entry for its type. Entries 101 and 102 have no template key at
// all and count as guests.
TEST_F(PveTest, ListGuestsKeepsQemuAndLxcWithoutTemplates) {
  Rules("pvesh", {{.Stdout = kResources}});
  auto guests = ListGuests(ctx_);
  ASSERT_TRUE(guests) << guests.error().message();
  ASSERT_EQ(guests->size(), 3u);
  // The size is 32 GiB (32 * 2^30), which does not fit into 32 bits, so this also pins the width
  // of MaxDisk.
  EXPECT_EQ((*guests)[0], (Guest{.VMID = 100, .Name = "web", .Type = "qemu", .Status = "running", .Node = "pve1",
                                 .MaxDisk = 34359738368, .Template = 0}));
  EXPECT_EQ((*guests)[1].VMID, 101);
  EXPECT_EQ((*guests)[1].Type, "lxc");
  EXPECT_EQ((*guests)[2], (Guest{.VMID = 102, .Type = "qemu"}));  // missing keys stay empty
  // The rule above names no arguments and so answers whatever pvesh is asked; the request itself
  // is pinned here. Although it asks for "--type vm", the result is still filtered by type
  // afterwards.
  EXPECT_THAT(fake_->CallArgs("pvesh"),
              ElementsAre(Args{"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}));
}

// Three ways to fail: output that breaks off, a tool that exits with an error, and a tool that is
// not there. None of them may look like an empty list.
TEST_F(PveTest, ListingFailuresAreReturned) {
  // The cut-off JSON comes with exit status 0, so success of the tool alone must not be taken as
  // success of the listing.
  Rules("pvesh", {{.ArgsPrefix = {"get", "/cluster/resources"}, .Stdout = "[{\"vmid\":", .Exit = 0},
                  {.ArgsPrefix = {"get", "/storage"}, .Stderr = "ipcc_send_rec failed", .Exit = 2}});
  auto guests = ListGuests(ctx_);
  ASSERT_FALSE(guests);
  EXPECT_TRUE(guests.error().Is(ErrInvalidJson));
  auto storages = ListStorages(ctx_);
  ASSERT_FALSE(storages);
  // The message is the bare exit status; what the tool wrote to its standard error is not part of
  // it.
  EXPECT_EQ(storages.error().message(), "exit status 2");
  // GuestType returns a plain string, so a failed listing gives the same "" as an unknown guest. A
  // caller that has to tell the two apart needs ListGuests.
  EXPECT_EQ(GuestType(ctx_, 100), "");

  ASSERT_TRUE(fake_->Uninstall("pvesh"));
  auto missing = ListStorages(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("pvesh"));
}

// The type is looked up in the filtered guest list, so a template and an id that does not occur
// give the same empty answer.
TEST_F(PveTest, GuestTypeFromTheListing) {
  Rules("pvesh", {{.Stdout = kResources}});
  EXPECT_EQ(GuestType(ctx_, 100), "qemu");
  EXPECT_EQ(GuestType(ctx_, 101), "lxc");
  EXPECT_EQ(GuestType(ctx_, 9000), "");  // a template is no guest
  EXPECT_EQ(GuestType(ctx_, 555), "");
}

// Nothing is filtered here, unlike in the guest listing. The unknown key "digest" is ignored, and
// the missing "active" and "enabled" of the first entry keep their default values.
TEST_F(PveTest, ListStoragesDecodesEveryEntry) {
  Rules("pvesh", {{.Args = Args{"get", "/storage", "--output-format", "json"},
                   .Stdout = R"([{"storage":"local","type":"dir","content":"backup,iso,vztmpl","digest":"ab"},)"
                             R"({"storage":"nfs1","type":"nfs","content":"backup","active":1,"enabled":1}])"}});
  auto st = ListStorages(ctx_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0], (Storage{.ID = "local", .Type = "dir", .Content = "backup,iso,vztmpl"}));
  EXPECT_EQ((*st)[1], (Storage{.ID = "nfs1", .Type = "nfs", .Content = "backup", .Active = 1, .Enabled = 1}));
  // Encoding the decoded entry gives back the text it came from, which fixes the key names and
  // their order for whoever reads this JSON.
  EXPECT_EQ(EncodeJson((*st)[1]), R"({"storage":"nfs1","type":"nfs","content":"backup","active":1,"enabled":1})");
}

// The %q verb writes the quotes round the volid itself, so the template has none there.
std::string ArchiveJson(const std::string& volid, int64_t ctime) {
  return Sprintf(R"({"volid":%q,"vmid":100,"ctime":%d,"size":1024,"format":"vma.zst","notes":"n"})", volid, ctime);
}

// Pins the order among equal times, which a stable sort would not give. For {1, 1, 2} the exchange
// swaps v0 with v2 and yields v2, v1, v0, where a stable sort yields v2, v0, v1. For {5, 9, 9, 7}
// the swaps are v0 with v1, v0 with v2 and v0 with v3, which leaves v1, v2, v3, v0.
TEST_F(PveTest, ListBackupsOfTheFirstNodeNewestFirst) {
  struct Case {
    std::vector<int64_t> ctimes;
    std::vector<std::string> want;  // volids "v<index>"
  } cases[] = {
      {{5, 9, 9, 7}, {"v1", "v2", "v3", "v0"}},  // the earlier-listed 9 first
      {{1, 1, 2}, {"v2", "v1", "v0"}},           // the exchange moves equal times past each other
      {{}, {}},
      {{3}, {"v0"}},
  };
  for (const auto& c : cases) {
    std::string list = "[";
    for (size_t i = 0; i < c.ctimes.size(); ++i) {
      // The volid carries the position in the input, so the result can be read as a permutation of
      // it.
      list += (i ? "," : "") + ArchiveJson("v" + std::to_string(i), c.ctimes[i]);
    }
    list += "]";
    // There is a content rule for pve2 and none for pve1: the node listed first is the one to be
    // asked, whatever its name.
    Rules("pvesh", {{.Args = Args{"get", "/nodes", "--output-format", "json"},
                     .Stdout = R"([{"node":"pve2","status":"online"},{"node":"pve1"}])"},
                    {.ArgsPrefix = {"get", "/nodes/pve2/storage/nas-backup/content"}, .Stdout = list}});
    auto got = ListBackups(ctx_, "nas-backup");
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> volids;
    for (const auto& a : *got) volids.push_back(a.Volid);
    EXPECT_EQ(volids, c.want);
  }
  // Calls add up over the cases. Index 0 is the node listing of the first case and index 1 its
  // content request.
  EXPECT_THAT(fake_->CallArgs("pvesh")[1], ElementsAre("get", "/nodes/pve2/storage/nas-backup/content", "--content",
                                                       "backup", "--output-format", "json"));
}

// The first two refusals depend on what pvesh answers, so it does run for them; the ones in the
// table come from the storage name alone.
TEST_F(PveTest, ListBackupsRefusals) {
  Rules("pvesh", {{.Args = Args{"get", "/nodes", "--output-format", "json"}, .Stdout = "[]"}});
  auto none = ListBackups(ctx_, "local");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "kein PVE-Node gefunden");

  // The node name becomes part of the path "/nodes/<node>/storage/...", where "../x" would lead
  // elsewhere. It is checked even though it comes from pvesh itself.
  Rules("pvesh", {{.Args = Args{"get", "/nodes", "--output-format", "json"}, .Stdout = R"([{"node":"../x"}])"}});
  auto odd = ListBackups(ctx_, "local");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "ungültiger PVE-Node \"../x\"");
  // Forgets the node listings made above; otherwise the check for no calls at the end would fail.
  ASSERT_TRUE(fake_->ClearCalls());

  // An empty storage is refused by ListBackups itself, since validStorageName lets an empty name
  // pass (see ArgumentRule).
  struct Case {
    std::string storage, msg;
  } cases[] = {
      {"", "kein Storage angegeben"},
      {"-local", "ungültiger PVE-Parameter \"-local\" (darf nicht mit '-' beginnen)"},
      {"loc\nal", "ungültiges Zeichen in \"loc\\nal\""},
      {"a/b", "ungültiger Storage-Name \"a/b\""},
      {"a\\b", "ungültiger Storage-Name \"a\\\\b\""},
      {"a..b", "ungültiger Storage-Name \"a..b\""},
  };
  for (const auto& c : cases) {
    auto r = ListBackups(ctx_, c.storage);
    ASSERT_FALSE(r) << c.storage;
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_TRUE(fake_->Calls().empty());  // refused before any tool ran
}

// Two rules, one inside the other. validPVEArg refuses a leading '-' and control characters below
// 0x20, while 0x7f and bytes that are not valid UTF-8 pass. validStorageName refuses in addition
// '/', '\' and "..", but not a single dot. Both accept the empty string, so a caller that needs a
// value has to check for that itself.
TEST_F(PveTest, ArgumentRule) {
  struct Case {
    std::string v;
    bool pve_ok, storage_ok;
  } cases[] = {
      {"", true, true},          {"local-lvm", true, true},  {"nas_01", true, true},   {"a-", true, true},
      {"-", false, false},       {"--x", false, false},      {"a\tb", false, false},   {"a\x1f", false, false},
      {"del\x7f", true, true},   {"Lager\u00e4", true, true}, {"bad\xff", true, true}, {"a/b", true, false},
      {"a\\b", true, false},     {"..", true, false},        {"a.b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPVEArg(c.v).has_value(), c.pve_ok) << Quote(c.v);
    EXPECT_EQ(validStorageName(c.v).has_value(), c.storage_ok) << Quote(c.v);
  }
}

// The first request leaves mode, compression and pruning empty: the mode is filled in as
// "snapshot", while the other two flags are left out altogether. The second sets all of them and
// passes no log, which must be allowed.
TEST_F(PveTest, BackupArgumentsAndLog) {
  Rules("vzdump", {{.Stdout = "INFO: starting new backup job\n", .Stderr = "INFO: Finished Backup of VM 101\n"}});
  StringWriter log;
  ASSERT_TRUE(Backup(ctx_, {.VMIDs = {101, 103}, .Storage = "local"}, &log));
  ASSERT_TRUE(Backup(ctx_,
                     {.VMIDs = {105}, .Storage = "nfs", .Mode = "stop", .Compress = "zstd",
                      .Prune = "keep-last=3,keep-daily=7"},
                     nullptr));
  EXPECT_THAT(fake_->CallArgs("vzdump"),
              ElementsAre(Args{"101", "103", "--storage", "local", "--mode", "snapshot"},
                          Args{"105", "--storage", "nfs", "--mode", "stop", "--compress", "zstd", "--prune-backups",
                               "keep-last=3,keep-daily=7"}));
  // The log opens with the command line and a blank line, ahead of anything the tool prints.
  EXPECT_THAT(log.str(), ::testing::StartsWith("vzdump 101 103 --storage local --mode snapshot\n\n"));
  // Standard output and standard error both end up in the log. They are looked for separately, so
  // their order relative to each other is left open.
  EXPECT_THAT(log.str(), HasSubstr("INFO: starting new backup job\n"));
  EXPECT_THAT(log.str(), HasSubstr("INFO: Finished Backup of VM 101\n"));
}

// The first request has two flaws, a bad storage and no guests, and must be refused for the
// storage: the argument rule is applied before the guest list is looked at. In the last one the
// bad id comes second, so checking just the first would not do.
TEST_F(PveTest, BackupRefusalsInOrder) {
  // The fake would succeed, so a request that got past the checks shows up both as a success and
  // as a recorded call.
  Rules("vzdump", {{.Exit = 0}});
  struct Case {
    BackupRequest req;
    std::string msg;
  } cases[] = {
      {{.Storage = "-x"}, "ungültiger PVE-Parameter \"-x\" (darf nicht mit '-' beginnen)"},
      {{.VMIDs = {100}, .Storage = "a\rb"}, "ungültiges Zeichen in \"a\\rb\""},
      {{.Storage = "local"}, "keine VMs/LXCs ausgewählt"},
      {{.VMIDs = {100}}, "kein Ziel-Storage angegeben"},
      {{.VMIDs = {100, -1}, .Storage = "local"}, "ungültige VMID -1"},
  };
  for (const auto& c : cases) {
    auto r = Backup(ctx_, c.req, nullptr);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(PveTest, ModeAndCompressionOnlyFromTheirSets) {
  Rules("vzdump", {{.Exit = 0}});
  for (std::string mode : {"", "snapshot", "suspend", "stop"}) {
    EXPECT_TRUE(validMode(mode)) << mode;
    auto s = BackupStream(ctx_, 100, mode, nullptr);
    ASSERT_TRUE(s) << mode;
    // The fake writes no output here, so Wait may be called without reading the stream first.
    EXPECT_TRUE((*s)->Wait());
  }
  for (std::string c : {"", "0", "1", "gzip", "lzo", "zstd"}) {
    EXPECT_TRUE(Backup(ctx_, {.VMIDs = {100}, .Storage = "local", .Compress = c}, nullptr)) << c;
  }
  // The accepted calls above are forgotten, so that the final check counts the refused ones alone.
  ASSERT_TRUE(fake_->ClearCalls());
  // Values are compared whole and exactly: a capital letter, a trailing blank or an option
  // appended to a valid word is enough for a refusal.
  struct Case {
    std::string mode, compress, msg;
  } cases[] = {
      {"Snapshot", "", "ungültiger vzdump-Modus \"Snapshot\" (erlaubt: snapshot, suspend, stop)"},
      {"--stdout", "", "ungültiger vzdump-Modus \"--stdout\" (erlaubt: snapshot, suspend, stop)"},
      {"stop --dumpdir /", "", "ungültiger vzdump-Modus \"stop --dumpdir /\" (erlaubt: snapshot, suspend, stop)"},
      {"stop", "zstd ", "ungültige vzdump-Kompression \"zstd \" (erlaubt: 0, 1, gzip, lzo, zstd)"},
      {"", "--pigz=4", "ungültige vzdump-Kompression \"--pigz=4\" (erlaubt: 0, 1, gzip, lzo, zstd)"},
      {"", "2", "ungültige vzdump-Kompression \"2\" (erlaubt: 0, 1, gzip, lzo, zstd)"},
  };
  for (const auto& c : cases) {
    auto r = Backup(ctx_, {.VMIDs = {100}, .Storage = "local", .Mode = c.mode, .Compress = c.compress}, nullptr);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    // BackupStream takes no compression argument, so just the rows about the mode apply to it.
    // Both entry points must give the same message.
    if (c.compress.empty()) {
      auto s = BackupStream(ctx_, 100, c.mode, nullptr);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.msg);
    }
  }
  EXPECT_TRUE(fake_->Calls().empty());  // nothing outside the sets reached vzdump
}

// The error carries the exit status and nothing else. The reason for the failure is found in the
// log, so a caller that passes none loses it.
TEST_F(PveTest, FailedBackupKeepsTheToolsOutput) {
  Rules("vzdump", {{.Stdout = "INFO: starting\n", .Stderr = "ERROR: Backup of VM 100 failed - no space left\n",
                    .Exit = 255}});
  StringWriter log;
  auto r = Backup(ctx_, {.VMIDs = {100}, .Storage = "local"}, &log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 255");
  EXPECT_THAT(log.str(), HasSubstr("no space left"));
}

TEST_F(PveTest, BackupStreamRoundTripsByteForByte) {
  // 5 MiB + 12345 = 5255225 bytes: far more than a pipe holds by default, so vzdump has to wait
  // for the reader many times, and no round number, so the last block is a partial one.
  const int64_t n = (5 << 20) + 12345;
  // The stream asks for compression 0. What vzdump writes to its standard error must go to the log
  // and not between the archive bytes.
  Rules("vzdump", {{.Args = Args{"100", "--stdout", "--mode", "stop", "--compress", "0"}, .StdoutBytes = n,
                    .Seed = 42, .Stderr = "INFO: backup finished\n"}});
  StringWriter log;
  auto s = BackupStream(ctx_, 100, "stop", &log);
  ASSERT_TRUE(s) << s.error().message();
  // Read to the end before Wait: vzdump cannot finish while its output is stuck in a full pipe.
  auto data = ReadAll(**s);
  ASSERT_TRUE(data);
  (*s)->Close();
  ASSERT_TRUE((*s)->Wait());
  EXPECT_EQ(data->size(), static_cast<size_t>(n));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*data == testkit::FakeCmdBytes(42, n)) << "stream differs";
  // A single newline follows the command line here, where Backup and Restore put a blank line.
  EXPECT_EQ(log.str(), "vzdump 100 --stdout --mode stop --compress 0\nINFO: backup finished\n");
}

TEST_F(PveTest, BackupStreamFailures) {
  // vzdump dies half-way: the reader gets the bytes it wrote, then the
  // failure in place of the end of data (never a quiet end), and Wait too;
  // also when it reads only after the failure was seen (what vzdump wrote
  // then waits in the pipe, so it is less than the pipe holds).
  struct Case {
    int64_t written;
    bool read_after_failure;
  } cases[] = {{300000, false}, {30000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_after_failure ? "read after the failure" : "read while vzdump writes");
    Rules("vzdump", {{.ArgsContain = {"--mode", "snapshot"}, .StdoutBytes = 1 << 20, .FailAfterBytes = c.written}});
    // Declared before the stream, whose callback refers to it, so it is destroyed after the
    // stream. A second set_value would throw, so the callback must not run twice.
    std::promise<void> failed;
    auto s = BackupStream(ctx_, 200, "", nullptr, [&] { failed.set_value(); });
    ASSERT_TRUE(s) << s.error().message();
    // Returns because 30000 bytes fit into a pipe's default 64 KiB, so vzdump can end without a
    // reader. With 300000 bytes it would block on writing and this wait would not end.
    if (c.read_after_failure) failed.get_future().wait();
    // Larger than what is written in either case, so the space never runs out and the loop ends
    // through Read's answer: 0 for an end of data, an error for a failure.
    std::string got(1 << 20, '\0');
    size_t total = 0;
    Result<size_t> n = size_t{0};
    while ((n = (*s)->Read(got.data() + total, got.size() - total)) && *n > 0) total += *n;
    // The loop also stops at a plain end of data, which leaves a success in n. That is the outcome
    // ruled out here.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "exit status 1");
    EXPECT_EQ(total, static_cast<size_t>(c.written));
    EXPECT_TRUE((*s)->exited());
    // Wait reports the same failure again although Read has already returned it.
    auto w = (*s)->Wait();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "exit status 1");
  }

  // A consumer that gives up stops a vzdump that would write forever.
  Rules("vzdump", {{.Stdout = "head", .Hang = true}});
  auto g = BackupStream(ctx_, 202, "", nullptr);
  ASSERT_TRUE(g) << g.error().message();
  char head[4];
  // Blocks until vzdump has written something, so the Stop that follows meets a running process.
  ASSERT_TRUE((*g)->Read(head, sizeof head));
  (*g)->Stop();
  auto gw = (*g)->Wait();
  ASSERT_FALSE(gw);
  // Stop shows as the signal that ended the process, whereas cancelling the context, tested next,
  // shows as ErrCancelled.
  EXPECT_EQ(gw.error().message(), "signal: Terminated");
  EXPECT_TRUE((*g)->stopped());

  // Cancelling the context stops a vzdump that hangs.
  Rules("vzdump", {{.Stdout = "partial", .Hang = true}});
  // The stream runs under the derived context, so ctx_ itself stays usable for the calls after it.
  auto cc = WithCancel(ctx_);
  auto h = BackupStream(cc.ctx, 201, "", nullptr);
  ASSERT_TRUE(h) << h.error().message();
  char buf[7];
  ASSERT_TRUE((*h)->Read(buf, sizeof buf));
  cc.cancel();
  auto hw = (*h)->Wait();
  ASSERT_FALSE(hw);
  EXPECT_TRUE(hw.error().Is(ErrCancelled));

  // A VMID of 0 and a missing program are reported by BackupStream itself, so there is no stream
  // to close or wait for.
  EXPECT_FALSE(BackupStream(ctx_, 0, "", nullptr));
  ASSERT_TRUE(fake_->Uninstall("vzdump"));
  auto missing = BackupStream(ctx_, 100, "", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("vzdump starten: "));
}

// The descriptors this process has open.
size_t OpenFds() {
  // The count includes "." and ".." and the descriptor of the directory being read. These are the
  // same for each call, so just the difference between two counts has a meaning.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The stream handed to a consumer child as its standard input; the child's
// start can be held at the moment it takes the pipe.
class HeldInput final : public sys::DirectInput {
 public:
  // Keeps a reference, so the stream must outlive this object. An empty on_take means the start is
  // not held.
  HeldInput(GuestStream& s, std::function<void()> on_take) : s_(s), on_take_(std::move(on_take)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }
  int InputFd() const override {
    // Runs while the child is being started and before the descriptor is handed out: as long as
    // the callback blocks, the start cannot get past this point.
    if (on_take_) on_take_();
    return s_.InputFd();
  }

 private:
  GuestStream& s_;
  std::function<void()> on_take_;
};

// Connects vzdump's pipe directly to a second child, as a restore would. The end of the pipe means
// "complete" to the consumer, so on a failure it has to be stopped before it gets to see one. The
// callback does this by cancelling the context the consumer runs under. A recorded consumer call
// therefore proves that it saw an end, and may exist just in the case where vzdump succeeds.
TEST_F(PveTest, AConsumerChildReadsThePipeAndNeverSeesTheEndOfAFailedArchive) {
  // The consumer: a tool that reads its standard input to the end and only
  // then records its call (with what it read).
  Rules("consumer", {{.ReadStdin = true}});
  // When vzdump fails, seen from the consumer's start.
  enum class Fails { kNever, kAnyTime, kBeforeTheStart, kDuringTheStart, kAfterTheStart };
  struct Case {
    FakeCmdRule vzdump;
    Fails fails;
    std::string error;  // of the stream
  } cases[] = {
      {{.Stdout = "the whole archive", .Stderr = "INFO: Finished Backup of VM 100\n"}, Fails::kNever, ""},
      {{.Stdout = "half an archive", .Stderr = "ERROR: Backup of VM 100 failed\n", .Exit = 2}, Fails::kAnyTime,
       "exit status 2"},
      {{.Stdout = "half an archive", .Exit = 2}, Fails::kBeforeTheStart, "exit status 2"},
      // The failure is handled while the consumer is being started: it must
      // not start after that (its input may end at any moment then).
      {{.Stdout = "half an archive", .Exit = 2}, Fails::kDuringTheStart, "exit status 2"},
      // vzdump dies (is killed here) once the consumer runs.
      {{.Stdout = "half an archive", .Hang = true}, Fails::kAfterTheStart, "signal: Terminated"},
  };
  // Taken before the first case and compared after the last, when the streams and processes of all
  // cases are gone.
  const size_t fds_before = OpenFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "vzdump succeeds" : "vzdump fails: " + c.error);
    Rules("vzdump", {c.vzdump});
    ASSERT_TRUE(fake_->ClearCalls());
    // This context, the counter and the promise are used by the stream's callback, so they are
    // declared before the stream and outlive it.
    auto consumer_run = WithCancel(ctx_);
    // Atomic because the callback runs on another thread: this one may be blocked waiting for it.
    std::atomic<int> failures{0};
    std::promise<void> failed;
    auto s = BackupStream(ctx_, 100, "", nullptr, [&] {
      ++failures;
      // Must come before set_value. Whoever is woken by the future then finds the context already
      // cancelled, which the cases before and during the start depend on.
      consumer_run.cancel();  // stops the consumer before it could see an end
      failed.set_value();
    });
    ASSERT_TRUE(s) << s.error().message();
    // Shared because it is waited on in two places, and because std::function needs a callable
    // that can be copied, which a plain future would prevent.
    std::shared_future<void> handled = failed.get_future().share();
    HeldInput in(**s, c.fails == Fails::kDuringTheStart ? std::function<void()>([handled] { handled.wait(); })
                                                         : std::function<void()>());
    auto cmd = sys::ToolCommand("consumer", {});
    ASSERT_TRUE(cmd);
    cmd->stdin_reader = &in;  // taken as the child's standard input
    // The context is cancelled by the time this returns, so the start below has to be refused.
    if (c.fails == Fails::kBeforeTheStart) handled.wait();
    auto proc = sys::Process::Start(consumer_run.ctx, std::move(*cmd));
    if (c.fails == Fails::kAfterTheStart) {
      ASSERT_TRUE(proc) << proc.error().message();
      // The hanging vzdump does not end by itself. Killing it after Start has returned puts the
      // failure safely behind the consumer's start.
      ASSERT_EQ(::kill((*s)->pid(), SIGTERM), 0);
    }
    // Stays empty when the consumer was not started, so it is read just in the branches where proc
    // holds a value.
    std::optional<sys::ExitStatus> st;
    if (proc) {
      auto waited = (*proc)->Wait();
      ASSERT_TRUE(waited);
      st = *waited;
    }
    (*s)->Close();
    auto w = (*s)->Wait();
    auto consumed = fake_->Calls("consumer");
    if (c.fails == Fails::kNever) {
      ASSERT_TRUE(proc) << proc.error().message();
      EXPECT_TRUE(w);
      EXPECT_TRUE(st->ok());
      ASSERT_EQ(consumed.size(), 1u);
      EXPECT_EQ(consumed[0].Stdin, "the whole archive");
      // Linux shows a pipe descriptor's target as "pipe:[inode]", so the consumer had a pipe and
      // not a temporary file as its input.
      EXPECT_THAT(consumed[0].StdinTarget, ::testing::StartsWith("pipe:"));
      EXPECT_EQ(failures, 0);
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.error);
    // With kAnyTime vzdump ends by itself, before, during or after the start, so both outcomes are
    // valid. A consumer that did start must have been stopped, not have ended well.
    if (proc) {
      EXPECT_TRUE(c.fails == Fails::kAnyTime || c.fails == Fails::kAfterTheStart)
          << "a consumer was started after vzdump's failure was handled";
      EXPECT_FALSE(st->ok());
    } else {
      // Not started at all: the failure came first.
      EXPECT_TRUE(proc.error().Is(ErrCancelled)) << proc.error().message();
    }
    // The message is built just when the check fails, so consumed[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(consumed.empty()) << "the consumer saw an end: " << consumed[0].Stdin;
    EXPECT_EQ(failures, 1);
  }
  // Every pipe end is closed again.
  EXPECT_EQ(OpenFds(), fds_before);
}

// The volid alone decides between the tools, and they take their arguments in a different order:
// qmrestore wants archive then VMID, pct wants "restore", VMID, archive. The last row shows that a
// target storage follows the looser argument rule: "a/b" passes here, while ListBackups refuses
// it.
TEST_F(PveTest, RestoreChoosesTheToolByVolumeId) {
  Rules("qmrestore", {{.Stdout = "restore vma archive\n"}});
  Rules("pct", {{.Stdout = "extracting archive\n"}});
  struct Case {
    std::string volid;
    std::string storage;
    Args want;  // tool, then its arguments
  } cases[] = {
      {"local:backup/vzdump-lxc-101-2024_05_01-02_00_00.tar.zst", "local-lvm",
       {"pct", "restore", "300", "local:backup/vzdump-lxc-101-2024_05_01-02_00_00.tar.zst", "--storage", "local-lvm"}},
      {"local:backup/vzdump-qemu-100-2024_05_01-02_00_00.vma.zst", "",
       {"qmrestore", "local:backup/vzdump-qemu-100-2024_05_01-02_00_00.vma.zst", "300"}},
      {"pbs:backup/vm-qemu-7", "", {"qmrestore", "pbs:backup/vm-qemu-7", "300"}},
      {"pbs:backup/lxc/101/2024-05-01T02:00:00Z", "", {"pct", "restore", "300", "pbs:backup/lxc/101/2024-05-01T02:00:00Z"}},
      {"nfs:backup/x-lxc-y-qemu-z", "", {"qmrestore", "nfs:backup/x-lxc-y-qemu-z", "300"}},  // both: a VM
      {"local:backup/vzdump-qemu-1.vma", "a/b", {"qmrestore", "local:backup/vzdump-qemu-1.vma", "300", "--storage", "a/b"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearCalls());
    StringWriter log;
    auto r = Restore(ctx_, c.volid, 300, c.storage, &log);
    ASSERT_TRUE(r) << c.volid << ": " << r.error().message();
    auto calls = fake_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    Args got = calls[0].Args;
    // With the tool's name put in front, one comparison covers both the choice of the tool and its
    // arguments.
    got.insert(got.begin(), calls[0].Tool);
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(log.str(), ::testing::StartsWith(base::Join(c.want, " ") + "\n\n"));
  }
}

// The first two rows have several flaws and pin the order of the checks: a missing volid comes
// before the VMID, and the VMID before the argument rule for the volid. A volid that names neither
// kind of guest is refused even if all else is valid.
TEST_F(PveTest, RestoreRefusals) {
  Rules("qmrestore", {{.Exit = 0}});
  Rules("pct", {{.Exit = 0}});
  struct Case {
    std::string volid;
    int64_t vmid;
    std::string storage, msg;
  } cases[] = {
      {"", 0, "", "kein Backup (volid) angegeben"},
      {"-x", 0, "", "ungültige Ziel-VMID"},
      {"local:backup/vzdump-qemu-1.vma", -5, "", "ungültige Ziel-VMID"},
      {"-local:backup/vzdump-qemu-1.vma", 100, "", "ungültiger PVE-Parameter \"-local:backup/vzdump-qemu-1.vma\" (darf "
                                                   "nicht mit '-' beginnen)"},
      {"local:backup/vzdump-qemu-1.vma\n", 100, "", "ungültiges Zeichen in \"local:backup/vzdump-qemu-1.vma\\n\""},
      {"local:backup/vzdump-qemu-1.vma", 100, "-s", "ungültiger PVE-Parameter \"-s\" (darf nicht mit '-' beginnen)"},
      {"local:backup/vzdump-qemu-1.vma", 100, "s\n", "ungültiges Zeichen in \"s\\n\""},
      {"local:backup/something.tar", 100, "", "Backup-Typ aus volid nicht erkennbar (weder qemu noch lxc): "
                                              "local:backup/something.tar"},
  };
  for (const auto& c : cases) {
    auto r = Restore(ctx_, c.volid, c.vmid, c.storage, nullptr);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

// Here the Container flag picks the tool, as a plain file path need not tell what it holds.
// Without the flag the archive goes to qmrestore.
TEST_F(PveTest, RestoreFileByContainerFlag) {
  Rules("qmrestore", {{.Stderr = "progress 100%\n"}});
  Rules("pct", {{.Exit = 3}});
  StringWriter log;
  ASSERT_TRUE(RestoreFile(ctx_, {.VMID = 300, .Storage = "local-lvm", .Archive = "/var/tmp/corvid-pve-restore-1.vma"},
                          &log));
  EXPECT_EQ(log.str(), "qmrestore /var/tmp/corvid-pve-restore-1.vma 300 --storage local-lvm\n\nprogress 100%\n");
  auto ct = RestoreFile(ctx_, {.Container = true, .VMID = 301, .Archive = "/var/tmp/corvid-pve-restore-2.tar"}, nullptr);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().message(), "exit status 3");
  // Without a tool name CallArgs returns the calls of all tools in the order they were made, each
  // without the name of its tool.
  EXPECT_THAT(fake_->CallArgs(),
              ElementsAre(Args{"/var/tmp/corvid-pve-restore-1.vma", "300", "--storage", "local-lvm"},
                          Args{"restore", "301", "/var/tmp/corvid-pve-restore-2.tar"}));

  ASSERT_TRUE(fake_->ClearCalls());
  // The first row has a bad VMID as well as a bad storage and must be refused for the VMID.
  struct Case {
    RestoreFileRequest req;
    std::string msg;
  } cases[] = {
      {{.VMID = 0, .Storage = "-s", .Archive = "/a.vma"}, "ungültige Ziel-VMID"},
      {{.VMID = 5, .Storage = "-s", .Archive = "/a.vma"}, "ungültiger PVE-Parameter \"-s\" (darf nicht mit '-' beginnen)"},
      {{.VMID = 5, .Archive = "-a.vma"}, "ungültiger PVE-Parameter \"-a.vma\" (darf nicht mit '-' beginnen)"},
  };
  for (const auto& c : cases) {
    auto r = RestoreFile(ctx_, c.req, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(PveTest, CancellingStopsARestore) {
  Rules("qmrestore", {{.Stdout = "restore vma archive\n", .Hang = true}});
  // The fake hangs, so Restore can return just because of this timeout. It must be reported as an
  // exceeded deadline and not as the signal that stopped the tool.
  auto cc = WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto r = Restore(cc.ctx, "local:backup/vzdump-qemu-100.vma", 100, "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace corvid::pve
