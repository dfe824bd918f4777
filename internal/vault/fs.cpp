// Vaults on a file system: a local directory, or the mount point of an SMB
// share or NFS export that the administrator mounted.
#include <sys/stat.h>

#include <cerrno>

#include "sys/files.h"
#include "base/format.h"
#include "vault/connectors.h"

namespace corvid::vault {

Result<std::string> localConnector::Connect(const Context&) {
  const std::string& path = vault_.Local->Path;
  CORVID_TRY(probeWritable(path));
  std::string dir = repoDir(path, vault_);
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  return dir;
}

Result<void> localConnector::Ping(const Context&) { return probeWritable(vault_.Local->Path); }

smbConnector::smbConnector(model::Vault v)
    : mountConnector(v, v.SMB->DevMountPath, v.SMB->Subdir, "share not mounted at %s: %w") {}

nfsConnector::nfsConnector(model::Vault v)
    : mountConnector(v, v.NFS->DevMountPath, v.NFS->Subdir, "export not mounted at %s: %w") {}

Result<std::string> mountConnector::base() const {
  std::string mount = sys::CleanPath(mount_);
  std::string joined = sys::JoinPath(mount_, subdir_);
  // The repository belongs on the share: a subfolder such as "../.." would
  // put it (and the folders made for it) somewhere on the local disk.
  bool inside = joined == mount || mount == "/" || joined.compare(0, mount.size() + 1, mount + "/") == 0;
  if (!inside) return Unexpected(outside());
  return joined;
}

Error mountConnector::outside() const {
  return Errorf("vault %s: Unterordner %q liegt außerhalb von %s", vault_.Name, subdir_, mount_);
}

// A symbolic link inside the share ("link -> /tmp") passes the text check of
// base() but leads elsewhere: check where the kernel would really go, before
// anything is created and again for what was created.
Result<void> mountConnector::checkResolved(const std::string& path) const {
  if (!sys::IsWithin(sys::ResolveExistingPrefix(mount_), sys::ResolveExistingPrefix(path))) {
    return Unexpected(outside());
  }
  return {};
}

Result<std::string> mountConnector::Connect(const Context&) {
  CORVID_ASSIGN_OR_RETURN(std::string dir, base());
  struct stat st {};
  if (::stat(mount_.c_str(), &st) != 0) {
    return Unexpected(Errorf(notMounted_, mount_, SysError("stat", mount_, errno)));
  }
  std::string repo = repoDir(dir, vault_);
  CORVID_TRY(checkResolved(repo));
  CORVID_TRY(sys::MkdirAll(repo, 0700));
  CORVID_TRY(checkResolved(repo));
  return repo;
}

Result<void> mountConnector::Ping(const Context&) {
  CORVID_ASSIGN_OR_RETURN(std::string dir, base());
  CORVID_TRY(checkResolved(dir));
  CORVID_TRY(sys::MkdirAll(dir, 0700));
  CORVID_TRY(checkResolved(dir));
  return probeWritable(dir);
}

}  // namespace corvid::vault
