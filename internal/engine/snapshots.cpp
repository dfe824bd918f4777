// What a vault holds, without changing it: an item's snapshots, every
// item's snapshots of one vault, the entries of one folder inside a
// snapshot, and the pairing of image snapshots with their file listings.
// None of this takes a vault lock or writes a row.
#include <algorithm>

#include "base/log.h"
#include "engine/engine.h"

namespace corvid::engine {

using base::LogWarn;

namespace {

// A vault of type "pbs" is handed to its own listing and browsing calls; other vaults are read
// through the restic client, with incremental disk images as a third source. The vault-wide
// listing runs the per-item one for each item of the vault and merges what succeeds. The pairing
// functions do no I/O and see only the list passed in. Tags carry the relations: "item:" for the
// owner, "disk:" for the disk, "_listing" for a file listing.
constexpr std::string_view kListingTag = "_listing";

// The first tag of at least 5 characters that begins with prefix.
std::string firstTagWith(const restic::Snapshot& s, std::string_view prefix) {
  for (const auto& t : s.Tags) {
    if (t.size() >= 5 && t.compare(0, prefix.size(), prefix) == 0) return t;
  }
  return "";
}

// Strict, as std::sort requires; snapshots with equal times come out in no fixed order.
bool newerFirst(const restic::Snapshot& a, const restic::Snapshot& b) { return a.Time > b.Time; }

}  // namespace

bool hasTag(const restic::Snapshot& s, std::string_view tag) {
  return std::any_of(s.Tags.begin(), s.Tags.end(), [&](const std::string& t) { return t == tag; });
}

std::string itemTagOf(const restic::Snapshot& s) { return firstTagWith(s, "item:"); }

std::string snapDiskTag(const restic::Snapshot& s) { return firstTagWith(s, "disk:"); }

Result<std::vector<restic::Snapshot>> Engine::Snapshots(const Context& ctx, const Uuid& item_id) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, cfg_.ItemByID(item_id));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(item.VaultID));
  if (vault.Type == "pbs") return pbsSnapshots(ctx, vault, item);

  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  if (item.Kind() == "diskimage" && cfg_.Get().Settings.DiskImageIncremental) {
    CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> out, imageSnapshotsCBT(repo.repo, item));
    // Only this older half may fail without failing the call; an error from imageSnapshotsCBT
    // above is returned.
    auto older = legacyImageSnapshots(ctx, repo.repo, item);
    if (!older) {
      LogWarn("legacy image snapshot listing", {{"item", item.Name}, {"err", older.error()}});
    } else {
      out.insert(out.end(), older->begin(), older->end());
    }
    std::sort(out.begin(), out.end(), newerFirst);
    return out;
  }

  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  // Listing snapshots carry the item's tag too, so the query returns them with the data and the
  // loop has to drop them.
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> all, restic.client.Snapshots(ctx, repo.repo, itemTag(item.ID)));
  std::vector<restic::Snapshot> out;
  for (auto& s : all) {
    if (!hasTag(s, kListingTag)) out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ItemSnapshot>> Engine::SnapshotsForVault(const Context& ctx, const Uuid& vault_id) {
  // Without this check an unknown vault would match no item and look like an empty one.
  CORVID_TRY(cfg_.VaultByID(vault_id));
  const model::Config conf = cfg_.Get();
  std::vector<ItemSnapshot> out;
  for (const auto& item : conf.Items) {
    if (item.VaultID != vault_id) continue;
    auto snaps = Snapshots(ctx, item.ID);
    if (!snaps) {
      LogWarn("cleanup: item snapshot listing", {{"item", item.Name}, {"err", snaps.error()}});
      continue;
    }
    const std::string kind = item.Kind();
    for (auto& s : *snaps) {
      ItemSnapshot is;
      // Fills only the base part; the item's fields are set separately below.
      static_cast<restic::Snapshot&>(is) = std::move(s);
      is.ItemID = item.ID;
      is.ItemName = item.Name;
      is.Kind = kind;
      out.push_back(std::move(is));
    }
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

Result<std::vector<restic::Node>> Engine::Browse(const Context& ctx, const Uuid& vault_id,
                                                 const std::string& snapshot_id, const std::string& dir) {
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, cfg_.VaultByID(vault_id));
  if (vault.Type == "pbs") return browsePBSFiles(ctx, snapshot_id, dir, vault);
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(ResticAccess restic, client(""));
  // The driver puts the id and the folder behind "--": neither can be a flag.
  restic::LsResult ls = restic.client.Ls(ctx, repo.repo, snapshot_id, dir);
  if (ls.err) return Unexpected(*ls.err);
  return std::move(ls.nodes);
}

std::string pairedListing(const std::vector<restic::Snapshot>& all, const restic::Snapshot& d) {
  const std::string disk = snapDiskTag(d);
  auto sameDisk = [&](const restic::Snapshot& s) { return disk.empty() || snapDiskTag(s) == disk; };

  // The next data snapshot of the disk bounds the listings that can be d's.
  std::optional<corvid::Time> next;
  for (const auto& s : all) {
    // Strictly later, so d itself, which is usually in the list, never becomes its own bound.
    if (hasTag(s, kListingTag) || !(s.Time > d.Time) || !sameDisk(s)) continue;
    if (!next || s.Time < *next) next = s.Time;
  }
  const restic::Snapshot* best = nullptr;
  for (const auto& s : all) {
    // A listing with exactly d's time still counts. Without a disk tag on d, sameDisk accepts
    // every disk.
    if (!hasTag(s, kListingTag) || s.Time < d.Time || !sameDisk(s)) continue;
    // The bound is exclusive: with data at minutes 0 and 60 and listings at 0, 5 and 60, the first
    // data snapshot gets the listing of 0 and the second that of 60.
    if (next && !(s.Time < *next)) continue;
    if (best == nullptr || s.Time < best->Time) best = &s;
  }
  return best != nullptr ? best->ID : "";
}

std::string pairedListingScoped(const std::vector<restic::Snapshot>& all, const restic::Snapshot& d) {
  const std::string tag = itemTagOf(d);
  // Without an item tag there is nothing to filter by, so the whole list is used.
  if (tag.empty()) return pairedListing(all, d);
  std::vector<restic::Snapshot> mine;
  for (const auto& s : all) {
    if (hasTag(s, tag)) mine.push_back(s);
  }
  return pairedListing(mine, d);
}

}  // namespace corvid::engine
