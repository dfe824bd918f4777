// Protected items: what to back up, with one optional block per source kind,
// their schedules and keep counts. The JSON tables give the exact keys and
// their order in config.json and in every message that carries an item.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "base/nullable.h"
#include "base/time.h"
#include "base/uuid.h"

namespace corvid::model {

// One automatic run rule of an item.
struct Schedule {
  Uuid ID;
  std::string Kind;  // "hourly", "daily", "weekly" or "cron"
  std::string At;    // "HH:MM" for daily and weekly
  int64_t Weekday = 0;  // 0 = Sunday, for weekly
  std::string Cron;     // five fields, for "cron"
  bool Enabled = false;
  bool RunMissed = false;

  // The schedule as a five-field cron expression in local time: hourly
  // "0 * * * *", daily "M H * * *", weekly "M H * * D", cron as stored once
  // it parses.
  Result<std::string> CronExpression() const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
  static constexpr auto JsonFields() {
    using S = Schedule;
    return std::tuple(json::Field("id", &S::ID), json::Field("kind", &S::Kind), json::OmitEmpty("at", &S::At),
                      json::OmitEmpty("weekday", &S::Weekday), json::OmitEmpty("cron", &S::Cron),
                      json::Field("enabled", &S::Enabled), json::Field("runMissed", &S::RunMissed));
  }
};

// Keep counts; 0 means the rule is not used.
struct Retention {
  int64_t KeepLast = 0;
  int64_t KeepHourly = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepYearly = 0;

  // All six counts are 0: nothing is removed after a backup.
  bool IsZero() const;
  // Some count is above zero. Zero or negative counts alone name nothing to
  // keep: retention under them could only remove.
  bool KeepsAny() const;

  friend bool operator==(const Retention&, const Retention&) = default;
  static constexpr auto JsonFields() {
    using S = Retention;
    return std::tuple(json::Field("keepLast", &S::KeepLast), json::Field("keepHourly", &S::KeepHourly),
                      json::Field("keepDaily", &S::KeepDaily), json::Field("keepWeekly", &S::KeepWeekly),
                      json::Field("keepMonthly", &S::KeepMonthly), json::Field("keepYearly", &S::KeepYearly));
  }
};

// One disk of a whole-disk image; empty Partitions means the whole disk.
struct DiskSelection {
  int64_t PhysicalDisk = 0;
  std::vector<int64_t> Partitions;
  std::vector<std::string> Labels;  // for user interfaces only

  friend bool operator==(const DiskSelection&, const DiskSelection&) = default;
  static constexpr auto JsonFields() {
    using S = DiskSelection;
    return std::tuple(json::Field("physicalDisk", &S::PhysicalDisk), json::OmitEmpty("partitions", &S::Partitions),
                      json::OmitEmpty("labels", &S::Labels));
  }
};

// Volume and whole-disk images.
struct DiskImageCfg {
  List<std::string> Volumes;
  std::vector<std::string> Excludes;
  bool WholeDisk = false;  // single-disk form
  int64_t PhysicalDisk = 0;
  std::vector<int64_t> Partitions;
  std::vector<DiskSelection> Disks;  // multi-disk form; replaces the single-disk form
  bool IncludeUnusedSectors = false;

  // WholeDisk is set or Disks is not empty.
  bool IsWholeDisk() const;
  // The disks to image, merged per disk number in first-seen order (see
  // item.cpp); a whole-disk selection of a disk wins over partition lists.
  std::vector<DiskSelection> EffectiveDisks() const;

  friend bool operator==(const DiskImageCfg&, const DiskImageCfg&) = default;
  static constexpr auto JsonFields() {
    using S = DiskImageCfg;
    return std::tuple(json::Field("volumes", &S::Volumes), json::OmitEmpty("excludes", &S::Excludes),
                      json::OmitEmpty("wholeDisk", &S::WholeDisk), json::OmitEmpty("physicalDisk", &S::PhysicalDisk),
                      json::OmitEmpty("partitions", &S::Partitions), json::OmitEmpty("disks", &S::Disks),
                      json::OmitEmpty("includeUnusedSectors", &S::IncludeUnusedSectors));
  }
};

// The same operations on an item's optional block: a missing configuration
// is not whole-disk and has no disks.
bool IsWholeDisk(const std::optional<DiskImageCfg>& cfg);
std::vector<DiskSelection> EffectiveDisks(const std::optional<DiskImageCfg>& cfg);

// Database dumps.
struct DatabaseCfg {
  std::string Engine;  // "mysql", "postgres" or "mongodb"
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::vector<std::string> Databases;
  std::map<std::string, List<std::string>> Tables;  // database -> tables or collections
  std::string Password;  // input only; sealed into PasswordSealed before storing
  Bytes PasswordSealed;
  bool HasPassword = false;

