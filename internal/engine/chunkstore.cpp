// Where the image chunk store of a repository lies and how its key is made:
// a folder beside the repository, named like it with "_cbtimages", keyed by
// the repository password. Both programs derive it the same way, so a store
// written by one opens in the other.
#include <string_view>

#include "crypto/crypto.h"
#include "engine/cbtjobs.h"

namespace corvid::engine::cbtjobs {

namespace {

// Fixed, and the same in every program that opens stores.
constexpr std::string_view kStoreKeyLabel = "blkpool-derive2:";
static_assert(kStoreKeyLabel.size() == 16);

// The backend of a restic location that is no local path ("s3", "sftp"…),
// or "" for a plain path.
std::string_view backendOf(std::string_view location) {
  size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = location.substr(0, colon);
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  return scheme;
}

}  // namespace

std::string imgStoreRoot(const restic::Repo& repo) {
  if (repo.Location.empty() || repo.Location[0] != '/') return "";
  return repo.Location + "_cbtimages";
}

Result<imgstore::Store> imgStoreFor(const restic::Repo& repo) {
  // Only a repository on a file system (local, SMB or NFS mount) has a place
  // beside it; anything else would land relative to the working folder.
  if (imgStoreRoot(repo).empty()) {
    std::string_view backend = backendOf(repo.Location);
    return Unexpected(Errorf("inkrementelle Disk-Images (Chunk-Store) gibt es nur auf Zielen mit Dateisystem "
                             "(lokal, SMB, NFS), nicht auf %s",
                             backend.empty() ? "einem relativen Pfad" : std::string(backend) + "-Zielen"));
  }
  std::string material = std::string(kStoreKeyLabel) + repo.Password.str();
  std::string key = crypto::Sha256(material);
  crypto::WipeSecret(material);
  auto store = imgstore::Store::New(repo.Location + "_cbtimages", key);
  crypto::WipeSecret(key);
  return store;
}

}  // namespace corvid::engine::cbtjobs
