/*
 * Builds and tears down the engine and supplies the shared steps that jobs are made of.
 * Construction fills empty options, clears leftover folders and starts the queue; shutdown stops
 * the queue before it cancels and waits for jobs. A job takes its vault's gate, registers a cancel
 * function and brackets its work with startJobRow and finishJob. The gate map and the registry
 * share mu_, which is held only for map work, while the queue and the watched rows have mutexes of
 * their own.
 */
#include "engine/engine.h"

#include "base/log.h"
#include "sys/files.h"

namespace corvid::engine {

using base::LogError;

std::string itemTag(const Uuid& item_id) { return "item:" + item_id.String(); }

namespace {

// Leaves the function entries of Options callable, so later code such as now() calls them without
// a test. The kinds and the platform pointers pass through unchanged.
Options withDefaults(Options o) {
  if (!o.now) o.now = [] { return Time::Now(); };
  if (!o.clock) o.clock = [] { return Clock::now(); };
  if (!o.sleep) o.sleep = [](const Context& ctx, Clock::duration d) { return ctx.Sleep(d); };
  if (!o.disk_usage) o.disk_usage = [](std::string_view path) { return diskspace::Usage(path); };
  if (!o.room_to_write) o.room_to_write = [](std::string_view path) { return sys::RoomToWrite(path); };
  if (!o.send_mail) {
    o.send_mail = [](const Context& ctx, const notify::Mail& m, const std::string& subject, const std::string& body) {
      return m.Send(ctx, subject, body);
    };
  }
  if (!o.send_telegram) {
    o.send_telegram = [](const Context& ctx, const notify::Telegram& t, const std::string& text) {
      return t.Send(ctx, text);
    };
  }
  return o;
}

}  // namespace

std::unique_ptr<Engine> Engine::New(config::Store& cfg, std::shared_ptr<const secrets::Store> sec,
                                    history::Store& hist, std::string cache, std::shared_ptr<Bus> bus,
                                    Options options) {
  // The constructor is private, so std::make_unique could not call it. The defaults go in first
  // because the constructor already hands options.now to the progress bus.
  std::unique_ptr<Engine> e(
      new Engine(cfg, std::move(sec), hist, std::move(cache), std::move(bus), withDefaults(std::move(options))));
  // Staging folders of engines that died with their jobs; live ones (of
  // this or another process) keep their locks and stay.
  for (const std::string& gone : sweepStaging(e->workDir())) {
    base::LogInfo("Arbeitsordner eines abgebrochenen Laufs entfernt", {{"path", gone}});
  }
  e->startQueue();
  // Browse folders of sessions that a process left open when it ended.
  mailjobs::sweepMailBrowseLeftovers(e->workDir());
  return e;
}

// Members are initialized in the order the header declares them, and this list relies on it: pbus_
// copies options.now before opts_ moves the options away, bus_ refers to *pbus_, and kinds_ and
// logs_ read the finished opts_.
Engine::Engine(config::Store& cfg, std::shared_ptr<const secrets::Store> sec, history::Store& hist, std::string cache,
               std::shared_ptr<Bus> bus, Options options)
    : cfg_(cfg),
      sec_(std::move(sec)),
      hist_(hist),
      pbus_(std::make_shared<progressBus>(std::move(bus), options.now)),
      bus_(*pbus_),
      cache_(std::move(cache)),
      opts_(std::move(options)),
      kinds_(opts_.kinds),
      logs_(opts_.log_flush_interval),
      root_(WithCancel(Context::Background())),
      notify_(WithCancel(Context::Background())) {
  // Every job kind the options leave empty is the engine's own method.
  auto& k = kinds_;
  // The lambdas hold this, which stays valid because an Engine can be neither copied nor moved. An
  // entry set through the options is left alone.
  if (!k.runPVEBackup) k.runPVEBackup = [this](auto&&... a) { return runPVEBackup(a...); };
  if (!k.stageDatabaseDump) k.stageDatabaseDump = [this](auto&&... a) { return stageDatabaseDump(a...); };
  if (!k.stageEmailDump) k.stageEmailDump = [this](auto&&... a) { return stageEmailDump(a...); };
  if (!k.prepareHyperVSources) k.prepareHyperVSources = [this](auto&&... a) { return prepareHyperVSources(a...); };
  if (!k.prepareExchangeSources) {
    k.prepareExchangeSources = [this](auto&&... a) { return prepareExchangeSources(a...); };
  }
  if (!k.runBackupPBS) k.runBackupPBS = [this](auto&&... a) { return runBackupPBS(a...); };
  if (!k.streamDiskImageCBT) k.streamDiskImageCBT = [this](auto&&... a) { return streamDiskImageCBT(a...); };
  if (!k.streamWholeDiskCBT) k.streamWholeDiskCBT = [this](auto&&... a) { return streamWholeDiskCBT(a...); };
  if (!k.streamLinuxImage) k.streamLinuxImage = [this](auto&&... a) { return streamLinuxImage(a...); };
  if (!k.applyImageRetention) k.applyImageRetention = [this](auto&&... a) { return applyImageRetention(a...); };
}

Engine::~Engine() { Shutdown(); }

void Engine::StopQueue() {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    // Set under qmu_, so that a waiter testing the flag under the same lock cannot miss the
    // notification that follows.
    stopping_ = true;
  }
  qcond_.notify_all();
  std::lock_guard<std::mutex> lock(dispatcherMu_);
  // After the first join the thread is no longer joinable, so a repeated call passes through. The
  // dispatcher thread itself must not call this, as it would join itself.
  if (dispatcher_.joinable()) dispatcher_.join();
}

