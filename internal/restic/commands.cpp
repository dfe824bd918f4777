// One Client operation per restic command. Values from data (paths, snapshot
// ids, folders) always come after "--", behind every flag.
#include <string>

#include "sys/files.h"
#include "restic/client.h"

namespace corvid::restic {

namespace {

// The parent folder that Ls matches: "/" for the top level, else the folder
// made absolute and clean.
std::string parentPath(const std::string& dir) {
  // b and e close in on the part between the outer slashes. "/a/b//" leaves "a/b" and gives
  // "/a/b"; "", "/" and "///" leave nothing and give "/".
  size_t b = 0, e = dir.size();
  while (b < e && dir[b] == '/') ++b;
  while (e > b && dir[e - 1] == '/') --e;
  if (b == e) return "/";
  std::string abs(1, '/');
  abs.append(dir, b, e - b);
  return sys::CleanPath(abs);
}

// The lexical parent of a snapshot path: up to its last "/", "/" for an
// entry directly below the root.
std::string lexicalParent(const std::string& path) {
  // "/a/b" gives "/a" and "/a" gives "/". A path without any slash gives "", which is not a folder
  // that Ls can ask for, so such a node matches nothing.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The decoder keeps a reference to record, not a copy, so record has to outlive it. The callers
// hold both as locals of one function and read the record only after runEvents has returned.
SummaryDecoder decoderFor(auto& record) {
  return [&record](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, record)); };
}

// Sorts a finished run into three outcomes: success with a summary, warnings with a summary and
// ErrWarnings, or failure with the error alone. The summary may be filled even when the run
// failed, so r decides first.
BackupResult backupResult(Result<void> r, const BackupSummary& summary) {
  if (r) return {summary, std::nullopt};
  const Error& err = r.error();
  // Exit code 3 after a complete snapshot: the backup happened, some files
  // were unreadable.
  if (const auto* ce = err.As<CmdError>(); ce != nullptr && ce->Err && ce->Err->SameAs(ErrWarnings) &&
                                             !summary.SnapshotID.empty()) {
    // The bare sentinel replaces the CmdError, so the exit code and the stderr text do not reach
    // the caller here. With exit code 3 but no snapshot id, the full error is returned below
    // instead.
    return {summary, ErrWarnings};
  }
  return {std::nullopt, err};
}

}  // namespace

// Turns the policy into flag and value pairs. KeepLast 3 and KeepDaily 7 with the rest 0 give
// "--keep-last 3 --keep-daily 7" as four arguments. Counts of 0 or below add nothing, so an empty
// result means that the policy keeps nothing, which Forget and ForgetPreview refuse.
std::vector<std::string> KeepArgs(const KeepPolicy& policy) {
  std::vector<std::string> out;
  const std::pair<const char*, int64_t> rules[] = {
      {"--keep-last", policy.KeepLast},     {"--keep-hourly", policy.KeepHourly},
      {"--keep-daily", policy.KeepDaily},   {"--keep-weekly", policy.KeepWeekly},
      {"--keep-monthly", policy.KeepMonthly}, {"--keep-yearly", policy.KeepYearly},
  };
  for (const auto& [flag, count] : rules) {
    if (count > 0) {
      out.emplace_back(flag);
      out.push_back(std::to_string(count));
    }
  }
  return out;
}

Result<void> Client::Init(const Context& ctx, const Repo& repo) { return run(ctx, repo, {"init"}); }

Result<void> Client::Unlock(const Context& ctx, const Repo& repo) { return run(ctx, repo, {"unlock"}); }

// Forget passes no prune flag, so removing snapshots and freeing their space stay two separate
// commands.
Result<void> Client::Prune(const Context& ctx, const Repo& repo) { return run(ctx, repo, {"prune"}); }

