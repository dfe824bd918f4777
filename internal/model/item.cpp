/*
 * Turns stored item settings into the values a backup run works with: a cron expression, a merged
 * disk list, a kind. CronExpression picks its path by Kind and uses ReadClock for daily and weekly
 * times. EffectiveDisks brings the single-disk and multi-disk forms into one list, and
 * ProtectedItem::Kind relies on IsWholeDisk to tell a disk image from plain files. Nothing here
 * changes the stored records.
 */
#include "model/item.h"

#include <algorithm>
#include <string_view>

#include "base/cron.h"
#include "base/format.h"

namespace corvid::model {

namespace {

// "HH:MM" read as a decimal hour, a colon and a decimal minute from the
// start of the text (each may be signed); what follows the minute is
// ignored, so "07:30:59" is 7:30.
bool ReadClock(std::string_view at, int64_t* hour, int64_t* minute) {
  // Takes one number off the front of the text, with leading spaces and sign, so the next read
  // starts right after its digits.
  auto number = [&at](int64_t* out) {
    while (!at.empty() && at[0] == ' ') at.remove_prefix(1);
    bool negative = false;
    if (!at.empty() && (at[0] == '-' || at[0] == '+')) {
      negative = at[0] == '-';
      at.remove_prefix(1);
    }
    size_t n = 0;
    int64_t v = 0;
    while (n < at.size() && at[n] >= '0' && at[n] <= '9') {
      // A tenth digit fails the read, which keeps v far below overflow.
      if (n == 9) return false;
      v = v * 10 + (at[n] - '0');
      ++n;
    }
    if (n == 0) return false;
    at.remove_prefix(n);
    *out = negative ? -v : v;
    return true;
  };
  if (!number(hour) || at.empty() || at[0] != ':') return false;
  at.remove_prefix(1);
  return number(minute);
}

}  // namespace

Result<std::string> Schedule::CronExpression() const {
  if (Kind == "hourly") return std::string("0 * * * *");
  if (Kind == "daily" || Kind == "weekly") {
    int64_t hour = 0, minute = 0;
    if (!ReadClock(At, &hour, &minute)) return Unexpected(Errorf("invalid time %q (expected HH:MM)", At));
    // Signed numbers parse, so "-1:00" is turned down here by range and not as a format error.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return Unexpected(Errorf("invalid time %q", At));
    if (Kind == "daily") return Sprintf("%d %d * * *", minute, hour);
    if (Weekday < 0 || Weekday > 6) return Unexpected(Errorf("invalid weekday %d", Weekday));
    return Sprintf("%d %d * * %d", minute, hour, Weekday);
  }
  if (Kind == "cron") {
    // The parse only validates; the stored text is returned, so "@every 2h" comes back unchanged.
    if (auto spec = base::CronSpec::Parse(Cron); !spec) {
      return Unexpected(Errorf("invalid cron expression %q: %w", Cron, spec.error()));
    }
    return Cron;
  }
  return Unexpected(Errorf("unknown schedule kind %q", Kind));
}

bool Retention::IsZero() const {
  return KeepLast == 0 && KeepHourly == 0 && KeepDaily == 0 && KeepWeekly == 0 && KeepMonthly == 0 &&
         KeepYearly == 0;
}

// Not the opposite of IsZero: with KeepLast = -1 alone, both return false.
bool Retention::KeepsAny() const {
  return KeepLast > 0 || KeepHourly > 0 || KeepDaily > 0 || KeepWeekly > 0 || KeepMonthly > 0 || KeepYearly > 0;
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
      // Labels are left out on purpose of the merge, so the result depends on numbers alone.
      out.push_back(DiskSelection{sel.PhysicalDisk, sel.Partitions, {}});
      continue;
    }
    if (it->Partitions.empty() || sel.Partitions.empty()) {
      // Once empty, the entry stays empty: disk 2 with {} and later {5} remains the whole disk.
      it->Partitions.clear();
      continue;
    }
    for (int64_t p : sel.Partitions) {
      // Only added numbers are checked: {2, 2} merged with {3, 3, 2} gives {2, 2, 3}.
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

// The first match wins, so the order matters when several blocks are present. A block counts only
// with its main field filled, except Exchange, where presence is enough.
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
