// Jobs, restores, probes, settings and the pass-throughs to the engine.
#include <chrono>

#include "api/service.h"
#include "api/textcheck.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "database/config.h"
#include "database/database.h"
#include "email/email.h"
#include "pve/pve.h"
#include "sys/files.h"

namespace corvid::api {
namespace {

// Wraps ErrNotSupported, so a caller can test for that error while the text names the operation.
Error NotSupported(std::string_view op) { return Errorf("%s: %w", op, ErrNotSupported); }

// T cannot be deduced from the argument, so each caller names its own result type, as in
// Refused<void>("ClearHistory").
template <class T>
Result<T> Refused(std::string_view op) {
  return Unexpected(NotSupported(op));
}

// Folds two cases into an empty string: nothing sealed, and a sealed value that cannot be opened.
// The caller cannot tell them apart and gets no error.
std::string OpenedOrEmpty(const secrets::Store& sec, const Bytes& sealed) {
  if (sealed.empty()) return {};
  auto clear = sec.Open(sealed);
  return clear ? *clear : std::string();
}

// A mail account that connects without TLS ("none" or "plain").
bool WithoutTls(const model::EmailCfg& m) { return email::FromModel(m, "").security() == "none"; }

// The values a kept mail password is bound to in sealSettings. Lower-casing Security means a
// change of case alone does not ask for the password again.
auto MailAddress(const model::EmailSettings& m) {
  return std::make_tuple(m.Host, m.Port, m.Username, base::ToLowerAscii(m.Security));
}

// Deadline of the context a PVE job runs under, counted from the start of its task and not from
// the request.
constexpr auto kPVELimit = std::chrono::hours(6);

}  // namespace

// --- backups and restores ---

Result<void> Service::StartBackup(const Uuid& item_id) {
  // Looks the item up first, so an unknown id is reported to the caller and nothing is submitted.
  CORVID_TRY(cfg_.ItemByID(item_id));
  CORVID_TRY(eng_.SubmitBackup(item_id));
  return {};
}

// Writes a restore that was refused before it started into the history, so it shows up there like
// one that failed while running. Start and end are the same moment because no work was done.
void Service::recordRestoreFailure(const engine::RestoreRequest& req, const std::string& text) {
  model::JobRecord rec;
  rec.ID = Uuid::NewRandom().String();
  rec.ItemID = req.ItemID.String();
  rec.VaultID = req.VaultID.String();
  rec.Type = "restore";
  rec.Status = "error";
  rec.Error = text;
  rec.StartedAt = Time::Now();
  rec.FinishedAt = rec.StartedAt;
  // The record goes in first and is then finished, the same two steps a PVE job takes. If the
  // insert fails there is no record to finish or announce, so the function stops; if only
  // finishing fails, the job is still announced.
  if (auto r = hist_.Insert(rec); !r) {
    base::LogError("Restore-Vorabprüfung: Job-Eintrag anlegen fehlgeschlagen", {{"err", r.error()}});
    return;
  }
  if (auto r = hist_.Finish(rec); !r) {
    base::LogError("Restore-Vorabprüfung: Job abschließen fehlgeschlagen", {{"err", r.error()}});
  }
  eng_.NotifyJob(rec);
}

Result<void> Service::StartRestore(const engine::RestoreRequest& request) {
  CORVID_TRY(json::RefuseNulIn(request));
  engine::RestoreRequest req = request;
  // A request without a vault uses the one of its item. This comes before the checks below, which
  // need the vault id. An unknown item returns straight to the caller and leaves no history entry.
  if (req.VaultID.IsNil()) {
    CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(req.ItemID));
    req.VaultID = item.VaultID;
  }
  // The checks sit in a lambda called on the spot, so that an early return from CORVID_TRY leaves
  // only the lambda and the failure can still be recorded below.
  auto pre = [&]() -> Result<void> {
    CORVID_TRY(cfg_.VaultByID(req.VaultID));
    // A restore to the original place has no target to judge, so Target is ignored. Otherwise a
    // target of blanks is refused before SafeRestoreTarget sees it.
    if (!req.ToOriginal) {
      if (base::TrimSpace(req.Target).empty()) return Unexpected(Error("kein Zielordner angegeben"));
      CORVID_TRY(engine::SafeRestoreTarget(req.Target));
    }
    return {};
  }();
  if (!pre) {
    recordRestoreFailure(req, pre.error().message());
    return pre;
  }
  // The task copies req because the caller's request may be gone when it runs, and it takes a
  // background context so that it outlives the call. Success from here means the restore was
  // started, not that it worked.
  tasks_.Go([this, req] { (void)eng_.Restore(Context::Background(), req); });
  return {};
}

