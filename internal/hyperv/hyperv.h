// Hyper-V virtual machines: the records that listings return and that the
// Hyper-V jobs store beside a machine's disks, and the operations that reach
// Hyper-V itself.
//
// The operations sit behind Platform, so that jobs can be driven through a
// scripted Hyper-V. This build runs on Linux, which has no Hyper-V: its
// platform ends every operation at once with ErrNotWindows' text and looks
// at none of its arguments. The records
// still matter here, since settings files written on Windows are read back
// from vaults when a machine is restored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nullable.h"
#include "json/json.h"

namespace corvid::hyperv {

// The cause of every error the platform operations return, so callers can
// tell "no Hyper-V here" from a real failure with Is().
inline const Error ErrNotWindows = Error("Hyper-V ist nur unter Windows verfügbar");

// One virtual machine of a listing.
struct VM {
  std::string ID{};
  std::string Name{};
  std::string State{};  // as Hyper-V reports it
  int64_t MemoryMB = 0;
  int64_t CPUCount = 0;
  int64_t Generation = 0;
  std::string Version{};  // configuration version

  friend bool operator==(const VM&, const VM&) = default;
  static constexpr auto JsonFields() {
    using S = VM;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("state", &S::State),
                      json::Field("memoryMB", &S::MemoryMB), json::Field("cpuCount", &S::CPUCount),
                      json::Field("generation", &S::Generation), json::Field("version", &S::Version));
  }
};

// One network adapter of a machine.
struct NicConfig {
  std::string Name{};
  std::string SwitchName{};  // the virtual switch it is connected to
  int64_t VlanID = 0;      // 0: no VLAN

  friend bool operator==(const NicConfig&, const NicConfig&) = default;
  static constexpr auto JsonFields() {
    using S = NicConfig;
    return std::tuple(json::Field("name", &S::Name), json::Field("switchName", &S::SwitchName),
                      json::OmitEmpty("vlanId", &S::VlanID));
  }
};

// The settings of one machine, stored as "vm-<name>.json" beside its disks
// and used to rebuild it on restore.
struct VMBackupConfig {
  std::string Name{};
  int64_t Generation = 0;
  int64_t ProcessorCount = 0;
  int64_t MemoryStartupBytes = 0;
  bool DynamicMemory = false;
  int64_t MemoryMinBytes = 0;
  int64_t MemoryMaxBytes = 0;
  bool SecureBoot = false;
  std::string SecureBootTemplate{};
  std::string Notes{};
  List<std::string> Disks{};  // paths of the disk files
  List<NicConfig> Nics{};

  friend bool operator==(const VMBackupConfig&, const VMBackupConfig&) = default;
  static constexpr auto JsonFields() {
    using S = VMBackupConfig;
    return std::tuple(json::Field("name", &S::Name), json::Field("generation", &S::Generation),
                      json::Field("cpuCount", &S::ProcessorCount),
                      json::Field("memoryStartup", &S::MemoryStartupBytes),
                      json::Field("dynamicMemory", &S::DynamicMemory), json::Field("memoryMin", &S::MemoryMinBytes),
                      json::Field("memoryMax", &S::MemoryMaxBytes), json::Field("secureBoot", &S::SecureBoot),
                      json::OmitEmpty("secureBootTemplate", &S::SecureBootTemplate),
                      json::OmitEmpty("notes", &S::Notes), json::Field("disks", &S::Disks),
                      json::Field("nics", &S::Nics));
  }
};

// The host's Hyper-V, as the jobs reach it. The engine holds one (this
// build's by default); tests hand it a scripted one.
class Platform {
 public:
  virtual ~Platform() = default;
  // Whether the operations can run at all on this host; jobs ask before
  // work that is only worth doing when they can.
  virtual Result<void> Available(const Context& ctx) = 0;
  // The machines of the host.
  virtual Result<std::vector<VM>> ListVMs(const Context& ctx) = 0;
  // The settings of one machine (disks as full paths of their files).
  virtual Result<VMBackupConfig> GetVMBackupConfig(const Context& ctx, std::string_view vm_name) = 0;
  // Takes a checkpoint of the machine under the given name, so that its
  // disk files stop changing.
  virtual Result<void> CheckpointVM(const Context& ctx, std::string_view vm_name,
                                    std::string_view checkpoint_name) = 0;
  // Removes a checkpoint taken by CheckpointVM (its changes merge back into
  // the disk files).
  virtual Result<void> RemoveCheckpoint(const Context& ctx, std::string_view vm_name,
                                        std::string_view checkpoint_name) = 0;
  // Builds a machine named new_name from the settings, with its files in
  // vm_folder and the given disk files.
  virtual Result<void> RestoreVMFromConfig(const Context& ctx, const VMBackupConfig& config,
                                           const std::vector<std::string>& disk_paths, std::string_view vm_folder,
                                           std::string_view new_name) = 0;
};

// This build's Hyper-V: every operation answers ErrNotWindows' text.
Platform& LinuxPlatform();

// The same operations on LinuxPlatform().
Result<std::vector<VM>> ListVMs(const Context& ctx);
Result<VMBackupConfig> GetVMBackupConfig(const Context& ctx, std::string_view vm_name);
Result<void> CheckpointVM(const Context& ctx, std::string_view vm_name, std::string_view checkpoint_name);
Result<void> RestoreVMFromConfig(const Context& ctx, const VMBackupConfig& config,
                                 const std::vector<std::string>& disk_paths, std::string_view vm_folder,
                                 std::string_view new_name);

}  // namespace corvid::hyperv
