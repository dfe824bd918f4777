// Block devices: real loop devices where this machine allows them (root,
// losetup), fake-cmd for the LVM tools and for lsblk answers that a test
// machine cannot produce.
#include "linuximage/linuximage.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/format.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/cancel_when.h"
#include "testing/env.h"
#include "testing/fakecmd/fakecmd.h"
#include "testing/loopdev/loopdev.h"
#include "testing/noise.h"
#include "testing/tempdir.h"

namespace corvid::linuximage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeCmdRule;
using Args = std::vector<std::string>;

// Gives a test its own temporary folder and a set of fake commands placed first on PATH. Members
// are destroyed in reverse order, so path_ and dir_ go before fake_, and fake_ before the folder
// tmp_ it was created in. Keep that order when adding members.
class LinuxImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testkit::FakeCmd::Create(tmp_.Join("fake"));
    ASSERT_TRUE(f) << f.error().message();
    // fake_ is an optional because creating the fake can fail, and that has to be asserted here
    // instead of in a constructor.
    fake_.emplace(std::move(*f));
    // Fakes first; every tool without a fake is the real one.
    path_.emplace("PATH", fake_->bin_dir() + ":" + sys::Getenv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
    dir_.emplace("FAKECMD_DIR", fake_->dir());
  }

  // Sets the answers of one tool; a later call for the same tool replaces the earlier answers,
  // which tests use to switch behaviour midway. A failed assertion here returns from this helper
  // only, so the calling test runs on.
  void Rules(std::string_view tool, const std::vector<FakeCmdRule>& rules) {
    ASSERT_TRUE(fake_->SetRules(tool, rules));
  }

  // A loop device over an image of `data`, or nullopt (the test then skips).
  std::optional<testkit::LoopDevice> Loop(const std::string& name, const std::string& data) {
    std::string img = tmp_.Join(name);
    // A failed write keeps the default skip_reason_, while a failed attach below replaces it with
    // the actual error.
    if (!sys::WriteFile(img, data, 0600)) return std::nullopt;
    auto loop = testkit::LoopDevice::Attach(img);
    if (!loop) {
      skip_reason_ = loop.error().message();
      return std::nullopt;
    }
    // *loop is an lvalue inside the Result, so the move is needed to hand the device over instead
    // of copying it.
    return std::move(*loop);
  }

  Context ctx_ = Context::Background();
  testkit::TempDir tmp_;
  std::optional<testkit::FakeCmd> fake_;
  std::optional<testkit::ScopedEnv> path_, dir_;
  std::string skip_reason_ = "no loop device";
};

// One lsblk answer holding the filter cases together: a loop device at the top and one as a child,
// a grandchild (vg0-root below sda2), an empty type (sr0), and no type at all on a parent whose
// child has one (nbd0). Two models carry padding blanks, and nulls stand beside fields that are
// absent.
const char* kLsblk = R"({
   "blockdevices": [
      {"name":"/dev/loop0", "path":"/dev/loop0", "size":8388608, "type":"loop", "model":null, "fstype":null, "mountpoint":null},
      {"name":"/dev/sda", "path":"/dev/sda", "size":500107862016, "type":"disk", "model":"Samsung SSD 860  ", "fstype":null, "mountpoint":null,
         "children": [
            {"name":"/dev/sda1", "path":"/dev/sda1", "size":536870912, "type":"part", "model":null, "fstype":"vfat", "mountpoint":"/boot/efi"},
            {"name":"/dev/sda2", "path":"/dev/sda2", "size":499570991104, "type":"part", "model":null, "fstype":"LVM2_member", "mountpoint":null,
               "children": [
                  {"name":"/dev/mapper/vg0-root", "path":"/dev/mapper/vg0-root", "size":107374182400, "type":"lvm", "model":null, "fstype":"ext4", "mountpoint":"/"}
               ]
            }
         ]
      },
      {"name":"/dev/sdb", "path":"/dev/sdb", "size":1000204886016, "type":"disk", "model":" WDC ", "fstype":"LVM2_member", "mountpoint":null,
         "children": [
            {"name":"/dev/mapper/data-vol", "path":"/dev/mapper/data-vol", "size":900000000000, "type":"lvm", "model":null, "fstype":"xfs", "mountpoint":"/srv"},
            {"name":"/dev/loop9", "path":"/dev/loop9", "size":1, "type":"loop"}
         ]
      },
      {"name":"/dev/sr0", "path":"/dev/sr0", "size":1073741312, "type":"", "model":"DVD"},
      {"name":"/dev/nbd0", "path":"/dev/nbd0", "size":0,
         "children": [ {"name":"/dev/nbd0p1", "path":"/dev/nbd0p1", "size":4096, "type":"part"} ]
      }
   ]
})";

