// The read side of backup-server vaults: an item's snapshots, browsing
// inside them, and the file restore job.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/io.h"
#include "base/strings.h"
#include "engine/pbsjobs.h"
#include "engine/restorefiles.h"
#include "pbs/codec.h"
#include "pbs/filelist.h"
#include "pbs/pxar.h"
#include "pbs/ranger.h"
#include "pbs/restore_target.h"
#include "sys/files.h"

namespace corvid::engine::pbsjobs {

namespace {

// The directory archives of the snapshot with that id, in the order the
// listing names its files.
std::vector<std::string> archivesOf(const std::vector<pbs::Snapshot>& snaps, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& s : snaps) {
    if (s.ID() != id) continue;
    for (const auto& f : s.Files) {
      if (f.ends_with(pbs::kDirArchiveSuffix)) out.push_back(f);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<restic::Snapshot>> pbsSnapshots(JobKit& kit, const Context& ctx, const model::Vault& vault,
                                                   const model::ProtectedItem& item) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  const std::string backup_id = pbsBackupID(item);
  std::vector<restic::Snapshot> out;
  for (const auto& s : snaps) {
    if (s.BackupID != backup_id) continue;
    restic::Snapshot r;
    r.ID = s.ID();
    r.ShortID = r.ID.size() > 12 ? r.ID.substr(r.ID.size() - 12) : r.ID;
    r.Time = corvid::Time::Unix(s.BackupTime);
    r.Paths = List<std::string>{"PBS: " + s.BackupID};
    r.Summary = restic::SnapshotSummary{};
    r.Summary->TotalBytesProcessed = s.Size > 0 ? static_cast<uint64_t>(s.Size) : 0;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<restic::Node>> browsePBSFiles(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                                 const std::string& dir, const model::Vault& vault) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  CORVID_TRY(pbs::ParseSnapshotID(snapshot_id));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  const std::vector<std::string> archives = archivesOf(snaps, snapshot_id);

  // The top level lists the archives as folders.
  if (dir.empty() || dir == "/") {
    std::vector<restic::Node> out;
    for (const auto& a : archives) {
      restic::Node n;
      n.Name = a.substr(0, a.size() - pbs::kDirArchiveSuffix.size());
      n.Type = "dir";
      n.Path = "/" + n.Name;
      out.push_back(std::move(n));
    }
    return out;
  }
  std::string_view rest = dir;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string base(rest.substr(0, slash));
  std::string folder = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string archive = base + std::string(pbs::kDirArchiveSuffix);
  if (std::find(archives.begin(), archives.end(), archive) == archives.end()) {
    return Unexpected(Errorf("Archiv %q nicht im Snapshot", base));
  }

  CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
  auto op = client.WithOpContext(ctx);
  CORVID_TRY(kit.pbsOpenRead(client, ref.BackupType, ref.BackupID, ref.BackupTime));
  Releaser close_client([&client] { (void)client.Close(); });
  // The folder's entries from the file list when the snapshot has one, else
  // from a walk through the archive; both are read one entry at a time, so
  // only the folder's own entries are kept.
  std::vector<restic::Node> out;
  auto take = [&](std::string_view path, bool is_dir, int64_t size) {
    const size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) return;  // the archive's root
    const std::string_view parent = last == 0 ? std::string_view("/") : path.substr(0, last);
    if (parent != folder) return;
    restic::Node n;
    n.Name = std::string(path.substr(last + 1));
    n.Type = is_dir ? "dir" : "file";
    n.Path = "/" + base + std::string(path);
    n.Size = size > 0 ? static_cast<uint64_t>(size) : 0;
    out.push_back(std::move(n));
  };
  CORVID_ASSIGN_OR_RETURN(bool listed, client.DownloadFileList(base, [&](pbs::PxarEntry&& en) -> Result<void> {
                            take(en.Path, en.IsDir, en.Size);
                            return {};
                          }));
  if (!listed) {
    out.clear();
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<Reader> stream, client.PxarReader(archive));
    CORVID_TRY(pbs::ListPxarPaths(*stream, [&](const pbs::PxarListed& en) -> Result<void> {
      take(en.Path, en.IsDir, en.Size);
      return {};
    }));
  }
  return out;
}

namespace {

// The elements between a file's ENTRY and its content as this system's
// writer lays them out: ENTRY (header, mode, flags, uid, gid, mtime,
// nanoseconds, padding) and the PAYLOAD header.
constexpr uint64_t kFileHeadSize = pbs::kPxarEntrySize + pbs::kPxarHeaderSize;

// Mode and time of a file as its archive stores them.
struct FileMeta {
  bool known = false;
  uint64_t mode = 0;
  int64_t mtime = 0;
};

// The metadata of a file list entry, read from the archive bytes just
// before its content (in the chunk that holds the content's start, or the
// one before). An archive that lays out other elements there (extended
// attributes of foreign writers) gives no metadata.
Result<FileMeta> rangedMeta(pbs::PxarRanger& ranger, const pbs::PxarEntry& e) {
  if (e.Off < kFileHeadSize) return FileMeta{};
  StringWriter head;
  CORVID_TRY(ranger.WriteRange(head, e.Off - kFileHeadSize, kFileHeadSize));
  const std::string h = head.str();
  if (h.size() != kFileHeadSize || pbs::LoadLe64(h.data()) != pbs::kPxarEntry ||
      pbs::LoadLe64(h.data() + 8) != pbs::kPxarEntrySize || pbs::LoadLe64(h.data() + 56) != pbs::kPxarPayload ||
      pbs::LoadLe64(h.data() + 64) != pbs::kPxarHeaderSize + e.Len) {
    return FileMeta{};
  }
  return FileMeta{true, pbs::LoadLe64(h.data() + 16), static_cast<int64_t>(pbs::LoadLe64(h.data() + 40))};
}

// Writes the entries of one archive below a destination folder under an
// overwrite policy. Names from the archive or its file list are data: each
// becomes one safe path component (see pbsSafeComponent), and the target
// enters folders without following links and puts files in place by
// rename.
class ArchiveRestorer {
 public:
  ArchiveRestorer(pbs::RestoreTarget& target, std::string policy) : t_(target), policy_(std::move(policy)) {}

