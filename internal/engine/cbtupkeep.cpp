// The chunk store's side of listings, retention, maintenance and verify:
// its images as snapshot records, retention per volume, garbage collection
// with a presence check, and every distinct chunk read back.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cbtjobs.h"
#include "imgcbt/backup.h"
#include "imgstore/keep.h"
#include "sys/files.h"

namespace corvid::engine::cbtjobs {

namespace {

imgstore::KeepPolicy keepPolicy(const model::Retention& r) {
  return imgstore::KeepPolicy{.Last = r.KeepLast,
                              .Hourly = r.KeepHourly,
                              .Daily = r.KeepDaily,
                              .Weekly = r.KeepWeekly,
                              .Monthly = r.KeepMonthly,
                              .Yearly = r.KeepYearly};
}

// The images the policy does not keep, each volume counted by itself (an
// item's volumes are separate histories); groups in order of their first
// image in the list, images in list order.
std::vector<std::string> imagesToRemove(const std::vector<imgcbt::ItemImage>& images, const model::Retention& keep) {
  std::vector<std::string> volumes;
  std::map<std::string, std::pair<std::vector<int64_t>, std::vector<std::string>>> groups;
  for (const auto& img : images) {
    auto [it, fresh] = groups.try_emplace(img.Index.Volume);
    if (fresh) volumes.push_back(img.Index.Volume);
    it->second.first.push_back(img.Index.CreatedUnix);
    it->second.second.push_back(img.Name);
  }
  std::vector<std::string> out;
  const imgstore::KeepPolicy policy = keepPolicy(keep);
  for (const auto& v : volumes) {
    const auto& [times, ids] = groups[v];
    const std::vector<bool> kept = imgstore::Keep(times, policy);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!kept[i]) out.push_back(ids[i]);
    }
  }
  return out;
}

// Chunk digests seen so far, kept as their 32 bytes rather than as text (a
// third of the memory). A text that is no valid digest is kept as it is, so
// it is still reported once.
class seenDigests {
 public:
  // True when the digest was not seen before.
  bool insert(const std::string& digest) {
    key k;
    if (decode(digest, k)) return digests_.insert(k).second;
    return others_.insert(digest).second;
  }

 private:
  using key = std::array<char, 32>;
  // A valid digest (64 characters of 0-9 and a-f) as its bytes.
  static bool decode(const std::string& text, key& k) {
    if (text.size() != 2 * k.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      k[i] = static_cast<char>(hi << 4 | lo);
    }
    return true;
  }
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  struct keyHash {
    size_t operator()(const key& k) const noexcept { return std::hash<std::string_view>()({k.data(), k.size()}); }
  };
  std::unordered_set<key, keyHash> digests_;
  std::unordered_set<std::string> others_;
};

// The store of an existing folder beside a repository on a file system;
// none otherwise (nothing is created then).
Result<std::optional<imgstore::Store>> existingStore(const restic::Repo& repo) {
  const std::string root = imgStoreRoot(repo);
  if (root.empty() || !sys::IsDirectory(root)) return std::optional<imgstore::Store>{};
  CORVID_ASSIGN_OR_RETURN(imgstore::Store store, imgStoreFor(repo));
  return std::optional<imgstore::Store>(std::move(store));
}

}  // namespace

