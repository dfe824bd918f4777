// The job commands of the console: a backup run in the foreground, snapshot
// listing, browsing and search, restores, the job history and logs, vault
// upkeep, retention previews, snapshot deletion and vault wiping. The queue
// and scheduler commands are in cmds_queue.cpp.
#include "cli/cmds_jobs.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include "base/format.h"
#include "cli/console.h"
#include "base/uuid.h"
#include "history/history.h"

namespace corvid::cli {
namespace {

using jobs::Print;

// ---- the commands ----

// Type, size and path of an entry; names from a snapshot are shown escaped.
std::string nodeLine(const restic::Node& n) {
  // Type is padded to four columns and the size set right in twelve, so the lines of ls and search
  // stand under each other. Longer values widen their line and are not cut.
  return Sprintf("%-4s %12d  %s\n", shown(n.Type), n.Size, shown(n.Path));
}

// Blocks until the job is over. A failed job comes back inside the JobResult and not as a failed
// Result, so CORVID_ASSIGN_OR_RETURN does not catch it: r.err has to be looked at before the
// figures of the record are printed.
Result<void> backup(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  engine::JobResult r = env.svc.RunBackup(env.ctx, id);
  if (r.err) return Unexpected(*r.err);
  Print(env, Sprintf("snapshot %s, %s added, %d new, %d changed files\n", shown(r.record.SnapshotID),
                     humanBytes(static_cast<uint64_t>(r.record.BytesAdded)), r.record.FilesNew,
                     r.record.FilesChanged));
  return {};
}

Result<void> snapshots(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, env.svc.ListSnapshots(env.ctx, id));
  TabWriter t(env.con.out);
  CORVID_TRY(t.Row({"ID", "TIME", "PATHS"}));
  for (const auto& s : snaps) {
    std::string paths;
    // The parentheses are needed: without them the path would belong to the second branch alone
    // and the first path would be lost. Paths A and B give "A, B"; a snapshot without paths gives
    // an empty cell.
    for (const auto& p : s.Paths) paths += (paths.empty() ? "" : ", ") + p;
    CORVID_TRY(t.Row({s.ShortID, s.Time.Format("%Y-%m-%d %H:%M:%S"), paths}));
  }
  // The result of the flush is the result of the command, so a table that could not be written
  // counts as a failure.
  return t.Flush();
}

// The console names an item, but snapshots are browsed by vault: the item is looked up only for
// its VaultID. An unknown item therefore ends the command before the snapshot is touched.
Result<void> ls(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  // The third word is optional, as the command table allows two or three; without it the listing
  // starts at the root.
  const std::string dir = w.size() > 2 ? w[2] : "/";
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Node> nodes, env.svc.BrowseSnapshot(env.ctx, item.VaultID, w[1], dir));
  for (const auto& n : nodes) Print(env, nodeLine(n));
  return {};
}

Result<void> search(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Node> hits, env.eng.Search(env.ctx, item.VaultID, w[1], w[2]));
  for (const auto& n : hits) Print(env, nodeLine(n));
  // Printed for no hits too, as "(0 Treffer)", so an empty search still shows that it ran.
  Print(env, Sprintf("(%d Treffer)\n", hits.size()));
  return {};
}

Result<void> restore(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  // Words 0 and 1 are the item and the snapshot, the rest are flags. The table's min_words of 2
  // keeps begin() + 2 within the list; with exactly two words args is empty and the check for a
  // destination below refuses the run.
  const Words args(w.begin() + 2, w.end());
  base::FlagSet fs("restore");
  // The flag calls hand out pointers that are read only after ParseFlags has succeeded; until then
  // they hold no answer from the user.
  std::string* target = fs.String("target", "", "");
  std::string* overwrite = fs.String("overwrite", "", "");
  bool* to_original = fs.Bool("to-original", false, "restore files to their original location");
  std::vector<std::string>* includes = fs.Strings("include", "");
  // A stray word among the flags is a usage error: whatever followed it
  // would be lost, and a restore narrowed by it would restore everything.
  CORVID_TRY(ParseFlags(env.con, fs, args));
  // One of the two must be given, so a restore never picks a destination by itself. Both together
  // pass this check, and both go into the request.
  if (target->empty() && !*to_original) return Unexpected(Error("--target or --to-original is required"));

  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  engine::RestoreRequest req;
  req.VaultID = item.VaultID;
  req.ItemID = item.ID;
  req.SnapshotID = w[1];
  req.Includes = *includes;
  req.Target = *target;
  req.ToOriginal = *to_original;
  req.Overwrite = *overwrite;
  engine::JobResult r = env.svc.Restore(env.ctx, req);
  if (r.err) return Unexpected(*r.err);
  Print(env, Sprintf("restore job %s: %s\n", shown(r.record.ID), shown(r.record.Status)));
  return {};
}

// Takes no leading words, so the whole list is parsed as flags.
Result<void> historyCmd(Env& env, const Words& w) {
  base::FlagSet fs("history");
  // Twenty rows unless --limit says otherwise; the number goes into the filter as given, with no
  // range check here.
  int64_t* limit = fs.Int("limit", 20, "");
  CORVID_TRY(ParseFlags(env.con, fs, w));
  CORVID_ASSIGN_OR_RETURN(std::vector<model::JobRecord> rows, env.svc.ListJobs(history::Filter{.Limit = *limit}));
  TabWriter t(env.con.out);
  CORVID_TRY(t.Row({"ID", "TYPE", "STATUS", "STARTED", "ADDED", "READ", "INC", "SNAPSHOT", "ERROR"}));
  for (const auto& j : rows) {
    // Byte counts are written as plain numbers, not through humanBytes as in backup, and the start
    // is turned into local time.
    CORVID_TRY(t.Row({j.ID, j.Type, j.Status, j.StartedAt.Local().Format("%Y-%m-%d %H:%M:%S"),
                      std::to_string(j.BytesAdded), std::to_string(j.BytesRead), j.ReadIncremental ? "true" : "false",
                      j.SnapshotID, j.Error}));
  }
  return t.Flush();
}

