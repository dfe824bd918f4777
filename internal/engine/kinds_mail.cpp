// The engine's mailbox browse sessions and mail restores (mailjobs.h): the
// session map, the restore job rows and the vault access they need.
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/mailjobs.h"

namespace corvid::engine {

using base::LogError;

// Lets a mailbox backup be browsed and restored from a local copy. Opening fills a session folder
// from the vault, parses it and registers the session in mailSessions_, guarded by mailMu_, under
// a random ID. Extraction and upload find the session by that ID and hold a shared pointer to it
// while they work. Both run within the caller's call: they start a history row, copy the messages
// and end the row through the completion that startMailRestoreJob gave them.
Result<OpenedMailbox> Engine::OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id,
                                                  const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  if (item.Kind() != "email") return Unexpected(Error("das ist keine E-Mail-Sicherung"));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));

  // From here on the folder goes again on every failure, with the session.
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<mailjobs::MailSession> session,
                          mailjobs::MailSession::Create(workDir(), item.ID, now()));
  std::vector<std::string> left_out;
  if (vault.Type == "pbs") {
    EngineKit kit(*this);
    CORVID_ASSIGN_OR_RETURN(left_out, mailjobs::fillFromPBS(kit, ctx, vault, item, snapshot_id, session->dir()));
  } else {
    CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
    CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
    auto filled = mailjobs::fillFromRestic(ctx, restic.client, repo.repo, item, snapshot_id, session->dir());
    // Released before the result is looked at, so a failed fill and a good one leave the vault the
    // same way.
    repo.disconnect.release();
    if (!filled) return Unexpected(filled.error());
    left_out = std::move(*filled);
  }
  const int64_t skipped = static_cast<int64_t>(left_out.size());
  // The session keeps the list because extraction and upload pass it on later; the caller of this
  // method sees only the count.
  session->setLeftOut(left_out);
  if (skipped > 0) {
    base::LogWarn("mail browse: links and special files of the snapshot left out",
                  {{"item", item.ID.String()}, {"snapshot", snapshot_id}, {"count", skipped}});
  }

  OpenedMailbox out;
  out.Folders = mailjobs::parseMailbox(session->dir());
  out.SkippedLinks = skipped;
  out.SessionID = Uuid::NewRandom().String();
  std::shared_ptr<mailjobs::MailSession> shared(std::move(session));
  {
    // Locked for the insertion alone: the slow fill and the parsing are done by now.
    std::lock_guard<std::mutex> lock(mailMu_);
    mailSessions_[out.SessionID] = std::move(shared);
  }
  return out;
}

void Engine::CloseMailboxSnapshot(const std::string& session_id) {
  std::shared_ptr<mailjobs::MailSession> gone;
  {
    std::lock_guard<std::mutex> lock(mailMu_);
    auto it = mailSessions_.find(session_id);
    if (it == mailSessions_.end()) return;
    gone = std::move(it->second);
    mailSessions_.erase(it);
  }
  // The folder goes outside the lock, once no extraction uses it any more.
  gone.reset();
}

size_t Engine::MailSessionCount() const {
  std::lock_guard<std::mutex> lock(mailMu_);
  return mailSessions_.size();
}

// Gives null for an unknown or closed ID. The returned pointer keeps the session alive even if it
// is closed meanwhile.
std::shared_ptr<mailjobs::MailSession> Engine::mailSession(const std::string& session_id) const {
  std::lock_guard<std::mutex> lock(mailMu_);
  auto it = mailSessions_.find(session_id);
  return it == mailSessions_.end() ? nullptr : it->second;
}

void Engine::closeMailSessions() {
  std::map<std::string, std::shared_ptr<mailjobs::MailSession>> all;
  {
    std::lock_guard<std::mutex> lock(mailMu_);
    // The swap empties the map under the lock, and the sessions are let go after it.
    all.swap(mailSessions_);
  }
  all.clear();
}

