// What the engine knows of the snapshots in repositories on a file system,
// so that restic forget, which costs about a second even when it removes
// nothing (restic opens the repository), is left out only when it certainly
// cannot remove anything.
//
// A restic snapshot's file name is its id, a digest of its content with its
// tags, so one name stands for one snapshot with fixed tags for good. Per
// repository the ledger keeps in which listing each name was first seen and
// which snapshots this engine's own backups made, for which item; per item,
// the listing taken before its last forget and the snapshots that forget
// kept. Snapshots from anywhere else (other hosts, manual runs, other
// programs) that appeared since then might belong to the item: its count is
// then unknown.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvid::engine {

class snapshotLedger {
 public:
  // The item's snapshots right now, when they are known for certain.
  struct Count {
    uint64_t listing = 0;           // the listing they were counted in
    std::optional<std::set<std::string>> ids;  // nullopt: not known
  };

  // A snapshot made by a backup of the item (by its tag) into the repository.
  void noteBackup(const std::string& location, const std::string& item_tag, const std::string& snapshot_id);
  // Lists the repository's snapshot files and counts the item's among them.
  // nullopt when the location is no folder of a file system (object
  // stores, SFTP) or its snapshot folder cannot be read.
  std::optional<Count> count(const std::string& location, const std::string& item_tag);
  // The item's snapshots as of a listing: those a forget kept that ran after
  // the listing was taken, or those count() found.
  void settle(const std::string& location, const std::string& item_tag, uint64_t listing,
              std::set<std::string> ids);

 private:
  struct itemState {
    uint64_t listing = 0;
    std::set<std::string> ids;
  };
  struct repoState {
    uint64_t listings = 0;
    std::map<std::string, uint64_t> firstSeen;  // snapshot name -> listing that first showed it
    std::map<std::string, std::string> made;    // snapshot id -> item tag of our backup
    std::map<std::string, itemState> items;     // by item tag
  };

  std::mutex mu_;  // repos_
  std::map<std::string, repoState> repos_;
};

}  // namespace corvid::engine
