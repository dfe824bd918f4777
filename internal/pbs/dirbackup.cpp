// Directory backup: the pxar writer's stream is cut by the chunker as it is
// written, every chunk is digested once (by the uploader tasks), and chunks
// the server does not have yet are uploaded; the index lists follow at the
// end.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/chunker.h"
#include "pbs/client.h"
#include "pbs/uploader.h"

namespace corvid::pbs {

namespace {

// One archive upload. The producing task runs the chunker and hands every
// chunk to the uploader tasks, which name it by its digest (in parallel: the
// digest costs as much as the chunking) and upload it unless it was seen
// earlier in this run or is known from the previous index.
class DirUpload {
 public:
  DirUpload(Client& c, const Context& ctx, BufferShelf& shelf, std::optional<std::unordered_set<std::string>> known,
            Stats& stats)
      : c_(c), ctx_(ctx), shelf_(shelf), st_(stats), known_(std::move(known)) {}
  ~DirUpload() {
    if (cur_) shelf_.Give(std::move(cur_));
  }
  DirUpload(const DirUpload&) = delete;
  DirUpload& operator=(const DirUpload&) = delete;

  void attach(UploadPool* pool) { pool_ = pool; }

  // The pxar writer's output (headers and goodbye tables). An error stops
  // the writer.
  Result<void> feed(std::string_view piece) {
    CORVID_TRY(check());
    while (!piece.empty()) {
      const size_t n = ch_.scan(piece);
      // The chunker never lets a chunk pass the buffer's size.
      const size_t take = n == 0 ? piece.size() : n;
      if (!cur_) cur_ = shelf_.Take();
      std::memcpy(cur_.get() + cur_n_, piece.data(), take);
      cur_n_ += take;
      if (n == 0) break;
      commit();
      piece.remove_prefix(n);
    }
    return {};
  }

  // Where file contents are read to: the free part of the current chunk's
  // buffer.
  std::pair<char*, size_t> room(size_t) {
    if (!cur_) cur_ = shelf_.Take();
    return {cur_.get() + cur_n_, Chunker::kChunkSizeMax - cur_n_};
  }

  // n bytes were read into the room: the chunker runs over them where they
  // lie; what follows a cut moves to the next chunk's buffer.
  Result<void> filled(size_t n) {
    CORVID_TRY(check());
    size_t at = cur_n_;
    cur_n_ += n;
    while (at < cur_n_) {
      const size_t k = ch_.scan(std::string_view(cur_.get() + at, cur_n_ - at));
      if (k == 0) break;
      const size_t end = at + k;
      const size_t rest = cur_n_ - end;
      std::unique_ptr<char[]> next = shelf_.Take();
      std::memcpy(next.get(), cur_.get() + end, rest);
      cur_n_ = end;
      commit(std::move(next));
      cur_n_ = rest;
      at = 0;
    }
    return {};
  }

  // Finishes the last chunk.
  void finish() {
    if (cur_n_ > 0) commit();
  }

  // In an uploader task: names the chunk; false when it needs no upload.
  Result<bool> prepare(UploadPool::Job& job) {
    std::string hex = DigestHex(c_.chunkDigest(std::string_view(job.buf.get(), job.n)));
    bool reused = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      digests_[job.seq] = hex;
      reused = seen_.count(hex) != 0;
      if (!reused) {
        seen_.insert(hex);
        reused = known_ && known_->count(hex) != 0;
      }
      if (reused) {
        ++st_.ReusedChunks;
      } else {
        ++st_.NewChunks;
        st_.BytesRead += static_cast<int64_t>(job.n);
      }
    }
    job.digest = std::move(hex);
    return !reused;
  }

  uint64_t pos() const { return pos_; }
  int64_t count() const { return static_cast<int64_t>(offsets_.size()); }
  const std::optional<Error>& err() const { return err_; }

