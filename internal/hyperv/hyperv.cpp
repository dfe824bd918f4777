#include "hyperv/hyperv.h"

namespace corvid::hyperv {
namespace {

// A fresh error per call (callers wrap it into their own messages) whose
// cause is the sentinel.
Error NotWindows() { return Error(ErrNotWindows.message(), ErrNotWindows); }

}  // namespace

Result<std::vector<VM>> ListVMs(const Context&) { return Unexpected(NotWindows()); }

Result<VMBackupConfig> GetVMBackupConfig(const Context&, std::string_view) { return Unexpected(NotWindows()); }

Result<void> CheckpointVM(const Context&, std::string_view, std::string_view) { return Unexpected(NotWindows()); }

Result<void> RestoreVMFromConfig(const Context&, const VMBackupConfig&, const std::vector<std::string>&,
                                 std::string_view, std::string_view) {
  return Unexpected(NotWindows());
}

}  // namespace corvid::hyperv