// Feeds List the sample and checks which entries survive, how their fields are converted, and
// which arguments lsblk received. The rule names no arguments, so they are compared at the end.
TEST_F(LinuxImageTest, ListWalksDevicesAndTheirChildren) {
  Rules("lsblk", {{.Stdout = kLsblk}});
  auto list = List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> paths;
  for (const auto& d : *list) paths.push_back(d.Path);
  // No loop devices, no entries without a type, no grandchildren; a child of
  // a device that is not listed is still examined.
  EXPECT_THAT(paths, ElementsAre("/dev/sda", "/dev/sda1", "/dev/sda2", "/dev/sdb", "/dev/mapper/data-vol",
                                 "/dev/nbd0p1"));
  // The defaulted equality compares all the fields, so those not named here must hold their
  // defaults: the null fstype and mountpoint have to arrive as empty strings, and IsLVM as false.
  // The model has lost its trailing blanks.
  EXPECT_EQ((*list)[0], (BlockDevice{.Path = "/dev/sda", .Name = "/dev/sda", .Size = 500107862016, .Type = "disk",
                                     .Model = "Samsung SSD 860"}));
  EXPECT_EQ((*list)[1].Mountpoint, "/boot/efi");
  EXPECT_EQ((*list)[1].FSType, "vfat");
  EXPECT_EQ((*list)[3].Model, "WDC");
  EXPECT_TRUE((*list)[4].IsLVM);
  // Entry 3 is sdb, whose filesystem type is LVM2_member but whose type is disk. Being a physical
  // volume does not set IsLVM; entry 4, of type lvm, has it set.
  EXPECT_FALSE((*list)[3].IsLVM);
  // Pins the key names and their order as JsonFields gives them, and that a null model is written
  // as an empty string.
  EXPECT_EQ(EncodeJson((*list)[4]),
            R"({"path":"/dev/mapper/data-vol","name":"/dev/mapper/data-vol","size":900000000000,"type":"lvm",)"
            R"("model":"","fstype":"xfs","mountpoint":"/srv","isLvm":true})");
  // The -b makes lsblk print sizes as plain byte counts, which the integer Size needs, and -p
  // makes NAME a full path.
  EXPECT_THAT(fake_->CallArgs("lsblk"),
              ElementsAre(Args{"-J", "-b", "-p", "-o", "NAME,PATH,SIZE,TYPE,MODEL,FSTYPE,MOUNTPOINT"}));
}

TEST_F(LinuxImageTest, ListFailures) {
  Rules("lsblk", {{.Stderr = "lsblk: failed to access sysfs directory", .Exit = 32}});
  auto failed = List(ctx_);
  ASSERT_FALSE(failed);
  // The message carries the exit status but not the tool's stderr text.
  EXPECT_EQ(failed.error().message(), "lsblk: exit status 32");
  // This is well-formed JSON, but size is the string "500G" where Size is an integer, so decoding
  // fails and the whole listing with it. It counts as ErrInvalidJson all the same.
  Rules("lsblk", {{.Stdout = R"({"blockdevices":[{"name":"/dev/sda","size":"500G"}]})"}});
  auto bad = List(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("lsblk-JSON: "));
  EXPECT_TRUE(bad.error().Is(ErrInvalidJson));
}

