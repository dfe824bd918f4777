// The replay guard's memory: the ids of carried-out commands, each kept
// until the last moment at which its command could still pass the checks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvid::mgmt {

// One command id to record and the Unix second after which it may be
// forgotten; 0 keeps it for good.
struct SeenClaim {
  std::string_view id;
  int64_t forget_at = 0;
};

// Where the ids live. A store kept on disk lets a replay be refused after
// a restart too; it must answer without reading every id it holds.
class SeenStore {
 public:
  virtual ~SeenStore() = default;
  // Records every id not recorded yet, all in one step, and says for each
  // whether it was new (false: recorded before, or earlier in the list).
  virtual Result<std::vector<bool>> ClaimNew(const std::vector<SeenClaim>& claims) = 0;
  // Forgets every id whose forget time is set and lies before now.
  virtual Result<void> ForgetBefore(int64_t now) = 0;
};

// The ids in memory, for as long as the process runs.
class MemorySeenStore final : public SeenStore {
 public:
  Result<std::vector<bool>> ClaimNew(const std::vector<SeenClaim>& claims) override;
  Result<void> ForgetBefore(int64_t now) override;

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> ids_;
  std::set<std::pair<int64_t, std::string>> expiring_;  // by forget time; ids kept for good are not here
};

// When a command's id may be forgotten: the clock slack after its expiry,
// which is also the last moment the checks accept it; 0 (keep for good)
// for a command that never expires. An expiry so late that the sum would
// pass the largest time saturates there instead of wrapping into the past.
int64_t ForgetTime(int64_t expiry);

}  // namespace corvid::mgmt
