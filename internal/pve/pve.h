// Proxmox VE guests through the host's own command-line tools: whether this
// is a Proxmox VE host, the guest, storage and backup listings that `pvesh`
// prints as JSON, `vzdump` backups into a storage or as a stream, and
// restores with `qmrestore` and `pct`.
//
// Every program is looked up on the search path and started with an argument
// list, never through a shell. Values that name storages and backup volumes
// are checked before any program runs (validPVEArg). The module keeps no
// state and takes no locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "json/json.h"
#include "sys/process.h"

namespace corvid::pve {

// One guest of the cluster resource list.
struct Guest {
  int64_t VMID = 0;
  std::string Name{};
  std::string Type{};  // "qemu" (virtual machine) or "lxc" (container)
  std::string Status{};
  std::string Node{};
  int64_t MaxDisk = 0;   // bytes
  int64_t Template = 0;  // 1 for a template

  friend bool operator==(const Guest&, const Guest&) = default;
  static constexpr auto JsonFields() {
    using S = Guest;
    return std::tuple(json::Field("vmid", &S::VMID), json::Field("name", &S::Name), json::Field("type", &S::Type),
                      json::Field("status", &S::Status), json::Field("node", &S::Node),
                      json::Field("maxdisk", &S::MaxDisk), json::Field("template", &S::Template));
  }
};

// One storage of the storage list.
struct Storage {
  std::string ID{};       // storage id
  std::string Type{};
  std::string Content{};  // content types as the tool lists them
  int64_t Active = 0;
  int64_t Enabled = 0;

  friend bool operator==(const Storage&, const Storage&) = default;
  static constexpr auto JsonFields() {
    using S = Storage;
    return std::tuple(json::Field("storage", &S::ID), json::Field("type", &S::Type),
                      json::Field("content", &S::Content), json::Field("active", &S::Active),
                      json::Field("enabled", &S::Enabled));
  }
};

// One backup volume of a storage.
struct Archive {
  std::string Volid{};  // the name qmrestore and pct take the backup by
  int64_t VMID = 0;
  int64_t Ctime = 0;  // creation time, Unix seconds
  int64_t Size = 0;
  std::string Format{};
  std::string Notes{};

  friend bool operator==(const Archive&, const Archive&) = default;
  static constexpr auto JsonFields() {
    using S = Archive;
    return std::tuple(json::Field("volid", &S::Volid), json::Field("vmid", &S::VMID),
                      json::Field("ctime", &S::Ctime), json::Field("size", &S::Size),
                      json::Field("format", &S::Format), json::Field("notes", &S::Notes));
  }
};

// True when both `pvesh` and `vzdump` are on the search path.
bool IsHost();

// The guests (virtual machines and containers, no templates) in the tool's
// order. 20 s.
Result<std::vector<Guest>> ListGuests(const Context& ctx);

// "qemu", "lxc", or empty when the listing fails or holds no such guest.
std::string GuestType(const Context& ctx, int64_t vmid);

// Every storage as `pvesh` lists it. 20 s.
Result<std::vector<Storage>> ListStorages(const Context& ctx);

// The backups on one storage of the first node, newest first. 30 s.
Result<std::vector<Archive>> ListBackups(const Context& ctx, std::string_view storage);

struct BackupRequest {
  std::vector<int64_t> VMIDs{};
  std::string Storage{};   // target storage
  std::string Mode{};      // empty: "snapshot"
  std::string Compress{};  // empty: vzdump's default
  std::string Prune{};     // e.g. "keep-last=3,keep-daily=7"; empty: none
};
// One `vzdump` run for all guests into a storage; the command line, then the
// tool's output and errors go to log (may be null).
Result<void> Backup(const Context& ctx, const BackupRequest& req, Writer* log);

// A running `vzdump --stdout`, writing into a pipe that this stream holds.
// A consumer either reads it (Read) or, being a child process itself,
// takes the pipe as its standard input (InputFd, as sys::DirectInput), so
// the archive never passes through this process.
//
// The stream never lets a failed vzdump look like a whole archive. This
// process keeps a copy of the pipe's write end, so the consumer sees the
// end of the archive only once vzdump has exited and was judged: after a
// failure the failure action runs first (it stops a consumer child, say),
// and a reader gets all that vzdump wrote, then its error in place of the
// end of data.
class GuestStream : public sys::DirectInput {
 public:
  GuestStream(Context ctx, std::unique_ptr<sys::Process> proc, int read_fd, int write_fd,
              std::function<void()> on_failure);
  ~GuestStream() override;  // stops vzdump and waits
  GuestStream(const GuestStream&) = delete;
  GuestStream& operator=(const GuestStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  int InputFd() const override { return read_fd_; }
  // For when the consumer has ended: closes our ends of the pipe; a vzdump
  // still writing then fails.
  void Close();
  // For a consumer that gave up: Close and, unless vzdump has exited, stop
  // its process group (SIGTERM, then SIGKILL).
  void Stop();
  // Waits for vzdump; fails with "exit status N", the terminating signal, or
  // the context's error when it was cancelled.
  Result<void> Wait();
  // Whether vzdump has exited (and was judged), and whether Stop ended it.
  bool exited() const;
  bool stopped() const;
  int pid() const { return proc_->pid(); }

 private:
  void watch();
  void closeLocked();

  Context ctx_;
  std::unique_ptr<sys::Process> proc_;
  std::function<void()> on_failure_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool exited_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
  std::thread watcher_;
};
// Starts `vzdump` for one guest writing to its standard output; its errors
// go to log, which must outlive the stream (may be null). on_failure (may be
// empty) runs once, on the stream's own thread, when vzdump fails.
Result<std::unique_ptr<GuestStream>> BackupStream(const Context& ctx, int64_t vmid, std::string_view mode,
                                                  Writer* log, std::function<void()> on_failure = {});

// Restores a backup volume of a storage as guest vmid, with `qmrestore` or
// `pct restore` as the volume id tells. storage may be empty.
Result<void> Restore(const Context& ctx, std::string_view volid, int64_t vmid, std::string_view storage,
                     Writer* log);

struct RestoreFileRequest {
  bool Container = false;  // pct restore; otherwise qmrestore
  int64_t VMID = 0;        // target guest
  std::string Storage{};   // may be empty
  std::string Archive{};   // local archive file
};
// Restores a local archive file as a new guest.
Result<void> RestoreFile(const Context& ctx, const RestoreFileRequest& req, Writer* log);

// vzdump's modes ("snapshot", "suspend", "stop") and compressions ("0", "1",
// "gzip", "lzo", "zstd"); empty passes (the default). Nothing else reaches
// the tool.
Result<void> validMode(std::string_view mode);
Result<void> validCompress(std::string_view compress);

// Argument rule for values that reach the tools: empty passes; no leading
// "-" (it would read as an option), no character below U+0020.
Result<void> validPVEArg(std::string_view v);
// validPVEArg, and no "/", "\" or ".." (the id becomes part of an API path).
Result<void> validStorageName(std::string_view v);

}  // namespace corvid::pve
