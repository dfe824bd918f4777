// Byte ranges of a stored archive: joins the file list's ranges with the
// dynamic index's chunk ends and fetches only the chunks a range touches,
// keeping the last one for the next call (neighbouring small files share a
// chunk). Belongs to one task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pbs/index.h"
#include "pbs/pxar.h"
#include "pbs/restore_target.h"

namespace corvid::pbs {

class Client;

class PxarRanger {
 public:
  PxarRanger(Client& c, std::vector<DidxEntry> entries) : c_(c), entries_(std::move(entries)) {}

  // Writes archive bytes [off, off + len) to dst in archive order. A range
  // past the archive's end writes what there is, then fails with
  // "pxar-Range: unvollständig (%d < %d)"; off + len beyond 2^64 is refused
  // before anything is fetched.
  Result<void> WriteRange(Writer& dst, uint64_t off, uint64_t len);

  // Restores one file list entry below target: a folder is created, a
  // file is written from its range (see RestoreTarget for the safe forms).
  Result<void> RestoreEntry(RestoreTarget& target, const PxarEntry& entry);

  // Archive length (the last chunk's end).
  uint64_t size() const { return entries_.empty() ? 0 : entries_.back().End; }
  const std::vector<DidxEntry>& entries() const { return entries_; }

 private:
  Result<const std::string*> chunk(size_t i);
  uint64_t chunkStart(size_t i) const { return i == 0 ? 0 : entries_[i - 1].End; }

  Client& c_;
  std::vector<DidxEntry> entries_;
  int64_t last_idx_ = -1;
  std::string last_data_;
};

}  // namespace corvid::pbs
