// Linux block image jobs against the real restic and real loop devices
// (skipped, with the reason, where the machine cannot make them); LVM is
// faked, its snapshot standing in through a device folder of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/linuximagejobs.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"
#include "testing/fakerestic/record.h"
#include "testing/immutable_folder.h"
#include "testing/loopdev/failingfile.h"
#include "testing/loopdev/loopdev.h"
#include "testing/noise.h"

namespace corvid::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Args = std::vector<std::string>;
using testkit::FakeCmdRule;

using testkit::kBg;

// Checks the image backup and its restores byte for byte against a known device content. The
// fixture builds an ext4 image, attaches it as a loop device and stores an item that names the
// device; each fixture test then adjusts the item or the fakes, starts the engine and runs jobs on
// it. The restore tests compare files, modes and links as well as the job rows, because a restore
// must leave the target whole or untouched. Tests that need root, a mount or FUSE skip where these
// are not to be had.
TEST(LinuxImageNameTest, DevicePathsBecomeFileNames) {
  // Traced for the fourth case: the leading slash goes, the other slashes become hyphens, the
  // space and the colon become underscores, and .img is added. The last case shows that a path
  // without a leading slash works the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/sda", "dev-sda.img"},
      {"/dev/sdb1", "dev-sdb1.img"},
      {"/dev/mapper/vg0-root", "dev-mapper-vg0-root.img"},
      {"/dev/disk/by-id/usb-X 1:0", "dev-disk-by-id-usb-X_1_0.img"},
      {"dev/loop3", "dev-loop3.img"},
  };
  for (const auto& [device, name] : cases) EXPECT_EQ(linuximagejobs::linuxImageName(device), name) << device;
}

// 16 MiB of noise with an ext4 file system made over it (the free blocks
// keep the noise, so a lost or shifted block shows).
constexpr size_t kImageSize = 16u << 20;

// Gives each test its own home folder, loop device, vault row and item. The repository is shared
// between tests, so what a test finds there must be picked out by its item.
class LinuxImageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testkit::FakeCmd::Create(home_.Join("fake"));
    ASSERT_TRUE(f) << f.error().message();
    fake_.emplace(std::move(*f));
    // The fake commands come first in PATH and hide the real ones of the same name; the rest of
    // PATH stays, since mkfs.ext4 and the other real tools are still needed.
    path_.emplace("PATH", fake_->bin_dir() + ":" + sys::Getenv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
    fakedir_.emplace("FAKECMD_DIR", fake_->dir());

    source_ = home_.Join("source.img");
    ASSERT_TRUE(sys::WriteFile(source_, testkit::Noise(kImageSize, 11), 0600));
    if (auto mk = testkit::RunBlockTool("mkfs.ext4", {"-q", "-F", source_}); !mk) {
      GTEST_SKIP() << "mkfs.ext4: " << mk.error().message();
    }
    // Read after mkfs and before the device is attached: these are the exact bytes that a backup
    // must store and a restore must give back.
    image_ = *sys::ReadFile(source_);
    auto loop = testkit::LoopDevice::Attach(source_);
    if (!loop) GTEST_SKIP() << "no loop device on this machine: " << loop.error().message();
    loop_.emplace(std::move(*loop));

    vault_ = home_.SharedVault();
    home_.Put(vault_);
    // A new ID for each test, and with it a tag of its own in the shared repository.
    item_.ID = Uuid::NewRandom();
    item_.Name = "Blockgerät";
    item_.VaultID = vault_.ID;
    item_.Enabled = true;
    item_.BackupType = "linuximage";
    item_.LinuxImage = model::LinuxImageCfg{.Device = loop_->path(), .UseSnapshot = false};
    home_.Put(item_);
  }

  // Starts the engine with a device folder inside the test's home, where the LVM test puts its
  // snapshot link. The plain loop device is named by its full path and does not depend on it.
  Engine& Start() {
    Options o;
    o.device_root = home_.Join("dev");
    return home_.Start(std::move(o));
  }

  // Filtered by the item's tag, so snapshots that other tests left in the shared repository are
  // not counted.
  std::vector<restic::Snapshot> ItemSnapshots() { return testkit::SharedSnapshots(itemTag(item_.ID)); }

  // Runs a restore to its end; the final row.
  model::JobRecord Restore(const std::string& snapshot, const std::string& target, bool to_device) {
    // The call returns a job ID while the restore may still be running, hence the wait for the
    // final row. A refusal by the call itself fails the test here, so tests that expect one call
    // the engine directly.
    auto id = home_.engine().RestoreLinuxImage(kBg, item_.ID, snapshot, target, to_device);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return {};
    auto done = home_.bus->WaitFinal(*id);
    EXPECT_TRUE(done);
    return done.value_or(model::JobRecord{});
  }

  // A log that cannot be read counts as empty, which makes the text checks fail with a message and
  // not crash.
  std::string Log(const model::JobRecord& rec) { return sys::ReadFile(rec.LogFile).value_or(""); }

  // Members are destroyed in reverse order: the loop device goes before the home folder that holds
  // its backing file, and the environment is put back before the fake commands go.
  testkit::EngineHome home_;
  std::optional<testkit::FakeCmd> fake_;
  std::optional<testkit::ScopedEnv> path_, fakedir_;
  std::string source_, image_;
  std::optional<testkit::LoopDevice> loop_;
  model::Vault vault_;
  model::ProtectedItem item_;
};