// No rule is set for lsblk, so the real tool answers. The checks are limited to what holds on any
// machine, and an empty list passes too.
TEST_F(LinuxImageTest, ListOnThisMachine) {
  auto list = List(ctx_);  // the real lsblk
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& d : *list) {
    EXPECT_FALSE(d.Type.empty());
    EXPECT_FALSE(d.Name.starts_with("/dev/loop"));
  }
}

TEST_F(LinuxImageTest, OnlyBlockDevicesAreAccepted) {
  ASSERT_TRUE(sys::WriteFile(tmp_.Join("disk.img"), "x", 0600));
  // The link leads to a character device, so following it must still end in a refusal, with the
  // message naming the link and not its target.
  ASSERT_EQ(::symlink("/dev/null", tmp_.Join("null-link").c_str()), 0);
  struct Case {
    // An empty write_msg means that OpenForWrite gives the same text as Open; the empty path is
    // the one case where the two differ.
    std::string path, read_msg, write_msg;
  } cases[] = {
      {"", "kein Blockgerät angegeben", "kein Zielgerät angegeben"},
      {tmp_.Join("disk.img"), tmp_.Join("disk.img") + " ist kein Blockgerät", ""},
      {tmp_.path(), tmp_.path() + " ist kein Blockgerät", ""},
      {tmp_.Join("missing"), tmp_.Join("missing") + " ist kein Blockgerät", ""},
      {"/dev/null", "/dev/null ist kein Blockgerät", ""},  // a character device
      {tmp_.Join("null-link"), tmp_.Join("null-link") + " ist kein Blockgerät", ""},
      {"-dev", "-dev ist kein Blockgerät", ""},
  };
  for (const auto& c : cases) {
    auto r = Open(ctx_, c.path, false, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.read_msg);
    auto w = OpenForWrite(ctx_, c.path);
    ASSERT_FALSE(w) << c.path;
    EXPECT_EQ(w.error().message(), c.write_msg.empty() ? c.read_msg : c.write_msg);
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(LinuxImageTest, LoopDeviceReadsAsItsImageAndIsWrittenBack) {
  // 9,441,280 bytes are two full 4 MiB buffers plus 1,052,672 bytes, so the last fill is a partial
  // one. The length is also a multiple of 512, so the loop device can show the image to its last
  // byte.
  const std::string original = testkit::Noise((9 << 20) + 4096, 1);
  auto loop = Loop("disk.img", original);
  if (!loop) GTEST_SKIP() << skip_reason_;

  StringWriter log;
  auto dev = Open(ctx_, loop->path(), false, &log);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ((*dev)->Size(), static_cast<int64_t>(original.size()));
  EXPECT_EQ((*dev)->SourcePath(), loop->path());
  // Odd read sizes cross the 4 MiB buffer's refills.
  std::string got;
  // With a full buffer of 4,194,304 bytes, five reads of 777,777 take 3,888,885 and leave 305,419,
  // so the sixth asks for more than is buffered.
  std::string buf(777777, '\0');
  for (;;) {
    auto n = (*dev)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    // Zero bytes mean the end of the device. A read may return less than was asked for, so the
    // amount returned is what gets appended.
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
  // data.
  EXPECT_TRUE(got == original) << "image differs";
  EXPECT_EQ(log.str(), "");  // not mounted: no warning
  (*dev)->Cleanup();

  // Same length but different content, so the comparison at the end cannot pass on bytes left from
  // the original image.
  const std::string replacement = testkit::Noise(original.size(), 2);
  auto w = OpenForWrite(ctx_, loop->path());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->Size(), static_cast<int64_t>(original.size()));
  // A second exclusive open of the same device is refused while we hold it.
  auto again = OpenForWrite(ctx_, loop->path());
  ASSERT_FALSE(again);
  // Just the start is compared, because the rest is the reason for the failed open.
  EXPECT_THAT(again.error().message(), ::testing::StartsWith(loop->path() + " zum Schreiben öffnen: "));
  ASSERT_TRUE((*w)->Write(replacement));
  // The result of Close matters as much as that of Write, since the flush to the device happens
  // there and can still fail.
  ASSERT_TRUE((*w)->Close());

  auto back = Open(ctx_, loop->path(), false, nullptr);
  ASSERT_TRUE(back);
  auto all = ReadAll(**back);
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == replacement) << "device does not hold what was written";
}

TEST_F(LinuxImageTest, MountedDeviceIsRefusedForWritingAndWarnedAboutForReading) {
  auto loop = Loop("fs.img", std::string(16 << 20, '\0'));
  if (!loop) GTEST_SKIP() << skip_reason_;
  // A missing or failing mkfs.ext4 says nothing about the code under test, so the test is skipped
  // and not failed.
  if (auto mk = testkit::RunBlockTool("mkfs.ext4", {"-q", loop->path()}); !mk) GTEST_SKIP() << mk.error().message();
  ASSERT_TRUE(sys::MkdirAll(tmp_.Join("mnt"), 0700));
  // Declared after loop and therefore destroyed before it, so the mount goes before the device
  // underneath it.
  auto mount = testkit::Mount::Attach(loop->path(), tmp_.Join("mnt"));
  if (!mount) GTEST_SKIP() << mount.error().message();

  // The same mounted device gets two treatments: writing is refused with an error naming the mount
  // point, while reading below succeeds and puts a warning in the log.
  auto w = OpenForWrite(ctx_, loop->path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            loop->path() + " (oder eine Partition davon) ist unter " + Quote(tmp_.Join("mnt")) +
                " eingehängt — Wiederherstellung auf ein benutztes/laufendes Gerät ist blockiert. Bitte von einem "
                "Recovery-System auf das ausgehängte Zielgerät zurückspielen");

  StringWriter log;
  auto r = Open(ctx_, loop->path(), false, &log);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log.str(), "WARN: " + loop->path() + " ist unter " + Quote(tmp_.Join("mnt")) +
                           " eingehängt — das Live-Image kann inkonsistent sein. Für Konsistenz LVM-Snapshot "
                           "verwenden oder das Gerät aushängen.\n");
  EXPECT_EQ((*r)->Size(), 16 << 20);
}

