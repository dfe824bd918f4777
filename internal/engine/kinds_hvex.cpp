// The engine's entries into the Hyper-V and Exchange kinds (hvexjobs.h).
#include "engine/engine.h"
#include "engine/enginekit.h"
#include "engine/hvexjobs.h"

namespace corvid::engine {

namespace {

// Prepares Hyper-V and Exchange backups and starts their restores as background jobs. A restore is
// planned first, within the call, so a bad item or target is answered at once and leaves no job
// row. The plan then moves into a closure that startRestoreTask runs under a new row, and the
// caller gets that row's ID.
PreparedSources fromKind(hvexjobs::Prepared p) {
  return PreparedSources{std::move(p.sources), std::move(p.cleanup), std::move(p.err)};
}

}  // namespace

PreparedSources Engine::prepareHyperVSources(const Context& ctx, const std::string& log_path,
                                             const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return fromKind(hvexjobs::prepareHyperVSources(kit, ctx, log_path, item));
}

PreparedSources Engine::prepareExchangeSources(const Context& ctx, const std::string& log_path,
                                               const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return fromKind(hvexjobs::prepareExchangeSources(kit, ctx, log_path, item));
}

Result<std::string> Engine::RestoreHyperV(const Context&, const Uuid& item_id, const std::string& snapshot_id,
                                          const std::string& target) {
  EngineKit kit(*this);
  CORVID_ASSIGN_OR_RETURN(hvexjobs::RestorePlan plan, hvexjobs::planHyperVRestore(kit, item_id, target));
  // Copied before the plan moves into the closure: function arguments are evaluated in no fixed
  // order, so a reference to plan.vault could end up pointing into a moved-from plan.
  const model::Vault vault = plan.vault;
  return startRestoreTask(vault, item_id, [this, plan = std::move(plan), snapshot_id](const Context& ctx,
                                                                                       const std::string& log) {
    // The task needs a kit of its own, because the one above ends with the call that started it.
    EngineKit k(*this);
    return hvexjobs::runHyperVRestore(k, ctx, snapshot_id, log, plan);
  });
}

Result<std::string> Engine::RestoreExchange(const Context&, const Uuid& item_id, const std::string& snapshot_id,
                                            const std::string& target) {
  EngineKit kit(*this);
  CORVID_ASSIGN_OR_RETURN(hvexjobs::RestorePlan plan, hvexjobs::planExchangeRestore(kit, item_id, target));
  const model::Vault vault = plan.vault;
  return startRestoreTask(vault, item_id, [this, plan = std::move(plan), snapshot_id](const Context& ctx,
                                                                                       const std::string& log) {
    EngineKit k(*this);
    return hvexjobs::runExchangeRestore(k, ctx, snapshot_id, log, plan);
  });
}

// Creates the running row, hands the body to jobTasks_ and returns without waiting for its result.
// The body's error is therefore seen only in the finished row.
Result<std::string> Engine::startRestoreTask(const model::Vault& vault, const Uuid& item_id, RestoreBody body) {
  CORVID_ASSIGN_OR_RETURN(model::JobRecord rec, startJobRow("restore", vault, item_id.String()));
  // Taken now, since rec moves into the task below.
  const std::string id = rec.ID;
  // Nothing cancels these jobs and they send no notification.
  jobTasks_.Go([this, rec = std::move(rec), body = std::move(body)]() mutable {
    Result<void> r = body(Context::Background(), rec.LogFile);
    finishJob(rec, r ? "success" : "error", r ? "" : r.error().message(), /*notify=*/false);
  });
  return id;
}

}  // namespace corvid::engine
