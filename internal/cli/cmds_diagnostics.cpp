// The diagnostic and image test commands: image backups and restores
// through the engine, image sessions, and the probes of the platform's
// volumes, disks, change journal and keep-awake. The local chunk-store
// commands live in cmds_imgcbt.cpp.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/diagkit.h"
#include "diskimage/volume.h"
#include "engine/imgsessions.h"
#include "engine/rates.h"
#include "engine/restorefiles.h"
#include "sys/files.h"
#include "sys/imageoutput.h"

namespace corvid::cli {

namespace diag {

diskimage::LiveVolumes& Volumes(Env& env) {
  return env.volumes != nullptr ? *env.volumes : diskimage::PlatformVolumes();
}

usn::Journal& Journal(Env& env) { return env.journal != nullptr ? *env.journal : usn::PlatformJournal(); }

Writer& MessagesBeside(Env& env, const std::string& path) {
  return sys::NamesOpenFile(path, STDOUT_FILENO) ? env.con.err : env.con.out;
}

Result<void> RefuseClosedStandardStream(Env& env, const std::string& path) {
  const ClosedAtStart& closed = env.con.closed_at_start;
  const struct {
    bool closed;
    int fd;
    const char* name;
  } streams[] = {{closed.in, STDIN_FILENO, "standard input"},
                 {closed.out, STDOUT_FILENO, "standard output"},
                 {closed.err, STDERR_FILENO, "standard error"}};
  for (const auto& s : streams) {
    // The descriptor's stand-in is named by no path but the descriptor
    // links: /dev/null and the like stay outputs of their own.
    if (s.closed && sys::NamesOpenFile(path, s.fd)) return Unexpected(Errorf("%s: %s is closed", path, s.name));
  }
  return {};
}

Result<sys::ImageOutput> OpenImageOutput(Env& env, Writer& say, const std::string& path, int64_t size) {
  CORVID_TRY(RefuseClosedStandardStream(env, path));
  const std::optional<uint64_t> bytes = size > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(size)) : std::nullopt;
  auto waiting = [&say, &path] {
    Print(say, "Hinweis: %s ist ein FIFO, den noch kein Prozess liest; es wird auf einen Leser gewartet (Strg-C "
               "bricht ab)\n",
          shown(path));
  };
  CORVID_ASSIGN_OR_RETURN(
      sys::ImageOutput out,
      sys::ImageOutput::OpenNamed(path, {.size = bytes, .ctx = &env.ctx, .waiting_for_reader = waiting}));
  if (bytes) CORVID_TRY(engine::checkDeviceFits(out, *bytes));
  if (const std::string note = engine::inPlaceNote(out); !note.empty()) Print(say, "%s\n", shown(note));
  return out;
}

}  // namespace diag

namespace {

using diag::Out;


// --- shared pieces ---

// The session's volumes as the formatter shows a list of records with field
// names: [{Letter:C Files:12} {Letter:D Files:3}].
std::string volumeList(const std::vector<engine::ImageVolume>& vols) {
  std::string out = "[";
  for (size_t i = 0; i < vols.size(); ++i) {
    out += Sprintf("%s{Letter:%s Files:%d}", i ? " " : "", shown(vols[i].Letter), vols[i].Files);
  }
  return out + "]";
}

// A decimal disk number (an optional sign and digits only); a word that is
// none gives disk 0.
int diskNumber(const std::string& word) {
  if (word.empty() || !(word[0] == '+' || word[0] == '-' || (word[0] >= '0' && word[0] <= '9'))) return 0;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int>(n);
}

double percent(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}

// Closes the session when the command returns.
class SessionGuard {
 public:
  SessionGuard(engine::Engine& eng, std::string id) : eng_(eng), id_(std::move(id)) {}
  ~SessionGuard() { eng_.CloseImageSession(id_); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  engine::Engine& eng_;
  std::string id_;
};

// Every volume of the session whole into target, in the session's order.
Result<void> extractAll(Env& env, const engine::OpenedImageSession& s, const std::string& target) {
  for (const auto& v : s.Volumes) {
    CORVID_TRY(env.eng.ExtractImageFiles(env.ctx, s.ID, v.Letter, {}, target, false, "overwrite"));
  }
  return {};
}

// --- image backups, restores and sessions ---

Result<void> imgBackup(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid vault, parseID("vault id", w[0]));
  const std::vector<std::string> excludes(w.begin() + 2, w.end());
  CORVID_ASSIGN_OR_RETURN(auto done, env.eng.BackupVolumeImage(env.ctx, vault, w[1], excludes));
  Out(env, "snapshot=%s bytesAdded=%s (%d)\n", shown(done.first), humanBytes(static_cast<uint64_t>(done.second)),
      done.second);
  return {};
}

Result<void> imgVHD(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid item, parseID("item id", w[0]));
  CORVID_ASSIGN_OR_RETURN(std::string path, env.eng.RestoreImageAsVHD(env.ctx, item, w[1], w[2]));
  Out(env, "VHD(s) geschrieben nach: %s\n", shown(path));
  return {};
}

