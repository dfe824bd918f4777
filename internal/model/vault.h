// Vaults: backup targets, one block per vault type. Byte fields ending in
// Sealed hold values sealed by the secrets store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/json.h"
#include "base/nullable.h"
#include "base/time.h"
#include "base/uuid.h"
#include "model/item.h"

namespace corvid::model {

// The vault blocks from here on share one pattern: plain members, a defaulted comparison, and
// JsonFields pairing each JSON key with a member. A new member joins the comparison by itself but
// reaches the JSON only once it is listed in JsonFields.
struct LocalVaultCfg {
  std::string Path;

  friend bool operator==(const LocalVaultCfg&, const LocalVaultCfg&) = default;
  // The tuple is built from keys and member pointers, not from values, so no object is needed to
  // call this.
  static constexpr auto JsonFields() { return std::tuple(json::Field("path", &LocalVaultCfg::Path)); }
};

struct SMBVaultCfg {
  std::string Host;
  std::string Share;
  std::string Subdir;
  std::string Domain;
  std::string Username;
  Bytes PasswordSealed;
  std::string DevMountPath;  // where the share is mounted here; required on Linux

  // Sealed bytes are compared as they stand: the same password sealed to different bytes makes two
  // configurations unequal.
  friend bool operator==(const SMBVaultCfg&, const SMBVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = SMBVaultCfg;
    // passwordSealed is a plain Field, so its key is written even when nothing is sealed; the
    // sealed members of the PBS, S3, Azure, GCS and SFTP blocks leave no key when empty.
    return std::tuple(json::Field("host", &S::Host), json::Field("share", &S::Share),
                      json::Field("subdir", &S::Subdir), json::Field("domain", &S::Domain),
                      json::Field("username", &S::Username), json::Field("passwordSealed", &S::PasswordSealed),
                      json::OmitEmpty("devMountPath", &S::DevMountPath));
  }
};

struct NFSVaultCfg {
  std::string Host;
  std::string Export;
  std::string Subdir;
  // An unset path stays an empty string and leaves no key in the JSON; the type itself does not
  // enforce the Linux requirement.
  std::string DevMountPath;  // where the export is mounted here; required on Linux

  friend bool operator==(const NFSVaultCfg&, const NFSVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = NFSVaultCfg;
    return std::tuple(json::Field("host", &S::Host), json::Field("export", &S::Export),
                      json::Field("subdir", &S::Subdir), json::OmitEmpty("devMountPath", &S::DevMountPath));
  }
};

// Proxmox Backup Server datastore.
struct PBSVaultCfg {
  std::string Host;
  int64_t Port = 0;  // 0 means 8007
  std::string Datastore;
  std::string Namespace;
  std::string AuthID;       // API token id
  std::string Fingerprint;  // SHA-256 of the server certificate
  Bytes TokenSealed;
  // Independent of EncKeySealed: neither member sets the other, so code that changes one has to
  // keep the pair consistent.
  bool EncryptAtRest = false;
  Bytes EncKeySealed;  // 32-byte client-side encryption key

  friend bool operator==(const PBSVaultCfg&, const PBSVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = PBSVaultCfg;
    // A port of 0 is written as 0. The default 8007 is not filled in here, so code that builds an
    // address has to resolve it.
    return std::tuple(json::Field("host", &S::Host), json::Field("port", &S::Port),
                      json::Field("datastore", &S::Datastore), json::OmitEmpty("namespace", &S::Namespace),
                      json::Field("authId", &S::AuthID), json::Field("fingerprint", &S::Fingerprint),
                      json::OmitEmpty("tokenSealed", &S::TokenSealed),
                      json::OmitEmpty("encryptAtRest", &S::EncryptAtRest),
                      json::OmitEmpty("encKeySealed", &S::EncKeySealed));
  }
};

struct S3VaultCfg {
  std::string Endpoint;
  std::string Bucket;
  std::string Prefix;
  std::string Region;
  std::string AccessKeyID;
  Bytes SecretKeySealed;
  // Must keep false as its default, because OmitEmpty leaves false out of the JSON. With a default
  // of true, a stored false would have no key and would come back as true in a fresh object.
  bool UseHTTP = false;

  friend bool operator==(const S3VaultCfg&, const S3VaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = S3VaultCfg;
    return std::tuple(json::Field("endpoint", &S::Endpoint), json::Field("bucket", &S::Bucket),
                      json::OmitEmpty("prefix", &S::Prefix), json::OmitEmpty("region", &S::Region),
                      json::Field("accessKeyId", &S::AccessKeyID),
                      json::OmitEmpty("secretKeySealed", &S::SecretKeySealed), json::OmitEmpty("useHttp", &S::UseHTTP));
  }
};

struct AzureVaultCfg {
  std::string Container;
  std::string Prefix;
  std::string AccountName;
  Bytes AccountKeySealed;
  std::string EndpointSuffix;

