// Job kinds whose modules have not landed in this build yet. Each answers an
// error that names the missing kind and wraps ErrKindMissing, and honours
// its contract otherwise: the operations that must end their job through
// finish do so. A kind's own file replaces its entry here.
#include "engine/engine.h"

namespace corvid::engine {

namespace {

Error missing(std::string_view kind) { return Errorf("%s: %w", kind, ErrKindMissing); }

}  // namespace

StagedFolder Engine::stageDatabaseDump(const Context&, const std::string&, const model::ProtectedItem&) {
  return {"", missing("Datenbank-Sicherung")};
}

StagedFolder Engine::stageEmailDump(const Context&, const std::string&, const model::ProtectedItem&) {
  return {"", missing("E-Mail-Sicherung")};
}

PreparedSources Engine::prepareHyperVSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Hyper-V-Sicherung")};
}

PreparedSources Engine::prepareExchangeSources(const Context&, const std::string&, const model::ProtectedItem&) {
  return {{}, nullptr, missing("Exchange-Sicherung")};
}

}  // namespace corvid::engine
