// Volume image backups with their listings (volimagejobs.h).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "diskimage/listing.h"
#include "diskimage/volume.h"
#include "engine/volimagejobs.h"

namespace corvid::engine::volimage {

namespace {

const Error ErrClosedPipe = Error("io: read/write on closed pipe");

// How long the removal of a failed backup's snapshots may take; it runs
// also when the backup's own context was cancelled.
constexpr auto kCleanupLimit = std::chrono::minutes(2);
// Time restic has to take in a stop signal before its input ends.
constexpr auto kSignalGrace = std::chrono::milliseconds(300);

// The producer's bytes go to restic's input feeder without a buffer of
// their own: a write hands its bytes over and returns once the reading side
// has taken all of them. When the write end is closed with an error, the
// reading side first runs stop (which sends restic SIGTERM) and waits a
// moment, and only then ends restic's input: restic acts on the signal only
// once its input ends, and then saves nothing, where an error from the
// reader would keep its input open until restic is killed after the grace
// period, and a plain end before the signal would store the cut-off stream
// as a whole image.
class handoffPipe {
 public:
  explicit handoffPipe(std::function<void()> stop) : stop_(std::move(stop)) {}

  class writeEnd : public Writer {
   public:
    explicit writeEnd(handoffPipe& p) : p_(p) {}
    Result<void> Write(std::string_view data) override { return p_.write(data); }

   private:
    handoffPipe& p_;
  };
  class readEnd : public Reader {
   public:
    explicit readEnd(handoffPipe& p) : p_(p) {}
    Result<size_t> Read(char* buf, size_t n) override { return p_.read(buf, n); }

   private:
    handoffPipe& p_;
  };

