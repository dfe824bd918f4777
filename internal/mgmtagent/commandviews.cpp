/*
 * Flattens a vault's settings into one record for the management server and gathers the agent's
 * diagnostics through the API. The diagnostics test the vaults one after another, then count
 * items, then read failed jobs from the history. A failing vault or an unreadable history does not
 * stop the rest of the answer.
 */
#include "mgmtagent/commandviews.h"

#include <chrono>

namespace corvid::mgmtagent {

VaultView ViewOf(const model::Vault& v) {
  VaultView out;
  out.ID = v.ID.String();
  out.Name = v.Name;
  out.Type = v.Type;
  // The storage blocks are optional, so each is checked before it is read. An absent one leaves
  // its fields at their empty defaults.
  if (v.Local) out.LocalPath = v.Local->Path;
  if (v.SMB) {
    out.SMBHost = v.SMB->Host;
    out.SMBShare = v.SMB->Share;
    out.SMBSubdir = v.SMB->Subdir;
    out.SMBDomain = v.SMB->Domain;
    out.SMBUsername = v.SMB->Username;
  }
  if (v.NFS) {
    out.NFSHost = v.NFS->Host;
    out.NFSExport = v.NFS->Export;
    out.NFSSubdir = v.NFS->Subdir;
  }
  if (v.PBS) {
    out.PBSHost = v.PBS->Host;
    out.PBSPort = v.PBS->Port;
    out.PBSDatastore = v.PBS->Datastore;
    out.PBSNamespace = v.PBS->Namespace;
    out.PBSAuthID = v.PBS->AuthID;
  }
  if (v.S3) {
    out.S3Endpoint = v.S3->Endpoint;
    out.S3Bucket = v.S3->Bucket;
    out.S3Prefix = v.S3->Prefix;
    out.S3Region = v.S3->Region;
    out.S3AccessKey = v.S3->AccessKeyID;
    out.S3UseHTTP = v.S3->UseHTTP;
  }
  if (v.Azure) {
    out.AzContainer = v.Azure->Container;
    out.AzPrefix = v.Azure->Prefix;
    out.AzAccountName = v.Azure->AccountName;
    out.AzEndpointSuffix = v.Azure->EndpointSuffix;
  }
  if (v.GCS) {
    out.GcsBucket = v.GCS->Bucket;
    out.GcsPrefix = v.GCS->Prefix;
    out.GcsProjectID = v.GCS->ProjectID;
  }
  if (v.SFTP) {
    out.SftpHost = v.SFTP->Host;
    out.SftpPort = v.SFTP->Port;
    out.SftpUser = v.SFTP->User;
    out.SftpPath = v.SFTP->Path;
    out.SftpHostKey = v.SFTP->HostKey;
  }
  out.Retention = v.Retention;
  out.AppendOnly = v.AppendOnly;
  return out;
}

Diagnostics RunDiagnostics(api::API& api, const Context& ctx) {
  Diagnostics d;
  for (const model::Vault& v : api.ListVaults()) {
    DiagnosticsVault e{.Name = v.Name, .Type = v.Type, .OK = true, .Error = ""};
    // Each vault gets its own deadline, so a hanging one cannot use up the next one's time. With
    // three vaults that all run out of time, the loop takes about 60 seconds.
    auto cc = WithTimeout(ctx, std::chrono::seconds(20));
    if (auto r = api.TestExistingVault(cc.ctx, v.ID); !r) {
      e.OK = false;
      e.Error = r.error().message();
    }
    cc.cancel();
    d.Vaults.push_back(std::move(e));
  }
  for (const model::ProtectedItem& it : api.ListItems()) {
    ++d.ItemCount;
    if (it.Enabled) ++d.EnabledItems;
  }
  history::Filter f;
  f.Status = "error";
  f.Limit = 5;
  // If the history cannot be read, RecentErrors stays empty and the vault results and counts are
  // still returned.
  if (auto jobs = api.ListJobs(f)) {
    for (const model::JobRecord& j : *jobs) {
      d.RecentErrors.push_back({.Type = j.Type, .Error = j.Error, .At = j.StartedAt.FormatRFC3339()});
    }
  }
  return d;
}

}  // namespace corvid::mgmtagent
