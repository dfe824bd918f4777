// The agent's shared state opened for one console command: configuration,
// secrets, job history, engine and the service over them.
#pragma once

#include <memory>

#include "api/service.h"
#include "base/error.h"
#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "secrets/secrets.h"

namespace corvid::agentcmd {

class AgentState {
 public:
  // The home folder from $KESTREL_HOME (or the default). The history is
  // opened beside a service that may be running: its jobs stay as they are.
  static Result<std::unique_ptr<AgentState>> Open();
  ~AgentState();  // the service and engine go first, then the history closes
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  api::Service& service() { return *svc_; }
  const config::Paths& paths() const { return paths_; }

 private:
  AgentState() = default;
  config::Paths paths_;
  std::shared_ptr<const secrets::Store> sec_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<history::Store> hist_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<api::Service> svc_;
};

}  // namespace corvid::agentcmd