TEST_F(LinuxImageJobTest, DeviceBackedUpDirectlyAndRestoredIntoAFileAndOntoAnotherDevice) {
  Engine& e = Start();
  JobResult r = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.record.Status, "success");
  auto snaps = ItemSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // The row must name the snapshot that is really in the repository, not merely some ID.
  EXPECT_EQ(r.record.SnapshotID, snaps[0].ID);
  EXPECT_GT(r.record.BytesAdded, 0);
  EXPECT_THAT(snaps[0].Tags, UnorderedElementsAre(itemTag(item_.ID), "_linuximage"));
  const std::string name = linuximagejobs::linuxImageName(loop_->path());
  EXPECT_THAT(snaps[0].Paths, ElementsAre("/" + name));
  const std::string log = Log(r.record);
  EXPECT_THAT(log, HasSubstr("=== Linux-Block-Image \"" + loop_->path() + "\" → Vault (direkt gelesen) ==="));
  EXPECT_THAT(log, HasSubstr("Gerät " + loop_->path() + " (16.0 MiB) wird blockweise gestreamt …"));
  EXPECT_THAT(log, HasSubstr("Fertig: Snapshot " + snaps[0].ShortID));

  // Into a file that exists already: replaced whole, its mode kept.
  const std::string target = home_.Join("out/restored.img");
  ASSERT_TRUE(sys::MkdirAll(home_.Join("out"), 0700));
  ASSERT_TRUE(sys::WriteFile(target, "older image", 0644));
  // Set once more by hand, because the umask may narrow a mode given at creation.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  model::JobRecord f = Restore(snaps[0].ShortID, target, false);
  ASSERT_EQ(f.Status, "success") << f.Error;
  EXPECT_EQ(f.Type, "restore");
  EXPECT_EQ(f.ItemID, item_.ID.String());
  auto restored = sys::ReadFile(target);
  ASSERT_TRUE(restored);
  // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both 16 MiB strings on a
  // mismatch.
  EXPECT_TRUE(*restored == image_) << "restored image differs from the device";
  EXPECT_EQ(testkit::ModeOf(target), 0644u);
  EXPECT_THAT(Log(f), HasSubstr("FERTIG — Image nach " + target + " geschrieben."));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Join("out")), {}), 1) << "a temporary file stayed";

  // Onto a second loop device of the same size.
  const std::string blank = home_.Join("blank.img");
  // All zeros and of the image's size, so the noise and the file system found later can only come
  // from the restore.
  ASSERT_TRUE(sys::WriteFile(blank, std::string(kImageSize, '\0'), 0600));
  auto second = testkit::LoopDevice::Attach(blank);
  ASSERT_TRUE(second) << second.error().message();
  model::JobRecord d = Restore(snaps[0].ID, second->path(), true);
  ASSERT_EQ(d.Status, "success") << d.Error;
  // Read through the backing file, which shows what has reached the device.
  auto written = sys::ReadFile(blank);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written == image_) << "the device does not hold the image";
  EXPECT_THAT(Log(d), HasSubstr("FERTIG — Image direkt auf " + second->path() + " geschrieben."));

  // Mounted now: refused, nothing written.
  const std::string mnt = home_.Join("mnt");
  ASSERT_TRUE(sys::MkdirAll(mnt, 0700));
  // The restored file system must be good enough to mount, which also puts the device in use for
  // the refusal below.
  auto mount = testkit::Mount::Attach(second->path(), mnt);
  if (!mount) GTEST_SKIP() << "mount: " << mount.error().message();
  ASSERT_TRUE(sys::WriteFile(mnt + "/marker", "still here", 0600));
  // The refusal arrives as the error of a job: the call still hands out an ID, and the row ends in
  // error.
  model::JobRecord m = Restore(snaps[0].ID, second->path(), true);
  EXPECT_EQ(m.Status, "error");
  EXPECT_THAT(m.Error, HasSubstr("eingehängt"));
  EXPECT_EQ(sys::ReadFile(mnt + "/marker").value_or(""), "still here");
}

