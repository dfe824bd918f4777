#include "resticfile/file.h"

#include <algorithm>
#include <cstring>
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
                                const std::string& snapshot_id, size_t cache_blobs) {
  CORVID_ASSIGN_OR_RETURN(auto found, client->FindSingleFile(ctx, repo, snapshot_id));
  CORVID_ASSIGN_OR_RETURN(auto lengths, client->BlobPlaintextLengths(ctx, repo));
  std::shared_ptr<File> f(new File());
  f->spans_.reserve(found.second.BlobIDs.size());
  int64_t at = 0;
  for (auto& id : found.second.BlobIDs) {
    auto it = lengths.find(id);
    if (it == lengths.end() || it->second < 0 || it->second > INT64_MAX - at) {
      return Unexpected(Errorf("Länge von Blob %s unbekannt", id));
    }
    f->spans_.push_back(BlobSpan{std::move(id), at, at + it->second});
    at += it->second;
  }
  f->ctx_ = ctx;
  f->c_ = std::move(client);
  f->repo_ = std::move(repo);
  f->snapshot_ = snapshot_id;
  f->path_ = std::move(found.second.Path);
  f->size_ = found.second.Size;
  f->limit_ = std::max<size_t>(cache_blobs, 1);
  return Opened{std::move(f), std::move(found.first)};
}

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

Result<std::shared_ptr<const std::string>> File::blob(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = cache_.find(id); it != cache_.end()) {
      ++stats_.hits;
      return it->second;
    }
    ++stats_.fetches;
  }
  CORVID_ASSIGN_OR_RETURN(std::string data, c_->CatBlob(ctx_, repo_, id));
  auto got = std::make_shared<const std::string>(std::move(data));
  std::lock_guard<std::mutex> lock(mu_);
  // Another reader may have fetched the same blob meanwhile: its copy stays.
  if (cache_.emplace(id, got).second) {
    order_.push_back(id);
    while (order_.size() > limit_) {
      cache_.erase(order_.front());
      order_.pop_front();
      ++stats_.evictions;
    }
  }
  return got;
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0 || off >= size_) return size_t{0};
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
