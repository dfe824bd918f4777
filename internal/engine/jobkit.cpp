// The engine's side of the job-kind seam: the services a kind gets.
#include "engine/jobkit.h"

#include "engine/enginekit.h"

namespace corvid::engine {

jobLog EngineKit::openJobLog(const std::string& summary_path) { return e_.openJobLog(summary_path); }

void EngineKit::progress(const Progress& p) { e_.bus_.JobProgress(p); }

std::unique_ptr<rateMeter> EngineKit::newRateMeter() const { return e_.newRateMeter(); }

Time EngineKit::now() const { return e_.now(); }

Result<Releaser> EngineKit::lockVault(const Context& ctx, const Uuid& vault_id) { return e_.lockVault(ctx, vault_id); }

Result<model::ProtectedItem> EngineKit::item(const Uuid& item_id) { return e_.cfg_.ItemByID(item_id); }

Result<model::Vault> EngineKit::vault(const Uuid& vault_id) { return e_.cfg_.VaultByID(vault_id); }

Result<RepoAccess> EngineKit::repoFor(const Context& ctx, const model::Vault& vault) { return e_.repoFor(ctx, vault); }

Result<pbs::Config> EngineKit::pbsConfig(const model::Vault& vault) { return e_.pbsConfigFor(vault); }

Result<void> EngineKit::pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id,
                                    int64_t time) {
  return e_.pbsOpenRead(client, type, id, time);
}

std::string EngineKit::pbsCbtRoot(const Uuid& vault_id) const { return e_.pbsCbtRoot(vault_id); }

diskimage::LiveVolumes& EngineKit::liveVolumes() {
  return e_.opts_.volumes != nullptr ? *e_.opts_.volumes : diskimage::PlatformVolumes();
}

usn::Journal& EngineKit::changeJournal() {
  return e_.opts_.journal != nullptr ? *e_.opts_.journal : usn::PlatformJournal();
}

std::string EngineKit::workDir() const { return e_.workDir(); }

Result<std::string> JobKit::openSecret(std::string_view) { return Unexpected(Error("kein Schlüsselspeicher")); }

Result<std::string> EngineKit::openSecret(std::string_view sealed) { return e_.sec_->Open(sealed); }

Clock::time_point EngineKit::clock() const { return e_.opts_.clock(); }

std::shared_ptr<Writer> EngineKit::appendLog(const std::string& summary_path) {
  auto f = e_.logs_.Open(summary_path);
  return f ? std::shared_ptr<Writer>(*f) : nullptr;
}

}  // namespace corvid::engine
