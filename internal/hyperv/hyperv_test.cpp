/*
 * Pins two contracts: the error that the platform operations give back on this build, and the
 * exact JSON text of the records. The first test runs the free functions and LinuxPlatform() side
 * by side, gathers their errors and checks them in one loop. The others encode records and compare
 * whole strings, so a renamed key, a changed key order or a different rule for empty values fails
 * here. Decoding is checked by a round trip and by a hand-written settings text.
 */
#include "hyperv/hyperv.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvid::hyperv {
namespace {

// Spelled out again instead of read from ErrNotWindows, so that a change to the sentinel's text is
// noticed.
const std::string kText = "Hyper-V ist nur unter Windows verfügbar";

TEST(Platform, EveryCallAnswersItsFixedText) {
  auto ctx = Context::Background();
  std::vector<Error> errs;
  auto vms = ListVMs(ctx);
  ASSERT_FALSE(vms);
  errs.push_back(vms.error());
  auto cfg = GetVMBackupConfig(ctx, "web01");
  ASSERT_FALSE(cfg);
  errs.push_back(cfg.error());
  auto cp = CheckpointVM(ctx, "web01", "CorvidBackup-1");
  ASSERT_FALSE(cp);
  errs.push_back(cp.error());
  auto rs = RestoreVMFromConfig(ctx, VMBackupConfig{.Name = "web01"}, {"/restore/web01.vhdx"}, "/restore",
                                "web01-restored");
  ASSERT_FALSE(rs);
  errs.push_back(rs.error());
  // Available and RemoveCheckpoint have no free function, so they are reached through the platform
  // itself.
  Platform& p = LinuxPlatform();
  auto av = p.Available(ctx);
  ASSERT_FALSE(av);
  errs.push_back(av.error());
  auto rm = p.RemoveCheckpoint(ctx, "web01", "CorvidBackup-1");
  ASSERT_FALSE(rm);
  errs.push_back(rm.error());
  auto pcfg = p.GetVMBackupConfig(ctx, "web01");
  ASSERT_FALSE(pcfg);
  errs.push_back(pcfg.error());
  for (const auto& e : errs) {
    EXPECT_EQ(e.message(), kText);
    // Equal text is not enough: Is() must still find the sentinel as the cause, since callers tell
    // the cases apart by it.
    EXPECT_TRUE(e.Is(ErrNotWindows));
  }
  // errs[1] is the GetVMBackupConfig error, so the order of the push_back calls above matters.
  EXPECT_EQ(Errorf("VM %q lesen: %w", "web01", errs[1]).message(), "VM \"web01\" lesen: " + kText);
}

TEST(VMBackupConfig, EmptyOptionalKeysAreLeftOut) {
  VMBackupConfig c{.Name = "web01",
                   .Generation = 2,
                   .ProcessorCount = 4,
                   .MemoryStartupBytes = 4294967296,
                   .DynamicMemory = true,
                   .MemoryMinBytes = 536870912,
                   .MemoryMaxBytes = 8589934592,
                   .SecureBoot = true,
                   .Disks = {"C:\\VMs\\web01.vhdx"},
                   .Nics = {{.Name = "eth0", .SwitchName = "LAN"}}};
  // In a raw string both backslashes are literal, which is JSON's escape for the single one in the
  // path. Notes, secureBootTemplate and the adapter's vlanId are unset and must not appear.
  EXPECT_EQ(EncodeJson(c),
            R"({"name":"web01","generation":2,"cpuCount":4,"memoryStartup":4294967296,"dynamicMemory":true,)"
            R"("memoryMin":536870912,"memoryMax":8589934592,"secureBoot":true,"disks":["C:\\VMs\\web01.vhdx"],)"
            R"("nics":[{"name":"eth0","switchName":"LAN"}]})");
}

// The notes carry quotes, an ampersand and angle brackets to exercise escaping. The second adapter
// has no VLAN, so its key is omitted and must decode back to 0.
TEST(VMBackupConfig, FullRecordRoundTrips) {
  VMBackupConfig c{.Name = "db01",
                   .Generation = 1,
                   .ProcessorCount = 2,
                   .MemoryStartupBytes = 2147483648,
                   .SecureBoot = false,
                   .SecureBootTemplate = "MicrosoftUEFICertificateAuthority",
                   .Notes = "Datenbank <prod> & \"test\"",
                   .Disks = {"D:\\a.vhdx", "D:\\b.avhdx"},
                   .Nics = {{.Name = "eth0", .SwitchName = "LAN", .VlanID = 42}, {.Name = "eth1", .SwitchName = "DMZ"}}};
  std::string text = EncodeJsonIndent(c);
  EXPECT_NE(text.find(R"("secureBootTemplate": "MicrosoftUEFICertificateAuthority")"), std::string::npos);
  EXPECT_NE(text.find(R"("vlanId": 42)"), std::string::npos);
  VMBackupConfig back;
  ASSERT_TRUE(DecodeJson(text, back));
  EXPECT_EQ(back, c);
}

TEST(VMBackupConfig, ReadsAFileWrittenElsewhere) {
  // As the Windows build writes it: null lists, unknown keys ignored.
  VMBackupConfig c;
  ASSERT_TRUE(DecodeJson(R"({"name":"x","generation":2,"cpuCount":1,"memoryStartup":1024,"dynamicMemory":false,)"
                         R"("memoryMin":0,"memoryMax":0,"secureBoot":true,"disks":null,"nics":null,"extra":1})",
                         c));
  EXPECT_EQ(c.Name, "x");
  EXPECT_TRUE(c.SecureBoot);
  EXPECT_TRUE(c.Disks.empty());
  // A default List encodes as null, not as [], while zero numbers and false keep their keys.
  EXPECT_EQ(EncodeJson(VMBackupConfig{}),
            R"({"name":"","generation":0,"cpuCount":0,"memoryStartup":0,"dynamicMemory":false,"memoryMin":0,)"
            R"("memoryMax":0,"secureBoot":false,"disks":null,"nics":null})");
}

TEST(VM, JsonKeys) {
  VM vm{.ID = "5f1c", .Name = "web01", .State = "Running", .MemoryMB = 4096, .CPUCount = 4, .Generation = 2,
        .Version = "9.0"};
  EXPECT_EQ(EncodeJson(vm), R"({"id":"5f1c","name":"web01","state":"Running","memoryMB":4096,"cpuCount":4,)"
                            R"("generation":2,"version":"9.0"})");
}

}  // namespace
}  // namespace corvid::hyperv