  // After the uploaders finished: the index lists and checksum.
  std::vector<std::string> digests(size_t from, size_t n) const {
    return std::vector<std::string>(digests_.begin() + static_cast<std::ptrdiff_t>(from),
                                    digests_.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  std::vector<uint64_t> offsets(size_t from, size_t n) const {
    return std::vector<uint64_t>(offsets_.begin() + static_cast<std::ptrdiff_t>(from),
                                 offsets_.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  std::string checksum() const {
    crypto::Sha256Hasher csum;
    for (size_t i = 0; i < offsets_.size(); ++i) {
      std::string le;
      AppendLe64(le, i + 1 < offsets_.size() ? offsets_[i + 1] : pos_);
      csum.Update(le);
      csum.Update(*hexTo32(digests_[i]));
    }
    return DigestHex(csum.Finish());
  }

 private:
  Unexpected stop(const Error& e) {
    err_ = e;
    return Unexpected(e);
  }

  // Stops the writer after a failure, a failed upload or the end of the
  // context.
  Result<void> check() {
    if (err_) return Unexpected(*err_);
    if (pool_->failed()) return stop(ErrUploadAborted);
    if (auto e = ctx_.Err()) return stop(*e);
    if (!cur_) cur_ = shelf_.Take();
    return {};
  }

  // Hands the current chunk to the uploaders; next, if any, becomes the
  // current buffer (else one is taken when needed).
  void commit(std::unique_ptr<char[]> next = nullptr) {
    const size_t n = cur_n_;
    const size_t seq = offsets_.size();
    {
      std::lock_guard<std::mutex> lock(mu_);
      digests_.emplace_back();
    }
    offsets_.push_back(pos_);
    pos_ += n;
    ++st_.ChunkCount;
    pool_->Push(UploadPool::Job{"", std::move(cur_), n, seq});
    cur_ = std::move(next);
    cur_n_ = 0;
  }

  Client& c_;
  const Context& ctx_;
  BufferShelf& shelf_;
  UploadPool* pool_ = nullptr;
  Stats& st_;
  Chunker ch_;
  std::unique_ptr<char[]> cur_;  // the chunk being collected
  size_t cur_n_ = 0;
  uint64_t pos_ = 0;
  std::vector<uint64_t> offsets_;  // chunk starts
  std::optional<Error> err_;

  // Shared with the uploader tasks.
  std::mutex mu_;
  std::deque<std::string> digests_;  // hex, filled in by prepare
  std::unordered_set<std::string> seen_;
  std::optional<std::unordered_set<std::string>> known_;
};

}  // namespace

DirectoryUploadResult Client::BackupDirectory(const Context& ctx, const std::string& folder,
                                              const std::string& archive, const Progress& progress) {
  DirectoryUploadResult res;
  auto op = WithOpContext(ctx);
  ensureEncoder();
  auto wid = createDynamicIndex(archive);
  if (!wid) {
    res.err = wid.error();
    return res;
  }
  // A regular file goes in under its whole path from "/" (links on the way
  // resolved first, since the walk follows none), so that a restore finds
  // it by that path and two files of one name never stand in for each other.
  std::string root = folder;
  std::string only;
  int64_t total = 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
      res.err = SysError("realpath", folder, errno);
      return res;
    }
    root = "/";
    only = resolved;
    total = st.st_size;
  } else {
    total = TreeDataSize(folder);
  }
  auto known = downloadPreviousDynamicKnown(archive);

  const int workers = opts_.upload_streams > 0 ? opts_.upload_streams : defaultUploadConcurrency();
  // The chunk being collected and one waiting besides those the streams
  // upload: the queue rarely holds more, and every buffer may grow to the
  // largest chunk.
  std::shared_ptr<BufferShelf> shelf = chunkShelf(static_cast<size_t>(workers) + 2);
  DirUpload up(*this, ctx, *shelf, std::move(known), res.stats);
  UploadPool pool(
      *this, ctx, workers,
      [this, w = *wid](const std::string& digest, std::string_view data) { return uploadDynamicChunk(w, digest, data); },
      [&shelf](std::unique_ptr<char[]> b) { shelf->Give(std::move(b)); },
      [&up](UploadPool::Job& job) { return up.prepare(job); });
  up.attach(&pool);

  auto report = [&] {
    if (progress && total > 0) progress(static_cast<int64_t>(up.pos()), total, pool.uploaded());
  };
  PxarWriter writer([&](std::string_view piece) -> Result<void> {
    CORVID_TRY(up.feed(piece));
    report();
    return {};
  });
  writer.SetDirectOutput(PxarWriter::DirectOutput{
      .room = [&up](size_t want) { return up.room(want); },
      .filled = [&](size_t n) -> Result<void> {
        CORVID_TRY(up.filled(n));
        report();
        return {};
      }});
  auto written = writer.WriteTree(root, only);
  if (written && !only.empty()) {
    bool found = false;
    for (const auto& e : writer.entries()) found = found || (!e.IsDir && e.Path == only);
    if (!found) written = Unexpected(Errorf("%s: nicht archiviert (keine reguläre Datei)", folder));
  }
  res.unstorable_names = writer.unstorable();
  if (written && !up.err()) up.finish();
  std::optional<Error> upload_err = pool.Finish();
  if (upload_err) {
    res.err = upload_err;
    return res;
  }
  if (up.err()) {
    res.err = up.err();
    return res;
  }
  if (!written) {
    res.err = written.error();
    return res;
  }

  for (size_t i = 0; i < static_cast<size_t>(up.count()); i += kIndexBatch) {
    const size_t n = std::min(kIndexBatch, static_cast<size_t>(up.count()) - i);
    if (auto r = assignDynamicChunks(*wid, up.digests(i, n), up.offsets(i, n)); !r) {
      res.err = r.error();
      return res;
    }
  }
  if (auto r = closeDynamicIndex(*wid, up.checksum(), static_cast<int64_t>(up.pos()), up.count()); !r) {
    res.err = r.error();
    return res;
  }
  if (progress) progress(static_cast<int64_t>(up.pos()), static_cast<int64_t>(up.pos()), pool.uploaded());
  res.files = writer.TakeEntries();
  return res;
}

}  // namespace corvid::pbs