TEST_F(LinuxImageJobTest, DeviceBackedUpThroughAnLvmSnapshot) {
  // LVM is faked: the "snapshot" is the loop device, reached through the
  // engine's device folder.
  ASSERT_TRUE(sys::MkdirAll(home_.Join("dev/vg0"), 0700));
  // The link name is the volume name data with _crvsnap added, under the folder of its group vg0.
  // The engine has to build this same path to find the snapshot.
  ASSERT_EQ(::symlink(loop_->path().c_str(), home_.Join("dev/vg0/data_crvsnap").c_str()), 0);
  // The rule answers only this exact query. Its reply names group vg0, volume data and the layout
  // linear, which leads to the thin=false in the log below.
  ASSERT_TRUE(fake_->SetRules("lvs", {{.Args = Args{"--noheadings", "-o", "vg_name,lv_name,lv_layout", loop_->path()},
                                       .Stdout = "  vg0   data   linear\n"}}));
  ASSERT_TRUE(fake_->SetRules("lvcreate", {{.Stdout = "  Logical volume \"data_crvsnap\" created.\n"}}));
  ASSERT_TRUE(fake_->SetRules("lvremove", {{.Stdout = "  Logical volume \"data_crvsnap\" successfully removed.\n"}}));
  item_.LinuxImage->UseSnapshot = true;
  item_.NoCompression = true;
  // Stored again, because the engine reads the item from the configuration and not from this
  // fixture.
  home_.Put(item_);

  Engine& e = Start();
  JobResult r = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.record.Status, "success");
  // The group and volume from the lvs reply come back here as vg0/data, and the snapshot gets a
  // size of its own with --extents.
  EXPECT_THAT(fake_->CallArgs("lvcreate"),
              ElementsAre(Args{"--snapshot", "--name", "data_crvsnap", "--extents", "20%ORIGIN", "vg0/data"}));
  // Exactly one removal, so the snapshot does not stay behind after the backup.
  EXPECT_THAT(fake_->CallArgs("lvremove"), ElementsAre(Args{"-f", "vg0/data_crvsnap"}));
  const std::string log = Log(r.record);
  EXPECT_THAT(log, HasSubstr("→ Vault (LVM-Snapshot) ==="));
  EXPECT_THAT(log, HasSubstr("LVM-Snapshot " + home_.Join("dev/vg0/data_crvsnap") + " angelegt (thin=false)."));

  auto snaps = ItemSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  const std::string target = home_.Join("lvm.img");
  model::JobRecord f = Restore(snaps[0].ID, target, false);
  ASSERT_EQ(f.Status, "success") << f.Error;
  EXPECT_TRUE(sys::ReadFile(target).value_or("") == image_) << "restored image differs from the device";
}

