// The backup queue: one dispatcher runs queued backups strictly one at a
// time, oldest first, each in a task of its own with a crash guard.
#include <algorithm>
#include <exception>

#include "base/log.h"
#include "engine/engine.h"

namespace corvid::engine {

using base::LogError;
using base::LogWarn;

void Engine::startQueue() {
  dispatcher_ = std::thread([this] { dispatch(); });
}

// Returns an ID even when the queue is full; the caller then learns of the refusal from the row
// and its events. An error comes back only when nothing was queued: an unknown item or vault, no
// log path, or a row that could not be inserted.
Result<std::string> Engine::SubmitBackup(const Uuid& item_id) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  std::string vault_id;
  // An item of kind "pve" skips the vault lookup, so its row and its queue entry carry an empty
  // vault ID.
  if (item.Kind() != "pve") {
    CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
    vault_id = vault.ID.String();
  }

  model::JobRecord row;
  row.ID = Uuid::NewRandom().String();
  row.ItemID = item.ID.String();
  row.VaultID = vault_id;
  row.Type = "backup";
  row.Status = "queued";
  row.StartedAt = now();
  CORVID_ASSIGN_OR_RETURN(row.LogFile, hist_.LogPath(row.ID));
  // The row is stored and announced before the job enters pending_. The dispatcher could otherwise
  // run a job that has no row yet, or listeners could see its end before its "queued" event.
  CORVID_TRY(hist_.Insert(row));
  bus_.JobDone(row);

  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(qmu_);
    if (pending_.size() < kMaxQueued) {
      // queuedIDs_ and pending_ change together under qmu_, so an ID is in the set exactly while
      // its job waits.
      queuedIDs_.insert(row.ID);
      pending_.push_back(queuedJob{row.ID, item.ID, vault_id, row.StartedAt});
      queued = true;
    }
  }
  if (queued) {
    qcond_.notify_all();
    return row.ID;
  }
  row.Status = "error";
  row.Error = std::string(kQueueFullText);
  row.FinishedAt = now();
  if (auto r = hist_.Finish(row); !r) LogWarn("queue full: ending the row failed", {{"job", row.ID}, {"err", r.error()}});
  bus_.JobDone(row);
  return row.ID;
}

Result<void> Engine::endWaitingRow(const std::string& job_id) {
  // The record names only the job: the row keeps its item, vault and start,
  // and listeners know the rest from the row's "queued" announcement.
  model::JobRecord rec;
  rec.ID = job_id;
  rec.Status = "cancelled";
  rec.Error = std::string(kCancelledText);
  rec.FinishedAt = now();
  CORVID_TRY(hist_.Finish(rec));
  bus_.JobDone(rec);
  return {};
}

// Erasing the ID decides the race with dispatch(): whoever takes it out first owns the job. Once
// dispatched, the job is not found here and the answer is false. False also comes back when the
// row could not be ended.
bool Engine::CancelQueued(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    if (queuedIDs_.erase(job_id) == 0) return false;
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const queuedJob& q) { return q.jobID == job_id; });
    if (it != pending_.end()) pending_.erase(it);
  }
  return endWaitingRow(job_id).has_value();
}

// Takes the whole queue in one swap, then ends the rows without holding qmu_. One row that fails
// is logged and the others are still ended.
void Engine::CancelWaiting() {
  std::deque<queuedJob> waiting;
  {
    std::lock_guard<std::mutex> lock(qmu_);
    waiting.swap(pending_);
    queuedIDs_.clear();
  }
  for (const queuedJob& q : waiting) {
    if (auto r = endWaitingRow(q.jobID); !r) {
      LogWarn("ending a waiting backup's row failed", {{"job", q.jobID}, {"err", r.error()}});
    }
  }
}

size_t Engine::QueueLength() const {
  std::lock_guard<std::mutex> lock(qmu_);
  return pending_.size();
}

std::vector<QueuedJob> Engine::QueuedJobs() const {
  std::lock_guard<std::mutex> lock(qmu_);
  std::vector<QueuedJob> out;
  out.reserve(pending_.size());
  for (const auto& q : pending_) out.push_back(QueuedJob{q.jobID, q.itemID.String()});
  return out;
}