// A job log holds tools' output as it came, its control characters
// escaped but not its bytes: shown with its lines as lines.
Result<void> logCmd(Env& env, const Words& w) {
  // The job ID is passed on as text; unlike item and vault IDs it does not go through parseID.
  CORVID_ASSIGN_OR_RETURN(std::string text, env.svc.JobLog(w[0], 0));
  Print(env, shownLines(text) + "\n");
  return {};
}

// Same path as logCmd, but the text comes from JobLogFull.
Result<void> logFull(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(std::string text, env.svc.JobLogFull(w[0], 0));
  Print(env, shownLines(text) + "\n");
  return {};
}

// Silent on success: the engine's result is handed straight back.
Result<void> maintenance(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("vault id", w[0]));
  return env.eng.Maintenance(env.ctx, id);
}

Result<void> testVault(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("vault id", w[0]));
  CORVID_TRY(env.svc.TestExistingVault(env.ctx, id));
  Print(env, "Verbindung OK — Ziel erreichbar und beschreibbar.\n");
  return {};
}

Result<void> retentionPreview(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  model::Retention policy = item.Retention;
  // A given number replaces the item's whole policy and is not merged into it: "retpreview
  // <itemID> 5" previews KeepLast 5 with all other fields at their defaults. Only the local copy
  // changes, the item's own retention stays as configured.
  if (w.size() > 1) policy = model::Retention{.KeepLast = jobs::ScanInt(w[1])};
  CORVID_ASSIGN_OR_RETURN(engine::RetentionPreviewResult r, env.eng.RetentionPreview(env.ctx, item.ID, policy));
  Print(env, Sprintf("Snapshots gesamt: %d · behalten: %d · entfernt: %d\n", r.Total, r.Keep, r.Remove));
  return {};
}

// Takes the item's ID, not the vault's, and deletes at once: no question is asked here.
Result<void> deleteSnapshot(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("item id", w[0]));
  CORVID_TRY(env.eng.DeleteSnapshot(env.ctx, id, w[1]));
  Print(env, "gelöscht.\n");
  return {};
}

// Expects a vault ID, where most commands here take an item ID. It too starts without asking, and
// the closing line appears only after the engine has reported success.
Result<void> wipe(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("vault id", w[0]));
  CORVID_TRY(env.eng.WipeVault(env.ctx, id));
  Print(env, "Speicherziel geleert.\n");
  return {};
}

}  // namespace

namespace jobs {

// Whatever scanInt rejects becomes 0, so a caller cannot tell a typed 0 from a word that is no
// number. Use scanInt itself where that difference matters.
int64_t ScanInt(std::string_view word) {
  Result<int64_t> v = scanInt(word);
  return v ? *v : 0;
}

}  // namespace jobs

std::vector<Command> JobCommands() {
  // The word counts are what the handlers rely on: they read w[0], w[1] and so on without looking
  // at the size, and test it only for optional words. A handler that comes to need another word
  // must have its min_words raised here as well. restore and history name no max_words, since
  // flags of any number may follow.
  return {
      {.name = "backup", .min_words = 1, .max_words = 1, .run = backup},
      {.name = "snapshots", .min_words = 1, .max_words = 1, .run = snapshots},
      {.name = "ls", .min_words = 2, .max_words = 3, .run = ls},
      {.name = "search",
       .min_words = 3,
       .max_words = 3,
       .usage = "usage: corvid-cli search <itemID> <snapshotID> <query>",
       .run = search},
      {.name = "restore", .min_words = 2, .run = restore},
      {.name = "history", .min_words = 0, .run = historyCmd},
      {.name = "log", .min_words = 1, .max_words = 1, .run = logCmd},
      {.name = "logfull", .min_words = 1, .max_words = 1, .run = logFull},
      {.name = "maintenance", .min_words = 1, .max_words = 1, .run = maintenance},
      {.name = "testvault",
       .min_words = 1,
       .max_words = 1,
       .usage = "usage: corvid-cli testvault <vaultID>",
       .run = testVault},
      {.name = "retpreview",
       .min_words = 1,
       .max_words = 2,
       .usage = "usage: corvid-cli retpreview <itemID> [keepLast]",
       .run = retentionPreview},
      {.name = "delsnap",
       .min_words = 2,
       .max_words = 2,
       .usage = "usage: corvid-cli delsnap <itemID> <snapshotID>",
       .run = deleteSnapshot},
      {.name = "wipe", .min_words = 1, .max_words = 1, .usage = "usage: corvid-cli wipe <vaultID>", .run = wipe},
      // Any words are ignored.
      {.name = "run", .min_words = 0, .max_words = -1, .run = jobs::RunScheduler},
      {.name = "submit",
       .min_words = 2,
       .max_words = 2,
       .usage = "usage: corvid-cli submit <itemID> <count>",
       .run = jobs::Submit},
      {.name = "pbscancel",
       .min_words = 2,
       .max_words = 2,
       .usage = "usage: corvid-cli pbscancel <itemID> <cancelAfterSec>",
       .run = jobs::PbsCancel},
  };
}

}  // namespace corvid::cli
