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
#include "base/uuid.h"
#include "history/history.h"

namespace corvid::cli {
namespace {

using jobs::Print;

// ---- Stand-ins for the console's shared helpers: replaced by the shared
// humanBytes, tab writer, usage text and repeatable flag after merge. ----

// replaced by the shared humanBytes after merge
std::string humanBytes(uint64_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  static constexpr char kUnits[] = "KMGTPE";
  uint64_t unit = 1024;
  size_t letter = 0;
  for (uint64_t shifted = n / 1024; shifted >= 1024; shifted /= 1024) {
    unit *= 1024;
    ++letter;
  }
  return Sprintf("%.1f %ciB", static_cast<double>(n) / static_cast<double>(unit), kUnits[letter]);
}

// replaced by the shared tab writer after merge: cells end with a tab,
// lines with a line feed; each column is as wide as its widest cell plus
// two spaces (minimum width 0), the last cell of a line is not aligned.
class TabTable {
 public:
  void Add(std::string_view line) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') {
        cells.emplace_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    std::string_view last = line.substr(start);
    if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
    rows_.push_back(Row{std::move(cells), std::string(last)});
  }
  Result<void> Flush(Writer& out) const {
    std::vector<size_t> widths;
    for (const auto& r : rows_) {
      if (widths.size() < r.cells.size()) widths.resize(r.cells.size(), 0);
      for (size_t c = 0; c < r.cells.size(); ++c) widths[c] = std::max(widths[c], runes(r.cells[c]) + 2);
    }
    std::string text;
    for (const auto& r : rows_) {
      for (size_t c = 0; c < r.cells.size(); ++c) {
        text += r.cells[c];
        text.append(widths[c] - runes(r.cells[c]), ' ');
      }
      text += r.last + "\n";
    }
    return out.Write(text);
  }

 private:
  struct Row {
    std::vector<std::string> cells;
    std::string last;
  };
  static size_t runes(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  std::vector<Row> rows_;
};

// replaced by the shared usage text after merge
constexpr std::string_view kUsageText =
    "usage: corvid-cli <command> [args]\n"
    "\n"
    "  vault add-local  --name N --path P\n"
    "  vault add-smb    --name N --host H --share S [--subdir D] [--user U] [--password PW] [--domain DOM] "
    "[--dev-mount M]\n"
    "  vault add-nfs    --name N --host H --export /volume1/backup [--subdir D] [--dev-mount M]\n"
    "  vault list\n"
    "  vault password   <vault-id>\n"
    "  item add         --name N --vault <vault-id> --source P [--source P2 ...] [--exclude PAT ...] "
    "[--keep-last N] [--keep-daily N] [--keep-weekly N] [--keep-monthly N]\n"
    "  item list\n"
    "  backup           <item-id>\n"
    "  snapshots        <item-id>\n"
    "  ls               <item-id> <snapshot-id> [dir]\n"
    "  restore          <item-id> <snapshot-id> --target DIR [--include PATH ...] [--overwrite MODE]\n"
    "  history          [--limit N]\n"
    "  log              <job-id>\n"
    "  maintenance      <vault-id>\n";

// replaced by base::FlagSet's repeatable flag after merge: every value of
// a string flag in the order given, read back from where the parser found
// them. A value stands alone after "-name"/"--name", or inside the flag
// word after "="; a word is the flag itself only when it is not the value
// of the flag before it.
std::vector<std::string> repeatedValues(const base::FlagSet& fs, const Words& args, std::string_view name,
                                        std::initializer_list<std::string_view> all_valued) {
  std::set<size_t> value_words;
  for (auto flag : all_valued) {
    for (size_t at : fs.ValueIndexes(flag)) value_words.insert(at);
  }
  const std::string bare1 = "-" + std::string(name);
  const std::string bare2 = "--" + std::string(name);
  std::vector<std::string> out;
  for (size_t at : fs.ValueIndexes(name)) {
    const bool separate = at > 0 && value_words.count(at - 1) == 0 && (args[at - 1] == bare1 || args[at - 1] == bare2);
    if (separate) {
      out.push_back(args[at]);
    } else {
      const std::string& word = args[at];
      out.push_back(word.substr(word.find('=') + 1));
    }
  }
  return out;
}

// ---- the commands ----

std::string nodeLine(const restic::Node& n) { return Sprintf("%-4s %12d  %s\n", n.Type, n.Size, n.Path); }

Result<void> backup(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  engine::JobResult r = env.svc.RunBackup(env.ctx, id);
  if (r.err) return Unexpected(*r.err);
  Print(env, Sprintf("snapshot %s, %s added, %d new, %d changed files\n", r.record.SnapshotID,
                     humanBytes(static_cast<uint64_t>(r.record.BytesAdded)), r.record.FilesNew,
                     r.record.FilesChanged));
  return {};
}

Result<void> snapshots(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Snapshot> snaps, env.svc.ListSnapshots(env.ctx, id));
  TabTable t;
  t.Add("ID\tTIME\tPATHS\n");
  for (const auto& s : snaps) {
    std::string paths;
    for (const auto& p : s.Paths) paths += (paths.empty() ? "" : ", ") + p;
    t.Add(Sprintf("%s\t%s\t%s\n", s.ShortID, s.Time.Format("%Y-%m-%d %H:%M:%S"), paths));
  }
  return t.Flush(env.con.out);
}

Result<void> ls(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  const std::string dir = w.size() > 2 ? w[2] : "/";
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Node> nodes, env.svc.BrowseSnapshot(env.ctx, item.VaultID, w[1], dir));
  for (const auto& n : nodes) Print(env, nodeLine(n));
  return {};
}

