// Single files out of an image browse session: the selection, where each
// file goes, the overwrite policies and the job log.
//
// Every file is written beside its destination under a temporary name and
// renamed into place once it is complete, so a failed extraction never
// destroys the file that was there. Folders below the target are entered
// one name at a time without following symbolic links, and every name comes
// from the image as one cleaned component, so nothing can lead out of the
// target.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "diskimage/textclean.h"
#include "engine/imgsessions.h"
#include "engine/restorefiles.h"
#include "resticfile/readahead.h"
#include "sys/dirwalk.h"
#include "sys/files.h"

namespace corvid::engine::imgsessions {

namespace {

using Producer = std::function<Result<void>(Writer&)>;

enum class Outcome { restored, kept };

// The name part of a file and its extension (from the last "." on).
std::pair<std::string, std::string> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// A temporary name in the folder that nothing else uses.
Result<sys::File> createTemp(int dir_fd, std::string& name) {
  for (int i = 0; i < 100; ++i) {
    name = Sprintf(".corvid-%s.tmp", Uuid::NewRandom().String().substr(0, 13));
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return sys::File(fd, name);
    if (errno != EEXIST) return Unexpected(SysError("open", name, errno));
  }
  return Unexpected(Error("kein freier temporärer Name"));
}

// Renames tmp to name in the folder; without replace an existing name is
// left alone (EEXIST).
Result<void> renameInto(int dir_fd, const std::string& tmp, const std::string& name, bool replace) {
  if (!replace) {
    if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    // File systems without the flag: the name was free a moment ago.
    if (errno != EINVAL && errno != ENOSYS) return Unexpected(SysError("rename", name, errno));
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return Unexpected(SysError("rename", name, errno));
  return {};
}

// Writes one destination file: name in the open folder dir_fd, under the
// policy, the bytes from produce.
Result<Outcome> writeFile(int dir_fd, std::string name, const std::string& policy, const Producer& produce) {
  bool replace = false;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (policy == "keep") return Outcome::kept;
    if (policy == "version") {
      CORVID_ASSIGN_OR_RETURN(name, uniqueRestoreName(dir_fd, name));
    } else {
      replace = true;
    }
  } else if (errno != ENOENT) {
    return Unexpected(SysError("stat", name, errno));
  }

  std::string tmp;
  CORVID_ASSIGN_OR_RETURN(sys::File f, createTemp(dir_fd, tmp));
  Result<void> written = produce(f);
  if (written) written = f.Close();
  if (written) written = renameInto(dir_fd, tmp, name, replace);
  if (!written) {
    (void)f.Close();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Unexpected(written.error());
  }
  return Outcome::restored;
}

// Where the files of one extraction go: the target folder's volume folder
// (or, to the original place, the volume's root as a folder of the working
// directory), opened on first use.
class Destination {
 public:
  explicit Destination(const ExtractRequest& req)
      : req_(req), root_comps_(volumeRootComponents(req.key, req.toOriginal)) {}

  std::string shown(const std::vector<std::string>& comps) const {
    std::string out = req_.toOriginal ? root_comps_[0] : sys::JoinPath(req_.target, root_comps_[0]);
    for (size_t i = 1; i < root_comps_.size(); ++i) out += "/" + root_comps_[i];
    for (const auto& c : comps) out += "/" + c;
    return out;
  }

  Result<Outcome> write(const std::vector<std::string>& comps, const Producer& produce) {
    if (!root_.is_open()) {
      sys::File base;
      if (req_.toOriginal) {
        CORVID_ASSIGN_OR_RETURN(base, sys::File::OpenFile(".", O_RDONLY | O_DIRECTORY));
      } else {
        // The target itself is the user's choice (already checked, and
        // judged again where its links lead); below it nothing planted is
        // followed.
        CORVID_ASSIGN_OR_RETURN(base, openRestoreFolder(req_.target, 0755));
      }
      // The key's folders, entered one name at a time like the entry's.
      // Below the target they are the extraction's own: one that stands
      // there already must be safe to write into.
      sys::File dir = std::move(base);
      std::vector<std::string> walked;
      for (size_t i = 0; i < root_comps_.size(); ++i) {
        walked.push_back(root_comps_[i]);
        if (req_.toOriginal) {
          CORVID_ASSIGN_OR_RETURN(dir, sys::OpenDirAt(dir.fd(), root_comps_[i], 0755, base::Join(walked, "/")));
          continue;
        }
        const std::string at = sys::JoinPath(req_.target, base::Join(walked, "/"));
        CORVID_ASSIGN_OR_RETURN(dir, sys::OpenOwnDirAt(dir.fd(), root_comps_[i], 0755, at));
      }
      root_ = std::move(dir);
    }
    sys::File dir;
    int fd = root_.fd();
    std::vector<std::string> walked;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      walked.push_back(comps[i]);
      CORVID_ASSIGN_OR_RETURN(dir, sys::OpenDirAt(fd, comps[i], 0755, shown(walked)));
      fd = dir.fd();
    }
    return writeFile(fd, comps.back(), req_.policy, produce);
  }

