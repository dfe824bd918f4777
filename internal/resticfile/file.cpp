/*
 * Serves positioned reads of one snapshot file by mapping offsets to blobs and fetching those from
 * restic on demand. Open joins the tree's blob ids with the index's lengths into adjoining spans;
 * ReadAt walks them and takes each blob from the cache, from a fetch already running or from a
 * fetch of its own. Threads share the cache, the running fetches and the counters under one mutex,
 * which is not held while restic runs. Every registered fetch must end in settle, or its waiters
 * would sleep on. WriteTo bypasses all this with a single dump.
 */
#include "resticfile/file.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include "base/format.h"

namespace corvid::resticfile {

namespace {

// Counts what passes to the real writer.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer& w) : w_(w) {}
  Result<void> Write(std::string_view d) override {
    CORVID_TRY(w_.Write(d));
    n_ += static_cast<int64_t>(d.size());
    return {};
  }
  int64_t n() const { return n_; }

 private:
  Writer& w_;
  int64_t n_ = 0;
};

}  // namespace

Result<File::Opened> File::Open(const Context& ctx, std::shared_ptr<const restic::Client> client, restic::Repo repo,
                                const std::string& snapshot_id, size_t cache_blobs,
                                std::shared_future<Result<BlobLengths>> lengths) {
  // Each restic run mostly derives the repository key: the tree walk and
  // the index files need nothing of each other and run side by side.
  // A failed walk stops the index reads it started (they are waited for
  // before the call returns).
  CancellableContext reading = WithCancel(ctx);
  ScopedCancel stop_reading(reading.cancel);
  if (!lengths.valid()) {
    // The task holds client and repo by reference, so it must have ended before they are moved
    // from or this call returns; the wait and the get below see to that.
    lengths = std::async(std::launch::async, [&client, &repo, c = reading.ctx] {
                return client->BlobPlaintextLengths(c, repo);
              }).share();
  }
  auto found = client->FindSingleFile(ctx, repo, snapshot_id);
  if (!found) {
    reading.cancel();
    lengths.wait();
    return Unexpected(found.error());
  }
  const Result<BlobLengths>& known = lengths.get();
  if (!known) return Unexpected(known.error());
  std::shared_ptr<File> f(new File());
  f->spans_.reserve(found->second.BlobIDs.size());
  int64_t at = 0;
  for (auto& id : found->second.BlobIDs) {
    auto it = known->find(id);
    // The last test keeps the running offset from overflowing. Lengths 5, 0 and 7 give the spans
    // [0,5), [5,5) and [5,12).
    if (it == known->end() || it->second < 0 || it->second > INT64_MAX - at) {
      return Unexpected(Errorf("Länge von Blob %s unbekannt", id));
    }
    f->spans_.push_back(BlobSpan{std::move(id), at, at + it->second});
    at += it->second;
  }
  f->ctx_ = ctx;
  f->c_ = std::move(client);
  f->repo_ = std::move(repo);
  f->snapshot_ = snapshot_id;
  f->path_ = std::move(found->second.Path);
  f->size_ = found->second.Size;
  // With a limit of 0, settle would drop each blob as soon as it was stored.
  f->limit_ = std::max<size_t>(cache_blobs, 1);
  return Opened{std::move(f), std::move(found->first)};
}

// With spans [0,5), [5,5) and [5,12), offset 5 finds the third one, while offset 12 lies at its
// end and gives nullopt.
std::optional<size_t> File::findSpan(int64_t off) const {
  // The last span starting at or before off; empty spans before it share
  // its start and hold nothing.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), off,
                             [](int64_t o, const BlobSpan& s) { return o < s.start; });
  if (it == spans_.begin()) return std::nullopt;
  --it;
  if (off >= it->end) return std::nullopt;
  return static_cast<size_t>(it - spans_.begin());
}

Result<File::Bytes> File::blob(const std::string& id) {
  std::shared_ptr<Pending> p;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      ++stats_.hits;
      return it->second;
    }
    if (auto it = pending_.find(id); it != pending_.end()) {
      // Fetched by another read right now: its outcome is ours too.
      ++stats_.hits;
      // A reference of its own, because settle erases the map entry before this reader wakes. The
      // wake-up goes to the waiters of all blobs, hence the check of done.
      std::shared_ptr<Pending> running = it->second;
      fetched_.wait(lock, [&] { return running->done; });
      if (running->err) return Unexpected(*running->err);
      return running->data;
    }
    p = std::make_shared<Pending>();
    pending_.emplace(id, p);
    ++stats_.fetches;
  }
  // The lock is released by now; settle takes the same mutex again.
  return fetch(ctx_, id, p);
}

std::shared_ptr<File::Pending> File::claim(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cache_.count(id) != 0 || pending_.count(id) != 0) return nullptr;
  auto p = std::make_shared<Pending>();
  pending_.emplace(id, p);
  ++stats_.fetches;
  return p;
}

Result<File::Bytes> File::fetch(const Context& ctx, const std::string& id, const std::shared_ptr<Pending>& p) {
  // The file's own context stops every fetch, whoever asked for it.
  if (auto e = ctx_.Err()) return settle(id, p, Unexpected(*e));
  return settle(id, p, c_->CatBlob(ctx, repo_, id));
}

Result<File::Bytes> File::settle(const std::string& id, const std::shared_ptr<Pending>& p,
                                 Result<std::string> data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaving pending_ and entering cache_ happen under one lock, so no reader finds the blob in
  // neither and fetches it again. A failure is not cached: a later read tries anew.
  pending_.erase(id);
  p->done = true;
  fetched_.notify_all();
  if (!data) {
    p->err = data.error();
    return Unexpected(data.error());
  }
  p->data = std::make_shared<const std::string>(std::move(*data));
  cache_.emplace(id, p->data);
  order_.push_back(id);
  // First in, first out: a hit does not move a blob back. Readers still holding evicted bytes keep
  // them alive through their shared pointer.
  while (order_.size() > limit_) {
    cache_.erase(order_.front());
    order_.pop_front();
    ++stats_.evictions;
  }
  return p->data;
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0 || off >= size_) return size_t{0};
  // Capped before the cast so that a huge n cannot turn negative. With size 200 and offset 190, a
  // request for 64 becomes 10.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)), size_ - off));
  size_t done = 0;
  while (done < n) {
    const int64_t at = off + static_cast<int64_t>(done);
    auto i = findSpan(at);
    if (!i) return Unexpected(Errorf("Offset %d nicht abgedeckt", at));
    const BlobSpan& s = spans_[*i];
    CORVID_ASSIGN_OR_RETURN(auto data, blob(s.id));
    const int64_t len = static_cast<int64_t>(data->size());
    if (len != s.end - s.start) {
      return Unexpected(Errorf("Blob %s: Länge %d ≠ erwartet %d (Index inkonsistent)", s.id, len, s.end - s.start));
    }
    const int64_t in = at - s.start;
    if (in >= len) return Unexpected(Errorf("Blob %s zu kurz", s.id));
    const size_t take = std::min(n - done, static_cast<size_t>(len - in));
    std::memcpy(buf + done, data->data() + in, take);
    done += take;
  }
  return n;
}

Result<void> File::WriteTo(const Context& ctx, Writer& w) const {
  CountingWriter out(w);
  CORVID_TRY(c_->DumpTo(ctx, repo_, snapshot_, path_, out));
  // The count is known only after the dump, so on this error w has already received the bytes.
  if (out.n() != size_) {
    return Unexpected(Errorf("restic dump %s: %d Bytes statt %d", path_, out.n(), size_));
  }
  return {};
}

CacheStats File::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

}  // namespace corvid::resticfile
