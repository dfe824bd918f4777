// Hyper-V jobs: the backup's staging (settings files and checkpoints) and
// the restore that rebuilds VMs from a snapshot.
#include <map>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/hvexjobs.h"
#include "engine/restorefiles.h"
#include "json/json.h"
#include "sys/dirwalk.h"
#include "sys/files.h"

namespace corvid::engine::hvexjobs {

namespace {

bool hasSuffixFold(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && base::ToLowerAscii(name.substr(name.size() - suffix.size())) == suffix;
}

// What a backup has taken so far and undoes when it ends.
struct HyperVStaging {
  struct Checkpoint {
    std::string vm;
    std::string snap;
  };
  hyperv::Platform* platform = nullptr;
  StagingDir folder;
  std::vector<Checkpoint> cps;

  // Newest checkpoint first; the folder goes last. A checkpoint that cannot
  // be removed stays on the VM: it is named, so an operator can remove it.
  void undo() {
    const Context ctx = Context::Background();
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
      if (auto r = platform->RemoveCheckpoint(ctx, it->vm, it->snap); !r) {
        base::LogWarn("Hyper-V-Checkpoint nicht entfernt",
                      {{"vm", it->vm}, {"checkpoint", it->snap}, {"err", r.error()}});
      }
    }
    cps.clear();
    (void)folder.remove();
  }
};

}  // namespace

Prepared prepareHyperVSources(JobKit& kit, const Context& ctx, const std::string& log_path,
                              const model::ProtectedItem& item) {
  if (!item.HyperV || item.HyperV->VMs.empty()) return Prepared{.err = Error("keine Hyper-V-VMs ausgewählt")};
  PlainLog log(kit, log_path);
  auto folder = StagingDir::Create(kit.workDir(), kHyperVStagingPrefix);
  if (!folder) return Prepared{.err = folder.error()};
  auto staging = std::make_shared<HyperVStaging>();
  staging->platform = &kit.hyperV();
  staging->folder = std::move(*folder);
  const std::string dir = staging->folder.path();
  auto fail = [&](Error err) {
    staging->undo();
    return Prepared{.err = std::move(err)};
  };

  hyperv::Platform& hv = kit.hyperV();
  std::vector<std::string> sources;
  std::set<std::string> taken;
  for (const std::string& vm : item.HyperV->VMs) {
    if (auto err = ctx.Err()) return fail(*err);
    log("=== Hyper-V %q — Konfiguration + Checkpoint (%s) ===\n", vm, logStamp(kit));
    auto cfg = hv.GetVMBackupConfig(ctx, vm);
    if (!cfg) return fail(Errorf("VM %q lesen: %w", vm, cfg.error()));
    const std::string snap = "CorvidBackup-" + Uuid::NewRandom().String().substr(0, 8);
    if (auto cp = hv.CheckpointVM(ctx, vm, snap); !cp) return fail(Errorf("Checkpoint der VM %q: %w", vm, cp.error()));
    staging->cps.push_back({vm, snap});
    // Two names that differ only in the replaced characters (or in case)
    // keep a file each.
    const std::string file = sys::JoinPath(dir, uniqueFileName(taken, vmSettingsFileName(vm)));
    if (auto w = sys::WriteFile(file, EncodeJsonIndent(*cfg), 0600); !w) return fail(w.error());
    for (const auto& d : cfg->Disks) sources.push_back(d);
    log("VM %q: %d Platte(n) eingefroren, wird in-place gesichert.\n", vm, cfg->Disks.size());
  }
  sources.push_back(dir);
  return Prepared{.sources = std::move(sources), .cleanup = [staging] { staging->undo(); }};
}

Result<RestorePlan> planHyperVRestore(JobKit& kit, const Uuid& item_id, const std::string& target) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, kit.item(item_id));
  if (item.Kind() != "hyperv") return Unexpected(Error("das ist keine Hyper-V-Sicherung"));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(item.VaultID));
  std::string t = base::TrimSpace(target).empty() ? std::string(kDefaultHyperVTarget) : target;
  CORVID_TRY(SafeRestoreTarget(t));
  return RestorePlan{.item = std::move(item), .vault = std::move(vault), .target = std::move(t)};
}

