// Agent-wide settings: limits, the backup window, notifications and the link
// to the management server.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/json.h"
#include "base/nullable.h"
#include "base/time.h"

namespace corvid::model {

// Job notifications by mail.
struct EmailSettings {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string Security;  // "tls"/"ssl", "starttls", or ""/"none"/"plain" for no TLS (any case)
  std::string Username;  // empty: no authentication
  Bytes PasswordSealed;
  std::string From;
  std::string To;       // comma-separated recipients
  std::string OnLevel;  // "all", "warning" or "error"
  std::string Password;  // input only; sealed before storing
  bool HasPassword = false;  // reply only

  friend bool operator==(const EmailSettings&, const EmailSettings&) = default;
  static constexpr auto JsonFields() {
    using S = EmailSettings;
    return std::tuple(json::Field("enabled", &S::Enabled), json::Field("host", &S::Host), json::Field("port", &S::Port),
                      json::Field("security", &S::Security), json::Field("username", &S::Username),
                      json::OmitEmpty("passwordSealed", &S::PasswordSealed), json::Field("from", &S::From),
                      json::Field("to", &S::To), json::Field("onLevel", &S::OnLevel),
                      json::OmitEmpty("password", &S::Password), json::OmitEmpty("hasPassword", &S::HasPassword));
  }
};

// Job notifications by Telegram.
struct TelegramSettings {
  bool Enabled = false;
  Bytes TokenSealed;
  std::string ChatID;
  std::string OnLevel;
  std::string Token;      // input only
  bool HasToken = false;  // reply only

  friend bool operator==(const TelegramSettings&, const TelegramSettings&) = default;
  static constexpr auto JsonFields() {
    using S = TelegramSettings;
    return std::tuple(json::Field("enabled", &S::Enabled), json::OmitEmpty("tokenSealed", &S::TokenSealed),
                      json::Field("chatId", &S::ChatID), json::Field("onLevel", &S::OnLevel),
                      json::OmitEmpty("token", &S::Token), json::OmitEmpty("hasToken", &S::HasToken));
  }
};

// Daily window, in whole hours of a time's own zone, in which scheduled
// backups may start. Disabled, or start equal to end, means always open; a
// start above the end wraps past midnight.
struct TimeWindow {
  bool Enabled = false;
  int64_t StartHour = 0;
  int64_t EndHour = 0;

  // Hours outside 0-23 (a file written by hand or by an older build): such
  // a window counts as always open.
  bool HoursValid() const;
  // Refuses hours outside 0-23, naming the hour.
  Result<void> Validate() const;
  bool Contains(const Time& t) const;
  // t itself when the window contains it, else the start hour of t's calendar
  // day when that is later than t, else that moment plus exactly 24 hours
  // (so across a daylight-saving change it can lie an hour beside StartHour).
  Time NextOpen(const Time& t) const;

  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
  static constexpr auto JsonFields() {
    using S = TimeWindow;
    return std::tuple(json::Field("enabled", &S::Enabled), json::Field("startHour", &S::StartHour),
                      json::Field("endHour", &S::EndHour));
  }
};

// Link to the management server. Password, EnrollToken and DeviceKey hold
// plain text in memory; the configuration store seals them in the file.
struct ManagementConfig {
  bool Enabled = false;
  std::string ServerURL;
  std::string Fingerprint;  // SHA-256 of the server certificate, for pinning
  std::string Username;
  std::string Password;
  std::string EnrollToken;
  std::string MachineID;
  std::string DeviceID;
  std::string DeviceKey;
  std::string ServerPubKey;  // pinned key for command signatures
  std::string UpdateURL;
  // Sealed forms that other writers keep beside an empty plain key; only
  // read, folded into the plain fields by the configuration store.
  std::string PasswordSealed;
  std::string EnrollTokenSealed;
  std::string DeviceKeySealed;

  // UpdateURL when set, else ServerURL.
  std::string UpdateBase() const;

  friend bool operator==(const ManagementConfig&, const ManagementConfig&) = default;
  static constexpr auto JsonFields() {
    using S = ManagementConfig;
    return std::tuple(json::Field("enabled", &S::Enabled), json::Field("serverUrl", &S::ServerURL),
                      json::Field("fingerprint", &S::Fingerprint), json::OmitEmpty("username", &S::Username),
                      json::OmitEmpty("password", &S::Password), json::OmitEmpty("enrollToken", &S::EnrollToken),
                      json::OmitEmpty("machineId", &S::MachineID), json::OmitEmpty("deviceId", &S::DeviceID),
                      json::OmitEmpty("deviceKey", &S::DeviceKey), json::OmitEmpty("serverPubKey", &S::ServerPubKey),
                      json::OmitEmpty("updateUrl", &S::UpdateURL), json::ReadOnly("passwordSealed", &S::PasswordSealed),
                      json::ReadOnly("enrollTokenSealed", &S::EnrollTokenSealed),
                      json::ReadOnly("deviceKeySealed", &S::DeviceKeySealed));
  }
};

struct Settings {
  bool Autostart = false;
  bool StartMinimized = false;
  int64_t ParallelVaults = 0;
  std::string ResticPath;  // empty: look the program up
  std::string Language;
  int64_t RateLimitKB = 0;  // KiB/s; 0 means no limit
  int64_t MaxCPUs = 0;      // 0 means no limit
  bool LowPriority = false;
  EmailSettings Email;
  TelegramSettings Telegram;
  bool DiskImageUsnSkip = false;
  bool DiskImageIncremental = false;
  bool AutoUpdateOnStartup = false;
  TimeWindow BackupWindow;
  int64_t DaytimeRateLimitKB = 0;  // limit outside an enabled backup window, when above 0
  ManagementConfig Management;

  friend bool operator==(const Settings&, const Settings&) = default;
  static constexpr auto JsonFields() {
    using S = Settings;
    return std::tuple(
        json::Field("autostart", &S::Autostart), json::Field("startMinimized", &S::StartMinimized),
        json::Field("parallelVaults", &S::ParallelVaults), json::OmitEmpty("resticPath", &S::ResticPath),
        json::Field("language", &S::Language), json::Field("rateLimitKB", &S::RateLimitKB),
        json::Field("maxCpus", &S::MaxCPUs), json::Field("lowPriority", &S::LowPriority),
        json::Field("email", &S::Email), json::Field("telegram", &S::Telegram),
        json::Field("diskImageUsnSkip", &S::DiskImageUsnSkip),
        json::Field("diskImageIncremental", &S::DiskImageIncremental),
        json::Field("autoUpdateOnStartup", &S::AutoUpdateOnStartup), json::Field("backupWindow", &S::BackupWindow),
        json::Field("daytimeRateLimitKB", &S::DaytimeRateLimitKB), json::Field("management", &S::Management));
  }
};

}  // namespace corvid::model
