/*
 * Drives the Proxmox VE command-line tools: arguments are checked and assembled, a tool is run,
 * and its exit is turned into a Result. Listings go through PveshList, which decodes captured
 * output, while storage backups and restores go through RunLogged, which sends output to the log.
 * BackupStream instead connects vzdump to a pipe and hands both ends to a GuestStream. There a
 * watcher thread waits for the process and records its verdict under mu_ before it lets the reader
 * see the end of the pipe.
 */
#include "pve/pve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace corvid::pve {
namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 20s;
constexpr auto kBackupListTimeout = 30s;

// The error of a run that ended badly: the context's when it stopped the
// tool, else the exit status.
Result<void> RunResult(const Context& ctx, const sys::ExitStatus& st) {
  // The context is asked first, so a tool that exited with 0 still counts as failed if the context
  // has ended by then.
  if (auto e = ctx.Err()) return Unexpected(*e);
  if (!st.ok()) return Unexpected(sys::ExitError(st));
  return {};
}

// Runs `pvesh` and decodes its standard output as a JSON array of T.
// Standard error is not shown.
template <class T>
Result<std::vector<T>> PveshList(const Context& ctx, std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(sys::Command cmd, sys::ToolCommand("pvesh", std::move(args)));
  CORVID_ASSIGN_OR_RETURN(sys::Output out, sys::RunCapture(ctx, std::move(cmd)));
  // The exit status is judged before decoding, so a failed tool is reported as such and not as
  // broken JSON from its cut-off output.
  CORVID_TRY(RunResult(ctx, out.status));
  std::vector<T> list;
  CORVID_TRY(DecodeJson(out.out, list));
  return list;
}

// Runs a tool with its standard output and standard error into log.
Result<void> RunLogged(const Context& ctx, std::string_view program, std::vector<std::string> args, Writer* log) {
  CORVID_ASSIGN_OR_RETURN(sys::Command cmd, sys::ToolCommand(program, std::move(args)));
  // Both output streams share this one writer. It is declared before proc and so is destroyed
  // after it, which keeps the pointers in the command valid while the process object exists.
  LockedWriter locked(log);
  if (log != nullptr) {
    cmd.stdout_writer = &locked;
    cmd.stderr_writer = &locked;
  }
  CORVID_ASSIGN_OR_RETURN(auto proc, sys::Process::Start(ctx, std::move(cmd)));
  CORVID_ASSIGN_OR_RETURN(sys::ExitStatus st, proc->Wait());
  return RunResult(ctx, st);
}

std::string ModeOrDefault(std::string_view mode) { return mode.empty() ? "snapshot" : std::string(mode); }

struct NodeEntry {
  std::string Node{};
  static constexpr auto JsonFields() { return std::tuple(json::Field("node", &NodeEntry::Node)); }
};

Result<std::string> firstNode(const Context& ctx) {
  CORVID_ASSIGN_OR_RETURN(auto nodes, PveshList<NodeEntry>(ctx, {"get", "/nodes", "--output-format", "json"}));
  if (nodes.empty()) return Unexpected(Error("kein PVE-Node gefunden"));
  return nodes.front().Node;
}

// Newest first. This exchange sort (not a stable sort) fixes the order of
// backups with equal times as users know it from earlier versions.
void SortNewestFirst(std::vector<Archive>& list) {
  // For A=5, B=5, C=9 the first pass swaps A and C, and the result is C, B, A: the equal entries A
  // and B have changed places. A standard sort need not reproduce that.
  for (size_t p = 0; p < list.size(); ++p) {
    for (size_t q = p + 1; q < list.size(); ++q) {
      if (list[q].Ctime > list[p].Ctime) std::swap(list[p], list[q]);
    }
  }
}

