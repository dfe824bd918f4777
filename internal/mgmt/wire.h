// The records that travel between the agent and the management server, and
// how the replies of its two POSTs are read. The agent always asks; the
// server never connects to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nullable.h"
#include "json/json.h"

namespace corvid::mgmt {

// Replies are read up to this many bytes; a longer one fails to decode.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

inline constexpr std::string_view kEnrollPath = "/api/v1/enroll";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/heartbeat";
inline constexpr std::string_view kAgentArtifact = "corvid-agent-linux-amd64";

struct EnrollRequest {
  std::string Username{};
  std::string Password{};
  std::string Token{};
  std::string MachineID{};
  std::string Name{};
  std::string Hostname{};
  std::string OS = "linux";
  std::string Arch = "amd64";
  std::string AgentVersion{};

  static constexpr auto JsonFields() {
    using S = EnrollRequest;
    return std::tuple(json::OmitEmpty("username", &S::Username), json::OmitEmpty("password", &S::Password),
                      json::OmitEmpty("token", &S::Token), json::OmitEmpty("machineId", &S::MachineID),
                      json::Field("name", &S::Name), json::Field("hostname", &S::Hostname), json::Field("os", &S::OS),
                      json::Field("arch", &S::Arch), json::Field("agentVersion", &S::AgentVersion));
  }
};

struct EnrollResponse {
  std::string DeviceID{};
  std::string DeviceKey{};
  std::string Tenant{};
  std::string ServerPubKey{};

  static constexpr auto JsonFields() {
    using S = EnrollResponse;
    return std::tuple(json::Field("deviceId", &S::DeviceID), json::Field("deviceKey", &S::DeviceKey),
                      json::Field("tenant", &S::Tenant), json::OmitEmpty("serverPubKey", &S::ServerPubKey));
  }
};

struct ItemSummary {
  std::string ID{};
  std::string Name{};
  std::string Type{};
  bool Enabled = false;
  std::string VaultName{};
  std::string LastStatus{};
  std::string LastRun{};
  std::string NextRun{};

  friend bool operator==(const ItemSummary&, const ItemSummary&) = default;
  static constexpr auto JsonFields() {
    using S = ItemSummary;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("type", &S::Type),
                      json::Field("enabled", &S::Enabled), json::Field("vaultName", &S::VaultName),
                      json::Field("lastStatus", &S::LastStatus), json::Field("lastRun", &S::LastRun),
                      json::Field("nextRun", &S::NextRun));
  }
};

struct VaultSummary {
  std::string ID{};
  std::string Name{};
  std::string Type{};
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t FreeBytes = 0;
  std::string GlobalID{};
  bool AppendOnly = false;
  std::string LastVerifyAt{};
  std::string LastVerifyStatus{};

  friend bool operator==(const VaultSummary&, const VaultSummary&) = default;
  static constexpr auto JsonFields() {
    using S = VaultSummary;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("type", &S::Type),
                      json::Field("usedBytes", &S::UsedBytes), json::Field("totalBytes", &S::TotalBytes),
                      json::Field("freeBytes", &S::FreeBytes), json::OmitEmpty("globalId", &S::GlobalID),
                      json::OmitEmpty("appendOnly", &S::AppendOnly), json::OmitEmpty("lastVerifyAt", &S::LastVerifyAt),
                      json::OmitEmpty("lastVerifyStatus", &S::LastVerifyStatus));
  }
};

struct JobSummary {
  std::string ID{};
  std::string ItemName{};
  std::string Type{};
  std::string Status{};
  std::string StartedAt{};
  int64_t BytesAdded = 0;
  std::string Error{};

  friend bool operator==(const JobSummary&, const JobSummary&) = default;
  static constexpr auto JsonFields() {
    using S = JobSummary;
    return std::tuple(json::Field("id", &S::ID), json::Field("itemName", &S::ItemName), json::Field("type", &S::Type),
                      json::Field("status", &S::Status), json::Field("startedAt", &S::StartedAt),
                      json::Field("bytesAdded", &S::BytesAdded), json::OmitEmpty("error", &S::Error));
  }
};

struct ActiveJob {
  std::string JobID{};
  std::string ItemName{};
  std::string Type{};
  double Percent = 0;
  uint64_t BytesDone = 0;
  uint64_t TotalBytes = 0;
  uint64_t SecondsLeft = 0;
  std::string StartedAt{};
  std::string CurrentFile{};
  uint64_t ReadBps = 0;
  uint64_t WriteBps = 0;

  friend bool operator==(const ActiveJob&, const ActiveJob&) = default;
  static constexpr auto JsonFields() {
    using S = ActiveJob;
    return std::tuple(json::Field("jobId", &S::JobID), json::Field("itemName", &S::ItemName),
                      json::Field("type", &S::Type), json::Field("percent", &S::Percent),
                      json::Field("bytesDone", &S::BytesDone), json::Field("totalBytes", &S::TotalBytes),
                      json::Field("secondsLeft", &S::SecondsLeft), json::Field("startedAt", &S::StartedAt),
                      json::OmitEmpty("currentFile", &S::CurrentFile), json::OmitEmpty("readBps", &S::ReadBps),
                      json::OmitEmpty("writeBps", &S::WriteBps));
  }
};

