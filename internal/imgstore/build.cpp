#include "imgstore/build.h"


#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "sys/process.h"

namespace corvid::imgstore {

namespace {

// New chunks get their names together (ChunkBatch) at the end of a run, and
// also after this many (or fewer, as the batch's open files allow), so a
// huge volume never keeps more than 4 GiB of chunks waiting unnamed.
constexpr size_t kCommitEvery = 1024;

// Stores the chunks of read positions. Reading stays on the caller's thread
// and in position order; hashing, encryption and the writes run on the
// workers, which is where a full read spends its time. A fixed set of chunk
// buffers bounds the memory: the reader waits for a free one. A chunk is
// read into the buffer it is sealed and written from, so each position
// moves through memory once.
class putPipeline {
 public:
  putPipeline(const Store& store, std::vector<std::string>& chunks, int workers)
      : batch_(store), chunks_(chunks), buffers_(bufferCount(workers)) {
    for (size_t b = 0; b < buffers_.size(); ++b) free_.push_back(b);
    if (workers > 1) {
      for (int w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    }
  }
  ~putPipeline() { finish(); }
  putPipeline(const putPipeline&) = delete;
  putPipeline& operator=(const putPipeline&) = delete;

  // A free buffer.
  size_t acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    size_t b = free_.front();
    free_.pop_front();
    return b;
  }
  // Room for kChunkSize bytes in buffer b; nullptr when memory runs out.
  char* data(size_t b) { return buffers_[b].Plain(static_cast<size_t>(kChunkSize)); }
  void release(size_t b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(b);
    }
    freed_.notify_one();
  }

  // Stores buffer b's first len bytes as position pos; the buffer is given
  // back once stored.
  void submit(int64_t pos, size_t b, size_t len) {
    if (threads_.empty()) {
      store(job{pos, b, len});
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(job{pos, b, len});
    }
    queued_.notify_one();
  }

  // Waits for every submitted chunk.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Makes the chunks stored so far durable; after finish, before the index.
  Result<void> commit() { return batch_.Commit(); }

  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_.has_value();
  }
  std::optional<Error> error() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  int64_t newChunks() {
    std::lock_guard<std::mutex> lock(mu_);
    return new_;
  }

 private:
  struct job {
    int64_t pos;
    size_t buffer;
    size_t len;
  };

  // The reader fills one buffer while each worker holds one.
  static size_t bufferCount(int workers) { return static_cast<size_t>(workers) + (workers > 1 ? 1 : 0); }

  void work() {
    for (;;) {
      job j;
      {
        std::unique_lock<std::mutex> lock(mu_);
        queued_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        j = jobs_.front();
        jobs_.pop_front();
      }
      store(j);
    }
  }

  void store(const job& j) {
    if (!failed()) {
      std::string_view plain(data(j.buffer), j.len);
      Result<PutResult> put = batch_.Put(Digest(plain), plain, buffers_[j.buffer]);
      Result<void> committed;
      if (put && batch_.Pending() >= std::min(kCommitEvery, batch_.MaxPending())) committed = batch_.Commit();
      std::lock_guard<std::mutex> lock(mu_);
      if (!put) {
        if (!err_) err_ = put.error();
      } else {
        chunks_[static_cast<size_t>(j.pos)] = std::move(put->digest);
        if (put->is_new) ++new_;
      }
      if (!committed && !err_) err_ = committed.error();
    }
    release(j.buffer);
  }

  ChunkBatch batch_;
  std::vector<std::string>& chunks_;  // each position written by one job only
  std::vector<SealBuffer> buffers_;
  std::vector<std::thread> threads_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable queued_;
  std::deque<size_t> free_;
  std::deque<job> jobs_;
  bool closing_ = false;
  std::optional<Error> err_;
  int64_t new_ = 0;
};

int workerCount(int asked) {
  if (asked > 0) return asked;
  // More workers than usable cores only take turns.
  return std::clamp(sys::UsableCpus(), 1, kMaxBuildWorkers);
}

}  // namespace

bool allZero(std::string_view data) {
  if (data.empty()) return true;
  return data[0] == '\0' && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0;
}

BuildResult BuildIncremental(const Context& ctx, const Store& store, const BuildRequest& req) {
  BuildResult out;
  if (req.VolumeSize < 0) {
    out.err = Errorf("imgstore: ungültige Volume-Größe %d", req.VolumeSize);
    return out;
  }
  const int64_t n = NumChunks(req.VolumeSize);
  Index index;
  index.Volume = req.VolumeName;
  index.CreatedUnix = req.CreatedUnix;
  index.VolumeSize = req.VolumeSize;
  index.Chunks.assign(static_cast<size_t>(n), std::string());
  out.stats.Positions = n;

  const Index* prev = req.Previous;
  const int64_t prev_len = prev != nullptr ? static_cast<int64_t>(prev->Chunks.size()) : 0;
  auto reusable = [&](int64_t i) {
    return prev != nullptr && i < prev_len && (req.Changed == nullptr || req.Changed->count(i) == 0);
  };

  std::optional<Error> err;
  {
    putPipeline pipe(store, index.Chunks, workerCount(req.Workers));
    for (int64_t i = 0; i < n; ++i) {
      if (ctx.Done()) {
        err = *ctx.Err();
        break;
      }
      if (pipe.failed()) break;
      if (req.Progress) req.Progress(i, n);
      if (reusable(i)) {
        index.Chunks[static_cast<size_t>(i)] = prev->Chunks[static_cast<size_t>(i)];
        ++out.stats.Reused;
        continue;
      }
      if (req.Volume == nullptr) {
        err = Error("imgstore: kein Volume zum Lesen angegeben");
        break;
      }
      const int64_t off = i * kChunkSize;
      const size_t want = static_cast<size_t>(std::min(req.VolumeSize, off + kChunkSize) - off);
      size_t b = pipe.acquire();
      char* buf = pipe.data(b);
      if (buf == nullptr) {
        pipe.release(b);
        err = Errorf("imgstore: kein Speicher für Block %d", i);
        break;
      }
      auto got = req.Volume->ReadAt(buf, want, off);
      if (!got) {
        pipe.release(b);
        err = got.error();
        break;
      }
      if (*got < want && i + 1 < n) {
        pipe.release(b);
        err = Errorf("imgstore: Volume endet bei Byte %d, vor Block %d von %d", off + static_cast<int64_t>(*got),
                     i + 1, n);
        break;
      }
      ++out.stats.Read;
      if (allZero(std::string_view(buf, *got))) {
        ++out.stats.Zero;
        pipe.release(b);
        continue;
      }
      pipe.submit(i, b, *got);
    }
    pipe.finish();
    // Also after a failure: the chunks stored so far stay for a later run.
    auto committed = pipe.commit();
    out.stats.New = pipe.newChunks();
    if (!err) err = pipe.error();
    if (!err && !committed) err = committed.error();
  }
  if (err) {
    out.err = std::move(err);
    return out;
  }
  out.index = std::move(index);
  return out;
}

}  // namespace corvid::imgstore
