// The NTFS change journal of a live volume: its identity and position, and
// the files changed since a change number (USN). Incremental volume images
// read only the chunks under the files it names.
//
// Only Windows keeps such journals for live volumes. On this Linux build the
// queries end at once with ErrNotWindows and acquire nothing; callers reach
// them through Journal so tests can script a journal.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::usn {

inline const Error ErrNotWindows = Error("USN journal only available on Windows");

// Where a volume's journal stands.
struct State {
  uint64_t JournalID = 0;  // changes when the journal is recreated
  int64_t NextUSN = 0;     // the number the next change will get
  int64_t LowestValidUSN = 0;  // older changes are gone from the journal
  bool operator==(const State&) const = default;
};

// One change: the file's MFT reference and its parent directory's.
struct Change {
  uint64_t FileRef = 0;
  uint64_t ParentRef = 0;
  bool operator==(const Change&) const = default;
};

// The callers' limit on the records of one scan.
inline constexpr int64_t kMaxScanRecords = 2000000;

class Journal {
 public:
  virtual ~Journal() = default;
  virtual Result<State> Query(std::string_view volume) = 0;
  // Query, creating the journal where the platform can and it is missing.
  virtual Result<State> QueryEnsure(std::string_view volume) = 0;
  // The changes from USN from on, at most max_records of them.
  virtual Result<std::vector<Change>> ScanSince(std::string_view volume, uint64_t journal_id, int64_t from,
                                                int64_t max_records) = 0;
};

// This build's journal: the stubs.
Journal& PlatformJournal();

// The same operations on PlatformJournal().
Result<State> Query(std::string_view volume);
Result<State> QueryEnsure(std::string_view volume);
Result<std::vector<Change>> ScanSince(std::string_view volume, uint64_t journal_id, int64_t from,
                                      int64_t max_records);

}  // namespace corvid::usn
