#include "model/item.h"

#include <algorithm>

namespace corvid::model {

bool Retention::IsZero() const {
  return KeepLast == 0 && KeepHourly == 0 && KeepDaily == 0 && KeepWeekly == 0 && KeepMonthly == 0 &&
         KeepYearly == 0;
}

bool DiskImageCfg::IsWholeDisk() const { return WholeDisk || !Disks.empty(); }

std::vector<DiskSelection> DiskImageCfg::EffectiveDisks() const {
  std::vector<DiskSelection> input;
  if (!Disks.empty()) {
    input = Disks;
  } else if (WholeDisk) {
    input.push_back(DiskSelection{PhysicalDisk, Partitions, {}});
  }
  // Merge by disk number in first-seen order. Partition lists are unioned;
  // an empty list (the whole disk) on either side wins.
  std::vector<DiskSelection> out;
  for (const DiskSelection& sel : input) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const DiskSelection& e) { return e.PhysicalDisk == sel.PhysicalDisk; });
    if (it == out.end()) {
      out.push_back(DiskSelection{sel.PhysicalDisk, sel.Partitions, {}});
      continue;
    }
    if (it->Partitions.empty() || sel.Partitions.empty()) {
      it->Partitions.clear();
      continue;
    }
    for (int64_t p : sel.Partitions) {
      if (std::find(it->Partitions.begin(), it->Partitions.end(), p) == it->Partitions.end()) {
        it->Partitions.push_back(p);
      }
    }
  }
  return out;
}

bool IsWholeDisk(const std::optional<DiskImageCfg>& cfg) { return cfg.has_value() && cfg->IsWholeDisk(); }

std::vector<DiskSelection> EffectiveDisks(const std::optional<DiskImageCfg>& cfg) {
  if (!cfg) return {};
  return cfg->EffectiveDisks();
}

std::string ProtectedItem::Kind() const {
  if (!BackupType.empty()) return BackupType;
  if (Database && !Database->Engine.empty()) return "database";
  if (Email && !Email->Host.empty()) return "email";
  if (HyperV && !HyperV->VMs.empty()) return "hyperv";
  if (Exchange) return "exchange";
  if (PVE && !PVE->VMIDs.empty()) return "pve";
  if (LinuxImage && !LinuxImage->Device.empty()) return "linuximage";
  if (DiskImage && (!DiskImage->Volumes.empty() || DiskImage->IsWholeDisk())) return "diskimage";
  return "files";
}

}  // namespace corvid::model
