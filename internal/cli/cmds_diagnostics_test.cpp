// The diagnostic and image test commands over real NTFS volumes made by
// mkntfs/ntfscp, the test program's shared restic repository, image files
// served as live volumes and disks, and a scripted change journal. Files
// come out as ntfscat reads them; images come back byte for byte.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "cli/cli.h"
#include "crypto/crypto.h"
#include "diskimage/platform.h"
#include "diskimage/volume.h"
#include "engine/engine.h"
#include "imgcbt/state.h"
#include "imgstore/store.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/clikit/clikit.h"
#include "testing/clikit/run.h"
#include "testing/drain.h"
#include "testing/immutable_folder.h"
#include "testing/loopdev/loopdev.h"
#include "testing/matchers.h"
#include "testing/noise.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"
#include "testing/planted.h"
#include "testing/qemuimg.h"
#include "testing/stoppable_mount.h"
#include "testing/tempdir.h"

namespace corvid::cli {
namespace {

namespace fs = std::filesystem;
namespace nt = testkit::ntfs;
using testkit::CliHome;
using testkit::ErrorMessageIs;
using testkit::IsOk;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using testkit::kBg;

#define NEED_FIXTURE(var, kind)                            \
  auto var##_r = nt::Volume(kind);                         \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message(); \
  const std::string var = *var##_r

std::string sha(const std::string& data) { return base::HexEncode(crypto::Sha256(data)); }

std::string fileSha(const std::string& path) {
  auto data = sys::ReadFile(path);
  EXPECT_THAT(data, IsOk()) << path;
  return data ? sha(*data) : "";
}

// The volume as an image holds it (free clusters as zeros).
std::string streamOf(const std::string& img) {
  auto src = diskimage::OpenVolumeFile(img);
  EXPECT_THAT(src, IsOk());
  StringWriter w;
  if (src) {
    EXPECT_THAT(src->StreamImage(kBg, w), IsOk());
  }
  return w.str();
}

// Runs a command as the dispatcher does: a word count outside the command's
// rule gives its usage line (or the general usage error) without running it.
Result<void> Dispatch(CliHome& cli, const std::string& name, const Words& words, const Context& ctx = kBg) {
  for (const auto& c : Commands()) {
    if (c.name != name) continue;
    const int n = static_cast<int>(words.size());
    if (n < c.min_words || (c.max_words >= 0 && n > c.max_words)) {
      return Unexpected(c.usage.empty() ? ErrInvalidArguments : Error(c.usage));
    }
    return cli.Run(name, words, ctx);
  }
  return Unexpected(Error("no such command: " + name));
}

// Every file and folder below dir, folders with a trailing "/".
std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

// dir holds exactly the volume's files and folders, each file as ntfscat
// reads it.
void ExpectTreeIsVolume(const std::string& image, const std::string& dir) {
  auto ls = nt::NtfsLs(image);
  ASSERT_THAT(ls, IsOk());
  std::set<std::string> want;
  for (const auto& e : *ls) {
    if (e.Path.starts_with("$") || e.Inode <= 23) continue;
    want.insert(e.IsDir ? e.Path + "/" : e.Path);
    if (e.IsDir) continue;
    auto cat = nt::Run({"ntfscat", "-f", image, "/" + e.Path});
    ASSERT_THAT(cat, IsOk()) << e.Path;
    EXPECT_EQ(fileSha(dir + "/" + e.Path), sha(*cat)) << e.Path;
  }
  EXPECT_EQ(treeOf(dir), want);
}

// The lines of out after the first `from` bytes.
std::string since(const std::string& out, size_t from) { return out.substr(std::min(from, out.size())); }

// ---- word rules ----

TEST(DiagnosticWords, WrongCountsGiveTheirUsageAndRunNothing) {
  CliHome cli;
  struct Case {
    std::string name;
    Words words;
    std::string error;
  } cases[] = {
      {"imgbackup", {"v"}, "usage: corvid-cli imgbackup <vaultID> <volume> [exclude...]"},
      {"imgvhd", {"i", "s"}, "usage: corvid-cli imgvhd <itemID> <snapshotID> <targetDir>"},
      {"imgvhd", {"i", "s", "t", "x"}, "usage: corvid-cli imgvhd <itemID> <snapshotID> <targetDir>"},
      {"imgtest", {"v", "s", "t", "--overwrite"}, "usage: corvid-cli imgtest <vaultID> <snapshotID> <targetDir>"},
      {"streamtest", {"v", "i", "C"}, "usage: corvid-cli streamtest <vaultID> <img> <letter> <targetDir>"},
      {"imgcbt", {"C:"}, "usage: corvid-cli imgcbt <volume> <storedir>"},
      {"imgcbt", {"C:", "/s", "x"}, "usage: corvid-cli imgcbt <volume> <storedir>"},
      {"imgcbt-restore", {"/s", "img"}, "usage: corvid-cli imgcbt-restore <storedir> <snapshot> <out.img>"},
      {"physdisk", {}, "usage: physdisk <n> [outfile]"},
      // Words past the optional ones are refused, never ignored.
      {"physdisk", {"0", "out.img", "x"}, "usage: physdisk <n> [outfile]"},
      {"physdiskvss", {"0", "1"}, "usage: physdiskvss <n>"},
      {"usntest", {}, "usage: corvid-cli usntest <volume>"},
      {"usntest", {"C:", "D:"}, "usage: corvid-cli usntest <volume>"},
      {"powertest", {"1", "2"}, "invalid arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " with " + std::to_string(c.words.size()) + " words");
    EXPECT_THAT(Dispatch(cli, c.name, c.words), ErrorMessageIs(c.error));
  }
  EXPECT_EQ(cli.out(), "");
  EXPECT_EQ(cli.err(), "");

  // diskimage writes its own line to standard error.
  for (const Words& w : {Words{"C:"}, Words{"C:", "a.img", "b.img"}}) {
    EXPECT_THAT(Dispatch(cli, "diskimage", w), ErrorMessageIs("invalid arguments"));
  }
  EXPECT_EQ(cli.err(), "usage: corvid-cli diskimage <volume e.g. C:> <out.img>\n"
                       "usage: corvid-cli diskimage <volume e.g. C:> <out.img>\n");
  EXPECT_EQ(cli.out(), "");

  // Identifiers are UUIDs.
  auto bad = Dispatch(cli, "imgtest", {"kein-uuid", "s", "/tmp/x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vault id \"kein-uuid\": " + Uuid::Parse("kein-uuid").error().message());
}

// ---- the platform's answers ----

TEST(DiagnosticPlatform, WindowsOnlyCommandsEndWithThePlatformTexts) {
  CliHome cli;  // no image files: the platform's own openers and journal
  testkit::TempDir d;
  ::setenv("CORVID_IMGCBT_KEY", "schlüssel", 1);
  const std::string volume_text = "disk-image backup is only supported on Windows (current OS: linux)";
  const std::string disk_text = "Ganze-Platte-Sicherung wird nur unter Windows unterstützt";
  model::Vault local = cli.home().LocalVault("Platten", d.Join("vault"), "pw");
  local.Initialized = true;
  ASSERT_THAT(sys::MkdirAll(d.Join("vault"), 0700), IsOk());
  cli.home().Put(local);
  const std::string vault = local.ID.String();
  struct Case {
    std::string name;
    Words words;
    std::string error;
  } cases[] = {
      {"imgcbt", {"C:", d.Join("store")}, "VSS C:: " + volume_text},
      {"diskimage", {"C:", d.Join("c.img")}, volume_text},
      {"imgbackup", {vault, "C:"}, volume_text},
      {"physdisk", {"0", d.Join("disk.img")}, disk_text},
      {"physdiskvss", {"0"}, disk_text},
      {"usntest", {"C:"}, "USN journal only available on Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Dispatch(cli, c.name, c.words), ErrorMessageIs(c.error));
  }
  ::unsetenv("CORVID_IMGCBT_KEY");
  EXPECT_FALSE(sys::PathExists(d.Join("c.img")));
  EXPECT_FALSE(sys::PathExists(d.Join("disk.img")));
  EXPECT_EQ(cli.out(), "");

  ASSERT_THAT(Dispatch(cli, "volumes", {}), IsOk());
  EXPECT_EQ(cli.out(), "(0 Laufwerke erkannt)\n");
}

TEST(DiagnosticPlatform, PowertestWaitsItsSecondsOrTwenty) {
  CliHome cli;
  const std::string off = "keep-awake AUS\n";
  auto on = [](const std::string& s) { return "keep-awake AN für " + s + "s — jetzt 'powercfg /requests' prüfen\n"; };

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_THAT(Dispatch(cli, "powertest", {"1"}), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
  EXPECT_EQ(cli.out(), on("1") + off);

  // Read as a decimal scan reads it.
  ASSERT_THAT(Dispatch(cli, "powertest", {"0s"}), IsOk());
  EXPECT_EQ(since(cli.out(), (on("1") + off).size()), on("0") + off);

  // Without a readable number it waits 20 seconds, here cut short by the
  // signal context.
  for (const Words& w : {Words{}, Words{"x"}}) {
    CancellableContext cancelled = WithCancel(kBg);
    cancelled.cancel();
    const size_t before = cli.out().size();
    EXPECT_FALSE(Dispatch(cli, "powertest", w, cancelled.ctx));
    EXPECT_EQ(since(cli.out(), before), on("20") + off);
  }
}

// ---- image files as live volumes and disks ----

class LiveImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"}); !m.empty()) GTEST_SKIP() << m;
  }

  // A fresh 24 MiB NTFS volume holding a 6 MiB file and a small one.
  std::string makeVolume(const std::string& name) {
    const std::string img = dir_.Join(name + ".img");
    EXPECT_THAT(sys::WriteFile(img, ""), IsOk());
    fs::resize_file(img, 24u << 20);
    EXPECT_THAT(nt::Run({"mkntfs", "-F", "-q", "-f", "-T", "-c", "4096", img}), IsOk());
    copyIn(img, "/big.bin", testkit::Noise(6u << 20, 1));
    copyIn(img, "/note.txt", "first\n");
    return img;
  }
  void copyIn(const std::string& img, const std::string& path, const std::string& bytes) {
    const std::string src = dir_.Join("src.bin");
    ASSERT_THAT(sys::WriteFile(src, bytes), IsOk());
    ASSERT_THAT(nt::Run({"ntfscp", "-f", img, src, path}), IsOk());
  }
  uint64_t refOf(const std::string& img, const std::string& path) {
    auto src = diskimage::OpenVolumeFile(img);
    auto list = src->Reader.List();
    for (const auto& e : *list) {
      if (e.Path == path) return e.Ref;
    }
    ADD_FAILURE() << path << " not on the volume";
    return 0;
  }

  CliHome& start(std::map<std::string, std::string> volumes, std::map<int, std::string> disks = {}) {
    volumes_ = std::make_unique<nt::ImageVolumes>(std::move(volumes), std::move(disks));
    engine::Options o;
    o.volumes = volumes_.get();
    o.journal = &journal_;
    cli_ = std::make_unique<CliHome>(nullptr, std::move(o));
    return *cli_;
  }

  testkit::TempDir dir_;
  nt::ScriptedJournal journal_;
  std::unique_ptr<nt::ImageVolumes> volumes_;
  std::unique_ptr<CliHome> cli_;
};

TEST_F(LiveImageTest, DiskimageCapturesTheVolume) {
  const std::string img = makeVolume("c");
  CliHome& cli = start({{"D:", img}});
  const std::string out = dir_.Join("d.img");
  ASSERT_THAT(Dispatch(cli, "diskimage", {"D:", out}), IsOk());
  EXPECT_EQ(fileSha(out), sha(streamOf(img)));
  auto src = diskimage::OpenVolumeFile(img);
  ASSERT_THAT(src, IsOk());
  // No terminal: no progress lines.
  const auto used = static_cast<uint64_t>(src->UsedBytes());
  const auto size = static_cast<uint64_t>(src->VolumeSize());
  ASSERT_GT(used, 6u << 20);
  EXPECT_EQ(cli.out(), Sprintf("\ncaptured D: -> %s\nvolume size: %s, used: %s (%.1f%%), cluster: 4096 bytes\n", out,
                               engine::humanBytes(size), engine::humanBytes(used),
                               100.0 * static_cast<double>(used) / static_cast<double>(size)));
}

TEST_F(LiveImageTest, UsntestShowsTheJournal) {
  journal_.Set("C:", usn::State{.JournalID = 77, .NextUSN = 4096}, {});
  CliHome& cli = start({});
  ASSERT_THAT(Dispatch(cli, "usntest", {"C:"}), IsOk());
  EXPECT_EQ(cli.out(), "journalID=77 nextUSN=4096\n");
}

TEST_F(LiveImageTest, PhysdiskListsPartitionsAndWritesTheWholeDisk) {
  NEED_FIXTURE(disk, "disk");
  CliHome& cli = start({}, {{0, disk}});
  const std::string out = dir_.Join("disk0.img");
  // A word that is no number opens disk 0.
  ASSERT_THAT(Dispatch(cli, "physdisk", {"x", out}), IsOk());
  auto src = diskimage::OpenDiskFile(disk);
  ASSERT_THAT(src, IsOk());
  StringWriter whole;
  ASSERT_THAT(src->StreamImage(kBg, whole), IsOk());
  EXPECT_EQ(fileSha(out), sha(whole.str()));

  const std::string text = cli.out();
  EXPECT_THAT(text, HasSubstr("  [dbg] partition "));
  EXPECT_THAT(text, HasSubstr("PhysicalDrive0: 40.0 MiB (Sektorgröße 512)\n"));
  for (const auto& p : src->Partitions) {
    EXPECT_THAT(text, HasSubstr(Sprintf("  #%d  %-14s %8s  Typ %s\n", p.Index, p.Name,
                                        engine::humanBytes(static_cast<uint64_t>(p.LenBytes(512))), p.TypeGUID)));
  }
  EXPECT_THAT(text, HasSubstr("  #2  Daten          "));
  EXPECT_THAT(text, HasSubstr(Sprintf("Zu sichern: %s von 40.0 MiB (",
                                      engine::humanBytes(static_cast<uint64_t>(src->UsedBytes())))));
  EXPECT_THAT(text, ContainsRegex("\nWhole-Disk-Image geschrieben: .*disk0.img in [0-9]+s\n$"));

  const size_t before = text.size();
  ASSERT_THAT(Dispatch(cli, "physdiskvss", {"0"}), IsOk());
  EXPECT_THAT(since(cli.out(), before), HasSubstr("PhysicalDrive0 (VSS): 40.0 MiB\nZu sichern: "));
  EXPECT_THAT(volumes_->Calls(), ElementsAre("OpenPhysicalDisk 0", "OpenPhysicalDiskVSS 0 []"));
}

// The disk image takes the output's name only once it is whole. A file size
// limit makes the write fail part-way (EFBIG, with SIGXFSZ ignored), for
// this one command.
TEST_F(LiveImageTest, AFailedPhysdiskLeavesWhatWasThere) {
  NEED_FIXTURE(disk, "disk");
  CliHome& cli = start({}, {{0, disk}});
  const std::string out_dir = dir_.Join("out");
  ASSERT_THAT(sys::MkdirAll(out_dir, 0700), IsOk());
  const std::string out = out_dir + "/disk0.img";
  ASSERT_THAT(sys::WriteFile(out, "the previous image"), IsOk());
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct Restore {
      struct rlimit lim;
      void (*sig)(int);
      ~Restore() {
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::signal(SIGXFSZ, sig);
      }
    } restore{old, ::signal(SIGXFSZ, SIG_IGN)};
    struct rlimit small = old;
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = Dispatch(cli, "physdisk", {"0", out});
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrnoOf(r.error()), EFBIG) << r.error().message();
  }
  const std::string kept = sys::ReadFile(out).value_or("<missing>");
  EXPECT_TRUE(kept == "the previous image") << out << " holds " << kept.size() << " bytes";
  EXPECT_EQ(treeOf(out_dir), std::set<std::string>{"disk0.img"});
}

// ---- image outputs of the running program ----

// An output of the running program as a test holds it: the path the image
// goes to, the test's end of it (read, or held without reading), and the
// program's standard output with the test's end of it when it is a pipe of
// the test's own.
struct HeldOutput {
  std::string path;
  int reader = -1;
  int program_out = -1;
  int watch = -1;

