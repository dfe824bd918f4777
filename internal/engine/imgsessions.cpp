// Opening image browse sessions over chunk-store indexes, restic image files
// (with their listing when there is one) and backup-server disk archives,
// and browsing their volumes.
#include "engine/imgsessions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "base/format.h"
#include "base/strings.h"
#include "diskimage/gpt.h"
#include "diskimage/textclean.h"
#include "engine/cbtjobs.h"
#include "engine/pbsimages.h"
#include "imgstore/reader.h"
#include "pbs/imagereader.h"
#include "resticfile/file.h"
#include "sys/files.h"

namespace corvid::engine::imgsessions {

namespace {

constexpr std::string_view kImgSuffix = ".img";

// A backup-server image as a random-access source; the client stays alive
// as long as the reader does.
class PbsImageAt final : public diskimage::ReaderAt {
 public:
  PbsImageAt(std::shared_ptr<pbs::Client> client, pbs::ImageReader reader)
      : client_(std::move(client)), reader_(std::move(reader)) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override { return reader_.ReadAt(buf, n, off); }

 private:
  std::shared_ptr<pbs::Client> client_;
  pbs::ImageReader reader_;
};

// The texts of one kind of image where NTFS cannot be read.
struct NoNTFSTexts {
  std::string_view noNTFS;        // wraps the error of opening the image as one volume
  std::string_view noPartitions;  // a disk without a listable NTFS partition
};

VolSession ntfsVolume(std::shared_ptr<diskimage::ReaderAt> img, diskimage::NTFSReader reader,
                      std::vector<diskimage::FileEntry> files) {
  VolSession v;
  v.img = std::move(img);
  v.reader = std::move(reader);
  v.fbEntries = std::move(files);
  return v;
}

// The image as one NTFS volume under key, else as a GPT disk whose listable
// NTFS partitions become volumes. file: the image when it is a restic
// snapshot file (null otherwise).
Result<void> addNTFSVolumes(ImageSession& s, const std::shared_ptr<diskimage::ReaderAt>& img, const std::string& key,
                            const NoNTFSTexts& texts, const std::shared_ptr<resticfile::File>& file = nullptr) {
  auto whole = diskimage::OpenNTFS(img);
  if (whole) {
    auto files = whole->List();
    if (!files) return Unexpected(Errorf("Dateiliste aus dem Image lesen: %w", files.error()));
    VolSession& v = s.vols[key] = ntfsVolume(img, std::move(*whole), std::move(*files));
    v.file = file;
    return {};
  }
  auto parts = diskimage::WholeDiskNTFSVolumes(img, 512);
  if (!parts) return Unexpected(Errorf(texts.noNTFS, whole.error()));
  bool any = false;
  for (auto& p : *parts) {
    auto files = p.Reader.List();
    if (!files) continue;
    const std::string k = uniqueVolKey(s.vols, gptVolumeLabel(p.Part));
    VolSession& v = s.vols[k] = ntfsVolume(img, std::move(p.Reader), std::move(*files));
    v.file = file;
    v.fileBase = p.Offset;
    any = true;
  }
  if (!any) return Unexpected(Error(std::string(texts.noPartitions)));
  return {};
}

std::string newSessionDir(JobKit& kit) {
  return sys::JoinPath(kit.workDir(), "imgbrowse-" + Uuid::NewRandom().String());
}

// --- chunk store ---

Result<std::shared_ptr<ImageSession>> openChunkStore(JobKit& kit, RepoAccess repo, const model::Vault& vault,
                                                     const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(imgstore::Store store, cbtjobs::imgStoreFor(repo.repo));
  auto opened = store.OpenIndex(snapshot_id);
  if (!opened) return Unexpected(Errorf("Snapshot %s: %w", snapshot_id, opened.error()));
  auto img = std::make_shared<imgstore::IndexReader>(std::move(*opened));
  const std::string key = diskimage::SafeFileComponent(img->index().Volume);

  auto s = std::make_shared<ImageSession>(newSessionDir(kit), std::move(repo.disconnect), kit.now(), vault.ID,
                                          snapshot_id);
  CORVID_TRY(addNTFSVolumes(*s, img, key,
                            {"kein lesbares NTFS im Chunk-Store: %w",
                             "keine lesbaren NTFS-Partitionen im Chunk-Store-Image"}));
  (void)sys::MkdirAll(s->dir(), 0700);
  return s;
}

// --- restic image file ---

// The first tag of a snapshot that begins with prefix, "" when none.
std::string firstTag(const restic::Snapshot& s, std::string_view prefix) {
  for (const auto& t : s.Tags) {
    if (t.starts_with(prefix)) return t;
  }
  return "";
}

// The listing snapshot of a data snapshot: among the snapshots of its item
// and its volume only (an image carries both tags), the earliest listing
// from its time on and before the next image of that volume. Another
// item's or another volume's listing never pairs.
const restic::Snapshot* listingFor(const std::vector<restic::Snapshot>& all, const restic::Snapshot& data) {
  const std::string vol = firstTag(data, "vol:");
  std::vector<restic::Snapshot> same_volume;
  for (const auto& s : all) {
    if (vol.empty() || firstTag(s, "vol:") == vol) same_volume.push_back(s);
  }
  const std::string id = pairedListingScoped(same_volume, data);
  if (id.empty()) return nullptr;
  for (const auto& s : all) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Reads the listing snapshot into the session folder; nullopt on any
// failure (the volume is then read through NTFS).
std::optional<diskimage::Listing> readListing(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                              const restic::Snapshot& listing, const std::string& dir) {
  auto restored = client.Restore(ctx, repo, listing.ID, dir, {}, "always", nullptr);
  if (!restored) return std::nullopt;
  const std::string path = findFile(dir, diskimage::kListingSuffix);
  if (path.empty()) return std::nullopt;
  auto f = sys::File::OpenRegular(path);
  if (!f) return std::nullopt;
  auto read = diskimage::ReadListing(*f);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<std::shared_ptr<ImageSession>> openResticImage(JobKit& kit, const Context& ctx, RepoAccess repo,
                                                      const model::Vault& vault, const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(restic::Client client_value, kit.resticClient());
  auto client = std::make_shared<restic::Client>(std::move(client_value));
  const restic::Repo r = repo.repo;
  // Every restic run costs the derivation of the repository key, so the
  // runs that need nothing of each other overlap: the index files (for the
  // blob lengths) are read while the snapshots are listed. Whatever way
  // this returns, those reads are stopped and waited for first.
  CancellableContext reading = WithCancel(ctx);
  std::shared_future<Result<resticfile::BlobLengths>> lengths =
      std::async(std::launch::async, [client, r, c = reading.ctx] { return client->BlobPlaintextLengths(c, r); })
          .share();
  ScopedCancel stop_reading(reading.cancel);
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> all, client->Snapshots(ctx, repo.repo, ""));
  const restic::Snapshot* data = nullptr;
  for (const auto& s : all) {
    if (s.ID == snapshot_id || s.ShortID == snapshot_id) {
      data = &s;
      break;
    }
  }
  if (data == nullptr) return Unexpected(Error("Snapshot nicht gefunden"));

  auto s = std::make_shared<ImageSession>(newSessionDir(kit), std::move(repo.disconnect), kit.now(), vault.ID,
                                          snapshot_id);
  s->keep.push_back(client);
  CORVID_TRY(sys::MkdirAll(s->dir(), 0700));

  // The image's reader and its listing come from separate restic runs
  // that need nothing of each other: they run side by side. The reader
  // outlives this call: it reads under a context of its own.
  const std::string data_id = data->ID;
  auto opening = std::async(std::launch::async, [client, r, data_id, lengths] {
    return resticfile::File::Open(Context::Background(), client, r, data_id, resticfile::kCacheBlobs, lengths);
  });
  std::optional<diskimage::Listing> listing;
  if (const restic::Snapshot* l = listingFor(all, *data)) listing = readListing(ctx, *client, r, *l, s->dir());
  auto opened = opening.get();
  if (!opened) return Unexpected(Errorf("Image-Zugriff vorbereiten: %w", opened.error()));
  std::shared_ptr<resticfile::File> file = std::move(opened->file);
  std::string name = opened->name;
  if (name.ends_with(kImgSuffix)) name.resize(name.size() - kImgSuffix.size());
  const std::string key = diskimage::SafeFileComponent(name);

  if (listing) {
    VolSession v;
    v.listed = true;
    v.entries = std::move(listing->Entries);
    v.img = file;
    v.file = file;
    s->vols[key] = std::move(v);
  }
  std::shared_ptr<diskimage::ReaderAt> img = file;
  if (s->vols.count(key) == 0) {
    CORVID_TRY(addNTFSVolumes(*s, img, key,
                              {"kein lesbares NTFS-Image im Snapshot gefunden: %w",
                               "keine lesbaren NTFS-Partitionen im Image"},
                              file));
  }
  return s;
}

// --- backup server ---

// A taken key becomes "key (2)", then "key (2) (3)": each try appends to
// the previous one.
std::string appendUntilFree(const std::map<std::string, VolSession>& vols, std::string key) {
  for (int n = 2; vols.count(key) != 0; ++n) key = Sprintf("%s (%d)", key, n);
  return key;
}

Result<std::shared_ptr<ImageSession>> openPBSImages(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                    const std::string& snapshot_id) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  auto client = std::make_shared<pbs::Client>(std::move(cfg));
  // Closed on every failure; a session closes it when it ends.
  Releaser close_client([client] { (void)client->Close(); });
  auto op = client->WithOpContext(ctx);
  CORVID_ASSIGN_OR_RETURN(pbsjobs::PBSImageArchives found, pbsjobs::pbsArchivesFor(ctx, *client, snapshot_id));
  CORVID_TRY(kit.pbsOpenRead(*client, found.type, found.id, found.time));

  auto s = std::make_shared<ImageSession>(newSessionDir(kit), std::move(close_client), kit.now(), vault.ID,
                                          snapshot_id);
  s->keep.push_back(client);
  const bool several = found.archives.size() > 1;
  for (const std::string& a : found.archives) {
    CORVID_ASSIGN_OR_RETURN(pbs::ImageReader reader, client->OpenImage(a));
    auto img = std::make_shared<PbsImageAt>(client, std::move(reader));
    const std::string label = diskimage::SafeFileComponent(pbsjobs::pbsDiskLabel(a));
    auto whole = diskimage::OpenNTFS(img);
    if (whole) {
      auto files = whole->List();
      if (!files) continue;
      s->vols[appendUntilFree(s->vols, label)] = ntfsVolume(img, std::move(*whole), std::move(*files));
      continue;
    }
    auto parts = diskimage::WholeDiskNTFSVolumes(img, 512);
    if (!parts) continue;
    for (auto& p : *parts) {
      auto files = p.Reader.List();
      if (!files) continue;
      const std::string part_label = gptVolumeLabel(p.Part);
      std::string key;
      if (!several) {
        key = part_label.empty() ? label : part_label;
      } else {
        key = part_label.empty() ? label : label + " · " + part_label;
      }
      s->vols[appendUntilFree(s->vols, key)] = ntfsVolume(img, std::move(p.Reader), std::move(*files));
    }
  }
  if (s->vols.empty()) return Unexpected(Error("keine lesbaren NTFS-Partitionen im PBS-Image"));
  (void)sys::MkdirAll(s->dir(), 0700);
  return s;
}

// The parent path of an entry path ("." at the top).
std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// The entry's own name: its path after the last "/".
std::string_view entryName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void findFileIn(const std::string& dir, std::string_view ending, int depth, std::string& found) {
  if (depth > 64) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      findFileIn(p, ending, depth + 1, found);
    } else if (base::ToLowerAscii(n).ends_with(ending)) {
      found = p;
    }
  }
}

}  // namespace