// restic hears of compression only from items that turn it off; either way
// it gets the whole device on its standard input under the image's name.
TEST_F(LinuxImageJobTest, CompressionOffReachesResticOnlyForItemsThatAskForIt) {
  const std::string record = home_.Join("restic.record");
  const std::string streamed = home_.Join("streamed.img");
  const std::string snap(64, 'c');
  testkit::ScopedEnv rec("FAKE_RESTIC_RECORD", record);
  // The script makes the fake save its standard input to a file and print a summary. The engine
  // must take the snapshot ID and the 42 added bytes from that summary, as checked below.
  testkit::ScopedEnv script("FAKE_RESTIC_SCRIPT_BACKUP",
                            "stdin " + streamed + "\nout {\"message_type\":\"summary\",\"snapshot_id\":\"" + snap +
                                "\",\"data_added\":42,\"total_bytes_processed\":" + std::to_string(kImageSize) + "}");
  // Set before the engine starts, so that its backups run the fake and not the real restic.
  home_.Settings([](model::Settings& s) { s.ResticPath = FAKE_RESTIC_PATH; });
  Engine& e = Start();
  const std::string name = linuximagejobs::linuxImageName(loop_->path());
  const struct {
    bool off;
    Args tail;
  } cases[] = {
      {false, {}},
      {true, {"--compression", "off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off ? "compression off" : "compression as restic likes");
    item_.NoCompression = c.off;
    home_.Put(item_);
    (void)::unlink(record.c_str());
    JobResult r = e.Backup(kBg, item_.ID);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.record.SnapshotID, snap);
    EXPECT_EQ(r.record.BytesAdded, 42);
    EXPECT_TRUE(sys::ReadFile(streamed).value_or("") == image_) << "restic did not get the device";
    Args want = {"backup", "--stdin", "--stdin-filename", name, "--tag", itemTag(item_.ID), "--tag", "_linuximage"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    int backups = 0;
    for (const testkit::FakeResticRun& run : testkit::ReadFakeResticRecord(record)) {
      // The comparison starts at the word backup: options before it are left out, and runs of
      // other restic commands are skipped.
      auto at = std::find(run.args.begin(), run.args.end(), "backup");
      if (at == run.args.end()) continue;
      ++backups;
      // The order counts as well: the compression option is expected at the very end, and without
      // it nothing may follow the tags.
      EXPECT_EQ(Args(at, run.args.end()), want);
    }
    EXPECT_EQ(backups, 1);
  }
}

TEST_F(LinuxImageJobTest, RestoreRefusalsAndAFailedDumpKeepTheExistingFile) {
  Engine& e = Start();
  // A blank target, a system folder and an item of another kind are refused by the call itself,
  // before there is a job to wait for.
  EXPECT_THAT(e.RestoreLinuxImage(kBg, item_.ID, "abc", "  ", false).error().message(), "kein Ziel angegeben");
  EXPECT_THAT(e.RestoreLinuxImage(kBg, item_.ID, "abc", "/etc/x.img", false).error().message(),
              HasSubstr("Systemverzeichnis"));
  model::ProtectedItem files = testkit::EngineHome::FilesItem("Dateien", {"/srv"}, vault_.ID);
  home_.Put(files);
  EXPECT_EQ(e.RestoreLinuxImage(kBg, files.ID, "abc", home_.Join("x.img"), false).error().message(),
            "das ist keine Linux-Block-Image-Sicherung");
  // A regular file is no device.
  EXPECT_THAT(Restore("abc", source_, true).Error, HasSubstr("ist kein Blockgerät"));

  // An unknown snapshot: the dump fails and the file there stays as it was.
  const std::string target = home_.Join("keep/existing.img");
  ASSERT_TRUE(sys::MkdirAll(home_.Join("keep"), 0700));
  ASSERT_TRUE(sys::WriteFile(target, "precious", 0600));
  // The test has made no backup, so the ID leads to no snapshot and the dump has nothing to
  // deliver.
  model::JobRecord f = Restore("deadbeef", target, false);
  EXPECT_EQ(f.Status, "error");
  EXPECT_THAT(f.Error, HasSubstr("Image entpacken: "));
  // The old content must survive, which means the target may not be emptied before the dump has
  // worked.
  EXPECT_EQ(sys::ReadFile(target).value_or(""), "precious");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Join("keep")), {}), 1) << "a temporary file stayed";
}

