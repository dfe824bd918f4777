// SFTP vaults: restic starts the system's ssh client with a command line that
// this connector builds, using a private key and (when a host key is
// configured) a known-hosts file written to temporary files for the
// operation.
//
// restic splits that command line into words itself (at white space, quotes
// and backslashes), so everything that goes into it is checked first: user
// and host by validSFTPTarget, the temporary folder for blanks, quotes and
// the characters that ssh expands in file names.
#include <unistd.h>

#include <chrono>
#include <string>

#include "sys/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "base/log.h"
#include "base/utf8.h"
#include "vault/connectors.h"

namespace corvid::vault {

namespace {

// A C0 or C1 control character or DEL anywhere in s.
bool hasControl(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp;
    size_t n = Utf8Decode(s, &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    s.remove_prefix(n);
    if (cp < 32 || (cp >= 127 && cp <= 0x9F)) return true;
  }
  return false;
}

// The repository path is no ssh argument, but it names a place on the server
// through restic's location text: refuse what could only be a mistake or a
// trick.
Result<void> validSFTPPath(const std::string& path) {
  if (path.empty()) return Unexpected(Error("SFTP-Pfad fehlt"));
  if (hasControl(path)) return Unexpected(Error("ungültiges Zeichen in SFTP-Pfad (Steuerzeichen)"));
  if (path.front() == '-') return Unexpected(Error("SFTP-Pfad darf nicht mit '-' beginnen"));
  return {};
}

// ssh expands "%" tokens, "${...}" and a leading "~" in the key and
// known-hosts paths, and restic splits the command at blanks and quotes: the
// temporary folder must hold none of these for the paths to arrive intact.
bool unsafeTempDir(const std::string& dir) {
  return dir.empty() || splitsInCommand(dir) || hasControl(dir) || dir.find_first_of("%$") != std::string::npos ||
         dir.front() == '~';
}

}  // namespace

sftpConnector::~sftpConnector() {
  (void)Disconnect();
  crypto::WipeSecret(key_);
}

int sftpConnector::port() const { return vault_.SFTP->Port > 0 ? static_cast<int>(vault_.SFTP->Port) : 22; }

// 0 means ssh's default; anything outside 1-65535 would wrap or reach ssh.
Result<void> sftpConnector::validPort() const {
  const int64_t p = vault_.SFTP->Port;
  if (p < 0 || p > 65535) return Unexpected(Errorf("ungültiger SFTP-Port %d", p));
  return {};
}

Result<std::string> sftpConnector::Connect(const Context&) {
  const model::SFTPVaultCfg& cfg = *vault_.SFTP;
  // A second Connect replaces the files of the first instead of leaking them.
  (void)Disconnect();

  CORVID_TRY(validSFTPTarget(cfg.User, cfg.Host));
  CORVID_TRY(validPort());
  CORVID_TRY(validSFTPPath(std::string(base::TrimSpace(cfg.Path))));
  std::string host = std::string(base::TrimSpace(cfg.Host));
  std::string host_key = std::string(base::TrimSpace(cfg.HostKey));
  // A line break would add lines of its own to the known-hosts file.
  if (hasControl(host_key)) return Unexpected(Error("ungültiges Zeichen im SFTP-Hostschlüssel (Steuerzeichen)"));
  std::string dir = sys::TempDir();
  if (unsafeTempDir(dir)) {
    return Unexpected(Errorf(
        "temporäres Verzeichnis %q ist für den ssh-Befehl ungeeignet (Leer-, Anführungs- oder Sonderzeichen)", dir));
  }

  std::string key = key_;
  while (!key.empty() && key.back() == '\n') key.pop_back();
  key += '\n';
  auto key_path = writeTempFile(dir, kSFTPKeyPattern, key);
  crypto::WipeSecret(key);
  if (!key_path) return Unexpected(key_path.error());
  keyPath_ = *key_path;

  if (!host_key.empty()) {
    std::string known = host + " " + host_key + "\n" + "[" + host + "]:" + std::to_string(port()) + " " + host_key + "\n";
    auto kn_path = writeTempFile(dir, kSFTPKnownHostsPattern, known);
    if (!kn_path) {
      (void)Disconnect();
      return Unexpected(kn_path.error());
    }
    knPath_ = *kn_path;
  } else {
    base::LogWarn("sftp vault without host key: the server's key is trusted on first contact",
                  {{"vault", vault_.Name}, {"host", host}});
  }
  return sftpLocation(cfg, vault_.ID);
}

Result<void> sftpConnector::Disconnect() {
  for (std::string* path : {&keyPath_, &knPath_}) {
    if (!path->empty()) ::unlink(path->c_str());
    path->clear();
  }
  return {};
}

Result<void> sftpConnector::Ping(const Context& ctx) {
  CORVID_TRY(validPort());
  std::string host = std::string(base::TrimSpace(vault_.SFTP->Host));
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port())
                                                          : host + ":" + std::to_string(port());
  auto r = tcpReachable(ctx, host, port());
  if (!r) return Unexpected(Errorf("SFTP-Host %s nicht erreichbar: %w", addr, r.error()));
  return {};
}

std::optional<std::vector<std::string>> sftpConnector::Opts() const {
  const model::SFTPVaultCfg& cfg = *vault_.SFTP;
  std::string cmd = "ssh -i " + keyPath_ + " -p " + std::to_string(port()) +
                    " -o BatchMode=yes -o IdentitiesOnly=yes";
  if (!knPath_.empty()) {
    cmd += " -o UserKnownHostsFile=" + knPath_ + " -o StrictHostKeyChecking=yes";
  } else {
    cmd += " -o StrictHostKeyChecking=accept-new";
  }
  cmd += " -s " + std::string(base::TrimSpace(cfg.User)) + "@" + std::string(base::TrimSpace(cfg.Host)) + " sftp";
  return std::vector<std::string>{"-o", "sftp.command=" + cmd};
}

}  // namespace corvid::vault
