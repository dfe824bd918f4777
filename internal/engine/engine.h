// The job engine: the one object per process that runs jobs. It owns the
// backup queue with its single dispatcher, the registry of running jobs, the
// per-vault locks, the live progress of running jobs and the job logs, and
// reaches restic vaults through the restic driver and the vault connectors.
//
// Public operations (upper-case names) serve the service facade, the
// scheduler and the command-line tool. The lower-case operations are the
// engine's own building blocks, shared with the job kinds and the image and
// snapshot code, which are further methods of this class in files of their
// own.
//
// The stores passed to New must outlive the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "config/store.h"
#include "diskimage/platform.h"
#include "diskspace/diskspace.h"
#include "engine/jobkit.h"
#include "engine/imgsessions.h"
#include "engine/joblog.h"
#include "engine/logfiles.h"
#include "engine/mailjobs.h"
#include "engine/progressbus.h"
#include "engine/rates.h"
#include "engine/releaser.h"
#include "engine/snapledger.h"
#include "engine/staging.h"
#include "engine/tasks.h"
#include "engine/vaultgate.h"
#include "history/history.h"
#include "imgstore/build.h"
#include "imgstore/store.h"
#include "json/json.h"
#include "model/model.h"
#include "notify/mail.h"
#include "notify/telegram.h"
#include "pbs/client.h"
#include "restic/client.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "usn/usn.h"

namespace corvid::engine {


// Waiting backups the queue holds at most.
inline constexpr size_t kMaxQueued = 1000;
inline constexpr std::string_view kQueueFullText = "Warteschlange voll";
inline constexpr std::string_view kPreparingText = "Sicherung wird vorbereitet …";
inline constexpr std::string_view kWarningsText = "some files could not be read (see log)";

// One waiting backup as the service lists it.
struct QueuedJob {
  std::string JobID;
  std::string ItemID;

  friend bool operator==(const QueuedJob&, const QueuedJob&) = default;
  static constexpr auto JsonFields() {
    return std::tuple(json::Field("jobId", &QueuedJob::JobID), json::Field("itemId", &QueuedJob::ItemID));
  }
};

// A job's row as it ended, with the job's error.
struct JobResult {
  model::JobRecord record;
  std::optional<Error> err;
};


// A staging folder (also returned when staging failed after making it; the
// caller removes it) and the staging error. With dir set, the folder's
// handle removes it (and releases its lock) when the caller lets it go.
struct StagedFolder {
  std::string folder;
  std::optional<Error> err;
  std::shared_ptr<StagingDir> dir{};
};

// Sources prepared by a job kind, with the clean-up the caller runs when the
// job ends.
struct PreparedSources {
  std::vector<std::string> sources;
  std::function<void()> cleanup;
  std::optional<Error> err;
};

// The job-kind operations the backup job branches into. Each empty entry
// is the engine's own method of that name; tests replace single entries.
struct KindOps {
  std::function<JobResult(const Context&, const std::string& job_id, const model::ProtectedItem&)> runPVEBackup;
  std::function<StagedFolder(const Context&, const std::string& log_path, const model::ProtectedItem&)>
      stageDatabaseDump;
  std::function<StagedFolder(const Context&, const std::string& log_path, const model::ProtectedItem&)>
      stageEmailDump;
  std::function<PreparedSources(const Context&, const std::string& log_path, const model::ProtectedItem&)>
      prepareHyperVSources;
  std::function<PreparedSources(const Context&, const std::string& log_path, const model::ProtectedItem&)>
      prepareExchangeSources;
  std::function<Result<void>(const Context&, model::JobRecord&, const std::string& job_id, const FinishFunc&,
                             const model::ProtectedItem&, const model::Vault&)>
      runBackupPBS;
  std::function<Result<void>(const Context&, model::JobRecord&, const std::string& job_id, const FinishFunc&,
                             const model::ProtectedItem&, const restic::Repo&)>
      streamDiskImageCBT;
  std::function<Result<void>(const Context&, model::JobRecord&, const std::string& job_id, const FinishFunc&,
                             const model::ProtectedItem&, const restic::Repo&)>
      streamWholeDiskCBT;
  std::function<Result<void>(const Context&, model::JobRecord&, restic::Client&, const model::ProtectedItem&,
                             const restic::Repo&)>
      streamLinuxImage;
  std::function<Result<void>(const model::Retention&, const restic::Repo&, const model::ProtectedItem&)>
      applyImageRetention;
};

using MailSender = std::function<Result<void>(const Context&, const notify::Mail&, const std::string& subject,
                                              const std::string& body)>;
using TelegramSender =
    std::function<Result<void>(const Context&, const notify::Telegram&, const std::string& text)>;

// Settings that only tests change.
struct Options {
  // Wall clock of rows, log stamps and the backup window; Time::Now when empty.
  std::function<Time()> now;
  // Monotonic clock of the rate meters; Clock::now when empty.
  std::function<Clock::time_point()> clock;
  // The waits between retries: d or until ctx is done (then its error).
  std::function<Result<void>(const Context& ctx, Clock::duration d)> sleep;
  // Notification senders; Mail::Send and Telegram::Send when empty.
  MailSender send_mail;
  TelegramSender send_telegram;
  // Size and free space of the file system holding a path, for vault
  // statistics and the low-space note; diskspace::Usage when empty.
  std::function<Result<diskspace::Space>(std::string_view path)> disk_usage;
  // The bytes a restore may still write on the file system holding a
  // path; sys::RoomToWrite when empty.
  std::function<Result<uint64_t>(std::string_view path)> room_to_write;
  // Longest time a job log line waits in its buffer.
  Clock::duration log_flush_interval = std::chrono::seconds(1);
  KindOps kinds;
  // Live volumes and their change journals; the platform's (which this
  // build only has as stubs) when null. Must outlive the engine.
  diskimage::LiveVolumes* volumes = nullptr;
  usn::Journal* journal = nullptr;
  // The host's Hyper-V and Exchange server; this build's (fixed answers)
  // when null. Must outlive the engine.
  hyperv::Platform* hyperv = nullptr;
  exchange::Platform* exchange = nullptr;

