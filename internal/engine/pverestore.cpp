// The restore of a Proxmox VE guest from a vault: the guest's archive is
// dumped out of its snapshot into a temporary file, which qmrestore (a
// virtual machine) or pct (a container) restores under a new guest number.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "engine/pvejobs.h"
#include "pve/pve.h"
#include "sys/files.h"

namespace corvid::engine::pvejobs {

namespace {

struct restoreOrder {
  model::JobRecord rec;
  model::ProtectedItem item;
  model::Vault vault;
  std::string snapshotID;
  int64_t vmid = 0;
  std::string storage;
};

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A container's archive: "lxc" in its path (any case) or a ".tar" ending.
bool isContainerArchive(const std::string& path) {
  std::string lower = path;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("lxc") != std::string::npos || endsWith(path, ".tar");
}

// A new file of our own in the temporary folder (never one that someone
// planted there): "corvid-pve-restore-<random decimal>.<ext>", 0600.
Result<sys::File> createRestoreFile(const std::string& ext) {
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    CORVID_TRY(base::RandomBytes(&r, sizeof r));
    std::string path = Sprintf("%s/corvid-pve-restore-%d.%s", kPVERestoreTmpDir, r, ext);
    auto f = sys::File::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (f || attempt >= 8 || !f.error().Is(ErrExist)) return f;
  }
}

// The restore task's body. restoring is set once the tool runs: only that
// step's failure may count as the job's cancellation.
Result<void> restoreTask(JobKit& kit, const Context& ctx, restoreOrder& o, bool& restoring) {
  CORVID_ASSIGN_OR_RETURN(Releaser vault_lock, kit.lockVault(ctx, o.vault.ID));
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<restic::Client> restic, kit.resticClient(o.rec.LogFile));
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, o.vault));
  restic::Client& client = *restic;
  const restic::Repo& repo = access.repo;

  CORVID_ASSIGN_OR_RETURN(auto snaps, client.Snapshots(ctx, repo, "item:" + o.item.ID.String()));
  const restic::Snapshot* snap = nullptr;
  for (const auto& s : snaps) {
    if (s.ID == o.snapshotID || s.ShortID == o.snapshotID) {
      snap = &s;
      break;
    }
  }
  if (snap == nullptr || snap->Paths.empty()) return Unexpected(Error("Archiv im Snapshot nicht gefunden"));
  const std::string archive = snap->Paths.front();
  const bool container = isContainerArchive(archive);

  client.LogLine("=== PVE-Restore aus Vault %q → neue VMID %d ===", o.vault.Name, o.vmid);
  client.LogLine("Archiv: %s (%s)", archive, container ? "lxc" : "qemu");

  CORVID_ASSIGN_OR_RETURN(sys::File tmp, createRestoreFile(container ? "tar" : "vma"));
  const std::string tmp_path = tmp.path();
  // The archive is as large as the guest: it never outlives the task.
  Releaser remove_tmp([tmp_path] { (void)::unlink(tmp_path.c_str()); });
  client.LogLine("Archiv aus Vault entpacken → %s …", tmp_path);
  CORVID_TRY(client.DumpTo(ctx, repo, snap->ID, archive, tmp));
  CORVID_TRY(tmp.Close());

  toolOutputLog tool_log(kit.appendLog(o.rec.LogFile));
  pve::RestoreFileRequest req;
  req.Container = container;
  req.VMID = o.vmid;
  req.Storage = o.storage;
  req.Archive = tmp_path;
  restoring = true;
  Result<void> restored = pve::RestoreFile(ctx, req, &tool_log);
  tool_log.flush();
  if (!restored) return restored;
  client.LogLine("FERTIG: Gast als VMID %d wiederhergestellt.", o.vmid);
  return {};
}

}  // namespace

Result<std::string> RestorePVEFromVault(JobKit& kit, const Context&, const Uuid& item_id,
                                        const std::string& snapshot_id, int64_t vmid, const std::string& storage) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, kit.item(item_id));
  if (item.Kind() != "pve" || item.VaultID.IsNil()) return Unexpected(Error("kein PVE→Vault-Item"));
  if (!pve::IsHost()) return Unexpected(Error("dieser Client läuft nicht auf einem Proxmox-Host"));
  if (vmid <= 0) return Unexpected(Error("ungültige Ziel-VMID"));
  if (!storage.empty()) CORVID_TRY(pve::validPVEArg(storage));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(item.VaultID));
  if (vault.Type == "pbs") return Unexpected(Error("nur restic-Vaults"));

  auto order = std::make_shared<restoreOrder>();
  CORVID_ASSIGN_OR_RETURN(order->rec, kit.startJobRow("pve", vault, item.ID.String()));
  const model::JobRecord& rec = order->rec;
  order->item = std::move(item);
  order->vault = std::move(vault);
  order->snapshotID = snapshot_id;
  order->vmid = vmid;
  order->storage = storage;

  Progress p;
  p.JobID = rec.ID;
  p.ItemID = rec.ItemID;
  p.Type = "pve";
  p.StartedAt = rec.StartedAt;
  p.CurrentFiles = {Sprintf("PVE-Restore → VMID %d", vmid)};
  kit.progress(p);

  // The restore outlives the caller's request: only Cancel (or the
  // engine's shutdown) ends it early.
  CancellableContext job = WithCancel(Context::Background());
  auto untrack = std::make_shared<Releaser>(kit.track(rec.ID, job.cancel));
  const std::string id = rec.ID;
  kit.goTask([order, job, untrack](JobKit& task_kit) {
    bool restoring = false;
    Result<void> r = restoreTask(task_kit, job.ctx, *order, restoring);
    constexpr std::string_view kPersist = "persisting PVE-restore job";
    if (r) {
      task_kit.finishJob(order->rec, "success", "", true, kPersist);
    } else if (restoring && job.ctx.Done()) {
      task_kit.finishJob(order->rec, "cancelled", std::string(kPVECancelledText), true, kPersist);
    } else {
      task_kit.finishJob(order->rec, "error", r.error().message(), true, kPersist);
    }
    untrack->release();
    job.cancel();
  });
  return id;
}

}  // namespace corvid::engine::pvejobs
