// Snapshots of a datastore as the administration API lists them, and the
// text id "type/id/time" the rest of the system uses for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::pbs {

struct Snapshot {
  std::string BackupType{};
  std::string BackupID{};
  int64_t BackupTime = 0;          // Unix seconds
  int64_t Size = 0;                // bytes; 0 when the server gives none
  std::vector<std::string> Files{};  // file names (archive indexes, blobs)
  std::string Comment{};

  // "%s/%s/%d" of type, id and time.
  std::string ID() const;
};

struct SnapshotRef {
  std::string BackupType{};
  std::string BackupID{};
  int64_t BackupTime = 0;
};

std::string SnapshotIDText(std::string_view type, std::string_view id, int64_t time);

// Splits "type/id/time" at the first two "/"; the time must be decimal
// digits only. Errors: "ungültige PBS-Snapshot-ID %q", "ungültige Zeit in %q: %w".
Result<SnapshotRef> ParseSnapshotID(std::string_view id);

// Reads the "data" array of a snapshot list answer in the server's order.
Result<std::vector<Snapshot>> parseSnapshotList(std::string_view body);

}  // namespace corvid::pbs
