// Directory backup: the pxar writer's stream is cut by the chunker as it is
// written, every chunk is digested once, and chunks the server does not
// have yet go to the uploader tasks; the index lists follow at the end.
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/chunker.h"
#include "pbs/client.h"
#include "pbs/uploader.h"

namespace corvid::pbs {

namespace {

// Chunk buffers handed to the uploaders and back, so that their capacity
// is reused instead of growing a fresh buffer for every chunk.
class BufferShelf {
 public:
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }
  void Give(std::string&& b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

// The producing side of one archive upload: chunking, digests, the index
// lists and the decision what to upload.
class DirUpload {
 public:
  DirUpload(Client& c, const Context& ctx, UploadPool& pool, BufferShelf& shelf,
            std::optional<std::unordered_set<std::string>> known, Stats& stats)
      : c_(c), ctx_(ctx), pool_(pool), shelf_(shelf), known_(std::move(known)), st_(stats) {}

  // The pxar writer's output. An error stops the writer.
  Result<void> feed(std::string_view piece) {
    if (err_) return Unexpected(*err_);
    if (pool_.failed()) return stop(ErrUploadAborted);
    if (auto e = ctx_.Err()) return stop(*e);
    while (!piece.empty()) {
      const size_t n = ch_.scan(piece);
      if (n == 0) {
        cur_.append(piece);
        break;
      }
      cur_.append(piece.substr(0, n));
      commit();
      piece.remove_prefix(n);
    }
    return {};
  }

  // Finishes the last chunk.
  void finish() {
    if (!cur_.empty()) commit();
  }

  uint64_t pos() const { return pos_; }
  int64_t count() const { return static_cast<int64_t>(digests_.size()); }
  const std::vector<std::string>& digests() const { return digests_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  std::string checksum() { return DigestHex(csum_.Finish()); }
  const std::optional<Error>& err() const { return err_; }

 private:
  Unexpected stop(const Error& e) {
    err_ = e;
    return Unexpected(e);
  }

  void commit() {
    std::string hex = DigestHex(c_.chunkDigest(cur_));
    const uint64_t end = pos_ + cur_.size();
    std::string le;
    AppendLe64(le, end);
    csum_.Update(le);
    csum_.Update(*hexTo32(hex));
    bool reused = seen_.count(hex) != 0;
    if (!reused) {
      seen_.insert(hex);
      reused = known_ && known_->count(hex) != 0;
    }
    ++st_.ChunkCount;
    if (reused) {
      ++st_.ReusedChunks;
      cur_.clear();
    } else {
      ++st_.NewChunks;
      st_.BytesRead += static_cast<int64_t>(cur_.size());
      const size_t n = cur_.size();
      pool_.Push(UploadPool::Job{hex, std::move(cur_), n});
      cur_ = shelf_.Take();
    }
    digests_.push_back(std::move(hex));
    offsets_.push_back(pos_);
    pos_ = end;
  }

  Client& c_;
  const Context& ctx_;
  UploadPool& pool_;
  BufferShelf& shelf_;
  std::optional<std::unordered_set<std::string>> known_;
  Stats& st_;
  Chunker ch_;
  std::string cur_;
  uint64_t pos_ = 0;
  crypto::Sha256Hasher csum_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> digests_;
  std::vector<uint64_t> offsets_;
  std::optional<Error> err_;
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
  const int64_t total = TreeDataSize(folder);
  auto known = downloadPreviousDynamicKnown(archive);

  const int workers = opts_.upload_streams > 0 ? opts_.upload_streams : defaultUploadConcurrency();
  BufferShelf shelf;
  UploadPool pool(
      *this, ctx, workers,
      [this, w = *wid](const std::string& digest, std::string_view data) { return uploadDynamicChunk(w, digest, data); },
      [&shelf](std::string&& b) { shelf.Give(std::move(b)); });
  DirUpload up(*this, ctx, pool, shelf, std::move(known), res.stats);

  PxarWriter writer([&](std::string_view piece) -> Result<void> {
    CORVID_TRY(up.feed(piece));
    if (progress && total > 0) progress(static_cast<int64_t>(up.pos()), total, pool.uploaded());
    return {};
  });
  auto written = writer.WriteTree(folder);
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

  const auto& digests = up.digests();
  const auto& offsets = up.offsets();
  for (size_t i = 0; i < digests.size(); i += kIndexBatch) {
    const size_t n = std::min(kIndexBatch, digests.size() - i);
    const std::vector<std::string> d(digests.begin() + static_cast<std::ptrdiff_t>(i),
                                     digests.begin() + static_cast<std::ptrdiff_t>(i + n));
    const std::vector<uint64_t> o(offsets.begin() + static_cast<std::ptrdiff_t>(i),
                                  offsets.begin() + static_cast<std::ptrdiff_t>(i + n));
    if (auto r = assignDynamicChunks(*wid, d, o); !r) {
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
