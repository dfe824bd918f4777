#include "engine/linuximagejobs.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/restorefiles.h"
#include "sys/files.h"
#include "sys/imageoutput.h"

namespace corvid::engine::linuximagejobs {

std::string linuxImageName(std::string_view device) {
  if (!device.empty() && device.front() == '/') device.remove_prefix(1);
  std::string name;
  name.reserve(device.size() + 4);
  for (char c : device) {
    if (c == '/') {
      name += '-';
    } else if (c == ' ' || c == ':') {
      name += '_';
    } else {
      name += c;
    }
  }
  return name + ".img";
}

Result<void> streamLinuxImage(JobKit& kit, const Context& ctx, model::JobRecord& rec, restic::Client& client,
                              const model::ProtectedItem& item, const restic::Repo& repo,
                              const linuximage::Options& devices) {
  if (!item.LinuxImage || item.LinuxImage->Device.empty()) return Unexpected(Error("kein Blockgerät ausgewählt"));
  const model::LinuxImageCfg& cfg = *item.LinuxImage;

  // The module's own messages (snapshot made, mount warning); without the
  // log they are dropped.
  std::shared_ptr<Writer> log = kit.appendLog(rec.LogFile);
  client.LogLine("=== Linux-Block-Image %q → Vault (%s) ===", cfg.Device,
                 cfg.UseSnapshot ? "LVM-Snapshot" : "direkt gelesen");

  auto opened = linuximage::Open(ctx, cfg.Device, cfg.UseSnapshot, log.get(), devices);
  if (!opened) return Unexpected(opened.error());
  std::unique_ptr<linuximage::DeviceReader> dev = std::move(*opened);
  const auto size = static_cast<uint64_t>(dev->Size());
  client.LogLine("Gerät %s (%s) wird blockweise gestreamt …", cfg.Device, humanBytes(size));

  restic::StdinBackupRequest req;
  req.FileName = linuxImageName(cfg.Device);
  req.Tags = {"item:" + item.ID.String(), std::string(kImageTag)};
  req.NoCompression = item.NoCompression;
  // A device that ends early must not pass for the whole image.
  req.ExpectedSize = size;
  restic::BackupResult res = client.BackupStdin(ctx, repo, req, *dev);

  // The device is closed and the snapshot removed before anything else.
  dev->Cleanup();

  if (!res.stray_snapshot.empty()) {
    // Not bound to the job: a cancelled job must not leave a cut-off image.
    if (auto f = client.ForgetIDs(Context::Background(), repo, {res.stray_snapshot}); !f) {
      client.LogLine("Unvollständiger Snapshot %s konnte nicht entfernt werden: %v", res.stray_snapshot.substr(0, 8),
                     f.error());
      base::LogWarn("incomplete image snapshot left behind",
              {{"item", item.Name}, {"snapshot", res.stray_snapshot}, {"err", f.error()}});
    } else {
      client.LogLine("Unvollständiger Snapshot %s entfernt.", res.stray_snapshot.substr(0, 8));
    }
  }
  if (res.err && !(res.err->Is(restic::ErrWarnings) && res.summary)) {
    return Unexpected(Errorf("Image streamen: %w", *res.err));
  }
  if (res.summary) {
    rec.SnapshotID = res.summary->SnapshotID;
    rec.BytesAdded = static_cast<int64_t>(res.summary->DataAdded);
    client.LogLine("Fertig: Snapshot %s, %s neu übertragen.", rec.SnapshotID.substr(0, 8),
                   humanBytes(res.summary->DataAdded));
  }
  return {};
}

Result<std::string> RestoreLinuxImage(JobKit& kit, const Uuid& item_id, const std::string& snapshot_id,
                                      const std::string& target, bool to_device) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, kit.item(item_id));
  if (item.Kind() != "linuximage") return Unexpected(Error("das ist keine Linux-Block-Image-Sicherung"));
  if (base::TrimSpace(target).empty()) return Unexpected(Error("kein Ziel angegeben"));
  // A device is checked by the image module itself (the guard refuses
  // everything below /dev).
  if (!to_device) CORVID_TRY(SafeRestoreTarget(target));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(item.VaultID));
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, kit.startJobRow("restore", vault, item.ID.String()));

  const std::string job_id = rec.ID;
  kit.goTask([rec = std::move(rec), item = std::move(item), vault = std::move(vault), snapshot_id, target,
              to_device](JobKit& task) mutable {
    // Nothing cancels an image restore: a device left half written is
    // worse than one that finishes.
    auto r = runLinuxImageRestore(task, Context::Background(), snapshot_id, target, to_device, vault, item,
                                  rec.LogFile);
    task.finishJob(rec, r ? "success" : "error", r ? std::string() : r.error().message(), false);
  });
  return job_id;
}