  // Safe components of an entry's names; an entry counts as renamed when
  // any of its names had to be rewritten.
  std::vector<std::string> safeNames(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    out.reserve(raw.size());
    bool renamed = false;
    for (const std::string& n : raw) out.push_back(pbsSafeComponent(n, &renamed));
    if (renamed) ++renamed_;
    return out;
  }
  // The same for a file list path ("/a/b"; one leading "/" belongs to it).
  std::vector<std::string> safePath(std::string_view path) {
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    std::vector<std::string> raw;
    if (path.empty()) return raw;
    for (;;) {
      const size_t slash = path.find('/');
      raw.emplace_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return safeNames(raw);
  }

  Result<void> dir(const std::vector<std::string>& names) { return t_.MakeDirs(names); }

  // The file to write, or none when the policy keeps what is there.
  Result<std::unique_ptr<pbs::RestoreFile>> file(std::vector<std::string> names, const FileMeta& meta,
                                                 uint64_t size) {
    const std::string name = names.back();
    names.pop_back();
    CORVID_ASSIGN_OR_RETURN(std::optional<struct stat> existing, t_.Stat(names, name));
    if (existing) {
      struct stat incoming {};
      incoming.st_size = static_cast<off_t>(size);
      incoming.st_mtim.tv_sec = static_cast<time_t>(meta.mtime);
      if (overwriteKeeps(policy_, incoming, *existing)) {
        ++kept_;
        return std::unique_ptr<pbs::RestoreFile>();
      }
    }
    // The archive's permission bits, never wider than the creation mask
    // allows; owner-only when the archive does not say.
    const mode_t mode = meta.known ? static_cast<mode_t>(meta.mode & 0666) : 0600;
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<pbs::RestoreFile> f, t_.CreateFile(names, name, mode));
    if (meta.known) f->SetMtime(meta.mtime);
    return f;
  }
  void written(uint64_t size) {
    ++files_;
    bytes_ += size;
  }

  int64_t files_ = 0;
  uint64_t bytes_ = 0;
  int64_t kept_ = 0;
  int64_t renamed_ = 0;

