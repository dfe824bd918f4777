// The job kinds that stage an item's data in a folder of their own before
// the ordinary file backup takes it: database dumps and mailbox downloads,
// with the database restore that reads such a dump back out of a snapshot
// and feeds it to a server, and the connection probes used while an item is
// being set up. They reach the engine only through a JobKit (engine/
// jobkit.h); the engine's methods of the same names call them.
//
// Files: mailstage.cpp (mailbox staging and probes), dbstage.cpp (database
// staging and probes), dbrestore.cpp (extraction of a snapshot and the
// restore run).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/config.h"
#include "engine/jobkit.h"
#include "engine/staging.h"
#include "model/model.h"

namespace corvid::engine::dbjobs {

// A staged folder, owned (removed with its lock when the handle ends), and
// the staging error; the folder is kept on a failure after it was made, so
// that its owner removes it.
struct Staged {
  StagingDir dir;
  std::optional<Error> err;
};

// --- mailbox staging ---

// Downloads the item's mailbox into a new "corvid-mail-…" folder of the
// work folder, the lines of the download going to the job's summary log.
Staged stageEmailDump(JobKit& kit, const Context& ctx, const std::string& log_path, const model::ProtectedItem& item);
// Logs in and out with the block's plain password.
Result<void> testMailbox(const model::EmailCfg& cfg);
// The selectable folders with their message counts.
Result<std::vector<model::FolderInfo>> listMailFolders(const model::EmailCfg& cfg);

// --- database staging ---

// Dumps the item's databases into a new "corvid-db-…" folder.
Staged stageDatabaseDump(JobKit& kit, const Context& ctx, const std::string& log_path,
                         const model::ProtectedItem& item);
Result<void> testDatabase(const Context& ctx, const model::DatabaseCfg& cfg);
Result<std::vector<std::string>> listDatabases(const Context& ctx, const model::DatabaseCfg& cfg);
Result<std::vector<model::TableInfo>> listTables(const Context& ctx, const std::string& database,
                                                 const model::DatabaseCfg& cfg);

// --- database restore ---

// Every file of one snapshot of the vault into target: a backup-server
// snapshot archive by archive (target/<archive>), a restic snapshot below
// target followed by the files' original absolute paths.
Result<void> extractDumpToDir(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                              const std::string& target, const model::Vault& vault);

// Refuses a snapshot that is not one of the item's own (restic: its
// "item:" tag; backup server: its backup id), before anything of it reaches
// a server.
Result<void> checkSnapshotOfItem(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                 const model::ProtectedItem& item, const model::Vault& vault);

// The connection of a restore: the item's block, with host, port, user and
// password of target when one is given (engine, databases and tables stay
// the item's). The item's stored password is opened only without a target,
// so it never reaches another server.
Result<model::DatabaseCfg> restoreConnection(JobKit& kit, const model::ProtectedItem& item,
                                             const std::optional<model::DatabaseCfg>& target);

// The body of a restore task: under the vault's lock, the snapshot (checked
// to be the item's) read back into a "db-restore-…" work folder and loaded
// into the server named by conn; the folder is gone when it returns.
Result<void> runDatabaseRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const model::DatabaseCfg& conn, const database::TableMap& selection,
                                const std::string& log_path, const model::ProtectedItem& item,
                                const model::Vault& vault);

}  // namespace corvid::engine::dbjobs
