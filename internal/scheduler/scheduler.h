// The scheduler: turns the configuration into timed work. Backup schedules of
// enabled items go to the engine's queue (held back until the backup window
// opens), initialised vaults get their maintenance and verify runs, runs
// missed while the program was down are caught up at start (one per item),
// and a background loop keeps the engine's vault usage figures and global
// vault connection tests fresh. It never runs a job itself.
//
// Next-run times live in the history's key/value table under "next_run:"
// and the schedule id (Unix seconds as decimal text); a backup deferred to
// the backup window under "deferred:" and the item id, so that a restart
// before the window opens still runs it.
//
// Clock, timers, the engine and the key/value table are interfaces, so that
// tests drive years of schedules in a moment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "config/store.h"
#include "engine/engine.h"
#include "engine/tasks.h"
#include "history/history.h"
#include "model/model.h"

namespace corvid::scheduler {

using namespace std::chrono_literals;

// The wall clock and one-shot timers at wall-clock instants.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual Time Now() = 0;
  // Runs fn once at `when` (at once when that has passed) on a thread of
  // the source; fn must be short and must not block. The id cancels it.
  virtual uint64_t At(Time when, std::function<void()> fn) = 0;
  // True when the timer was stopped before it fired.
  virtual bool Cancel(uint64_t id) = 0;
};
// Time::Now and the process's timer thread.
std::shared_ptr<Timers> SystemTimers();

// The engine operations the scheduler starts.
class Jobs {
 public:
  virtual ~Jobs() = default;
  virtual Result<std::string> SubmitBackup(const Uuid& item_id) = 0;
  virtual Result<void> Maintenance(const Context& ctx, const Uuid& vault_id) = 0;
  virtual Result<void> Verify(const Context& ctx, const Uuid& vault_id) = 0;
  virtual void RefreshVaultUsage(const Context& ctx, Clock::duration max_age) = 0;
  virtual void ProbeVaultConnectivity(const Context& ctx, Clock::duration min_age) = 0;
};
std::shared_ptr<Jobs> EngineJobs(engine::Engine& eng);

// Where next-run times and deferred backups are kept; a missing key reads
// as "", and writing "" forgets a value.
class KV {
 public:
  virtual ~KV() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Result<void> Set(const std::string& key, const std::string& value) = 0;
};
std::shared_ptr<KV> HistoryKV(history::Store& hist);

struct Options {
  std::shared_ptr<Timers> timers;  // SystemTimers when empty
  // Runs a job in a task of its own; a new thread (joined by the scheduler's
  // end) when empty.
  std::function<void(std::function<void()>)> spawn;
  // The refresh loop; each period is kept within 1 s and 24 h.
  Clock::duration first_refresh = 45s;
  Clock::duration usage_every = 6h;
  Clock::duration probe_every = 30min;
  Clock::duration usage_max_age = 5h;
  Clock::duration probe_min_age = 25min;
};

// A stored Unix time (decimal seconds, a leading "-" allowed); nullopt for
// an empty or malformed value, one too large for 64 bits, and one outside
// the years 1 to 9999, which no run can have been stored with.
std::optional<Time> ParseStoredTime(std::string_view value);

// The keys of the key/value table.
std::string NextRunKey(const Uuid& schedule_id);
std::string DeferredKey(const Uuid& item_id);

class Scheduler {
 public:
  // Not started.
  static std::unique_ptr<Scheduler> New(config::Store& cfg, history::Store& hist, engine::Engine& eng);
  static std::unique_ptr<Scheduler> New(config::Store& cfg, std::shared_ptr<KV> kv, std::shared_ptr<Jobs> jobs,
                                        Options options = {});
  // Stops and waits for the tasks it started.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A schedule as a cron expression: hourly, daily at "at", weekly at "at"
  // on a weekday, or its own expression once that parses.
  static Result<std::string> CronSpec(const model::Schedule& s);
  // The earliest next firing after now over the item's enabled schedules;
  // nullopt when the item is disabled or none fires.
  static std::optional<Time> NextRun(Time now, const model::ProtectedItem& item);
  // The next opening of the window after t (t itself while open), on the
  // calendar: the start hour of t's day or of the next day.
  static Time NextWindowOpening(const model::TimeWindow& w, Time t);

  // Re-arms backups deferred before a restart, catches up missed runs, loads
  // the cron table and starts the refresh loop, in this order.
  void Start();
  // Rebuilds the cron table from the current configuration.
  void Reload();
  // Stops the cron table, the refresh loop and the pending window timers
  // (their backups stay recorded for the next start). Jobs already started
  // run on.
  void Stop();

 private:
  struct Runner;
  struct Deferred {
    Time until;
    uint64_t timer = 0;
    uint64_t token = 0;  // tells this deferral from a later one of the item
  };
  // Timer callbacks may still run after the scheduler is gone; they look
  // at this first.
  struct LifeToken {
    std::mutex mu;
    bool dead = false;
  };

  Scheduler(config::Store& cfg, std::shared_ptr<KV> kv, std::shared_ptr<Jobs> jobs, Options options);

  void spawn(std::function<void()> fn);
  // A timer that does nothing once the scheduler is gone.
  uint64_t after(Time when, std::function<void()> fn);
  void armEntry(const std::shared_ptr<Runner>& runner, size_t i, Time from);
  // The scheduled backup of one schedule: now or at the window's opening,
  // then the schedule's stored next run moves on.
  void runBackup(const Uuid& item_id, const Uuid& schedule_id);
  // Submits now when the window is open, else keeps one pending run per item.
  void submitOrDefer(const Uuid& item_id, Time now);
  void deferLocked(const Uuid& item_id, Time until, bool persist);
  void deferredFired(const Uuid& item_id, uint64_t token);
  void advanceNextRun(const Uuid& item_id, const Uuid& schedule_id);
  void persistNextRun(const Uuid& schedule_id, const std::string& expr);
  // Returns the items whose deferred backup was re-armed or run.
  std::map<Uuid, bool> restoreDeferred();
  void catchUpMissed(const std::map<Uuid, bool>& owed);
  void startRefreshLoopLocked();
  void armRefreshLocked();
  void refreshTick(uint64_t generation);

  config::Store& cfg_;
  const std::shared_ptr<KV> kv_;
  const std::shared_ptr<Jobs> jobs_;
  Options opts_;
  std::shared_ptr<Timers> timers_;

  std::mutex mu_;  // the fields below
  std::shared_ptr<Runner> cron_;
  std::map<Uuid, Deferred> deferred_;
  // When each item's last deferred run was queued at its window's opening.
  std::map<Uuid, Time> windowRuns_;
  // The refresh loop: its timer, its generation (0 while none runs) and
  // when each of its calls is due next.
  uint64_t refreshGen_ = 0;
  uint64_t refreshTimer_ = 0;
  Time firstDue_, usageDue_, probeDue_;
  bool firstDone_ = false;
  uint64_t nextToken_ = 0;

  std::shared_ptr<LifeToken> life_;
  engine::TaskGroup tasks_;
};

}  // namespace corvid::scheduler