 private:
  pbs::RestoreTarget& t_;
  std::string policy_;
};

// The folder one archive is restored into, opened when its first entry is
// written.
using OpenDest = std::function<Result<std::unique_ptr<pbs::RestoreTarget>>()>;

void logCounts(jobLog& log, const ArchiveRestorer& w, const std::string& policy) {
  if (w.kept_ > 0) log.line("  %d vorhandene Datei(en) behalten (Überschreiben: %s).", w.kept_, policy);
  if (w.renamed_ > 0) {
    log.line("WARN: %d Einträge mit Namen, die nicht als Dateiname taugen (leer, \".\", \"..\" oder mit \"/\") — "
             "als \"_\" wiederhergestellt.",
             w.renamed_);
  }
}

// The chosen files of one archive from its file list, each read from the
// chunks under its own byte range. Not handled (false) when the snapshot
// holds no file list for the archive.
Result<bool> restoreArchiveSelective(const Context& ctx, pbs::Client& client, const std::string& archive,
                                     const std::string& base, const OpenDest& open_dest, const ArchiveFilter& filter,
                                     const std::string& policy, jobLog& log) {
  std::unique_ptr<pbs::PxarRanger> ranger;
  std::unique_ptr<pbs::RestoreTarget> target;
  std::optional<ArchiveRestorer> w;
  auto each = [&](pbs::PxarEntry&& e) -> Result<void> {
    if (filter && !filter(e.Path)) return {};
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (!ranger) {
      CORVID_ASSIGN_OR_RETURN(ranger, client.NewPxarRanger(archive));
      CORVID_ASSIGN_OR_RETURN(target, open_dest());
      w.emplace(*target, policy);
    }
    std::vector<std::string> names = w->safePath(e.Path);
    if (names.empty()) return {};  // the archive's root
    if (e.IsDir) return w->dir(names);
    CORVID_ASSIGN_OR_RETURN(FileMeta meta, rangedMeta(*ranger, e));
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<pbs::RestoreFile> f, w->file(std::move(names), meta, e.Len));
    if (!f) return {};
    if (auto r = ranger->WriteRange(*f, e.Off, e.Len); !r) return Unexpected(Errorf("%s: %w", e.Path, r.error()));
    CORVID_TRY(f->Commit());
    w->written(e.Len);
    return {};
  };
  CORVID_ASSIGN_OR_RETURN(bool listed, client.DownloadFileList(base, each));
  if (!listed) return false;
  const int64_t files = w ? w->files_ : 0;
  const uint64_t bytes = w ? w->bytes_ : 0;
  log.line("  %d Datei(en) chunk-genau wiederhergestellt (%s, nur benötigte Chunks geladen).", files,
           humanBytes(bytes));
  if (w) logCounts(log, *w, policy);
  return true;
}

// One archive (or, with a filter, its chosen files) from its pxar stream.
Result<void> restoreArchiveStream(const Context& ctx, pbs::Client& client, const std::string& archive,
                                  const OpenDest& open_dest, const ArchiveFilter& filter, const std::string& policy,
                                  jobLog& log) {
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<Reader> stream, client.PxarReader(archive));
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<pbs::RestoreTarget> target, open_dest());
  ArchiveRestorer w(*target, policy);
  std::unique_ptr<char[]> buf(new char[256u << 10]);
  CORVID_TRY(pbs::WalkPxarRaw(*stream, [&](const pbs::PxarWalked& e, Reader& content) -> Result<void> {
    if (e.IsDir) {
      // With a filter, folders come into being only with a file they hold.
      if (filter) return {};
      return w.dir(w.safeNames(e.Names));
    }
    if (filter && !filter(std::string(e.Path))) return {};
    if (auto err = ctx.Err()) return Unexpected(*err);
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<pbs::RestoreFile> f,
                            w.file(w.safeNames(e.Names), FileMeta{true, e.Mode, e.Mtime}, e.Size));
    if (!f) return {};
    for (;;) {
      CORVID_ASSIGN_OR_RETURN(size_t n, content.Read(buf.get(), 256u << 10));
      if (n == 0) break;
      CORVID_TRY(f->Write(std::string_view(buf.get(), n)));
    }
    CORVID_TRY(f->Commit());
    w.written(e.Size);
    return {};
  }));
  log.line("  %d Datei(en) wiederhergestellt (%s).", w.files_, humanBytes(w.bytes_));
  logCounts(log, w, policy);
  return {};
}

}  // namespace