  HeldOutput() = default;
  HeldOutput(HeldOutput&& o) noexcept
      : path(std::move(o.path)), reader(o.reader), program_out(o.program_out), watch(o.watch) {
    o.reader = o.program_out = o.watch = -1;
  }
  HeldOutput& operator=(HeldOutput&&) = delete;
  ~HeldOutput() {
    for (int fd : {reader, program_out, watch}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The FIFO at path, with a reader of the test's (opened without
  // waiting) or none; the program's standard output a pipe of the test's.
  static HeldOutput Fifo(const std::string& path, bool with_reader) {
    HeldOutput h;
    h.path = path;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    if (with_reader) h.reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int p[2] = {-1, -1};
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    h.watch = p[0];
    h.program_out = p[1];
    return h;
  }
  // The program's standard output as the output: a pipe or a socket.
  static HeldOutput StandardOutput(bool socket) {
    HeldOutput h;
    h.path = "/dev/stdout";
    int p[2] = {-1, -1};
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    } else {
      EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    }
    h.reader = p[0];
    h.program_out = p[1];
    return h;
  }
};

// What fd gives until its end, or until it has given `until` (nothing:
// to its end); a minute at most.
std::string readFd(int fd, const std::string& until = "") {
  std::string got;
  char buf[4096];
  for (;;) {
    if (!until.empty() && got.find(until) != std::string::npos) return got;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return got;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string waitNote(const std::string& fifo) {
  return Sprintf(
      "Hinweis: %s ist ein FIFO, den noch kein Prozess liest; es wird auf einen Leser gewartet (Strg-C bricht "
      "ab)\n",
      fifo);
}

// The program running imgcbt-restore into out, its standard error kept in
// err; the test's copy of the program's end of its standard output is
// closed, so that it shows the program's end.
std::unique_ptr<sys::Process> startRestore(testkit::CliProgram& program, const std::string& store,
                                           const std::string& snapshot, HeldOutput& out, StringWriter& err) {
  auto p = program.Start({"imgcbt-restore", store, snapshot, out.path},
                         sys::Command{.stdout_fd = out.program_out, .stderr_writer = &err});
  EXPECT_THAT(p, IsOk());
  ::close(out.program_out);
  out.program_out = -1;
  return p ? std::move(*p) : nullptr;
}

// "exit status 1", "signal: terminated", ...
std::string endOf(sys::Process& p) {
  auto st = p.Wait();
  return st ? st->String() : st.error().message();
}

// ---- the local chunk store ----

class ImgCBTTest : public LiveImageTest {
 protected:
  void SetUp() override {
    LiveImageTest::SetUp();
    ::setenv("CORVID_IMGCBT_KEY", "ein geheimer Satz", 1);
    store_ = dir_.Join("store");
  }
  void TearDown() override { ::unsetenv("CORVID_IMGCBT_KEY"); }

  // The volume C of the tests.
  std::string volume() {
    const std::string img = makeVolume("c");
    auto src = diskimage::OpenVolumeFile(img);
    EXPECT_THAT(src, IsOk());
    volume_size_ = src ? src->VolumeSize() : 0;
    return img;
  }

  struct Run {
    std::string snapshot;
    int64_t positions = 0, read = 0, reused = 0;
    std::string text;  // everything the run printed
  };
  // imgcbt on volume, its summary picked apart.
  Run imgcbt(const std::string& volume) {
    const size_t before = cli_->out().size();
    Run r;
    auto ok = Dispatch(*cli_, "imgcbt", {volume, store_});
    EXPECT_THAT(ok, IsOk());
    r.text = since(cli_->out(), before);
    std::smatch m;
    static const std::regex summary(
        "snapshot=(img-C-[0-9]+)  Volumegröße=2[34] MiB\n"
        "Positionen=([0-9]+)  Null=[0-9]+  gelesen=([0-9]+) \\([0-9]+ MiB\\)  neu=[0-9]+ \\([0-9]+ MiB\\)  "
        "wiederverwendet=([0-9]+)\n$");
    EXPECT_TRUE(std::regex_search(r.text, m, summary)) << r.text;
    if (m.empty()) return r;
    r.snapshot = m[1];
    r.positions = std::stoll(m[2]);
    r.read = std::stoll(m[3]);
    r.reused = std::stoll(m[4]);
    return r;
  }
  std::string restored(const std::string& snapshot) {
    const std::string out = dir_.Join(snapshot + ".img");
    const size_t before = cli_->out().size();
    EXPECT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, snapshot, out}), IsOk());
    EXPECT_EQ(since(cli_->out(), before), Sprintf("restored %s -> %s (%d bytes)\n", snapshot, out, volume_size_));
    return fileSha(out);
  }
  imgcbt::LoadedState state() {
    auto l = imgcbt::LoadState(store_, "cli", "C");
    EXPECT_THAT(l, IsOk());
    return l ? *l : imgcbt::LoadedState{};
  }
  // The built program's imgcbt-restore of snapshot over the file out,
  // named as it is or, with standard_output, as /dev/stdout sent into the
  // file (opened for appending, as the shell's >> does).
  testkit::CliResult restoreOver(testkit::CliProgram& program, const std::string& snapshot, const std::string& out,
                                 bool standard_output) {
    if (!standard_output) return program.Exec({"imgcbt-restore", store_, snapshot, out});
    const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    testkit::CliResult r = program.ExecInto({"imgcbt-restore", store_, snapshot, "/dev/stdout"}, fd);
    ::close(fd);
    return r;
  }
  // It ended as an image that fits ends, or as one of size bytes refused
  // before anything was written over named (as the program was told it).
  static void expectEnded(const testkit::CliResult& r, bool fits, const std::string& named, int64_t size) {
    if (fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, MatchesRegex(Sprintf("error: %s: the image has %d bytes, there is room for [0-9]+ \\(.*\\), "
                                            "the old file stays as it was: no room for the image\n",
                                            named, size)));
  }

  // Chunk-store images of these sizes (multiples of 4 MiB), named
  // img-D-<size>, as imgcbt stores a volume's: one chunk of 4 MiB that do
  // not compress, again and again.
  void repeatedImages(std::initializer_list<uint64_t> sizes) {
    chunk_ = testkit::Noise(static_cast<size_t>(imgstore::kChunkSize), 41);
    auto store = imgstore::Store::New(store_, crypto::Sha256("ein geheimer Satz"));
    ASSERT_THAT(store, IsOk());
    auto put = store->Put(chunk_);
    ASSERT_THAT(put, IsOk());
    for (const uint64_t size : sizes) {
      imgstore::Index idx;
      idx.Item = "cli";
      idx.Volume = "D";
      idx.VolumeSize = static_cast<int64_t>(size);
      idx.Chunks.assign(size / imgstore::kChunkSize, put->digest);
      ASSERT_THAT(store->WriteIndex(Sprintf("img-D-%d", size), idx), IsOk());
    }
  }
  // Whether the file at path holds the image of size bytes.
  bool holdsImage(const std::string& path, uint64_t size) {
    auto f = sys::File::OpenFile(path, O_RDONLY);
    if (!f) return false;
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return false;
    std::string got(chunk_.size(), '\0');
    for (uint64_t at = 0; at < size; at += chunk_.size()) {
      if (::pread(f->fd(), got.data(), got.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(got.size()) ||
          got != chunk_) {
        return false;
      }
    }
    return true;
  }


  std::string store_;
  int64_t volume_size_ = 0;
  std::string chunk_;  // of repeatedImages
};

TEST_F(ImgCBTTest, FullThenIncrementalRunsRestoreByteForByte) {
  const std::string img = volume();
  journal_.Set("C:\\", usn::State{.JournalID = 7, .NextUSN = 100}, {});
  start({{"C:\\", img}});
  const std::string first_stream = streamOf(img);

  // C:\ names volume C in the snapshot and the state.
  Run full = imgcbt("C:\\");
  EXPECT_EQ(full.read, full.positions) << "the first run reads every position";
  EXPECT_EQ(full.reused, 0);
  EXPECT_THAT(full.text, Not(HasSubstr("voller Lauf")));
  imgcbt::LoadedState st = state();
  ASSERT_TRUE(st.found);
  EXPECT_EQ(st.state.Snapshot, full.snapshot);
  EXPECT_EQ(st.state.USNJournalID, 7u);
  EXPECT_EQ(st.state.USNNextUSN, 100);
  EXPECT_THAT(Time::ParseRFC3339(st.state.LastFull), IsOk()) << "a state that could never spare a full read";

  copyIn(img, "/note.txt", "second version, a little longer\n");
  copyIn(img, "/new.bin", testkit::Noise(1u << 20, 2));
  journal_.Set("C:\\", usn::State{.JournalID = 7, .NextUSN = 102},
               {{100, {refOf(img, "note.txt"), 5}}, {101, {refOf(img, "new.bin"), 5}}});
  Run inc = imgcbt("C:\\");
  EXPECT_THAT(inc.text, StartsWith("USN: 2 geänderte Journal-Einträge seit letztem Lauf\n"));
  EXPECT_LT(inc.read, inc.positions) << "the unchanged big file was read again";
  EXPECT_GT(inc.reused, 0);
  EXPECT_EQ(state().state.LastFull, st.state.LastFull) << "an incremental run keeps the last full read";

  EXPECT_EQ(restored(inc.snapshot), sha(streamOf(img)));
  EXPECT_EQ(restored(full.snapshot), sha(first_stream));
}

// The tool trusts a saved state exactly when the agent's image job does.
TEST_F(ImgCBTTest, UntrustedStatesMeanAFullRun) {
  const std::string img = volume();
  const usn::State journal{.JournalID = 7, .NextUSN = 100};
  journal_.Set("C:", journal, {});
  start({{"C:", img}});
  Run base = imgcbt("C:");
  const imgcbt::LoadedState good = state();
  ASSERT_TRUE(good.found);
  const std::string stream_sha = sha(streamOf(img));

  struct Case {
    std::string name;
    std::function<void(imgcbt::State&)> edit;
    usn::State journal;
    std::string line;
  } cases[] = {
      {"journal recreated", nullptr, {.JournalID = 8, .NextUSN = 100},
       "USN-Journal zurückgesetzt/neu — voller Lauf\n"},
      {"journal cut back", nullptr, {.JournalID = 7, .NextUSN = 300, .LowestValidUSN = 101},
       "USN-Journal reicht nicht bis zum letzten Lauf zurück — voller Lauf\n"},
      {"last full read 15 days ago",
       [](imgcbt::State& s) { s.LastFull = Time::Now().Add(-std::chrono::hours(24 * 15)).UTC().FormatRFC3339(); },
       journal, "letzter voller Lauf unbekannt oder älter als 14 Tage — voller Lauf\n"},
      {"last full read missing", [](imgcbt::State& s) { s.LastFull = ""; }, journal,
       "letzter voller Lauf unbekannt oder älter als 14 Tage — voller Lauf\n"},
      {"saved image gone", [](imgcbt::State& s) { s.Snapshot = "img-C-1"; }, journal,
       "WARN Vorindex unlesbar ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imgcbt::State s = good.state;
    if (c.edit) c.edit(s);
    ASSERT_THAT(imgcbt::SaveState(store_, "cli", "C", good.bitmap, s), IsOk());
    journal_.Set("C:", c.journal, {});
    Run r = imgcbt("C:");
    EXPECT_THAT(r.text, HasSubstr(c.line));
    EXPECT_EQ(r.read, r.positions);
    EXPECT_EQ(r.reused, 0);
    EXPECT_EQ(restored(r.snapshot), stream_sha);
    EXPECT_EQ(state().state.Snapshot, r.snapshot);
  }

  // The untouched state, for contrast, spares the read.
  EXPECT_EQ(good.state.Snapshot, base.snapshot);
  ASSERT_THAT(imgcbt::SaveState(store_, "cli", "C", good.bitmap, good.state), IsOk());
  journal_.Set("C:", journal, {});
  Run same = imgcbt("C:");
  EXPECT_THAT(same.text, StartsWith("USN: 0 geänderte Journal-Einträge seit letztem Lauf\n"));
  EXPECT_LT(same.read, same.positions);
  EXPECT_EQ(restored(same.snapshot), stream_sha);
}

TEST_F(ImgCBTTest, WithoutAJournalTheRunWarnsAndSavesNoState) {
  const std::string img = volume();
  start({{"C:", img}});
  Run r = imgcbt("C:");
  EXPECT_THAT(r.text, StartsWith("WARN USN nicht verfügbar (volume \"C:\" has no change journal) — voller Lauf\n"));
  EXPECT_EQ(r.read, r.positions);
  EXPECT_FALSE(state().found);
  EXPECT_EQ(restored(r.snapshot), sha(streamOf(img)));
}

TEST_F(ImgCBTTest, RestoreNeedsTheSnapshotAndTheKey) {
  const std::string img = volume();
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 100}, {});
  start({{"C:", img}});
  Run full = imgcbt("C:");

