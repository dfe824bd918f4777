// The engine's entries into the image browse sessions (imgsessions.h): the
// registry of open sessions, its sweep on the engine's clock, and the
// extraction job's row.
#include <exception>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/enginekit.h"

namespace corvid::engine {

using base::LogError;

// Keeps the open image sessions in a map guarded by imgMu_ and hands them out as shared pointers,
// so a session that is closed or swept survives until the operation using it ends. Opening sweeps
// first, then registers the new session under a random ID, which the browse, extract and close
// calls take. Extraction runs within the caller's call and records itself as a restore job.
void Engine::sweepImageSessions() {
  std::vector<std::shared_ptr<imgsessions::ImageSession>> old;
  {
    std::lock_guard<std::mutex> lock(imgMu_);
    const Time t = now();
    for (auto it = imgSessions_.begin(); it != imgSessions_.end();) {
      // An age of exactly kSessionMaxAge still counts as valid.
      if (t.Sub(it->second->created()) > imgsessions::kSessionMaxAge) {
        // Moved out before the erase, so that no session is destroyed while the lock is held.
        old.push_back(std::move(it->second));
        it = imgSessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed here, outside the lock, unless an operation still holds one.
  old.clear();
}

// Gives null for an unknown ID. Age is not looked at here, so an old session stays usable until a
// sweep removes it.
std::shared_ptr<imgsessions::ImageSession> Engine::imageSession(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(imgMu_);
  auto it = imgSessions_.find(session_id);
  return it == imgSessions_.end() ? nullptr : it->second;
}

Result<OpenedImageSession> Engine::OpenImageSession(const Context& ctx, const Uuid& vault_id,
                                                    const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  sweepImageSessions();
  EngineKit kit(*this);
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<imgsessions::ImageSession> s,
                          imgsessions::openImageSession(kit, ctx, vault, snapshot_id));
  // The volumes are read before s moves into the map, and the lock is taken only after the opening
  // work is done.
  OpenedImageSession out{Uuid::NewRandom().String(), s->volumes()};
  std::lock_guard<std::mutex> lock(imgMu_);
  imgSessions_[out.ID] = std::move(s);
  return out;
}

Result<std::vector<restic::Node>> Engine::BrowseImageSession(const std::string& session_id, const std::string& key,
                                                             const std::string& dir) {
  auto s = imageSession(session_id);
  if (!s) return Unexpected(Error(std::string(kSessionExpiredText)));
  return imgsessions::browse(*s, key, dir);
}

void Engine::CloseImageSession(const std::string& session_id) {
  // Declared outside the locked block, so the session is let go after the unlock.
  std::shared_ptr<imgsessions::ImageSession> s;
  {
    std::lock_guard<std::mutex> lock(imgMu_);
    auto it = imgSessions_.find(session_id);
    if (it == imgSessions_.end()) return;
    s = std::move(it->second);
    imgSessions_.erase(it);
  }
}

Result<void> Engine::ExtractImageFiles(const Context& parent, const std::string& session_id, const std::string& key,
                                       const std::vector<std::string>& paths, const std::string& target,
                                       bool to_original, const std::string& policy) {
  auto s = imageSession(session_id);
  if (!s) return Unexpected(Error(std::string(kSessionExpiredText)));
  const imgsessions::ExtractRequest req{
      .key = key, .paths = paths, .target = target, .toOriginal = to_original, .policy = policy};
  // A refused request returns before the row is made and leaves no trace in the history.
  CORVID_TRY(imgsessions::checkExtraction(*s, req));

  // The row exists from here on; a history that cannot take it does not
  // stop the extraction.
  model::JobRecord rec;
  rec.ID = Uuid::NewRandom().String();
  rec.VaultID = s->vaultID().String();
  rec.Type = "restore";
  rec.Status = "running";
  rec.StartedAt = now();
  if (auto log = hist_.LogPath(rec.ID)) rec.LogFile = *log;
  if (auto r = hist_.Insert(rec); !r) LogError("recording image extraction", {{"job", rec.ID}, {"err", r.error()}});
  // The row published here still has the status running.
  bus_.JobDone(rec);

  CancellableContext job = WithCancel(parent);
  ScopedCancel cancel_job(job.cancel);
  // Destroyed in reverse order: the job is untracked first, then its context is cancelled. Both
  // happen after finishJob below.
  Releaser untrack = track(rec.ID, job.cancel);

  EngineKit kit(*this);
  Result<void> r = Unexpected(Error("interner Fehler"));
  try {
    r = imgsessions::extractImageFiles(kit, job.ctx, rec, *s, req);
  } catch (const std::exception& ex) {
    LogError("image extraction panicked", {{"job", rec.ID}, {"panic", ex.what()}, {"stack", stackTrace()}});
    r = Unexpected(Errorf("interner Fehler (abgefangen): %v", ex.what()));
  }
  if (r) {
    finishJob(rec, "success", "", false);
  } else if (isCancellation(job.ctx, r.error())) {
    // The row gets the fixed cancellation text, while the caller still receives the original
    // error.
    finishJob(rec, "cancelled", std::string(kCancelledText), false);
  } else {
    finishJob(rec, "error", r.error().message(), false);
  }
  return r;
}

}  // namespace corvid::engine