  // Ends the stream: with err, the reader fails with it.
  void closeWrite(std::optional<Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  // Ends the stream with err unless it has ended: a waiting write fails
  // with err at once (the producer need not reach its next check).
  void abort(const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = err;
    cv_.notify_all();
  }
  // Writes from now on (and one waiting) fail with ErrClosedPipe.
  void closeRead() {
    std::lock_guard<std::mutex> lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  Result<void> write(std::string_view data) {
    if (data.empty()) return {};
    std::unique_lock<std::mutex> lock(mu_);
    if (read_closed_) return Unexpected(ErrClosedPipe);
    if (write_closed_) return Unexpected(write_err_ ? *write_err_ : ErrClosedPipe);
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_ || write_closed_; });
    if (!pending_.empty()) {
      pending_ = {};
      if (!read_closed_ && write_err_) return Unexpected(*write_err_);
      return Unexpected(ErrClosedPipe);
    }
    return {};
  }
  Result<size_t> read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
    if (!pending_.empty() && !read_closed_ && !write_err_) {
      const size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.remove_prefix(k);
      if (pending_.empty()) cv_.notify_all();
      return k;
    }
    if (write_err_ && !stopped_) {
      stopped_ = true;
      lock.unlock();
      stop_();
      std::this_thread::sleep_for(kSignalGrace);
    }
    return size_t{0};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the bytes of the write that waits
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<Error> write_err_;
  std::function<void()> stop_;
  bool stopped_ = false;
};

// Labels become a file name in the snapshot and part of a restic tag, which
// restic splits at commas.
Result<void> checkLabel(const std::string& label) {
  bool bad = label.empty() || label == "." || label == ".." || label[0] == '-';
  for (unsigned char c : label) bad = bad || c < 0x20 || c == 0x7f || c == '/' || c == ',';
  if (bad) return Unexpected(Errorf("ungültige Volume-Bezeichnung %q", label));
  return {};
}

// Removes every snapshot of this backup (its item tag is its own) and the
// one restic named, after a failure. Best effort: what fails is logged.
void forgetBackup(restic::Client& client, const restic::Repo& repo, const Uuid& item_id, const std::string& stray) {
  auto [cleanup, stop] = WithTimeout(Context::Background(), kCleanupLimit);
  ScopedCancel guard(stop);
  std::vector<std::string> ids;
  if (!stray.empty()) ids.push_back(stray);
  auto snaps = client.Snapshots(cleanup, repo, "item:" + item_id.String());
  if (!snaps) {
    base::LogWarn("image backup: snapshots of the failed run not listed", {{"err", snaps.error()}});
  } else {
    for (const auto& s : *snaps) {
      if (s.ID != stray) ids.push_back(s.ID);
    }
  }
  if (ids.empty()) return;
  if (auto r = client.ForgetIDs(cleanup, repo, ids); !r) {
    base::LogWarn("image backup: snapshots of the failed run not removed", {{"err", r.error()}});
  }
}

}  // namespace

const std::vector<std::string>& defaultImageExcludes() {
  static const std::vector<std::string> names = {"pagefile.sys", "hiberfil.sys", "swapfile.sys",
                                                 "System Volume Information", "$RECYCLE.BIN"};
  return names;
}

Result<ImageBackup> backupVolumeSource(JobKit& kit, const Context& ctx, const restic::Repo& repo,
                                       restic::Client& client, const std::string& job_id, const SourceRequest& req) {
  diskimage::VolumeSource& src = *req.source;
  const std::string& label = req.label;
  if (!req.excludes.empty()) {
    if (auto r = src.ApplyExcludes(req.excludes); !r) {
      base::LogWarn("applying disk-image excludes failed", {{"volume", label}, {"err", r.error()}});
    }
  }

  const Time started = kit.now();
  const int64_t size = src.VolumeSize();
  auto progress = [&](int64_t done, int64_t total) {
    Progress p;
    p.JobID = job_id;
    p.Type = "backup";
    p.PercentDone = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0;
    p.BytesDone = static_cast<uint64_t>(std::max<int64_t>(done, 0));
    p.TotalBytes = static_cast<uint64_t>(std::max<int64_t>(total, 0));
    p.CurrentFiles = {"Disk-Image " + label + " …"};
    p.StartedAt = started;
    kit.progress(p);
  };

  // restic runs under a context of its own, so that a failing stream can
  // stop it without ending the caller's context.
  auto [rctx, stop_restic] = WithCancel(ctx);
  ScopedCancel stop_guard(stop_restic);
  handoffPipe pipe([stop = stop_restic] { stop(); });
  // A cancelled backup ends the stream at once, also while the producer is
  // inside a long run of clusters.
  CancelRegistration on_cancel = ctx.OnCancel([&pipe, ctx] { pipe.abort(ctx.Err().value_or(ErrCancelled)); });
  std::optional<Error> produced;  // the producer's outcome, read after join
  std::thread producer([&] {
    handoffPipe::writeEnd w(pipe);
    std::optional<Error> err;
    try {
      if (auto r = src.StreamImage(ctx, w, progress); !r) err = r.error();
    } catch (const std::exception& e) {
      err = Errorf("Panik beim Lesen von %s: %v", label, e.what());
    } catch (...) {
      err = Errorf("Panik beim Lesen von %s: %v", label, "unbekannte Ausnahme");
    }
    pipe.closeWrite(err);
    produced = std::move(err);
  });

  const std::string item_tag = "item:" + req.itemID.String();
  const std::string vol_tag = "vol:" + label;
  handoffPipe::readEnd in(pipe);
  restic::BackupResult res =
      client.BackupStdin(rctx, repo,
                         {.FileName = label + ".img",
                          .Tags = {item_tag, vol_tag},
                          .ExpectedSize = static_cast<uint64_t>(std::max<int64_t>(size, 0))},
                         in);
  pipe.closeRead();
  producer.join();
  on_cancel.Release();

  std::optional<Error> failure;
  if (produced && !produced->Is(ErrClosedPipe)) {
    failure = *produced;
  } else if (res.err && !(res.summary && res.err->Is(restic::ErrWarnings))) {
    failure = *res.err;
  }
  if (failure) {
    // A stream that failed must never stay behind as an image.
    forgetBackup(client, repo, req.itemID, res.summary ? res.summary->SnapshotID : res.stray_snapshot);
    return Unexpected(*failure);
  }

  ImageBackup out;
  out.snapshotID = res.summary->SnapshotID;
  out.bytesAdded = static_cast<int64_t>(res.summary->DataAdded);
  out.warnings = res.err.has_value();

  auto listing = src.ListingExcluding(label, req.excludes);
  if (!listing) {
    base::LogWarn("building listing failed", {{"volume", label}, {"err", listing.error()}});
    return out;
  }
  StringWriter gz;
  if (!listing->WriteGzip(gz)) return out;
  StringReader gz_in(gz.str());
  restic::BackupResult lres = client.BackupStdin(
      ctx, repo, {.FileName = label + ".listing.gz", .Tags = {item_tag, vol_tag, "_listing"}}, gz_in);
  if (lres.err && !lres.summary) {
    base::LogWarn("listing backup failed", {{"volume", label}, {"err", *lres.err}});
    if (!lres.stray_snapshot.empty()) {
      auto [cleanup, stop] = WithTimeout(Context::Background(), kCleanupLimit);
      ScopedCancel guard(stop);
      (void)client.ForgetIDs(cleanup, repo, {lres.stray_snapshot});
    }
  }
  return out;
}

Result<std::string> backupImageFileWithListing(JobKit& kit, const Context& ctx, const ClientFunc& make_client,
                                               const Uuid& vault_id, const std::string& label,
                                               const std::string& path) {
  CORVID_TRY(checkLabel(label));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(vault_id));
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, make_client());
  CORVID_ASSIGN_OR_RETURN(diskimage::VolumeSource src, diskimage::OpenVolumeFile(path));
  SourceRequest req{.itemID = Uuid::NewRandom(), .label = label, .source = &src, .excludes = {}};
  auto done = backupVolumeSource(kit, ctx, access.repo, client, "", req);
  (void)src.Close();
  if (!done) return Unexpected(done.error());
  return done->snapshotID;
}

Result<ImageBackup> backupVolumeImage(JobKit& kit, const Context& ctx, const ClientFunc& make_client,
                                      const Uuid& vault_id, const std::string& volume,
                                      const std::vector<std::string>& excludes) {
  const std::string label = diskimage::VolumeName(volume);
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(vault_id));
  CORVID_ASSIGN_OR_RETURN(RepoAccess access, kit.repoFor(ctx, vault));
  CORVID_ASSIGN_OR_RETURN(restic::Client client, make_client());
  CORVID_ASSIGN_OR_RETURN(diskimage::VolumeSource src, kit.liveVolumes().OpenVolumeVSS(volume));
  CORVID_TRY(checkLabel(label));
  std::vector<std::string> all = defaultImageExcludes();
  all.insert(all.end(), excludes.begin(), excludes.end());
  SourceRequest req{.itemID = Uuid::NewRandom(), .label = label, .source = &src, .excludes = std::move(all)};
  auto done = backupVolumeSource(kit, ctx, access.repo, client, "", req);
  (void)src.Close();
  return done;
}

}  // namespace corvid::engine::volimage