Result<std::string> Service::startPVEJob(const std::string& what,
                                         std::function<Result<void>(const Context&, Writer*)> run) {
  // Refused before a record exists, so a call on another machine leaves nothing in the history.
  // The same holds for a log path that cannot be had.
  if (!pve::IsHost()) return Unexpected(Error("dieser Client läuft nicht auf einem Proxmox-Host"));
  model::JobRecord rec;
  rec.ID = Uuid::NewRandom().String();
  rec.Type = "pve";
  rec.Status = "running";
  rec.StartedAt = Time::Now();
  CORVID_ASSIGN_OR_RETURN(rec.LogFile, hist_.LogPath(rec.ID));
  CORVID_TRY(hist_.Insert(rec));
  // The lambda holds its own copy of rec and changes that one, hence mutable. The outer rec stays
  // whole, so its id can be returned while the job is still running.
  tasks_.Go([this, rec, what, run = std::move(run)]() mutable {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPVELimit);
    // Cancels the context when the task ends, on whichever path, so its timer does not stay behind
    // for the rest of the six hours.
    ScopedCancel guard(cancel);
    Result<void> r;
    auto log = sys::File::Create(rec.LogFile, 0666);
    if (!log) {
      // A log file that cannot be created counts as the job's failure and run is not called. The
      // code below still finishes the record, which would otherwise stay "running".
      r = Unexpected(log.error());
    } else {
      r = run(ctx, &*log);
      (void)log->Close();
    }
    rec.Status = r ? "success" : "error";
    if (!r) rec.Error = r.error().message();
    rec.FinishedAt = Time::Now();
    // When the result cannot be saved, the log notes it and the job is still announced with its
    // final status.
    if (auto f = hist_.Finish(rec); !f) base::LogWarn("persisting job result", {{"job", rec.ID}, {"err", f.error()}});
    eng_.NotifyJob(rec);
  });
  return rec.ID;
}

Result<std::string> Service::StartPVEBackup(const std::vector<int64_t>& vmids, const std::string& storage,
                                            const std::string& mode) {
  // A std::string can hold a NUL byte while C interfaces stop at it, so the text checked and the
  // text used could differ. Refusing it here, before startPVEJob, also means that no job record is
  // made.
  CORVID_TRY(RefuseNul({{"storage", storage}, {"mode", mode}}));
  // The values are captured by copy because the job runs on after this function has returned its
  // id.
  return startPVEJob("backup", [vmids, storage, mode](const Context& ctx, Writer* log) {
    pve::BackupRequest req;
    req.VMIDs = vmids;
    req.Storage = storage;
    req.Mode = mode;
    return pve::Backup(ctx, req, log);
  });
}

Result<std::string> Service::StartPVERestore(const std::string& volid, int64_t vmid, const std::string& storage) {
  // The names given here appear in the error, so they follow the request's fields: the parameter
  // storage is reported as "targetStorage".
  CORVID_TRY(RefuseNul({{"volid", volid}, {"targetStorage", storage}}));
  return startPVEJob("restore", [volid, vmid, storage](const Context& ctx, Writer* log) {
    return pve::Restore(ctx, volid, vmid, storage, log);
  });
}

// --- probes with the stored-password fallback ---

// A probe of an item being set up, or a mail restore into a server, comes
// without a password when the form keeps the stored one (replies never show
// it): the stored password of the same account stands in, the account named
// by engine, host and user (mail: host and user), so a request on another
// port still logs in. So does one in another connection mode, except that a
// mail password stored for a connection with TLS never stands in for one
// without: the request then goes on without it rather than send it in
// clear. The first item in configuration order that names the account
// decides; when its password cannot be opened, the request goes on without
// one.
model::DatabaseCfg Service::resolveDBPassword(const model::DatabaseCfg& db) {
  model::DatabaseCfg with = db;
  // A password in the request wins, even when another one is stored for the account.
  if (!db.Password.empty()) return with;
  for (const auto& it : cfg_.Get().Items) {
    // Items without a sealed password do not count as a match, so a later item of the same account
    // can still supply one.
    if (!it.Database || it.Database->PasswordSealed.empty()) continue;
    const model::DatabaseCfg& d = *it.Database;
    if (d.Engine == db.Engine && d.Host == db.Host && d.Username == db.Username) {
      // Returns even if opening gave an empty string; the search does not move on to a second item
      // with the same account.
      with.Password = OpenedOrEmpty(*sec_, d.PasswordSealed);
      return with;
    }
  }
  return with;
}

