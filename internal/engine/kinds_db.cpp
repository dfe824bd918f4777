// The engine's entries into the staging kinds and the database restore
// (dbjobs.h).
#include "engine/dbjobs.h"
#include "engine/engine.h"
#include "engine/enginekit.h"

namespace corvid::engine {

namespace {

// Runs the e-mail dump and the mailbox queries through dbjobs and turns a staged dump into the
// engine's StagedFolder. The staging folder's owner becomes a shared pointer, so the folder's life
// follows the last holder of the result.
StagedFolder handOver(dbjobs::Staged s) {
  StagedFolder out;
  out.err = std::move(s.err);
  if (s.dir) {
    // The path is read before the owner is moved away; without a staging folder both fields stay
    // empty.
    out.folder = s.dir.path();
    out.dir = std::make_shared<StagingDir>(std::move(s.dir));
  }
  return out;
}

}  // namespace

StagedFolder Engine::stageEmailDump(const Context& ctx, const std::string& log_path, const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return handOver(dbjobs::stageEmailDump(kit, ctx, log_path, item));
}

Result<void> Engine::TestMailbox(const Context&, const model::EmailCfg& cfg) { return dbjobs::testMailbox(cfg); }

Result<std::vector<model::FolderInfo>> Engine::ListMailFolders(const Context&, const model::EmailCfg& cfg) {
  return dbjobs::listMailFolders(cfg);
}

}  // namespace corvid::engine