 private:
  const ExtractRequest& req_;
  std::vector<std::string> root_comps_;
  sys::File root_;
};

// Whether the path or a folder above it is in the selection.
bool isSelected(const std::set<std::string>& sel, std::string_view path) {
  if (sel.empty() || sel.count(std::string(path)) != 0) return true;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (sel.count(std::string(path.substr(0, slash))) != 0) return true;
  }
  return false;
}

// The pieces of a file's data that extraction reads: its extents up to
// the initialized size (past it the stream is zeros, nothing is read).
std::vector<diskimage::Extent> readPieces(const diskimage::DataLocation& at) {
  std::vector<diskimage::Extent> out;
  int64_t left = at.InitializedSize;
  for (const auto& x : at.Extents) {
    if (left <= 0) break;
    out.push_back({x.Off, std::min(x.Len, left)});
    left -= out.back().Len;
  }
  return out;
}

struct Counts {
  int64_t selected = 0;
  int64_t restored = 0;
  int64_t kept = 0;
  int64_t skipped = 0;
};

}  // namespace

std::vector<std::string> volumeRootComponents(std::string_view key, bool to_original) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(key, "/")) {
    if (part.empty() || part == ".") continue;
    out.push_back(diskimage::SafeFileComponent(part));
  }
  if (out.empty()) out.push_back(diskimage::SafeFileComponent(""));
  if (to_original) out.back() += ":";
  return out;
}

std::optional<std::vector<std::string>> restoreComponents(std::string_view entry_path) {
  while (!entry_path.empty() && entry_path.front() == '/') entry_path.remove_prefix(1);
  const std::string rel = sys::CleanPath(entry_path);
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view part : base::Split(rel, "/")) out.push_back(diskimage::SafeFileComponent(part));
  return out;
}

Result<std::string> uniqueRestoreName(int dir_fd, std::string_view name, int max_tries) {
  const auto [stem, ext] = splitExt(name);
  for (int n = 1; n <= max_tries; ++n) {
    const std::string candidate = n == 1 ? Sprintf("%s (wiederhergestellt)%s", stem, ext)
                                         : Sprintf("%s (wiederhergestellt %d)%s", stem, n, ext);
    struct stat st {};
    if (::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) return candidate;
    return Unexpected(Errorf("kein freier Name neben %q: %w", name, SysError("stat", candidate, errno)));
  }
  return Unexpected(Errorf("kein freier Name neben %q nach %d Versuchen", name, max_tries));
}

Result<void> checkExtraction(ImageSession& s, const ExtractRequest& req) {
  if (s.vols.count(req.key) == 0) return Unexpected(Errorf("unbekanntes Laufwerk %q", req.key));
  if (!req.toOriginal) {
    if (base::TrimSpace(req.target).empty()) return Unexpected(Error("kein Zielordner angegeben"));
    CORVID_TRY(SafeRestoreTarget(req.target));
  }
  return {};
}