  // Where LVM shows its volume groups (Linux image snapshots); "/dev" when
  // empty.
  std::string device_root;
};


// A restic client for one job, writing into the job's logs. release()
// flushes and closes the logs; the client logs nothing afterwards.
class ResticAccess {
 public:
  restic::Client client;
  // The open summary log, for the job's own header and result lines
  // (nullptr for a job without logs).
  Writer* summary() const;
  void release() { close_.release(); }
  std::function<void()> releaseFunc() const { return close_.func(); }

 private:
  friend class Engine;
  struct Logs;
  std::shared_ptr<Logs> logs_;
  Releaser close_;
};


// A snapshot together with the item it belongs to; the snapshot's keys sit
// at the top level of the JSON object.
struct ItemSnapshot : restic::Snapshot {
  Uuid ItemID;
  std::string ItemName;
  std::string Kind;

  static constexpr auto JsonFields() {
    using S = ItemSnapshot;
    using B = restic::Snapshot;
    return std::tuple(json::Field<S, std::string>("id", &B::ID), json::Field<S, std::string>("short_id", &B::ShortID),
                      json::Field<S, corvid::Time>("time", &B::Time), json::Field<S, List<std::string>>("paths", &B::Paths),
                      json::Field<S, List<std::string>>("tags", &B::Tags),
                      json::OmitEmpty<S, std::optional<restic::SnapshotSummary>>("summary", &B::Summary),
                      json::Field("itemId", &S::ItemID), json::Field("itemName", &S::ItemName),
                      json::Field("kind", &S::Kind));
  }
};

// What a keep policy would do to one item's snapshots (Total = Keep +
// Remove).
struct RetentionPreviewResult {
  int64_t Total = 0;
  int64_t Keep = 0;
  int64_t Remove = 0;

  friend bool operator==(const RetentionPreviewResult&, const RetentionPreviewResult&) = default;
  static constexpr auto JsonFields() {
    using S = RetentionPreviewResult;
    return std::tuple(json::Field("total", &S::Total), json::Field("keep", &S::Keep), json::Field("remove", &S::Remove));
  }
};

// Space figures of one vault in bytes.
struct VaultUsage {
  int64_t Used = 0;   // what the vault's backups occupy
  int64_t Total = 0;  // the file system or datastore holding them
  int64_t Free = 0;

  friend bool operator==(const VaultUsage&, const VaultUsage&) = default;
  static constexpr auto JsonFields() {
    using S = VaultUsage;
    return std::tuple(json::Field("used", &S::Used), json::Field("total", &S::Total), json::Field("free", &S::Free));
  }
};

// A global vault whose last connection test failed.
struct VaultDriftError {
  std::string ID;  // the vault's global id
  std::string Name;
  std::string Error;