Result<void> ValidVMID(int64_t vmid) {
  if (vmid <= 0) return Unexpected(Errorf("ungültige VMID %d", vmid));
  return {};
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

Result<void> validPVEArg(std::string_view v) {
  if (v.empty()) return {};
  if (v.front() == '-') return Unexpected(Errorf("ungültiger PVE-Parameter %q (darf nicht mit '-' beginnen)", v));
  // Bytes below 0x20 are whole characters in UTF-8, so a byte scan finds
  // exactly the control characters.
  for (char c : v) {
    // The cast matters where char is signed: the bytes of "ü" would be negative there, hence below
    // 0x20, and the value would be refused.
    if (static_cast<unsigned char>(c) < 0x20) return Unexpected(Errorf("ungültiges Zeichen in %q", v));
  }
  return {};
}

// An empty name passes, as it does in validPVEArg, so callers that need a name test for that
// themselves. Any ".." is refused, also inside a name such as "a..b".
Result<void> validStorageName(std::string_view v) {
  CORVID_TRY(validPVEArg(v));
  if (v.find('/') != std::string_view::npos || v.find('\\') != std::string_view::npos ||
      v.find("..") != std::string_view::npos) {
    return Unexpected(Errorf("ungültiger Storage-Name %q", v));
  }
  return {};
}

// Empty is allowed because ModeOrDefault later puts "snapshot" in its place. The comparison is
// exact, so "Stop" is refused.
Result<void> validMode(std::string_view mode) {
  if (mode.empty() || OneOf(mode, {"snapshot", "suspend", "stop"})) return {};
  return Unexpected(Errorf("ungültiger vzdump-Modus %q (erlaubt: snapshot, suspend, stop)", mode));
}

Result<void> validCompress(std::string_view compress) {
  if (compress.empty() || OneOf(compress, {"0", "1", "gzip", "lzo", "zstd"})) return {};
  return Unexpected(Errorf("ungültige vzdump-Kompression %q (erlaubt: 0, 1, gzip, lzo, zstd)", compress));
}

bool IsHost() { return sys::LookPath("pvesh").has_value() && sys::LookPath("vzdump").has_value(); }

Result<std::vector<Guest>> ListGuests(const Context& ctx) {
  auto limited = WithTimeout(ctx, kListTimeout);
  ScopedCancel stop(limited.cancel);
  CORVID_ASSIGN_OR_RETURN(
      auto all, PveshList<Guest>(limited.ctx, {"get", "/cluster/resources", "--type", "vm", "--output-format", "json"}));
  std::vector<Guest> guests;
  for (auto& g : all) {
    if (g.Template != 1 && (g.Type == "qemu" || g.Type == "lxc")) guests.push_back(std::move(g));
  }
  return guests;
}

// Each call runs a new listing, with the time limit of ListGuests. The empty result does not tell
// a failed listing from an unknown guest.
std::string GuestType(const Context& ctx, int64_t vmid) {
  auto guests = ListGuests(ctx);
  if (!guests) return {};
  for (const auto& g : *guests) {
    if (g.VMID == vmid) return g.Type;
  }
  return {};
}

Result<std::vector<Storage>> ListStorages(const Context& ctx) {
  auto limited = WithTimeout(ctx, kListTimeout);
  ScopedCancel stop(limited.cancel);
  return PveshList<Storage>(limited.ctx, {"get", "/storage", "--output-format", "json"});
}

Result<std::vector<Archive>> ListBackups(const Context& ctx, std::string_view storage) {
  if (storage.empty()) return Unexpected(Error("kein Storage angegeben"));
  CORVID_TRY(validStorageName(storage));
  // One time limit covers both tool runs below, the node lookup and the listing itself.
  auto limited = WithTimeout(ctx, kBackupListTimeout);
  ScopedCancel stop(limited.cancel);
  CORVID_ASSIGN_OR_RETURN(std::string node, firstNode(limited.ctx));
  // The node name comes from the tool, but it becomes part of the API path
  // that pvesh resolves, so a malformed reply must not move that path.
  if (node.empty() || !validStorageName(node)) return Unexpected(Errorf("ungültiger PVE-Node %q", node));
  std::string path = "/nodes/" + node + "/storage/" + std::string(storage) + "/content";
  CORVID_ASSIGN_OR_RETURN(auto list, PveshList<Archive>(limited.ctx, {"get", path, "--content", "backup",
                                                                       "--output-format", "json"}));
  SortNewestFirst(list);
  return list;
}

Result<void> Backup(const Context& ctx, const BackupRequest& req, Writer* log) {
  CORVID_TRY(validPVEArg(req.Storage));
  if (req.VMIDs.empty()) return Unexpected(Error("keine VMs/LXCs ausgewählt"));
  if (req.Storage.empty()) return Unexpected(Error("kein Ziel-Storage angegeben"));
  CORVID_TRY(validMode(req.Mode));
  CORVID_TRY(validCompress(req.Compress));
  std::vector<std::string> args;
  // Every id is checked before the tool starts, so one bad id means that no guest is backed up.
  // Ids 100 and 101 with storage "local" and no other settings give "vzdump 100 101 --storage
  // local --mode snapshot".
  for (int64_t id : req.VMIDs) {
    CORVID_TRY(ValidVMID(id));
    args.push_back(std::to_string(id));
  }
  args.insert(args.end(), {"--storage", req.Storage, "--mode", ModeOrDefault(req.Mode)});
  if (!req.Compress.empty()) args.insert(args.end(), {"--compress", req.Compress});
  if (!req.Prune.empty()) args.insert(args.end(), {"--prune-backups", req.Prune});
  WriteLogText(log, Sprintf("vzdump %s\n\n", base::Join(args, " ")));
  return RunLogged(ctx, "vzdump", std::move(args), log);
}

// Takes over the process and both descriptors. The watcher starts in the body, when the members it
// uses are already initialised.
GuestStream::GuestStream(Context ctx, std::unique_ptr<sys::Process> proc, int read_fd, int write_fd,
                         std::function<void()> on_failure)
    : ctx_(std::move(ctx)),
      proc_(std::move(proc)),
      on_failure_(std::move(on_failure)),
      read_fd_(read_fd),
      write_fd_(write_fd) {
  watcher_ = std::thread([this] { watch(); });
}

GuestStream::~GuestStream() {
  // Stopping comes first: joining while vzdump still runs could block on a pipe that is no longer
  // read.
  Stop();
  if (watcher_.joinable()) watcher_.join();
}

void GuestStream::watch() {
  auto st = proc_->Wait();
  Result<void> r = st ? RunResult(ctx_, *st) : Result<void>(Unexpected(st.error()));
  {
    // The exit and its failure are published in one locked step, so a reader that sees exited_
    // also sees failure_.
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    if (!r) failure_ = r.error();
  }
  // The consumer is stopped before the end of a failed archive can reach
  // it; only then does our copy of the write end go.
  if (!r && on_failure_) on_failure_();
  std::lock_guard<std::mutex> lock(mu_);
  if (write_fd_ >= 0) {
    ::close(write_fd_);
    // Marks the descriptor as gone, so that closeLocked does not close a number the system may
    // have given to another file by then.
    write_fd_ = -1;
  }
  cv_.notify_all();
}

Result<size_t> GuestStream::Read(char* buf, size_t n) {
  // What vzdump wrote before it failed is still handed out; its failure
  // takes the place of the end.
  int fd;
  {
    // The lock covers only the copy of the descriptor. Held during the blocking read, it would
    // keep watch from closing the write end, and the end of the pipe would never arrive.
    std::lock_guard<std::mutex> lock(mu_);
    fd = read_fd_;
  }
  if (fd < 0) return Unexpected(Error("vzdump-Strom geschlossen"));
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    // A signal interrupted the read before any data came; this is neither an error nor the end.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Unexpected(Errorf("vzdump-Strom lesen: %s", std::strerror(errno)));
    break;
  }
  // The end of the pipe: vzdump has exited (only then does our copy of the
  // write end close); whether the archive is whole is its exit's verdict.
  std::unique_lock<std::mutex> lock(mu_);
  // After a normal end this passes at once, as watch sets exited_ before it closes the write end.
  // A successful run then returns 0, a failed one its error.
  cv_.wait(lock, [&] { return exited_; });
  if (failure_) return Unexpected(*failure_);
  return size_t{0};
}

