// The ids of carried-out remote commands, kept in the job history one row
// each, so a command replayed after a restart is still refused.
#pragma once

#include <vector>

#include "history/history.h"
#include "mgmt/seen.h"

namespace corvid::mgmtagent {

class HistorySeenStore final : public mgmt::SeenStore {
 public:
  explicit HistorySeenStore(history::Store& hist) : hist_(hist) {}
  Result<std::vector<bool>> ClaimNew(const std::vector<mgmt::SeenClaim>& claims) override;
  Result<void> ForgetBefore(int64_t now) override;

 private:
  history::Store& hist_;
};

}  // namespace corvid::mgmtagent
