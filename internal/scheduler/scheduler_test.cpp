/*
 * Drives a Scheduler through its schedules and checks which jobs it started and when. Fixture
 * tests put items, vaults and a backup window into a real configuration store, start the scheduler
 * on a fake clock, advance that clock and compare the calls recorded by a fake Jobs with the
 * expected local times. Configuration has to be stored before Start or Reload, because that is
 * when the cron table is built from it. Next-run times and deferrals go to a key/value table that
 * outlives a scheduler, so a second scheduler on the same table plays a restart. The last test
 * swaps the fakes for the real clock and engine.
 */
#include "scheduler/scheduler.h"

#include <time.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/log.h"
#include "config/paths.h"
#include "config/store.h"
#include "history/history.h"
#include "secrets/secrets.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/fake_timers.h"
#include "testing/tempdir.h"

namespace corvid::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The result depends on the process's time zone, so it is Berlin time only while the fixture has
// set TZ. Days beyond the end of the month must carry over: the soak tests pass 1 + day with day
// up to 10000.
Time Local(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, Time::Zone::kLocal); }

using testkit::FakeTimers;

// Records what the scheduler started, with the fake time.
class FakeJobs final : public Jobs {
 public:
  // Keeps a reference only, so the clock has to outlive this object. The tests therefore declare
  // timers first, then jobs, then the scheduler, and destruction runs the other way round.
  explicit FakeJobs(Timers& clock) : clock_(clock) {}
  struct Call {
    std::string what;
    Uuid id;
    Time at;
  };
  Result<std::string> SubmitBackup(const Uuid& item_id) override {
    add("backup", item_id);
    return std::string("job");
  }
  Result<void> Maintenance(const Context&, const Uuid& vault_id) override {
    add("maintenance", vault_id);
    return {};
  }
  Result<void> Verify(const Context&, const Uuid& vault_id) override {
    // Fails after recording the call, so that a test can see both that the verify ran and that its
    // error text reached the log.
    add("verify", vault_id);
    return Unexpected(Error("check failed"));
  }
  void RefreshVaultUsage(const Context&, Clock::duration max_age) override {
    // The default of Options::usage_max_age, which no test overrides; this checks that the option
    // is what reaches the engine call.
    EXPECT_EQ(max_age, std::chrono::hours(5));
    add("usage", Uuid{});
  }
  void ProbeVaultConnectivity(const Context&, Clock::duration min_age) override {
    // The default of Options::probe_min_age, likewise left alone by the tests.
    EXPECT_EQ(min_age, std::chrono::minutes(25));
    add("probe", Uuid{});
  }
  // An empty name selects every call. Returns a copy made under the lock, so a caller can walk it
  // without holding mu_.
  std::vector<Call> calls(const std::string& what = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (what.empty() || c.what == what) out.push_back(c);
    }
    return out;
  }
  // Takes no lock of its own: calls() already locks mu_, which is not recursive, and holding it
  // here would deadlock.
  std::vector<Time> backups(const Uuid& item) const {
    std::vector<Time> out;
    for (const auto& c : calls("backup")) {
      if (c.id == item) out.push_back(c.at);
    }
    return out;
  }

 private:
  void add(const std::string& what, const Uuid& id) {
    // The time is read before mu_ is taken, so this lock is never held during a call into the
    // clock.
    Time at = clock_.Now();
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({what, id, at});
  }
  Timers& clock_;
  mutable std::mutex mu_;
  std::deque<Call> calls_;  // grows without moving what it holds
};