Result<void> imgTest(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid vault, parseID("vault id", w[0]));
  const std::string& target = w[2];
  CORVID_ASSIGN_OR_RETURN(engine::OpenedImageSession s, env.eng.OpenImageSession(env.ctx, vault, w[1]));
  SessionGuard close(env.eng, s.ID);
  Out(env, "session %s, volumes: %s\n", shown(s.ID), volumeList(s.Volumes));
  for (const auto& v : s.Volumes) {
    CORVID_ASSIGN_OR_RETURN(std::vector<restic::Node> entries, env.eng.BrowseImageSession(s.ID, v.Letter, ""));
    Out(env, "Laufwerk %s Wurzel: %d Einträge\n", shown(v.Letter), entries.size());
    for (const auto& e : entries) Out(env, "  %-4s %s\n", shown(e.Type), shown(e.Path));
    CORVID_TRY(env.eng.ExtractImageFiles(env.ctx, s.ID, v.Letter, {}, target, false, "overwrite"));
  }
  Out(env, "extrahiert nach %s\n", shown(target));
  return {};
}

Result<void> streamTest(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(Uuid vault, parseID("vault id", w[0]));
  const std::string& target = w[3];
  CORVID_ASSIGN_OR_RETURN(std::string snap, env.eng.BackupImageFileWithListing(env.ctx, vault, w[2], w[1]));
  Out(env, "gestreamt -> snapshot %s\n", shown(snap));
  CORVID_ASSIGN_OR_RETURN(engine::OpenedImageSession s, env.eng.OpenImageSession(env.ctx, vault, snap));
  SessionGuard close(env.eng, s.ID);
  Out(env, "Session: volumes %s\n", volumeList(s.Volumes));
  CORVID_TRY(extractAll(env, s, target));
  Out(env, "extrahiert nach %s\n", shown(target));
  return {};
}

// --- platform probes ---

Result<void> diskImage(Env& env, const Words& w) {
  // The one command whose usage line goes to standard error.
  if (w.size() != 2) {
    (void)env.con.err.Write("usage: corvid-cli diskimage <volume e.g. C:> <out.img>\n");
    return Unexpected(ErrInvalidArguments);
  }
  const std::string& volume = w[0];
  auto progress = [&env, &volume](int64_t done, int64_t total) {
    if (!env.con.terminal) return;
    (void)env.con.out.Write(captureProgressLine(volume, static_cast<uint64_t>(done), static_cast<uint64_t>(total)));
  };
  CORVID_TRY(diag::RefuseClosedStandardStream(env, w[1]));
  CORVID_ASSIGN_OR_RETURN(diskimage::CaptureSummary sum,
                          diag::Volumes(env).CaptureVolume(env.ctx, volume, w[1], progress));
  Out(env, "\ncaptured %s -> %s\n", shown(sum.Volume), shown(w[1]));
  Out(env, "volume size: %s, used: %s (%.1f%%), cluster: %d bytes\n", humanBytes(static_cast<uint64_t>(sum.VolumeSize)),
      humanBytes(static_cast<uint64_t>(sum.UsedBytes)), percent(sum.UsedBytes, sum.VolumeSize), sum.ClusterSize);
  return {};
}

// The disk openers' diagnostics on the console while the command runs.
class DiskDebugPrinter {
 public:
  explicit DiskDebugPrinter(Env& env) {
    diskimage::SetDiskDebug([&env](const std::string& msg) { Out(env, "  [dbg] %s\n", shown(msg)); });
  }
  ~DiskDebugPrinter() { diskimage::SetDiskDebug(nullptr); }
  DiskDebugPrinter(const DiskDebugPrinter&) = delete;
  DiskDebugPrinter& operator=(const DiskDebugPrinter&) = delete;
};

void printToBackUp(Writer& say, const diskimage::DiskSource& disk) {
  const int64_t used = disk.UsedBytes();
  diag::Print(say, "Zu sichern: %s von %s (%.1f %%)\n", humanBytes(static_cast<uint64_t>(used)),
              humanBytes(static_cast<uint64_t>(disk.DiskSize)), percent(used, disk.DiskSize));
}

