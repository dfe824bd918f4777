// The engine's own event sink around the caller's: it keeps the latest
// progress of every running job (what ActiveJobs and the heartbeat show) and
// forwards everything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/job.h"

namespace corvid::engine {

using model::Bus;
using model::NopBus;
using model::Progress;

class progressBus final : public Bus {
 public:
  // inner may be null (nothing is forwarded then).
  progressBus(std::shared_ptr<Bus> inner, std::function<Time()> now);

  // A progress without start time takes the job's first one, or now.
  void JobProgress(const Progress& p) override;
  // Drops the job's live entry and forwards the record unchanged.
  void JobDone(const model::JobRecord& job) override;

  std::vector<Progress> live() const;

 private:
  std::shared_ptr<Bus> inner_;
  std::function<Time()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Progress> live_;
};

}  // namespace corvid::engine
