// Reads that run without restic's repository lock ("--no-lock"): single
// blobs for image browsing, file dumps for restores, and the sample restore
// of the verify job. They start restic themselves: no JSON, no lock retry, no
// rate limit, nothing in the job logs (standard error shows only in errors).
#include <atomic>
#include <mutex>
#include <string>

#include "sys/files.h"
#include "sys/process.h"
#include "base/strings.h"
#include "restic/client.h"

namespace corvid::restic {

namespace {

constexpr uint64_t kEarlyStopSize = 65536;
constexpr size_t kDumpPiece = 262144;
// Standard error of a read is only shown in an error text.
constexpr size_t kStderrKeep = 1 << 20;

// A failed read: what failed, why, and restic's own words on standard error.
Error ReadError(std::string_view what, const Error& cause, const CappedBuffer& stderr_text) {
  return Errorf("%s: %w: %s", what, cause, base::TrimSpace(stderr_text.str()));
}

class Collector : public Writer {
 public:
  Result<void> Write(std::string_view d) override {
    s_.append(d);
    return {};
  }
  std::string s_;
};

// Passes bytes to the caller's writer; its first failure is kept and stops
// restic, so a full disk is never reported as a finished dump.
class FailFastWriter : public Writer {
 public:
  FailFastWriter(Writer& w, CancelFunc stop) : w_(w), stop_(std::move(stop)) {}
  Result<void> Write(std::string_view d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (err_) return Unexpected(*err_);
    }
    auto r = w_.Write(d);
    if (!r) {
      std::lock_guard<std::mutex> lock(mu_);
      err_ = r.error();
      stop_();
    }
    return r;
  }
  std::optional<Error> err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  Writer& w_;
  CancelFunc stop_;
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<std::string> Client::noLockArgs(const Repo& repo, const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"--no-lock"};
  out.insert(out.end(), repo.Options.begin(), repo.Options.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Result<std::string> Client::catBytes(const Context& ctx, const Repo& repo, const std::vector<std::string>& args) const {
  Collector out;
  CappedBuffer err(kStderrKeep);
  sys::Command cmd{.path = Bin,
                    .args = noLockArgs(repo, args),
                    .env = environment(repo),
                    .stdout_writer = &out,
                    .stderr_writer = &err,
                    .kill_grace = options_.KillGrace};
  const std::string what = Sprintf("restic %v", args);
  auto proc = sys::Process::Start(ctx, std::move(cmd));
  if (!proc) return Unexpected(ReadError(what, proc.error(), err));
  auto st = (*proc)->Wait();
  if (auto e = ctx.Err()) return Unexpected(ReadError(what, *e, err));
  if (!st) return Unexpected(ReadError(what, st.error(), err));
  if (!st->ok()) return Unexpected(ReadError(what, sys::ExitError(*st), err));
  return std::move(out.s_);
}

Result<std::string> Client::CatBlob(const Context& ctx, const Repo& repo, const std::string& blob_id) const {
  return catBytes(ctx, repo, {"cat", "blob", "--", blob_id});
}

Result<void> Client::DumpTo(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                            const std::string& path, Writer& out) const {
  auto [dctx, stop] = WithCancel(ctx);
  ScopedCancel guard(stop);
  FailFastWriter sink(out, stop);
  CappedBuffer err(kStderrKeep);
  sys::Command cmd{.path = Bin,
                    .args = noLockArgs(repo, {"dump", "--", snapshot_id, path}),
                    .env = environment(repo),
                    .stdout_writer = &sink,
                    .stderr_writer = &err,
                    .kill_grace = options_.KillGrace};
  auto proc = sys::Process::Start(dctx, std::move(cmd));
  if (!proc) return Unexpected(ReadError("restic dump", proc.error(), err));
  auto st = (*proc)->Wait();
  if (auto e = sink.err()) return Unexpected(ReadError("restic dump", *e, err));
  if (auto e = ctx.Err()) return Unexpected(ReadError("restic dump", *e, err));
  if (!st) return Unexpected(ReadError("restic dump", st.error(), err));
  if (!st->ok()) return Unexpected(ReadError("restic dump", sys::ExitError(*st), err));
  return {};
}

Result<void> Client::DumpToFd(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                              const std::string& path, int fd) const {
  CappedBuffer err(kStderrKeep);
  sys::Command cmd{.path = Bin,
                    .args = noLockArgs(repo, {"dump", "--", snapshot_id, path}),
                    .env = environment(repo),
                    .stdout_fd = fd,
                    .stderr_writer = &err,
                    .kill_grace = options_.KillGrace};
  auto proc = sys::Process::Start(ctx, std::move(cmd));
  if (!proc) return Unexpected(ReadError("restic dump", proc.error(), err));
  auto st = (*proc)->Wait();
  if (auto e = ctx.Err()) return Unexpected(ReadError("restic dump", *e, err));
  if (!st) return Unexpected(ReadError("restic dump", st.error(), err));
  if (!st->ok()) return Unexpected(ReadError("restic dump", sys::ExitError(*st), err));
  return {};
}

DumpCountResult Client::dumpCount(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                  const std::string& path, uint64_t limit, bool stop_at_limit) const {
  auto [dctx, stop] = WithCancel(ctx);
  ScopedCancel guard(stop);
  CappedBuffer err(kStderrKeep);
  sys::Command cmd{.path = Bin,
                    .args = noLockArgs(repo, {"dump", "--", snapshot_id, path}),
                    .env = environment(repo),
                    .stdout_pipe = true,
                    .stderr_writer = &err,
                    .kill_grace = options_.KillGrace};
  DumpCountResult out;
  auto proc = sys::Process::Start(dctx, std::move(cmd));
  if (!proc) {
    out.err = ReadError("restic dump", proc.error(), err);
    return out;
  }
  bool stopped = false;
  std::optional<Error> read_err;
  std::string buf(kDumpPiece, '\0');
  for (;;) {
    auto n = (*proc)->Stdout().Read(buf.data(), buf.size());
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    out.count += *n;
    if (stop_at_limit && out.count >= limit) {
      // Enough read back; SIGTERM lets restic end cleanly. It may go on
      // writing until it acts on the signal: what it writes meanwhile is
      // read and dropped, as a closed pipe would kill it with SIGPIPE
      // before it could clean up (SIGKILL after the grace period ends a
      // restic that never stops).
      stopped = true;
      stop();
      while (true) {
        auto more = (*proc)->Stdout().Read(buf.data(), buf.size());
        if (!more || *more == 0) break;
      }
      break;
    }
  }
  (*proc)->CloseStdout();
  auto st = (*proc)->Wait();
  if (stopped) return out;
  // The caller's cancellation is a failure, not a short count.
  if (auto e = ctx.Err()) {
    out.err = ReadError("restic dump", *e, err);
    return out;
  }
  if (read_err) {
    out.err = ReadError("restic dump", *read_err, err);
  } else if (!st) {
    out.err = ReadError("restic dump", st.error(), err);
  } else if (!st->ok()) {
    out.err = ReadError("restic dump", sys::ExitError(*st), err);
  }
  return out;
}

Result<SampleFile> Client::sampleFilePath(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                          uint64_t limit) {
  CancellableContext listing = WithCancel(ctx);
  const CancelFunc& stop = listing.cancel;
  ScopedCancel guard(stop);
  std::optional<Node> smallest, within;
  bool stopped = false;
  auto r = runOpt(
      listing.ctx, repo, {"ls", "--", snapshot_id},
      [&](std::string_view line) {
        auto msg = json::Parse(line);
        if (!msg || messageType(*msg) != "node") return;
        Node node;
        if (!json::DecodeValue(*msg, node)) return;
        if (node.Type != "file" || node.Path.empty() || node.Size == 0) return;
        if (!smallest || node.Size < smallest->Size) smallest = node;
        if (node.Size <= limit && (!within || node.Size < within->Size)) {
          within = node;
          // Small enough: no need to list the rest of the snapshot.
          if (node.Size <= kEarlyStopSize && !stopped) {
            stopped = true;
            stop();
          }
        }
      },
      true);
  if (auto e = ctx.Err()) return Unexpected(*e);
  if (!r && !stopped) return Unexpected(r.error());
  if (within) return SampleFile{within->Path, within->Size, false};
  if (smallest) return SampleFile{smallest->Path, smallest->Size, true};
  return Unexpected(ErrNoSampleFile);
}

SampleResult Client::VerifySampleFile(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                                      uint64_t limit) {
  SampleResult out;
  auto sample = sampleFilePath(ctx, repo, snapshot_id, limit);
  if (!sample) {
    out.err = sample.error();
    return out;
  }
  out.name = lastElement(sample->path);
  out.over_limit = sample->over_limit;
  auto dumped = dumpCount(ctx, repo, snapshot_id, sample->path, limit, sample->over_limit);
  out.count = dumped.count;
  if (dumped.err) {
    out.err = Errorf("Datei %q nicht wiederherstellbar: %w", out.name, *dumped.err);
    return out;
  }
  // A large sample is only read up to the limit; it must at least reach it.
  bool complete = sample->over_limit ? dumped.count >= limit : dumped.count == sample->size;
  if (!complete) {
    out.err = Errorf("Datei %q: wiederhergestellte Groesse %d != erwartete %d", out.name, dumped.count, sample->size);
  }
  return out;
}

}  // namespace corvid::restic