Result<void> extractPBSToDir(JobKit& kit, const Context& ctx, const std::string& snapshot_id, const std::string& target,
                             const model::Vault& vault, const std::vector<std::string>& selection) {
  CORVID_ASSIGN_OR_RETURN(pbs::Config cfg, kit.pbsConfig(vault));
  pbs::Client client(std::move(cfg));
  auto op = client.WithOpContext(ctx);
  CORVID_ASSIGN_OR_RETURN(pbs::SnapshotRef ref, pbs::ParseSnapshotID(snapshot_id));
  CORVID_ASSIGN_OR_RETURN(std::vector<pbs::Snapshot> snaps, client.ListSnapshots(ctx));
  const std::vector<std::string> archives = archivesOf(snaps, snapshot_id);
  if (archives.empty()) return Unexpected(Errorf("kein pxar-Archiv im Snapshot %s", snapshot_id));
  CORVID_TRY(kit.pbsOpenRead(client, ref.BackupType, ref.BackupID, ref.BackupTime));
  Releaser close_client([&client] { (void)client.Close(); });
  jobLog quiet;
  for (const std::string& archive : archives) {
    if (auto err = ctx.Err()) return Unexpected(*err);
    const std::string base = pbs::ArchiveBaseName(archive);
    const ArchiveKeep keep = pbsArchiveKeep(selection, base);
    if (!keep.kept) continue;
    // The folder is the calling job's own.
    const std::string dest = sys::JoinPath(target, pbsSafeComponent(base));
    CORVID_TRY(restoreArchiveStream(
        ctx, client, archive, [&dest] { return pbs::RestoreTarget::Open(dest); }, keep.filter, "always", quiet));
  }
  return {};
}