model::EmailCfg Service::resolveEmailPassword(const model::EmailCfg& mail) {
  model::EmailCfg with = mail;
  if (!mail.Password.empty()) return with;
  for (const auto& it : cfg_.Get().Items) {
    if (!it.Email || it.Email->PasswordSealed.empty()) continue;
    const model::EmailCfg& m = *it.Email;
    // The first match decides here too. If item 1 stores the password for TLS and item 2 stores it
    // for "none", a probe without TLS stops at item 1 and goes out with no password, although item
    // 2 would have fitted.
    if (m.Host != mail.Host || m.Username != mail.Username) continue;
    // A password stored for a connection with TLS never goes out in clear.
    if (!WithoutTls(m) && WithoutTls(mail)) return with;
    with.Password = OpenedOrEmpty(*sec_, m.PasswordSealed);
    return with;
  }
  return with;
}

Result<void> Service::TestDatabase(const model::DatabaseCfg& db) {
  // Checked before the stored password is added, so the check covers only what the request
  // brought. The probes below keep the same order.
  CORVID_TRY(json::RefuseNulIn(db));
  // The filled-in copy goes to the engine only; the caller's db keeps its empty password.
  return eng_.TestDatabase(Context::Background(), resolveDBPassword(db));
}

Result<std::vector<std::string>> Service::ListDatabases(const model::DatabaseCfg& db) {
  CORVID_TRY(json::RefuseNulIn(db));
  return eng_.ListDatabases(Context::Background(), resolveDBPassword(db));
}

Result<std::vector<model::TableInfo>> Service::ListTables(const model::DatabaseCfg& db, const std::string& name) {
  // "cfg" and "db" tell the two arguments apart in the error text, since both can hold a bad
  // string.
  CORVID_TRY(json::RefuseNulIn(db, "cfg"));
  CORVID_TRY(RefuseNul({{"db", name}}));
  return eng_.ListTables(Context::Background(), name, resolveDBPassword(db));
}

Result<void> Service::TestMailbox(const model::EmailCfg& mail) {
  CORVID_TRY(json::RefuseNulIn(mail));
  return eng_.TestMailbox(Context::Background(), resolveEmailPassword(mail));
}

Result<std::vector<model::FolderInfo>> Service::ListMailFolders(const model::EmailCfg& mail) {
  CORVID_TRY(json::RefuseNulIn(mail));
  return eng_.ListMailFolders(Context::Background(), resolveEmailPassword(mail));
}

// --- settings ---