Result<void> physDisk(Env& env, const Words& w) {
  DiskDebugPrinter debug(env);
  const int n = diskNumber(w[0]);
  // With the image on standard output, the lines go to standard error.
  Writer& say = w.size() < 2 ? env.con.out : diag::MessagesBeside(env, w[1]);
  CORVID_ASSIGN_OR_RETURN(diskimage::DiskSource disk, diag::Volumes(env).OpenPhysicalDisk(n));
  diag::Print(say, "PhysicalDrive%d: %s (Sektorgröße %d)\n", n, humanBytes(static_cast<uint64_t>(disk.DiskSize)),
              disk.SectorSize);
  for (const auto& p : disk.Partitions) {
    const int64_t len = p.LenBytes(disk.SectorSize);
    diag::Print(say, "  #%d  %-14s %8s  Typ %s\n", p.Index, shown(p.Name),
                humanBytes(static_cast<uint64_t>(len > 0 ? len : 0)), shown(p.TypeGUID));
  }
  printToBackUp(say, disk);
  if (w.size() < 2) return {};

  const std::string& out_path = w[1];
  // A file takes the image only once it is whole: a failed run leaves what
  // was there. A device or a stream is written as it comes.
  CORVID_ASSIGN_OR_RETURN(sys::ImageOutput out, diag::OpenImageOutput(env, say, out_path, disk.DiskSize));
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&env, &say](int64_t done, int64_t total) {
    if (!env.con.terminal) return;
    (void)say.Write(diskProgressLine(static_cast<uint64_t>(done), static_cast<uint64_t>(total)));
  };
  // Once started, the image is written whole: a half disk image is worth
  // nothing. Only writes into a stream end with the operator's Ctrl-C
  // (the output has the command's context): a reader that stops reading
  // must not hold the console.
  CORVID_TRY(disk.StreamImage(Context::Background(), out, progress));
  CORVID_TRY(out.Commit());
  diag::Print(say, "\nWhole-Disk-Image geschrieben: %s in %s\n", shown(out_path),
              engine::imgsessions::roundedDuration(std::chrono::steady_clock::now() - started));
  return {};
}

Result<void> physDiskVSS(Env& env, const Words& w) {
  DiskDebugPrinter debug(env);
  const int n = diskNumber(w[0]);
  CORVID_ASSIGN_OR_RETURN(diskimage::DiskSource disk, diag::Volumes(env).OpenPhysicalDiskVSS(n, {}));
  Out(env, "PhysicalDrive%d (VSS): %s\n", n, humanBytes(static_cast<uint64_t>(disk.DiskSize)));
  printToBackUp(env.con.out, disk);
  return {};
}

Result<void> usnTest(Env& env, const Words& w) {
  CORVID_ASSIGN_OR_RETURN(usn::State st, diag::Journal(env).QueryEnsure(w[0]));
  Out(env, "journalID=%d nextUSN=%d\n", st.JournalID, st.NextUSN);
  return {};
}

Result<void> volumes(Env& env, const Words&) {
  Out(env, "(%d Laufwerke erkannt)\n", 0);
  return {};
}

// The seconds of powertest as a decimal scan reads them: leading blanks and
// a sign allowed, digits up to the first other character; nothing readable
// keeps the default.
int64_t scanSeconds(const std::string& word, int64_t fallback) {
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(word.c_str(), &end, 10);
  if (end == word.c_str() || errno == ERANGE) return fallback;
  return n;
}

Result<void> powerTest(Env& env, const Words& w) {
  int64_t seconds = 20;
  if (w.size() == 1) seconds = scanSeconds(w[0], seconds);
  Out(env, "keep-awake AN für %ds — jetzt 'powercfg /requests' prüfen\n", seconds);
  Result<void> slept;
  if (seconds > 0) {
    // Bounded so the wait in nanoseconds cannot overflow (a century).
    constexpr int64_t kMaxWait = int64_t{100} * 365 * 24 * 3600;
    slept = env.ctx.Sleep(std::chrono::seconds(seconds < kMaxWait ? seconds : kMaxWait));
  }
  // Also when a signal cut the wait short: the test is over either way.
  Out(env, "keep-awake AUS\n");
  return slept;
}

}  // namespace

std::vector<Command> DiagnosticCommands() {
  return {
      {"imgbackup", 2, -1, "usage: corvid-cli imgbackup <vaultID> <volume> [exclude...]", imgBackup},
      {"imgvhd", 3, 3, "usage: corvid-cli imgvhd <itemID> <snapshotID> <targetDir>", imgVHD},
      {"imgtest", 3, 3, "usage: corvid-cli imgtest <vaultID> <snapshotID> <targetDir>", imgTest},
      {"streamtest", 4, 4, "usage: corvid-cli streamtest <vaultID> <img> <letter> <targetDir>", streamTest},
      {"imgcbt", 2, 2, "usage: corvid-cli imgcbt <volume> <storedir>", diag::ImgCBT},
      {"imgcbt-restore", 3, 3, "usage: corvid-cli imgcbt-restore <storedir> <snapshot> <out.img>",
       diag::ImgCBTRestore},
      // Its own usage line goes to standard error; the command checks it.
      {"diskimage", 0, -1, "", diskImage},
      // The optional output file is the last word either takes: more words
      // are a usage error, never ignored.
      {"physdisk", 1, 2, "usage: physdisk <n> [outfile]", physDisk},
      {"physdiskvss", 1, 1, "usage: physdiskvss <n>", physDiskVSS},
      {"usntest", 1, 1, "usage: corvid-cli usntest <volume>", usnTest},
      {"volumes", 0, -1, "", volumes},  // any words are ignored
      {"powertest", 0, 1, "", powerTest},
  };
}

}  // namespace corvid::cli
