/*
 * Fails every journal query with ErrNotWindows: the free functions forward to the one Journal that
 * PlatformJournal hands out, whose overrides look at none of their arguments.
 */
#include "usn/usn.h"

namespace corvid::usn {
namespace {

// No change journal on this platform: the fixed message, nothing touched.
class Stub : public Journal {
 public:
  Result<State> Query(std::string_view) override { return Unexpected(ErrNotWindows); }
  // Nothing is created here, so this fails just as Query does.
  Result<State> QueryEnsure(std::string_view volume) override { return Query(volume); }
  Result<std::vector<Change>> ScanSince(std::string_view, uint64_t, int64_t, int64_t) override {
    return Unexpected(ErrNotWindows);
  }
};

}  // namespace

Journal& PlatformJournal() {
  // Built on the first call and shared by all callers; it holds no state they could disturb.
  static Stub stub;
  return stub;
}

Result<State> Query(std::string_view volume) { return PlatformJournal().Query(volume); }
Result<State> QueryEnsure(std::string_view volume) { return PlatformJournal().QueryEnsure(volume); }
Result<std::vector<Change>> ScanSince(std::string_view volume, uint64_t journal_id, int64_t from,
                                      int64_t max_records) {
  return PlatformJournal().ScanSince(volume, journal_id, from, max_records);
}

}  // namespace corvid::usn
