#include "mgmtagent/seenstore.h"

#include "json/json.h"

namespace corvid::mgmtagent {

Result<std::map<std::string, int64_t>> HistorySeenStore::Load() {
  CORVID_ASSIGN_OR_RETURN(std::string text, hist_.KVGet(kKey));
  std::map<std::string, int64_t> seen;
  if (text.empty()) return seen;
  CORVID_TRY(DecodeJson(text, seen));
  return seen;
}

Result<void> HistorySeenStore::Save(const std::map<std::string, int64_t>& seen) {
  return hist_.KVSet(kKey, EncodeJson(seen));
}

}  // namespace corvid::mgmtagent