ImageSession::~ImageSession() {
  if (!dir_.empty()) (void)sys::RemoveAll(dir_);
  // The readers go before the clients they read through.
  vols.clear();
  cleanup_.release();
  keep.clear();
}

std::vector<ImageVolume> ImageSession::volumes() const {
  std::vector<ImageVolume> out;
  for (const auto& [key, v] : vols) out.push_back({key, static_cast<int64_t>(v.fileCount())});
  return out;
}

std::string gptVolumeLabel(const diskimage::Partition& part) {
  const std::string kind = diskimage::PartitionKind(part.TypeGUID);
  if (part.Name.empty() || base::EqualFoldAscii(part.Name, kind)) return kind;
  return Sprintf("%s (%s)", kind, diskimage::SafeFileComponent(part.Name));
}

std::string uniqueVolKey(const std::map<std::string, VolSession>& vols, std::string_view label) {
  const std::string base = label.empty() ? std::string("Partition") : std::string(label);
  std::string key = base;
  for (int n = 2; vols.count(key) != 0; ++n) key = Sprintf("%s (%d)", base, n);
  return key;
}

std::string findFile(const std::string& root, std::string_view ending) {
  std::string found;
  findFileIn(root, ending, 0, found);
  return found;
}

Result<std::shared_ptr<ImageSession>> openImageSession(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                       const std::string& snapshot_id) {
  if (vault.Type == "pbs") return openPBSImages(kit, ctx, vault, snapshot_id);
  CORVID_ASSIGN_OR_RETURN(RepoAccess repo, kit.repoFor(ctx, vault));
  if (snapshot_id.starts_with("img-")) return openChunkStore(kit, std::move(repo), vault, snapshot_id);
  return openResticImage(kit, ctx, std::move(repo), vault, snapshot_id);
}

