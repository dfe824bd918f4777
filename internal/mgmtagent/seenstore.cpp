/*
 * Adapts the job history to the interface for seen commands: claims become history rows, and the
 * history decides which ids are new and which expire.
 */
#include "mgmtagent/seenstore.h"

namespace corvid::mgmtagent {

Result<std::vector<bool>> HistorySeenStore::ClaimNew(const std::vector<mgmt::SeenClaim>& claims) {
  std::vector<history::Store::SeenCommand> rows;
  rows.reserve(claims.size());
  for (const mgmt::SeenClaim& c : claims) rows.push_back({.id = c.id, .forget_at = c.forget_at});
  return hist_.AddSeenCommands(rows);
}

Result<void> HistorySeenStore::ForgetBefore(int64_t now) { return hist_.ForgetSeenCommands(now); }

}  // namespace corvid::mgmtagent
