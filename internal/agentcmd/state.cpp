/*
 * Builds the agent's parts in dependency order, each from those made before it, and takes them
 * down in reverse. The first failing step returns its error, and the partly filled state is
 * destroyed on the way out.
 */
#include "agentcmd/state.h"

#include "events/broker.h"
#include "sys/files.h"

namespace corvid::agentcmd {

Result<std::unique_ptr<AgentState>> AgentState::Open() {
  std::unique_ptr<AgentState> s(new AgentState());
  CORVID_ASSIGN_OR_RETURN(s->paths_, config::Resolve());
  CORVID_ASSIGN_OR_RETURN(s->sec_, secrets::New(s->paths_.DataDir));
  CORVID_ASSIGN_OR_RETURN(s->cfg_, config::Store::Load(s->paths_, s->sec_));
  CORVID_ASSIGN_OR_RETURN(s->hist_,
                          history::Store::OpenBeside(sys::JoinPath(s->paths_.DataDir, "history.db"), s->paths_.LogDir));
  s->eng_ = engine::Engine::New(*s->cfg_, s->sec_, *s->hist_, s->paths_.ResticCache, events::NewBroker());
  s->svc_ = api::Service::New(*s->cfg_, s->sec_, *s->hist_, *s->eng_);
  return s;
}

AgentState::~AgentState() {
  svc_.reset();
  eng_.reset();
  // The history is still null when Open failed early.
  if (hist_) (void)hist_->Close();
}

}  // namespace corvid::agentcmd
