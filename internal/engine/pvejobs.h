// The job kinds of Proxmox VE guests: the backup job (vzdump into a storage
// of the host, or each guest's vzdump stream into a restic vault as one
// snapshot per guest) and the restore of a guest from a vault (the archive
// dumped into a temporary file and handed to qmrestore or pct). They reach
// the engine only through a JobKit (engine/jobkit.h); the engine's methods
// of the same names call them.
//
// Files: pvebackup.cpp (the backup job in both forms), pverestore.cpp (the
// restore from a vault).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "engine/jobkit.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::engine::pvejobs {

// The text of cancelled Proxmox VE jobs.
inline constexpr std::string_view kPVECancelledText = "abgebrochen";

// vzdump's prune option from keep counts: "keep-last=3,keep-daily=7", the
// counts above 0 in the order last, hourly, daily, weekly, monthly, yearly;
// "" when there is none.
std::string pvePruneSpec(const model::Retention& keep);

// The file a guest's stream becomes in the vault: "vzdump-qemu-100.vma",
// "vzdump-lxc-101.tar", "vzdump-guest-102.vma" for a type not known.
std::string pveGuestFileName(const std::string& type, int64_t vmid);
// The tags of a guest's snapshot: the item tag, "_pve", "pve-<vmid>".
std::vector<std::string> pveGuestTags(const Uuid& item_id, int64_t vmid);

// A job's end as the backup returns it.
struct PVEJobResult {
  model::JobRecord record;
  std::optional<Error> err;
};

// The backup job of a "pve" item (job_id: the queued row's, or "" for a
// new row). Ends its row through the kit on every path once the row is
// recorded; the two refusals before that (no guests, no Proxmox VE host)
// leave the row alone.
PVEJobResult runPVEBackup(JobKit& kit, const Context& ctx, const std::string& job_id,
                          const model::ProtectedItem& item);

// The vault form: each guest, in the order given, streamed into the vault.
// The first failing guest ends it.
Result<void> runPVEBackupToVault(JobKit& kit, const Context& ctx, const std::vector<int64_t>& vmids,
                                 model::JobRecord& rec, const std::string& job_id, const model::ProtectedItem& item);

// Checks the order, records the job and starts the restore in a task of
// its own; returns the job id at once.
Result<std::string> RestorePVEFromVault(JobKit& kit, const Context& ctx, const Uuid& item_id,
                                        const std::string& snapshot_id, int64_t vmid, const std::string& storage);

// A tool's output into a job's plain log, one record per line (the log
// file escapes line ends inside a record). Writes nowhere without a log.
class toolOutputLog final : public Writer {
 public:
  explicit toolOutputLog(std::shared_ptr<Writer> log) : log_(std::move(log)) {}
  ~toolOutputLog() override { flush(); }
  Result<void> Write(std::string_view data) override;
  // Writes out a last line without its line end.
  void flush();

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> log_;
  std::string partial_;
};

// Where restores put the archive while the tool reads it.
inline constexpr std::string_view kPVERestoreTmpDir = "/var/tmp";

}  // namespace corvid::engine::pvejobs
