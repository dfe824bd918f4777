// Object-store vaults (S3, Azure Blob Storage, Google Cloud Storage): restic
// reaches them itself; the connector gives the location, the credentials as
// environment entries and, for GCS, a credentials file.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "sys/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "sys/process.h"
#include "vault/connectors.h"

namespace corvid::vault {

namespace {

constexpr std::chrono::seconds kPingTimeout{8};

// The host part of a URL ("host", "host:port", "[v6]:port"), or "" when
// text is no URL with an authority (such as "minio.local:9000").
std::string urlHost(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  // A scheme: a letter, then letters, digits, "+", "-" or ".".
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

void appendIfSet(std::vector<std::string>& env, std::string_view name, const std::string& raw) {
  std::string value = std::string(base::TrimSpace(raw));
  if (!value.empty()) env.push_back(std::string(name) + "=" + value);
}

}  // namespace

Result<std::string> writeTempFile(const std::string& dir, std::string_view pattern, std::string_view content) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::CreateTemp(dir, pattern, 0600));
  std::string path = f.path();
  Result<void> r = f.Write(content);
  Result<void> closed = f.Close();
  if (r && !closed) r = closed;
  if (!r) {
    ::unlink(path.c_str());
    return Unexpected(r.error());
  }
  return path;
}

Result<void> tcpReachable(const Context& ctx, std::string_view host, int port) {
  CORVID_ASSIGN_OR_RETURN(net::TcpConn conn, net::Dial(ctx, host, port, kPingTimeout));
  (void)conn.Close();
  return {};
}

std::string s3PackSize() {
  std::string v = std::string(base::TrimSpace(sys::Getenv(std::string(kPackSizeEnv)).value_or("")));
  return v.empty() ? "64" : v;
}

std::string s3PingAddress(const model::S3VaultCfg& cfg) {
  std::string endpoint = std::string(base::TrimSpace(cfg.Endpoint));
  std::string addr = urlHost(endpoint);
  if (addr.empty()) addr = endpoint;
  if (!addr.empty() && addr.back() == '/') addr.pop_back();
  // The default port follows useHttp whatever scheme the endpoint names. A
  // bracketed IPv6 literal holds colons but still lacks its port.
  if (addr.find(':') == std::string::npos || addr.back() == ']') addr += cfg.UseHTTP ? ":80" : ":443";
  return addr;
}

// ---- s3 ----

s3Connector::~s3Connector() { crypto::WipeSecret(secret_); }

Result<std::string> s3Connector::Connect(const Context&) { return s3RepoLocation(*vault_.S3, vault_.ID); }

Result<void> s3Connector::Ping(const Context& ctx) {
  std::string addr = s3PingAddress(*vault_.S3);
  auto hp = net::SplitHostPort(addr);
  Result<void> r = hp ? tcpReachable(ctx, hp->first, hp->second) : Result<void>(Unexpected(hp.error()));
  if (!r) return Unexpected(Errorf("S3-Endpunkt %s nicht erreichbar: %w", addr, r.error()));
  return {};
}

std::optional<std::vector<std::string>> s3Connector::Env() const {
  const model::S3VaultCfg& s3 = *vault_.S3;
  std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + s3.AccessKeyID, "AWS_SECRET_ACCESS_KEY=" + secret_};
  appendIfSet(env, "AWS_DEFAULT_REGION", s3.Region);
  env.push_back("RESTIC_PACK_SIZE=" + s3PackSize());
  return env;
}

// ---- azure ----

azureConnector::~azureConnector() { crypto::WipeSecret(key_); }

Result<std::string> azureConnector::Connect(const Context&) { return azureRepoLocation(*vault_.Azure, vault_.ID); }

std::optional<std::vector<std::string>> azureConnector::Env() const {
  const model::AzureVaultCfg& az = *vault_.Azure;
  std::vector<std::string> env = {"AZURE_ACCOUNT_NAME=" + az.AccountName, "AZURE_ACCOUNT_KEY=" + key_,
                                  "RESTIC_PACK_SIZE=64"};
  appendIfSet(env, "AZURE_ENDPOINT_SUFFIX", az.EndpointSuffix);
  return env;
}

// ---- gcs ----

gcsConnector::~gcsConnector() {
  (void)Disconnect();
  crypto::WipeSecret(creds_);
}

Result<std::string> gcsConnector::Connect(const Context&) {
  // A second Connect replaces the file of the first instead of leaking it.
  (void)Disconnect();
  CORVID_ASSIGN_OR_RETURN(credPath_, writeTempFile(sys::TempDir(), kGCSCredPattern, creds_));
  return gcsRepoLocation(*vault_.GCS, vault_.ID);
}

Result<void> gcsConnector::Disconnect() {
  if (!credPath_.empty()) ::unlink(credPath_.c_str());
  credPath_.clear();
  return {};
}

std::optional<std::vector<std::string>> gcsConnector::Env() const {
  std::vector<std::string> env = {"GOOGLE_APPLICATION_CREDENTIALS=" + credPath_, "RESTIC_PACK_SIZE=64"};
  appendIfSet(env, "GOOGLE_PROJECT_ID", vault_.GCS->ProjectID);
  return env;
}

}  // namespace corvid::vault