TEST_F(LinuxImageJobTest, DeviceThatFailsMidwayEndsInErrorWithoutSnapshot) {
  // No device-mapper here: a loop device over a file whose reads fail from
  // 5 MiB on is the failing disk.
  const std::string dir = home_.Join("failing");
  ASSERT_TRUE(sys::MkdirAll(dir, 0700));
  auto failing = testkit::FailingFile::Mount(dir, kImageSize, 5u << 20);
  if (!failing) GTEST_SKIP() << "no FUSE file system on this machine: " << failing.error().message();
  // Declared after the failing file, so the loop device is detached before the file system under
  // it goes away.
  auto loop = testkit::LoopDevice::Attach((*failing)->path());
  if (!loop) GTEST_SKIP() << "no loop device over FUSE: " << loop.error().message();
  // The item now names the failing device; the fixture's own loop device stays attached but
  // unused.
  item_.LinuxImage->Device = loop->path();
  home_.Put(item_);

  Engine& e = Start();
  JobResult r = e.Backup(kBg, item_.ID);
  ASSERT_TRUE(r.err) << "a device that failed midway was stored as an image";
  EXPECT_EQ(r.record.Status, "error");
  EXPECT_THAT(r.record.Error, HasSubstr("Image streamen: "));
  // The system's text for a failed read must reach the row, so the user sees that the disk is at
  // fault and not the vault.
  EXPECT_THAT(r.record.Error, HasSubstr("Input/output error"));
  EXPECT_EQ(r.record.SnapshotID, "");
  // A stream cut off by a read error must not be stored as if it were a complete, shorter image.
  EXPECT_TRUE(ItemSnapshots().empty());
  // The aborted run must not leave a lock in the repository, where it could block later work.
  EXPECT_EQ(testkit::RepoLocks(testkit::TheSharedRepo().location), 0u);
}

