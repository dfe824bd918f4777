// Mailbox staging: the item's IMAP mailbox downloaded into a folder of its
// own, one file per message, before the file backup takes that folder.
#include "base/format.h"
#include "email/email.h"
#include "engine/dbjobs.h"

namespace corvid::engine::dbjobs {

namespace {

void put(const std::shared_ptr<Writer>& log, const std::string& text) {
  if (log) (void)log->Write(text);
}

}  // namespace

Staged stageEmailDump(JobKit& kit, const Context& ctx, const std::string& log_path, const model::ProtectedItem& item) {
  Staged out;
  if (!item.Email || item.Email->Host.empty()) {
    out.err = Error("keine E-Mail-Konfiguration");
    return out;
  }
  const model::EmailCfg& mail = *item.Email;
  std::string password = mail.Password;
  if (password.empty() && !mail.PasswordSealed.empty()) {
    auto opened = kit.openSecret(mail.PasswordSealed);
    if (!opened) {
      out.err = Errorf("E-Mail-Passwort entschlüsseln: %w", opened.error());
      return out;
    }
    password = std::move(*opened);
  }
  auto dir = StagingDir::Create(kit.workDir(), "corvid-mail-");
  if (!dir) {
    out.err = dir.error();
    return out;
  }
  out.dir = std::move(*dir);

  std::shared_ptr<Writer> log = log_path.empty() ? nullptr : kit.appendLog(log_path);
  put(log, Sprintf("=== E-Mail-Sicherung (%s@%s) — %s ===\n", mail.Username, mail.Host,
                   kit.now().Local().Format("%Y-%m-%d %H:%M:%S")));
  auto res = email::Backup(ctx, out.dir.path(), log.get(), email::FromModel(mail, std::move(password)));
  if (!res) {
    out.err = res.error();
    return out;
  }
  put(log, "Postfach heruntergeladen — wird jetzt gesichert.\n");
  return out;
}

// The probes run without the caller's context: a login and a listing are
// bounded by the mailbox module's own connection and reply time limits.
Result<void> testMailbox(const model::EmailCfg& cfg) {
  return email::Test(Context::Background(), email::FromModel(cfg, cfg.Password));
}

Result<std::vector<model::FolderInfo>> listMailFolders(const model::EmailCfg& cfg) {
  return email::ListFolders(Context::Background(), email::FromModel(cfg, cfg.Password));
}

}  // namespace corvid::engine::dbjobs