  const std::string out = dir_.Join("none.img");
  auto missing = Dispatch(*cli_, "imgcbt-restore", {store_, "img-C-1", out});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("img-C-1.json"));
  EXPECT_FALSE(sys::PathExists(out));

  // Another key text reads no chunk: nothing is left behind.
  ::setenv("CORVID_IMGCBT_KEY", "ein anderer Satz", 1);
  auto wrong = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), MatchesRegex("chunk [0-9]+/[0-9]+: .*"));
  EXPECT_FALSE(sys::PathExists(out));

  // Without a key text nothing is opened or made.
  ::unsetenv("CORVID_IMGCBT_KEY");
  const std::string fresh = dir_.Join("fresh");
  for (const std::string name : {"imgcbt", "imgcbt-restore"}) {
    Words w = name == "imgcbt" ? Words{"C:", fresh} : Words{fresh, full.snapshot, dir_.Join("x.img")};
    auto r = Dispatch(*cli_, name, w);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("CORVID_IMGCBT_KEY is not set"));
  }
  EXPECT_FALSE(sys::PathExists(fresh));
  EXPECT_FALSE(sys::PathExists(dir_.Join("x.img")));
}

// The image reaches the output's name only once it is whole: a restore that
// fails on the way (a damaged chunk, another key text) leaves a file or a
// link that was there as it was, and no new file.
TEST_F(ImgCBTTest, AFailedRestoreLeavesWhatWasThere) {
  const std::string img = volume();
  journal_.Set("C:", usn::State{.JournalID = 7, .NextUSN = 100}, {});
  start({{"C:", img}});
  Run full = imgcbt("C:");

  const std::string out_dir = dir_.Join("out");
  ASSERT_THAT(sys::MkdirAll(out_dir, 0700), IsOk());
  const std::string existing = out_dir + "/existing.img", linked = out_dir + "/linked.img";
  const std::string link_target = dir_.Join("link-target.img"), fresh = out_dir + "/fresh.img";
  ASSERT_THAT(sys::WriteFile(existing, "the previous image"), IsOk());
  ASSERT_THAT(sys::WriteFile(link_target, "what the link points at"), IsOk());
  ASSERT_EQ(::symlink(link_target.c_str(), linked.c_str()), 0);
  // Compared whole, reported by size (an image is no text to print).
  auto holds = [](const std::string& path, const std::string& want) {
    const std::string got = sys::ReadFile(path).value_or("<missing>");
    EXPECT_TRUE(got == want) << path << " holds " << got.size() << " bytes, not \"" << want << "\"";
  };
  auto untouched = [&] {
    holds(existing, "the previous image");
    holds(link_target, "what the link points at");
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(linked, ec));
    EXPECT_EQ(fs::read_symlink(linked, ec).string(), link_target);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out_dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"existing.img", "linked.img"})) << "no new or temporary file";
  };

  // Another key text: the first chunk already fails.
  ::setenv("CORVID_IMGCBT_KEY", "ein anderer Satz", 1);
  for (const std::string& out : {existing, linked, fresh}) {
    SCOPED_TRACE(out);
    EXPECT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), Not(IsOk()));
    untouched();
  }
  ::setenv("CORVID_IMGCBT_KEY", "ein geheimer Satz", 1);

  // A chunk past the first cut short: part of the image is written before
  // the restore fails.
  auto store = imgstore::Store::New(store_, crypto::Sha256("ein geheimer Satz"));
  ASSERT_THAT(store, IsOk());
  auto index = store->ReadIndex(full.snapshot);
  ASSERT_THAT(index, IsOk());
  std::string last;
  for (const auto& digest : index->Chunks) {
    if (!digest.empty()) last = digest;
  }
  ASSERT_NE(last, index->Chunks.front()) << "the volume needs two stored chunks";
  auto chunk = store->chunkPath(last);
  ASSERT_THAT(chunk, IsOk());
  auto bytes = sys::ReadFile(*chunk);
  ASSERT_THAT(bytes, IsOk());
  ASSERT_THAT(sys::WriteFile(*chunk, bytes->substr(0, bytes->size() / 2)), IsOk());
  for (const std::string& out : {existing, linked, fresh}) {
    SCOPED_TRACE(out);
    auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), MatchesRegex("chunk [0-9]+/[0-9]+: .*"));
    untouched();
  }

  // Whole again: the image replaces the file, and the file the link names
  // (the link stays a link).
  ASSERT_THAT(sys::WriteFile(*chunk, *bytes), IsOk());
  const std::string want = sha(streamOf(img));
  for (const std::string& out : {existing, linked}) {
    SCOPED_TRACE(out);
    ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), IsOk());
    EXPECT_EQ(fileSha(out), want);
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(existing, ec)));
  EXPECT_TRUE(fs::is_symlink(linked, ec));
  EXPECT_EQ(fs::read_symlink(linked, ec).string(), link_target);
  EXPECT_EQ(fileSha(link_target), want);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out_dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"existing.img", "linked.img"})) << "no new or temporary file";
}

// A device gets the image written in place: named directly and through a
// link (as /dev/disk/by-id/… are), which stays a link. The source is
// checked before the device is opened, so a wrong key leaves it as it
// was, and a device too small for the image is refused before anything
// is written.
TEST_F(ImgCBTTest, RestoresOntoADeviceDirectlyAndThroughALink) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string image = streamOf(img);
  ASSERT_EQ(static_cast<int64_t>(image.size()), volume_size_);

  // A disk a little larger than the image, full of a pattern.
  const std::string pattern(static_cast<size_t>(volume_size_) + (1u << 20), '\xee');
  ASSERT_THAT(sys::WriteFile(dir_.Join("disk.raw"), pattern), IsOk());
  auto loop = testkit::LoopDevice::Attach(dir_.Join("disk.raw"));
  if (!loop) GTEST_SKIP() << "no loop device here: " << loop.error().message();
  ASSERT_THAT(sys::WriteFile(dir_.Join("small.raw"), std::string(1u << 20, '\xee')), IsOk());
  auto small = testkit::LoopDevice::Attach(dir_.Join("small.raw"));
  if (!small) GTEST_SKIP() << "no loop device here: " << small.error().message();
  const std::string link = dir_.Join("by-id-disk");
  ASSERT_EQ(::symlink(loop->path().c_str(), link.c_str()), 0);
  auto device = [&](const std::string& dev) { return sys::ReadFile(dev).value_or("<unreadable>"); };
  auto refill = [&] {
    auto f = sys::File::OpenFile(loop->path(), O_WRONLY);
    ASSERT_THAT(f, IsOk());
    ASSERT_THAT(f->Write(pattern), IsOk());
    ASSERT_THAT(f->Sync(), IsOk());
  };

  ::setenv("CORVID_IMGCBT_KEY", "ein anderer Satz", 1);
  auto wrong = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, link});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), MatchesRegex("chunk [0-9]+/[0-9]+: .*"));
  EXPECT_TRUE(device(loop->path()) == pattern) << "the device was written before the source was checked";
  ::setenv("CORVID_IMGCBT_KEY", "ein geheimer Satz", 1);

  auto too_small = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, small->path()});
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().message(),
            Sprintf("%s: das Gerät fasst %d Bytes, das Abbild hat %d", small->path(), 1u << 20, volume_size_));
  EXPECT_TRUE(device(small->path()) == std::string(1u << 20, '\xee'));

  for (const std::string& out : {loop->path(), link}) {
    SCOPED_TRACE(out);
    refill();
    const size_t before = cli_->out().size();
    ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), IsOk());
    EXPECT_EQ(since(cli_->out(), before), Sprintf("restored %s -> %s (%d bytes)\n", full.snapshot, out, volume_size_));
    const std::string got = device(loop->path());
    ASSERT_EQ(got.size(), pattern.size()) << "the device's size";
    EXPECT_EQ(sha(got.substr(0, image.size())), sha(image)) << "the device does not hold the image";
    EXPECT_TRUE(got.substr(image.size()) == pattern.substr(image.size())) << "written past the image";
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_symlink(link, ec));
  EXPECT_EQ(fs::read_symlink(link, ec).string(), loop->path());

  // A device that keeps nothing.
  const size_t before = cli_->out().size();
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, "/dev/null"}), IsOk());
  EXPECT_EQ(since(cli_->out(), before), Sprintf("restored %s -> /dev/null (%d bytes)\n", full.snapshot, volume_size_));
}

// An existing image keeps its owner, group and mode (a private image of
// another user stays private); a new one gets 0666 before the mask. What
// can hold no image is refused with the reason, at once.
TEST_F(ImgCBTTest, RestoreKeepsOwnerAndModeAndRefusesWhatCannotHoldAnImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string want = sha(streamOf(img));

  const std::string theirs = dir_.Join("theirs.img");
  ASSERT_THAT(sys::WriteFile(theirs, "their previous image"), IsOk());
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, theirs}), IsOk());
  EXPECT_EQ(fileSha(theirs), want);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the private image became readable";

  const std::string fresh = dir_.Join("fresh.img");
  const mode_t mask = ::umask(022);
  auto made = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, fresh});
  ::umask(mask);
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // (A FIFO can: the console waits for its reader, tested below.)
  ASSERT_THAT(sys::MkdirAll(dir_.Join("folder"), 0755), IsOk());
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"folder", " is a folder: neither a file nor a device"}}) {
    auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, dir_.Join(name)});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), dir_.Join(name) + why);
  }
}

// A writable image in a folder where no new file can be made is written in
// place, and the command says so; the source is checked first, so a wrong
// key leaves it as it was. A new file there is refused.
TEST_F(ImgCBTTest, RestoreIntoAFolderWhereNoFileCanBeMadeWritesInPlace) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string folder = dir_.Join("locked");
  ASSERT_THAT(sys::MkdirAll(folder, 0755), IsOk());
  const std::string out = folder + "/disk.img";
  // Longer than the image: the rest must go.
  const std::string old(static_cast<size_t>(volume_size_) + 12345, 'o');
  ASSERT_THAT(sys::WriteFile(out, old), IsOk());
  testkit::ImmutableFolder locked(folder);
  if (!locked.set()) GTEST_SKIP() << "cannot make a folder immutable here: " << locked.why();

  ::setenv("CORVID_IMGCBT_KEY", "ein anderer Satz", 1);
  EXPECT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), Not(IsOk()));
  EXPECT_TRUE(sys::ReadFile(out).value_or("") == old) << "written before the source was checked";
  ::setenv("CORVID_IMGCBT_KEY", "ein geheimer Satz", 1);

  const size_t before = cli_->out().size();
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), IsOk());
  EXPECT_EQ(since(cli_->out(), before),
            Sprintf("Hinweis: %s wird an Ort und Stelle überschrieben (daneben lässt sich keine neue Datei mit "
                    "Besitzer und Rechten der alten anlegen); bricht der Vorgang ab, bleibt die Datei "
                    "unvollständig\nrestored %s -> %s (%d bytes)\n",
                    out, full.snapshot, out, volume_size_));
  EXPECT_EQ(fileSha(out), sha(streamOf(img)));

  auto fresh = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, folder + "/new.img"});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(ErrnoOf(fresh.error()), EPERM) << fresh.error().message();
  EXPECT_EQ(treeOf(folder), std::set<std::string>{"disk.img"});
}

