// The console's queue and scheduler commands: the scheduler in the
// foreground (`run`) and two exercises of the engine's queue (`submit`,
// `pbscancel`). Their jobs run in the engine's dispatcher beside them; the
// waits here read the history, which those jobs write.
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/uuid.h"
#include "cli/cmds_jobs.h"
#include "engine/releaser.h"
#include "history/history.h"
#include "scheduler/scheduler.h"

namespace corvid::cli::jobs {
namespace {

using namespace std::chrono_literals;

bool terminal(const std::string& status) { return status != "queued" && status != "running"; }

std::string timeOfDay(const Env& env) { return Now(env).Local().Format("%H:%M:%S"); }

}  // namespace

Result<void> RunScheduler(Env& env, const Words&) {
  scheduler::Options opts;
  opts.timers = env.timers;
  std::unique_ptr<scheduler::Scheduler> sched = scheduler::Scheduler::New(
      env.cfg, scheduler::HistoryKV(env.hist), scheduler::EngineJobs(env.eng), std::move(opts));
  // Changes made through the service while the scheduler runs rebuild its
  // cron table; the hook goes before the scheduler does.
  env.svc.OnConfigChanged = [s = sched.get()] { s->Reload(); };
  engine::Releaser unhook([&env] { env.svc.OnConfigChanged = nullptr; });

  sched->Start();
  Print(env, "scheduler running, press Ctrl-C to stop\n");
  while (!env.ctx.Done()) (void)env.ctx.Sleep(1h);
  unhook.release();
  sched->Stop();
  return {};
}

Result<void> Submit(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid item_id, parseID("item id", w[0]));
  const int64_t count = ScanInt(w[1]);
  std::set<std::string> waiting;
  for (int64_t i = 0; i < count; ++i) {
    CORVID_ASSIGN_OR_RETURN(std::string job_id, env.eng.SubmitBackup(item_id));
    waiting.insert(job_id);
    Print(env, Sprintf("eingereiht: %s\n", job_id));
  }
  Print(env, Sprintf("Warteschlange: %d\n", env.eng.QueueLength()));

  // The submitted jobs are found by their own ids among the item's newest
  // rows: an earlier job of the item never stands in for one of them, and
  // jobs of other items cannot push them out of view.
  const history::Filter newest{.ItemID = item_id.String(), .Limit = 200 + static_cast<int64_t>(waiting.size())};
  while (!waiting.empty()) {
    CORVID_ASSIGN_OR_RETURN(std::vector<model::JobRecord> rows, env.svc.ListJobs(newest));
    for (const auto& r : rows) {
      if (terminal(r.Status)) waiting.erase(r.ID);
    }
    if (waiting.empty()) break;
    CORVID_TRY(Sleep(env, 200ms));
  }
  Print(env, "alle Jobs fertig.\n");
  return {};
}

Result<void> PbsCancel(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid item_id, parseID("item id", w[0]));
  const int64_t seconds = ScanInt(w[1]);
  CORVID_ASSIGN_OR_RETURN(std::string job_id, env.eng.SubmitBackup(item_id));
  Print(env, Sprintf("job %s eingereiht, breche in %ds ab …\n", job_id, seconds));
  CORVID_TRY(Sleep(env, std::chrono::seconds(std::max<int64_t>(seconds, 0))));
  const bool cancelled = env.eng.Cancel(job_id);
  Print(env, Sprintf("Cancel(%s) = %v (um %s)\n", job_id, cancelled, timeOfDay(env)));

  const history::Filter newest{.ItemID = item_id.String(), .Limit = 50};
  for (int check = 0; check < 60; ++check) {
    CORVID_ASSIGN_OR_RETURN(std::vector<model::JobRecord> rows, env.svc.ListJobs(newest));
    for (const auto& r : rows) {
      if (r.ID != job_id || !terminal(r.Status)) continue;
      Print(env, Sprintf("Job-Status: %s (%s)\n", r.Status, timeOfDay(env)));
      // The backup server winds its task down after the session ends.
      Print(env, "Prozess bleibt noch 25s am Leben (PBS-Task-Beobachtung) …\n");
      CORVID_TRY(Sleep(env, 25s));
      Print(env, Sprintf("fertig, Prozess endet %s\n", timeOfDay(env)));
      return {};
    }
    CORVID_TRY(Sleep(env, 500ms));
  }
  Print(env, "Timeout: Job nicht terminal geworden\n");
  return {};
}

}  // namespace corvid::cli::jobs
