// Retention after backups: the vault's keep counts, or the item's own when
// the vault sets none, applied with restic forget by the item tag.
#include <optional>
#include <set>
#include <string>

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
  const std::string tag = itemTag(item.ID);
  // restic forget costs about a second even when it removes nothing. It is
  // left out when the item's snapshots are known for certain and the
  // keep-last count keeps them all; the other counts keep one snapshot per
  // period, so a count alone never shows that they keep everything.
  std::optional<snapshotLedger::Count> known = ledger_.count(repo.Location, tag);
  if (known && known->ids && keep.KeepLast > 0 && known->ids->size() <= static_cast<uint64_t>(keep.KeepLast)) {
    const size_t kept = known->ids->size();
    ledger_.settle(repo.Location, tag, known->listing, std::move(*known->ids));
    client.LogLine("Aufbewahrung: %d Sicherung(en) behalten, %d entfernt.", kept, 0);
    return {};
  }
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::ForgetGroup> groups, client.Forget(ctx, repo, tag, keep));
  size_t kept = 0, removed = 0;
  std::set<std::string> kept_ids;
  for (const auto& g : groups) {
    kept += g.Keep.size();
    removed += g.Remove.size();
    for (const auto& s : g.Keep) kept_ids.insert(s.ID);
  }
  if (known) ledger_.settle(repo.Location, tag, known->listing, std::move(kept_ids));
  client.LogLine("Aufbewahrung: %d Sicherung(en) behalten, %d entfernt.", kept, removed);
  return {};
}

}  // namespace corvid::engine
