/*
 * Runs backups, vault maintenance, verification and periodic refreshes when they are due, and
 * stores next run times and deferred backups in a KV store so that a restart can make up for them.
 * Start() restores deferred backups, then looks for missed ones, and calls Reload() after that,
 * because Reload() overwrites the stored times the search reads. Timer callbacks check that they
 * are still current and hand the work to spawn(). mu_ guards the cron table pointer, the deferred
 * runs and the refresh state; where a Runner's mu is needed too, mu_ is locked first.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

#include "base/cron.h"
#include "base/format.h"
#include "base/log.h"
#include "base/timer.h"

namespace corvid::scheduler {
namespace {

constexpr const char* kNextRunPrefix = "next_run:";
constexpr const char* kDeferredPrefix = "deferred:";

// Keeps a period between one second and a day: 0 becomes 1s and 48h becomes 24h. A period of zero
// would keep the loops in refreshTick() that step the due times forward from ending.
Clock::duration ClampPeriod(Clock::duration d) { return std::clamp<Clock::duration>(d, 1s, 24h); }

// Keeps the pending timers in a table by id. Ids start at 1, so 0 can stand for "no timer" in the
// callers, and cancelling 0 finds nothing.
class SystemTimerSource final : public Timers {
 public:
  Time Now() override { return Time::Now(); }
  uint64_t At(Time when, std::function<void()> fn) override {
    // Held until the timer is in the table, so a callback that is due at once waits here and then
    // finds its entry to erase.
    std::lock_guard<std::mutex> lock(st_->mu);
    const uint64_t id = ++st_->next;
    // The process timer runs on the monotonic clock: convert once.
    const auto wait = std::max<Duration>(Duration(0), when.Sub(Time::Now()));
    // The callback keeps the table alive: it may run after the source is gone.
    st_->timers[id] = AfterFunc(corvid::Clock::now() + std::chrono::duration_cast<corvid::Clock::duration>(wait),
                                [st = st_, id, fn = std::move(fn)] {
                                  {
                                    std::lock_guard<std::mutex> lock(st->mu);
                                    st->timers.erase(id);
                                  }
                                  // Called after the lock is released, because fn may set a new
                                  // timer through At(), as a cron entry does when it re-arms.
                                  fn();
                                });
    return id;
  }
  // Returns false for an id that is unknown or whose callback has already taken itself out of the
  // table; that callback may still be running.
  bool Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->timers.find(id);
    if (it == st_->timers.end()) return false;
    bool stopped = it->second.Stop();
    st_->timers.erase(it);
    return stopped;
  }

 private:
  struct State {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, Timer> timers;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Forwards to the engine, which is held by reference and so has to outlive this object.
class EngineJobSource final : public Jobs {
 public:
  explicit EngineJobSource(engine::Engine& eng) : eng_(eng) {}
  Result<std::string> SubmitBackup(const Uuid& item_id) override { return eng_.SubmitBackup(item_id); }
  Result<void> Maintenance(const Context& ctx, const Uuid& vault_id) override {
    return eng_.Maintenance(ctx, vault_id);
  }
  Result<void> Verify(const Context& ctx, const Uuid& vault_id) override { return eng_.Verify(ctx, vault_id); }
  void RefreshVaultUsage(const Context& ctx, Clock::duration max_age) override {
    eng_.RefreshVaultUsage(ctx, max_age);
  }
  void ProbeVaultConnectivity(const Context& ctx, Clock::duration min_age) override {
    eng_.ProbeVaultConnectivity(ctx, min_age);
  }

 private:
  engine::Engine& eng_;
};

class HistoryKVStore final : public KV {
 public:
  explicit HistoryKVStore(history::Store& hist) : hist_(hist) {}
  Result<std::string> Get(const std::string& key) override { return hist_.KVGet(key); }
  Result<void> Set(const std::string& key, const std::string& value) override { return hist_.KVSet(key, value); }

 private:
  history::Store& hist_;
};

// Stops exceptions at the edge of a task: one that escaped a thread's function would end the whole
// process.
void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::LogError("scheduled job failed unexpectedly", {{"err", e.what()}});
  } catch (...) {
    base::LogError("scheduled job failed unexpectedly", {{"err", "unknown exception"}});
  }
}

}  // namespace

std::shared_ptr<Timers> SystemTimers() { return std::make_shared<SystemTimerSource>(); }
std::shared_ptr<Jobs> EngineJobs(engine::Engine& eng) { return std::make_shared<EngineJobSource>(eng); }
std::shared_ptr<KV> HistoryKV(history::Store& hist) { return std::make_shared<HistoryKVStore>(hist); }

// Reads Unix seconds written by std::to_string. An empty value, which persistNextRun() stores for
// a schedule without a next run, gives nullopt, and so does a number with something after it, such
// as "1700000000x".
std::optional<Time> ParseStoredTime(std::string_view value) {
  // The last second of the year 9999: no run we store lies beyond it, and
  // the calendar arithmetic on times is sound only within it.
  constexpr int64_t kLastSecond = 253402300799;
  int64_t v = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, v);
  if (value.empty() || ec != std::errc() || ptr != end) return std::nullopt;  // garbage, or too large for 64 bits
  if (v < Time::kZeroUnix || v > kLastSecond) return std::nullopt;
  return Time::Unix(v);
}

std::string NextRunKey(const Uuid& schedule_id) { return kNextRunPrefix + schedule_id.String(); }
std::string DeferredKey(const Uuid& item_id) { return kDeferredPrefix + item_id.String(); }

// One cron table. Its timers re-arm themselves from the time they were due,
// so a firing is neither repeated nor left out; a stopped table fires no
// more.
struct Scheduler::Runner {
  struct Entry {
    base::CronSpec spec;
    std::function<void()> job;
    uint64_t timer = 0;
  };
  // Guards stopped and the timer ids, which change with every re-arming.
  std::mutex mu;
  // Set together with cancelling the timers, for the callback that was already under way and could
  // not be cancelled.
  bool stopped = false;
  // Filled before the first entry is armed and not resized afterwards, since the callbacks find
  // their entry by index.
  std::vector<Entry> entries;
};

std::unique_ptr<Scheduler> Scheduler::New(config::Store& cfg, history::Store& hist, engine::Engine& eng) {
  return New(cfg, HistoryKV(hist), EngineJobs(eng), Options{});
}

std::unique_ptr<Scheduler> Scheduler::New(config::Store& cfg, std::shared_ptr<KV> kv, std::shared_ptr<Jobs> jobs,
                                          Options options) {
  return std::unique_ptr<Scheduler>(new Scheduler(cfg, std::move(kv), std::move(jobs), std::move(options)));
}

Scheduler::Scheduler(config::Store& cfg, std::shared_ptr<KV> kv, std::shared_ptr<Jobs> jobs, Options options)
    : cfg_(cfg), kv_(std::move(kv)), jobs_(std::move(jobs)), opts_(std::move(options)) {
  timers_ = opts_.timers ? opts_.timers : SystemTimers();
  opts_.first_refresh = ClampPeriod(opts_.first_refresh);
  opts_.usage_every = ClampPeriod(opts_.usage_every);
  opts_.probe_every = ClampPeriod(opts_.probe_every);
  // Shared with the timer callbacks, so the mutex and the flag they look at outlast the Scheduler.
  life_ = std::make_shared<LifeToken>();
}

Scheduler::~Scheduler() {
  // The order matters. Stop() cancels the timers, setting dead under the lock waits for a callback
  // in progress and silences later ones, and the last step waits for the tasks already started,
  // which still use this object.
  Stop();
  {
    std::lock_guard<std::mutex> lock(life_->mu);
    life_->dead = true;
  }
  tasks_.Wait();
}

// Callbacks run with life->mu held, one at a time, and the destructor waits for the current one.
// They have to be short, so longer work goes through spawn().
uint64_t Scheduler::after(Time when, std::function<void()> fn) {
  return timers_->At(when, [life = life_, fn = std::move(fn)] {
    std::lock_guard<std::mutex> lock(life->mu);
    if (!life->dead) fn();
  });
}

// Some timer callbacks call this with mu_ held, and the tasks lock mu_ themselves. A function
// given as opts_.spawn must therefore not run the task on the calling thread, or it would
// deadlock.
void Scheduler::spawn(std::function<void()> fn) {
  auto guarded = [fn = std::move(fn)] { RunGuarded(fn); };
  if (opts_.spawn) {
    opts_.spawn(std::move(guarded));
  } else {
    tasks_.Go(std::move(guarded));
  }
}

Result<std::string> Scheduler::CronSpec(const model::Schedule& s) { return s.CronExpression(); }

// Gives the earliest next time over the enabled schedules. A schedule whose expression cannot be
// built or parsed is passed over, and with none left, or a disabled item, the result is nullopt.
std::optional<Time> Scheduler::NextRun(Time now, const model::ProtectedItem& item) {
  if (!item.Enabled) return std::nullopt;
  std::optional<Time> best;
  for (const model::Schedule& s : item.Schedules) {
    if (!s.Enabled) continue;
    auto expr = CronSpec(s);
    if (!expr) continue;
    auto spec = base::CronSpec::Parse(*expr);
    if (!spec) continue;
    auto next = spec->Next(now);
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

// Gives t itself inside the window, else the next opening in local time. With an opening at 01:00,
// 00:30 gives 01:00 the same day and 06:00 gives 01:00 the next day. On 31 January that next day
// is passed on as day 32, for Time::Date to carry over.
Time Scheduler::NextWindowOpening(const model::TimeWindow& w, Time t) {
  if (w.Contains(t)) return t;
  const CivilTime c = t.Local().Civil();
  const int hour = static_cast<int>(w.StartHour);
  Time open = Time::Date(c.year, c.month, c.day, hour, 0, 0, 0, Time::Zone::kLocal);
  if (open > t) return open;
  // The next calendar day, not 24 hours on: the same hour across a
  // daylight-saving change.
  return Time::Date(c.year, c.month, c.day + 1, hour, 0, 0, 0, Time::Zone::kLocal);
}

void Scheduler::Start() {
  // restoreDeferred() and Reload() lock mu_ themselves, so Start() takes it just for the last
  // step.
  std::map<Uuid, bool> owed = restoreDeferred();
  catchUpMissed(owed);
  Reload();
  std::lock_guard<std::mutex> lock(mu_);
  startRefreshLoopLocked();
}

// Replaces the whole cron table: the old one is stopped, a new one is built from a snapshot of the
// configuration, and its entries are armed at the end. A bad expression costs its own entry and
// leaves the others in place.
void Scheduler::Reload() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cron_) {
    // A firing of the old table holds this lock while it re-arms. It has either finished, and its
    // new timer is cancelled here, or it will see stopped and do nothing.
    std::lock_guard<std::mutex> rl(cron_->mu);
    cron_->stopped = true;
    for (auto& e : cron_->entries) timers_->Cancel(e.timer);
  }
  auto runner = std::make_shared<Runner>();
  const model::Config cfg = cfg_.Get();
  std::vector<std::pair<Uuid, std::string>> next_runs;
  for (const model::ProtectedItem& item : cfg.Items) {
    if (!item.Enabled) continue;
    for (const model::Schedule& s : item.Schedules) {
      if (!s.Enabled) continue;
      auto expr = CronSpec(s);
      if (!expr) {
        base::LogWarn("skipping invalid schedule", {{"item", item.Name}, {"err", expr.error()}});
        continue;
      }
      auto spec = base::CronSpec::Parse(*expr);
      if (!spec) {
        base::LogWarn("adding cron entry", {{"item", item.Name}, {"err", spec.error()}});
        continue;
      }
      // The job keeps ids, not references: item belongs to the local snapshot, which is gone by
      // the time the job runs.
      const Uuid item_id = item.ID, schedule_id = s.ID;
      runner->entries.push_back({*spec, [this, item_id, schedule_id] { runBackup(item_id, schedule_id); }, 0});
      next_runs.emplace_back(schedule_id, *expr);
    }
  }
  for (const model::Vault& v : cfg.Vaults) {
    if (!v.Initialized) continue;
    const Uuid vault_id = v.ID;
    if (!v.MaintenanceCron.empty()) {
      auto spec = base::CronSpec::Parse(v.MaintenanceCron);
      if (!spec) {
        base::LogWarn("adding maintenance entry", {{"vault", v.Name}, {"err", spec.error()}});
      } else {
        runner->entries.push_back({*spec,
                                   [this, vault_id] {
                                     // Runs under a background context, so neither Stop() nor
                                     // Reload() cuts short a maintenance that has begun.
                                     if (auto r = jobs_->Maintenance(Context::Background(), vault_id); !r) {
                                       base::LogWarn("vault maintenance failed",
                                                     {{"vault", vault_id}, {"err", r.error()}});
                                     }
                                   },
                                   0});
      }
    }
    // An entry of its own, so an empty or invalid maintenance expression does not keep the vault
    // from being verified.
    if (auto verify = v.EffectiveVerifyCron()) {
      auto spec = base::CronSpec::Parse(*verify);
      if (!spec) {
        base::LogWarn("adding verify entry", {{"vault", v.Name}, {"err", spec.error()}});
      } else {
        runner->entries.push_back({*spec,
                                   [this, vault_id] {
                                     if (auto r = jobs_->Verify(Context::Background(), vault_id); !r) {
                                       base::LogWarn("vault verification failed",
                                                     {{"vault", vault_id}, {"err", r.error()}});
                                     }
                                   },
                                   0});
      }
    }
  }
  cron_ = runner;
  for (const auto& [schedule_id, expr] : next_runs) persistNextRun(schedule_id, expr);
  // One reading of the clock serves the whole table, so entries with the same expression fall due
  // at the same moment.
  const Time now = timers_->Now();
  std::lock_guard<std::mutex> rl(runner->mu);
  for (size_t i = 0; i < runner->entries.size(); ++i) armEntry(runner, i, now);
}

// Sets the timer for the entry's first time after from; runner->mu must be held. For an hourly
// entry due at 10:00, a timer that fires slightly early still counts from 10:00 and gets 11:00,
// not 10:00 again. If the host wakes at 13:20, the next firing is 14:00 and those of 11:00 to
// 13:00 are dropped.
void Scheduler::armEntry(const std::shared_ptr<Runner>& runner, size_t i, Time from) {
  auto next = runner->entries[i].spec.Next(from);
  // Without a next time the chain ends here, and the entry stays silent until Reload() builds a
  // new table.
  if (!next) {
    runner->entries[i].timer = 0;
    return;
  }
  const Time due = *next;
  // The callback shares ownership of the table, since Reload() may replace cron_ while a firing is
  // still on its way.
  runner->entries[i].timer = after(due, [this, runner, i, due] {
    std::lock_guard<std::mutex> lock(runner->mu);
    if (runner->stopped) return;
    // From the time it was due, or from now when the clock ran far ahead
    // (a suspended host): no firing twice, and no burst of old ones.
    armEntry(runner, i, std::max(due, timers_->Now()));
    // The next firing is armed before the job starts, so a long job does not delay it, and two
    // runs of one entry can overlap.
    spawn(runner->entries[i].job);
  });
}

// Cancels the timers but does not wait for tasks already started. The stored keys of deferred
// backups are left alone, so the next Start() finds them again.
void Scheduler::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cron_) {
    std::lock_guard<std::mutex> rl(cron_->mu);
    cron_->stopped = true;
    for (auto& e : cron_->entries) timers_->Cancel(e.timer);
  }
  cron_.reset();
  // Zero means that no refresh loop runs. A tick that is busy now sees the changed number
  // afterwards and does not re-arm.
  if (refreshGen_ != 0) {
    timers_->Cancel(refreshTimer_);
    refreshGen_ = 0;
  }
  for (auto& [item, d] : deferred_) timers_->Cancel(d.timer);
  deferred_.clear();
}

void Scheduler::runBackup(const Uuid& item_id, const Uuid& schedule_id) {
  // Submitted first and the stored time moved on second: if the program dies in between, the old
  // time remains and a schedule with RunMissed runs again instead of losing its backup.
  submitOrDefer(item_id, timers_->Now());
  advanceNextRun(item_id, schedule_id);
}

// Submits the backup when now lies in the backup window and otherwise puts it off to the next
// opening. Inside the window it also makes sure that a deferred run and a scheduled one at the
// same moment give one backup.
void Scheduler::submitOrDefer(const Uuid& item_id, Time now) {
  const model::TimeWindow window = cfg_.Get().Settings.BackupWindow;
  if (!window.Contains(now.Local())) {
    std::lock_guard<std::mutex> lock(mu_);
    deferLocked(item_id, NextWindowOpening(window, now), true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A run that the window's opening already queued at this moment, or a
    // pending one that this run fulfils: one backup, not two.
    if (auto w = windowRuns_.find(item_id); w != windowRuns_.end() && now >= w->second &&
                                            now.Sub(w->second) < std::chrono::minutes(1)) {
      // If the deferred run was due at 22:00:00 and a schedule fires at 22:00:01, the backup is
      // already queued. From 22:01:00 on, a firing counts as a new run.
      return;
    }
    // Once the entry is erased, a deferredFired() already on its way finds no match and submits
    // nothing. A pending run with a later time stays.
    if (auto d = deferred_.find(item_id); d != deferred_.end() && d->second.until <= now) {
      timers_->Cancel(d->second.timer);
      deferred_.erase(d);
      if (auto r = kv_->Set(DeferredKey(item_id), ""); !r) {
        base::LogWarn("forgetting deferred backup", {{"item", item_id}, {"err", r.error()}});
      }
    }
  }
  base::LogInfo("scheduled backup queued", {{"item", item_id}});
  // mu_ is free again here, so a slow submit does not hold up timers or Reload().
  if (auto r = jobs_->SubmitBackup(item_id); !r) {
    base::LogWarn("scheduled backup submit failed", {{"item", item_id}, {"err", r.error()}});
  }
}

// mu_ must be held. The first deferral wins, so three schedules firing outside the window lead to
// one run at its opening. persist is false when the time was just read from the store.
void Scheduler::deferLocked(const Uuid& item_id, Time until, bool persist) {
  if (deferred_.count(item_id) != 0) return;  // one pending run per item
  base::LogInfo("scheduled backup deferred to backup window",
                {{"item", item_id}, {"until", until.Local().FormatRFC3339()}});
  if (persist) {
    if (auto r = kv_->Set(DeferredKey(item_id), std::to_string(until.Unix())); !r) {
      base::LogWarn("persisting deferred backup", {{"item", item_id}, {"err", r.error()}});
    }
  }
  auto& d = deferred_[item_id];
  d.until = until;
  // Marks this one deferral. A late callback from an earlier deferral of the same item carries
  // another number and is ignored.
  const uint64_t token = ++nextToken_;
  d.token = token;
  d.timer = after(until, [this, item_id, token] {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = deferred_.find(item_id);
    if (it == deferred_.end() || it->second.token != token) return;
    spawn([this, item_id, token] { deferredFired(item_id, token); });
  });
}

// Checks the token again, because Stop() or submitOrDefer() may have removed the deferral between
// the timer's callback and this task.
void Scheduler::deferredFired(const Uuid& item_id, uint64_t token) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = deferred_.find(item_id);
    if (it == deferred_.end() || it->second.token != token) return;
    // Noted before the submit, so that a schedule firing while the submit is still running already
    // sees this run.
    windowRuns_[item_id] = it->second.until;
    deferred_.erase(it);
  }
  if (auto r = jobs_->SubmitBackup(item_id); !r) {
    base::LogWarn("deferred backup submit failed", {{"item", item_id}, {"err", r.error()}});
  }
  // The stored deferral is dealt with after the submit, so a crash in between can repeat the
  // backup but not lose it. A failed submit is logged and not tried again here.
  if (auto r = kv_->Set(DeferredKey(item_id), ""); !r) {
    base::LogWarn("forgetting deferred backup", {{"item", item_id}, {"err", r.error()}});
  }
}

void Scheduler::advanceNextRun(const Uuid& item_id, const Uuid& schedule_id) {
  // Held across the lookup and the write, so that Reload() cannot store a newer expression's time
  // in between and have it overwritten by an older one.
  std::lock_guard<std::mutex> lock(mu_);
  auto item = cfg_.ItemByID(item_id);
  // The item or the schedule may have been removed since the timer was armed; then there is
  // nothing to update.
  if (!item) return;
  for (const model::Schedule& s : item->Schedules) {
    if (s.ID != schedule_id) continue;
    auto expr = CronSpec(s);
    if (!expr) return;
    // With no table, before the first Reload() or after Stop(), the stored time stays as it is.
    if (cron_) persistNextRun(schedule_id, *expr);
    return;
  }
}

// Counts from the current time, not from the time just served: a daily 02:00 schedule that ran at
// 02:00:01 stores 02:00 of the next day.
void Scheduler::persistNextRun(const Uuid& schedule_id, const std::string& expr) {
  auto spec = base::CronSpec::Parse(expr);
  if (!spec) return;
  auto next = spec->Next(timers_->Now());
  // A schedule that never fires has no next run: forget an old one, so no
  // catch-up follows from it.
  const std::string value = next ? std::to_string(next->Unix()) : std::string();
  if (auto r = kv_->Set(NextRunKey(schedule_id), value); !r) {
    base::LogWarn("persisting next run", {{"schedule", schedule_id}, {"err", r.error()}});
  }
}

// Takes up the deferrals a previous run of the program left behind. The result names the items
// that had one, whether it is still ahead or already overdue, so that catchUpMissed() does not add
// a second backup for them.
std::map<Uuid, bool> Scheduler::restoreDeferred() {
  std::map<Uuid, bool> owed;
  const model::Config cfg = cfg_.Get();
  const Time now = timers_->Now();
  for (const model::ProtectedItem& item : cfg.Items) {
    auto value = kv_->Get(DeferredKey(item.ID));
    if (!value) continue;
    auto until = ParseStoredTime(*value);
    if (!until) continue;
    owed[item.ID] = true;
    if (*until > now) {
      std::lock_guard<std::mutex> lock(mu_);
      // The time came from the store, so it is armed without being written again.
      deferLocked(item.ID, *until, false);
      continue;
    }
    // The window opened while the program was down.
    base::LogInfo("running deferred backup", {{"item", item.ID}});
    const Uuid id = item.ID;
    // The window may have closed again by now. With a window from 01:00 to 05:00 and a start at
    // 09:00, the backup owed since 01:00 is put off to 01:00 the next day.
    spawn([this, id, now] {
      const model::TimeWindow window = cfg_.Get().Settings.BackupWindow;
      if (!window.Contains(now.Local())) {
        std::lock_guard<std::mutex> lock(mu_);
        deferLocked(id, NextWindowOpening(window, now), true);
        return;
      }
      if (auto r = jobs_->SubmitBackup(id); !r) {
        base::LogWarn("deferred backup submit failed", {{"item", id}, {"err", r.error()}});
      }
      if (auto r = kv_->Set(DeferredKey(id), ""); !r) {
        base::LogWarn("forgetting deferred backup", {{"item", id}, {"err", r.error()}});
      }
    });
  }
  return owed;
}

// A run was missed if the stored next time lies before now. The store holds one time per schedule,
// so a daily 02:00 run missed three days in a row gives one backup. It goes through runBackup()
// and so still respects the window.
void Scheduler::catchUpMissed(const std::map<Uuid, bool>& owed) {
  const model::Config cfg = cfg_.Get();
  const Time now = timers_->Now();
  for (const model::ProtectedItem& item : cfg.Items) {
    if (!item.Enabled) continue;
    // A backup deferred before the restart stands for the missed ones.
    if (owed.count(item.ID) != 0) continue;
    for (const model::Schedule& s : item.Schedules) {
      if (!s.Enabled || !s.RunMissed) continue;
      auto value = kv_->Get(NextRunKey(s.ID));
      // A schedule without a stored time has not been armed before, so it has missed nothing.
      if (!value) continue;
      auto due = ParseStoredTime(*value);
      if (!due || *due >= now) continue;
      const Uuid item_id = item.ID, schedule_id = s.ID;
      spawn([this, item_id, schedule_id] {
        base::LogInfo("running missed backup", {{"item", item_id}});
        runBackup(item_id, schedule_id);
      });
      break;  // one catch-up per item
    }
  }
}

void Scheduler::startRefreshLoopLocked() {
  // A second Start() leaves a running loop and its due times alone.
  if (refreshGen_ != 0) return;
  refreshGen_ = ++nextToken_;
  const Time now = timers_->Now();
  firstDone_ = false;
  firstDue_ = now.Add(opts_.first_refresh);
  usageDue_ = now.Add(opts_.usage_every);
  probeDue_ = now.Add(opts_.probe_every);
  armRefreshLocked();
}

void Scheduler::armRefreshLocked() {
  // One timer serves all three due times. With the first refresh due in 30 seconds, the probe in 5
  // minutes and usage in 15, it is set for 30 seconds.
  Time when = std::min(usageDue_, probeDue_);
  if (!firstDone_) when = std::min(when, firstDue_);
  const uint64_t gen = refreshGen_;
  refreshTimer_ = after(when, [this, gen] {
    std::lock_guard<std::mutex> lock(mu_);
    if (refreshGen_ != gen) return;
    spawn([this, gen] { refreshTick(gen); });
  });
}

// Does what is due and then arms the next timer, so two ticks of one loop do not overlap.
void Scheduler::refreshTick(uint64_t gen) {
  bool first = false, usage = false, probe = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refreshGen_ != gen) return;
    const Time now = timers_->Now();
    if (!firstDone_ && now >= firstDue_) first = firstDone_ = true;
    // Both flags are taken before the due times move on. With a 5-minute period due at 10:05 and a
    // tick at 10:17, one probe runs and the next is due at 10:20.
    usage = now >= usageDue_;
    probe = now >= probeDue_;
    while (usageDue_ <= now) usageDue_ = usageDue_.Add(opts_.usage_every);
    while (probeDue_ <= now) probeDue_ = probeDue_.Add(opts_.probe_every);
  }
  const Context ctx = Context::Background();
  // The first tick does both, whatever their own periods. The calls run without mu_, so Stop() and
  // Reload() need not wait for a slow vault.
  if (first || usage) jobs_->RefreshVaultUsage(ctx, opts_.usage_max_age);
  if (first || probe) jobs_->ProbeVaultConnectivity(ctx, opts_.probe_min_age);
  std::lock_guard<std::mutex> lock(mu_);
  // Stop() may have ended this loop meanwhile, and Start() may have begun another. Arming here
  // would then leave two loops running.
  if (refreshGen_ != gen) return;
  // Ticks that passed during a long refresh are not made up.
  const Time now = timers_->Now();
  while (usageDue_ <= now) usageDue_ = usageDue_.Add(opts_.usage_every);
  while (probeDue_ <= now) probeDue_ = probeDue_.Add(opts_.probe_every);
  armRefreshLocked();
}

}  // namespace corvid::scheduler