Result<void> Service::sealSettings(model::Settings& s, const model::Settings& stored, ManagementSecrets given) {
  // A window stored with bad hours (by hand, by an older build) counts as
  // always open and does not block other changes; a new one must be sound.
  if (!(s.BackupWindow == stored.BackupWindow)) CORVID_TRY(s.BackupWindow.Validate());
  // Zero and negative counts become 1 instead of being refused, so a request that leaves the field
  // out still saves.
  if (s.ParallelVaults < 1) s.ParallelVaults = 1;
  if (s.Email.OnLevel.empty()) s.Email.OnLevel = "error";
  if (s.Telegram.OnLevel.empty()) s.Telegram.OnLevel = "error";
  // Sealed values in the request are never taken.
  s.Email.PasswordSealed = stored.Email.PasswordSealed;
  // Three cases. A new password is sealed whatever the address. An empty one keeps the stored
  // password if the address is unchanged. An empty one with a changed address is refused, so the
  // stored password does not go to another server. If none is stored, the address may change
  // freely.
  if (!s.Email.Password.empty()) {
    CORVID_ASSIGN_OR_RETURN(std::string sealed, sec_->Seal(s.Email.Password));
    s.Email.PasswordSealed = Bytes(std::move(sealed));
  } else if (!s.Email.PasswordSealed.empty() && MailAddress(s.Email) != MailAddress(stored.Email)) {
    return Unexpected(
        Error("e-mail password must be entered again: the server, port, user or security changed"));
  }
  // Cleared only after sealing has read it. HasPassword is stored as false because GetSettingsOf
  // works it out again on each read.
  s.Email.Password.clear();
  s.Email.HasPassword = false;
  // The token is bound to no address, so an empty one in the request simply keeps the stored
  // token.
  s.Telegram.TokenSealed = stored.Telegram.TokenSealed;
  if (!s.Telegram.Token.empty()) {
    CORVID_ASSIGN_OR_RETURN(std::string sealed, sec_->Seal(s.Telegram.Token));
    s.Telegram.TokenSealed = Bytes(std::move(sealed));
  }
  s.Telegram.Token.clear();
  s.Telegram.HasToken = false;
  // The management credentials stay in clear in memory; the configuration
  // store seals them in the file. Replies never show them, so an empty one
  // keeps the stored one while the block still names the same server and
  // user; a block without a server (signing out) or for another server or
  // user drops what it does not bring again.
  if (given == ManagementSecrets::Masked) {
    const model::ManagementConfig& old = stored.Management;
    model::ManagementConfig& m = s.Management;
    // The test for an empty ServerURL is what makes signing out work: without it, a block with no
    // server would match a stored block with none and take over its leftover credentials.
    const bool same_link = !m.ServerURL.empty() && m.ServerURL == old.ServerURL && m.Username == old.Username;
    if (same_link) {
      // Each credential is judged alone. A request with a new Password and an empty DeviceKey
      // changes the first and keeps the second.
      if (m.Password.empty()) m.Password = old.Password;
      if (m.EnrollToken.empty()) m.EnrollToken = old.EnrollToken;
      if (m.DeviceKey.empty()) m.DeviceKey = old.DeviceKey;
    }
  }
  // Sealed forms are dropped in both modes, so one sent in a request does not reach the
  // configuration.
  s.Management.PasswordSealed.clear();
  s.Management.EnrollTokenSealed.clear();
  s.Management.DeviceKeySealed.clear();
  return {};
}

Result<void> Service::SaveSettings(const model::Settings& settings) {
  CORVID_TRY(json::RefuseNulIn(settings));
  CORVID_TRY(RequireUtf8("resticPath", settings.ResticPath));
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    // Works on a copy and assigns it last. If sealing or a check fails, the stored settings stay
    // as they were. The comparison runs against the settings inside the update, not an earlier
    // read.
    model::Settings next = settings;
    CORVID_TRY(sealSettings(next, c.Settings, ManagementSecrets::Masked));
    c.Settings = std::move(next);
    return {};
  }));
  configChanged();
  return {};
}

// Lets a caller edit the current settings in one step instead of sending a full block. The change
// sees the mail password and the Telegram token only as flags. It can set new ones, and
// sealSettings brings the stored ones back if it does not.
Result<void> Service::UpdateSettings(const std::function<Result<void>(model::Settings&)>& change) {
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    // The change sees the management credentials as stored: the link's
    // own updates (enrolment, new device key) set and clear them.
    model::Settings next = GetSettingsOf(c.Settings, *sec_);
    // GetSettingsOf has just blanked these credentials. Without putting them back, AsGiven below
    // would take the blanks at their word and erase the link.
    next.Management = ManagementOf(c.Settings);
    // Taken before the change runs, to tell old damage from new. With a bad text already stored at
    // one path, the same path afterwards passes, while a different path is refused.
    const std::optional<std::string> stored_nul = json::NulPathIn(next);
    CORVID_TRY(change(next));
    // What the change brings must hold no NUL; a damaged stored text it
    // leaves alone does not block it (signing in, a new device key).
    if (auto nul = json::NulPathIn(next); nul && nul != stored_nul) {
      return Unexpected(Errorf("%s %w", *nul, base::ErrNulByte));
    }
    // AsGiven skips the refill from the stored block, so a credential the change empties stays
    // empty.
    CORVID_TRY(sealSettings(next, c.Settings, ManagementSecrets::AsGiven));
    c.Settings = std::move(next);
    return {};
  }));
  configChanged();
  return {};
}