  friend bool operator==(const VaultDriftError&, const VaultDriftError&) = default;
  static constexpr auto JsonFields() {
    using S = VaultDriftError;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("error", &S::Error));
  }
};

// The statistics of one vault; restic's figures sit at the top level.
struct VaultStatsResult : restic::StatsResult {
  uint64_t DiskTotalBytes = 0;
  uint64_t DiskFreeBytes = 0;
  uint64_t FilesCount = 0;  // snapshots of files
  uint64_t ImageCount = 0;  // snapshots of images

  static constexpr auto JsonFields() {
    using S = VaultStatsResult;
    using B = restic::StatsResult;
    return std::tuple(json::Field<S, uint64_t>("total_size", &B::TotalSize),
                      json::Field<S, uint64_t>("total_file_count", &B::TotalFileCount),
                      json::Field<S, uint64_t>("snapshots_count", &B::SnapshotsCount),
                      json::Field("diskTotalBytes", &S::DiskTotalBytes), json::Field("diskFreeBytes", &S::DiskFreeBytes),
                      json::Field("filesCount", &S::FilesCount), json::Field("imageCount", &S::ImageCount));
  }
};

// The tag that marks every restic snapshot of an item: "item:" and its id.
std::string itemTag(const Uuid& item_id);
// Snapshot tags: whether one equals tag exactly; the first "item:" tag; the
// first "disk:" tag ("" when none).
bool hasTag(const restic::Snapshot& s, std::string_view tag);
std::string itemTagOf(const restic::Snapshot& s);
std::string snapDiskTag(const restic::Snapshot& s);
// The id of the file-listing snapshot written for the data snapshot d, ""
// when none: the earliest listing of d's disk from d's time on, before the
// next data snapshot of that disk.
std::string pairedListing(const std::vector<restic::Snapshot>& all, const restic::Snapshot& d);
// pairedListing among the snapshots of d's item only (all of them when d
// has no item tag), so that another item's listing never pairs.
std::string pairedListingScoped(const std::vector<restic::Snapshot>& all, const restic::Snapshot& d);

// Renames src (a path the job trusts: its own work folder) to name in the
// open folder dir (shown: that name's whole path, for messages); across file
// systems it copies into a new file beside name (owner, mode and
// modification time of src) and renames that over it, so a symbolic link at
// name is replaced, never written through.
Result<void> moveFileInto(const std::string& src, const sys::File& dir, const std::string& name,
                          const std::string& shown);

// Whether err is the end of ctx (cancelled or past its deadline).
bool isCancellation(const Context& ctx, const Error& err);

// The progress of a job's row from one of restic's status messages (files
// being worked on, rates and start time left empty).
Progress statusProgress(const model::JobRecord& rec, const restic::StatusEvent& ev);

// The backup id of an item on a backup server, and the slug rule behind it.
std::string pbsIDSlug(std::string_view name);
std::string pbsBackupID(const model::ProtectedItem& item);

class EngineKit;