// A pipe or a socket reached through /proc/self/fd (what /dev/stdout and a
// shell's >(…) give) is a stream: the image is written into it. A FIFO
// with a reader is one too; a FIFO that nobody reads ends the command at
// once with the reason instead of waiting for a reader.
TEST_F(ImgCBTTest, RestoreStreamsIntoPipesSocketsAndFIFOsWithAReader) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string want = sha(streamOf(img));

  struct Case {
    std::string name;
    std::function<std::pair<int, int>()> make;  // (our end to read, the end the command writes)
  } cases[] = {
      {"pipe",
       [] {
         int p[2] = {-1, -1};
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         return std::make_pair(p[0], p[1]);
       }},
      {"socket",
       [] {
         int s[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
         ::shutdown(s[0], SHUT_WR);
         return std::make_pair(s[0], s[1]);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reader, writer] = c.make();
    ASSERT_GE(reader, 0);
    testkit::Drain drain(reader);
    const std::string out = "/proc/self/fd/" + std::to_string(writer);
    const size_t before = cli_->out().size();
    auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out});
    ::close(writer);
    const std::string got = drain.Wait();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(since(cli_->out(), before), Sprintf("restored %s -> %s (%d bytes)\n", full.snapshot, out, volume_size_));
    EXPECT_EQ(sha(got), want) << "the stream holds " << got.size() << " bytes";
  }

  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    testkit::Drain drain(reader);
    auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, fifo});
    // A writer that comes and goes ends the reader also when the command
    // never opened the FIFO.
    const int nudge = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nudge >= 0) ::close(nudge);
    const std::string got = drain.Wait();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(sha(got), want) << "the FIFO carried " << got.size() << " bytes";
  }

  // A FIFO that nobody reads yet is waited for (the program's own wait is
  // tested below), as long as the command's context lasts.
  CancellableContext cancelled = WithCancel(kBg);
  cancelled.cancel();
  Result<void> unread;
  const size_t before = cli_->out().size();
  const bool ended = testkit::EndsWithin(std::chrono::seconds(60), {fifo}, [&] {
    unread = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, fifo}, cancelled.ctx);
  });
  EXPECT_TRUE(ended) << "the wait for a reader outlasted the command's context";
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().Is(ErrCancelled)) << unread.error().message();
  EXPECT_EQ(since(cli_->out(), before), waitNote(fifo));
}

// mkfifo p; corvid-cli imgcbt-restore STORE SNAP p & dd if=p of=…: the
// program, started first, waits for the FIFO's reader as a plain open
// would, and says so.
TEST_F(ImgCBTTest, TheProgramWaitsForAReaderOfTheFIFO) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  testkit::CliProgram program;
  HeldOutput out = HeldOutput::Fifo(dir_.Join("p"), false);
  StringWriter err;
  auto p = startRestore(program, store_, full.snapshot, out, err);
  ASSERT_NE(p, nullptr);
  std::string said = readFd(out.watch, waitNote(out.path));
  const bool waited = said.find(waitNote(out.path)) != std::string::npos;
  testkit::Drain drain(::open(out.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string end = endOf(*p);
  if (!waited) {
    // The program never opened the FIFO: a writer that comes and goes ends
    // the reader.
    const int nudge = ::open(out.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nudge >= 0) ::close(nudge);
  }
  const std::string got = drain.Wait();
  said += readFd(out.watch);
  EXPECT_TRUE(waited) << "the program did not wait for a reader: " << err.str();
  EXPECT_EQ(end, "exit status 0") << err.str();
  EXPECT_EQ(sha(got), sha(streamOf(img))) << "the FIFO carried " << got.size() << " bytes";
  EXPECT_EQ(said, waitNote(out.path) + Sprintf("restored %s -> %s (%d bytes)\n", full.snapshot, out.path,
                                               volume_size_));
  EXPECT_EQ(err.str(), "");
}

// Ctrl-C and SIGTERM end the program within a second also while its output
// holds it: a write that waits for a reader that reads no more, or an open
// that waits for a reader to come. It ends with the cancellation's error
// line and status 1.
TEST_F(ImgCBTTest, SigintAndSigtermEndARestoreThatWaitsForItsReaderWithinASecond) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  testkit::CliProgram program;
  struct Case {
    std::string name;
    std::function<HeldOutput(const std::string& fifo)> make;
  } cases[] = {
      {"a FIFO read no more", [](const std::string& fifo) { return HeldOutput::Fifo(fifo, true); }},
      {"a FIFO nobody reads", [](const std::string& fifo) { return HeldOutput::Fifo(fifo, false); }},
      {"standard output, a pipe read no more", [](const std::string&) { return HeldOutput::StandardOutput(false); }},
      {"standard output, a socket read no more", [](const std::string&) { return HeldOutput::StandardOutput(true); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.name + ", " + ::strsignal(sig));
      HeldOutput out = c.make(dir_.Join("fifo" + std::to_string(n++)));
      ASSERT_TRUE(out.reader >= 0 || out.watch >= 0);
      StringWriter err;
      auto p = startRestore(program, store_, full.snapshot, out, err);
      ASSERT_NE(p, nullptr);
      // Waiting: the first bytes reached the reader, who takes no more; or
      // the program said that it waits for one.
      if (out.reader >= 0) {
        pollfd first{out.reader, POLLIN, 0};
        EXPECT_EQ(::poll(&first, 1, 60000), 1);
      } else {
        EXPECT_THAT(readFd(out.watch, waitNote(out.path)), HasSubstr(waitNote(out.path))) << err.str();
      }
      ASSERT_EQ(::kill(p->pid(), sig), 0);
      EXPECT_TRUE(testkit::ExitsWithin(p->pid(), std::chrono::seconds(1))) << "still running a second later";
      p->Terminate();
      EXPECT_EQ(endOf(*p), "exit status 1");
      EXPECT_EQ(err.str(), "error: context canceled\n");
    }
  }
}

// A new image goes to a share where new files have a name from their
// start (a FUSE mount has no unnamed files), and the share stops answering
// for a moment while it is written. Ctrl-C cannot end the restore in order
// while its write waits, so the console ends at once after its wind-down;
// the share answers again within that end's bound, and the named
// temporary, root's file with part of the image, is removed from the
// target folder rather than left there.
TEST_F(ImgCBTTest, TheEndAtOnceRemovesANewImagesNamedTemporary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE mounts";
  repeatedImages({1024u << 20});
  const std::string under = dir_.Join("ziel-echt");
  const std::string target = dir_.Join("ziel");
  ASSERT_TRUE(sys::MkdirAll(under, 0755));
  ASSERT_TRUE(sys::MkdirAll(target, 0755));
  auto share = testkit::StoppableMount::Start(under, target);
  if (!share) GTEST_SKIP() << "no FUSE mount here: " << share.error().message();

  testkit::CliProgram program;
  StringWriter err;
  auto p = program.Start({"imgcbt-restore", store_, Sprintf("img-D-%d", 1024u << 20), target + "/neu.img"},
                         sys::Command{.stderr_writer = &err});
  ASSERT_THAT(p, IsOk());
  auto names = [&] {
    std::vector<std::string> out;
    auto entries = sys::ReadDir(under);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  };
  // Under way: its temporary holds a part of the image.
  auto written = [&] {
    for (const std::string& name : names()) {
      struct stat st {};
      if (::stat((under + "/" + name).c_str(), &st) == 0 && st.st_size > 0) return true;
    }
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!written() && std::chrono::steady_clock::now() < limit &&
         !testkit::ExitsWithin((*p)->pid(), std::chrono::milliseconds(5))) {
  }
  ASSERT_TRUE(written()) << err.str();
  (*share)->Stop();
  ASSERT_THAT(names(), ElementsAre(MatchesRegex("\\.neu\\.img-[0-9]+\\.tmp")));
  ASSERT_EQ(::kill((*p)->pid(), SIGINT), 0);
  // The share hangs past the wind-down (a quarter of a second), so the
  // end is the end at once, whose line comes before its undo; the share
  // answers again within that end's bound.
  const auto said = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (err.str().empty() && std::chrono::steady_clock::now() < said &&
         !testkit::ExitsWithin((*p)->pid(), std::chrono::milliseconds(1))) {
  }
  (*share)->Resume();
  EXPECT_TRUE(testkit::ExitsWithin((*p)->pid(), std::chrono::seconds(2))) << "still running long after Ctrl-C";
  EXPECT_EQ(endOf(**p), "exit status 1");
  EXPECT_EQ(err.str(), "error: context canceled\n");
  // What the ended process began there, the share finishes after it is
  // gone: the removal of a file still open is the daemon's removal of its
  // hidden name (.fuse_hidden…) once the file is released.
  const auto finished = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!names().empty() && std::chrono::steady_clock::now() < finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(names(), ::testing::IsEmpty()) << "left in the target folder";
}

// A reader that goes away (reads a MiB and leaves) is a write error that
// names the output, as any other: an "error:" line and status 1, not the
// silent end of the program by SIGPIPE.
TEST_F(ImgCBTTest, AReaderThatGoesAwayIsAWriteErrorNamingTheOutput) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  testkit::CliProgram program;
  struct Case {
    std::string name;
    std::function<HeldOutput()> make;
  } cases[] = {
      {"FIFO", [&] { return HeldOutput::Fifo(dir_.Join("gone"), true); }},
      {"standard output, a pipe", [] { return HeldOutput::StandardOutput(false); }},
      {"standard output, a socket", [] { return HeldOutput::StandardOutput(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldOutput out = c.make();
    ASSERT_GE(out.reader, 0);
    StringWriter err;
    auto p = startRestore(program, store_, full.snapshot, out, err);
    ASSERT_NE(p, nullptr);
    size_t got = 0;
    char buf[65536];
    while (got < (1u << 20)) {
      pollfd in{out.reader, POLLIN, 0};
      if (::poll(&in, 1, 60000) != 1) break;
      const ssize_t r = ::read(out.reader, buf, sizeof buf);
      if (r <= 0 && errno != EAGAIN && errno != EINTR) break;
      if (r > 0) got += static_cast<size_t>(r);
    }
    EXPECT_GE(got, 1u << 20);
    ::close(out.reader);
    out.reader = -1;
    EXPECT_TRUE(testkit::ExitsWithin(p->pid(), std::chrono::seconds(60)));
    p->Terminate();
    EXPECT_EQ(endOf(*p), "exit status 1");
    EXPECT_EQ(err.str(), "error: write " + out.path + ": Broken pipe\n");
    if (out.watch >= 0) {
      EXPECT_EQ(readFd(out.watch), "");
    }
  }
}

// The restore's own line ("restored … -> out.img") is console output like
// any other: with a standard output that takes nothing, the restore ends
// by the console's rule (a reader gone: as by SIGPIPE; no room or closed:
// status 1 and one line naming standard output). The image is whole.
TEST_F(ImgCBTTest, TheRestoresLineFollowsTheConsolesOutputRule) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string want = sha(streamOf(img));
  testkit::CliProgram program;
  const struct {
    testkit::DeadOutput out;
    int status;
    std::string err;
  } cases[] = {
      {testkit::DeadOutput::kReaderGone, 128 + SIGPIPE, ""},
      {testkit::DeadOutput::kNoRoom, 1, "error: standard output: write: No space left on device\n"},
      {testkit::DeadOutput::kClosed, 1, "error: standard output: write: Bad file descriptor\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testkit::DeadOutputName(c.out));
    const std::string out = dir_.Join("dead" + std::to_string(n++) + ".img");
    const testkit::CliResult r =
        program.ExecDead({"imgcbt-restore", store_, full.snapshot, out}, c.out, std::chrono::seconds(120));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fileSha(out), want);
  }
}

// Standard output closed when the tool starts (`>&-`): it stays closed.
// /dev/stdout, or a descriptor link that leads to it, names no output then
// and is refused before anything is written; /dev/null, which a closed
// descriptor is commonly filled with, stays an output of its own (the
// restore runs; only its line cannot be shown).
TEST_F(ImgCBTTest, AStandardOutputClosedAtTheStartIsNoImageOutput) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  testkit::CliProgram program;
  for (const std::string path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(path);
    const testkit::CliResult r = program.ExecDead({"imgcbt-restore", store_, full.snapshot, path},
                                                  testkit::DeadOutput::kClosed, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + path + ": standard output is closed\n");
  }
  const testkit::CliResult null = program.ExecDead({"imgcbt-restore", store_, full.snapshot, "/dev/null"},
                                                   testkit::DeadOutput::kClosed, std::chrono::seconds(120));
  EXPECT_EQ(null.status, 1);
  EXPECT_EQ(null.err, "error: standard output: write: Bad file descriptor\n");
}