// Makes the form that may leave the service: secrets go, and for mail and Telegram a flag says
// whether one is stored. UpdateSettings also starts from this form.
model::Settings GetSettingsOf(const model::Settings& stored, const secrets::Store&) {
  model::Settings s = stored;
  s.Email.Password.clear();
  // The flag must be set before the next line drops the sealed value it is read from; the token
  // below follows the same order.
  s.Email.HasPassword = !s.Email.PasswordSealed.empty();
  s.Email.PasswordSealed.set_null();
  s.Telegram.Token.clear();
  s.Telegram.HasToken = !s.Telegram.TokenSealed.empty();
  s.Telegram.TokenSealed.set_null();
  // The management block has no such flags here, so its credentials just come back empty.
  // sealSettings reads an empty one in Masked mode as "keep".
  s.Management.Password.clear();
  s.Management.EnrollToken.clear();
  s.Management.DeviceKey.clear();
  s.Management.PasswordSealed.clear();
  s.Management.EnrollTokenSealed.clear();
  s.Management.DeviceKeySealed.clear();
  return s;
}

// The counterpart to GetSettingsOf: the clear credentials stay and only the sealed forms go.
model::ManagementConfig ManagementOf(const model::Settings& stored) {
  model::ManagementConfig m = stored.Management;
  m.PasswordSealed.clear();
  m.EnrollTokenSealed.clear();
  m.DeviceKeySealed.clear();
  return m;
}

model::Settings Service::GetSettings() { return GetSettingsOf(cfg_.Get().Settings, *sec_); }
// Returns the management credentials in clear, so the result must not be passed on in a reply;
// GetSettings is the masked view.
model::ManagementConfig Service::ManagementLink() { return ManagementOf(cfg_.Get().Settings); }

// --- pass-throughs ---

std::vector<model::Progress> Service::ActiveJobs() { return eng_.ActiveJobs(); }
bool Service::Busy() { return eng_.Busy(); }
// The engine's answer is passed on as it is; a job id is not looked up here first.
bool Service::CancelJob(const std::string& job_id) { return eng_.Cancel(job_id); }
Result<std::string> Service::JobLog(const std::string& job_id, int64_t limit) {
  CORVID_TRY(RefuseNul({{"jobId", job_id}}));
  return hist_.ReadLogTail(job_id, limit);
}
Result<std::string> Service::JobLogFull(const std::string& job_id, int64_t limit) {
  // Takes the same checks and limit as JobLog and differs only in the history reader it calls.
  CORVID_TRY(RefuseNul({{"jobId", job_id}}));
  return hist_.ReadFullLogTail(job_id, limit);
}
Result<std::vector<model::JobRecord>> Service::ListJobs(const history::Filter& filter) { return hist_.List(filter); }
Result<std::vector<restic::Snapshot>> Service::ListSnapshots(const Context& ctx, const Uuid& item_id) {
  return eng_.Snapshots(ctx, item_id);
}
Result<std::vector<engine::ItemSnapshot>> Service::SnapshotsForVault(const Context& ctx, const Uuid& vault_id) {
  return eng_.SnapshotsForVault(ctx, vault_id);
}
Result<void> Service::DeleteSnapshots(const Context& ctx, const Uuid& vault_id,
                                      const std::vector<std::string>& snapshot_ids, bool prune) {
  // The whole list is checked before the engine is called, so one bad id stops the request before
  // a snapshot is deleted.
  CORVID_TRY(RefuseNul("ids", snapshot_ids));
  return eng_.DeleteSnapshots(ctx, vault_id, snapshot_ids, prune);
}
Result<void> Service::RunMaintenance(const Context& ctx, const Uuid& vault_id) {
  return eng_.Maintenance(ctx, vault_id);
}
Result<void> Service::RunVerify(const Context& ctx, const Uuid& vault_id) { return eng_.Verify(ctx, vault_id); }
Result<std::vector<restic::Node>> Service::BrowseSnapshotByItem(const Context& ctx, const Uuid& item_id,
                                                                const std::string& snapshot_id,
                                                                const std::string& dir) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"dir", dir}}));
  // The engine browses by vault, so the item is looked up for its VaultID. An unknown item fails
  // here, before the engine is asked.
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  return eng_.Browse(ctx, item.VaultID, snapshot_id, dir);
}
Result<std::vector<linuximage::BlockDevice>> Service::ListBlockDevices() {
  return linuximage::List(Context::Background());
}
// Runs the backup in the call and returns its result, under the caller's context. StartBackup only
// submits it.
engine::JobResult Service::RunBackup(const Context& ctx, const Uuid& item_id) { return eng_.Backup(ctx, item_id); }
// Goes straight to the engine. Unlike StartRestore, it does not fill in a missing vault, check the
// target or record a refusal, so the request must be complete.
engine::JobResult Service::Restore(const Context& ctx, const engine::RestoreRequest& req) {
  return eng_.Restore(ctx, req);
}
Result<std::vector<restic::Node>> Service::BrowseSnapshot(const Context& ctx, const Uuid& vault_id,
                                                          const std::string& snapshot_id, const std::string& dir) {
  // Same checks as BrowseSnapshotByItem, for a caller that already knows the vault.
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"dir", dir}}));
  return eng_.Browse(ctx, vault_id, snapshot_id, dir);
}

