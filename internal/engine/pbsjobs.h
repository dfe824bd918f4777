// The job kinds on backup-server (PBS) vaults: the backup job (files as
// pxar directory archives, disk images as fixed-index archives), the item's
// snapshots, browsing inside them and the file restore. They reach the
// engine only through a JobKit (engine/jobkit.h); the engine's methods of
// the same names call them.
//
// Files: pbsnames.cpp (snapshot and archive naming, the archive filter of
// restores), pbsbackup.cpp (the backup job's dispatch, the file backup and
// what both backups share), pbsimagebackup.cpp (the image backup),
// pbsread.cpp (snapshots, browsing, restores).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/jobkit.h"
#include "model/model.h"
#include "pbs/client.h"
#include "restic/client.h"

namespace corvid::engine {

// The backup id of an item on a backup server, and the slug rule behind it
// (also declared in engine.h for the engine's own PBS operations).
std::string pbsIDSlug(std::string_view name);
std::string pbsBackupID(const model::ProtectedItem& item);

}  // namespace corvid::engine

namespace corvid::engine::pbsjobs {

// --- naming ---

// The archive slug of a path element: ASCII letters, digits, '-', '.' and
// '_' stay, everything else becomes '-'; '-' and '.' trimmed at both ends.
std::string pbsArchiveSlug(std::string_view element);

// The archive one source folder of an item becomes.
struct SourceArchive {
  std::string source;  // as configured
  std::string base;    // the folder's last path element
  std::string slug;    // archive base name, "_" clash suffixes included
  std::string archive() const { return slug + ".pxar.didx"; }
};
// The archives of an item's sources in order: the slug of each folder's
// last element, "archiv%d" (1-based position) when that is empty, "_"
// appended while the name is taken. Backups name archives with it, and
// restores to the original place find the source of an archive with it.
std::vector<SourceArchive> pbsSourceArchives(const std::vector<std::string>& sources);
// The configured source whose archive has this base name, "" when none.
std::string pbsSourceForArchive(std::string_view base, const model::ProtectedItem& item);

// The newest snapshot of the group (type, id) strictly before limit, as
// "type/id/time"; "" when none.
std::string newestSnapshotID(const std::vector<pbs::Snapshot>& snaps, const std::string& type, const std::string& id,
                             int64_t limit);

// Paths inside one archive that a restore takes ("/dir/file").
using ArchiveFilter = std::function<bool(const std::string& archive_path)>;
// Which part of the archive (base name) a restore selection takes: kept
// false: none of it; kept with an empty filter: all of it.
struct ArchiveKeep {
  bool kept = false;
  ArchiveFilter filter{};
};
ArchiveKeep pbsArchiveKeep(const std::vector<std::string>& selection, std::string_view base);

// A name from the server (an archive's base name, a file-list path
// component) as one local path component: "", ".", "..", and names with
// "/" or NUL become "_" (renamed is set then); a backslash becomes "_".
std::string pbsSafeComponent(std::string_view name, bool* renamed = nullptr);

// --- backup job ---

// The backup job of an item on a backup-server vault: disk images go to
// runPBSImageBackup, every other kind to runBackupPBSFiles; a Linux block
// image is refused. Ends the job through finish exactly once on every path
// and returns an error whenever the row does not end "success" or
// "warning".
Result<void> runBackupPBS(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                          const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault);
// The source folders of an item as pxar archives with their file lists.
Result<void> runBackupPBSFiles(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault);
// The volumes or disks of a disk-image item as fixed-index archives, same
// contract (pbsimagebackup.cpp).
Result<void> runPBSImageBackup(JobKit& kit, const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                               const FinishFunc& finish, const model::ProtectedItem& item, const model::Vault& vault);

// What both backup jobs do at their end: finish the snapshot, protect it
// on an append-only vault. A failed finish is the error; a failed
// protection is the returned warning text ("" when none), already logged.
Result<std::string> finishPBSSnapshot(const Context& ctx, pbs::Client& client, const model::Vault& vault,
                                      const std::string& snapshot_id, jobLog& log);
// The opening lines the backup jobs share: "Ziel: …" with the port shown
// as 8007 when 0.
void logPBSTarget(jobLog& log, const pbs::Config& cfg);

// --- reading ---

// The item's snapshots in the form restic snapshots have, in server order.
Result<std::vector<restic::Snapshot>> pbsSnapshots(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                   const model::ProtectedItem& item);
// One folder inside a snapshot: at the top the archives as folders, below
// them the archive's entries.
Result<std::vector<restic::Node>> browsePBSFiles(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                                 const std::string& dir, const model::Vault& vault);
// The file restore job: whole archives or chosen paths, into a folder or to
// the item's source folders, under the request's overwrite policy. Ends the
// job through finish exactly once on every path.
Result<void> restorePBSFiles(JobKit& kit, const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                             const model::Vault& vault, const RestoreRequest& req);
// Every archive of a snapshot, or the chosen paths (selection as for
// restores), extracted into target/<archive base name>; for the jobs that
// read a snapshot back before handing it to another program. No log, no
// progress; existing files are replaced.
Result<void> extractPBSToDir(JobKit& kit, const Context& ctx, const std::string& snapshot_id, const std::string& target,
                             const model::Vault& vault, const std::vector<std::string>& selection);

}  // namespace corvid::engine::pbsjobs