Result<void> extractImageFiles(JobKit& kit, const Context& ctx, const model::JobRecord& rec, ImageSession& s,
                               const ExtractRequest& req) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.vols.find(req.key);
  if (it == s.vols.end()) return Unexpected(Errorf("unbekanntes Laufwerk %q", req.key));
  const VolSession& v = it->second;

  jobLog log = kit.openJobLog(rec.LogFile);
  log.line("Disk-Image-Restore (einzelne Dateien) — Laufwerk %s: aus Snapshot %s", req.key, s.snapshotID());
  if (req.toOriginal) {
    log.line("Ziel: ursprünglicher Ort (%s:)", req.key);
  } else {
    log.line("Ziel-Ordner: %s\\%s", req.target, req.key);
  }
  log.line("Vorhandene Dateien: %s", req.policy);
  if (!req.paths.empty()) {
    log.line("Ausgewählt (%d):", req.paths.size());
    for (const auto& p : req.paths) log.line("  • %s", p);
  } else {
    log.line("Umfang: ganzes Laufwerk");
  }

  std::set<std::string> sel;
  for (std::string_view p : req.paths) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    sel.insert(std::string(p));
  }

  Destination dest(req);
  Counts n;
  const Clock::time_point start = kit.clock();
  // A view of the image from the partition's start, for listing entries
  // of one partition of a whole disk.
  std::shared_ptr<diskimage::ReaderAt> window;
  int64_t window_at = 0;

  // One selected file: skipped (with why), or written by produce.
  auto one = [&](const std::string& path, bool unreadable, std::string_view invalid,
                 const Producer& produce) -> Result<void> {
    if (!invalid.empty()) {
      ++n.skipped;
      log.line("übersprungen (ungültiger Eintrag: %s): %s", invalid, path);
      return {};
    }
    if (unreadable) {
      ++n.skipped;
      log.line("übersprungen (nicht lesbar): %s", path);
      return {};
    }
    auto comps = restoreComponents(path);
    if (!comps) {
      ++n.skipped;
      log.line("übersprungen (Ziel läge außerhalb des Zielordners): %s", path);
      return {};
    }
    auto out = dest.write(*comps, produce);
    if (!out) return Unexpected(Errorf("%s: %w", dest.shown(*comps), out.error()));
    ++(*out == Outcome::kept ? n.kept : n.restored);
    return {};
  };

  auto walk = [&]() -> Result<void> {
    if (v.listed) {
      for (const auto& e : v.entries) {
        if (auto err = ctx.Err()) return Unexpected(*err);
        if (e.IsDir || !isSelected(sel, e.Path)) continue;
        ++n.selected;
        diskimage::ReaderAt* img = v.img.get();
        if (e.PartOffset > 0) {
          if (!window || window_at != e.PartOffset) {
            window = std::make_shared<diskimage::WindowReaderAt>(v.img, e.PartOffset, int64_t{1} << 62);
            window_at = e.PartOffset;
          }
          img = window.get();
        }
        CORVID_TRY(one(e.Path, e.Unreadable, e.Invalid, [&](Writer& w) -> Result<void> {
          if (!v.file || e.Extents.empty() || e.Excluded) return e.ExtractFromImage(*img, w);
          return resticfile::ReadWithAhead(ctx, v.file, e.Extents, e.PartOffset > 0 ? e.PartOffset : 0, w,
                                           [&](Writer& out) { return e.ExtractFromImage(*img, out); });
        }));
      }
      return {};
    }
    for (const auto& e : v.fbEntries) {
      if (auto err = ctx.Err()) return Unexpected(*err);
      if (e.IsDir || !isSelected(sel, e.Path)) continue;
      ++n.selected;
      CORVID_TRY(one(e.Path, false, "", [&](Writer& w) -> Result<void> {
        // The record tells where the data lies (a refused file gets its
        // own message from ExtractFile).
        std::optional<diskimage::DataLocation> at;
        if (v.file) {
          if (auto loc = v.reader->FileData(e.Ref); loc && !loc->Extents.empty()) at = std::move(*loc);
        }
        if (!at) return v.reader->ExtractFile(e.Ref, w);
        return resticfile::ReadWithAhead(ctx, v.file, readPieces(*at), v.fileBase, w,
                                         [&](Writer& out) { return v.reader->ExtractFile(e.Ref, out); });
      }));
    }
    return {};
  };

  Result<void> r = walk();
  if (r && n.selected == 0) r = Unexpected(Error("keine passenden Dateien gefunden"));
  if (r && n.restored + n.kept == 0) {
    r = Unexpected(Errorf("%d Datei(en) konnten nicht wiederhergestellt werden (komprimiert/verschlüsselt/"
                          "fragmentiert) — bitte das ganze Image wiederherstellen",
                          n.skipped));
  }
  if (r) {
    log.line("FERTIG: %d Datei(en) wiederhergestellt · %d behalten · %d übersprungen (%s).", n.restored, n.kept,
             n.skipped, roundedDuration(kit.clock() - start));
  } else {
    log.line("FEHLER: %v", r.error());
  }
  log.close();
  return r;
}

}  // namespace corvid::engine::imgsessions