// Keeps the contract of KV: a missing key reads as "", and writing "" stores an empty value that
// reads the same as a key that was never set.
class MemoryKV final : public KV {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  Result<void> Set(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Does no checking, so tests can build schedules that CronSpec must refuse. Each call draws a new
// ID, which gives each schedule its own next-run key even when the rule is the same.
model::Schedule Sched(const std::string& kind, const std::string& at, int64_t weekday = 0,
                      const std::string& cron = "", bool run_missed = false) {
  model::Schedule s;
  s.ID = Uuid::NewRandom();
  s.Kind = kind;
  s.At = at;
  s.Weekday = weekday;
  s.Cron = cron;
  s.Enabled = true;
  s.RunMissed = run_missed;
  return s;
}

// The schedules are copied with their IDs, so a test can still find the stored next run through
// the schedule it passed in.
model::ProtectedItem Item(const std::string& name, std::vector<model::Schedule> schedules, bool enabled = true) {
  model::ProtectedItem it;
  it.ID = Uuid::NewRandom();
  it.Name = name;
  it.Enabled = enabled;
  it.Sources = {"/srv"};
  it.Schedules = schedules;
  return it;
}

// Everything under TZ=Europe/Berlin, with a configuration store in a
// temporary home.
class SchedulerTest : public ::testing::Test {
 protected:
  // The members are constructed before this runs, so TZ is already set; tzset makes the C library
  // read it before any local time is computed.
  void SetUp() override {
    ::tzset();
    auto paths = config::PathsAt(dir_.Join("home"));
    ASSERT_TRUE(paths);
    paths_ = *paths;
    auto sec = secrets::New(paths_.DataDir);
    ASSERT_TRUE(sec);
    auto cfg = config::Store::Load(paths_, *sec);
    ASSERT_TRUE(cfg);
    cfg_ = std::move(*cfg);
  }
  // Declared before tz_ and so destroyed after it: first tz_ gives up its setting of TZ, then the
  // destructor here makes the C library read the variable again. In the other order the C library
  // would keep Berlin time for later tests.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;
  testkit::ScopedEnv tz_{"TZ", std::string("Europe/Berlin")};

  // Stores a copy, so changing the item afterwards does not change the configuration. A failed
  // ASSERT in this helper leaves only the helper; the test itself goes on.
  void Put(const model::ProtectedItem& it) {
    ASSERT_TRUE(cfg_->Update([&](model::Config& c) -> Result<void> {
      c.Items.push_back(it);
      return {};
    }));
  }
  void PutVault(const model::Vault& v) {
    ASSERT_TRUE(cfg_->Update([&](model::Config& c) -> Result<void> {
      c.Vaults.push_back(v);
      return {};
    }));
  }
  // Whole hours, with the start inside the window and the end outside. A start above the end
  // crosses midnight: with 22 and 6 the window is open at 05:59 and closed at 06:00.
  void Window(int start, int end) {
    ASSERT_TRUE(cfg_->Update([&](model::Config& c) -> Result<void> {
      c.Settings.BackupWindow = model::TimeWindow{true, start, end};
      return {};
    }));
  }
  // The shared pointers get deleters that do nothing, because timers and jobs live on the test's
  // stack and must outlive the scheduler returned. Any timers or spawn already set in o are
  // replaced, so tests can only choose the periods.
  std::unique_ptr<Scheduler> Make(FakeTimers& timers, FakeJobs& jobs, std::shared_ptr<KV> kv = nullptr,
                                  Options o = {}) {
    o.timers = std::shared_ptr<Timers>(&timers, [](Timers*) {});
    o.spawn = timers.Spawner();
    // Schedulers made without a table of their own share the fixture's, which is how a second one
    // finds what the first one stored.
    if (!kv) kv = kv_;
    return Scheduler::New(*cfg_, kv, std::shared_ptr<Jobs>(&jobs, [](Jobs*) {}), o);
  }

  testkit::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<config::Store> cfg_;
  std::shared_ptr<MemoryKV> kv_ = std::make_shared<MemoryKV>();
};

// Cron puts the minute first, so "7:05" becomes "5 7". Seconds are cut off, not rounded: 07:30:59
// gives minute 30. An expression of kind "cron" is passed through unchanged once it parses.
TEST_F(SchedulerTest, CronSpecOfSchedules) {
  struct Case {
    model::Schedule s;
    const char* want;  // the expression or the error
  } cases[] = {
      {Sched("hourly", ""), "0 * * * *"},
      {Sched("daily", "7:05"), "5 7 * * *"},
      {Sched("daily", "07:30:59"), "30 7 * * *"},
      {Sched("weekly", "23:59", 6), "59 23 * * 6"},
      {Sched("cron", "", 0, "@every 90m"), "@every 90m"},
      {Sched("cron", "", 0, "@daily"), "@daily"},
      {Sched("daily", "24:00"), "invalid time \"24:00\""},
      {Sched("daily", "-1:30"), "invalid time \"-1:30\""},
      {Sched("daily", "x:y"), "invalid time \"x:y\" (expected HH:MM)"},
      {Sched("weekly", "02:00", 7), "invalid weekday 7"},
      {Sched("weekly", "02:00", -1), "invalid weekday -1"},
      {Sched("cron", "", 0, "@every -1h"), "invalid cron expression \"@every -1h\": @every needs a positive interval: -1h"},
      {Sched("cron", "", 0, "@every 0s"), "invalid cron expression \"@every 0s\": @every needs a positive interval: 0s"},
      {Sched("monthly", "02:00"), "unknown schedule kind \"monthly\""},
  };
  for (const auto& c : cases) {
    auto got = Scheduler::CronSpec(c.s);
    // One string serves for both outcomes, so a case that should fail but succeeds shows up as a
    // mismatch too.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.s.Kind << " " << c.s.At << " " << c.s.Cron;
  }
}

TEST_F(SchedulerTest, NextRunOverEnabledSchedules) {
  // The 31st of February parses as an expression but has no date on which it could fire.
  auto never = Sched("cron", "", 0, "0 0 31 2 *");
  auto daily = Sched("daily", "14:00");
  auto hourly = Sched("hourly", "");
  hourly.Enabled = false;
  const Time now = Local(2026, 6, 1, 10, 30);
  // From 10:30 the hourly schedule would give 11:00; getting 14:00 shows that the disabled one is
  // skipped and that the one without a firing does not hide the daily one.
  EXPECT_EQ(Scheduler::NextRun(now, Item("a", {never, hourly, daily})), Local(2026, 6, 1, 14, 0));
  // A schedule that never fires gives no next run, never the zero time.
  EXPECT_EQ(Scheduler::NextRun(now, Item("b", {never, hourly})), std::nullopt);
  EXPECT_EQ(Scheduler::NextRun(now, Item("c", {daily}, /*enabled=*/false)), std::nullopt);
}

TEST_F(SchedulerTest, WindowOpeningOnTheCalendar) {
  struct Case {
    model::TimeWindow w;
    Time t;
    Time want;
  } cases[] = {
      {{true, 22, 6}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 22, 0)},
      {{true, 22, 6}, Local(2026, 6, 1, 23, 0), Local(2026, 6, 1, 23, 0)},  // open
      {{true, 22, 6}, Local(2026, 6, 2, 5, 59), Local(2026, 6, 2, 5, 59)},
      {{true, 22, 6}, Local(2026, 6, 2, 6, 0), Local(2026, 6, 2, 22, 0)},
      {{true, 6, 6}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},  // equal hours: always open
      {{false, 22, 6}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},
      // The next day's start hour, also across a change (not 24 hours on).
      {{true, 4, 5}, Local(2026, 10, 24, 6, 0), Local(2026, 10, 25, 4, 0)},
      {{true, 4, 5}, Local(2026, 3, 28, 6, 0), Local(2026, 3, 29, 4, 0)},
      {{true, 22, 6}, Local(2026, 3, 29, 7, 0), Local(2026, 3, 29, 22, 0)},
      // Hours outside 0-23 (a file written by hand): always open, never an
      // opening computed from a nonsense hour.
      {{true, 25, 6}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},
      {{true, -1, 5}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},
      {{true, 22, 3000000000}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},
      {{true, 3594967296, 6}, Local(2026, 6, 1, 14, 0), Local(2026, 6, 1, 14, 0)},
  };
  // The two rows from 06:00 with window 4 to 5 show why the calendar is used. Adding 24 hours to
  // 04:00 on 24 October lands on 03:00 the next day, before the opening; in March it lands on
  // 05:00, when the window has just closed again.
  for (const auto& c : cases) {
    Time got = Scheduler::NextWindowOpening(c.w, c.t);
    EXPECT_EQ(got, c.want) << c.t.Local().FormatRFC3339() << " gave " << got.Local().FormatRFC3339();
    // Whatever is returned must itself lie in the window, or a backup deferred to it would be held
    // back again. That covers the disabled window and those with odd hours, which Contains has to
    // treat as open.
    EXPECT_TRUE(c.w.Contains(got.Local())) << got.Local().FormatRFC3339();
  }
}

// The 14:00 run falls outside the window and has to wait for 22:00, while the 23:00 run starts on
// time. Both come from one scheduler, so a wait for one item must not delay the other.
TEST_F(SchedulerTest, BackupWindowDefersAndQueues) {
  auto at14 = Item("vierzehn", {Sched("daily", "14:00")});
  auto at23 = Item("dreiundzwanzig", {Sched("daily", "23:00")});
  Put(at14);
  Put(at23);
  Window(22, 6);
  FakeTimers timers(Local(2026, 6, 1, 13, 0));
  FakeJobs jobs(timers);
  StringWriter log;
  base::SetLogOutput(&log);
  auto s = Make(timers, jobs);
  s->Start();
  // One minute before the opening nothing may have been submitted yet.
  timers.AdvanceTo(Local(2026, 6, 1, 21, 59));
  EXPECT_THAT(jobs.backups(at14.ID), IsEmpty());
  timers.AdvanceTo(Local(2026, 6, 2, 0, 0));
  // The log goes back to its default before the checks, since the StringWriter is a local of this
  // test.
  base::SetLogOutput(nullptr);
  EXPECT_THAT(jobs.backups(at14.ID), ElementsAre(Local(2026, 6, 1, 22, 0)));
  EXPECT_THAT(jobs.backups(at23.ID), ElementsAre(Local(2026, 6, 1, 23, 0)));
  EXPECT_THAT(log.str(), HasSubstr("scheduled backup deferred to backup window item=" + at14.ID.String() +
                                   " until=2026-06-01T22:00:00+02:00"));
  EXPECT_THAT(log.str(), HasSubstr("scheduled backup queued item=" + at23.ID.String()));
  // The stored next run moved on to the next day.
  EXPECT_EQ(*kv_->Get(NextRunKey(at14.Schedules[0].ID)), std::to_string(Local(2026, 6, 2, 14, 0).Unix()));
}

// A window stored with an hour outside 0-23 holds nothing back: the backup
// is queued when its schedule fires, and no deferral to a time computed
// from the nonsense hour (thousands of years ago, so at once) is made.
TEST_F(SchedulerTest, WindowWithHoursOutsideTheDayIsAlwaysOpen) {
  // The second start hour does not fit a signed 32-bit number, so the check has to see the full
  // value: cut to 32 bits it would be -700000000.
  for (const model::TimeWindow& w : {model::TimeWindow{true, 25, 6}, model::TimeWindow{true, 3594967296, 6}}) {
    SCOPED_TRACE(std::to_string(w.StartHour));
    ASSERT_TRUE(cfg_->Update([&](model::Config& c) -> Result<void> {
      // Both passes share the fixture's store, so the item of the pass before has to go; otherwise
      // its schedule would fire as well.
      c.Items.clear();
      c.Settings.BackupWindow = w;
      return {};
    }));
    auto at14 = Item("vierzehn", {Sched("daily", "14:00")});
    Put(at14);
    FakeTimers timers(Local(2026, 6, 1, 13, 0));
    FakeJobs jobs(timers);
    StringWriter log;
    base::SetLogOutput(&log);
    auto s = Make(timers, jobs);
    s->Start();
    timers.AdvanceTo(Local(2026, 6, 1, 15, 0));
    // The scheduler ends while the log is still captured, so that whatever it writes up to its end
    // is part of the check below.
    s.reset();
    base::SetLogOutput(nullptr);
    EXPECT_THAT(jobs.backups(at14.ID), ElementsAre(Local(2026, 6, 1, 14, 0)));
    EXPECT_THAT(log.str(), Not(HasSubstr("deferred"))) << log.str();
    EXPECT_EQ(*kv_->Get(DeferredKey(at14.ID)), "");
  }
}

// Fifteen firings, 07:00 to 21:00, collapse into one pending run because an item holds at most
// one. The firing at 22:00 coincides with that run and must not add a second backup.
TEST_F(SchedulerTest, HourlyRunsOutsideTheWindowBecomeOneRunAtItsOpening) {
  auto hourly = Item("stündlich", {Sched("hourly", "")});
  Put(hourly);
  Window(22, 6);
  FakeTimers timers(Local(2026, 6, 1, 6, 30));
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  timers.AdvanceTo(Local(2026, 6, 1, 23, 30));
  // 07:00 to 21:00 wait for 22:00; 22:00 itself and 23:00 run in the window.
  EXPECT_THAT(jobs.backups(hourly.ID), ElementsAre(Local(2026, 6, 1, 22, 0), Local(2026, 6, 1, 23, 0)));
}

// Two schedules of one item missed their run, which must give one backup, not two. The other items
// each lack one condition: a stored next run, the run-missed mark, or being enabled.
TEST_F(SchedulerTest, TwoMissedRunsGiveOneCatchUp) {
  auto first = Sched("daily", "01:00", 0, "", true);
  auto second = Sched("daily", "02:00", 0, "", true);
  auto both = Item("beide", {first, second});
  auto unstored = Item("ohne", {Sched("daily", "03:00", 0, "", true)});
  auto not_marked = Item("nicht", {Sched("daily", "03:00", 0, "", false)});
  auto disabled = Item("aus", {Sched("daily", "03:00", 0, "", true)}, false);
  for (const auto& it : {both, unstored, not_marked, disabled}) Put(it);
  const Time now = Local(2026, 6, 3, 12, 0);
  ASSERT_TRUE(kv_->Set(NextRunKey(first.ID), std::to_string(Local(2026, 6, 1, 1, 0).Unix())));
  ASSERT_TRUE(kv_->Set(NextRunKey(second.ID), std::to_string(Local(2026, 6, 1, 2, 0).Unix())));
  ASSERT_TRUE(kv_->Set(NextRunKey(not_marked.Schedules[0].ID), std::to_string(Local(2026, 6, 1, 3, 0).Unix())));
  ASSERT_TRUE(kv_->Set(NextRunKey(disabled.Schedules[0].ID), std::to_string(Local(2026, 6, 1, 3, 0).Unix())));
  FakeTimers timers(now);
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  // The clock does not move here, so only work that was already due at the start can show up in
  // the checks.
  timers.AdvanceTo(now);
  EXPECT_THAT(jobs.backups(both.ID), ElementsAre(now));
  EXPECT_THAT(jobs.backups(unstored.ID), IsEmpty());
  EXPECT_THAT(jobs.backups(not_marked.ID), IsEmpty());
  EXPECT_THAT(jobs.backups(disabled.ID), IsEmpty());
  // The stored times now point ahead, so the next start catches up nothing.
  EXPECT_EQ(*kv_->Get(NextRunKey(first.ID)), std::to_string(Local(2026, 6, 4, 1, 0).Unix()));
  // Ends the first scheduler before the second starts on the same table, as a restart five minutes
  // later would.
  s.reset();
  FakeTimers again(now.Add(std::chrono::minutes(5)));
  FakeJobs jobs2(again);
  auto s2 = Make(again, jobs2);
  s2->Start();
  again.AdvanceTo(now.Add(std::chrono::minutes(5)));
  EXPECT_THAT(jobs2.calls("backup"), IsEmpty());
}

// A damaged next-run value starts no catch-up: 19 digits overflow a 64-bit
// number (which used to wrap into a time long past), and a value outside
// the years 1 to 9999 cannot have been stored by a run.
TEST_F(SchedulerTest, DamagedNextRunStartsNoCatchUp) {
  const Time now = Local(2026, 6, 3, 12, 0);
  std::vector<model::ProtectedItem> items;
  // Wrapped to 64 bits, 18446744073709551617 would read as 1, a second after the epoch, and look
  // like a missed run. The last value would be a time in May 2026, also in the past, if its
  // leading space were skipped. Each value has to be refused as a whole.
  for (const std::string value : {"9999999999999999999", "9223372036854775808", "-999999999999999999",
                                  "18446744073709551617", "12x", "-", " 1780000000"}) {
    auto it = Item("kaputt " + value, {Sched("daily", "01:00", 0, "", true)});
    Put(it);
    ASSERT_TRUE(kv_->Set(NextRunKey(it.Schedules[0].ID), value));
    items.push_back(it);
  }
  // Stored after the damaged items, it shows that they do not end the catch-up pass early, and
  // that a proper missed time does start a backup in this setup.
  auto sound = Item("heil", {Sched("daily", "01:00", 0, "", true)});
  Put(sound);
  ASSERT_TRUE(kv_->Set(NextRunKey(sound.Schedules[0].ID), std::to_string(Local(2026, 6, 2, 1, 0).Unix())));
  FakeTimers timers(now);
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  timers.AdvanceTo(now);
  for (const auto& it : items) EXPECT_THAT(jobs.backups(it.ID), IsEmpty()) << it.Name;
  EXPECT_THAT(jobs.backups(sound.ID), ElementsAre(now));
}

// Needs no fixture, since a Unix time does not depend on the zone. The two limits are tested from
// both sides: 253402300799 is accepted and one second more is not. Leading zeros are fine, but a
// plus sign, a space or any trailing character is not.
TEST(StoredTimes, OnlyWhatFitsIsATime) {
  struct Case {
    std::string value;
    std::optional<int64_t> unix;
  } cases[] = {
      {"1780000000", 1780000000},
      {"0", 0},
      {"-1", -1},
      {"00042", 42},
      {"253402300799", 253402300799},     // the last second of 9999
      {"-62135596800", -62135596800},     // the first of the year 1
      {"253402300800", std::nullopt},
      {"-62135596801", std::nullopt},
      {"9223372036854775807", std::nullopt},  // fits 64 bits, lies beyond 9999
      {"9999999999999999999", std::nullopt},  // 19 digits: too large for 64 bits
      {"99999999999999999999", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {"12x", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseStoredTime(c.value);
    EXPECT_EQ(got.has_value(), c.unix.has_value()) << c.value;
    // Reads the values only when both exist; a case where just one does has already failed the
    // check above.
    if (got && c.unix) {
      EXPECT_EQ(got->Unix(), *c.unix) << c.value;
    }
  }
}

TEST_F(SchedulerTest, VaultMaintenanceAndVerifyEntries) {
  auto vault = [](const std::string& name, const std::string& verify) {
    model::Vault v;
    v.ID = Uuid::NewRandom();
    v.Name = name;
    v.Type = "local";
    v.Initialized = true;
    v.MaintenanceCron = "0 3 * * 0";
    v.VerifyCron = verify;
    return v;
  };
  // The vaults differ from each other in one point. "61" is no valid minute, so that verify entry
  // cannot be added, yet the vault must keep its maintenance run. The vault that is not
  // initialised must get neither.
  auto standard = vault("standard", "");
  auto off = vault("aus", "off");
  auto broken = vault("kaputt", "61 * * * *");
  auto fresh = vault("neu", "");
  fresh.Initialized = false;
  for (const auto& v : {standard, off, broken, fresh}) PutVault(v);
  FakeTimers timers(Local(2026, 6, 1, 0, 0));  // a Monday
  FakeJobs jobs(timers);
  StringWriter log;
  base::SetLogOutput(&log);
  auto s = Make(timers, jobs);
  s->Start();
  // Monday to Monday holds a single Sunday, 7 June, so each weekly entry fires once.
  timers.AdvanceTo(Local(2026, 6, 8, 0, 0));
  base::SetLogOutput(nullptr);
  // A set, because the order of vaults that fire at the same moment is not part of the test.
  std::set<std::string> seen;
  for (const auto& c : jobs.calls()) {
    if (c.what == "maintenance" || c.what == "verify") {
      // The last name also stands for an unknown ID, so an entry for a vault that should have none
      // makes the comparison fail.
      std::string name = c.id == standard.ID ? "standard" : c.id == off.ID ? "aus" : c.id == broken.ID ? "kaputt" : "neu";
      seen.insert(c.what + " " + name + " " + c.at.Local().FormatRFC3339());
    }
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("maintenance standard 2026-06-07T03:00:00+02:00",
                                                    "maintenance aus 2026-06-07T03:00:00+02:00",
                                                    "maintenance kaputt 2026-06-07T03:00:00+02:00",
                                                    "verify standard 2026-06-07T04:00:00+02:00"));
  EXPECT_THAT(log.str(), HasSubstr("WARN adding verify entry vault=kaputt err="));
  EXPECT_THAT(log.str(), HasSubstr("WARN vault verification failed vault=" + standard.ID.String() +
                                   " err=\"check failed\""));
}

TEST_F(SchedulerTest, StopCancelsPendingDeferredBackup) {
  auto it = Item("später", {Sched("daily", "14:00")});
  Put(it);
  Window(22, 6);
  FakeTimers timers(Local(2026, 6, 1, 13, 0));
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  timers.AdvanceTo(Local(2026, 6, 1, 15, 0));
  s->Stop();
  // Runs past the window's opening at 22:00 and the next firing at 14:00, so either a surviving
  // window timer or a surviving cron entry would submit a backup.
  timers.AdvanceTo(Local(2026, 6, 2, 15, 0));
  EXPECT_THAT(jobs.calls("backup"), IsEmpty());
  // Covers the refresh loop as well: Stop has to cancel its timer along with those of the cron
  // table and the window.
  EXPECT_EQ(timers.Pending(), 0u);
}

// The deferral is kept in the history database, so a restart before the
// window opens still runs it, and one after the opening runs it at start.
TEST_F(SchedulerTest, DeferredRunSurvivesRestart) {
  // Uses the real history store, so the deferral passes through the database on its way to the
  // next scheduler.
  auto hist = history::Store::Open(paths_.DataDir + "/history.db", paths_.LogDir);
  ASSERT_TRUE(hist);
  auto kv = HistoryKV(**hist);
  auto it = Item("nachts", {Sched("daily", "14:00", 0, "", true)});
  Put(it);
  Window(22, 6);
  // One restart comes before the opening and one after it, on the same item and the same database.
  for (const Time restart : {Local(2026, 6, 1, 16, 0), Local(2026, 6, 1, 23, 30)}) {
    SCOPED_TRACE(restart.Local().FormatRFC3339());
    // Clears what the pass before left behind, so each pass starts with neither a deferral nor a
    // stored next run.
    ASSERT_TRUE(kv->Set(DeferredKey(it.ID), ""));
    ASSERT_TRUE(kv->Set(NextRunKey(it.Schedules[0].ID), ""));
    {
      FakeTimers timers(Local(2026, 6, 1, 13, 0));
      FakeJobs jobs(timers);
      auto s = Make(timers, jobs, kv);
      s->Start();
      timers.AdvanceTo(Local(2026, 6, 1, 15, 0));
      EXPECT_THAT(jobs.calls("backup"), IsEmpty());
    }  // the program ends
    FakeTimers timers(restart);
    FakeJobs jobs(timers);
    auto s = Make(timers, jobs, kv);
    s->Start();
    // Stops at 06:00, ahead of the next firing at 14:00, so no new run mixes with the deferred
    // one.
    timers.AdvanceTo(Local(2026, 6, 2, 6, 0));
    const Time want = restart < Local(2026, 6, 1, 22, 0) ? Local(2026, 6, 1, 22, 0) : restart;
    // The item is also marked for catching up missed runs, yet exactly one backup may come: at
    // 22:00 after the restart at 16:00, and at once after the one at 23:30.
    EXPECT_THAT(jobs.backups(it.ID), ElementsAre(want));
    // The record must be gone once the backup was queued, or another restart would run it again.
    EXPECT_EQ(*kv->Get(DeferredKey(it.ID)), "");
  }
}

TEST_F(SchedulerTest, RefreshLoop) {
  FakeTimers timers(Local(2026, 6, 1, 0, 0));
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  s->Start();  // a second start keeps the one loop
  timers.AdvanceTo(Local(2026, 6, 1, 6, 0));
  std::vector<std::string> got;
  for (const auto& c : jobs.calls()) got.push_back(c.what + " " + c.at.Local().Format("%H:%M:%S"));
  std::vector<std::string> want = {"usage 00:00:45", "probe 00:00:45"};
  // From 00:30 (i = 1) to 05:30 (i = 11). The times are full half hours and not 45 seconds later,
  // so the periods count from Start and not from the first refresh.
  for (int i = 1; i <= 11; ++i) want.push_back(Sprintf("probe %02d:%02d:00", i / 2, i % 2 * 30));
  want.push_back("usage 06:00:00");
  want.push_back("probe 06:00:00");
  EXPECT_EQ(got, want);
  s->Stop();
  timers.AdvanceTo(Local(2026, 6, 2, 0, 0));
  // Eighteen hours after Stop the number of calls is unchanged, so the loop has not armed itself
  // again.
  EXPECT_EQ(jobs.calls().size(), want.size());
}

TEST_F(SchedulerTest, RefreshPeriodsAreClamped) {
  {
    FakeTimers timers(Local(2026, 6, 1, 0, 0));
    FakeJobs jobs(timers);
    Options o;
    // Both this and the negative period below are raised to 1 s; otherwise the loop would fire
    // without the clock moving on.
    o.first_refresh = 0s;
    o.usage_every = -5s;
    o.probe_every = 1h;
    auto s = Make(timers, jobs, nullptr, o);
    s->Start();
    timers.AdvanceTo(Local(2026, 6, 1, 0, 0).Add(3s));
    EXPECT_EQ(jobs.calls("usage").size(), 3u);  // after 1 s (the first), 2 s and 3 s
    EXPECT_EQ(jobs.calls("probe").size(), 1u);
  }
  FakeTimers timers(Local(2026, 6, 1, 0, 0));
  FakeJobs jobs(timers);
  Options o;
  // Cut to 24 h. Left at 1000 h, only the call after 45 s would fall within the day tested here.
  o.usage_every = 1000h;
  o.probe_every = 1000h;
  auto s = Make(timers, jobs, nullptr, o);
  s->Start();
  timers.AdvanceTo(Local(2026, 6, 2, 0, 0).Add(1s));
  EXPECT_EQ(jobs.calls("usage").size(), 2u);  // after 45 s and after a day
  EXPECT_EQ(jobs.calls("probe").size(), 2u);
}

// Ten thousand days on the fake clock through every daylight-saving change
// of 27 years, with the table rebuilt now and then: each schedule fires
// exactly as often as its rule says, never twice and never not at all.
TEST_F(SchedulerTest, SoakTenThousandDays) {
  // 02:30 and 02:15 fall into the hour that is skipped in spring and repeated in autumn, where a
  // run is most easily lost or doubled.
  auto daily = Item("täglich", {Sched("daily", "02:30")});
  auto weekly = Item("wöchentlich", {Sched("weekly", "02:15", 0)});
  auto monthly = Item("monatlich", {Sched("cron", "", 0, "0 2 1 * *")});
  auto every = Item("alle 53 Stunden", {Sched("cron", "", 0, "@every 53h")});
  auto off = Item("aus", {Sched("hourly", "")}, false);
  auto disabled_schedule = Sched("hourly", "");
  disabled_schedule.Enabled = false;
  auto quiet = Item("still", {disabled_schedule});
  for (const auto& it : {daily, weekly, monthly, every, off, quiet}) Put(it);

  base::SetLogLevel(base::LogLevel::kWarn);
  const Time start = Local(2026, 1, 1, 0, 0);
  FakeTimers timers(start);
  FakeJobs jobs(timers);
  Options o;
  // The default probe period would add 48 calls a day, some 480000 over the test, to the records
  // that each backups() call searches.
  o.usage_every = 24h;
  o.probe_every = 24h;
  auto s = Make(timers, jobs, nullptr, o);
  s->Start();
  const int kDays = 10000;
  for (int day = 1; day <= kDays; ++day) {
    timers.AdvanceTo(Local(2026, 1, 1 + day, 2, 30));
    // 103 reloads at the very moment of a firing: the rebuilt table must neither fire the daily
    // schedule again nor skip its next day.
    if (day % 97 == 0) s->Reload();  // right after the daily one fired
  }
  base::SetLogLevel(base::LogLevel::kInfo);
  const Time end = Local(2026, 1, 1 + kDays, 2, 30);

  auto d = jobs.backups(daily.ID);
  ASSERT_EQ(d.size(), static_cast<size_t>(kDays + 1));  // from the first day on
  for (size_t i = 0; i < d.size(); ++i) {
    // Noon stands for the calendar day, since no change of the clocks touches it. Only the dates
    // are compared, because on the day of a change the run may come at another hour.
    CivilTime want = Local(2026, 1, 1 + static_cast<int>(i), 12, 0).Civil();
    CivilTime got = d[i].Local().Civil();
    ASSERT_EQ(std::make_tuple(got.year, got.month, got.day), std::make_tuple(want.year, want.month, want.day)) << i;
  }

  auto w = jobs.backups(weekly.ID);
  // The 9997 days from that first Sunday on hold 1429 Sundays; the added 6 rounds the division up.
  ASSERT_EQ(w.size(), static_cast<size_t>((kDays - 3 + 6) / 7));  // 2026-01-04 is the first Sunday
  for (size_t i = 0; i < w.size(); ++i) {
    ASSERT_EQ(w[i].Local().Civil().weekday, 0) << i;
    if (i > 0) {
      // A week measured in real time is an hour shorter or longer when the clocks change within
      // it.
      ASSERT_GE(w[i].Sub(w[i - 1]), std::chrono::hours(7 * 24 - 1)) << i;
      ASSERT_LE(w[i].Sub(w[i - 1]), std::chrono::hours(7 * 24 + 1)) << i;
    }
  }

  auto m = jobs.backups(monthly.ID);
  CivilTime last = end.Local().Civil();
  // January 2026 counts, as the start lies before 02:00 on the 1st, and so does the final month,
  // since the end at 02:30 is past that time. Ending in May 2053 gives 27 * 12 + 5 = 329 runs.
  ASSERT_EQ(static_cast<int>(m.size()), (last.year - 2026) * 12 + last.month);
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i].Local().Civil().day, 1);

  // A reload starts the interval afresh, as a rebuilt table does.
  auto e = jobs.backups(every.ID);
  // A reload just before a run throws away almost 53 hours, and the new interval adds 53 more.
  // Reloads are 97 days apart, so at most one falls between two runs and the gap stays within 106
  // hours.
  for (size_t i = 1; i < e.size(); ++i) {
    ASSERT_GE(e[i].Sub(e[i - 1]), std::chrono::hours(53)) << i;
    ASSERT_LE(e[i].Sub(e[i - 1]), std::chrono::hours(2 * 53)) << i;
  }
  // Without reloads there would be 4528 runs; each of the 103 reloads can cost at most one.
  EXPECT_GE(e.size(), static_cast<size_t>(kDays * 24 / 53 - kDays / 97));

  EXPECT_THAT(jobs.backups(off.ID), IsEmpty());
  EXPECT_THAT(jobs.backups(quiet.ID), IsEmpty());
}

// Thirteen months of an hourly schedule through three changes: one run in
// every real hour.
TEST_F(SchedulerTest, HourlyAcrossChanges) {
  auto hourly = Item("stündlich", {Sched("hourly", "")});
  Put(hourly);
  base::SetLogLevel(base::LogLevel::kWarn);
  const Time start = Local(2026, 1, 1, 0, 0);
  FakeTimers timers(start);
  FakeJobs jobs(timers);
  auto s = Make(timers, jobs);
  s->Start();
  const int kDays = 400;
  for (int day = 1; day <= kDays; ++day) {
    timers.AdvanceTo(Local(2026, 1, 1 + day, 0, 0));
    if (day % 97 == 0) s->Reload();  // at midnight, when it just fired
  }
  base::SetLogLevel(base::LogLevel::kInfo);
  auto h = jobs.backups(hourly.ID);
  // Counted in elapsed hours, 400 * 24 = 9600, as both ends lie in winter time. Midnight at the
  // start is not counted, the one at the end is.
  ASSERT_EQ(static_cast<int64_t>(h.size()), Local(2026, 1, 1 + kDays, 0, 0).Sub(start) / std::chrono::hours(1));
  // The gap is real time, so the repeated hour in autumn needs its own run and the skipped one in
  // spring leaves no hole.
  for (size_t i = 1; i < h.size(); ++i) ASSERT_EQ(h[i].Sub(h[i - 1]), std::chrono::hours(1)) << i;
}

// Thirteen months with a backup window from 22 to 6: every backup starts
// inside the window, at most once a minute per item, and each day's runs
// outside the window become one run at its opening.
TEST_F(SchedulerTest, SoakWithBackupWindow) {
  auto hourly = Item("stündlich", {Sched("hourly", "")});
  auto daily = Item("mittags", {Sched("daily", "12:30")});
  auto night = Item("nachts", {Sched("daily", "02:30")});
  for (const auto& it : {hourly, daily, night}) Put(it);
  Window(22, 6);
  base::SetLogLevel(base::LogLevel::kWarn);
  // Starting and ending at noon puts whole nights into the test, so each of the 400 days has
  // exactly one opening at 22:00 and one 02:30.
  const Time start = Local(2026, 1, 1, 12, 0);
  FakeTimers timers(start);
  FakeJobs jobs(timers);
  Options o;
  o.usage_every = 24h;
  o.probe_every = 24h;
  auto s = Make(timers, jobs, nullptr, o);
  s->Start();
  const int kDays = 400;
  for (int day = 1; day <= kDays; ++day) timers.AdvanceTo(Local(2026, 1, 1 + day, 12, 0));
  base::SetLogLevel(base::LogLevel::kInfo);
  const model::TimeWindow window{true, 22, 6};
  for (const auto& it : {hourly, daily, night}) {
    auto b = jobs.backups(it.ID);
    for (size_t i = 0; i < b.size(); ++i) {
      ASSERT_TRUE(window.Contains(b[i].Local())) << it.Name << " " << b[i].Local().FormatRFC3339();
      if (i > 0) {
        // Catches a deferred run and a regular firing of the same item that both start at the
        // opening.
        ASSERT_GE(b[i].Sub(b[i - 1]), std::chrono::minutes(1)) << it.Name << " " << i;
      }
    }
  }
  EXPECT_EQ(jobs.backups(daily.ID).size(), static_cast<size_t>(kDays));  // each at 22:00
  EXPECT_EQ(jobs.backups(night.ID).size(), static_cast<size_t>(kDays));
  for (const Time& t : jobs.backups(daily.ID)) ASSERT_EQ(t.Local().Civil().hour, 22);
  // Eight runs a day in the window (22:00 merged with the waiting run):
  // 22, 23, 0-5 o'clock, give or take the hour of a change.
  const size_t hours = jobs.backups(hourly.ID).size();
  EXPECT_GE(hours, static_cast<size_t>(kDays * 8 - 10));
  EXPECT_LE(hours, static_cast<size_t>(kDays * 8 + 10));
}

}  // namespace
}  // namespace corvid::scheduler