Result<void> search(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  CORVID_ASSIGN_OR_RETURN(std::vector<restic::Node> hits, env.eng.Search(env.ctx, item.VaultID, w[1], w[2]));
  for (const auto& n : hits) Print(env, nodeLine(n));
  Print(env, Sprintf("(%d Treffer)\n", hits.size()));
  return {};
}

Result<void> restore(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  const Words args(w.begin() + 2, w.end());
  base::FlagSet fs("restore");
  std::string* target = fs.String("target", "", "");
  std::string* overwrite = fs.String("overwrite", "", "");
  bool* to_original = fs.Bool("to-original", false, "restore files to their original location");
  fs.String("include", "", "");
  CORVID_TRY(jobs::ParseFlags(env, fs, args));
  // A stray word ends the flags: whatever follows it would be lost, and a
  // restore narrowed by it would silently restore everything.
  if (!fs.Args().empty()) return jobs::UsageError(env);
  if (target->empty() && !*to_original) return Unexpected(Error("--target or --to-original is required"));

  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  engine::RestoreRequest req;
  req.VaultID = item.VaultID;
  req.ItemID = item.ID;
  req.SnapshotID = w[1];
  req.Includes = repeatedValues(fs, args, "include", {"target", "overwrite", "include"});
  req.Target = *target;
  req.ToOriginal = *to_original;
  req.Overwrite = *overwrite;
  engine::JobResult r = env.svc.Restore(env.ctx, req);
  if (r.err) return Unexpected(*r.err);
  Print(env, Sprintf("restore job %s: %s\n", r.record.ID, r.record.Status));
  return {};
}

Result<void> historyCmd(Env& env, const Words& w) {
  base::FlagSet fs("history");
  int64_t* limit = fs.Int("limit", 20, "");
  CORVID_TRY(jobs::ParseFlags(env, fs, w));
  if (!fs.Args().empty()) return jobs::UsageError(env);
  CORVID_ASSIGN_OR_RETURN(std::vector<model::JobRecord> rows, env.svc.ListJobs(history::Filter{.Limit = *limit}));
  TabTable t;
  t.Add("ID\tTYPE\tSTATUS\tSTARTED\tADDED\tREAD\tINC\tSNAPSHOT\tERROR\n");
  for (const auto& j : rows) {
    t.Add(Sprintf("%s\t%s\t%s\t%s\t%d\t%d\t%t\t%s\t%s\n", j.ID, j.Type, j.Status,
                  j.StartedAt.Local().Format("%Y-%m-%d %H:%M:%S"), j.BytesAdded, j.BytesRead, j.ReadIncremental,
                  j.SnapshotID, j.Error));
  }
  return t.Flush(env.con.out);
}

Result<void> logCmd(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(std::string text, env.svc.JobLog(w[0], 0));
  Print(env, text + "\n");
  return {};
}

Result<void> logFull(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(std::string text, env.svc.JobLogFull(w[0], 0));
  Print(env, text + "\n");
  return {};
}

Result<void> maintenance(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  return env.eng.Maintenance(env.ctx, id);
}

Result<void> testVault(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_TRY(env.svc.TestExistingVault(env.ctx, id));
  Print(env, "Verbindung OK — Ziel erreichbar und beschreibbar.\n");
  return {};
}

Result<void> retentionPreview(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, env.cfg.ItemByID(id));
  model::Retention policy = item.Retention;
  if (w.size() > 1) policy = model::Retention{.KeepLast = jobs::ScanInt(w[1])};
  CORVID_ASSIGN_OR_RETURN(engine::RetentionPreviewResult r, env.eng.RetentionPreview(env.ctx, item.ID, policy));
  Print(env, Sprintf("Snapshots gesamt: %d · behalten: %d · entfernt: %d\n", r.Total, r.Keep, r.Remove));
  return {};
}

Result<void> deleteSnapshot(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_TRY(env.eng.DeleteSnapshot(env.ctx, id, w[1]));
  Print(env, "gelöscht.\n");
  return {};
}

Result<void> wipe(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, Uuid::Parse(w[0]));
  CORVID_TRY(env.eng.WipeVault(env.ctx, id));
  Print(env, "Speicherziel geleert.\n");
  return {};
}

}  // namespace

namespace jobs {

int64_t ScanInt(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && std::isspace(static_cast<unsigned char>(word[i]))) ++i;
  const size_t start = i;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  std::string_view number = word.substr(start, i - start);
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return v;
}

// replaced by the shared usage after merge
Result<void> UsageError(Env& env) {
  (void)env.con.err.Write(kUsageText);
  return Unexpected(ErrInvalidArguments);
}

// replaced by the shared flag handling after merge
Result<void> ParseFlags(Env& env, base::FlagSet& fs, const Words& args) {
  auto r = fs.Parse(args);
  if (r) return {};
  if (r.error().Is(base::ErrHelp)) {
    (void)env.con.err.Write(fs.Usage());
    return Unexpected(ErrFlagHelp);
  }
  (void)env.con.err.Write(r.error().message() + "\n" + fs.Usage());
  return Unexpected(ErrFlagUsage);
}

}  // namespace jobs

std::vector<Command> JobCommands() {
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
      {.name = "run", .min_words = 0, .max_words = 0, .run = jobs::RunScheduler},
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