TEST_F(LinuxImageTest, MountTestOfPartitionsAndFailures) {
  // The path check comes before the mount test, so a real block device node is needed even though
  // lsblk is faked. Both opens must be refused, so nothing is written to the node.
  auto node = testkit::AnyBlockDeviceNode();
  if (!node) GTEST_SKIP() << "no block device node";
  // The disk itself is not mounted (blank first line), a partition is.
  Rules("lsblk", {{.Args = Args{"-nro", "MOUNTPOINT", *node}, .Stdout = "\n  \n/mnt/data\n/srv\n"}});
  // Of the four lines lsblk prints, the empty one and the one with two blanks are passed over, and
  // the message names the first real entry, /mnt/data.
  auto w = OpenForWrite(ctx_, *node);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), ::testing::StartsWith(*node + " (oder eine Partition davon) ist unter \"/mnt/data\" eingehängt"));

  // Without a working mount test no restore may write.
  Rules("lsblk", {{.Stderr = "lsblk: cannot open", .Exit = 32}});
  auto unknown = OpenForWrite(ctx_, *node);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Einhängestatus von " + *node + " nicht prüfbar — Wiederherstellung blockiert: exit status 32");
  EXPECT_TRUE(fake_->CallArgs("blockdev").empty());
}

// The snapshot's device lies in a folder of the test's own; a regular file
// stands in for it, with blockdev faked for its size.
class SnapshotTest : public LinuxImageTest {
 protected:
  // The base SetUp has to run first, because Rules needs fake_. A skip raised here also keeps the
  // test body from running.
  void SetUp() override {
    LinuxImageTest::SetUp();
    auto node = testkit::AnyBlockDeviceNode();
    if (!node) GTEST_SKIP() << "no block device node";
    // Any block device node will do: it has to pass the path check, while lvs is faked to call it
    // vg0/data and the data is read from snap_.
    device_ = *node;
    opts_.DevRoot = tmp_.Join("dev");
    ASSERT_TRUE(sys::MkdirAll(opts_.DevRoot + "/vg0", 0700));
    // Must match DevRoot, the names in the lvs answer (vg0 and data) and the _crvsnap suffix, or
    // Open would look for another file. SetUp makes the folder; the file itself is left to the
    // tests.
    snap_ = opts_.DevRoot + "/vg0/data_crvsnap";
    DefaultRules();
  }