namespace {

// The image's path inside the snapshot: its own first path when the
// snapshot is listed (an image made under an older device name is still
// found), else the name from the item's current device.
std::string imagePath(restic::Client& client, const Context& ctx, const restic::Repo& repo,
                      const model::ProtectedItem& item, const std::string& snapshot_id) {
  std::string path = linuxImageName(item.LinuxImage ? item.LinuxImage->Device : std::string());
  auto snaps = client.Snapshots(ctx, repo, "item:" + item.ID.String());
  if (!snaps) return path;
  for (const auto& s : *snaps) {
    if (s.ID != snapshot_id && s.ShortID != snapshot_id) continue;
    if (!s.Paths.empty()) path = s.Paths.front();
    break;
  }
  return path;
}

// The image's size in the snapshot, when restic lists it; nullopt
// otherwise (the dump then tells what is wrong). client writes no job log:
// the listing is no part of it.
std::optional<uint64_t> imageSize(restic::Client& client, const Context& ctx, const restic::Repo& repo,
                                  const std::string& snapshot_id, const std::string& image) {
  const std::string path = sys::CleanPath("/" + image);
  restic::LsResult listed = client.Ls(ctx, repo, snapshot_id, sys::DirName(path));
  for (const auto& n : listed.nodes) {
    if (n.Path == path && n.Type == "file") return n.Size;
  }
  return std::nullopt;
}

// The image into the file the operator named, as every image restore
// writes its output (sys::ImageOutput): a link of the operator's own is
// followed (one that another user put into a shared folder is not, nor one
// that leads into a system folder), a new file takes the name only once
// the whole image is on disk, so an existing file is never cut short by a
// restore that fails, and keeps the old file's owner and mode. A file that
// cannot be replaced beside it (no new file can be made there, no room for
// a second copy, several names) is written in place, and the log says so.
// A new file has no name while it is written where the file system allows
// it, so a killed restore leaves nothing; elsewhere its temporary name is
// swept by the next restore.
Result<void> restoreToFile(restic::Client& client, const Context& ctx, const restic::Repo& repo,
                           const std::string& snapshot_id, const std::string& image, std::optional<uint64_t> size,
                           const std::string& target) {
  auto opened = sys::ImageOutput::OpenNamed(
      target, {.mode = 0600, .size = size, .accept = [](const std::string& place) { return SafeRestoreTarget(place); }});
  if (!opened) return Unexpected(Errorf("Zieldatei anlegen: %w", opened.error()));
  sys::ImageOutput& out = *opened;
  if (size) CORVID_TRY(checkDeviceFits(out, *size));

  client.LogLine("=== Linux-Image-Restore: %s → Datei %s ===", image, target);
  if (const std::string note = inPlaceNote(out); !note.empty()) client.LogLine("%s", note);
  if (auto d = client.DumpToFd(ctx, repo, snapshot_id, image, out.file().fd()); !d) {
    return Unexpected(Errorf("Image entpacken: %w", d.error()));
  }
  if (auto done = out.Commit(); !done) return Unexpected(Errorf("Ziel schließen (Puffer leeren): %w", done.error()));
  return {};
}

Result<void> restoreToDevice(restic::Client& client, const Context& ctx, const restic::Repo& repo,
                             const std::string& snapshot_id, const std::string& image, const std::string& target) {
  // Refuses anything but an unmounted block device, and a device whose
  // mount state cannot be checked.
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<linuximage::DeviceWriter> dev, linuximage::OpenForWrite(ctx, target));
  client.LogLine("=== Linux-Image-Restore: %s → Blockgerät %s (%s) ===", image, target,
                 humanBytes(static_cast<uint64_t>(dev->Size())));
  auto d = client.DumpToFd(ctx, repo, snapshot_id, image, dev->fd());
  auto closed = dev->Close();
  if (!d) return Unexpected(Errorf("Image entpacken: %w", d.error()));
  if (!closed) return Unexpected(Errorf("Ziel schließen (Puffer leeren): %w", closed.error()));
  return {};
}

}  // namespace

Result<void> runLinuxImageRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                  const std::string& target, bool to_device, const model::Vault& vault,
                                  const model::ProtectedItem& item, const std::string& log_path) {
  CORVID_ASSIGN_OR_RETURN(Releaser lock, kit.lockVault(ctx, vault.ID));
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<restic::Client> client, kit.resticClient(log_path));
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, kit.repoFor(ctx, vault));

  const std::string image = imagePath(*client, ctx, repo.repo, item, snapshot_id);
  if (to_device) {
    CORVID_TRY(restoreToDevice(*client, ctx, repo.repo, snapshot_id, image, target));
    client->LogLine("FERTIG — Image direkt auf %s geschrieben.", target);
  } else {
    std::optional<uint64_t> size;
    if (auto quiet = kit.resticClient()) size = imageSize(*quiet, ctx, repo.repo, snapshot_id, image);
    CORVID_TRY(restoreToFile(*client, ctx, repo.repo, snapshot_id, image, size, target));
    client->LogLine("FERTIG — Image nach %s geschrieben. Mit `dd if=%s of=/dev/… bs=4M` auf ein Gerät zurückspielen.",
                    target, target);
  }
  return {};
}

}  // namespace corvid::engine::linuximagejobs
