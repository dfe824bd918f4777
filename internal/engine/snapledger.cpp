#include "engine/snapledger.h"

#include <dirent.h>

#include <string_view>
#include <utility>
#include <vector>

namespace corvid::engine {

namespace {

// The file names in <location>/snapshots; nullopt when the location is no
// absolute path (restic's other backends) or the folder cannot be read.
std::optional<std::vector<std::string>> snapshotFiles(const std::string& location) {
  if (location.empty() || location[0] != '/') return std::nullopt;
  DIR* d = ::opendir((location + "/snapshots").c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

void snapshotLedger::noteBackup(const std::string& location, const std::string& item_tag,
                                const std::string& snapshot_id) {
  if (snapshot_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  repos_[location].made[snapshot_id] = item_tag;
}

std::optional<snapshotLedger::Count> snapshotLedger::count(const std::string& location, const std::string& item_tag) {
  // Listed under the lock, so that the listings of one repository are
  // numbered in the order they were taken.
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::vector<std::string>> names = snapshotFiles(location);
  if (!names) return std::nullopt;
  repoState& rs = repos_[location];
  const uint64_t listing = ++rs.listings;
  std::map<std::string, uint64_t> seen;
  for (auto& name : *names) {
    auto it = rs.firstSeen.find(name);
    const uint64_t first = it != rs.firstSeen.end() ? it->second : listing;
    seen.emplace(std::move(name), first);
  }
  rs.firstSeen = std::move(seen);
  for (auto it = rs.made.begin(); it != rs.made.end();) {
    it = rs.firstSeen.count(it->first) != 0 ? std::next(it) : rs.made.erase(it);
  }

  Count out;
  out.listing = listing;
  auto base = rs.items.find(item_tag);
  std::set<std::string> ids;
  for (const auto& [name, first] : rs.firstSeen) {
    if (auto m = rs.made.find(name); m != rs.made.end()) {
      if (m->second == item_tag) ids.insert(name);
      continue;
    }
    if (base != rs.items.end()) {
      if (base->second.ids.count(name) != 0) {
        ids.insert(name);
        continue;
      }
      // Present when the item's snapshots were last settled, and not one
      // of them (a snapshot's tags never change).
      if (first <= base->second.listing) continue;
    }
    return out;  // from elsewhere: it might be the item's
  }
  out.ids = std::move(ids);
  return out;
}

void snapshotLedger::settle(const std::string& location, const std::string& item_tag, uint64_t listing,
                            std::set<std::string> ids) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[location].items[item_tag] = itemState{listing, std::move(ids)};
}

}  // namespace corvid::engine
