// Image browse sessions: a disk-image snapshot of a vault opened without
// restoring it (a chunk-store index, a restic image file with or without
// its file listing, or the disk archives of a backup-server snapshot), its
// NTFS volumes listed and browsed, and single files copied out of it as a
// restore job. They reach the engine only through a JobKit
// (engine/jobkit.h); the engine keeps the open sessions in its registry and
// its methods of the same names call these functions.
//
// Files: imgsessions.cpp (opening, volumes, browsing), imgextract.cpp (file
// extraction).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "diskimage/listing.h"
#include "diskimage/ntfs.h"
#include "diskimage/readerat.h"
#include "engine/jobkit.h"
#include "engine/releaser.h"
#include "json/json.h"
#include "model/model.h"
#include "restic/client.h"
#include "resticfile/file.h"

namespace corvid::engine {

// One volume of an opened image: its key and how many entries it lists.
struct ImageVolume {
  std::string Letter;
  int64_t Files = 0;

  friend bool operator==(const ImageVolume&, const ImageVolume&) = default;
  static constexpr auto JsonFields() {
    return std::tuple(json::Field("letter", &ImageVolume::Letter), json::Field("files", &ImageVolume::Files));
  }
};

// What opening a session returns: its id and its volumes (in no particular
// order).
struct OpenedImageSession {
  std::string ID;
  std::vector<ImageVolume> Volumes;
};

// The listing snapshot of a data snapshot among its item's snapshots (also
// declared in engine.h, which kinds do not include).
std::string pairedListingScoped(const std::vector<restic::Snapshot>& all, const restic::Snapshot& d);

// Refuses restore targets in system folders (also declared in engine.h).
Result<void> SafeRestoreTarget(const std::string& target);

inline constexpr std::string_view kSessionExpiredText = "Sitzung abgelaufen — bitte das Image erneut öffnen";

namespace imgsessions {

// Sessions older than this are closed by the next open.
inline constexpr auto kSessionMaxAge = std::chrono::minutes(30);

// One volume of a session: either the file listing stored beside a restic
// image (entries, read through img) or the NTFS reader over the image with
// its file list.
struct VolSession {
  bool listed = false;
  std::vector<diskimage::ListingEntry> entries;
  std::shared_ptr<diskimage::ReaderAt> img;
  // img when it is a restic snapshot file: extraction fetches the blobs
  // under a file several at a time. The volume starts at byte fileBase of
  // it (a partition of a whole disk; listing entries carry their own).
  std::shared_ptr<resticfile::File> file;
  int64_t fileBase = 0;
  std::optional<diskimage::NTFSReader> reader;
  std::vector<diskimage::FileEntry> fbEntries;

  size_t fileCount() const { return listed ? entries.size() : fbEntries.size(); }
};

// An open session. The registry and every operation hold it through a
// shared handle, so it is closed (its scratch folder removed, then its
// cleanup run: the repository disconnected or the backup-server client
// closed) only when the last of them lets go.
class ImageSession {
 public:
  ImageSession(std::string dir, Releaser cleanup, Time created, Uuid vault_id, std::string snapshot_id)
      : dir_(std::move(dir)),
        cleanup_(std::move(cleanup)),
        created_(created),
        vaultID_(vault_id),
        snapshotID_(std::move(snapshot_id)) {}
  ~ImageSession();
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;

  const std::string& dir() const { return dir_; }
  Time created() const { return created_; }
  const Uuid& vaultID() const { return vaultID_; }
  const std::string& snapshotID() const { return snapshotID_; }

  // Volume key to volume. Filled while the session is opened, read-only
  // afterwards.
  std::map<std::string, VolSession> vols;
  // Whatever the readers need to outlive them (clients, stores), released
  // after the volumes and before cleanup.
  std::vector<std::shared_ptr<void>> keep;
  // One operation at a time: the image readers keep caches without locks.
  std::mutex mu;

  std::vector<ImageVolume> volumes() const;

 private:
  std::string dir_;
  Releaser cleanup_;
  Time created_;
  Uuid vaultID_;
  std::string snapshotID_;
};

// Opens a session over the snapshot of the vault (the vault's type decides
// how). Every failure leaves no folder and no connection behind.
Result<std::shared_ptr<ImageSession>> openImageSession(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                       const std::string& snapshot_id);

// The entries directly inside dir ("", "/" and "." are the root) of the
// volume key.
Result<std::vector<restic::Node>> browse(ImageSession& s, const std::string& key, const std::string& dir);

// The key under which a volume labelled label joins vols: "Partition" for
// an empty label; "label (2)", "label (3)"... while the key is taken.
std::string uniqueVolKey(const std::map<std::string, VolSession>& vols, std::string_view label);

// The path of the last file below root (walked depth first, names in
// lexical order) whose lower-cased name ends in ending; "" when none.
std::string findFile(const std::string& root, std::string_view ending);

// A label built from names found on disks or servers, as a volume key: the
// names' own part made one safe file name (see diskimage::SafeFileComponent),
// the fixed kind texts ("Windows/Daten") kept.
std::string gptVolumeLabel(const diskimage::Partition& part);

// One extraction order.
struct ExtractRequest {
  std::string key;                 // volume
  std::vector<std::string> paths;  // files or folders; empty: the whole volume
  std::string target;              // folder (unless toOriginal)
  bool toOriginal = false;
  std::string policy;  // "keep", "version", anything else overwrites
};

// The refusals that come before the job exists: the volume and the target.
Result<void> checkExtraction(ImageSession& s, const ExtractRequest& req);

// The extraction job's body: its log, the walk and the files. rec is the
// running row (for its log file); the caller ends the row with the result.
// Holds s.mu for the whole walk.
Result<void> extractImageFiles(JobKit& kit, const Context& ctx, const model::JobRecord& rec, ImageSession& s,
                               const ExtractRequest& req);

// The folders that a volume's files go into: below the target folder the
// key's own folders ("Windows/Daten (2)" is Windows, then Daten (2)), each
// one safe file name, empty and "." parts left out; to the original place
// the same with ":" after the last one ("C" is C:). Never empty.
std::vector<std::string> volumeRootComponents(std::string_view key, bool to_original);

// The path of an entry below the destination root as cleaned components
// (each one safe file name), or nothing when it would lead out of the root
// or name the root itself.
std::optional<std::vector<std::string>> restoreComponents(std::string_view entry_path);

// The free name beside an existing file name in the open folder dir_fd:
// "stem (wiederhergestellt).ext", then "stem (wiederhergestellt 2).ext"...
// Stops with an error when a name's status cannot be had for another reason
// than its absence, or after max_tries names.
Result<std::string> uniqueRestoreName(int dir_fd, std::string_view name, int max_tries = 10000);

// Time as hours, minutes and seconds with unit letters, rounded to the
// second ("40s", "1m5s", "2h0m3s").
std::string roundedDuration(Clock::duration d);

}  // namespace imgsessions
}  // namespace corvid::engine