class Engine {
 public:
  // Starts the queue dispatcher. bus may be null.
  static std::unique_ptr<Engine> New(config::Store& cfg, std::shared_ptr<const secrets::Store> sec,
                                     history::Store& hist, std::string cache, std::shared_ptr<Bus> bus,
                                     Options options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // For tests and an orderly exit: stops the dispatcher (waiting backups stay
  // queued, as at a process exit), cancels running jobs, waits for the
  // engine's tasks and flushes the logs. Safe to call twice.
  void Shutdown();
  // For a process that ends without waiting for its jobs: stops the
  // dispatcher and waits for it to end; waiting backups stay queued and
  // running jobs run on.
  void StopQueue();
  // For a process that ends with the backups it queued: takes every
  // waiting one out of the queue and ends its row as CancelQueued does.
  // After StopQueue, so that none starts meanwhile.
  void CancelWaiting();

  // --- registry ---
  // The latest progress of every running job.
  std::vector<Progress> ActiveJobs() const;
  // Cancels a running job (true at once) or takes a waiting one out of the
  // queue.
  bool Cancel(const std::string& job_id);
  // A job runs, a backup waits, or a dispatched backup has not ended.
  bool Busy() const;

  // --- queue ---
  // Queues a backup of the item; the job id also when the queue is full (the
  // row then ends at once with "Warteschlange voll").
  Result<std::string> SubmitBackup(const Uuid& item_id);
  bool CancelQueued(const std::string& job_id);
  size_t QueueLength() const;
  std::vector<QueuedJob> QueuedJobs() const;
  // Moves a waiting backup to the front (or the back) of the queue.
  bool MoveQueued(const std::string& job_id, bool to_front);

  // The backup job run in the caller's task, outside the queue, under a new
  // job id.
  JobResult Backup(const Context& ctx, const Uuid& item_id);

  // Creates the vault's repository and marks the vault initialized.
  Result<void> InitVault(const Context& ctx, const Uuid& vault_id);

  // Sends the notifications of a finished job the settings ask for.
  void NotifyJob(const model::JobRecord& job) { maybeNotify(job); }
  // For a process told to end: the notifications still being sent, and any
  // asked for from now on, are given up (each says so in the log), without
  // waiting for them. Safe from any thread, also more than once.
  void GiveUpNotifications();
  // For a service that stops: waits for the notifications still being sent
  // until the deadline, then gives up the rest and waits for them to end.
  void EndNotifications(Clock::time_point deadline);
  // How many notifications were given up.
  size_t NotificationsGivenUp() const { return notificationsGivenUp_.load(); }

  // --- snapshots (read-only: no lock, no row) ---
  // The item's snapshots: from its backup server, its image chunk store, or
  // restic by the item tag (listing snapshots left out).
  Result<std::vector<restic::Snapshot>> Snapshots(const Context& ctx, const Uuid& item_id);
  // The snapshots of every item of the vault, newest first; an item whose
  // listing fails is left out with a warning.
  Result<std::vector<ItemSnapshot>> SnapshotsForVault(const Context& ctx, const Uuid& vault_id);
  // The entries directly inside dir of the snapshot.
  Result<std::vector<restic::Node>> Browse(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id,
                                           const std::string& dir);

  // --- restore job (runs in the caller's task) ---
  JobResult Restore(const Context& ctx, const RestoreRequest& req);
  // A Linux block image written back into an image file or onto an
  // unmounted block device, in a task of its own; the job id at once.
  Result<std::string> RestoreLinuxImage(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                        const std::string& target, bool to_device);
  // Restores a Proxmox VE guest from its snapshot in the item's vault as
  // guest vmid (onto storage when not empty), in a task of its own; the
  // job id at once.
  Result<std::string> RestorePVEFromVault(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                          int64_t vmid, const std::string& storage);

  // A disk-image snapshot of the item as fixed VHD files in target (row
  // "restore", the vault's lock held): the VHD's path, or target for a
  // backup-server snapshot of several disks.
  Result<std::string> RestoreImageAsVHD(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                        const std::string& target);

  // --- upkeep jobs of a vault (rows "prune" and "check") ---
  Result<void> Maintenance(const Context& ctx, const Uuid& vault_id);
  Result<void> Verify(const Context& ctx, const Uuid& vault_id);

  // --- vault statistics, usage and connectivity (no lock, no row) ---
  Result<VaultStatsResult> VaultStats(const Context& ctx, const Uuid& vault_id);
  // Measures every initialized vault whose cached usage is missing or older
  // than max_age.
  void RefreshVaultUsage(const Context& ctx, Clock::duration max_age);
  // Tests every global vault whose last test is older than max_age; drops
  // the results of vaults no longer configured.
  void ProbeVaultConnectivity(const Context& ctx, Clock::duration max_age);
  std::map<std::string, VaultUsage> VaultUsageSnapshot() const;
  std::vector<VaultDriftError> VaultDriftSnapshot() const;
  // Whether the vault (stored or not) can be reached.
  Result<void> TestVault(const Context& ctx, const model::Vault& vault);

  // --- snapshot deletion (row "prune", under the vault's lock) ---
  // Removes the chosen snapshots: on a backup-server vault PBS ids
  // ("type/id/time"); elsewhere chunk-store images ("img-…", then garbage
  // collection) and restic snapshots by full or short id, each with its
  // file-listing snapshot, in one forget run, then a prune when asked.
  // Refused on append-only vaults; an empty list does nothing.
  Result<void> DeleteSnapshots(const Context& ctx, const Uuid& vault_id, const std::vector<std::string>& snapshot_ids,
                               bool prune);

  // --- snapshot management of the tool (caller's task) ---
  // How many of the item's snapshots the policy keeps and removes; nothing
  // is deleted, no lock taken.
  Result<RetentionPreviewResult> RetentionPreview(const Context& ctx, const Uuid& item_id,
                                                  const model::Retention& policy);
  // Entries of a restic snapshot whose own name holds the query (at most
  // 200). No lock, no row.
  Result<std::vector<restic::Node>> Search(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id,
                                           const std::string& query);
  // Removes one snapshot of the item (restic with its listing snapshot, a
  // chunk-store image, or a backup-server snapshot), under the vault's lock;
  // a snapshot of another item is refused. No row.
  Result<void> DeleteSnapshot(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id);
  // Removes every snapshot of the vault, reclaims the space and removes the
  // vault's chunk store or backup-server changed-block state; row "prune".
  Result<void> WipeVault(const Context& ctx, const Uuid& vault_id);

  // --- volume images with their listings (caller's task; no row, no log;
  // progress on the bus) ---
  // A raw NTFS volume image file as "<label>.img" and its file listing as a
  // second snapshot; gives the image snapshot's id.
  Result<std::string> BackupImageFileWithListing(const Context& ctx, const Uuid& vault_id, const std::string& label,
                                                 const std::string& path);
  // A live volume the same way (with the default excludes ahead of the
  // given ones); gives the image snapshot's id and the bytes it added.
  Result<std::pair<std::string, int64_t>> BackupVolumeImage(const Context& ctx, const Uuid& vault_id,
                                                            const std::string& volume,
                                                            const std::vector<std::string>& excludes);

  // --- image browse sessions (caller's task) ---
  // Opens a disk-image snapshot of the vault for browsing; first closes
  // sessions older than 30 minutes.
  Result<OpenedImageSession> OpenImageSession(const Context& ctx, const Uuid& vault_id, const std::string& snapshot_id);
  // The entries directly inside dir of the session's volume key.
  Result<std::vector<restic::Node>> BrowseImageSession(const std::string& session_id, const std::string& key,
                                                       const std::string& dir);
  // Unknown ids do nothing.
  void CloseImageSession(const std::string& session_id);
  // Copies files or folders of the volume (all of it when paths is empty)
  // into target/<volume> or to the original place, as a restore job;
  // policy "keep", "version", or anything else to overwrite.
  Result<void> ExtractImageFiles(const Context& ctx, const std::string& session_id, const std::string& key,
                                 const std::vector<std::string>& paths, const std::string& target, bool to_original,
                                 const std::string& policy);

  // --- mailbox browse sessions and mail restores (caller's task) ---
  // Restores the mail item's snapshot into a new session folder and lists
  // its folders and messages. No lock, no row.
  Result<OpenedMailbox> OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id);
  // Ends the session and removes its folder; an unknown id does nothing.
  void CloseMailboxSnapshot(const std::string& session_id);
  // Copies messages of the session into target; a restore row.
  Result<int64_t> ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths,
                                         const std::string& target);
  // Uploads messages of the session into an account (the item's own when
  // the target names no host); a restore row.
  Result<int64_t> RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths,
                                         const model::EmailCfg& target);
  size_t MailSessionCount() const;

  // ===== building blocks of the jobs =====

  // --- registry ---
  // Takes the vault's lock, waiting while another job holds it; with a
  // context the wait ends early with the context's error. The lock is held
  // until the returned handle is released.
  Releaser lockVault(const Uuid& vault_id);
  Result<Releaser> lockVault(const Context& ctx, const Uuid& vault_id);
  // Registers a running job for Cancel until the handle is released.
  Releaser track(const std::string& job_id, CancelFunc cancel);

  // --- rows ---
  // Ends a job's row: status, error text and finish time (now), the history
  // row ("persisting job result" logged on failure), JobDone on the bus, and
  // the notification when notify is set. Every job kind ends its rows here:
  // a queued backup's row is ended only once, however its job ends.
  void finishJob(model::JobRecord& rec, const std::string& status, const std::string& error_text,
                 bool notify = true, std::string_view persist_failure = "persisting job result");
  // A new row of a job of the whole vault (or of an item), "running" from now.
  Result<model::JobRecord> startJobRow(const std::string& type, const model::Vault& vault, const std::string& item_id);

  // --- backup job ---
  JobResult runBackup(const Context& ctx, const std::string& job_id, const Uuid& item_id);
  Result<void> streamDiskImage(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               restic::Client& client, const FinishFunc& finish, const model::ProtectedItem& item,
                               const restic::Repo& repo);
  Result<void> streamWholeDisk(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               restic::Client& client, const FinishFunc& finish, const model::ProtectedItem& item,
                               const restic::Repo& repo);

  // --- repository access ---
  // A restic client from the settings, with the job's two logs when
  // log_path is not empty.
  Result<ResticAccess> client(const std::string& log_path);
  // The vault connected, with its repository password unsealed.
  Result<RepoAccess> repoFor(const Context& ctx, const model::Vault& vault);
  // Runs op, and again after 3 s and 12 s while it fails transiently.
  Result<void> retryTransient(const Context& ctx, std::string_view op_name, const std::function<Result<void>()>& op);
  // restic unlock before an operation, except on shared (global) vaults.
  void clearStaleLocks(const Context& ctx, restic::Client& client, std::string_view op_name, bool shared,
                       const restic::Repo& repo);
  static config::Store::ChangeFunc markVaultInitialized(const Uuid& vault_id);
  // A warning when the repository's file system has less than 1 GiB free.
  std::string lowSpaceNote(const restic::Repo& repo) const;

  // --- logs ---
  jobLog openJobLog(const std::string& summary_path);
  std::unique_ptr<rateMeter> newRateMeter() const;

  // --- retention ---
  model::Retention effectiveRetention(const model::ProtectedItem& item) const;
  Result<void> applyRetention(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                              const model::ProtectedItem& item, const model::Retention& keep);

  // --- notifications ---
  void maybeNotify(const model::JobRecord& job);

  // --- upkeep and statistics pieces ---
  Result<void> verifyRestic(const Context& ctx, const std::string& log_path, const model::Vault& vault);
  Result<void> verifyPBS(const Context& ctx, const std::string& log_path, const model::Vault& vault);
  Result<VaultStatsResult> pbsVaultStats(const Context& ctx, const model::Vault& vault);
  Result<void> testS3Vault(const Context& ctx, const model::Vault& vault);
  // Merges figures into the vault's usage entry (figures of 0 or less keep
  // the old ones; free goes with total).
  void setUsage(const Uuid& vault_id, int64_t used, int64_t total, int64_t free);

  // --- snapshot deletion ---
  // The deletion itself, with the vault's lock held; only restic writes to
  // the job's logs.
  Result<void> deleteSnapshotsLocked(const Context& ctx, const std::vector<std::string>& snapshot_ids, bool prune,
                                     const std::string& log_path, const model::Vault& vault);

  // --- image chunk store ---
  // The chunk store beside a repository on a file system (its location and
  // "_cbtimages"), keyed by the repository password; created when missing.
  // Refused for object stores and SFTP, whose locations are no local paths.
  static Result<imgstore::Store> imgStoreFor(const restic::Repo& repo);
  // Where that store lies, or "" for a repository that is no local path
  // (nothing may be looked up or removed there).
  static std::string imgStoreRoot(const restic::Repo& repo);
  // Counts of the image retention over the item's chunk-store images,
  // grouped per volume as the retention after backups does.
  Result<RetentionPreviewResult> imageRetentionCounts(const restic::Repo& repo, const model::ProtectedItem& item,
                                                      const model::Retention& policy);
  // Deletes every snapshot of the backup-server vault's datastore, then its
  // changed-block state.
  Result<void> wipeVaultPBS(const Context& ctx, const model::Vault& vault);

  // --- backup-server access ---
  // The client settings of a vault of type "pbs", with its token (and key)
  // unsealed.
  Result<pbs::Config> pbsConfigFor(const model::Vault& vault);
  // Opens a reader session on one snapshot and sets up decryption from its
  // manifest; the caller closes the client.
  Result<void> pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id, int64_t time);

  // ===== job kinds (each in files of its own, reached through a JobKit) =====
  JobResult runPVEBackup(const Context& ctx, const std::string& job_id, const model::ProtectedItem& item);
  StagedFolder stageDatabaseDump(const Context& ctx, const std::string& log_path, const model::ProtectedItem& item);
  StagedFolder stageEmailDump(const Context& ctx, const std::string& log_path, const model::ProtectedItem& item);
  // The snapshot's files into target (restic: below target and their
  // original paths; backup server: one folder per archive).
  Result<void> extractDumpToDir(const Context& ctx, const std::string& snapshot_id, const std::string& target,
                                const model::Vault& vault);
  // Database restore from one of the item's snapshots, into the item's
  // server or into target (its own host, port, user and password; the
  // item's stored password never goes to it); tables by database, empty:
  // all of the dump. Records the job and runs it in a task of its own;
  // returns the job id at once.
  Result<std::string> RestoreDatabase(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                      const std::optional<model::DatabaseCfg>& target,
                                      const std::map<std::string, std::vector<std::string>>& selection);
  // Database probes while an item is set up (plain password of the block).
  Result<void> TestDatabase(const Context& ctx, const model::DatabaseCfg& cfg);
  Result<std::vector<std::string>> ListDatabases(const Context& ctx, const model::DatabaseCfg& cfg);
  Result<std::vector<model::TableInfo>> ListTables(const Context& ctx, const std::string& database,
                                                   const model::DatabaseCfg& cfg);
  // Mailbox probes while an item is set up (plain password of the block;
  // the caller's context is not used).
  Result<void> TestMailbox(const Context& ctx, const model::EmailCfg& cfg);
  Result<std::vector<model::FolderInfo>> ListMailFolders(const Context& ctx, const model::EmailCfg& cfg);
  PreparedSources prepareHyperVSources(const Context& ctx, const std::string& log_path,
                                       const model::ProtectedItem& item);
  PreparedSources prepareExchangeSources(const Context& ctx, const std::string& log_path,
                                         const model::ProtectedItem& item);
  Result<void> runBackupPBS(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                            const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault);
  Result<void> streamDiskImageCBT(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                  const FinishFunc& finish, const model::ProtectedItem& item,
                                  const restic::Repo& repo);
  Result<void> streamWholeDiskCBT(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                  const FinishFunc& finish, const model::ProtectedItem& item,
                                  const restic::Repo& repo);
  Result<void> streamLinuxImage(const Context& ctx, model::JobRecord& rec, restic::Client& client,
                                const model::ProtectedItem& item, const restic::Repo& repo);
  Result<void> applyImageRetention(const model::Retention& keep, const restic::Repo& repo,
                                   const model::ProtectedItem& item);
  Result<std::vector<restic::Snapshot>> imageSnapshotsCBT(const restic::Repo& repo, const model::ProtectedItem& item);
  Result<std::vector<restic::Snapshot>> legacyImageSnapshots(const Context& ctx, const restic::Repo& repo,
                                                             const model::ProtectedItem& item);
  Result<std::vector<restic::Snapshot>> pbsSnapshots(const Context& ctx, const model::Vault& vault,
                                                     const model::ProtectedItem& item);
  Result<std::vector<restic::Node>> browsePBSFiles(const Context& ctx, const std::string& snapshot_id,
                                                   const std::string& dir, const model::Vault& vault);
  // The whole file restore from a backup-server snapshot; ends the job
  // through finish on every path.
  Result<void> restorePBSFiles(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                               const model::Vault& vault, const RestoreRequest& req);
  Result<void> maintainImageStore(const restic::Repo& repo);
  Result<void> verifyImages(const Context& ctx, const std::string& log_path, const model::Vault& vault);
  // The parent of the restic cache, "pbscbt", the vault id.
  std::string pbsCbtRoot(const Uuid& vault_id) const;

  // The engine's work folder: the parent of the restic cache folder.
  std::string workDir() const;

  // --- Hyper-V and Exchange restores: checked here, then a row "restore"
  // and a task of their own (neither cancellable nor notified); the job id ---
  // target: folder for the rebuilt VMs ("" or blanks: the default).
  Result<std::string> RestoreHyperV(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                    const std::string& target);
  // target: the mailbox every PST file goes into ("": each file's own name).
  Result<std::string> RestoreExchange(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                      const std::string& target);
  // Inserts the row and runs body in the engine's tasks with a context that
  // nothing cancels; the row ends with body's result.
  using RestoreBody = std::function<Result<void>(const Context& ctx, const std::string& log_path)>;
  Result<std::string> startRestoreTask(const model::Vault& vault, const Uuid& item_id, RestoreBody body);

 private:
  friend class EngineKit;  // the services of the job kinds (jobkit.h)

  struct queuedJob {
    std::string jobID;
    Uuid itemID;
    std::string vaultID;  // for the row's end when the job cannot start
    Time queuedAt;
  };
  // What the dispatcher knows of a queued backup while it runs: whether its
  // row was ended, and the row as the job built it.
  struct JobWatch {
    bool ended = false;
    std::optional<model::JobRecord> record;
  };

  Engine(config::Store& cfg, std::shared_ptr<const secrets::Store> sec, history::Store& hist, std::string cache,
         std::shared_ptr<Bus> bus, Options options);

  Time now() const { return opts_.now(); }

  // queue
  void startQueue();
  void dispatch();
  void runQueued(const queuedJob& job);
  // Ends the row of a backup taken out of the queue as cancelled and
  // announces it.
  Result<void> endWaitingRow(const std::string& job_id);
  void noteJobRecord(const model::JobRecord& rec);
  std::shared_ptr<JobWatch> watchJob(const std::string& job_id);
  void unwatchJob(const std::string& job_id);

  // backup job pieces
  JobResult runFileBackup(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                          const model::ProtectedItem& item, const model::Vault& vault, ResticAccess& restic,
                          const restic::Repo& repo);
  void retentionAfterBackup(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                            const model::ProtectedItem& item);

  // restore job pieces
  Result<void> runResticRestore(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                                const model::Vault& vault, const RestoreRequest& req);
  // upkeep job pieces
  Result<void> runUpkeepJob(const Context& ctx, const Uuid& vault_id, const std::string& type,
                            const std::function<Result<void>(const Context&, const model::JobRecord&,
                                                             const model::Vault&)>& body);
  Result<void> maintainRestic(const Context& ctx, const std::string& log_path, const model::Vault& vault);

  // notifications.cpp: the log line of a send that failed, or that was
  // given up.
  void notificationFailed(std::string_view channel, const std::string& job_id, const Error& err);

  // mail browse sessions (kinds_mail.cpp)
  using MailCompletion = std::function<void(int64_t count, const std::optional<Error>& err)>;
  // The restore row (running), its log and the function that ends both.
  std::pair<std::shared_ptr<jobLog>, MailCompletion> startMailRestoreJob(const Uuid& item_id);
  std::shared_ptr<mailjobs::MailSession> mailSession(const std::string& session_id) const;
  void closeMailSessions();

  struct usageEntry {
    VaultUsage usage;
    Time at;
  };
  struct driftEntry {
    std::string globalID;
    std::string name;
    std::string errMsg;  // empty after a passing test
    Time at;
  };

  // The stores, the sink and the cache folder; the job kinds use them
  // directly.
  config::Store& cfg_;
  const std::shared_ptr<const secrets::Store> sec_;
  history::Store& hist_;
  // Every job sends here; it keeps the live progress for ActiveJobs.
  const std::shared_ptr<progressBus> pbus_;
  Bus& bus_;
  const std::string cache_;

  Options opts_;
  KindOps kinds_;
  LogFiles logs_;

  mutable std::mutex mu_;  // vaultMux_, running_
  std::map<Uuid, std::shared_ptr<VaultGate>> vaultMux_;
  std::map<std::string, CancelFunc> running_;

  mutable std::mutex qmu_;  // pending_, active_, queuedIDs_, stopping_
  std::condition_variable qcond_;
  std::deque<queuedJob> pending_;
  std::set<std::string> queuedIDs_;
  int active_ = 0;
  bool stopping_ = false;
  std::thread dispatcher_;
  std::mutex dispatcherMu_;  // joins dispatcher_ once

  std::mutex watchMu_;
  std::map<std::string, std::shared_ptr<JobWatch>> watched_;

  // The caches of vault usage and of global vaults' connection tests; held
  // only for map operations.
  mutable std::mutex usageMu_;
  std::map<Uuid, usageEntry> usageCache_;
  mutable std::mutex driftMu_;
  std::map<Uuid, driftEntry> driftCache_;

  // Open image sessions by id; held only for map operations. A session is
  // closed when the last handle on it goes.
  std::mutex imgMu_;
  std::map<std::string, std::shared_ptr<imgsessions::ImageSession>> imgSessions_;
  void sweepImageSessions();
  std::shared_ptr<imgsessions::ImageSession> imageSession(const std::string& session_id);

  // The snapshots of repositories on file systems, for skipping a forget
  // that cannot remove anything.
  snapshotLedger ledger_;

  // The open mail browse sessions by session id; held only for map
  // operations, a session's folder work happens outside it.
  mutable std::mutex mailMu_;
  std::map<std::string, std::shared_ptr<mailjobs::MailSession>> mailSessions_;

  // Parent of every queued job's context; cancelled by Shutdown.
  CancellableContext root_;
  TaskGroup jobTasks_;
  // The sends run under notify_, which GiveUpNotifications cancels.
  CancellableContext notify_;
  std::atomic<size_t> notificationsGivenUp_{0};
  TaskGroup notifyTasks_;
  std::once_flag shutdown_;
};

}  // namespace corvid::engine