Result<void> restorePBSFiles(JobKit& kit, const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                             const model::Vault& vault, const RestoreRequest& req) {
  jobLog log = kit.openJobLog(rec.LogFile);
  struct CloseLog {
    jobLog& l;
    ~CloseLog() { l.close(); }
  } close_log{log};
  auto fail = [&](const Error& err, bool logged = false) -> Result<void> {
    if (!logged) log.line("FEHLER: %v", err);
    if (ctx.Done()) {
      finish("cancelled", std::string(kCancelledText));
    } else {
      finish("error", err.message());
    }
    return Unexpected(err);
  };
  log.line("PBS-Datei-Restore — Snapshot %s", req.SnapshotID);
  const std::string policy = req.Overwrite.empty() ? std::string(kDefaultOverwrite) : req.Overwrite;

  model::ProtectedItem item;
  std::string target;
  if (req.ToOriginal) {
    auto found = kit.item(req.ItemID);
    if (!found) {
      log.line("FEHLER: Sicherung nicht gefunden — Originalort nicht bestimmbar: %v", found.error());
      return fail(found.error(), true);
    }
    item = std::move(*found);
    log.line("Ziel: ursprünglicher Ort");
  } else {
    target = std::string(base::TrimSpace(req.Target));
    if (target.empty()) return fail(Error("kein Zielordner angegeben"));
    log.line("Ziel-Ordner: %s", target);
  }
  log.line("Vorhandene Dateien: %s", policy);

  auto cfg = kit.pbsConfig(vault);
  if (!cfg) return fail(cfg.error());
  pbs::Client client(*cfg);
  auto op = client.WithOpContext(ctx);
  auto ref = pbs::ParseSnapshotID(req.SnapshotID);
  if (!ref) return fail(ref.error());
  auto snaps = client.ListSnapshots(ctx);
  if (!snaps) {
    log.line("FEHLER: Snapshots lesen: %v", snaps.error());
    return fail(snaps.error(), true);
  }
  const std::vector<std::string> archives = archivesOf(*snaps, req.SnapshotID);
  if (archives.empty()) return fail(Errorf("kein pxar-Archiv im Snapshot %s", req.SnapshotID));

  log.section("Reader-Verbindung öffnen …");
  if (auto r = kit.pbsOpenRead(client, ref->BackupType, ref->BackupID, ref->BackupTime); !r) {
    log.line("FEHLER: Reader: %v", r.error());
    return fail(r.error(), true);
  }
  struct CloseClient {
    pbs::Client& c;
    ~CloseClient() { (void)c.Close(); }
  } close_client{client};

  // To the original place the files go through a private staging folder
  // and are moved from there under the policy, as restic restores do.
  const std::string staging =
      req.ToOriginal ? sys::JoinPath(kit.workDir(), "pbs-restore-staging-" + rec.ID) : std::string();
  struct RemoveStaging {
    const std::string& dir;
    ~RemoveStaging() {
      if (!dir.empty()) (void)sys::RemoveAll(dir);
    }
  } remove_staging{staging};

  // The target folder is reached when the first archive is written, where
  // it leads at that moment (a link swapped in since the request was
  // checked is judged by the guard again, another user's link in a shared
  // folder is not followed), and held open: every archive goes below that
  // one folder.
  std::optional<sys::File> root;
  int64_t renamed_bases = 0;
  for (const std::string& archive : archives) {
    if (ctx.Done()) return fail(ctx.Err().value_or(Error(std::string(kCancelledText))), true);
    const std::string base = pbs::ArchiveBaseName(archive);
    const ArchiveKeep keep = pbsArchiveKeep(req.Includes, base);
    if (!keep.kept) continue;

    std::string dest;
    std::string shown;
    std::string folder;  // to a folder: the archive's folder below the target
    if (req.ToOriginal) {
      const std::string source = pbsSourceForArchive(base, item);
      if (source.empty()) {
        return fail(Errorf("Originalort für Archiv %q nicht gefunden (Quelle nicht mehr konfiguriert)", base));
      }
      if (auto r = sys::RemoveAll(staging); !r) return fail(r.error());
      if (auto r = sys::MkdirAll(staging, 0700); !r) return fail(r.error());
      // Cleaned as an absolute path first, so no ".." of it leads out of
      // the staging folder.
      dest = sys::JoinPath(staging, sys::CleanPath("/" + source));
      shown = source;
    } else {
      bool renamed = false;
      folder = pbsSafeComponent(base, &renamed);
      dest = sys::JoinPath(target, folder);
      if (renamed) ++renamed_bases;
      shown = dest;
    }
    if (keep.filter) {
      log.line("Archiv %q → %s (ausgewählte Dateien) …", archive, shown);
    } else {
      log.line("Archiv %q → %s (komplett) …", archive, shown);
    }
    Progress p;
    p.JobID = rec.ID;
    p.ItemID = rec.ItemID;
    p.Type = "restore";
    p.CurrentFiles = {Sprintf("Stelle %q wieder her …", base)};
    kit.progress(p);

    // Into staging every file is new; the policy applies when moving.
    const std::string write_policy = req.ToOriginal ? std::string("always") : policy;
    // The staging folder is the job's own; the target is the operator's.
    const OpenDest open_dest = [&]() -> Result<std::unique_ptr<pbs::RestoreTarget>> {
      if (req.ToOriginal) return pbs::RestoreTarget::Open(dest);
      if (!root) {
        CORVID_ASSIGN_OR_RETURN(sys::File opened, openRestoreFolder(target, 0700));
        root = std::move(opened);
      }
      return pbs::RestoreTarget::OpenAt(*root, folder, dest);
    };
    bool handled = false;
    if (keep.filter) {
      auto r = restoreArchiveSelective(ctx, client, archive, base, open_dest, keep.filter, write_policy, log);
      if (!r) {
        log.line("FEHLER: selektiver Restore von %s: %v", archive, r.error());
        return fail(r.error(), true);
      }
      handled = *r;
      if (!handled) log.line("  (kein Index — streame das Archiv)");
    }
    if (!handled) {
      if (auto r = restoreArchiveStream(ctx, client, archive, open_dest, keep.filter, write_policy, log); !r) {
        log.line("FEHLER: Extrahieren von %s: %v", archive, r.error());
        return fail(r.error(), true);
      }
    }
    if (req.ToOriginal) {
      log.line("  Verschiebe an den ursprünglichen Ort (Überschreiben: %s) …", policy);
      if (auto r = relocateToOriginal(staging, policy); !r) return fail(r.error());
    }
  }
  if (renamed_bases > 0) {
    log.line("WARN: %d Archivname(n) taugen nicht als Ordnername — als \"_\" wiederhergestellt.", renamed_bases);
  }
  log.line("FERTIG: Wiederherstellung abgeschlossen (%s).",
           req.ToOriginal ? std::string("an den ursprünglichen Ort") : target);
  finish("success", "");
  return {};
}

}  // namespace corvid::engine::pbsjobs
