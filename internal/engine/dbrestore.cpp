// The database restore: a dump read back out of one of the item's
// snapshots into a work folder of its own and loaded into a server.
#include "base/format.h"
#include "database/database.h"
#include "engine/dbjobs.h"
#include "engine/pbsjobs.h"
#include "pbs/snapshot.h"

namespace corvid::engine::dbjobs {

namespace {

// The one snapshot of the item that id names (full id, short id or an
// unambiguous prefix of at least 8 digits) among the item's own snapshots;
// its full id.
Result<std::string> itemResticSnapshot(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                       const model::ProtectedItem& item, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, kit.resticClient());
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps,
                          client.Snapshots(ctx, access.repo, "item:" + item.ID.String()));
  // Collects full ids, each snapshot at most once even if it matches in several ways, so the size
  // tells none, one and ambiguous apart.
  std::vector<std::string> found;
  for (const restic::Snapshot& s : snaps) {
    // A 7-digit id counts only if it equals a full or short id; from 8 digits on, a matching
    // beginning is enough.
    if (s.ID == snapshot_id || s.ShortID == snapshot_id ||
        (snapshot_id.size() >= 8 && s.ID.compare(0, snapshot_id.size(), snapshot_id) == 0)) {
      found.push_back(s.ID);
    }
  }
  // No match and several matches end in the same refusal, so an ambiguous prefix never picks a
  // snapshot by chance.
  if (found.size() != 1) {
    return Unexpected(snapshotNotOfItem(snapshot_id, item));
  }
  return found[0];
}

}  // namespace

Result<void> checkSnapshotOfItem(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                 const model::ProtectedItem& item, const model::Vault& vault) {
  if (vault.Type == "pbs") {
    auto ref = pbs::ParseSnapshotID(snapshot_id);
    // Decided from the text of the id alone, without asking the backup server; an id that cannot
    // be parsed is refused like a foreign one.
    if (!ref || ref->BackupType != "host" || ref->BackupID != pbsBackupID(item)) {
      return Unexpected(snapshotNotOfItem(snapshot_id, item));
    }
    return {};
  }
  // Only success matters here; runDatabaseRestore calls the lookup directly because it needs the
  // full id.
  CORVID_TRY(itemResticSnapshot(kit, ctx, snapshot_id, item, vault));
  return {};
}

// Does not check whose snapshot it is; runDatabaseRestore does that before calling.
Result<void> extractDumpToDir(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                              const std::string& target, const model::Vault& vault) {
  if (vault.Type == "pbs") return pbsjobs::extractPBSToDir(kit, ctx, snapshot_id, target, vault, {});
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, kit.resticClient());
  auto r = client.Restore(ctx, access.repo, snapshot_id, target, {}, "always", {});
  if (!r) return Unexpected(r.error());
  return {};
}

Result<model::DatabaseCfg> restoreConnection(JobKit& kit, const model::ProtectedItem& item,
                                             const std::optional<model::DatabaseCfg>& target) {
  // Works on a copy, so the item stays unchanged. The item must have a database block, since it is
  // dereferenced unchecked.
  model::DatabaseCfg conn = *item.Database;
  if (target) {
    // A stored password belongs to the server it was stored for: another
    // server gets only the password given with it.
    conn.Host = target->Host;
    conn.Port = target->Port;
    conn.Username = target->Username;
    conn.Password = target->Password;
    // Cleared so that no later step can open the item's password for the target. If the target
    // brings no password, the connection goes on without one.
    conn.PasswordSealed.set_null();
    conn.HasPassword = false;
    return conn;
  }
  // A plain password takes precedence over the sealed one. With neither set, the connection is
  // returned without a password and without an error.
  if (conn.Password.empty() && !conn.PasswordSealed.empty()) {
    auto opened = kit.openSecret(conn.PasswordSealed);
    if (!opened) return Unexpected(Errorf("Datenbank-Passwort entschlüsseln: %w", opened.error()));
    conn.Password = std::move(*opened);
  }
  return conn;
}

// conn must already hold the plain password, as restoreConnection returns it; a sealed one is not
// opened here.
Result<void> runDatabaseRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const model::DatabaseCfg& conn, const database::TableMap& selection,
                                const std::string& log_path, const model::ProtectedItem& item,
                                const model::Vault& vault) {
  // Held until the function returns, so also while the server loads the dump. Locals end in
  // reverse order: the work folder goes first, then the lock.
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, kit.lockVault(ctx, vault.ID));
  std::shared_ptr<Writer> file = log_path.empty() ? nullptr : kit.appendLog(log_path);
  DiscardWriter discard;
  Writer& log = file ? *file : static_cast<Writer&>(discard);
  (void)log.Write(Sprintf("=== Datenbank-Restore (%s @ %s) — Snapshot %s — %s ===\n", conn.Engine,
                          conn.Host.empty() ? "localhost" : conn.Host, snapshot_id,
                          kit.now().Local().Format("%Y-%m-%d %H:%M:%S")));
  if (!selection.empty()) {
    (void)log.Write(
        Sprintf("Auswahl: %d Datenbank(en) (teilweise Tabellen-Auswahl möglich)\n", selection.size()));
  }
  // Nothing of a snapshot that is not the item's reaches the server.
  std::string snapshot = snapshot_id;
  if (vault.Type == "pbs") {
    CORVID_TRY(checkSnapshotOfItem(kit, ctx, snapshot_id, item, vault));
  } else {
    // From here on the full id replaces what the caller gave, so the extraction reads exactly the
    // snapshot that was checked.
    CORVID_ASSIGN_OR_RETURN(snapshot, itemResticSnapshot(kit, ctx, snapshot_id, item, vault));
  }
  // Made only after the check, so a refused snapshot leaves no folder. Mode 0700 keeps the dump
  // readable for its owner alone, and the random name keeps restores apart.
  CORVID_ASSIGN_OR_RETURN(StagingDir work,
                          StagingDir::CreateNamed(kit.workDir(), "db-restore-" + Uuid::NewRandom().String(), 0700));
  CORVID_TRY(extractDumpToDir(kit, ctx, snapshot, work.path(), vault));
  (void)log.Write("Dump zurückgeholt — wird in die Datenbank eingespielt …\n");
  // The load finishes before work is destroyed, so the files stay in place for as long as they are
  // read.
  return database::RestoreSelective(ctx, work.path(), selection, log, database::FromModel(conn, conn.Password));
}

}  // namespace corvid::engine::dbjobs
