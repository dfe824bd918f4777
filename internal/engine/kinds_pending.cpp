// Job kinds whose modules have not landed in this build yet. Each answers an
// error that names the missing kind and wraps ErrKindMissing, and honours
// its contract otherwise: the operations that must end their job through
// finish do so. A kind's own file replaces its entry here.
#include "engine/engine.h"

namespace corvid::engine {

namespace {

Error missing(std::string_view kind) { return Errorf("%s: %w", kind, ErrKindMissing); }

}  // namespace

JobResult Engine::runPVEBackup(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, missing("Proxmox-VE-Sicherung")};
}

StagedFolder Engine::stageDatabaseDump(const Context&, const std::string&, const model::ProtectedItem&) {
  return {"", missing("Datenbank-Sicherung")};
}

PreparedSources Engine::prepareHyperVSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Hyper-V-Sicherung")};
}

PreparedSources Engine::prepareExchangeSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Exchange-Sicherung")};
}

Result<void> Engine::streamLinuxImage(const Context&, model::JobRecord&, restic::Client&,
                                      const model::ProtectedItem&, const restic::Repo&) {
  return Unexpected(missing("Linux-Block-Image-Sicherung"));
}

}  // namespace corvid::engine
