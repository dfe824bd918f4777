// The seven connector types behind vault::ForVault, and the small text
// helpers they share. Internal to the vault module (and its tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/vault.h"
#include "vault/vault.h"

namespace corvid::vault {

// ---- text helpers ----

// True when restic's word splitter would cut or unquote s: white space,
// quotes or a backslash anywhere in it.
bool splitsInCommand(std::string_view s);

// A new file in dir named after pattern (exclusive, mode 0600) holding
// content; its path. On a failure nothing is left behind.
Result<std::string> writeTempFile(const std::string& dir, std::string_view pattern, std::string_view content);

// Opens a TCP connection to host:port within 8 seconds (and ctx) and closes it.
Result<void> tcpReachable(const Context& ctx, std::string_view host, int port);

// The value of RESTIC_PACK_SIZE for S3 vaults: CORVID_RESTIC_PACK_SIZE
// stripped, or "64" when that is unset or blank.
std::string s3PackSize();
// host:port that Ping of an S3 vault dials.
std::string s3PingAddress(const model::S3VaultCfg& cfg);

// ---- file-system vaults ----

class localConnector final : public Connector {
 public:
  explicit localConnector(model::Vault v) : vault_(std::move(v)) {}
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override { return {}; }
  Result<void> Ping(const Context& ctx) override;

 private:
  model::Vault vault_;
};

// SMB shares and NFS exports are mounted by the administrator; both vault
// types work on the mount point the vault names.
class mountConnector : public Connector {
 public:
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override { return {}; }
  Result<void> Ping(const Context& ctx) override;

 protected:
  // not_mounted: "share not mounted at %s: %w" or "export not mounted at %s: %w".
  mountConnector(model::Vault v, std::string mount, std::string subdir, std::string_view not_mounted)
      : vault_(std::move(v)), mount_(std::move(mount)), subdir_(std::move(subdir)), notMounted_(not_mounted) {}

 private:
  // mount joined with subdir; refused when the subfolder leads out of it.
  Result<std::string> base() const;
  // Refused when path, its symbolic links resolved, lies outside the mount.
  Result<void> checkResolved(const std::string& path) const;
  Error outside() const;

  model::Vault vault_;
  std::string mount_;
  std::string subdir_;
  std::string_view notMounted_;
};

class smbConnector final : public mountConnector {
 public:
  explicit smbConnector(model::Vault v);
};

class nfsConnector final : public mountConnector {
 public:
  explicit nfsConnector(model::Vault v);
};

// ---- object stores ----

class s3Connector final : public Connector {
 public:
  s3Connector(model::Vault v, std::string secret) : vault_(std::move(v)), secret_(std::move(secret)) {}
  ~s3Connector() override;
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override { return {}; }
  Result<void> Ping(const Context& ctx) override;
  std::optional<std::vector<std::string>> Env() const override;

 private:
  model::Vault vault_;
  std::string secret_;
};

class azureConnector final : public Connector {
 public:
  azureConnector(model::Vault v, std::string key) : vault_(std::move(v)), key_(std::move(key)) {}
  ~azureConnector() override;
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override { return {}; }
  // Always succeeds; the engine tests these vaults with a repository listing.
  Result<void> Ping(const Context&) override { return {}; }
  std::optional<std::vector<std::string>> Env() const override;

 private:
  model::Vault vault_;
  std::string key_;
};

class gcsConnector final : public Connector {
 public:
  gcsConnector(model::Vault v, std::string creds) : vault_(std::move(v)), creds_(std::move(creds)) {}
  ~gcsConnector() override;
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override;
  // Always succeeds; the engine tests these vaults with a repository listing.
  Result<void> Ping(const Context&) override { return {}; }
  std::optional<std::vector<std::string>> Env() const override;

 private:
  model::Vault vault_;
  std::string creds_;
  std::string credPath_;
};

// ---- sftp ----

class sftpConnector final : public Connector {
 public:
  sftpConnector(model::Vault v, std::string key) : vault_(std::move(v)), key_(std::move(key)) {}
  ~sftpConnector() override;
  Result<std::string> Connect(const Context& ctx) override;
  Result<void> Disconnect() override;
  Result<void> Ping(const Context& ctx) override;
  std::optional<std::vector<std::string>> Opts() const override;

 private:
  int port() const;
  Result<void> validPort() const;

  model::Vault vault_;
  std::string key_;
  std::string keyPath_;
  std::string knPath_;
};

}  // namespace corvid::vault