  // Answers for a run in which everything succeeds on a linear volume. Tests override single
  // tools, and the failure table calls this again to undo its overrides.
  void DefaultRules() {
    Rules("lvs", {{.Args = Args{"--noheadings", "-o", "vg_name,lv_name,lv_layout", device_},
                   .Stdout = "  vg0   data   linear\n"}});
    Rules("lvcreate", {{.Stdout = "  Logical volume \"data_crvsnap\" created.\n"}});
    Rules("lvremove", {{.Stdout = "  Logical volume \"data_crvsnap\" successfully removed.\n"}});
    // blockdev cannot size a regular file, so the size is faked; a test that reads the data has to
    // write exactly 3,000,000 bytes.
    Rules("blockdev", {{.Args = Args{"--getsize64", snap_}, .Stdout = "3000000\n"}});
  }

  std::string device_, snap_;
  Options opts_;
};

TEST_F(SnapshotTest, ReadsTheSnapshotAndRemovesItOnce) {
  const std::string data = testkit::Noise(3000000, 7);
  ASSERT_TRUE(sys::WriteFile(snap_, data, 0600));
  StringWriter log;
  auto dev = Open(ctx_, device_, true, &log, opts_);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ((*dev)->Size(), 3000000);
  EXPECT_EQ((*dev)->SourcePath(), snap_);
  EXPECT_EQ(log.str(), "LVM-Snapshot " + snap_ + " angelegt (thin=false).\n");
  // A linear volume's snapshot needs space of its own for changed blocks, here 20% of the origin's
  // size.
  EXPECT_THAT(fake_->CallArgs("lvcreate"),
              ElementsAre(Args{"--snapshot", "--name", "data_crvsnap", "--extents", "20%ORIGIN", "vg0/data"}));
  auto got = ReadAll(**dev);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(fake_->CallArgs("lvremove").empty());  // only the clean-up removes it
  (*dev)->Cleanup();
  (*dev)->Cleanup();
  // Runs the destructor after two explicit Cleanup calls. All three together must lead to a single
  // lvremove, as a second one could hit a newer snapshot of the same name.
  dev->reset();
  EXPECT_THAT(fake_->CallArgs("lvremove"), ElementsAre(Args{"-f", "vg0/data_crvsnap"}));
}

TEST_F(SnapshotTest, ThinVolumesGetNoSize) {
  ASSERT_TRUE(sys::WriteFile(snap_, "x", 0600));
  // The layout is a comma-separated list, so thin has to be recognised beside sparse.
  Rules("lvs", {{.Stdout = "  vg0 data thin,sparse\n"}});
  StringWriter log;
  {
    auto dev = Open(ctx_, device_, true, &log, opts_);
    ASSERT_TRUE(dev) << dev.error().message();
  }  // destruction cleans up as well
  // No --extents here: a thin snapshot takes its blocks from the pool, and giving a size would
  // make an ordinary one. The -kn clears the activation skip flag that thin snapshots get by
  // default, so that the device appears.
  EXPECT_THAT(fake_->CallArgs("lvcreate"),
              ElementsAre(Args{"--snapshot", "--name", "data_crvsnap", "-kn", "vg0/data"}));
  EXPECT_EQ(log.str(), "LVM-Snapshot " + snap_ + " angelegt (thin=true).\n");
  EXPECT_EQ(fake_->CallArgs("lvremove").size(), 1u);
}

