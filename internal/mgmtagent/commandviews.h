// The records that two remote commands answer with: a vault as the
// management server lists it (no secret, no fingerprint, no mount path, no
// encryption flag, no cron expression) and the agent's diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "json/json.h"
#include "model/vault.h"

namespace corvid::mgmtagent {

// One flat record serves all storage types: the prefix of a field tells which block of the vault
// it was copied from. ViewOf fills only the groups the vault has, so the others keep their
// defaults. Keep credentials out when adding fields, because this record is sent away from the
// device.
struct VaultView {
  std::string ID, Name, Type;
  std::string LocalPath;
  std::string SMBHost, SMBShare, SMBSubdir, SMBDomain, SMBUsername;
  std::string NFSHost, NFSExport, NFSSubdir;
  std::string PBSHost;
  // Zero stands for a vault without a PBS block as well as for a block whose port is 0.
  int64_t PBSPort = 0;
  std::string PBSDatastore, PBSNamespace, PBSAuthID;
  // S3AccessKey is filled from the AccessKeyID, the identifying half of the key pair, not from the
  // secret half.
  std::string S3Endpoint, S3Bucket, S3Prefix, S3Region, S3AccessKey;
  bool S3UseHTTP = false;
  std::string AzContainer, AzPrefix, AzAccountName, AzEndpointSuffix;
  std::string GcsBucket, GcsPrefix, GcsProjectID;
  std::string SftpHost;
  int64_t SftpPort = 0;
  std::string SftpUser, SftpPath, SftpHostKey;
  model::Retention Retention;
  bool AppendOnly = false;

  // Pairs each JSON name with its member. The strings are what the receiver reads, so renaming a
  // member is harmless while renaming a string changes the format. A new member has to be listed
  // here as well as filled in ViewOf.
  static constexpr auto JsonFields() {
    using S = VaultView;
    using json::Field;
    using json::OmitEmpty;
    return std::tuple(
        Field("id", &S::ID), Field("name", &S::Name), Field("type", &S::Type), OmitEmpty("localPath", &S::LocalPath),
        OmitEmpty("smbHost", &S::SMBHost), OmitEmpty("smbShare", &S::SMBShare), OmitEmpty("smbSubdir", &S::SMBSubdir),
        OmitEmpty("smbDomain", &S::SMBDomain), OmitEmpty("smbUsername", &S::SMBUsername),
        OmitEmpty("nfsHost", &S::NFSHost), OmitEmpty("nfsExport", &S::NFSExport), OmitEmpty("nfsSubdir", &S::NFSSubdir),
        OmitEmpty("pbsHost", &S::PBSHost), OmitEmpty("pbsPort", &S::PBSPort),
        OmitEmpty("pbsDatastore", &S::PBSDatastore), OmitEmpty("pbsNamespace", &S::PBSNamespace),
        OmitEmpty("pbsAuthId", &S::PBSAuthID), OmitEmpty("s3Endpoint", &S::S3Endpoint),
        OmitEmpty("s3Bucket", &S::S3Bucket), OmitEmpty("s3Prefix", &S::S3Prefix), OmitEmpty("s3Region", &S::S3Region),
        OmitEmpty("s3AccessKey", &S::S3AccessKey), OmitEmpty("s3UseHttp", &S::S3UseHTTP),
        OmitEmpty("azContainer", &S::AzContainer), OmitEmpty("azPrefix", &S::AzPrefix),
        OmitEmpty("azAccountName", &S::AzAccountName), OmitEmpty("azEndpointSuffix", &S::AzEndpointSuffix),
        OmitEmpty("gcsBucket", &S::GcsBucket), OmitEmpty("gcsPrefix", &S::GcsPrefix),
        OmitEmpty("gcsProjectId", &S::GcsProjectID), OmitEmpty("sftpHost", &S::SftpHost),
        OmitEmpty("sftpPort", &S::SftpPort), OmitEmpty("sftpUser", &S::SftpUser), OmitEmpty("sftpPath", &S::SftpPath),
        OmitEmpty("sftpHostKey", &S::SftpHostKey), Field("retention", &S::Retention),
        OmitEmpty("appendOnly", &S::AppendOnly));
  }
};

VaultView ViewOf(const model::Vault& v);

// The test result of one vault. RunDiagnostics puts text in Error only when OK is false.
struct DiagnosticsVault {
  std::string Name, Type;
  // False by default, so a record that nobody filled does not pass for a success. RunDiagnostics
  // starts from true and takes it back when the test fails.
  bool OK = false;
  std::string Error;
  static constexpr auto JsonFields() {
    using S = DiagnosticsVault;
    return std::tuple(json::Field("name", &S::Name), json::Field("type", &S::Type), json::Field("ok", &S::OK),
                      json::OmitEmpty("error", &S::Error));
  }
};

// One failed job in plain strings; At holds the job's start, not its end, as RFC 3339 text.
struct DiagnosticsError {
  std::string Type, Error, At;
  static constexpr auto JsonFields() {
    using S = DiagnosticsError;
    return std::tuple(json::Field("type", &S::Type), json::Field("error", &S::Error), json::Field("at", &S::At));
  }
};

// Filled front to back by RunDiagnostics. Both counts come from the same loop over the items, so
// EnabledItems cannot exceed ItemCount.
struct Diagnostics {
  std::vector<DiagnosticsVault> Vaults;
  int64_t ItemCount = 0;
  int64_t EnabledItems = 0;
  std::vector<DiagnosticsError> RecentErrors;
  static constexpr auto JsonFields() {
    using S = Diagnostics;
    // These are plain fields, unlike the optional ones of a vault view, so zero counts and empty
    // lists are written too.
    return std::tuple(json::Field("vaults", &S::Vaults), json::Field("itemCount", &S::ItemCount),
                      json::Field("enabledItems", &S::EnabledItems), json::Field("recentErrors", &S::RecentErrors));
  }
};

// Tests every vault (20 s each), counts the items and lists the five
// newest failed jobs.
Diagnostics RunDiagnostics(api::API& api, const Context& ctx);

}  // namespace corvid::mgmtagent
