// The engine's JobKit: the services of jobkit.h, served by one Engine. The
// engine's kind methods make one on the stack and hand it to the kind.
#pragma once

#include "engine/engine.h"
#include "engine/jobkit.h"

namespace corvid::engine {

class EngineKit final : public JobKit {
 public:
  explicit EngineKit(Engine& e) : e_(e) {}

  jobLog openJobLog(const std::string& summary_path) override;
  void progress(const Progress& p) override;
  std::unique_ptr<rateMeter> newRateMeter() const override;
  Time now() const override;
  Clock::time_point clock() const override;
  std::shared_ptr<Writer> appendLog(const std::string& summary_path) override;
  Result<Releaser> lockVault(const Context& ctx, const Uuid& vault_id) override;
  Result<model::ProtectedItem> item(const Uuid& item_id) override;
  Result<model::Vault> vault(const Uuid& vault_id) override;
  Result<RepoAccess> repoFor(const Context& ctx, const model::Vault& vault) override;
  Result<pbs::Config> pbsConfig(const model::Vault& vault) override;
  Result<void> pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id,
                           int64_t time) override;
  std::string pbsCbtRoot(const Uuid& vault_id) const override;
  diskimage::LiveVolumes& liveVolumes() override;
  usn::Journal& changeJournal() override;
  std::string workDir() const override;
  Result<std::string> openSecret(std::string_view sealed) override;

 private:
  Engine& e_;
};

}  // namespace corvid::engine
