// Retention after backups: the vault's keep counts, or the item's own when
// the vault sets none, applied with restic forget by the item tag.
#include "base/log.h"
#include "engine/engine.h"

namespace corvid::engine {

model::Retention Engine::effectiveRetention(const model::ProtectedItem& item) const {
  if (auto v = cfg_.VaultByID(item.VaultID); v && !v->Retention.IsZero()) return v->Retention;
  return item.Retention;
}

Result<void> Engine::applyRetention(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                    const model::ProtectedItem& item, const model::Retention& keep) {
  // The server of an append-only vault refuses deletions; it keeps its own
  // retention.
  if (auto v = cfg_.VaultByID(item.VaultID); v && v->AppendOnly) {
    base::LogInfo("append-only Ziel: Aufbewahrung wird serverseitig durchgesetzt — kein Löschen",
                  {{"vault", v->Name}, {"item", item.Name}});
    return {};
  }
  if (item.Kind() == "diskimage" && cfg_.Get().Settings.DiskImageIncremental) {
    return kinds_.applyImageRetention(keep, repo, item);
  }
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::ForgetGroup> groups,
                          client.Forget(ctx, repo, itemTag(item.ID), keep));
  size_t kept = 0, removed = 0;
  for (const auto& g : groups) {
    kept += g.Keep.size();
    removed += g.Remove.size();
  }
  client.LogLine("Aufbewahrung: %d Sicherung(en) behalten, %d entfernt.", kept, removed);
  return {};
}

}  // namespace corvid::engine
