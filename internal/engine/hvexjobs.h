// The Hyper-V and Exchange job kinds. Neither copies data through the
// hypervisor or the mail server: a backup freezes the VMs' disk files with a
// checkpoint (or exports each mailbox to a PST file), stages what is needed
// to rebuild them, and hands the files to the ordinary file backup; a
// restore reads a snapshot back into a work folder and rebuilds VMs (or
// imports the PST files) from it. The platforms are reached only through
// the kit's hyperV() and exchangeServer().
//
// Files: hvexshared.cpp (snapshot ownership, extraction, the walk of
// restored files, name rules), hypervjobs.cpp, exchangejobs.cpp,
// kinds_hvex.cpp (the engine's entries).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "engine/jobkit.h"
#include "engine/staging.h"
#include "model/model.h"
#include "sys/files.h"

namespace corvid::engine {

// Also declared in engine.h, for the engine's own jobs.
Result<void> SafeRestoreTarget(const std::string& target);
Result<void> moveFileInto(const std::string& src, const sys::File& dir, const std::string& name,
                          const std::string& shown);
std::string itemTag(const Uuid& item_id);
std::string pbsBackupID(const model::ProtectedItem& item);

}  // namespace corvid::engine

namespace corvid::engine::hvexjobs {

// --- names ---

inline constexpr std::string_view kHyperVStagingPrefix = "corvid-hyperv-";
inline constexpr std::string_view kExchangeStagingPrefix = "corvid-exchange-";
inline constexpr std::string_view kHyperVRestorePrefix = "hyperv-restore-";
inline constexpr std::string_view kExchangeRestorePrefix = "exchange-restore-";
inline constexpr std::string_view kDefaultHyperVTarget = "C:\\Corvid-HyperV-Restore";

// A VM's settings file: "vm-" + the name with '/', '\', ':', '*' and blank
// replaced by '_' + ".json".
std::string vmSettingsFileName(std::string_view vm_name);
// A VM's folder under a restore target: the name with the same characters
// replaced.
std::string vmFolderName(std::string_view vm_name);
// A mailbox's export file: the identity with '/', '\', ':', '*', '?', '"',
// '<', '>', '|' and blank replaced by '_' + ".pst".
std::string exchangeExportFileName(std::string_view identity);
// name itself when no name in taken equals it ignoring ASCII case (the
// Windows file systems these files come from do not tell case apart), else
// the stem with "_2", "_3", … before the extension, the first one free;
// the result is added to taken (lower-cased).
std::string uniqueFileName(std::set<std::string>& taken, const std::string& name);

// A disk path as it lies below a folder that a snapshot was restored into:
// '\' as '/', a drive "C:" as the folder "C", no leading '/', ASCII lower
// case ("C:\VMs\a.vhdx" → "c/vms/a.vhdx"), so restored files are found by
// their whole path and two disks of one name never stand in for each other.
std::string diskPathKey(std::string_view path);

// --- logs ---

// Lines of a job's summary log without time stamps; they go nowhere when
// the log cannot be opened (or no path is given).
class PlainLog {
 public:
  PlainLog(JobKit& kit, const std::string& path) {
    if (!path.empty()) w_ = kit.appendLog(path);
  }
  template <class... A>
  void operator()(std::string_view format, const A&... args) {
    if (w_) (void)w_->Write(Sprintf(format, args...));
  }

 private:
  std::shared_ptr<Writer> w_;
};
// The local date and time as YYYY-MM-DD HH:MM:SS.
std::string logStamp(JobKit& kit);

// --- restores ---

// The item and vault of a restore, checked before its row is written.
struct RestorePlan {
  model::ProtectedItem item;
  model::Vault vault;
  std::string target;  // folder (Hyper-V) or mailbox (Exchange, "" for none)
};

// A snapshot of the vault that carries the item: restic snapshots by the
// item tag, backup-server snapshots by the item's backup id; anything else
// is refused (snapshotNotOfItem).
Result<void> checkSnapshotOwner(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const model::ProtectedItem& item, const model::Vault& vault);
// Every file of the snapshot into target: restic restores with overwrite
// "always" (files below target + their absolute path), backup-server
// snapshots one sub-folder per archive.
Result<void> extractSnapshot(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                             const std::string& target, const model::Vault& vault);

// A regular file found below a restore work folder.
struct RestoredFile {
  std::string path;  // absolute
  std::string rel;   // below the work folder, '/'-separated
  std::string name;  // last element
};
// The regular files below root in walk order (depth first, names sorted
// bytewise within each folder).
// Symbolic links and anything else are skipped and counted in skipped,
// never followed.
Result<std::vector<RestoredFile>> walkRestored(const std::string& root, int* skipped);

// --- Hyper-V ---

// What a preparation step hands to the backup job: the sources, and the
// clean-up that runs when the job ends (none after a failure, which has
// cleaned up already).
struct Prepared {
  std::vector<std::string> sources{};
  std::function<void()> cleanup{};
  std::optional<Error> err{};
};

// Stages the item's VMs: per VM its settings file in a staging folder and
// a checkpoint; the sources are every VM's disk files, then the staging
// folder. The clean-up removes the checkpoints and the folder; a failure
// does the same before it returns.
Prepared prepareHyperVSources(JobKit& kit, const Context& ctx, const std::string& log_path,
                              const model::ProtectedItem& item);
// The checks of a restore request: a Hyper-V item, its vault, the target
// ("" or blanks: the default) passing SafeRestoreTarget.
Result<RestorePlan> planHyperVRestore(JobKit& kit, const Uuid& item_id, const std::string& target);
// The restore job's body: under the vault lock, the snapshot checked,
// extracted and every VM of it rebuilt under target with a new name.
Result<void> runHyperVRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                              const std::string& log_path, const RestorePlan& plan);

// --- Exchange ---

// Exports the item's mailboxes (all of the server's when it names none)
// into PST files of a staging folder; the sources are those files (on a
// backup-server vault, which archives folders, the folder). The
// clean-up removes the folder; a failure does the same before it returns.
Prepared prepareExchangeSources(JobKit& kit, const Context& ctx, const std::string& log_path,
                                const model::ProtectedItem& item);
// The checks of a restore request: an Exchange item, its vault, the
// target mailbox (trimmed; "" for none) passing ValidIdentity.
Result<RestorePlan> planExchangeRestore(JobKit& kit, const Uuid& item_id, const std::string& target);
// The restore job's body: under the vault lock, the snapshot checked,
// extracted and every PST file of it imported.
Result<void> runExchangeRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const std::string& log_path, const RestorePlan& plan);

}  // namespace corvid::engine::hvexjobs