struct CommandResult {
  std::string ID{};
  bool OK = false;
  std::string Error{};
  json::RawJson Result{};  // what the command produced, written unchanged

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
  static constexpr auto JsonFields() {
    using S = CommandResult;
    return std::tuple(json::Field("id", &S::ID), json::Field("ok", &S::OK), json::OmitEmpty("error", &S::Error),
                      json::OmitEmpty("result", &S::Result));
  }
};

struct GlobalVaultError {
  std::string ID{};
  std::string Name{};
  std::string Error{};

  friend bool operator==(const GlobalVaultError&, const GlobalVaultError&) = default;
  static constexpr auto JsonFields() {
    using S = GlobalVaultError;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("error", &S::Error));
  }
};

struct HeartbeatRequest {
  std::string AgentVersion{};
  bool Busy = false;
  int64_t UptimeSec = 0;
  std::vector<ItemSummary> Items{};
  std::vector<VaultSummary> Vaults{};
  std::vector<JobSummary> RecentJobs{};
  std::vector<ActiveJob> ActiveJobs{};
  std::vector<CommandResult> CommandResults{};
  bool IsPve = false;
  bool IsHyperV = false;
  bool IsExchange = false;
  bool IsSynology = false;
  std::string OSName{};
  std::string LocalIPv4{};
  std::string PublicIPv4{};
  std::vector<GlobalVaultError> GlobalVaultErrors{};

  static constexpr auto JsonFields() {
    using S = HeartbeatRequest;
    return std::tuple(
        json::Field("agentVersion", &S::AgentVersion), json::Field("busy", &S::Busy),
        json::Field("uptimeSec", &S::UptimeSec), json::Field("items", &S::Items), json::Field("vaults", &S::Vaults),
        json::Field("recentJobs", &S::RecentJobs), json::OmitEmpty("activeJobs", &S::ActiveJobs),
        json::OmitEmpty("commandResults", &S::CommandResults), json::OmitEmpty("isPve", &S::IsPve),
        json::OmitEmpty("isHyperV", &S::IsHyperV), json::OmitEmpty("isExchange", &S::IsExchange),
        json::OmitEmpty("isSynology", &S::IsSynology), json::OmitEmpty("osName", &S::OSName),
        json::OmitEmpty("localIpv4", &S::LocalIPv4), json::OmitEmpty("publicIpv4", &S::PublicIPv4),
        json::OmitEmpty("globalVaultErrors", &S::GlobalVaultErrors));
  }
};

// A command as the reply carried it. Payload holds the bytes exactly as
// they stood in the reply (empty when absent), since the signature covers
// those bytes and the command runs from them.
struct Command {
  std::string ID{};
  std::string Kind{};
  json::RawJson Payload{};
  int64_t IssuedAt = 0;
  int64_t Expiry = 0;
  std::string Sig{};

  static constexpr auto JsonFields() {
    using S = Command;
    return std::tuple(json::Field("id", &S::ID), json::Field("kind", &S::Kind), json::OmitEmpty("payload", &S::Payload),
                      json::OmitEmpty("issuedAt", &S::IssuedAt), json::OmitEmpty("expiry", &S::Expiry),
                      json::OmitEmpty("sig", &S::Sig));
  }
};

// Config holds a vault request's bytes exactly as received: their hash is
// kept to tell a changed global vault from an unchanged one.
struct GlobalVault {
  std::string ID{};
  std::string Name{};
  std::string Type{};
  json::RawJson Config{};

  static constexpr auto JsonFields() {
    using S = GlobalVault;
    return std::tuple(json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("type", &S::Type),
                      json::Field("config", &S::Config));
  }
};

struct HeartbeatResponse {
  bool OK = false;
  int64_t NextIntervalMs = 0;
  std::vector<Command> Commands{};
  std::string ServerPubKey{};
  // Null (absent or null in the reply): no statement, the local global
  // vaults stay as they are; a list, even an empty one, is the whole set.
  List<GlobalVault> GlobalVaults{};

  static constexpr auto JsonFields() {
    using S = HeartbeatResponse;
    return std::tuple(json::Field("ok", &S::OK), json::OmitEmpty("nextIntervalMs", &S::NextIntervalMs),
                      json::OmitEmpty("commands", &S::Commands), json::OmitEmpty("serverPubKey", &S::ServerPubKey),
                      json::Field("globalVaults", &S::GlobalVaults));
  }
};

// The reply bodies, with every command's payload and every global vault's
// config taken as the bytes that stood in the body.
Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);
Result<EnrollResponse> DecodeEnrollResponse(std::string_view body);

// The device key travels in a header: one with a NUL would be sent cut
// short at it, and other control characters cannot stand in a header.
// "deviceKey contains a NUL byte" (ErrNulByte in its chain) or "deviceKey
// contains a control character"; the key itself is never shown.
Result<void> CheckDeviceKey(std::string_view key);

// Status texts of the replies.
inline constexpr std::string_view kUnauthorizedText = "nicht autorisiert (Gerät entfernt?)";
inline constexpr std::string_view kLoginRefusedText = "Anmeldung abgelehnt — Benutzername/Passwort prüfen";
inline constexpr std::string_view kBadReplyText = "ungültige Server-Antwort";
// A status other than 2xx and 401 of a POST in the link's loop.
Error PostStatusError(int status, std::string_view body);
// A status other than 2xx of the one-shot enrolment (401 included).
Error EnrollStatusError(int status, std::string_view body);

// The address with every trailing "/" removed.
std::string TrimBase(std::string_view address);

}  // namespace corvid::mgmt