// Makes Open fail at successive steps and counts the removals: none while no snapshot of its own
// exists, one as soon as lvcreate has succeeded.
TEST_F(SnapshotTest, FailuresLeaveNoSnapshot) {
  struct Case {
    std::string name;
    // An empty list keeps the default answers for that tool.
    std::vector<FakeCmdRule> lvs, lvcreate, blockdev;
    bool make_source;
    // Left empty where the text is not compared in the loop.
    std::string msg;
    size_t removals;
  } cases[] = {
      {"not LVM",
       {{.Stderr = "  Failed to find logical volume", .Exit = 5}}, {}, {}, true,
       "Snapshot nur für LVM-Volumes: lvs " + device_ + ": exit status 5", 0},
      {"one field", {{.Stdout = "  vg0\n"}}, {}, {}, true,
       "Snapshot nur für LVM-Volumes: LVM-Volume " + device_ + " nicht auflösbar", 0},
      {"odd name", {{.Stdout = "  ../x data linear\n"}}, {}, {}, true,
       "Snapshot nur für LVM-Volumes: LVM-Volume " + device_ + " nicht auflösbar", 0},
      {"left-over snapshot", {},
       {{.Stderr = "  Logical Volume \"data_crvsnap\" already exists in volume group \"vg0\"\n", .Exit = 5}},
       {}, true,
       "LVM-Snapshot anlegen: exit status 5 — Logical Volume \"data_crvsnap\" already exists in volume group \"vg0\"",
       0},
      {"snapshot device missing", {}, {}, {}, false, "", 1},
      {"size unreadable", {}, {}, {{.Stdout = "twelve\n"}}, true, "", 1},
      {"blockdev fails", {}, {}, {{.Exit = 1}}, true, "blockdev " + snap_ + ": exit status 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls so that the removal count belongs to this case alone.
    ASSERT_TRUE(fake_->ClearCalls());
    (void)::unlink(snap_.c_str());
    if (c.make_source) {
      ASSERT_TRUE(sys::WriteFile(snap_, "data", 0600));
    }
    if (!c.lvs.empty()) Rules("lvs", c.lvs);
    if (!c.lvcreate.empty()) Rules("lvcreate", c.lvcreate);
    if (!c.blockdev.empty()) Rules("blockdev", c.blockdev);
    auto r = Open(ctx_, device_, true, nullptr, opts_);
    ASSERT_FALSE(r);
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().message(), c.msg);
    }
    // The left-over case expects 0: when lvcreate reports that the name already exists, that
    // snapshot was not made by this Open and must stay.
    EXPECT_EQ(fake_->CallArgs("lvremove").size(), c.removals);
    DefaultRules();
  }
  // The message of a missing snapshot device names it.
  ASSERT_TRUE(fake_->ClearCalls());
  (void)::unlink(snap_.c_str());
  auto r = Open(ctx_, device_, true, nullptr, opts_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith(snap_ + " öffnen: "));
  // The cause stays recognisable through the added prefix, so callers can test for it without
  // parsing the message.
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

TEST_F(SnapshotTest, CancelledCreationRemovesWhatItMayHaveMade) {
  // Keeps lvcreate running until it is cancelled, so the cancellation lands in the middle of the
  // creation.
  Rules("lvcreate", {{.Hang = true}});
  auto cc = WithCancel(ctx_);
  // Declared outside the block so that the result outlives the canceller; the error is a
  // placeholder until Open assigns the real outcome.
  Result<std::unique_ptr<DeviceReader>> r = Unexpected(Error("not run"));
  {
    // Cancel once lvcreate runs (a fixed deadline may fire before it starts).
    testkit::CancelWhen cancel([&] { return !fake_->CallArgs("lvcreate").empty(); }, [&] { cc.cancel(); });
    r = Open(cc.ctx, device_, true, nullptr, opts_);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("LVM-Snapshot anlegen: context canceled"));
  // An interrupted lvcreate may already have made the snapshot, so it is removed on suspicion,
  // unlike after an ordinary lvcreate failure. The removal has to run although cc.ctx is already
  // cancelled by then.
  EXPECT_THAT(fake_->CallArgs("lvremove"), ElementsAre(Args{"-f", "vg0/data_crvsnap"}));
}

}  // namespace
}  // namespace corvid::linuximage
