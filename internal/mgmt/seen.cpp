/*
 * Keeps two indexes under one mutex, a map that answers whether an id was seen and a time-ordered
 * set that lets forgetting stop early, and changes both together.
 */
#include "mgmt/seen.h"

#include <limits>

#include "mgmt/signing.h"

namespace corvid::mgmt {

Result<std::vector<bool>> MemorySeenStore::ClaimNew(const std::vector<SeenClaim>& claims) {
  std::lock_guard lock(mu_);
  std::vector<bool> fresh;
  fresh.reserve(claims.size());
  for (const SeenClaim& c : claims) {
    const bool added = ids_.emplace(std::string(c.id), c.forget_at).second;
    if (added && c.forget_at != 0) expiring_.emplace(c.forget_at, std::string(c.id));
    fresh.push_back(added);
  }
  return fresh;
}

Result<void> MemorySeenStore::ForgetBefore(int64_t now) {
  std::lock_guard lock(mu_);
  // Strictly before now: with expiry 1000 an id is kept through 1120, the last second
  // VerifyCommand accepts its command.
  while (!expiring_.empty() && expiring_.begin()->first < now) {
    ids_.erase(expiring_.begin()->second);
    expiring_.erase(expiring_.begin());
  }
  return {};
}

int64_t ForgetTime(int64_t expiry) {
  if (expiry == 0) return 0;
  if (expiry > std::numeric_limits<int64_t>::max() - kCommandClockSlack) return std::numeric_limits<int64_t>::max();
  return expiry + kCommandClockSlack;
}

}  // namespace corvid::mgmt