  friend bool operator==(const AzureVaultCfg&, const AzureVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = AzureVaultCfg;
    // An empty prefix or endpointSuffix leaves no key and so decodes to the empty string again;
    // container and accountName are written even when empty.
    return std::tuple(json::Field("container", &S::Container), json::OmitEmpty("prefix", &S::Prefix),
                      json::Field("accountName", &S::AccountName),
                      json::OmitEmpty("accountKeySealed", &S::AccountKeySealed),
                      json::OmitEmpty("endpointSuffix", &S::EndpointSuffix));
  }
};

struct GCSVaultCfg {
  std::string Bucket;
  std::string Prefix;
  std::string ProjectID;
  Bytes CredentialsSealed;  // service-account credentials

  friend bool operator==(const GCSVaultCfg&, const GCSVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = GCSVaultCfg;
    // bucket and projectId are written even when empty, the other two only when they hold
    // something.
    return std::tuple(json::Field("bucket", &S::Bucket), json::OmitEmpty("prefix", &S::Prefix),
                      json::Field("projectId", &S::ProjectID),
                      json::OmitEmpty("credentialsSealed", &S::CredentialsSealed));
  }
};

struct SFTPVaultCfg {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Path;
  Bytes PrivateKeySealed;
  std::string HostKey;  // when set, no other server key is accepted

  friend bool operator==(const SFTPVaultCfg&, const SFTPVaultCfg&) = default;
  static constexpr auto JsonFields() {
    using S = SFTPVaultCfg;
    // port is a plain Field, so the initial 0 is written too, while an unset hostKey leaves no
    // key.
    return std::tuple(json::Field("host", &S::Host), json::Field("port", &S::Port), json::Field("user", &S::User),
                      json::Field("path", &S::Path), json::OmitEmpty("privateKeySealed", &S::PrivateKeySealed),
                      json::OmitEmpty("hostKey", &S::HostKey));
  }
};

// Cron expression of the weekly verify job when a vault names none.
inline constexpr const char* kDefaultVerifyCron = "0 4 * * 0";

// One backup target.
struct Vault {
  Uuid ID;
  std::string Name;
  // Type and the optional blocks are separate members that nothing here keeps in step: a vault of
  // type "s3" can still have S3 absent, so test the block before dereferencing it.
  std::string Type;  // "local", "smb", "nfs", "pbs", "s3", "azure", "gcs" or "sftp"
  std::optional<LocalVaultCfg> Local;
  std::optional<SMBVaultCfg> SMB;
  std::optional<NFSVaultCfg> NFS;
  std::optional<PBSVaultCfg> PBS;
  std::optional<S3VaultCfg> S3;
  std::optional<AzureVaultCfg> Azure;
  std::optional<GCSVaultCfg> GCS;
  std::optional<SFTPVaultCfg> SFTP;
  Bytes RepoPasswordSealed;
  bool Initialized = false;
  bool AppendOnly = false;
  std::string MaintenanceCron;  // empty means no maintenance job
  // Empty means something else here than in MaintenanceCron, where it already stands for no job.
  // An empty value gives "0 4 * * 0", Sundays at 04:00; to have no verify job the text must be
  // "off".
  std::string VerifyCron;       // read through EffectiveVerifyCron
  // The type is qualified because the member has the same name: an unqualified Retention would
  // change its meaning within the class, which compilers may reject.
  model::Retention Retention;
  Time CreatedAt;
  std::string GlobalID;          // set for vaults made by the management link
  std::string GlobalConfigHash;  // digest of the global definition last applied

  // The verify job's cron expression: kDefaultVerifyCron when VerifyCron is
  // empty, nullopt (no job) when it is exactly "off", else VerifyCron.
  std::optional<std::string> EffectiveVerifyCron() const;

  // Compares the whole record, including ID, CreatedAt and Initialized, so two vaults with the
  // same target and settings but different IDs are unequal. Blocks match when both are absent or
  // both hold equal values.
  friend bool operator==(const Vault&, const Vault&) = default;
  static constexpr auto JsonFields() {
    using S = Vault;
    // verifyCron is written as stored, not as EffectiveVerifyCron resolves it. A vault that names
    // none therefore keeps an empty string and goes on following kDefaultVerifyCron if that
    // constant changes.
    return std::tuple(
        json::Field("id", &S::ID), json::Field("name", &S::Name), json::Field("type", &S::Type),
        json::OmitEmpty("local", &S::Local), json::OmitEmpty("smb", &S::SMB), json::OmitEmpty("nfs", &S::NFS),
        json::OmitEmpty("pbs", &S::PBS), json::OmitEmpty("s3", &S::S3), json::OmitEmpty("azure", &S::Azure),
        json::OmitEmpty("gcs", &S::GCS), json::OmitEmpty("sftp", &S::SFTP),
        json::Field("repoPasswordSealed", &S::RepoPasswordSealed), json::Field("initialized", &S::Initialized),
        json::OmitEmpty("appendOnly", &S::AppendOnly), json::Field("maintenanceCron", &S::MaintenanceCron),
        json::Field("verifyCron", &S::VerifyCron), json::Field("retention", &S::Retention),
        json::Field("createdAt", &S::CreatedAt), json::OmitEmpty("globalId", &S::GlobalID),
        json::OmitEmpty("globalConfigHash", &S::GlobalConfigHash));
  }
};

}  // namespace corvid::model
