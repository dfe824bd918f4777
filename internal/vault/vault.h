// Vault connectors: the way from one configured vault to what the restic
// program needs to reach that vault's repository — a location string, extra
// environment entries, extra restic options and short-lived credential files
// — plus a cheap reachability test per vault type.
//
// A connector is made for one operation and thrown away after it:
//
//   CORVID_ASSIGN_OR_RETURN(auto conn, vault::ForVault(*secrets, v));
//   CORVID_ASSIGN_OR_RETURN(std::string location, conn->Connect(ctx));
//   // ... unseal the repository password, then run restic with
//   // Repo{location, password, *conn->Env() or none, *conn->Opts() or none} ...
//   conn->Disconnect();   // on every path after a successful Connect
//
// Disconnect removes every credential file that Connect wrote; a connector
// that is destroyed without it removes them too. A Connect that fails leaves
// nothing behind. Clear secrets live only inside the connector and in the
// files and environment entries it hands out; they never appear in an error
// text or a log record.
//
// Every vault owns exactly one restic repository, "repos/<vault id>" below
// the place its settings name. Proxmox Backup Server vaults are not restic
// repositories and are refused as an unknown type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/vault.h"
#include "secrets/secrets.h"

namespace corvid::vault {

class Connector {
 public:
  virtual ~Connector() = default;

  // The repository location. May write temporary credential files, which the
  // connector remembers until Disconnect.
  virtual Result<std::string> Connect(const Context& ctx) = 0;
  // Removes whatever Connect created; never fails.
  virtual Result<void> Disconnect() = 0;
  // Whether the vault's target is reachable or usable.
  virtual Result<void> Ping(const Context& ctx) = 0;

  // Optional operations: nullopt when this connector type has none. Call
  // them after Connect, since they may name the files it wrote.
  //
  // NAME=value entries to add to restic's environment (s3, gcs, azure).
  virtual std::optional<std::vector<std::string>> Env() const { return std::nullopt; }
  // restic arguments to place before the command (sftp).
  virtual std::optional<std::vector<std::string>> Opts() const { return std::nullopt; }
};

// The connector for a vault of type "local", "smb", "nfs", "sftp", "s3",
// "gcs" or "azure" (compared exactly), after checking that the vault's
// settings are complete and opening its sealed credentials.
Result<std::unique_ptr<Connector>> ForVault(const secrets::Store& secrets, const model::Vault& v);

// An error unless dir is an existing directory in which a file can be made.
Result<void> probeWritable(std::string_view dir);

// base/repos/<vault id>, cleaned.
std::string repoDir(std::string_view base, const model::Vault& v);

// An error when user and host (stripped of white space) cannot safely go onto
// the ssh command line that restic splits into words: an empty host, blanks
// or control characters, quotes or backslashes, or a leading "-".
Result<void> validSFTPTarget(std::string_view user, std::string_view host);

// Location texts. The *Location builders give the place under which the
// "repos" folder lies, the *RepoLocation ones the repository of one vault.
std::string s3Location(const model::S3VaultCfg& cfg);
std::string s3RepoLocation(const model::S3VaultCfg& cfg, const Uuid& vault_id);
std::string gcsLocation(const model::GCSVaultCfg& cfg);
std::string gcsRepoLocation(const model::GCSVaultCfg& cfg, const Uuid& vault_id);
std::string azureLocation(const model::AzureVaultCfg& cfg);
std::string azureRepoLocation(const model::AzureVaultCfg& cfg, const Uuid& vault_id);
// "sftp:user@host:path/repos/<vault id>".
std::string sftpLocation(const model::SFTPVaultCfg& cfg, const Uuid& vault_id);

// Patterns of the temporary credential files in sys::TempDir().
inline constexpr std::string_view kGCSCredPattern = "corvid-gcs-cred-*.json";
inline constexpr std::string_view kSFTPKeyPattern = "corvid-sftp-key-*";
inline constexpr std::string_view kSFTPKnownHostsPattern = "corvid-sftp-known-*";

// The environment variable that overrides the pack size of S3 vaults.
inline constexpr std::string_view kPackSizeEnv = "CORVID_RESTIC_PACK_SIZE";

}  // namespace corvid::vault