BackupResult Client::Backup(const Context& ctx, const Repo& repo, const BackupRequest& req) {
  std::vector<std::string> args = {"backup"};
  for (const auto& t : req.Tags) args.insert(args.end(), {"--tag", t});
  for (const auto& x : req.Excludes) args.insert(args.end(), {"--exclude", x});
  if (req.UseFsSnapshot) args.emplace_back("--use-fs-snapshot");
  if (req.Force) args.emplace_back("--force");
  if (req.NoCompression) args.insert(args.end(), {"--compression", "off"});
  args.emplace_back("--");
  args.insert(args.end(), req.Paths.begin(), req.Paths.end());

  BackupSummary summary;
  SummaryDecoder decode = decoderFor(summary);
  auto r = runEvents(ctx, repo, args, req.OnStatus, req.OnError, &decode);
  return backupResult(std::move(r), summary);
}

BackupResult Client::BackupStdin(const Context& ctx, const Repo& repo, const StdinBackupRequest& req,
                                 Reader& input) {
  std::vector<std::string> args = {"backup", "--stdin", "--stdin-filename", req.FileName};
  for (const auto& t : req.Tags) args.insert(args.end(), {"--tag", t});
  if (req.NoCompression) args.insert(args.end(), {"--compression", "off"});

  BackupSummary summary;
  SummaryDecoder decode = decoderFor(summary);
  auto r = runEvents(ctx, repo, args, req.OnStatus, req.OnError, &decode, &input);
  BackupResult out = backupResult(std::move(r), summary);
  // A missing summary marks a real failure. A run with ErrWarnings still has its summary and goes
  // on to the length test below.
  if (out.err && !out.summary) {
    // restic may have stored a snapshot before the run failed.
    out.stray_snapshot = summary.SnapshotID;
    return out;
  }
  // A stream that ended early can still look like a complete backup to restic, so the stored
  // length is compared too. With 4096 expected and 1024 stored, the result is an error, the
  // snapshot's id in stray_snapshot and no summary. This error also replaces ErrWarnings.
  if (req.ExpectedSize && summary.TotalBytesProcessed != *req.ExpectedSize) {
    out.err = Errorf("restic stored %d bytes of %s, expected %d", summary.TotalBytesProcessed, req.FileName,
                     *req.ExpectedSize);
    out.stray_snapshot = summary.SnapshotID;
    // Dropped last, after the id has been saved, so that no caller takes the refused snapshot for
    // a usable one.
    out.summary.reset();
  }
  return out;
}

Result<std::vector<Snapshot>> Client::Snapshots(const Context& ctx, const Repo& repo, const std::string& tag) {
  std::vector<std::string> args = {"snapshots"};
  if (!tag.empty()) args.insert(args.end(), {"--tag", tag});
  std::vector<Snapshot> out;
  CORVID_TRY(runCollectJSON(ctx, repo, args, out));
  return out;
}

LsResult Client::Ls(const Context& ctx, const Repo& repo, const std::string& snapshot_id, const std::string& dir) {
  // restic 0.18 only takes absolute folders, and lists just the top level
  // for "/" (the whole tree without a folder).
  std::string parent = parentPath(dir);
  LsResult out;
  auto r = runOpt(
      ctx, repo, {"ls", "--", snapshot_id, parent},
      [&](std::string_view line) {
        auto msg = json::Parse(line);
        // Lines that are not JSON, and messages other than nodes, are skipped without failing the
        // listing.
        if (!msg) return;
        if (messageType(*msg) != "node") return;
        Node node;
        if (!json::DecodeValue(*msg, node) || node.Path.empty()) return;
        // Keeps only direct children. For parent "/a", the node "/a/b" passes, while "/a" itself
        // (parent "/") and "/a/b/c" (parent "/a/b") are dropped.
        if (lexicalParent(node.Path) == parent) out.nodes.push_back(std::move(node));
      },
      true);
  // Nodes read before the failure stay in the result beside the error.
  if (!r) out.err = r.error();
  return out;
}

