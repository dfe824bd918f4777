// The engine's JobKit: the services of jobkit.h, served by one Engine. The
// engine's kind methods make one on the stack and hand it to the kind.
#pragma once

#include "engine/engine.h"
#include "engine/jobkit.h"

namespace corvid::engine {

// Adapts an Engine to the JobKit interface, so that job code such as planExchangeRestore and
// runExchangeRestore takes a JobKit& and needs no engine type in its signature. A kit holds one
// reference and no state of its own, so whatever passes from one step of a job to the next lives
// in the engine or in what the calls return, such as the Releaser of lockVault.
class EngineKit final : public JobKit {
 public:
  // The engine must outlive the kit. Being explicit, the constructor lets no Engine turn into a
  // kit unasked.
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
  Result<restic::Client> resticClient() override;
  Result<uint64_t> roomToWrite(std::string_view path) override;
  diskimage::LiveVolumes& liveVolumes() override;
  usn::Journal& changeJournal() override;
  std::string workDir() const override;
  hyperv::Platform& hyperV() override;
  exchange::Platform& exchangeServer() override;
  Result<std::string> openSecret(std::string_view sealed) override;

  Result<model::JobRecord> startJobRow(const std::string& type, const model::Vault& vault,
                                       const std::string& item_id) override;
  // C++ picks a default argument by the static type of the call, so a call through JobKit& uses
  // the default declared there; keep the two equal.
  void finishJob(model::JobRecord& rec, const std::string& status, const std::string& error_text, bool notify,
                 std::string_view persist_failure = "persisting job result") override;
  // The task is handed a kit as its argument. It should use that one and not capture the caller's,
  // which may be gone from the stack when the task runs.
  void goTask(std::function<void(JobKit&)> fn) override;
  Result<std::shared_ptr<restic::Client>> resticClient(const std::string& log_path) override;
  Result<std::string> jobLogPath(const std::string& job_id) override;
  Result<void> recordJob(const model::JobRecord& rec, bool queued) override;
  Releaser track(const std::string& job_id, CancelFunc cancel) override;
  void clearStaleLocks(const Context& ctx, restic::Client& client, std::string_view op_name, bool shared,
                       const restic::Repo& repo) override;
  model::Retention effectiveRetention(const model::ProtectedItem& item) override;
  Result<void> applyRetention(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                              const model::ProtectedItem& item, const model::Retention& keep) override;

 private:
  // Copies of a kit refer to the same engine, and the const methods can still change it through
  // this reference.
  Engine& e_;
};

}  // namespace corvid::engine