Result<void> runHyperVRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                              const std::string& log_path, const RestorePlan& plan) {
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, kit.lockVault(ctx, plan.vault.ID));
  PlainLog log(kit, log_path);
  hyperv::Platform& hv = kit.hyperV();
  // Nothing is read out of the vault for a snapshot of another item. The
  // platform is first asked when the first VM is built, so a snapshot that
  // holds no VM says so on any host.
  CORVID_TRY(checkSnapshotOwner(kit, ctx, snapshot_id, plan.item, plan.vault));

  CORVID_ASSIGN_OR_RETURN(StagingDir work, StagingDir::CreateNamed(kit.workDir(), std::string(kHyperVRestorePrefix) +
                                                                                  Uuid::NewRandom().String()));
  log("=== Hyper-V-Restore — Snapshot wird extrahiert … ===\n");
  if (auto x = extractSnapshot(kit, ctx, snapshot_id, work.path(), plan.vault); !x) {
    return Unexpected(Errorf("Snapshot extrahieren: %w", x.error()));
  }

  CORVID_ASSIGN_OR_RETURN(std::vector<RestoredFile> files, walkRestored(work.path(), nullptr));
  std::vector<RestoredFile> settings;
  // Disk files by the whole path they were backed up from; a backup-server
  // snapshot puts each archive into a folder of its own first.
  std::map<std::string, RestoredFile> disks;
  const bool archived = plan.vault.Type == "pbs";
  for (const auto& f : files) {
    if (f.name.starts_with("vm-") && f.name.ends_with(".json")) {
      settings.push_back(f);
    } else if (hasSuffixFold(f.name, ".vhdx") || hasSuffixFold(f.name, ".vhd")) {
      std::string key = base::ToLowerAscii(f.rel);
      if (archived) {
        const size_t slash = key.find('/');
        key = slash == std::string::npos ? "" : key.substr(slash + 1);
      }
      if (!key.empty()) disks[key] = f;
    }
  }
  if (settings.empty()) return Unexpected(Error("keine Hyper-V-VM im Snapshot gefunden (vm-*.json)"));

  // The target was judged when the restore was asked for; it is reached
  // now, where it leads at this moment (the guard judges that place again,
  // another user's link in a shared folder is not followed), and every VM
  // folder is made below that one open folder, never through a link; one
  // that stands there already must be safe to write into.
  CORVID_ASSIGN_OR_RETURN(sys::File target, openRestoreFolder(plan.target, 0755));
  const std::string suffix = Uuid::NewRandom().String().substr(0, 6);
  std::set<std::string> folders;
  int built = 0;
  for (const auto& s : settings) {
    hyperv::VMBackupConfig cfg;
    auto text = sys::ReadFileNoFollow(s.path);
    if (!text || !DecodeJson(*text, cfg)) {
      log("WARN: Konfig %s unlesbar — übersprungen.\n", s.name);
      continue;
    }
    const std::string new_name = cfg.Name + "-restored-" + suffix;
    const std::string folder_name = uniqueFileName(folders, vmFolderName(new_name));
    const std::string vm_folder = sys::JoinPath(plan.target, folder_name);
    CORVID_ASSIGN_OR_RETURN(sys::File vm_dir, sys::OpenOwnDirAt(target.fd(), folder_name, 0755, vm_folder));
    std::vector<std::string> moved;
    std::set<std::string> names;
    for (const auto& d : cfg.Disks) {
      auto it = disks.find(diskPathKey(d));
      if (it == disks.end()) continue;
      const std::string name = uniqueFileName(names, it->second.name);
      const std::string dst = sys::JoinPath(vm_folder, name);
      if (auto m = moveFileInto(it->second.path, vm_dir, name, dst); !m) {
        return Unexpected(Errorf("VHDX für VM %q bereitstellen: %w", cfg.Name, m.error()));
      }
      disks.erase(it);
      moved.push_back(dst);
    }
    if (moved.empty()) return Unexpected(Errorf("wiederhergestellte VHDX für VM %q nicht gefunden", cfg.Name));
    log("Baue VM %q neu auf (New-VM %q, %d Platte(n)) in %s …\n", cfg.Name, new_name, moved.size(), vm_folder);
    if (auto r = hv.RestoreVMFromConfig(ctx, cfg, moved, vm_folder, new_name); !r) {
      return Unexpected(Errorf("VM %q wiederherstellen: %w", cfg.Name, r.error()));
    }
    log("VM %q wiederhergestellt (als %q).\n", cfg.Name, new_name);
    ++built;
  }
  log("%d VM(s) wiederhergestellt.\n", built);
  return {};
}

}  // namespace corvid::engine::hvexjobs
