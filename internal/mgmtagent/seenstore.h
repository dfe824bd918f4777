// The ids of carried-out remote commands, kept in the job history's
// key/value table, so a command replayed after a restart is still refused.
#pragma once

#include <map>
#include <string>

#include "history/history.h"
#include "mgmt/client.h"

namespace corvid::mgmtagent {

class HistorySeenStore final : public mgmt::SeenStore {
 public:
  explicit HistorySeenStore(history::Store& hist) : hist_(hist) {}
  Result<std::map<std::string, int64_t>> Load() override;
  Result<void> Save(const std::map<std::string, int64_t>& seen) override;

  static constexpr std::string_view kKey = "mgmt.seenCommands";

 private:
  history::Store& hist_;
};

}  // namespace corvid::mgmtagent