// Records a running restore and returns its log with the function that ends it. That function
// shares rec and log, so both outlive this call. The caller must run it on success and on failure,
// or the row stays at running.
std::pair<std::shared_ptr<jobLog>, Engine::MailCompletion> Engine::startMailRestoreJob(const Uuid& item_id) {
  auto rec = std::make_shared<model::JobRecord>();
  rec->ID = Uuid::NewRandom().String();
  rec->ItemID = item_id.String();
  // An item deleted since the session was opened only leaves the vault ID empty.
  if (auto item = cfg_.ItemByID(item_id)) rec->VaultID = item->VaultID.String();
  rec->Type = "restore";
  rec->Status = "running";
  rec->StartedAt = now();
  if (auto p = hist_.LogPath(rec->ID)) rec->LogFile = *p;
  if (auto r = hist_.Insert(*rec); !r) LogError("mail-restore: history insert", {{"job", rec->ID}, {"err", r.error()}});
  auto log = std::make_shared<jobLog>(openJobLog(rec->LogFile));
  log->section("Postfach-Wiederherstellung gestartet");
  return {log, [this, rec, log](int64_t count, const std::optional<Error>& err) {
    rec->FilesNew = count;
    if (err) {
      log->line("FEHLER: %v", *err);
    } else {
      log->line("%d Nachricht(en) wiederhergestellt", count);
    }
    // Closed before the row becomes final, so whoever reacts to the final status finds the log
    // complete. Lines written later are dropped.
    log->close();
    finishJob(*rec, err ? "error" : "success", err ? err->message() : "", true, "mail-restore: history finish");
  }};
}

Result<int64_t> Engine::ExtractMailboxMessages(const std::string& session_id, const std::vector<std::string>& paths,
                                               const std::string& target) {
  std::shared_ptr<mailjobs::MailSession> session = mailSession(session_id);
  if (!session) return Unexpected(Error(std::string(mailjobs::kSessionExpiredText)));
  const std::string dest(base::TrimSpace(target));
  if (dest.empty()) return Unexpected(Error("kein Zielordner angegeben"));
  // Checked before the job starts, so a refused target makes no history row.
  CORVID_TRY(SafeRestoreTarget(dest));

  auto [log, complete] = startMailRestoreJob(session->itemID());
  mailjobs::MailCopyResult res = mailjobs::extractMessages(session->dir(), paths, dest, *log, session->leftOut());
  // Comes before the error check, because a failed copy must end its row too; res.done then counts
  // what was copied up to the failure.
  complete(res.done, res.err);
  if (res.err) return Unexpected(*res.err);
  return res.done;
}

Result<int64_t> Engine::RestoreMailboxToServer(const std::string& session_id, const std::vector<std::string>& paths,
                                               const model::EmailCfg& target) {
  std::shared_ptr<mailjobs::MailSession> session = mailSession(session_id);
  if (!session) return Unexpected(Error(std::string(mailjobs::kSessionExpiredText)));
  if (paths.empty()) return Unexpected(Error("keine Nachrichten ausgewählt"));

  std::optional<model::ProtectedItem> item;
  // A deleted item is tolerated only if the target names a host; with a blank host there is no
  // account to fall back on.
  if (auto found = cfg_.ItemByID(session->itemID())) {
    item = std::move(*found);
  } else if (base::TrimSpace(target.Host).empty()) {
    return Unexpected(found.error());
  }
  // Handed over as a function, so the sealed password is opened only when uploadAccount asks for
  // it.
  auto stored_password = [&]() -> Result<std::string> {
    const model::EmailCfg& m = *item->Email;
    // A plain password wins. If both forms are empty, the empty string is returned and not an
    // error.
    if (!m.Password.empty() || m.PasswordSealed.empty()) return m.Password;
    auto opened = sec_->Open(m.PasswordSealed);
    if (!opened) return Unexpected(Errorf("E-Mail-Passwort entsiegeln: %w", opened.error()));
    return std::string(opened->begin(), opened->end());
  };
  CORVID_ASSIGN_OR_RETURN(email::Config account, mailjobs::uploadAccount(item, target, stored_password));

  auto [log, complete] = startMailRestoreJob(session->itemID());
  mailjobs::MailCopyResult res = mailjobs::uploadMessages(session->dir(), paths, account, *log, session->leftOut());
  complete(res.done, res.err);
  if (res.err) return Unexpected(*res.err);
  return res.done;
}

}  // namespace corvid::engine