Result<std::vector<restic::Snapshot>> imageSnapshotsCBT(const restic::Repo& repo, const model::ProtectedItem& item) {
  // Listing creates nothing, and a vault that cannot hold a store has no
  // images in one.
  CORVID_ASSIGN_OR_RETURN(std::optional<imgstore::Store> store, existingStore(repo));
  std::vector<restic::Snapshot> out;
  if (!store) return out;
  CORVID_ASSIGN_OR_RETURN(std::vector<imgcbt::ItemImage> images, imgcbt::ListItemSnapshots(*store, item.ID.String()));
  for (const auto& img : images) {
    restic::Snapshot s;
    s.ID = img.Name;
    s.ShortID = img.Name.size() > 8 ? img.Name.substr(img.Name.size() - 8) : img.Name;
    s.Time = Time::Unix(img.Index.CreatedUnix).Local();
    s.Paths = List<std::string>{img.Index.Volume + ":"};
    restic::SnapshotSummary sum;
    sum.TotalBytesProcessed = img.Index.VolumeSize > 0 ? static_cast<uint64_t>(img.Index.VolumeSize) : 0;
    uint64_t filled = 0;
    for (const auto& d : img.Index.Chunks) filled += !d.empty();
    sum.DataAdded = filled * static_cast<uint64_t>(imgstore::kChunkSize);
    s.Summary = sum;
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> applyImageRetention(const model::Retention& keep, const restic::Repo& repo,
                                 const model::ProtectedItem& item) {
  CORVID_ASSIGN_OR_RETURN(std::optional<imgstore::Store> store, existingStore(repo));
  if (!store) return {};  // no images, nothing to thin out
  CORVID_ASSIGN_OR_RETURN(std::vector<imgcbt::ItemImage> images, imgcbt::ListItemSnapshots(*store, item.ID.String()));
  const std::vector<std::string> gone = imagesToRemove(images, keep);
  for (const auto& name : gone) CORVID_TRY(store->DeleteIndex(name));
  if (!gone.empty()) CORVID_TRY(store->GC(Context::Background()));
  return {};
}

Result<RetentionCounts> imageRetentionCounts(const restic::Repo& repo, const model::ProtectedItem& item,
                                             const model::Retention& policy) {
  CORVID_ASSIGN_OR_RETURN(std::optional<imgstore::Store> store, existingStore(repo));
  RetentionCounts out;
  if (!store) return out;
  CORVID_ASSIGN_OR_RETURN(std::vector<imgcbt::ItemImage> images, imgcbt::ListItemSnapshots(*store, item.ID.String()));
  out.total = static_cast<int64_t>(images.size());
  out.remove = static_cast<int64_t>(imagesToRemove(images, policy).size());
  out.keep = out.total - out.remove;
  return out;
}

Result<void> maintainImageStore(const restic::Repo& repo) {
  CORVID_ASSIGN_OR_RETURN(std::optional<imgstore::Store> store, existingStore(repo));
  if (!store) return {};
  if (auto gc = store->GC(Context::Background()); !gc) return Unexpected(Errorf("GC: %w", gc.error()));
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, store->ListSnapshots());
  for (const auto& name : names) {
    auto idx = store->ReadIndex(name);
    if (!idx) return Unexpected(Errorf("Snapshot %s: Index unlesbar: %w", name, idx.error()));
    CORVID_ASSIGN_OR_RETURN(imgstore::VerifyResult v, store->Verify(Context::Background(), *idx, false));
    if (v.bad > 0) {
      return Unexpected(Errorf("Snapshot %s: %d von %d Blöcken fehlen im Chunk-Store", name, v.bad, v.checked));
    }
  }
  return {};
}

Result<void> verifyImages(JobKit& kit, const Context& ctx, const std::string& log_path, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, kit.repoFor(ctx, vault));
  // The summary log only; without it the text goes nowhere and the check
  // still runs.
  std::shared_ptr<Writer> file = kit.appendLog(log_path);
  DiscardWriter none;
  Writer& out = file ? static_cast<Writer&>(*file) : static_cast<Writer&>(none);
  return verifyImageStore(ctx, out, repo.repo);
}

Result<void> verifyImageStore(const Context& ctx, Writer& out, const restic::Repo& repo) {
  CORVID_ASSIGN_OR_RETURN(std::optional<imgstore::Store> store, existingStore(repo));
  if (!store) return {};
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, store->ListSnapshots());
  if (names.empty()) return {};
  auto write = [&](const std::string& text) { (void)out.Write(text); };
  write(Sprintf("=== Integritaetspruefung Disk-Image-Store: %d Snapshot(s), Bloecke werden zurueckgelesen (deep) ===\n",
                names.size()));

  // One index in memory at a time, and one set of the chunks seen across
  // the store: a store of many images of a large volume would not fit
  // otherwise.
  seenDigests seen;
  int64_t read = 0, bad = 0;
  // The sample is the greatest name. It is reassembled first: that reads
  // and checks every chunk of it, so a good sample's chunks count as read
  // and the pass below skips it. A sample that fails leaves its chunks to
  // the pass, which names the bad ones, and its failure is reported after
  // theirs. An index unreadable now is named by the pass.
  const std::string& sample_name = names.back();
  std::optional<Error> sample_failure;
  bool sampled = false;
  if (auto sample = store->ReadIndex(sample_name)) {
    DiscardWriter sink;
    Result<void> r = store->Reassemble(ctx, *sample, sink);
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (r) {
      for (const auto& d : sample->Chunks) {
        if (!d.empty() && seen.insert(d)) ++read;
      }
      sampled = true;
    } else {
      sample_failure = r.error();
    }
  }
  std::string file, plain;  // reused from chunk to chunk
  for (const auto& name : names) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (sampled && name == sample_name) continue;  // every chunk of it was read and is good
    auto idx = store->ReadIndex(name);
    if (!idx) return Unexpected(Errorf("Snapshot %s: Index unlesbar: %w", name, idx.error()));
    for (const auto& d : idx->Chunks) {
      if (d.empty() || !seen.insert(d)) continue;
      ++read;
      if (auto got = store->GetInto(d, file, plain); !got) {
        write(Sprintf("FEHLER: Block %s fehlt/korrupt: %v\n", d, got.error()));
        ++bad;
      }
    }
  }
  if (bad > 0) return Unexpected(Errorf("Disk-Image-Store: %d von %d Bloecken fehlen oder sind korrupt", bad, read));
  if (sample_failure) {
    return Unexpected(Errorf("Stichproben-Reassemble von Snapshot %s fehlgeschlagen: %w", sample_name, *sample_failure));
  }
  write(Sprintf("Disk-Image-Store ok: %d Bloecke fehlerfrei zurueckgelesen, Reassemble von %s erfolgreich.\n", read,
                sample_name));
  return {};
}

}  // namespace corvid::engine::cbtjobs