// The tool's own standard output as the output: the image alone goes
// there (for `| ssh host dd of=/dev/sdb`), the command's lines go to
// standard error.
TEST_F(ImgCBTTest, RestoreToStandardOutputCarriesTheImageAlone) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  testkit::CliProgram program;
  testkit::CliResult r = program.Exec({"imgcbt-restore", store_, full.snapshot, "/dev/stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sha(r.out), sha(streamOf(img))) << "standard output holds " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, Sprintf("restored %s -> /dev/stdout (%d bytes)\n", full.snapshot, volume_size_));
}

// A file named through a descriptor (exec 3<>big.img; … /dev/fd/3, or
// /dev/stdout sent into a file) holds the image alone afterwards: written
// from its start and cut, however the descriptor was opened. With the
// image on standard output the command's lines go to standard error.
TEST_F(ImgCBTTest, AFileNamedThroughADescriptorHoldsTheImageAlone) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string want = sha(streamOf(img));
  // Larger than the image: its tail must go.
  const std::string old(static_cast<size_t>(volume_size_) + (3u << 20), 'o');
  struct Case {
    std::string name;
    int flags;
    std::string prefix;  // else the program's standard output
  } cases[] = {
      {"read and write", O_RDWR, "/dev/fd/"},
      {"appending", O_WRONLY | O_APPEND, "/proc/self/fd/"},
      {"standard output, appending", O_WRONLY | O_APPEND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("big.img");
    ASSERT_THAT(sys::WriteFile(path, old), IsOk());
    const int fd = ::open(path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.prefix.empty()) {
      testkit::CliProgram program;
      testkit::CliResult r = program.ExecInto({"imgcbt-restore", store_, full.snapshot, "/dev/stdout"}, fd);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, EndsWith(Sprintf("restored %s -> /dev/stdout (%d bytes)\n", full.snapshot, volume_size_)));
    } else {
      const std::string out = c.prefix + std::to_string(fd);
      const size_t before = cli_->out().size();
      EXPECT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), IsOk());
      EXPECT_THAT(since(cli_->out(), before),
                  EndsWith(Sprintf("restored %s -> %s (%d bytes)\n", full.snapshot, out, volume_size_)));
    }
    ::close(fd);
    const std::string got = sys::ReadFile(path).value_or("");
    EXPECT_EQ(static_cast<int64_t>(got.size()), volume_size_) << "the file is not cut to the image";
    EXPECT_EQ(sha(got.substr(0, static_cast<size_t>(volume_size_))), want) << "the file does not start with the image";
  }
}

// A file with several names is written in place, so that every name shows
// the image (as truncating and writing it would), not just the one given.
TEST_F(ImgCBTTest, AFileWithSeveralNamesGetsTheImageUnderEachOfThem) {
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string out = dir_.Join("disk.img"), other = dir_.Join("same-disk.img");
  ASSERT_THAT(sys::WriteFile(out, "the previous image, a little longer than nothing"), IsOk());
  ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
  const size_t before = cli_->out().size();
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), IsOk());
  const std::string want = sha(streamOf(img));
  EXPECT_EQ(fileSha(out), want);
  EXPECT_EQ(fileSha(other), want) << "the other name kept the old bytes";
  EXPECT_THAT(since(cli_->out(), before),
              StartsWith(Sprintf("Hinweis: %s wird an Ort und Stelle überschrieben (", out)));
}

// Where the file system holds the old image but not a second one beside
// it, the image is written in place (the source was checked first), as
// truncating and writing it would; a failure to read the source leaves the
// file as it was.
TEST_F(ImgCBTTest, WithoutRoomForTwoCopiesTheFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string small = dir_.Join("small");
  ASSERT_THAT(sys::MkdirAll(small, 0755), IsOk());
  // Room for the old image and a third of another.
  auto mounted = testkit::Mount::Tmpfs(small, static_cast<uint64_t>(volume_size_) * 4 / 3);
  if (!mounted) GTEST_SKIP() << "no tmpfs here: " << mounted.error().message();
  const std::string out = small + "/disk.img";
  const std::string old(static_cast<size_t>(volume_size_), 'o');
  ASSERT_THAT(sys::WriteFile(out, old), IsOk());

  ::setenv("CORVID_IMGCBT_KEY", "ein anderer Satz", 1);
  EXPECT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out}), Not(IsOk()));
  EXPECT_TRUE(sys::ReadFile(out).value_or("") == old) << "written before the source was checked";
  ::setenv("CORVID_IMGCBT_KEY", "ein geheimer Satz", 1);

  const size_t before = cli_->out().size();
  auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, out});
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(since(cli_->out(), before),
              StartsWith(Sprintf("Hinweis: %s wird an Ort und Stelle überschrieben (", out)));
  EXPECT_EQ(fileSha(out), sha(streamOf(img)));
  EXPECT_EQ(treeOf(small), std::set<std::string>{"disk.img"});

  // Room neither beside a small file nor in its place: refused before
  // anything is written, with both sizes; the file stays as it was.
  const std::string tiny = small + "/tiny.img";
  ASSERT_THAT(sys::WriteFile(tiny, "the previous image"), IsOk());
  auto refused = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, tiny});
  ASSERT_FALSE(refused) << "the image was written over an 18-byte file on a full file system";
  EXPECT_THAT(refused.error().message(), StartsWith(tiny + ": "));
  EXPECT_THAT(refused.error().message(), HasSubstr(std::to_string(volume_size_)));
  const std::string kept = sys::ReadFile(tiny).value_or("<missing>");
  EXPECT_TRUE(kept == "the previous image") << "the old file holds " << kept.size() << " bytes";
  EXPECT_EQ(treeOf(small), (std::set<std::string>{"disk.img", "tiny.img"}));
}

// Where the file system is not known to write a file's blocks over in
// place (btrfs mounted with compress=zstd, as NAS appliances and Proxmox
// VE hosts have theirs; overlayfs over it, as containers on such hosts
// have it) a thin image whose raw size is above the free space fits: a 512
// MiB disk image (4 MiB of data, zeros after it) on a 300 MiB file system
// is restored whole, over an old file as where there is none, and never
// refused by its size.
TEST_F(ImgCBTTest, WhereTheFileSystemMayNotOverwriteInPlaceAThinImageAboveTheFreeSpaceIsRestoredWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  const std::string nas = dir_.Join("nas"), container = dir_.Join("container");
  ASSERT_THAT(sys::MkdirAll(nas, 0755), IsOk());
  ASSERT_THAT(sys::MkdirAll(container, 0755), IsOk());
  auto btrfs = testkit::Btrfs::Mount(dir_.Join("nas.img"), 300u << 20, nas, "compress=zstd");
  if (!btrfs) GTEST_SKIP() << "cannot mount btrfs here: " << btrfs.error().message();
  auto overlay = testkit::Mount::Overlay(nas + "/lower", nas + "/upper", nas + "/work", container);
  if (!overlay) GTEST_SKIP() << "cannot mount overlayfs here: " << overlay.error().message();
  start({});
  // The thin image, stored as imgcbt stores a volume's.
  constexpr int64_t kThin = int64_t{512} << 20;
  const std::string data = testkit::Lines(imgstore::kChunkSize, 5);
  {
    auto store = imgstore::Store::New(store_, crypto::Sha256("ein geheimer Satz"));
    ASSERT_THAT(store, IsOk());
    imgstore::Index idx;
    idx.Item = "cli";
    idx.Volume = "D";
    idx.VolumeSize = kThin;
    auto put = store->Put(data);
    ASSERT_THAT(put, IsOk());
    idx.Chunks.push_back(put->digest);
    idx.Chunks.resize(static_cast<size_t>(kThin / static_cast<int64_t>(imgstore::kChunkSize)));
    ASSERT_THAT(store->WriteIndex("img-D-1", idx), IsOk());
  }
  for (const std::string& mnt : {nas, container}) {
    SCOPED_TRACE(mnt == nas ? "btrfs" : "overlayfs over btrfs");
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    ASSERT_LT(vfs.f_bfree * vfs.f_frsize, static_cast<uint64_t>(kThin));
    for (const bool old : {false, true}) {
      SCOPED_TRACE(old ? "over an old file" : "a new file");
      const std::string out = mnt + (old ? "/old.img" : "/new.img");
      if (old) {
        ASSERT_THAT(sys::WriteFile(out, "the previous image"), IsOk());
      }
      const size_t before = cli_->out().size();
      auto r = Dispatch(*cli_, "imgcbt-restore", {store_, "img-D-1", out});
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(since(cli_->out(), before), Sprintf("restored img-D-1 -> %s (%d bytes)\n", out, kThin));
      auto f = sys::File::OpenFile(out, O_RDONLY);
      ASSERT_THAT(f, IsOk());
      struct stat st {};
      ASSERT_EQ(::fstat(f->fd(), &st), 0);
      EXPECT_EQ(st.st_size, kThin);
      std::string head(data.size(), '\0');
      ASSERT_EQ(::pread(f->fd(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      EXPECT_TRUE(head == data);
      ASSERT_EQ(::unlink(out.c_str()), 0);
      ::sync();
    }
  }
}

// There writing over a file takes new blocks while it runs (a snapshot may
// keep the old ones for good): a file the image must be written into in
// place (two names in a folder only root may write, or the program's
// standard output sent into it) is refused before anything is written
// where the image is above the free space, and stays whole: the program
// ends with the file, the image's size and the room in its error line. An
// image that fits is written, under every name.
TEST_F(ImgCBTTest, OnBtrfsAFileWrittenInPlaceIsRefusedWhereTheImageCannotFitAndStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a btrfs image";
  const std::string nas = dir_.Join("nas"), dir = nas + "/private";
  ASSERT_THAT(sys::MkdirAll(nas, 0755), IsOk());
  auto btrfs = testkit::Btrfs::Mount(dir_.Join("nas.img"), 300u << 20, nas, "compress=zstd");
  if (!btrfs) GTEST_SKIP() << "cannot mount btrfs here: " << btrfs.error().message();
  ASSERT_THAT(sys::MkdirAll(dir, 0700), IsOk());
  // Images as imgcbt stores a volume's: 4 MiB that do not compress, 64
  // times (256 MiB) and twice (8 MiB).
  const std::string chunk = testkit::Noise(imgstore::kChunkSize, 17);
  constexpr int64_t kLarge = int64_t{256} << 20, kSmall = int64_t{8} << 20;
  {
    auto store = imgstore::Store::New(store_, crypto::Sha256("ein geheimer Satz"));
    ASSERT_THAT(store, IsOk());
    auto put = store->Put(chunk);
    ASSERT_THAT(put, IsOk());
    for (const int64_t size : {kLarge, kSmall}) {
      imgstore::Index idx;
      idx.Item = "cli";
      idx.Volume = "D";
      idx.VolumeSize = size;
      idx.Chunks.assign(static_cast<size_t>(size / static_cast<int64_t>(imgstore::kChunkSize)), put->digest);
      ASSERT_THAT(store->WriteIndex(Sprintf("img-D-%d", size), idx), IsOk());
    }
  }
  std::string small_image;
  for (int64_t at = 0; at < kSmall; at += static_cast<int64_t>(chunk.size())) small_image += chunk;
  // The old image: 100 MiB that do not compress. The large image is above
  // the free space, not above the free space and the old image's blocks.
  const std::string old = testkit::Noise(100u << 20, 18);
  struct Case {
    std::string name;
    bool standard_output;  // else two names
    bool fits;
  } cases[] = {
      {"two names, the image does not fit", false, false},
      {"two names, the image fits", false, true},
      {"standard output sent into the file, the image does not fit", true, false},
      {"standard output sent into the file, the image fits", true, true},
  };
  testkit::CliProgram program;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_THAT(sys::WriteFile(out, old), IsOk());
    if (!c.standard_output) {
      ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
    }
    ::sync();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(nas.c_str(), &vfs), 0);
    ASSERT_LT(vfs.f_bfree * vfs.f_frsize, static_cast<uint64_t>(kLarge));
    ASSERT_GT(vfs.f_bfree * vfs.f_frsize + old.size(), static_cast<uint64_t>(kLarge));
    const int64_t size = c.fits ? kSmall : kLarge;
    const std::string snapshot = Sprintf("img-D-%d", size);
    const std::string named = c.standard_output ? "/dev/stdout" : out;
    expectEnded(restoreOver(program, snapshot, out, c.standard_output), c.fits, named, size);
    for (const std::string& name : {out, other}) {
      if (name == other && c.standard_output) continue;
      SCOPED_TRACE(name);
      const std::string got = sys::ReadFile(name).value_or("<unreadable>");
      if (c.fits) {
        EXPECT_TRUE(got == small_image) << "the file holds " << got.size() << " bytes";
      } else {
        EXPECT_TRUE(got == old) << "the old file holds " << got.size() << " bytes";
      }
    }
    EXPECT_EQ(treeOf(dir).size(), c.standard_output ? 1u : 2u) << "a temporary file stayed";
    for (const std::string& name : {out, other}) ::unlink(name.c_str());
    ::sync();
  }
}

// A write over a file counts only the room it gets: the blocks this
// writer may fill (on btrfs those free to every user; what statfs calls
// free there includes room no data can take) and, where the file is
// written over in place, those of its blocks that no other file shares (a
// plain cp on XFS or btrfs makes a copy whose blocks are the original's,
// and writing over them takes new room). Where the image does not fit
// that, the file is refused before anything is written and stays whole
// under every name; an image that fits is written whole, also over a file
// of its own on XFS where no second copy fits beside it.
TEST_F(ImgCBTTest, AWriteOverAFileCountsOnlyTheRoomItGets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems on loop devices";
  constexpr uint64_t kMiB = 1u << 20;
  repeatedImages({96 * kMiB, 160 * kMiB, 256 * kMiB});
  enum class Fs { kBtrfs, kXfs };
  enum class Named { kOnce, kTwice, kStandardOutput };
  struct Case {
    std::string name;
    Fs fs;
    uint64_t old;  // bytes of the old file
    bool copy;     // the old file is a plain copy of another (cp --reflink)
    Named named;
    uint64_t image;
    bool fits;
  } cases[] = {
      {"btrfs, a copy with two names, the image above what every user may fill", Fs::kBtrfs, 100 * kMiB, true,
       Named::kTwice, 160 * kMiB, false},
      {"btrfs, a copy with two names, the image fits", Fs::kBtrfs, 100 * kMiB, true, Named::kTwice, 96 * kMiB, true},
      {"XFS, a copy", Fs::kXfs, 150 * kMiB, true, Named::kOnce, 256 * kMiB, false},
      {"XFS, a copy with two names", Fs::kXfs, 150 * kMiB, true, Named::kTwice, 256 * kMiB, false},
      {"XFS, standard output sent into a copy", Fs::kXfs, 150 * kMiB, true, Named::kStandardOutput, 256 * kMiB,
       false},
      {"XFS, a file of its own", Fs::kXfs, 150 * kMiB, false, Named::kOnce, 256 * kMiB, true},
  };
  testkit::CliProgram program;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mnt = dir_.Join(Sprintf("fs%d", ++n)), image = mnt + ".img";
    ASSERT_THAT(sys::MkdirAll(mnt, 0755), IsOk());
    auto fs = c.fs == Fs::kBtrfs ? testkit::Btrfs::Mount(image, 300 * kMiB, mnt, "compress=zstd")
                                 : testkit::Xfs::Mount(image, 400 * kMiB, mnt);
    if (!fs) GTEST_SKIP() << "cannot mount it here: " << fs.error().message();
    const std::string dir = mnt + "/private", original = mnt + "/original.img";
    const std::string out = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_THAT(sys::MkdirAll(dir, 0700), IsOk());
    const std::string old = testkit::Noise(c.old, 32);
    if (c.copy) {
      ASSERT_THAT(sys::WriteFile(original, old), IsOk());
      ASSERT_THAT(testkit::RunBlockTool("cp", {"--reflink=always", original, out}), IsOk());
    } else {
      ASSERT_THAT(sys::WriteFile(out, old), IsOk());
    }
    if (c.named == Named::kTwice) {
      ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
    }
    ::sync();
    // The figures the old count went by, where it let the image through.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t every_users = vfs.f_bavail * vfs.f_frsize, free_blocks = vfs.f_bfree * vfs.f_frsize;
    if (c.fs == Fs::kBtrfs) {
      if (c.fits) {
        ASSERT_LE(c.image, every_users);
      } else {
        ASSERT_LT(every_users, c.image);
        ASSERT_GE(free_blocks, c.image) << "statfs's free blocks take the image";
      }
    } else {
      ASSERT_LT(free_blocks, c.image) << "no second copy fits: written in place";
      ASSERT_GE(free_blocks + c.old, c.image) << "the free blocks and the old file's take the image";
    }
    const std::string snapshot = Sprintf("img-D-%d", c.image);
    const bool standard_output = c.named == Named::kStandardOutput;
    expectEnded(restoreOver(program, snapshot, out, standard_output), c.fits, standard_output ? "/dev/stdout" : out,
                static_cast<int64_t>(c.image));
    for (const std::string& name : {out, other}) {
      if (name == other && c.named != Named::kTwice) continue;
      SCOPED_TRACE(name);
      if (c.fits) {
        EXPECT_TRUE(holdsImage(name, c.image)) << "the file is not the image";
      } else {
        const std::string got = sys::ReadFile(name).value_or("<unreadable>");
        EXPECT_TRUE(got == old) << "the old file holds " << got.size() << " bytes";
      }
    }
    EXPECT_EQ(treeOf(dir).size(), c.named == Named::kTwice ? 2u : 1u) << "a temporary file stayed";
  }
}