void Engine::Shutdown() {
  // A second caller arriving during the shutdown waits here until the first is through. The logs
  // stop last because jobs may write to them until jobTasks_ is empty, and notifications are
  // waited for after the jobs because finishJob can still ask for one.
  std::call_once(shutdown_, [this] {
    StopQueue();
    // Queued jobs run under root_; jobs in callers' tasks are reached
    // through the registry.
    root_.cancel();
    // Copied so that the cancel functions run without mu_; the handles from track lock it too when
    // a job ends.
    std::vector<CancelFunc> cancels;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, cancel] : running_) cancels.push_back(cancel);
    }
    for (const auto& cancel : cancels) cancel();
    jobTasks_.Wait();
    notifyTasks_.Wait();
    closeMailSessions();
    logs_.Stop();
  });
}

std::vector<Progress> Engine::ActiveJobs() const { return pbus_->live(); }

Releaser Engine::lockVault(const Uuid& vault_id) {
  std::shared_ptr<VaultGate> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& g = vaultMux_[vault_id];
    if (!g) g = std::make_shared<VaultGate>();
    gate = g;
  }
  // Waits outside mu_, so a busy vault does not hold up Cancel, track or the locks of other
  // vaults. The releaser keeps its own share of the gate.
  gate->acquire();
  return Releaser([gate] { gate->release(); });
}

Result<Releaser> Engine::lockVault(const Context& ctx, const Uuid& vault_id) {
  std::shared_ptr<VaultGate> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& g = vaultMux_[vault_id];
    if (!g) g = std::make_shared<VaultGate>();
    gate = g;
  }
  // A wait that ends with the context's error returns here, before a Releaser exists, so the
  // caller has nothing to release.
  CORVID_TRY(gate->acquire(ctx));
  return Releaser([gate] { gate->release(); });
}

Releaser Engine::track(const std::string& job_id, CancelFunc cancel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Job ids must be unique among running jobs: a second entry under the same id would replace
    // the first, and releasing either handle would remove it.
    running_[job_id] = std::move(cancel);
  }
  return Releaser([this, job_id] {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(job_id);
  });
}

bool Engine::Cancel(const std::string& job_id) {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the function, since the job may end and erase its entry once mu_ is free. True means
    // that cancellation was requested, not that the job has ended.
    if (auto it = running_.find(job_id); it != running_.end()) cancel = it->second;
  }
  if (cancel) {
    (*cancel)();
    return true;
  }
  return CancelQueued(job_id);
}