Result<std::vector<restic::Node>> browse(ImageSession& s, const std::string& key, const std::string& dir) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.vols.find(key);
  if (it == s.vols.end()) return Unexpected(Errorf("unbekanntes Laufwerk %q", key));
  std::string_view d = dir;
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) d = ".";

  std::vector<restic::Node> out;
  auto take = [&](const std::string& path, bool is_dir, int64_t size) {
    if (parentOf(path) != d) return;
    restic::Node n;
    n.Name = std::string(entryName(path));
    n.Type = is_dir ? "dir" : "file";
    n.Path = path;
    n.Size = size > 0 ? static_cast<uint64_t>(size) : 0;
    out.push_back(std::move(n));
  };
  const VolSession& v = it->second;
  if (v.listed) {
    for (const auto& e : v.entries) take(e.Path, e.IsDir, e.Size);
  } else {
    for (const auto& e : v.fbEntries) take(e.Path, e.IsDir, e.Size);
  }
  return out;
}

std::string roundedDuration(Clock::duration d) {
  int64_t secs = (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000;
  if (secs < 0) secs = 0;
  const int64_t h = secs / 3600;
  const int64_t m = secs % 3600 / 60;
  const int64_t sec = secs % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return Sprintf("%dm%ds", m, sec);
  return Sprintf("%ds", sec);
}

}  // namespace corvid::engine::imgsessions