// Restores over a file on small file systems, each case on one made anew:
// an image is written over a file in place only where it can finish, and
// a refusal leaves the old file as it was under every name, its bytes, its
// blocks (a thin file stays thin) and its times.
class OverwriteTest : public ImgCBTTest {
 protected:
  static constexpr uint64_t kMiB = 1u << 20;
  enum class Fs { kExt4, kExt3, kXfs, kTmpfsWithoutLimit };
  enum class Named { kNew, kOnce, kTwice, kStandardOutput };
  // Who runs the console: root, or root in a user namespace of its own
  // whose maps are these ("0 0 1" as `unshare -Ur` makes it).
  struct As {
    std::string uid_map, gid_map;
  };
  struct Piece {
    uint64_t start = 0;
    uint64_t length = 0;
  };
  struct Case {
    std::string name;
    Fs fs = Fs::kExt4;
    uint64_t fs_bytes = 0;
    std::string options{};   // mount options
    int reserve_percent = 5;  // ext4's reserve for root
    // Makes the old file at out (mnt: the file system's root, where an
    // original it is copied from may lie).
    std::function<void(const std::string& mnt, const std::string& out)> old{};
    Named named = Named::kOnce;
    uint64_t image = 0;
    uint64_t free = 0;  // the room left before the restore, as `figure` counts it
    testkit::FreeFigure figure = testkit::FreeFigure::kAllFree;
    std::optional<As> as{};
    // A refusal after the file system was asked to set room aside: ext4
    // keeps the blocks of its extent tree that the attempt grew, though
    // the holes it filled are punched again.
    bool map_may_grow = false;
    // The old file is watched (inotify) and leased for reading, as Samba
    // leases a file for its oplocks and the NFS server for delegations,
    // while the console runs: a refusal must neither open it for writing
    // nor break the lease.
    bool watched = false;
    // The room is what the image's blocks take, and the file system's own
    // state decides whether it finds the few it needs for itself: written
    // whole or refused, and either way never partly.
    bool at_the_edge = false;
    bool fits = false;
    std::vector<std::string> says{};      // texts the refusal holds
    std::vector<std::string> not_says{};  // and texts it must not hold
  };

  // What a file is: its bytes, its blocks, its times.
  struct Kept {
    std::string sha;
    std::vector<testkit::Extent> extents;
    struct stat st {};
  };
  static Kept keptOf(const std::string& path) {
    Kept k;
    k.extents = testkit::ExtentsOf(path);
    k.sha = fileSha(path);
    EXPECT_EQ(::stat(path.c_str(), &k.st), 0) << path;
    return k;
  }

  void run(const Case& c, testkit::CliProgram& program) {
    SCOPED_TRACE(c.name);
    const std::string mnt = dir_.Join(Sprintf("fs%d", ++made_)), image = mnt + ".img";
    ASSERT_THAT(sys::MkdirAll(mnt, 0755), IsOk());
    Result<std::unique_ptr<testkit::LoopFileSystem>> loop = std::unique_ptr<testkit::LoopFileSystem>();
    std::optional<testkit::Mount> tmpfs;
    switch (c.fs) {
      case Fs::kExt4:
        loop = testkit::Ext4::Mount(image, c.fs_bytes, mnt, c.reserve_percent, c.options);
        break;
      case Fs::kExt3:
        loop = testkit::LoopFileSystem::Make("mkfs.ext3", {"-q", "-F", "-m", std::to_string(c.reserve_percent)},
                                             image, c.fs_bytes, mnt, c.options);
        break;
      case Fs::kXfs:
        loop = testkit::Xfs::Mount(image, c.fs_bytes, mnt);
        break;
      case Fs::kTmpfsWithoutLimit: {
        auto m = testkit::Mount::OfType("tmpfs", "tmpfs", mnt, "size=0,mode=0755");
        if (!m) GTEST_SKIP() << "cannot mount tmpfs here: " << m.error().message();
        tmpfs.emplace(std::move(*m));
        break;
      }
    }
    if (!loop) GTEST_SKIP() << "cannot mount it here: " << loop.error().message();
    const std::string dir = mnt + "/private";
    const std::string out = dir + "/disk.img", other = dir + "/same-disk.img";
    ASSERT_THAT(sys::MkdirAll(dir, 0700), IsOk());
    if (c.named != Named::kNew) {
      c.old(mnt, out);
      if (HasFatalFailure()) return;
    }
    if (c.named == Named::kTwice) {
      ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);
    }
    if (c.free > 0) {
      ASSERT_THAT(testkit::LeaveFree(mnt, c.free, c.figure), IsOk());
    }
    std::vector<std::string> names;
    if (c.named != Named::kNew) names.push_back(out);
    if (c.named == Named::kTwice) names.push_back(other);
    std::map<std::string, Kept> before;
    for (const std::string& name : names) before[name] = keptOf(name);