// A restore into a file writes what the operator named: a link of the
// operator's own is followed (and stays a link), the file it names keeps
// its owner and mode, and a file with several names shows the image under
// each. A link that another user put into a folder that everyone may
// write is not followed, nor one that leads into a system folder (the
// target guard judges where the image really goes).
TEST_F(LinuxImageJobTest, RestoreToAFileWritesWhatTheOperatorNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files and links to other users";
  Engine& e = Start();
  JobResult b = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(b.err) << b.err->message();
  const std::string snap = b.record.SnapshotID;
  const std::string out = home_.Join("out");
  ASSERT_TRUE(sys::MkdirAll(out, 0755));

  // The operator's own link to another user's image.
  const std::string real = out + "/real.img", link = out + "/link.img";
  ASSERT_TRUE(sys::WriteFile(real, "their older image"));
  ASSERT_EQ(::chown(real.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // A relative link: it is resolved from the folder that holds the link, not from the working
  // directory.
  ASSERT_EQ(::symlink("real.img", link.c_str()), 0);
  model::JobRecord f = Restore(snap, link, false);
  ASSERT_EQ(f.Status, "success") << f.Error;
  EXPECT_TRUE(sys::ReadFile(real).value_or("") == image_) << "the linked file does not hold the image";
  struct stat st {};
  // lstat looks at the link itself, while the stat further down follows it to the file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // The mask cuts off the file type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Two names of one file.
  const std::string twin = out + "/twin.img";
  ASSERT_EQ(::link(real.c_str(), twin.c_str()), 0);
  ASSERT_TRUE(sys::WriteFile(real, "older again"));
  // Restored through one name and checked through the other. Putting a new file in place of
  // twin.img would leave real.img with the old bytes, so the shared file itself has to be written.
  f = Restore(snap, twin, false);
  ASSERT_EQ(f.Status, "success") << f.Error;
  EXPECT_TRUE(sys::ReadFile(real).value_or("") == image_) << "the other name kept the old bytes";
  EXPECT_THAT(Log(f), HasSubstr("Hinweis: " + twin + " wird an Ort und Stelle überschrieben ("));

  // A link into a system folder.
  const std::string system_file = "/etc/corvid-test-" + Uuid::NewRandom().String().substr(0, 8);
  ASSERT_TRUE(sys::WriteFile(system_file, "a system file"));
  const std::string to_system = out + "/system.img";
  ASSERT_EQ(::symlink(system_file.c_str(), to_system.c_str()), 0);
  // The path as given lies in the test's own folder, so only a guard that resolves the link can
  // refuse it. The refusal comes from the call, hence no use of the Restore helper.
  auto refused = e.RestoreLinuxImage(kBg, item_.ID, snap, to_system, false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Systemverzeichnis \"/etc\""));
  EXPECT_EQ(sys::ReadFile(system_file).value_or(""), "a system file");
  ::unlink(system_file.c_str());

  // Another user's link in a shared folder.
  const std::string shared = home_.Join("shared"), victim = home_.Join("victim.img");
  ASSERT_TRUE(sys::MkdirAll(shared, 0755));
  // Writable for everyone with the sticky bit, like /tmp. It is set with chmod because the umask
  // would take bits from a mode given at creation.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(sys::WriteFile(victim, "not for the image"));
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/out.img").c_str()), 0);
  // lchown changes the owner of the link and leaves the file it points to alone.
  ASSERT_EQ(::lchown((shared + "/out.img").c_str(), 65534, 65534), 0);
  f = Restore(snap, shared + "/out.img", false);
  // Here the call accepts the target and the job refuses it, so the error stands in the row.
  EXPECT_EQ(f.Status, "error");
  EXPECT_THAT(f.Error, HasSubstr("not followed"));
  EXPECT_EQ(sys::ReadFile(victim).value_or(""), "not for the image");
}

// Where no new file can be made beside the target (a folder nothing may be
// added to, or a file system without room for a second copy), the file
// there is written in place, and the job log says so.
TEST_F(LinuxImageJobTest, RestoreToAFileWritesInPlaceWhereNoSecondCopyCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock a folder and mount a small file system";
  Engine& e = Start();
  JobResult b = e.Backup(kBg, item_.ID);
  ASSERT_FALSE(b.err) << b.err->message();
  const std::string snap = b.record.SnapshotID;

  const std::string locked = home_.Join("locked");
  ASSERT_TRUE(sys::MkdirAll(locked, 0755));
  // 4096 bytes longer than the image, so overwriting in place is not enough: the file must also be
  // cut to 16 MiB, or the old tail would remain.
  ASSERT_TRUE(sys::WriteFile(locked + "/disk.img", std::string(kImageSize + 4096, 'o')));
  {
    // The guard lives only in this block, so the folder is no longer locked when the test's home
    // is removed.
    testkit::ImmutableFolder guard(locked);
    if (!guard.set()) GTEST_SKIP() << "cannot make a folder immutable here: " << guard.why();
    model::JobRecord f = Restore(snap, locked + "/disk.img", false);
    ASSERT_EQ(f.Status, "success") << f.Error;
    EXPECT_THAT(Log(f), HasSubstr("Hinweis: " + locked + "/disk.img wird an Ort und Stelle überschrieben ("));
  }
  EXPECT_TRUE(sys::ReadFile(locked + "/disk.img").value_or("") == image_) << "not the image, or not cut to it";

  const std::string small = home_.Join("small");
  ASSERT_TRUE(sys::MkdirAll(small, 0755));
  // 16 MiB times 4/3 gives about 21.3 MiB. The old file fills 16 MiB of it, and the remaining 5.3
  // MiB cannot hold a second copy of the image.
  auto mounted = testkit::Mount::Tmpfs(small, kImageSize * 4 / 3);
  if (!mounted) GTEST_SKIP() << "no tmpfs here: " << mounted.error().message();
  ASSERT_TRUE(sys::WriteFile(small + "/disk.img", std::string(kImageSize, 'o')));
  model::JobRecord f = Restore(snap, small + "/disk.img", false);
  ASSERT_EQ(f.Status, "success") << f.Error;
  // The note in the log is the visible sign that the old file was given up, since in this mode a
  // failure midway could not bring it back.
  EXPECT_THAT(Log(f), HasSubstr("Hinweis: " + small + "/disk.img wird an Ort und Stelle überschrieben ("));
  EXPECT_TRUE(sys::ReadFile(small + "/disk.img").value_or("") == image_);
  // Whatever was begun beside the target must be gone again, or it would go on filling the small
  // file system.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), {}), 1) << "a temporary file stayed";
}

}  // namespace
}  // namespace corvid::engine