bool Engine::Busy() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_.empty()) return true;
  }
  // The two mutexes are taken one after the other, never nested, so the answer combines two
  // moments and may be outdated on return.
  std::lock_guard<std::mutex> lock(qmu_);
  return !pending_.empty() || active_ > 0;
}

void Engine::finishJob(model::JobRecord& rec, const std::string& status, const std::string& error_text,
                       bool notify, std::string_view persist_failure) {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    // Rows without a watch entry skip this check. For a watched one, a second end returns before
    // rec is touched: after "error", a later "success" changes no status and sends neither JobDone
    // nor a notification.
    if (auto it = watched_.find(rec.ID); it != watched_.end()) {
      if (it->second->ended) {
        LogError("job row ended twice; keeping the first end", {{"job", rec.ID}, {"status", status}});
        return;
      }
      it->second->ended = true;
    }
  }
  rec.Status = status;
  rec.Error = error_text;
  rec.FinishedAt = now();
  // A failed write is only logged; listeners still learn that the job ended.
  if (auto r = hist_.Finish(rec); !r) LogError(persist_failure, {{"job", rec.ID}, {"err", r.error()}});
  bus_.JobDone(rec);
  if (notify) maybeNotify(rec);
}

Result<model::JobRecord> Engine::startJobRow(const std::string& type, const model::Vault& vault,
                                             const std::string& item_id) {
  model::JobRecord rec;
  rec.ID = Uuid::NewRandom().String();
  rec.ItemID = item_id;
  rec.VaultID = vault.ID.String();
  rec.Type = type;
  rec.Status = "running";
  rec.StartedAt = now();
  // Set before the insert so that the stored row already names its log. If either step fails, the
  // caller gets the error and no row to finish.
  CORVID_ASSIGN_OR_RETURN(rec.LogFile, hist_.LogPath(rec.ID));
  CORVID_TRY(hist_.Insert(rec));
  return rec;
}

bool isCancellation(const Context& ctx, const Error& err) {
  // Both halves are needed: a deadline error while ctx is still live came from some inner time
  // limit and counts as a failure, and so does an unrelated error that arrives after ctx was
  // cancelled.
  return ctx.Done() && (err.Is(ErrCancelled) || err.Is(ErrDeadlineExceeded));
}

Progress statusProgress(const model::JobRecord& rec, const restic::StatusEvent& ev) {
  Progress p;
  p.JobID = rec.ID;
  p.ItemID = rec.ItemID;
  p.Type = rec.Type;
  p.PercentDone = ev.PercentDone;
  p.BytesDone = ev.BytesDone;
  p.TotalBytes = ev.TotalBytes;
  p.FilesDone = ev.FilesDone;
  p.TotalFiles = ev.TotalFiles;
  p.SecondsLeft = ev.SecondsRemaining;
  return p;
}

std::unique_ptr<rateMeter> Engine::newRateMeter() const {
  return std::make_unique<rateMeter>(std::chrono::milliseconds(400), 0.4, opts_.clock);
}

jobLog Engine::openJobLog(const std::string& summary_path) {
  if (summary_path.empty()) return jobLog();
  std::shared_ptr<LogFile> summary, full;
  // Each log opens on its own; one that fails leaves a null pointer, and the job goes on without
  // an error from here.
  if (auto f = logs_.Open(summary_path)) summary = *f;
  if (auto f = logs_.Open(fullLogPath(summary_path))) full = *f;
  return jobLog(std::move(summary), std::move(full), opts_.now);
}

// With cache_ "/data/restic" this gives "/data", so staging and browse folders lie beside the
// cache, and pbsCbtRoot gives "/data/pbscbt/" plus the vault id.
std::string Engine::workDir() const { return sys::DirName(cache_); }

std::string Engine::pbsCbtRoot(const Uuid& vault_id) const {
  return sys::JoinPath(workDir(), "pbscbt", vault_id.String());
}

}  // namespace corvid::engine
