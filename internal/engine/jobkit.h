// The seam between the engine core and its job kinds.
//
// A job kind (the backup-server jobs, the database, mail, Hyper-V, Exchange,
// image and Proxmox VE jobs) is code of its own: a header declaring the
// kind's free functions and files of its own implementing them. A kind never includes engine.h and
// never touches the engine's fields; it gets a JobKit, the narrow set of
// services the core offers every job:
//
//   job log         openJobLog: the time-stamped writer of the row's logs
//   history row     the row itself and its FinishFunc, handed in by the core,
//                   which inserted the row and ends it through finish
//   progress        progress, newRateMeter, now, clock
//   plain log       appendLog (a kind's own untimed lines)
//   vault gate      lockVault (the core already holds it for backups and
//                   restores; kinds that run jobs of their own take it here)
//   configuration   item, vault
//   vault access    repoFor (restic), pbsConfig, pbsOpenRead, pbsCbtRoot
//   restore targets roomToWrite
//   live volumes    liveVolumes, changeJournal
//   hypervisor      hyperV, exchangeServer
//   work folders    workDir
//   secrets         openSecret
//   restic          resticClient (with or without the job's logs)
//   cancellation    the job's Context, handed in by the core
//
// The engine keeps one method per kind operation (engine.h, "job kinds"):
// its body builds the engine's JobKit and calls the kind's function, and
// that method is also the default entry of KindOps, which tests replace.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "diskimage/platform.h"
#include "exchange/exchange.h"
#include "hyperv/hyperv.h"

#include "engine/joblog.h"
#include "engine/progressbus.h"
#include "engine/rates.h"
#include "engine/releaser.h"
#include "json/json.h"
#include "model/model.h"
#include "pbs/client.h"
#include "restic/client.h"
#include "sys/files.h"
#include "usn/usn.h"

namespace corvid::engine {

inline constexpr std::string_view kCancelledText = "cancelled";

// Ends a backup job: status ("success", "warning", "error", "cancelled") and
// error text. Bound to the job's record; the first call counts, later ones
// are ignored.
using FinishFunc = std::function<void(const std::string& status, const std::string& error_text)>;

// A connected restic repository of a vault. The connector's temporary
// credential files live until release() (or the function form, or the
// handle's end).
struct RepoAccess {
  restic::Repo repo;
  Releaser disconnect;
};

// One restore order. Target counts only when ToOriginal is off; an empty
// Overwrite means "if-changed".
struct RestoreRequest {
  Uuid VaultID{};
  Uuid ItemID{};
  std::string SnapshotID{};             // restic id (full or short) or PBS id
  std::vector<std::string> Includes{};  // paths inside the snapshot; empty: all of it
  std::string Target{};
  bool ToOriginal = false;
  std::string Overwrite{};  // "never", "if-newer", "if-changed" or "always"

  static constexpr auto JsonFields() {
    using S = RestoreRequest;
    return std::tuple(json::Field("vaultId", &S::VaultID), json::Field("itemId", &S::ItemID),
                      json::Field("snapshotId", &S::SnapshotID), json::Field("includes", &S::Includes),
                      json::Field("target", &S::Target), json::Field("toOriginal", &S::ToOriginal),
                      json::Field("overwrite", &S::Overwrite));
  }
};

// What restores do with files that exist already.
inline constexpr std::string_view kDefaultOverwrite = "if-changed";

// Whether a restore under policy ("" is "if-changed") keeps the file that
// exists (existing) instead of putting the restored one (incoming, of which
// size and modification time count) in its place: "never" keeps it,
// "if-newer" keeps it unless incoming is newer, "if-changed" keeps it while
// size and time are equal, "always" never keeps it. Every restore applies
// this one rule, so all vault types honour a policy alike.
bool overwriteKeeps(std::string_view policy, const struct stat& incoming, const struct stat& existing);

// Moves every file below the staging root to "/" plus its path there, under
// the overwrite policy ("" is "if-changed"). Staged folders are read through
// descriptors; the original places are entered from "/" without following a
// symbolic link that anyone but root could have put on the way. entered
// (for tests) sees each staged folder's path once it is open, before its
// entries are read.
Result<void> relocateToOriginal(const std::string& staging_root, const std::string& policy,
                                const std::function<void(const std::string&)>& entered = {});

// Refuses restore targets in system folders, also when the target reaches
// one through a symbolic link.
Result<void> SafeRestoreTarget(const std::string& target);

// The refusal of a snapshot that is not one of the item's own (another
// item's, another machine's, or none at all), alike for every job that
// reads an item's snapshot.
Error snapshotNotOfItem(std::string_view snapshot_id, const model::ProtectedItem& item);

// The services of the engine a job kind uses (see the top of this file).
class JobKit {
 public:
  virtual ~JobKit() = default;

  // --- job log and progress ---
  virtual jobLog openJobLog(const std::string& summary_path) = 0;
  virtual void progress(const Progress& p) = 0;
  virtual std::unique_ptr<rateMeter> newRateMeter() const = 0;
  // The wall clock of rows and logs.
  virtual Time now() const = 0;
  // The monotonic clock of rate meters and progress throttling.
  virtual Clock::time_point clock() const = 0;
  // A job's summary log opened for appending, for kinds that write their
  // own text without time stamps; nullptr when it cannot be opened.
  virtual std::shared_ptr<Writer> appendLog(const std::string& summary_path) = 0;

