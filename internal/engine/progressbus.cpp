#include "engine/progressbus.h"

namespace corvid::engine {

progressBus::progressBus(std::shared_ptr<Bus> inner, std::function<Time()> now)
    : inner_(inner ? std::move(inner) : std::make_shared<NopBus>()), now_(std::move(now)) {}

void progressBus::JobProgress(const Progress& p) {
  Progress out = p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (out.StartedAt.IsZero()) {
      if (auto it = live_.find(out.JobID); it != live_.end()) out.StartedAt = it->second.StartedAt;
      if (out.StartedAt.IsZero()) out.StartedAt = now_ ? now_() : Time::Now();
    }
    // Work without a job row (no id) never ends with JobDone: it has no
    // place among the running jobs.
    if (!out.JobID.empty()) live_[out.JobID] = out;
  }
  inner_->JobProgress(out);
}

void progressBus::JobDone(const model::JobRecord& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(job.ID);
  }
  inner_->JobDone(job);
}

std::vector<Progress> progressBus::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Progress> out;
  out.reserve(live_.size());
  for (const auto& [id, p] : live_) out.push_back(p);
  return out;
}

}  // namespace corvid::engine