// The caller holds mu_. Setting both descriptors to -1 lets Close and Stop be called repeatedly
// and in either order.
void GuestStream::closeLocked() {
  for (int* fd : {&read_fd_, &write_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void GuestStream::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
}

void GuestStream::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
  // stopped_ is set only if the exit was not yet recorded, so a Stop after the end of vzdump
  // leaves stopped() false.
  if (!exited_) {
    stopped_ = true;
    proc_->Terminate();
  }
}

// Something must drain or close the pipe first: while the read end is open and unread, vzdump
// blocks once the pipe is full, and this call waits with it. Only one thread may call it at a
// time, because of the join; later calls return the stored verdict.
Result<void> GuestStream::Wait() {
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return Unexpected(*failure_);
  return {};
}

bool GuestStream::exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exited_;
}

bool GuestStream::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

Result<std::unique_ptr<GuestStream>> BackupStream(const Context& ctx, int64_t vmid, std::string_view mode,
                                                  Writer* log, std::function<void()> on_failure) {
  CORVID_TRY(ValidVMID(vmid));
  CORVID_TRY(validMode(mode));
  std::vector<std::string> args = {std::to_string(vmid), "--stdout", "--mode", ModeOrDefault(mode), "--compress",
                                   "0"};
  WriteLogText(log, Sprintf("vzdump %s\n", base::Join(args, " ")));
  auto cmd = sys::ToolCommand("vzdump", std::move(args));
  if (!cmd) return Unexpected(Errorf("vzdump starten: %w", cmd.error()));
  int p[2];
  // Close-on-exec keeps both ends out of other child processes. A stray copy of the write end
  // there would hold back the end of the archive.
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(Errorf("vzdump starten: pipe: %s", std::strerror(errno)));
  cmd->stdout_fd = p[1];
  cmd->stderr_writer = log;
  auto proc = sys::Process::Start(ctx, std::move(*cmd));
  // No stream owns the pipe yet, so both ends are closed here; on success they pass to the
  // GuestStream.
  if (!proc) {
    ::close(p[0]);
    ::close(p[1]);
    return Unexpected(Errorf("vzdump starten: %w", proc.error()));
  }
  return std::make_unique<GuestStream>(ctx, std::move(*proc), p[0], p[1], std::move(on_failure));
}