  // --- vault gate and configuration ---
  virtual Result<Releaser> lockVault(const Context& ctx, const Uuid& vault_id) = 0;
  virtual Result<model::ProtectedItem> item(const Uuid& item_id) = 0;
  virtual Result<model::Vault> vault(const Uuid& vault_id) = 0;

  // --- vault access ---
  // A restic vault connected, with its repository password unsealed.
  virtual Result<RepoAccess> repoFor(const Context& ctx, const model::Vault& vault) = 0;
  // The backup-server client settings of a vault, token (and key) unsealed.
  virtual Result<pbs::Config> pbsConfig(const model::Vault& vault) = 0;
  // A reader session on one snapshot, decryption set up from its manifest
  // (an encrypted snapshot without a stored key is refused).
  virtual Result<void> pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id,
                                   int64_t time) = 0;
  // Where the changed-block states of a backup-server vault's images live.
  virtual std::string pbsCbtRoot(const Uuid& vault_id) const = 0;
  // A restic client from the settings that writes no log, for reads of a
  // snapshot that belong to no job's logs. (Defaults, here and below, for
  // kits that carry no settings: the restic on the search path.)
  virtual Result<restic::Client> resticClient() { return restic::NewClient("", ""); }

  // --- restore targets ---
  // The bytes this process may still write on the file system that holds
  // path (sys::RoomToWrite).
  virtual Result<uint64_t> roomToWrite(std::string_view path) { return sys::RoomToWrite(path); }

  // --- live volumes ---
  // The platform's volume snapshots and change journals (stubs on this
  // build; image files and a scripted journal in tests).
  virtual diskimage::LiveVolumes& liveVolumes() = 0;
  virtual usn::Journal& changeJournal() = 0;

  // --- work folders ---
  // The engine's folder for staging, restore and browse folders.
  virtual std::string workDir() const = 0;

  // --- Hyper-V and Exchange ---
  // The host's Hyper-V and Exchange server (fixed answers on this build,
  // scripted ones in tests).
  virtual hyperv::Platform& hyperV() { return hyperv::LinuxPlatform(); }
  virtual exchange::Platform& exchangeServer() { return exchange::LinuxPlatform(); }

  // --- secrets ---
  // A credential sealed by the engine's secrets store (an item's database or
  // mailbox password), opened.
  virtual Result<std::string> openSecret(std::string_view sealed);

  // --- jobs a kind runs in a task of its own ---
  // (Kits that serve no such jobs, as in benchmarks, keep these defaults.)
  // A new row ("running" from now, new id, its log path) inserted into the
  // history.
  virtual Result<model::JobRecord> startJobRow(const std::string& type, const model::Vault& vault,
                                               const std::string& item_id) {
    (void)type, (void)vault, (void)item_id;
    return Unexpected(Error("job rows are not served by this kit"));
  }
  // Ends the row: status, error text, finish time, the history row (a
  // failure to write it logged as persist_failure) and JobDone; the
  // notification only with notify.
  virtual void finishJob(model::JobRecord& rec, const std::string& status, const std::string& error_text,
                         bool notify, std::string_view persist_failure = "persisting job result") {
    rec.Status = status;
    rec.Error = error_text;
    (void)notify, (void)persist_failure;
  }
  // Runs fn on a thread of the engine's, which shutting down waits for,
  // with a kit of that thread's own (here: at once, on the caller's).
  virtual void goTask(std::function<void(JobKit&)> fn) { fn(*this); }
  // A restic client from the settings writing into the job's two logs,
  // which stay open as long as the client does.
  virtual Result<std::shared_ptr<restic::Client>> resticClient(const std::string& log_path) {
    (void)log_path;
    return Unexpected(Error("restic clients are not served by this kit"));
  }

  // --- jobs a kind records and runs itself ---
  // The summary log path of a job.
  virtual Result<std::string> jobLogPath(const std::string& job_id) {
    (void)job_id;
    return Unexpected(Error("job logs are not served by this kit"));
  }
  // Records the row: inserted as it is, or (queued) the queued row of the
  // same id moved to "running" at its start time.
  virtual Result<void> recordJob(const model::JobRecord& rec, bool queued) {
    (void)rec, (void)queued;
    return Unexpected(Error("job rows are not served by this kit"));
  }
  // Registers a running job for the engine's Cancel until released.
  virtual Releaser track(const std::string& job_id, CancelFunc cancel) {
    (void)job_id, (void)cancel;
    return Releaser();
  }

  // --- restic jobs ---
  // restic unlock first, skipped on shared (global) vaults.
  virtual void clearStaleLocks(const Context& ctx, restic::Client& client, std::string_view op_name, bool shared,
                               const restic::Repo& repo) {
    (void)ctx, (void)client, (void)op_name, (void)shared, (void)repo;
  }
  // The vault's keep counts when it sets any, else the item's.
  virtual model::Retention effectiveRetention(const model::ProtectedItem& item) { return item.Retention; }
  // restic forget by the item's tag (nothing on an append-only vault).
  virtual Result<void> applyRetention(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                      const model::ProtectedItem& item, const model::Retention& keep) {
    (void)ctx, (void)client, (void)repo, (void)item, (void)keep;
    return Unexpected(Error("retention is not served by this kit"));
  }
};

}  // namespace corvid::engine