namespace corvid::scheduler {
namespace {

// The real clock, timers and engine: an "@every 1s" schedule queues
// backups within a few seconds, and none after Stop.
TEST(SchedulerSystemTest, RealTimersReachTheEngine) {
  testkit::EngineHome home;
  home.Start();
  model::Vault v = home.LocalVault("v", home.Join("vault"), "pw");
  home.Put(v);
  auto it = testkit::EngineHome::FilesItem("sekündlich", {home.Join("src")}, v.ID);
  model::Schedule s;
  s.ID = Uuid::NewRandom();
  s.Kind = "cron";
  s.Cron = "@every 1s";
  s.Enabled = true;
  it.Schedules = {s};
  home.Put(it);
  // Takes the form of New without options, so system timers, the engine and the history table are
  // all the real ones.
  auto sched = Scheduler::New(home.cfg(), home.hist(), home.engine());
  sched->Start();
  // Only a ceiling: two runs come within seconds even on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t rows = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    rows = home.hist().List(history::Filter{.Type = "backup"})->size();
    if (rows >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(rows, 2u);
  // Shows that a firing wrote the schedule's next run through to the history's table.
  EXPECT_FALSE(home.hist().KVGet(NextRunKey(s.ID))->empty());
  sched->Stop();
  // Stop leaves running jobs alone, so the engine has to finish before the rows are counted;
  // otherwise a late row would look like a new backup.
  home.WaitIdle();
  const size_t after_stop = home.hist().List(history::Filter{.Type = "backup"})->size();
  // Longer than the schedule's interval of one second, so an entry that survived Stop would have
  // fired in the meantime.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(home.hist().List(history::Filter{.Type = "backup"})->size(), after_stop);
}

}  // namespace
}  // namespace corvid::scheduler