    std::optional<Watched> watch;
    if (c.watched) {
      watch.emplace(out);
      if (HasFatalFailure()) return;
    }
    const std::string snapshot = Sprintf("img-D-%d", c.image);
    const bool standard_output = c.named == Named::kStandardOutput;
    testkit::CliResult r =
        c.as ? program.ExecInUserNamespace(c.as->uid_map, c.as->gid_map, {"imgcbt-restore", store_, snapshot, out})
             : restoreOver(program, snapshot, out, standard_output);
    const std::string named = standard_output ? "/dev/stdout" : out;
    if (c.fits && !(c.at_the_edge && r.status == 1)) {
      EXPECT_EQ(r.status, 0) << r.err;
      for (const std::string& name : c.named == Named::kNew ? std::vector<std::string>{out} : names) {
        EXPECT_TRUE(holdsImage(name, c.image)) << name << " is not the image";
      }
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, StartsWith(Sprintf("error: %s: the image has %d bytes, ", named, c.image)));
      EXPECT_THAT(r.err, EndsWith("the old file stays as it was: no room for the image\n"));
      for (const std::string& text : c.says) EXPECT_THAT(r.err, HasSubstr(text));
      for (const std::string& text : c.not_says) EXPECT_THAT(r.err, Not(HasSubstr(text)));
      for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Kept now = keptOf(name);
        EXPECT_EQ(now.sha, before[name].sha) << "the old file's bytes changed";
        EXPECT_EQ(now.st.st_size, before[name].st.st_size);
        if (c.map_may_grow) {
          EXPECT_GE(now.st.st_blocks, before[name].st.st_blocks);
          EXPECT_LE(now.st.st_blocks - before[name].st.st_blocks, before[name].st.st_blocks / 32)
              << "the old file's blocks changed";
        } else {
          EXPECT_EQ(now.st.st_blocks, before[name].st.st_blocks) << "the old file's blocks changed";
        }
        EXPECT_TRUE(now.extents == before[name].extents) << "the old file's blocks moved";
        EXPECT_EQ(now.st.st_mtim.tv_sec, before[name].st.st_mtim.tv_sec);
        EXPECT_EQ(now.st.st_mtim.tv_nsec, before[name].st.st_mtim.tv_nsec);
      }
    }
    if (watch) {
      EXPECT_EQ(::fcntl(watch->file.fd(), F_GETLEASE), F_RDLCK) << "the lease was broken";
      EXPECT_EQ(watch->seen() & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0u) << "opened for writing or changed";
    }
    EXPECT_EQ(treeOf(dir).size(), c.named == Named::kTwice ? 2u : 1u) << "a temporary file stayed";
  }

  // A file opened for reading, with a read lease on it and an inotify
  // watch of what happens to it.
  struct Watched {
    explicit Watched(const std::string& path) {
      // A broken lease is told with SIGIO, which would end the test.
      old_sigio = ::signal(SIGIO, SIG_IGN);
      auto f = sys::File::OpenFile(path, O_RDONLY);
      EXPECT_THAT(f, IsOk());
      if (!f) return;
      file = std::move(*f);
      EXPECT_EQ(::fcntl(file.fd(), F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
      inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      EXPECT_GE(inotify, 0);
      EXPECT_GE(::inotify_add_watch(inotify, path.c_str(), IN_ALL_EVENTS), 0) << std::strerror(errno);
    }
    ~Watched() {
      if (file.is_open()) (void)::fcntl(file.fd(), F_SETLEASE, F_UNLCK);
      if (inotify >= 0) ::close(inotify);
      ::signal(SIGIO, old_sigio);
    }
    // Every event mask seen so far, or'ed.
    uint32_t seen() const {
      uint32_t mask = 0;
      alignas(struct inotify_event) char buf[4096];
      for (;;) {
        const ssize_t n = ::read(inotify, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
          mask |= e->mask;
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
      }
      return mask;
    }
    sys::File file;
    int inotify = -1;
    sighandler_t old_sigio = SIG_DFL;
  };

  // Old files of these shapes: noise throughout, noise in some ranges
  // with holes between and after them, every other block, or blocks set
  // aside by fallocate and never written.
  static std::function<void(const std::string&, const std::string&)> dense(uint64_t bytes) {
    return [bytes](const std::string&, const std::string& out) {
      ASSERT_THAT(sys::WriteFile(out, testkit::Noise(bytes, 42)), IsOk());
    };
  }
  static std::function<void(const std::string&, const std::string&)> sparse(uint64_t size,
                                                                             std::vector<Piece> data) {
    return [size, data](const std::string&, const std::string& out) {
      auto f = sys::File::Create(out, 0644);
      ASSERT_THAT(f, IsOk());
      uint64_t at = 0;
      for (const Piece& r : data) {
        const std::string bytes = testkit::Noise(r.length, r.start);
        ASSERT_EQ(::pwrite(f->fd(), bytes.data(), bytes.size(), static_cast<off_t>(r.start)),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(f->fd(), static_cast<off_t>(size)), 0);
      ASSERT_THAT(f->Sync(), IsOk());
      // Holes for certain: XFS sets blocks aside past the end of a file
      // that grows, and would fill them with preallocated ones.
      for (const Piece& r : data) {
        punch(f->fd(), at, r.start);
        at = r.start + r.length;
      }
      punch(f->fd(), at, size);
    };
  }
  static void punch(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return;
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                          static_cast<off_t>(to - from)),
              0)
        << std::strerror(errno);
  }
  static std::function<void(const std::string&, const std::string&)> everyOtherBlock(uint64_t size) {
    return [size](const std::string&, const std::string& out) {
      auto f = sys::File::Create(out, 0644);
      ASSERT_THAT(f, IsOk());
      const std::string block = testkit::Noise(4096, 43);
      for (uint64_t at = 0; at < size; at += 8192) {
        ASSERT_EQ(::pwrite(f->fd(), block.data(), block.size(), static_cast<off_t>(at)), 4096);
      }
      ASSERT_EQ(::ftruncate(f->fd(), static_cast<off_t>(size)), 0);
      ASSERT_THAT(f->Sync(), IsOk());
      for (uint64_t at = 4096; at < size; at += 8192) punch(f->fd(), at, at + 4096);
    };
  }
  static std::function<void(const std::string&, const std::string&)> preallocated(uint64_t size) {
    return [size](const std::string&, const std::string& out) {
      auto f = sys::File::Create(out, 0644);
      ASSERT_THAT(f, IsOk());
      ASSERT_EQ(::fallocate(f->fd(), 0, 0, static_cast<off_t>(size)), 0) << std::strerror(errno);
    };
  }
  // A plain copy (cp --reflink=always) of an original of `bytes` beside
  // it, whose blocks it shares, then changed by `then`.
  static std::function<void(const std::string&, const std::string&)> copy(
      uint64_t bytes, std::function<void(const std::string& original, const std::string& out)> then = {}) {
    return [bytes, then](const std::string& mnt, const std::string& out) {
      const std::string original = mnt + "/original.img";
      ASSERT_THAT(sys::WriteFile(original, testkit::Noise(bytes, 44)), IsOk());
      ASSERT_THAT(testkit::RunBlockTool("cp", {"--reflink=always", original, out}), IsOk());
      if (then) then(original, out);
    };
  }
  // Writes `bytes` of its own into the file at offset.
  static void writeOwn(const std::string& path, uint64_t offset, uint64_t bytes) {
    auto f = sys::File::OpenFile(path, O_WRONLY);
    ASSERT_THAT(f, IsOk());
    const std::string data = testkit::Noise(bytes, offset + 45);
    ASSERT_EQ(::pwrite(f->fd(), data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
    ASSERT_THAT(f->Sync(), IsOk());
  }

  int made_ = 0;
};

// Written over in place only where it can finish: the room counted is
// what this writer may fill (on ext4 less the clusters it keeps for its
// own blocks, which not even root's data may take), beside the old file's
// own blocks below the image's end (not those past it, which only the
// last cut frees, nor those it shares with another file), and where the
// file system can set that room aside before the first byte it is asked
// to (a file of many small holes needs blocks to map them). Each refused
// case was written partly before, leaving a file that was neither.
TEST_F(OverwriteTest, AWriteOverAFileNeverStartsUnlessItCanFinish) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems on loop devices";
  repeatedImages({64 * kMiB, 96 * kMiB, 256 * kMiB});
  const uint64_t G = 1024 * kMiB;
  const std::vector<Piece> two_pieces = {{0, 40 * kMiB}, {160 * kMiB, 40 * kMiB}};
  const Case cases[] = {
      // ext4 keeps 16 MiB (4096 clusters) of 1 GiB for its own blocks.
      {.name = "ext4, root, two names, 8 MiB above the need",
       .fs = Fs::kExt4,
       .fs_bytes = G,
       .old = dense(100 * kMiB),
       .named = Named::kTwice,
       .image = 256 * kMiB,
       .free = 164 * kMiB,
       .says = {"8388608 bytes short"}},
      {.name = "ext4, root, one name, no room for a second copy, 8 MiB above the need",
       .fs = Fs::kExt4,
       .fs_bytes = G,
       .old = dense(100 * kMiB),
       .image = 256 * kMiB,
       .free = 164 * kMiB},
      {.name = "ext4, root, two names, 20 MiB above the need",
       .fs = Fs::kExt4,
       .fs_bytes = G,
       .old = dense(100 * kMiB),
       .named = Named::kTwice,
       .image = 256 * kMiB,
       .free = 176 * kMiB,
       .fits = true},
      // Blocks past the image's end are no room for it.
      {.name = "ext4, data at the start and past the image's end",
       .fs = Fs::kExt4,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = sparse(200 * kMiB, two_pieces),
       .image = 96 * kMiB,
       .free = 44 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .says = {"41943040 of the old file's own below the image's end", "12582912 bytes short"}},
      {.name = "XFS, data at the start and past the image's end",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = sparse(200 * kMiB, two_pieces),
       .image = 96 * kMiB,
       .free = 44 * kMiB,
       .says = {"41943040 of the old file's own below the image's end"}},
      {.name = "XFS, a copy grown by 200 MiB of its own",
       .fs = Fs::kXfs,
       .fs_bytes = 600 * kMiB,
       .old = copy(150 * kMiB, [](const std::string&, const std::string& out) { writeOwn(out, 150 * kMiB, 200 * kMiB); }),
       .image = 256 * kMiB,
       .free = 120 * kMiB,
       .says = {"157286400 bytes below that end are blocks it shares with another file"}},
      {.name = "XFS, standard output sent into a copy",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = copy(150 * kMiB),
       .named = Named::kStandardOutput,
       .image = 256 * kMiB,
       .free = 150 * kMiB},
      // Many holes: filling them takes blocks to map them as well.
      {.name = "ext4, every other block, room for the holes alone",
       .fs = Fs::kExt4,
       .fs_bytes = 256 * kMiB,
       .reserve_percent = 0,
       .old = everyOtherBlock(64 * kMiB),
       .image = 64 * kMiB,
       .free = 32 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .map_may_grow = true,
       .says = {"would not set them aside"}},
      // Room for the image's blocks alone: the file system needs a few of
      // its own to map them, which it says when asked to set them aside
      // before the first byte.
      {.name = "XFS, a dense file smaller than the image, room for the rest alone",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = dense(100 * kMiB),
       .image = 256 * kMiB,
       .free = 156 * kMiB,
       .says = {"would not set them aside with 163577856 free"}},
      {.name = "ext4, a dense file smaller than the image, room for the rest alone",
       .fs = Fs::kExt4,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = dense(100 * kMiB),
       .image = 256 * kMiB,
       .free = 156 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .map_may_grow = true,
       .says = {"would not set them aside with 163577856 free"}},
      {.name = "XFS, a dense file smaller than the image, 1 MiB to spare",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = dense(100 * kMiB),
       .image = 256 * kMiB,
       .free = 157 * kMiB,
       .fits = true},
      // ext3 maps a file by indirect blocks and sets no room aside: a
      // margin for them is counted instead.
      {.name = "ext3, data at the start and past the image's end, room for the rest alone",
       .fs = Fs::kExt3,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = sparse(200 * kMiB, two_pieces),
       .image = 96 * kMiB,
       .free = 56 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .says = {"the file system needs for its own blocks"}},
      {.name = "ext3, data at the start and past the image's end, 1 MiB to spare",
       .fs = Fs::kExt3,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = sparse(200 * kMiB, two_pieces),
       .image = 96 * kMiB,
       .free = 57 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .fits = true},
      // XFS maps them from blocks it keeps aside for that, mostly: at the
      // very edge it may refuse, but the file is never left partly written.
      {.name = "XFS, every other block, room for the holes alone",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = everyOtherBlock(64 * kMiB),
       .image = 64 * kMiB,
       .free = 32 * kMiB,
       .map_may_grow = true,
       .at_the_edge = true,
       .fits = true},
      // Counted from its extents: the blocks that map them are not blocks
      // it shares.
      {.name = "XFS, every other block, far too little room",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = everyOtherBlock(64 * kMiB),
       .image = 96 * kMiB,
       .free = 16 * kMiB,
       .not_says = {"shares"}},
      // What fits is written whole.
      {.name = "ext4, every other block, room to spare",
       .fs = Fs::kExt4,
       .fs_bytes = 256 * kMiB,
       .reserve_percent = 0,
       .old = everyOtherBlock(64 * kMiB),
       .image = 64 * kMiB,
       .free = 34 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .fits = true},
      {.name = "XFS, every other block, room to spare",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = everyOtherBlock(64 * kMiB),
       .image = 64 * kMiB,
       .free = 34 * kMiB,
       .fits = true},
      {.name = "ext4, a dense file larger than the image",
       .fs = Fs::kExt4,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = dense(200 * kMiB),
       .image = 96 * kMiB,
       .free = 8 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .fits = true},
      {.name = "XFS, a dense file larger than the image",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = dense(200 * kMiB),
       .image = 96 * kMiB,
       .free = 8 * kMiB,
       .fits = true},
      {.name = "XFS, data at the start and past the image's end, room for the rest",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = sparse(200 * kMiB, two_pieces),
       .image = 96 * kMiB,
       .free = 60 * kMiB,
       .fits = true},
      {.name = "XFS, preallocated",
       .fs = Fs::kXfs,
       .fs_bytes = 512 * kMiB,
       .old = preallocated(200 * kMiB),
       .image = 96 * kMiB,
       .free = 8 * kMiB,
       .fits = true},
      {.name = "XFS, a copy whose original was deleted",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = copy(150 * kMiB, [](const std::string& original, const std::string&) { ::unlink(original.c_str()); }),
       .image = 256 * kMiB,
       .free = 110 * kMiB,
       .fits = true},
      {.name = "XFS, a copy whose own half covers the image",
       .fs = Fs::kXfs,
       .fs_bytes = 600 * kMiB,
       .old = copy(200 * kMiB, [](const std::string&, const std::string& out) { writeOwn(out, 0, 100 * kMiB); }),
       .image = 96 * kMiB,
       .free = 8 * kMiB,
       .fits = true},
  };
  testkit::CliProgram program;
  for (const Case& c : cases) {
    run(c, program);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// Who may fill ext4's reserve is the kernel's to say, in its own ids: a
// process with CAP_SYS_RESOURCE in a user namespace of its own (whose map
// is the identity) has it only there, and is not let in where the reserve
// is another user's; root under `unshare -Ur` is the kernel's root, and is.
TEST_F(OverwriteTest, TheReserveIsForWhomTheKernelLetsFillIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems and map user namespaces";
  repeatedImages({64 * kMiB});
  // 8 MiB of the old file's, 48 MiB free to every user, 56 MiB needed:
  // only the reserve takes the image.
  Case c{.name = "",
         .fs = Fs::kExt4,
         .fs_bytes = 128 * kMiB,
         .reserve_percent = 25,
         .old = dense(8 * kMiB),
         .named = Named::kTwice,
         .image = 64 * kMiB,
         .free = 48 * kMiB,
         .figure = testkit::FreeFigure::kEveryones};
  testkit::CliProgram program;
  struct Row {
    const char* name;
    const char* options;
    std::optional<As> as;
    bool fits;
  } rows[] = {
      {"its own capabilities under an identity map, the reserve another user's", "resuid=1001",
       As{"0 0 4294967295", "0 0 4294967295"}, false},
      {"root under unshare -Ur, the reserve root's", "", As{"0 0 1", "0 0 1"}, true},
      {"root, the reserve root's", "", std::nullopt, true},
  };
  // Inside a chroot (a package builder's) and in many containers the
  // kernel gives no user namespace: those rows cannot run there.
  const std::optional<std::string> refused = testkit::UserNamespaceRefusal();
  for (const Row& row : rows) {
    if (row.as && refused) continue;
    c.name = row.name;
    c.options = row.options;
    c.as = row.as;
    c.fits = row.fits;
    run(c, program);
    if (HasFatalFailure() || IsSkipped()) return;
  }
  if (refused) GTEST_SKIP() << "the rows in a user namespace of its own: " << *refused;
}

// A refusal opens nothing for writing: the old file's block map is read
// through a descriptor opened only for reading, so no watcher sees a
// write and a lease (Samba's oplocks, the NFS server's delegations) is not
// broken, and the refusal names the room, whatever file system it is.
TEST_F(OverwriteTest, ARefusalOpensNothingForWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems on loop devices";
  repeatedImages({256 * kMiB});
  const Case cases[] = {
      {.name = "ext4, two names",
       .fs = Fs::kExt4,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = dense(100 * kMiB),
       .named = Named::kTwice,
       .image = 256 * kMiB,
       .free = 64 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .watched = true},
      {.name = "ext4, one name, no room for a second copy",
       .fs = Fs::kExt4,
       .fs_bytes = 512 * kMiB,
       .reserve_percent = 0,
       .old = dense(100 * kMiB),
       .image = 256 * kMiB,
       .free = 64 * kMiB,
       .figure = testkit::FreeFigure::kEveryones,
       .watched = true},
      {.name = "XFS, a copy",
       .fs = Fs::kXfs,
       .fs_bytes = 400 * kMiB,
       .old = copy(150 * kMiB),
       .image = 256 * kMiB,
       .free = 150 * kMiB,
       .watched = true},
  };
  testkit::CliProgram program;
  for (const Case& c : cases) {
    run(c, program);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// A tmpfs mounted without a size limit shows no blocks at all: no image is
// judged by its size there, over a file or as a new one.
TEST_F(OverwriteTest, OnATmpfsWithoutALimitNoSizeIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  repeatedImages({96 * kMiB});
  testkit::CliProgram program;
  for (const Named named : {Named::kNew, Named::kTwice, Named::kOnce}) {
    run({.name = named == Named::kNew ? "a new file" : named == Named::kTwice ? "two names" : "one name",
         .fs = Fs::kTmpfsWithoutLimit,
         .old = dense(64 * kMiB),
         .named = named,
         .image = 96 * kMiB,
         .fits = true},
        program);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// A link that another user put into a folder that everyone may write (and
// the sticky bit guards) is not followed: that user would choose where the
// image goes. The operator's own link there still is.
TEST_F(ImgCBTTest, ALinkOfAnotherUserInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string img = volume();
  start({{"C:", img}});
  Run full = imgcbt("C:");
  const std::string shared = dir_.Join("shared"), kept = dir_.Join("kept");
  ASSERT_THAT(sys::MkdirAll(shared, 0755), IsOk());
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_THAT(sys::MkdirAll(kept, 0700), IsOk());
  // Stands for a file of a system folder.
  const std::string victim = kept + "/passwd";
  ASSERT_THAT(sys::WriteFile(victim, "root:x:0:0"), IsOk());
  const std::string theirs = shared + "/out.img", mine = shared + "/mine.img";
  ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);

  auto r = Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, theirs});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(theirs));
  EXPECT_THAT(r.error().message(), HasSubstr("not followed"));
  EXPECT_EQ(sys::ReadFile(victim).value_or(""), "root:x:0:0");

  // A hard link that someone may have made there (where the kernel's
  // protected_hardlinks is off) gets a new file, not the image through it.
  const std::string hard = shared + "/hard.img";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, hard}), IsOk());
  const std::string victim_now = sys::ReadFile(victim).value_or("");
  EXPECT_TRUE(victim_now == "root:x:0:0") << "written through the hard link: " << victim_now.size() << " bytes";
  EXPECT_EQ(fileSha(hard), sha(streamOf(img)));
  struct stat st {};
  ASSERT_EQ(::stat(hard.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);

  const std::string wanted = kept + "/wanted.img";
  ASSERT_EQ(::symlink(wanted.c_str(), mine.c_str()), 0);
  ASSERT_THAT(Dispatch(*cli_, "imgcbt-restore", {store_, full.snapshot, mine}), IsOk());
  EXPECT_EQ(fileSha(wanted), sha(streamOf(img)));
}

// ---- image sessions and restores through the shared restic vault ----

class VaultImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = nt::MissingTools({"mkntfs", "ntfscp", "ntfscat"}); !m.empty()) GTEST_SKIP() << m;
    cli_.home().Put(cli_.home().SharedVault());
    vault_ = testkit::TheSharedRepo().vaultID.String();
  }
  // The vault's chunk store, as the agent's image jobs keep it.
  imgstore::Store store() {
    auto s = engine::Engine::imgStoreFor(testkit::SharedResticRepo(testkit::TheSharedRepo()));
    EXPECT_THAT(s, IsOk());
    return std::move(*s);
  }
  // Stores an image file as index name of item.
  void storeImage(const std::string& name, const std::string& item, const std::string& volume,
                  const std::string& image) {
    auto bytes = sys::ReadFile(image);
    ASSERT_THAT(bytes, IsOk());
    imgstore::Store s = store();
    imgstore::Index idx;
    idx.Item = item;
    idx.Volume = volume;
    idx.VolumeSize = static_cast<int64_t>(bytes->size());
    for (size_t off = 0; off < bytes->size(); off += imgstore::kChunkSize) {
      const std::string_view chunk = std::string_view(*bytes).substr(off, imgstore::kChunkSize);
      if (chunk.find_first_not_of('\0') == std::string_view::npos) {
        idx.Chunks.emplace_back();
        continue;
      }
      auto put = s.Put(chunk);
      ASSERT_THAT(put, IsOk());
      idx.Chunks.push_back(put->digest);
    }
    ASSERT_THAT(s.WriteIndex(name, idx), IsOk());
  }

  CliHome cli_;
  std::string vault_;
  testkit::TempDir out_;
};

