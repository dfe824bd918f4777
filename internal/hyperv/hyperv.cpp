#include "hyperv/hyperv.h"

namespace corvid::hyperv {
namespace {

// A fresh error per call (callers wrap it into their own messages) whose
// cause is the sentinel.
Error NotWindows() { return Error(ErrNotWindows.message(), ErrNotWindows); }

// No Hyper-V on this platform: each answer is the fixed text, without
// looking at the arguments or touching anything.
class Linux final : public Platform {
 public:
  Result<void> Available(const Context&) override { return Unexpected(NotWindows()); }
  Result<std::vector<VM>> ListVMs(const Context&) override { return Unexpected(NotWindows()); }
  Result<VMBackupConfig> GetVMBackupConfig(const Context&, std::string_view) override {
    return Unexpected(NotWindows());
  }
  Result<void> CheckpointVM(const Context&, std::string_view, std::string_view) override {
    return Unexpected(NotWindows());
  }
  Result<void> RemoveCheckpoint(const Context&, std::string_view, std::string_view) override {
    return Unexpected(NotWindows());
  }
  Result<void> RestoreVMFromConfig(const Context&, const VMBackupConfig&, const std::vector<std::string>&,
                                   std::string_view, std::string_view) override {
    return Unexpected(NotWindows());
  }
};

}  // namespace

Platform& LinuxPlatform() {
  static Linux linux_platform;
  return linux_platform;
}

Result<std::vector<VM>> ListVMs(const Context& ctx) { return LinuxPlatform().ListVMs(ctx); }

Result<VMBackupConfig> GetVMBackupConfig(const Context& ctx, std::string_view vm_name) {
  return LinuxPlatform().GetVMBackupConfig(ctx, vm_name);
}

Result<void> CheckpointVM(const Context& ctx, std::string_view vm_name, std::string_view checkpoint_name) {
  return LinuxPlatform().CheckpointVM(ctx, vm_name, checkpoint_name);
}

Result<void> RestoreVMFromConfig(const Context& ctx, const VMBackupConfig& config,
                                 const std::vector<std::string>& disk_paths, std::string_view vm_folder,
                                 std::string_view new_name) {
  return LinuxPlatform().RestoreVMFromConfig(ctx, config, disk_paths, vm_folder, new_name);
}

}  // namespace corvid::hyperv
