// Repository access for jobs: the restic client with the job's logs, the
// connected repository of a vault, retries of passing failures, stale locks,
// repository creation and the low-space note.
#include <dirent.h>

#include <chrono>
#include <string_view>

#include "base/log.h"
#include "engine/engine.h"
#include "vault/vault.h"

namespace corvid::engine {

using base::LogInfo;
using base::LogWarn;

namespace {

constexpr uint64_t kGiB = 1073741824;

// True for a local repository whose lock folder holds no lock: restic unlock
// would only pay for a key derivation there. Anything else (remote
// locations, unreadable folders) counts as possibly locked.
bool certainlyUnlocked(const std::string& location) {
  DIR* d = ::opendir((location + "/locks").c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

// The client writes into these; after release they drop what comes, so a
// client used too long can never write into a closed file.
struct ResticAccess::Logs {
  class Gate final : public Writer {
   public:
    Result<void> Write(std::string_view data) override {
      std::lock_guard<std::mutex> lock(mu_);
      if (!file_) return {};
      return file_->Write(data);
    }
    void open(std::shared_ptr<LogFile> f) {
      std::lock_guard<std::mutex> lock(mu_);
      file_ = std::move(f);
    }
    void close() {
      std::shared_ptr<LogFile> f;
      {
        std::lock_guard<std::mutex> lock(mu_);
        f = std::move(file_);
      }
      if (f) (void)f->Flush();
    }

   private:
    std::mutex mu_;
    std::shared_ptr<LogFile> file_;
  };
  Gate summary;
  Gate full;
  bool has_summary = false;
};

Writer* ResticAccess::summary() const {
  return logs_ && logs_->has_summary ? &logs_->summary : nullptr;
}

Result<ResticAccess> Engine::client(const std::string& log_path) {
  const model::Settings s = cfg_.Get().Settings;
  CORVID_ASSIGN_OR_RETURN(restic::Client c, restic::NewClient(s.ResticPath, cache_));
  c.RateLimitKB = s.RateLimitKB;
  // Outside the backup window a daytime limit spares the line; a job keeps
  // the limit it started with.
  if (s.BackupWindow.Enabled && s.DaytimeRateLimitKB > 0 && !s.BackupWindow.Contains(now().Local())) {
    c.RateLimitKB = s.DaytimeRateLimitKB;
  }
  c.MaxCPUs = s.MaxCPUs;
  c.LowPriority = s.LowPriority;

  ResticAccess out;
  out.client = std::move(c);
  out.logs_ = std::make_shared<ResticAccess::Logs>();
  if (!log_path.empty()) {
    CORVID_ASSIGN_OR_RETURN(std::shared_ptr<LogFile> summary, logs_.Open(log_path));
    out.logs_->summary.open(std::move(summary));
    out.logs_->has_summary = true;
    out.client.LogWriter = &out.logs_->summary;
    // Without the full log the job still runs.
    if (auto full = logs_.Open(fullLogPath(log_path))) {
      out.logs_->full.open(std::move(*full));
      out.client.RawLogWriter = &out.logs_->full;
    }
  }
  out.close_ = Releaser([logs = out.logs_] {
    logs->summary.close();
    logs->full.close();
  });
  return out;
}

Result<RepoAccess> Engine::repoFor(const Context& ctx, const model::Vault& v) {
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<vault::Connector> made, vault::ForVault(*sec_, v));
  std::shared_ptr<vault::Connector> conn(std::move(made));
  CORVID_ASSIGN_OR_RETURN(std::string location, conn->Connect(ctx));
  Releaser disconnect([conn] { (void)conn->Disconnect(); });
  auto password = sec_->Open(v.RepoPasswordSealed);
  if (!password) return Unexpected(Errorf("decrypting repository password: %w", password.error()));
  RepoAccess out;
  out.repo.Location = std::move(location);
  out.repo.Password = std::move(*password);
  if (auto env = conn->Env()) out.repo.Env = std::move(*env);
  if (auto opts = conn->Opts()) out.repo.Options = std::move(*opts);
  out.disconnect = std::move(disconnect);
  return out;
}

Result<void> Engine::retryTransient(const Context& ctx, std::string_view op_name,
                                    const std::function<Result<void>()>& op) {
  constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(3), std::chrono::seconds(12)};
  for (int attempt = 1;; ++attempt) {
    Result<void> r = op();
    if (r || !restic::IsTransient(r.error())) return r;
    if (attempt >= 3 || ctx.Done()) return r;
    LogWarn("transienter Fehler — wiederhole", {{"op", op_name}, {"versuch", attempt}, {"err", r.error()}});
    CORVID_TRY(opts_.sleep(ctx, kWaits[attempt - 1]));
  }
}

void Engine::clearStaleLocks(const Context& ctx, restic::Client& client, std::string_view op_name, bool shared,
                             const restic::Repo& repo) {
  // Other machines work in a global vault too: their live locks look stale
  // from here.
  if (shared) {
    LogInfo("skipping proactive unlock on shared/global target", {{"op", op_name}});
    return;
  }
  if (certainlyUnlocked(repo.Location)) return;
  if (auto r = client.Unlock(ctx, repo); !r) {
    LogWarn("stale-lock cleanup failed", {{"op", op_name}, {"err", r.error()}});
  }
}

Result<void> Engine::InitVault(const Context& ctx, const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault v, cfg_.VaultByID(vault_id));
  CORVID_ASSIGN_OR_RETURN(Releaser vault_lock, lockVault(ctx, v.ID));
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, v));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  CORVID_TRY(restic.client.Init(ctx, repo.repo));
  // The repository exists now; a configuration that cannot be saved only
  // leaves the flag unset.
  if (auto r = cfg_.Update(markVaultInitialized(v.ID)); !r) {
    LogWarn("marking vault initialized failed", {{"vault", v.Name}, {"err", r.error()}});
  }
  return {};
}

config::Store::ChangeFunc Engine::markVaultInitialized(const Uuid& vault_id) {
  return [vault_id](model::Config& c) -> Result<void> {
    for (auto& v : c.Vaults) {
      if (v.ID == vault_id) {
        v.Initialized = true;
        break;
      }
    }
    return {};
  };
}

std::string Engine::lowSpaceNote(const restic::Repo& repo) const {
  auto space = opts_.disk_usage(repo.Location);
  if (!space || space->available >= kGiB) return "";
  return Sprintf("Zielspeicher wird knapp: nur noch %.1f GiB frei — bald aufräumen oder erweitern",
                 static_cast<double>(space->available) / static_cast<double>(kGiB));
}

}  // namespace corvid::engine
