// The restore job: files of one snapshot back into a folder the user names,
// or, through a private staging folder, to the places they came from.
#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "notify/message.h"
#include "power/power.h"
#include "sys/dirwalk.h"
#include "sys/files.h"

namespace corvid::engine {

using base::LogError;

namespace {

bool knownOverwrite(std::string_view p) {
  return p.empty() || p == "never" || p == "if-newer" || p == "if-changed" || p == "always";
}

// Whether restic, restoring includes, writes into the snapshot's folder at
// path or makes it: every folder without includes; with them, a folder at,
// above or below an include that is a plain path (absolute, no pattern
// characters), which restic restores whole and makes the folders above;
// every folder where an include is anything else (a pattern, or a name
// that matches at any depth).
bool restoresInto(const std::vector<std::string>& includes, const std::string& path) {
  if (includes.empty()) return true;
  for (const std::string& include : includes) {
    if (include.empty() || include[0] != '/' || include.find_first_of("*?[\\") != std::string::npos) return true;
    const std::string plain = sys::CleanPath(include);
    if (sys::IsWithin(plain, path) || sys::IsWithin(path, plain)) return true;
  }
  return false;
}

// restic finds every name below its target by path. Where the rule for
// mounts that resolve by path reaches below target (a FUSE mount there),
// every folder of the snapshot that the includes select and that stands
// below target already is judged by that rule, as restic would reach it
// (target plus its path in the snapshot, links followed), before restic
// starts: the first one refused ends the restore. Below a folder that is
// not there, restic makes the rest inside one judged.
Result<void> refuseOthersFoldersBelow(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                      const RestoreRequest& req, const std::string& target, Writer* summary) {
  CORVID_ASSIGN_OR_RETURN(bool needed, sys::FoldersBelowNeedJudging(target));
  if (!needed) return {};
  WriteLogText(summary, "Prüfe die vorhandenen Ordner unter dem Ziel (FUSE-Mount) …\n");
  std::optional<Error> refused;
  std::string missing;  // the last folder not found: nothing below it stands
  CORVID_TRY(client.Folders(ctx, repo, req.SnapshotID, [&](const std::string& path) {
    if (refused || (!missing.empty() && sys::IsWithin(missing, path)) || !restoresInto(req.Includes, path)) return;
    auto there = sys::RefuseOthersFolderByPathIfThere(sys::JoinPath(target, path));
    if (!there) {
      refused = there.error();
    } else if (!*there) {
      missing = path;
    }
  }));
  if (refused) return Unexpected(*refused);
  return {};
}

}  // namespace

JobResult Engine::Restore(const Context& parent, const RestoreRequest& req) {
  // Declared first, so it runs last: the keep-awake hold of the host.
  Releaser keep_awake([] { power::Release(); });

  auto vault_found = cfg_.VaultByID(req.VaultID);
  if (!vault_found) return {{}, vault_found.error()};
  const model::Vault vault = std::move(*vault_found);
  if (!req.ToOriginal) {
    if (base::TrimSpace(req.Target).empty()) return {{}, Error("kein Zielordner angegeben")};
    if (auto r = SafeRestoreTarget(req.Target); !r) return {{}, r.error()};
  }
  // The relocation would treat an unknown word as "always": refuse it before
  // anything is touched.
  if (!knownOverwrite(req.Overwrite)) {
    return {{}, Errorf("unbekannte Überschreib-Regel %q (erlaubt: never, if-newer, if-changed, always)",
                       req.Overwrite)};
  }

  auto vault_lock = lockVault(parent, vault.ID);
  if (!vault_lock) return {{}, vault_lock.error()};
  // A restore without item records the nil id, as every row names an item.
  auto started = startJobRow("restore", vault, req.ItemID.String());
  if (!started) return {{}, started.error()};
  model::JobRecord rec = std::move(*started);

  CancellableContext job = WithCancel(parent);
  ScopedCancel cancel_job(job.cancel);
  Releaser untrack = track(rec.ID, job.cancel);

  bool ended = false;
  FinishFunc finish = [this, &rec, &ended](const std::string& status, const std::string& text) {
    if (ended) return;
    ended = true;
    finishJob(rec, status, text);
  };

  std::optional<Error> err;
  try {
    Result<void> r = vault.Type == "pbs" ? restorePBSFiles(job.ctx, rec, finish, vault, req)
                                         : runResticRestore(job.ctx, rec, finish, vault, req);
    if (!r) err = r.error();
  } catch (const std::exception& ex) {
    LogError("restore panicked", {{"job", rec.ID}, {"panic", ex.what()}, {"stack", stackTrace()}});
    err = Errorf("interner Fehler (abgefangen): %v", ex.what());
  } catch (...) {
    LogError("restore panicked", {{"job", rec.ID}, {"panic", "unbekannte Ausnahme"}, {"stack", stackTrace()}});
    err = Error("interner Fehler (abgefangen): unbekannte Ausnahme");
  }
  // Every way out ends the row, also a job kind that forgot to.
  if (!ended) {
    if (err) {
      finish("error", err->message());
    } else {
      finish("success", "");
    }
  }
  return {rec, err};
}

Result<void> Engine::runResticRestore(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                                      const model::Vault& vault, const RestoreRequest& req) {
  auto fail = [&](const Error& err) -> Result<void> {
    finish("error", err.message());
    return Unexpected(err);
  };
  auto repo = repoFor(ctx, vault);
  if (!repo) return fail(repo.error());
  auto restic = client(rec.LogFile);
  if (!restic) return fail(restic.error());
  Writer* summary = restic->summary();

  const std::string staging = req.ToOriginal ? sys::JoinPath(workDir(), "restore-staging-" + rec.ID) : "";
  // Whatever happens, the staging folder goes with the job.
  Releaser remove_staging;
  if (!staging.empty()) remove_staging = Releaser([staging] { (void)sys::RemoveAll(staging); });
  const std::string target = req.ToOriginal ? staging : req.Target;
  const std::string policy = req.Overwrite.empty() ? std::string(kDefaultOverwrite) : req.Overwrite;
  const Time start = now();

  WriteLogText(summary, Sprintf("=== Wiederherstellung %s ===\n", start.Local().Format("%Y-%m-%d %H:%M:%S")));
  WriteLogText(summary, Sprintf("Snapshot: %s\n", req.SnapshotID));
  if (req.ToOriginal) {
    WriteLogText(summary, Sprintf("Ziel: ursprünglicher Ort (vorhandene Dateien: %s)\n", policy));
  } else {
    WriteLogText(summary, Sprintf("Ziel-Ordner: %s (vorhandene Dateien: %s)\n", req.Target, policy));
  }
  if (!req.Includes.empty()) {
    WriteLogText(summary, Sprintf("Ausgewählte Pfade (%d):\n", req.Includes.size()));
    for (const auto& p : req.Includes) WriteLogText(summary, Sprintf("  • %s\n", p));
  } else {
    WriteLogText(summary, "Umfang: gesamter Snapshot\n");
  }
  WriteLogText(summary, "Starte restic restore …\n");

  std::optional<Error> err;
  if (!staging.empty()) {
    if (auto r = sys::MkdirAll(staging, 0700); !r) err = r.error();
  } else if (auto r = sys::RefuseOthersFolderByPathAt(target); !r) {
    // restic finds every name by path itself: on a mount that does too,
    // it writes nothing for another user's folder.
    err = r.error();
  } else if (auto below = refuseOthersFoldersBelow(ctx, restic->client, repo->repo, req, target, summary); !below) {
    err = below.error();
  }
  if (!err) {
    auto on_status = [&](const restic::StatusEvent& ev) { bus_.JobProgress(statusProgress(rec, ev)); };
    // The staging folder starts empty; the policy applies when moving.
    auto res = restic->client.Restore(ctx, repo->repo, req.SnapshotID, target, req.Includes,
                                      req.ToOriginal ? "always" : policy, on_status);
    if (!res) {
      err = res.error();
    } else {
      WriteLogText(summary, Sprintf("restic: %d/%d Dateien wiederhergestellt (%.1f MiB), %d übersprungen.\n",
                                    res->FilesRestored, res->TotalFiles,
                                    static_cast<double>(res->BytesRestored) / 1048576.0, res->FilesSkipped));
      if (req.ToOriginal) {
        WriteLogText(summary, Sprintf("Verschiebe an den ursprünglichen Ort (Politik: %s) …\n", policy));
        if (auto moved = relocateToOriginal(staging, policy); !moved) err = moved.error();
      }
    }
  }
  remove_staging.release();

  if (err) {
    WriteLogText(summary, Sprintf("FEHLER: %v\n", *err));
  } else {
    WriteLogText(summary, Sprintf("FERTIG: Wiederherstellung in %s abgeschlossen.\n", notify::JobDuration(start, now())));
  }
  restic->release();

  if (!err) {
    finish("success", "");
    return {};
  }
  if (isCancellation(ctx, *err)) {
    finish("cancelled", std::string(kCancelledText));
  } else {
    finish("error", err->message());
  }
  return Unexpected(*err);
}

}  // namespace corvid::engine
