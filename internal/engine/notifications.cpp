// The notification decision after a job: which channels the settings ask
// for at the job's status, and the sending, each channel in a task of its
// own. A job's outcome never depends on a notification.
#include "base/log.h"
#include "engine/engine.h"
#include "notify/message.h"

namespace corvid::engine {

namespace {

// "all": success, warning, error; "warning": warning, error; anything else
// (also empty): error. Cancelled, queued and running never notify.
bool levelPasses(const std::string& level, const std::string& status) {
  if (status != "success" && status != "warning" && status != "error") return false;
  if (level == "all") return true;
  if (level == "warning") return status != "success";
  return status == "error";
}

// An unopenable secret leads to a send attempt without it.
std::string openOrEmpty(const secrets::Store& sec, const std::string& sealed) {
  if (sealed.empty()) return "";
  auto clear = sec.Open(sealed);
  return clear ? *clear : std::string();
}

}  // namespace

void Engine::maybeNotify(const model::JobRecord& job) {
  const model::JobRecord rec = job;
  const model::Config cfg = cfg_.Get();
  const model::EmailSettings& mail = cfg.Settings.Email;
  const model::TelegramSettings& tg = cfg.Settings.Telegram;
  const bool want_mail = mail.Enabled && levelPasses(mail.OnLevel, rec.Status);
  const bool want_tg = tg.Enabled && levelPasses(tg.OnLevel, rec.Status);
  if (!want_mail && !want_tg) return;

  std::string item_name = rec.ItemID;
  for (const auto& i : cfg.Items) {
    if (i.ID.String() == rec.ItemID) {
      item_name = i.Name;
      break;
    }
  }
  std::string vault_name = rec.VaultID;
  for (const auto& v : cfg.Vaults) {
    if (v.ID.String() == rec.VaultID) {
      vault_name = v.Name;
      break;
    }
  }

  if (want_mail) {
    notify::Mail m;
    m.Host = mail.Host;
    m.Port = static_cast<int>(mail.Port);
    m.Security = mail.Security;
    m.Username = mail.Username;
    m.Password = openOrEmpty(*sec_, mail.PasswordSealed);
    m.From = mail.From;
    m.To = mail.To;
    notify::MailText text = notify::JobMessage(item_name, vault_name, rec);
    notifyTasks_.Go([this, send = opts_.send_mail, m = std::move(m), text = std::move(text), id = rec.ID] {
      if (auto r = send(notify_.ctx, m, text.subject, text.body); !r) notificationFailed("e-mail", id, r.error());
    });
  }
  if (want_tg) {
    notify::Telegram t;
    t.Token = openOrEmpty(*sec_, tg.TokenSealed);
    t.ChatID = tg.ChatID;
    std::string text = notify::JobTelegram(item_name, vault_name, rec);
    notifyTasks_.Go([this, send = opts_.send_telegram, t = std::move(t), text = std::move(text), id = rec.ID] {
      if (auto r = send(notify_.ctx, t, text); !r) notificationFailed("telegram", id, r.error());
    });
  }
}

void Engine::notificationFailed(std::string_view channel, const std::string& job_id, const Error& err) {
  if (notify_.ctx.Done()) {
    ++notificationsGivenUp_;
    base::LogWarn(Sprintf("job notification %s given up", channel), {{"job", job_id}, {"err", err}});
    return;
  }
  base::LogWarn(Sprintf("job notification %s failed", channel), {{"job", job_id}, {"err", err}});
}

void Engine::GiveUpNotifications() { notify_.cancel(); }

void Engine::EndNotifications(Clock::time_point deadline) {
  if (notifyTasks_.WaitUntil(deadline)) return;
  GiveUpNotifications();
  notifyTasks_.Wait();
}

}  // namespace corvid::engine
