// Text helpers of the connectors: white space as Go (and so restic) sees it,
// slash trimming, and the location builders.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "vault/connectors.h"

namespace corvid::vault {

bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// The code point at the start of s and its length; an invalid byte counts as
// one character U+FFFD, as Go's range over a string gives it.
size_t next(std::string_view s, uint32_t* cp) {
  size_t n = Utf8Decode(s, cp);
  if (n == 0) {
    *cp = 0xFFFD;
    n = 1;
  }
  return n;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t n = next(s.substr(begin), &cp);
    if (!isSpace(cp)) break;
    begin += n;
  }
  // Scan forward once more to find where the trailing white space starts.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    uint32_t cp;
    size_t n = next(s.substr(i), &cp);
    i += n;
    if (!isSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('/');
  return std::string(s.substr(b, e - b + 1));
}

std::string trimRightSlashes(std::string_view s) {
  size_t e = s.find_last_not_of('/');
  if (e == std::string_view::npos) return "";
  return std::string(s.substr(0, e + 1));
}

bool splitsInCommand(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += next(s.substr(i), &cp);
    if (isSpace(cp) || cp == '"' || cp == '\'' || cp == '\\') return true;
  }
  return false;
}

// ---- location builders ----

std::string s3Location(const model::S3VaultCfg& cfg) {
  std::string endpoint = trimRightSlashes(trimSpace(cfg.Endpoint));
  if (endpoint.find("://") == std::string::npos) endpoint = (cfg.UseHTTP ? "http://" : "https://") + endpoint;
  std::string loc = "s3:" + endpoint + "/" + trimSlashes(trimSpace(cfg.Bucket));
  std::string prefix = trimSlashes(trimSpace(cfg.Prefix));
  if (!prefix.empty()) loc += "/" + prefix;
  return loc;
}

std::string s3RepoLocation(const model::S3VaultCfg& cfg, const Uuid& vault_id) {
  return s3Location(cfg) + "/repos/" + vault_id.String();
}

std::string gcsLocation(const model::GCSVaultCfg& cfg) {
  return "gs:" + trimSlashes(trimSpace(cfg.Bucket)) + ":/" + trimSlashes(trimSpace(cfg.Prefix));
}

std::string gcsRepoLocation(const model::GCSVaultCfg& cfg, const Uuid& vault_id) {
  std::string loc = "gs:" + trimSlashes(trimSpace(cfg.Bucket)) + ":/";
  std::string prefix = trimSlashes(trimSpace(cfg.Prefix));
  if (!prefix.empty()) loc += prefix + "/";
  return loc + "repos/" + vault_id.String();
}

std::string azureLocation(const model::AzureVaultCfg& cfg) {
  std::string loc = "azure:" + trimSlashes(trimSpace(cfg.Container)) + ":";
  std::string prefix = trimSlashes(trimSpace(cfg.Prefix));
  return prefix.empty() ? loc + "/" : loc + "/" + prefix;
}

std::string azureRepoLocation(const model::AzureVaultCfg& cfg, const Uuid& vault_id) {
  std::string loc = "azure:" + trimSlashes(trimSpace(cfg.Container)) + ":";
  std::string prefix = trimSlashes(trimSpace(cfg.Prefix));
  if (!prefix.empty()) loc += "/" + prefix;
  return loc + "/repos/" + vault_id.String();
}

std::string sftpLocation(const model::SFTPVaultCfg& cfg, const Uuid& vault_id) {
  return "sftp:" + trimSpace(cfg.User) + "@" + trimSpace(cfg.Host) + ":" + trimRightSlashes(trimSpace(cfg.Path)) +
         "/repos/" + vault_id.String();
}

}  // namespace corvid::vault