  friend bool operator==(const DatabaseCfg&, const DatabaseCfg&) = default;
  static constexpr auto JsonFields() {
    using S = DatabaseCfg;
    return std::tuple(json::Field("engine", &S::Engine), json::Field("host", &S::Host),
                      json::OmitEmpty("port", &S::Port), json::OmitEmpty("username", &S::Username),
                      json::OmitEmpty("databases", &S::Databases), json::OmitEmpty("tables", &S::Tables),
                      json::OmitEmpty("password", &S::Password), json::OmitEmpty("passwordSealed", &S::PasswordSealed),
                      json::OmitEmpty("hasPassword", &S::HasPassword));
  }
};

// IMAP mailbox export.
struct EmailCfg {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Security;  // "", "ssl" or "tls": implicit TLS; "starttls"; "none"/"plain": none (any case)
  bool SkipVerify = false;
  std::vector<std::string> Folders;
  std::string Password;  // input only
  Bytes PasswordSealed;
  bool HasPassword = false;

  friend bool operator==(const EmailCfg&, const EmailCfg&) = default;
  static constexpr auto JsonFields() {
    using S = EmailCfg;
    return std::tuple(json::Field("host", &S::Host), json::OmitEmpty("port", &S::Port),
                      json::Field("username", &S::Username), json::OmitEmpty("security", &S::Security),
                      json::OmitEmpty("skipVerify", &S::SkipVerify), json::OmitEmpty("folders", &S::Folders),
                      json::OmitEmpty("password", &S::Password), json::OmitEmpty("passwordSealed", &S::PasswordSealed),
                      json::OmitEmpty("hasPassword", &S::HasPassword));
  }
};

struct HyperVCfg {
  List<std::string> VMs;

  friend bool operator==(const HyperVCfg&, const HyperVCfg&) = default;
  static constexpr auto JsonFields() { return std::tuple(json::Field("vms", &HyperVCfg::VMs)); }
};

struct ExchangeCfg {
  List<std::string> Mailboxes;

  friend bool operator==(const ExchangeCfg&, const ExchangeCfg&) = default;
  static constexpr auto JsonFields() { return std::tuple(json::Field("mailboxes", &ExchangeCfg::Mailboxes)); }
};

// Proxmox VE guests.
struct PVECfg {
  List<int64_t> VMIDs;
  std::string Storage;
  std::string Mode;      // empty means "snapshot"
  std::string Compress;  // empty means the tool's default

  friend bool operator==(const PVECfg&, const PVECfg&) = default;
  static constexpr auto JsonFields() {
    using S = PVECfg;
    return std::tuple(json::Field("vmids", &S::VMIDs), json::Field("storage", &S::Storage),
                      json::OmitEmpty("mode", &S::Mode), json::OmitEmpty("compress", &S::Compress));
  }
};

// Linux block-device images.
struct LinuxImageCfg {
  std::string Device;
  bool UseSnapshot = false;  // read from a temporary LVM snapshot

  friend bool operator==(const LinuxImageCfg&, const LinuxImageCfg&) = default;
  static constexpr auto JsonFields() {
    using S = LinuxImageCfg;
    return std::tuple(json::Field("device", &S::Device), json::OmitEmpty("useSnapshot", &S::UseSnapshot));
  }
};

// One thing to back up.
struct ProtectedItem {
  Uuid ID;
  std::string Name;
  List<std::string> Sources;
  List<std::string> Excludes;
  Uuid VaultID;
  List<Schedule> Schedules;
  model::Retention Retention;
  bool UseVSS = false;
  bool AlwaysRescan = false;
  bool NoCompression = false;
  bool Enabled = false;
  std::string BackupType;  // explicit kind; wins over the blocks
  std::optional<DiskImageCfg> DiskImage;
  std::optional<DatabaseCfg> Database;
  std::optional<EmailCfg> Email;
  std::optional<HyperVCfg> HyperV;
  std::optional<ExchangeCfg> Exchange;
  std::optional<PVECfg> PVE;
  std::optional<LinuxImageCfg> LinuxImage;
  Time CreatedAt;

  // "files", "database", "email", "hyperv", "exchange", "pve", "linuximage",
  // "diskimage", or the text of BackupType.
  std::string Kind() const;

  friend bool operator==(const ProtectedItem&, const ProtectedItem&) = default;
  static constexpr auto JsonFields() {
    using S = ProtectedItem;
    return std::tuple(
        json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("sources", &S::Sources),
        json::Field("excludes", &S::Excludes), json::Field("vaultId", &S::VaultID),
        json::Field("schedules", &S::Schedules), json::Field("retention", &S::Retention),
        json::Field("useVss", &S::UseVSS), json::OmitEmpty("alwaysRescan", &S::AlwaysRescan),
        json::OmitEmpty("noCompression", &S::NoCompression), json::Field("enabled", &S::Enabled),
        json::OmitEmpty("backupType", &S::BackupType), json::OmitEmpty("diskImage", &S::DiskImage),
        json::OmitEmpty("database", &S::Database), json::OmitEmpty("email", &S::Email),
        json::OmitEmpty("hyperv", &S::HyperV), json::OmitEmpty("exchange", &S::Exchange),
        json::OmitEmpty("pve", &S::PVE), json::OmitEmpty("linuxImage", &S::LinuxImage),
        json::Field("createdAt", &S::CreatedAt));
  }
};

}  // namespace corvid::model