// Declared operations that are plain engine calls.
Result<std::string> Service::RestoreDatabase(const Uuid& item_id, const std::string& snapshot_id,
                                             const std::optional<model::DatabaseCfg>& target, const TableMap& tables) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}}));
  // The target is optional and is checked only when given. It goes to the engine as it came: no
  // stored password is filled in here, unlike in the probes.
  if (target) CORVID_TRY(json::RefuseNulIn(*target, "target"));
  CORVID_TRY(json::RefuseNulIn(tables, "tables"));
  return eng_.RestoreDatabase(Context::Background(), item_id, snapshot_id, target, tables);
}
std::vector<engine::QueuedJob> Service::QueuedJobs() { return eng_.QueuedJobs(); }
bool Service::MoveQueued(const std::string& job_id, bool to_front) { return eng_.MoveQueued(job_id, to_front); }
void Service::RefreshVaultUsage(const Context& ctx, Clock::duration max_age) { eng_.RefreshVaultUsage(ctx, max_age); }
Result<std::optional<engine::VaultStatsResult>> Service::VaultStats(const Context& ctx, const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(engine::VaultStatsResult r, eng_.VaultStats(ctx, vault_id));
  // A successful result holds a value in each case; failure travels as an error and not as an
  // empty optional.
  return std::optional<engine::VaultStatsResult>(std::move(r));
}
bool Service::HyperVAvailable() { return false; }  // a Windows facility
Result<std::string> Service::RestoreLinuxImage(const Uuid& item_id, const std::string& snapshot_id,
                                               const std::string& target, bool to_device) {
  // The target is checked the same way whether it names a file or a device; to_device is passed on
  // for the engine to act on.
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"target", target}}));
  return eng_.RestoreLinuxImage(Context::Background(), item_id, snapshot_id, target, to_device);
}

// Restores that run as jobs of their own and mailbox sessions: plain engine
// calls (background contexts: the jobs outlive the request).
Result<std::string> Service::RestoreExchange(const Uuid& item_id, const std::string& snapshot_id,
                                             const std::string& target) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"target", target}}));
  return eng_.RestoreExchange(Context::Background(), item_id, snapshot_id, target);
}
Result<std::string> Service::RestoreHyperV(const Uuid& item_id, const std::string& snapshot_id,
                                           const std::string& target) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"target", target}}));
  return eng_.RestoreHyperV(Context::Background(), item_id, snapshot_id, target);
}
Result<std::string> Service::RestorePVEFromVault(const Uuid& item_id, const std::string& snapshot_id, int64_t vmid,
                                                 const std::string& storage) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}, {"targetStorage", storage}}));
  return eng_.RestorePVEFromVault(Context::Background(), item_id, snapshot_id, vmid, storage);
}
// Opens a session whose id the caller hands to ExtractMailboxMessages or RestoreMailboxToServer,
// and at the end to CloseMailboxSnapshot.
Result<MailSession> Service::OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id,
                                                 const std::string& snapshot_id) {
  CORVID_TRY(RefuseNul({{"snapshotId", snapshot_id}}));
  CORVID_ASSIGN_OR_RETURN(engine::OpenedMailbox opened, eng_.OpenMailboxSnapshot(ctx, item_id, snapshot_id));
  return MailSession{.id = std::move(opened.SessionID), .folders = std::move(opened.Folders)};
}
Result<int64_t> Service::ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths,
                                                const std::string& target) {
  CORVID_TRY(RefuseNul({{"sessionId", session_id}, {"target", target}}));
  // Each path is checked before the first message is extracted, so a bad one does not leave half
  // the work done.
  CORVID_TRY(RefuseNul("paths", paths));
  return eng_.ExtractMailboxMessages(session_id, paths, target);
}
// Reports success in each case; the caller does not learn whether the session was still open.
Result<void> Service::CloseMailboxSnapshot(const std::string& session_id) {
  eng_.CloseMailboxSnapshot(session_id);
  return {};
}
Result<int64_t> Service::RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths,
                                                const model::EmailCfg& target) {
  CORVID_TRY(RefuseNul({{"sessionId", session_id}}));
  CORVID_TRY(RefuseNul("paths", paths));
  CORVID_TRY(json::RefuseNulIn(target, "target"));
  // An empty target password is filled from a stored item with the same host and user, under the
  // TLS rule of resolveEmailPassword.
  return eng_.RestoreMailboxToServer(session_id, paths, resolveEmailPassword(target));
}