bool Engine::MoveQueued(const std::string& job_id, bool to_front) {
  std::lock_guard<std::mutex> lock(qmu_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const queuedJob& q) { return q.jobID == job_id; });
  if (it == pending_.end()) return false;
  // Copied out first, because erase() invalidates the iterator. queuedIDs_ stays as it is, since
  // the job is still waiting.
  queuedJob job = *it;
  pending_.erase(it);
  if (to_front) {
    pending_.push_front(std::move(job));
  } else {
    pending_.push_back(std::move(job));
  }
  return true;
}

void Engine::dispatch() {
  std::unique_lock<std::mutex> lock(qmu_);
  while (true) {
    // active_ == 0 is what keeps backups strictly one at a time. The wait gives up qmu_ while it
    // sleeps, so jobs can be submitted, moved or cancelled meanwhile.
    qcond_.wait(lock, [this] { return stopping_ || (!pending_.empty() && active_ == 0); });
    // Stopping wins over waiting jobs: they stay in pending_ until CancelWaiting() ends them.
    if (stopping_) return;
    queuedJob job = pending_.front();
    pending_.pop_front();
    queuedIDs_.erase(job.jobID);
    // Counted in the same locked section as the removal, so no one holding qmu_ sees the job as
    // neither waiting nor active.
    ++active_;
    lock.unlock();
    jobTasks_.Go([this, job] { runQueued(job); });
    lock.lock();
  }
}

std::shared_ptr<Engine::JobWatch> Engine::watchJob(const std::string& job_id) {
  auto w = std::make_shared<JobWatch>();
  std::lock_guard<std::mutex> lock(watchMu_);
  watched_[job_id] = w;
  return w;
}

void Engine::unwatchJob(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(watchMu_);
  watched_.erase(job_id);
}

// Keeps the latest record of a watched job for runQueued() to end the row with; records of other
// jobs are ignored.
void Engine::noteJobRecord(const model::JobRecord& rec) {
  std::lock_guard<std::mutex> lock(watchMu_);
  if (auto it = watched_.find(rec.ID); it != watched_.end()) it->second->record = rec;
}

void Engine::runQueued(const queuedJob& job) {
  // Registered before the backup starts, so that no record it reports is missed. The shared
  // pointer stays valid here after unwatchJob() drops the map's copy.
  auto watch = watchJob(job.jobID);
  std::optional<std::string> crash;
  std::string stack;
  std::optional<Error> failure;
  try {
    JobResult res = runBackup(root_.ctx, job.jobID, job.itemID);
    if (res.err) {
      LogWarn("queued backup failed", {{"item", job.itemID}, {"err", *res.err}});
      failure = res.err;
    }
  } catch (const std::exception& e) {
    crash = e.what();
    stack = stackTrace();
  } catch (...) {
    crash = "unbekannte Ausnahme";
    stack = stackTrace();
  }
  if (crash) LogError("backup panicked", {{"item", job.itemID}, {"panic", *crash}, {"stack", stack}});

  // A row the job did not end (it crashed, its item or vault vanished, or it
  // was refused before it started) must not stay "queued" or "running".
  model::JobRecord rec;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    ended = watch->ended;
    if (watch->record) rec = *watch->record;
  }
  unwatchJob(job.jobID);
  if (!ended) {
    // With no record noted, the row's fields are rebuilt from the queue entry, with the time of
    // queueing as the start.
    if (rec.ID.empty()) {
      rec.ID = job.jobID;
      rec.ItemID = job.itemID.String();
      rec.VaultID = job.vaultID;
      rec.Type = "backup";
      rec.StartedAt = job.queuedAt;
      if (auto log = hist_.LogPath(job.jobID)) rec.LogFile = *log;
    }
    // A crash outranks a returned error. For example, a thrown "disk gone" gives "interner Fehler
    // (abgefangen): disk gone".
    std::string text = crash     ? Sprintf("interner Fehler (abgefangen): %v", *crash)
                       : failure ? failure->message()
                                 : std::string("Sicherung endete ohne Ergebnis");
    finishJob(rec, "error", text, false);
  }

  {
    std::lock_guard<std::mutex> lock(qmu_);
    // Lowered only after the row has its end, so the next backup cannot start before this one is
    // finished. The notify below wakes the dispatcher to check active_ again.
    --active_;
  }
  qcond_.notify_all();
}

}  // namespace corvid::engine