namespace {

// The restore itself: the command line first, then the tool's output.
Result<void> RunRestore(const Context& ctx, bool container, int64_t vmid, const std::string& source,
                        std::string_view storage, Writer* log) {
  std::string program = container ? "pct" : "qmrestore";
  std::vector<std::string> args;
  // The two tools take their arguments in opposite order: "pct restore 105 SOURCE" against
  // "qmrestore SOURCE 105".
  if (container) {
    args = {"restore", std::to_string(vmid), source};
  } else {
    args = {source, std::to_string(vmid)};
  }
  if (!storage.empty()) args.insert(args.end(), {"--storage", std::string(storage)});
  WriteLogText(log, Sprintf("%s %s\n\n", program, base::Join(args, " ")));
  return RunLogged(ctx, program, std::move(args), log);
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Result<void> Restore(const Context& ctx, std::string_view volid, int64_t vmid, std::string_view storage,
                     Writer* log) {
  if (volid.empty()) return Unexpected(Error("kein Backup (volid) angegeben"));
  if (vmid <= 0) return Unexpected(Error("ungültige Ziel-VMID"));
  CORVID_TRY(validPVEArg(volid));
  if (!storage.empty()) CORVID_TRY(validPVEArg(storage));
  bool container;
  // The tool is chosen from the text of the volume id, with qemu tested first, so an id that
  // matches both patterns goes to qmrestore. "local:backup/vzdump-lxc-101.tar" goes to pct. An id
  // matching neither is refused, because guessing could start the wrong tool.
  if (Contains(volid, "vzdump-qemu-") || Contains(volid, "-qemu-")) {
    container = false;
  } else if (Contains(volid, "vzdump-lxc-") || Contains(volid, "/lxc/") || Contains(volid, "-lxc-")) {
    container = true;
  } else {
    return Unexpected(Errorf("Backup-Typ aus volid nicht erkennbar (weder qemu noch lxc): %s", volid));
  }
  return RunRestore(ctx, container, vmid, std::string(volid), storage, log);
}

// Unlike Restore, this takes the guest type from the request, so the file may have any name.
// Slashes are allowed in it, since it is a path and not a storage name.
Result<void> RestoreFile(const Context& ctx, const RestoreFileRequest& req, Writer* log) {
  if (req.VMID <= 0) return Unexpected(Error("ungültige Ziel-VMID"));
  if (!req.Storage.empty()) CORVID_TRY(validPVEArg(req.Storage));
  // The archive is the caller's own file, but a name with a leading "-"
  // would still read as an option.
  CORVID_TRY(validPVEArg(req.Archive));
  return RunRestore(ctx, req.Container, req.VMID, req.Archive, req.Storage, log);
}

}  // namespace corvid::pve