// Declared operations without behaviour in this build.
Result<std::vector<restic::Node>> Service::BrowseImageSession(const std::string&, const std::string&,
                                                              const std::string&) {
  return Refused<std::vector<restic::Node>>("BrowseImageSession");
}
// Fails without touching the history, as the other refusals here leave their data alone. Callers
// should expect ErrNotSupported.
Result<void> Service::ClearHistory() { return Refused<void>("ClearHistory"); }
Result<void> Service::CloseImageSession(const std::string&) { return Refused<void>("CloseImageSession"); }
Result<std::vector<model::DumpDatabase>> Service::DatabaseDumpTree(const Uuid&, const std::string&) {
  return Refused<std::vector<model::DumpDatabase>>("DatabaseDumpTree");
}
Result<void> Service::DeleteSnapshot(const Context&, const Uuid&, const std::string&) {
  return Refused<void>("DeleteSnapshot");
}
Result<std::string> Service::DownloadDatabaseDump(const Uuid&, const std::string&, const TableMap&,
                                                  const std::string&) {
  return Refused<std::string>("DownloadDatabaseDump");
}
Result<void> Service::ExtractImageFiles(const Context&, const std::string&, const std::string&,
                                        const std::vector<std::string>&, const std::string&, bool,
                                        const std::string&) {
  return Refused<void>("ExtractImageFiles");
}
// Returns an error and not an empty list, so "not supported" cannot be mistaken for "no machines
// found".
Result<std::vector<hyperv::VM>> Service::ListHyperVVMs() { return Refused<std::vector<hyperv::VM>>("ListHyperVVMs"); }
Result<ImageSession> Service::OpenImageSession(const Context&, const Uuid&, const std::string&) {
  return Refused<ImageSession>("OpenImageSession");
}
Result<void> Service::RepairVault(const Context&, const Uuid&) { return Refused<void>("RepairVault"); }
Result<void> Service::RestoreFilesZip(const Context&, const Uuid&, const std::string&, const std::vector<std::string>&,
                                      const std::string&) {
  return Refused<void>("RestoreFilesZip");
}
Result<std::string> Service::RestoreImageAsVHD(const Context&, const Uuid&, const std::string&, const std::string&) {
  return Refused<std::string>("RestoreImageAsVHD");
}
Result<RetentionPreviewResult> Service::RetentionPreview(const Context&, const Uuid&, const model::Retention&) {
  return Refused<RetentionPreviewResult>("RetentionPreview");
}
Result<std::vector<restic::Node>> Service::SearchSnapshotByItem(const Context&, const Uuid&, const std::string&,
                                                                const std::string&) {
  return Refused<std::vector<restic::Node>>("SearchSnapshotByItem");
}
// No message is sent and the given settings are not looked at; the error does not mean that they
// are wrong.
Result<void> Service::SendTestEmail(const model::EmailSettings&) { return Refused<void>("SendTestEmail"); }
Result<void> Service::SendTestTelegram(const model::TelegramSettings&) { return Refused<void>("SendTestTelegram"); }
Result<void> Service::SetVaultRetention(const Uuid&, const model::Retention&) {
  return Refused<void>("SetVaultRetention");
}
// Refused before the vault id is looked at, so an unknown vault gives the same error as an
// existing one.
Result<void> Service::WipeVault(const Context&, const Uuid&) { return Refused<void>("WipeVault"); }

}  // namespace corvid::api
