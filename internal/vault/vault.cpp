/*
 * Turns a vault's settings into a connector and holds the checks that several connectors share.
 * ForVault selects the connector by type, refuses incomplete settings, opens the sealed credential
 * where the type has one, and hands the clear text to the connector. It contacts no server and
 * touches no vault folder; that begins with the connector's Connect or Ping. The connectors
 * dereference their settings block without a null check, so they depend on ForVault having tested
 * it. Connect and Ping in turn call probeWritable, repoDir and validSFTPTarget at the point of
 * use.
 */
#include "vault/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "vault/connectors.h"

namespace corvid::vault {

namespace {

using Made = Result<std::unique_ptr<Connector>>;

// Converts to the base pointer explicitly, so that each branch of ForVault can return the result
// directly. Forwarding lets an opened secret be moved into the connector instead of copied.
template <class C, class... A>
Made make(A&&... args) {
  return std::unique_ptr<Connector>(std::make_unique<C>(std::forward<A>(args)...));
}

}  // namespace

// Every branch keeps one order: settings block present, required fields filled, credential opened,
// connector made. The null test must come first in each condition, because the later operands
// dereference the block. Credentials are opened last, so a missing field is reported without
// opening anything.
Result<std::unique_ptr<Connector>> ForVault(const secrets::Store& secrets, const model::Vault& v) {
  const std::string& name = v.Name;
  if (v.Type == "local") {
    if (!v.Local || v.Local->Path.empty()) return Unexpected(Errorf("vault %s: local path not configured", name));
    return make<localConnector>(v);
  }
  if (v.Type == "smb") {
    if (!v.SMB || v.SMB->Host.empty() || v.SMB->Share.empty()) {
      return Unexpected(Errorf("vault %s: SMB host/share not configured", name));
    }
    // Nothing is mounted here: the connector works on DevMountPath. Host and share serve to tell
    // the administrator what to mount, for example //nas/backup for host "nas" and share "backup".
    if (v.SMB->DevMountPath.empty()) {
      return Unexpected(Errorf("vault %s: on non-Windows systems set devMountPath to where //%s/%s is mounted", name,
                               v.SMB->Host, v.SMB->Share));
    }
    return make<smbConnector>(v);
  }
  if (v.Type == "nfs") {
    if (!v.NFS || v.NFS->Host.empty() || v.NFS->Export.empty()) {
      return Unexpected(Errorf("vault %s: NFS host/export not configured", name));
    }
    // Same rule as for SMB, with the source written the NFS way: host "nas" and export "/srv/b"
    // read nas:/srv/b.
    if (v.NFS->DevMountPath.empty()) {
      return Unexpected(Errorf("vault %s: on non-Windows systems set devMountPath to where %s:%s is mounted", name,
                               v.NFS->Host, v.NFS->Export));
    }
    return make<nfsConnector>(v);
  }
  if (v.Type == "s3") {
    if (!v.S3 || v.S3->Endpoint.empty() || v.S3->Bucket.empty() || v.S3->AccessKeyID.empty()) {
      return Unexpected(Errorf("vault %s: S3-Endpunkt/Bucket/Access-Key nicht konfiguriert", name));
    }
    auto secret = secrets.Open(v.S3->SecretKeySealed);
    if (!secret) return Unexpected(Errorf("vault %s: S3-Secret-Key entsiegeln: %w", name, secret.error()));
    return make<s3Connector>(v, std::move(*secret));
  }
  if (v.Type == "azure") {
    if (!v.Azure || v.Azure->Container.empty() || v.Azure->AccountName.empty()) {
      return Unexpected(Errorf("vault %s: Azure-Container/Konto nicht konfiguriert", name));
    }
    auto key = secrets.Open(v.Azure->AccountKeySealed);
    if (!key) return Unexpected(Errorf("vault %s: Azure-Kontoschlüssel entsiegeln: %w", name, key.error()));
    return make<azureConnector>(v, std::move(*key));
  }
  if (v.Type == "gcs") {
    if (!v.GCS || v.GCS->Bucket.empty()) return Unexpected(Errorf("vault %s: GCS-Bucket nicht konfiguriert", name));
    auto creds = secrets.Open(v.GCS->CredentialsSealed);
    if (!creds) return Unexpected(Errorf("vault %s: GCS-Anmeldedaten entsiegeln: %w", name, creds.error()));
    // Whether the credential is empty can only be seen after opening it, hence a check separate
    // from the one on the settings.
    if (creds->empty()) {
      return Unexpected(Errorf("vault %s: GCS braucht einen Service-Account-JSON-Schlüssel", name));
    }
    return make<gcsConnector>(v, std::move(*creds));
  }
  if (v.Type == "sftp") {
    // Only truly empty fields are refused here. Values made of blanks, bad characters and the port
    // range are checked by sftpConnector::Connect.
    if (!v.SFTP || v.SFTP->Host.empty() || v.SFTP->User.empty() || v.SFTP->Path.empty()) {
      return Unexpected(Errorf("vault %s: SFTP-Host/Benutzer/Pfad nicht konfiguriert", name));
    }
    auto key = secrets.Open(v.SFTP->PrivateKeySealed);
    if (!key) return Unexpected(Errorf("vault %s: SFTP-Schlüssel entsiegeln: %w", name, key.error()));
    if (key->empty()) return Unexpected(Errorf("vault %s: SFTP braucht einen privaten SSH-Schlüssel", name));
    return make<sftpConnector>(v, std::move(*key));
  }
  // Proxmox Backup Server vaults ("pbs") are no restic repositories.
  return Unexpected(Errorf("vault %s: unknown type %q", name, v.Type));
}

// Tests by really creating a file, since mode bits would not reveal a read-only mount, for
// example. The stat beforehand gives a missing path and a non-directory their own errors.
Result<void> probeWritable(std::string_view dir) {
  std::string d(dir);
  struct stat st {};
  if (::stat(d.c_str(), &st) != 0) return Unexpected(SysError("stat", d, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("%s is not a directory", d));
  auto probe = sys::CreateTemp(d, ".probe-*", 0600);
  if (!probe) return Unexpected(Errorf("%s is not writable: %w", d, probe.error()));
  // Taken before Close because the file is removed by name afterwards.
  std::string path = probe->path();
  (void)probe->Close();
  // A probe that cannot be removed is an error too: the folder would otherwise pass while a file
  // stays behind on every call.
  if (::unlink(path.c_str()) != 0) return Unexpected(SysError("remove", path, errno));
  return {};
}

// Built from the vault's ID and not its name, so renaming a vault does not move its repository:
// base "/mnt/nas" gives "/mnt/nas/repos/<vault id>".
std::string repoDir(std::string_view base, const model::Vault& v) {
  return sys::JoinPath(base, "repos", v.ID.String());
}

// Checks the trimmed texts, which are also what Opts and sftpLocation insert. Inner blanks are
// still refused: " bob " passes as "bob", while "bob x" fails.
Result<void> validSFTPTarget(std::string_view user, std::string_view host) {
  std::string u = std::string(base::TrimSpace(user));
  std::string h = std::string(base::TrimSpace(host));
  if (h.empty()) return Unexpected(Error("SFTP-Host fehlt"));
  // A user of blanks only would make the location "sftp:@host:…".
  if (u.empty()) return Unexpected(Error("SFTP-Benutzer fehlt"));
  for (const std::string* s : {&u, &h}) {
    std::string_view rest = *s;
    while (!rest.empty()) {
      uint32_t cp;
      size_t n = Utf8Decode(rest, &cp);
      if (n == 0) {
        cp = 0xFFFD;  // an invalid byte is no separator to ssh or restic
        // Without a length of 1 the loop would never move past an invalid byte.
        n = 1;
      }
      rest.remove_prefix(n);
      // C1 controls and Unicode blanks count too: restic splits the ssh
      // command at every white-space character, not only at ASCII ones.
      if (cp <= 32 || (cp >= 127 && cp <= 0x9F) || base::IsSpaceRune(cp)) {
        return Unexpected(Error("ungültiges Zeichen in SFTP-Benutzer/Host (Leer-/Steuerzeichen)"));
      }
      // restic also cuts words at quotes and backslashes and removes them,
      // which would let a name smuggle extra ssh options.
      if (cp == '"' || cp == '\'' || cp == '\\') {
        return Unexpected(Error("ungültiges Zeichen in SFTP-Benutzer/Host (Anführungszeichen/Backslash)"));
      }
    }
  }
  // The user begins the word "user@host" on the ssh command line, so a user "-v" would give
  // "-v@host", which ssh reads as options.
  if (h.front() == '-' || (!u.empty() && u.front() == '-')) {
    return Unexpected(Error("SFTP-Benutzer/Host darf nicht mit '-' beginnen"));
  }
  return {};
}

}  // namespace corvid::vault