Result<RestoreSummary> Client::Restore(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                       const std::string& target, const std::vector<std::string>& includes,
                                       const std::string& overwrite, const StatusCallback& on_status) {
  std::vector<std::string> args = {"restore", "--target", target};
  for (const auto& p : includes) args.insert(args.end(), {"--include", p});
  // An empty value leaves the choice to restic's own default.
  if (!overwrite.empty()) args.insert(args.end(), {"--overwrite", overwrite});
  args.insert(args.end(), {"--", snapshot_id});

  RestoreSummary summary;
  SummaryDecoder decode = decoderFor(summary);
  // Any failed run returns here and its summary is lost, even if restic had already reported one.
  CORVID_TRY(runEvents(ctx, repo, args, on_status, nullptr, &decode));
  return summary;
}

namespace {

// Shared by Forget and ForgetPreview, so the preview differs from the real run only in --dry-run.
// Grouping by tags replaces restic's default of host and paths: the keep counts then apply across
// hosts and folders, not to each combination separately.
std::vector<std::string> forgetArgs(const std::string& tag, const std::vector<std::string>& keep, bool dry_run) {
  std::vector<std::string> args = {"forget"};
  if (dry_run) args.emplace_back("--dry-run");
  args.insert(args.end(), {"--tag", tag, "--group-by", "tags"});
  args.insert(args.end(), keep.begin(), keep.end());
  return args;
}

}  // namespace

Result<std::vector<ForgetGroup>> Client::Forget(const Context& ctx, const Repo& repo, const std::string& tag,
                                                const KeepPolicy& policy) {
  std::vector<std::string> keep = KeepArgs(policy);
  // Stops before restic is started when no count is above 0.
  if (keep.empty()) return Unexpected(Error("refusing to forget without any --keep policy"));
  std::vector<std::string> args = forgetArgs(tag, keep, false);
  std::vector<ForgetGroup> out;
  // restic prints nothing at all when no snapshot carries the tag.
  CORVID_TRY(collectJSON(
      ctx, repo, args, [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, out)); }, true));
  return out;
}

Result<std::vector<ForgetGroup>> Client::ForgetPreview(const Context& ctx, const Repo& repo, const std::string& tag,
                                                       const KeepPolicy& policy) {
  std::vector<std::string> keep = KeepArgs(policy);
  if (keep.empty()) return Unexpected(Error("refusing to forget without any --keep policy"));
  std::vector<ForgetGroup> out;
  CORVID_TRY(collectJSON(
      ctx, repo, forgetArgs(tag, keep, true),
      [&](const json::Value& v) { return static_cast<bool>(json::DecodeValue(v, out)); }, true));
  return out;
}

Result<void> Client::ForgetIDs(const Context& ctx, const Repo& repo, const std::vector<std::string>& ids) {
  // Without ids there is nothing to remove, so restic is not run and the call succeeds.
  if (ids.empty()) return {};
  std::vector<std::string> args = {"forget", "--"};
  args.insert(args.end(), ids.begin(), ids.end());
  return runOpt(ctx, repo, args, nullptr, true);
}

Result<void> Client::Check(const Context& ctx, const Repo& repo, const std::string& read_data_subset) {
  std::vector<std::string> args = {"check"};
  // Flag and value are joined into one argument, so a value beginning with "-" cannot be read as a
  // flag. Without a subset, restic checks the repository's structure but does not read all pack
  // data.
  if (!read_data_subset.empty()) args.push_back("--read-data-subset=" + read_data_subset);
  return runOpt(ctx, repo, args, nullptr, true);
}

Result<StatsResult> Client::Stats(const Context& ctx, const Repo& repo) {
  StatsResult out;
  // raw-data measures the blobs as the repository holds them, each counted once, not the size of
  // the restored files.
  CORVID_TRY(runCollectJSON(ctx, repo, {"stats", "--mode", "raw-data"}, out));
  return out;
}

}  // namespace corvid::restic