// The files a volume lists, as the session counts them.
int64_t listedFiles(const std::string& image) {
  auto ls = nt::NtfsLs(image);
  EXPECT_THAT(ls, IsOk());
  int64_t files = 0;
  for (const auto& l : ls ? *ls : std::vector<nt::LsEntry>{}) files += !l.Path.starts_with("$") && l.Inode > 23;
  return files;
}

TEST_F(VaultImageTest, StreamtestExtractsWhatNtfscatReads) {
  NEED_FIXTURE(image, "plain-4096");
  const std::string target = out_.Join("stream");
  ASSERT_THAT(Dispatch(cli_, "streamtest", {vault_, image, "C", target}), IsOk());
  const std::string text = cli_.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^gestreamt -> snapshot ([0-9a-f]{64})\n"))) << text;
  EXPECT_EQ(since(text, static_cast<size_t>(m.length(0))),
            Sprintf("Session: volumes [{Letter:C Files:%d}]\nextrahiert nach %s\n", listedFiles(image), target));
  ExpectTreeIsVolume(image, target + "/C");
}

TEST_F(VaultImageTest, ImgtestBrowsesAndExtractsWhatNtfscatReads) {
  NEED_FIXTURE(image, "plain-4096");
  storeImage("img-clitest-C", "test", "C", image);
  const std::string target = out_.Join("imgtest");
  ASSERT_THAT(Dispatch(cli_, "imgtest", {vault_, "img-clitest-C", target}), IsOk());
  EXPECT_THAT(cli_.out(), MatchesRegex(Sprintf("session [0-9a-f-]{36}, volumes: \\[\\{Letter:C Files:%d\\}\\]\n"
                                               "Laufwerk C Wurzel: 3 Einträge\n"
                                               "  dir  Dir\n"
                                               "  file copied.txt\n"
                                               "  file empty\n"
                                               "extrahiert nach .*/imgtest\n",
                                               listedFiles(image))));
  ExpectTreeIsVolume(image, target + "/C");
  // The session went with the command.
  const std::string id = cli_.out().substr(8, 36);
  EXPECT_THAT(cli_.home().engine().BrowseImageSession(id, "C", ""),
              ErrorMessageIs("Sitzung abgelaufen — bitte das Image erneut öffnen"));
}

TEST_F(VaultImageTest, ImgtestExtractsBothVolumesOfADisk) {
  NEED_FIXTURE(disk, "disk2");
  storeImage("img-clitest-disk2", "test", "Disk0", disk);
  const std::string target = out_.Join("both");
  ASSERT_THAT(Dispatch(cli_, "imgtest", {vault_, "img-clitest-disk2", target}), IsOk());
  const std::string text = cli_.out();
  const size_t first = text.find("Laufwerk Windows/Daten Wurzel: 1 Einträge\n  file part1.bin\n");
  const size_t second = text.find("Laufwerk Windows/Daten (2) Wurzel: 1 Einträge\n  file part2.bin\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  // A volume key's folders stay folders below the target.
  EXPECT_EQ(treeOf(target), (std::set<std::string>{"Windows/", "Windows/Daten/", "Windows/Daten/part1.bin",
                                                    "Windows/Daten (2)/", "Windows/Daten (2)/part2.bin"}));
  auto part2 = sys::ReadFile(target + "/Windows/Daten (2)/part2.bin");
  ASSERT_THAT(part2, IsOk());
  EXPECT_EQ(part2->size(), 20000u);
  EXPECT_EQ(part2->substr(0, 7), "seed 2\n");
}

TEST_F(VaultImageTest, ImgvhdRestoresTheImageByteForByte) {
  if (auto m = testkit::MissingQemuImg(); !m.empty()) GTEST_SKIP() << m;
  NEED_FIXTURE(image, "plain-4096");
  model::ProtectedItem item =
      testkit::EngineHome::FilesItem("Server", {}, testkit::TheSharedRepo().vaultID);
  item.BackupType = "diskimage";
  item.DiskImage = model::DiskImageCfg{};
  item.DiskImage->Volumes = {"C:"};
  cli_.home().Put(item);
  const std::string name = "img-" + item.ID.String().substr(0, 8) + "-C-1700000000000000000";
  storeImage(name, item.ID.String(), "C", image);

  const std::string target = out_.Join("vhd");
  ASSERT_THAT(Dispatch(cli_, "imgvhd", {item.ID.String(), name, target}), IsOk());
  std::smatch m;
  const std::string text = cli_.out();
  ASSERT_TRUE(std::regex_match(text, m, std::regex("VHD\\(s\\) geschrieben nach: (.*\\.vhd)\n"))) << text;
  EXPECT_THAT(testkit::QemuSameImage(image, m[1]), IsOk());
}


// A VHD restore that cannot read its image whole leaves a VHD of the same
// name as it was, and no new file.
TEST_F(VaultImageTest, AFailedImgvhdLeavesAnExistingVHD) {
  NEED_FIXTURE(image, "plain-4096");
  model::ProtectedItem item = testkit::EngineHome::FilesItem("Server", {}, testkit::TheSharedRepo().vaultID);
  item.BackupType = "diskimage";
  item.DiskImage = model::DiskImageCfg{};
  cli_.home().Put(item);
  const std::string name = "img-" + item.ID.String().substr(0, 8) + "-C-1700000000000000001";
  storeImage(name, item.ID.String(), "C", image);
  // The index names fewer chunks than its size needs: the restore fails
  // after writing what it has.
  imgstore::Store s = store();
  auto idx = s.ReadIndex(name);
  ASSERT_THAT(idx, IsOk());
  idx->VolumeSize += 3 * imgstore::kChunkSize;
  ASSERT_THAT(s.WriteIndex(name, *idx), IsOk());

  const std::string target = out_.Join("vhd");
  ASSERT_THAT(sys::MkdirAll(target, 0700), IsOk());
  ASSERT_THAT(sys::WriteFile(target + "/C.vhd", "the previous disk"), IsOk());
  auto r = Dispatch(cli_, "imgvhd", {item.ID.String(), name, target});
  ASSERT_FALSE(r);
  const std::string kept = sys::ReadFile(target + "/C.vhd").value_or("<missing>");
  EXPECT_TRUE(kept == "the previous disk") << "C.vhd holds " << kept.size() << " bytes";
  EXPECT_EQ(treeOf(target), (std::set<std::string>{"C.vhd"}));
}

// Chunk-store images exist only beside repositories on a file system; an
// object store never gets a store made relative to the working folder.
TEST_F(VaultImageTest, ChunkStoreImagesOnObjectStoresAreRefused) {
  model::Vault s3;
  s3.ID = Uuid::NewRandom();
  s3.Name = "Wolke";
  s3.Type = "s3";
  s3.S3 = model::S3VaultCfg{};
  s3.S3->Endpoint = "127.0.0.1:9";
  s3.S3->Bucket = "b";
  s3.S3->AccessKeyID = "k";
  s3.S3->SecretKeySealed = cli_.home().Seal("geheim");
  s3.RepoPasswordSealed = cli_.home().Seal("pw");
  s3.Initialized = true;
  cli_.home().Put(s3);
  model::ProtectedItem item = testkit::EngineHome::FilesItem("Server", {}, s3.ID);
  item.BackupType = "diskimage";
  cli_.home().Put(item);
  const std::string refusal = "gibt es nur auf Zielen mit Dateisystem (lokal, SMB, NFS), nicht auf s3-Zielen";
  auto browsed = Dispatch(cli_, "imgtest", {s3.ID.String(), "img-x-C-1", out_.Join("t")});
  ASSERT_FALSE(browsed);
  EXPECT_THAT(browsed.error().message(), HasSubstr(refusal));
  auto vhd = Dispatch(cli_, "imgvhd", {item.ID.String(), "img-x-C-1", out_.Join("v")});
  ASSERT_FALSE(vhd);
  EXPECT_THAT(vhd.error().message(), HasSubstr(refusal));
  EXPECT_FALSE(sys::PathExists("s3:127.0.0.1:9"));
  EXPECT_EQ(cli_.out(), "");
}

}  // namespace
}  // namespace corvid::cli
