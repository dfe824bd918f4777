// The location builders of the connectors, and the word-splitting test for
// the sftp command (restic splits it at white space as Go sees it).
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "vault/connectors.h"

namespace corvid::vault {

bool splitsInCommand(std::string_view s) {
  bool splits = false;
  // An invalid byte is no white space (Go reads it as U+FFFD).
  Utf8Walk(
      s, [&](unsigned char c) { splits = splits || base::IsSpaceRune(c) || c == '"' || c == '\'' || c == '\\'; },
      [](unsigned char) {}, [&](uint32_t cp, std::string_view) { splits = splits || base::IsSpaceRune(cp); });
  return splits;
}

// ---- location builders ----

namespace {

// A configured name or prefix as it goes into a location: blanks and
// slashes at both ends removed.
std::string segment(std::string_view s) { return std::string(base::Trim(base::TrimSpace(s), "/")); }
// Blanks at both ends and trailing slashes removed.
std::string withoutTrailingSlashes(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

}  // namespace

std::string s3Location(const model::S3VaultCfg& cfg) {
  std::string endpoint = withoutTrailingSlashes(cfg.Endpoint);
  if (endpoint.find("://") == std::string::npos) endpoint = (cfg.UseHTTP ? "http://" : "https://") + endpoint;
  std::string loc = "s3:" + endpoint + "/" + segment(cfg.Bucket);
  std::string prefix = segment(cfg.Prefix);
  if (!prefix.empty()) loc += "/" + prefix;
  return loc;
}

std::string s3RepoLocation(const model::S3VaultCfg& cfg, const Uuid& vault_id) {
  return s3Location(cfg) + "/repos/" + vault_id.String();
}

std::string gcsLocation(const model::GCSVaultCfg& cfg) { return "gs:" + segment(cfg.Bucket) + ":/" + segment(cfg.Prefix); }

std::string gcsRepoLocation(const model::GCSVaultCfg& cfg, const Uuid& vault_id) {
  std::string loc = "gs:" + segment(cfg.Bucket) + ":/";
  std::string prefix = segment(cfg.Prefix);
  if (!prefix.empty()) loc += prefix + "/";
  return loc + "repos/" + vault_id.String();
}

std::string azureLocation(const model::AzureVaultCfg& cfg) {
  std::string loc = "azure:" + segment(cfg.Container) + ":";
  std::string prefix = segment(cfg.Prefix);
  return prefix.empty() ? loc + "/" : loc + "/" + prefix;
}

std::string azureRepoLocation(const model::AzureVaultCfg& cfg, const Uuid& vault_id) {
  std::string loc = "azure:" + segment(cfg.Container) + ":";
  std::string prefix = segment(cfg.Prefix);
  if (!prefix.empty()) loc += "/" + prefix;
  return loc + "/repos/" + vault_id.String();
}

std::string sftpLocation(const model::SFTPVaultCfg& cfg, const Uuid& vault_id) {
  return "sftp:" + std::string(base::TrimSpace(cfg.User)) + "@" + std::string(base::TrimSpace(cfg.Host)) + ":" +
         withoutTrailingSlashes(cfg.Path) + "/repos/" + vault_id.String();
}

}  // namespace corvid::vault
