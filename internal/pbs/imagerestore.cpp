// Reading fixed-index images back: the whole image in order with parallel
// chunk fetches, and random access with a small chunk cache.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "pbs/client.h"

namespace corvid::pbs {

bool isZeroDigestHex(std::string_view digest) {
  return !digest.empty() && std::all_of(digest.begin(), digest.end(), [](char ch) { return ch == '0'; });
}

namespace {

// Digests that cover less than the image would leave a restored image
// short, and a chunk size of 0 covers nothing.
Result<void> checkCoverage(const FixedIndex& idx) {
  if (idx.Size < 0) return Unexpected(Errorf("Abbild-Index: ungültige Größe %d", idx.Size));
  if (idx.Size == 0) return {};
  if (idx.ChunkSize <= 0) return Unexpected(Errorf("Abbild-Index: ungültige Chunk-Größe %d", idx.ChunkSize));
  const int64_t need = (idx.Size - 1) / idx.ChunkSize + 1;
  if (static_cast<int64_t>(idx.Digests.size()) < need) {
    return Unexpected(Errorf("Abbild-Index unvollständig: %d Chunks decken nur %d von %d Bytes ab",
                             idx.Digests.size(), static_cast<int64_t>(idx.Digests.size()) * idx.ChunkSize,
                             idx.Size));
  }
  return {};
}

Error lengthError(size_t i, size_t count, size_t got, int64_t want) {
  return Errorf("Chunk %d/%d: unerwartete Länge %d (erwartet %d)", i, count, got, want);
}

}  // namespace

Result<void> Client::RestoreImage(const FixedIndex& idx, Writer& out, const Progress& progress) {
  CORVID_TRY(checkCoverage(idx));
  const size_t count = idx.Digests.size();
  const size_t window = static_cast<size_t>(
      std::max(1, opts_.download_streams > 0 ? opts_.download_streams : defaultDownloadConcurrency()));

  // Fetchers take positions in order, never more than `window` ahead of the
  // writer, so at most `window` chunks are fetched or wait at once; the
  // calling task alone writes, in position order.
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;      // next position to hand to a fetcher
  size_t consumed = 0;  // positions the writer is through with
  bool stop = false;
  std::map<size_t, Result<std::string>> ready;
  // Chunk buffers the writer is through with, for the fetchers to fill
  // again: a restore keeps about window + 1 chunks of memory and faults no
  // fresh pages in per chunk (which, from several threads at once, costs
  // more than the parallel fetches gain).
  std::vector<std::string> spare;

  auto fetcher = [&] {
    std::string blob;  // this fetcher's download buffer
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (!stop && next < count && isZeroDigestHex(idx.Digests[next])) ++next;
      cv.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
      if (stop || next >= count) return;
      if (isZeroDigestHex(idx.Digests[next])) continue;
      const size_t i = next++;
      std::string data;
      if (!spare.empty()) {
        data = std::move(spare.back());
        spare.pop_back();
      }
      lock.unlock();
      Result<void> r = GetChunkInto(idx.Digests[i], blob, data);
      lock.lock();
      if (r) {
        ready.emplace(i, std::move(data));
      } else {
        ready.emplace(i, Unexpected(r.error()));
      }
      cv.notify_all();
    }
  };
  size_t fetched_positions = 0;
  for (const auto& d : idx.Digests) fetched_positions += isZeroDigestHex(d) ? 0 : 1;
  std::vector<std::thread> workers;
  const size_t nworkers = std::min(window, fetched_positions);
  workers.reserve(nworkers);
  for (size_t k = 0; k < nworkers; ++k) workers.emplace_back(fetcher);
  struct Joiner {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    std::vector<std::thread>& workers;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      cv.notify_all();
      for (auto& t : workers) t.join();
    }
  } joiner{mu, cv, stop, workers};

  std::string zero;
  int64_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string data;
    if (isZeroDigestHex(idx.Digests[i])) {
      if (zero.empty()) zero.assign(static_cast<size_t>(idx.ChunkSize), '\0');
    } else {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready.count(i) != 0; });
      auto node = ready.extract(i);
      lock.unlock();
      if (!node.mapped()) return Unexpected(Errorf("Chunk %d/%d: %w", i, count, node.mapped().error()));
      data = std::move(*node.mapped());
    }
    const std::string_view chunk = isZeroDigestHex(idx.Digests[i]) ? std::string_view(zero) : std::string_view(data);
    {
      std::lock_guard<std::mutex> lock(mu);
      consumed = i + 1;
    }
    cv.notify_all();

    const int64_t remaining = idx.Size - written;
    if (remaining <= 0) continue;
    const auto len = static_cast<int64_t>(chunk.size());
    if (i + 1 < count) {
      if (len != idx.ChunkSize) return Unexpected(lengthError(i, count, chunk.size(), idx.ChunkSize));
    } else if (len != remaining && len != idx.ChunkSize) {
      return Unexpected(lengthError(i, count, chunk.size(), remaining));
    }
    const int64_t n = std::min(remaining, len);
    CORVID_TRY(out.Write(chunk.substr(0, static_cast<size_t>(n))));
    written += n;
    if (data.capacity() > 0) {
      std::lock_guard<std::mutex> lock(mu);
      spare.push_back(std::move(data));
    }
    if (progress) progress(written, idx.Size, written);
  }
  return {};
}

Result<ImageReader> Client::OpenImage(const std::string& archive) {
  CORVID_ASSIGN_OR_RETURN(FixedIndex idx, DownloadFIDX(archive));
  return ImageReader(*this, std::move(idx));
}

Result<const std::string*> ImageReader::chunk(int64_t pos) {
  if (auto it = cache_.find(pos); it != cache_.end()) return &it->second;
  const size_t count = idx_.Digests.size();
  const int64_t start = pos * idx_.ChunkSize;
  if (pos < 0 || start >= idx_.Size) return Unexpected(Errorf("Chunk %d: außerhalb des Abbilds", pos));
  // The part of the image this position holds; a chunk may be longer only
  // when it is the last one.
  const int64_t slot = std::min(idx_.ChunkSize, idx_.Size - start);
  std::string buf(static_cast<size_t>(idx_.ChunkSize), '\0');
  if (static_cast<size_t>(pos) >= count) {
    return Unexpected(Errorf("Chunk %d/%d: fehlt im Index (Abbild %d Bytes)", pos, count, idx_.Size));
  }
  const std::string& digest = idx_.Digests[static_cast<size_t>(pos)];
  if (!isZeroDigestHex(digest)) {
    auto data = c_->GetChunk(digest);
    if (!data) return Unexpected(Errorf("Chunk %d/%d: %w", pos, count, data.error()));
    if (static_cast<int64_t>(data->size()) < slot) {
      return Unexpected(lengthError(static_cast<size_t>(pos), count, data->size(), slot));
    }
    std::memcpy(buf.data(), data->data(), std::min(data->size(), buf.size()));
  }
  if (cache_.size() >= max_cache_ && !order_.empty()) {
    cache_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(pos);
  return &cache_.emplace(pos, std::move(buf)).first->second;
}

Result<size_t> ImageReader::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0 || off >= idx_.Size) return size_t{0};
  if (idx_.ChunkSize <= 0) return Unexpected(Errorf("Abbild-Index: ungültige Chunk-Größe %d", idx_.ChunkSize));
  const auto len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), idx_.Size - off));
  size_t done = 0;
  while (done < len) {
    const int64_t at = off + static_cast<int64_t>(done);
    const int64_t pos = at / idx_.ChunkSize;
    CORVID_ASSIGN_OR_RETURN(const std::string* c, chunk(pos));
    const auto in = static_cast<size_t>(at - pos * idx_.ChunkSize);
    const size_t k = std::min(len - done, c->size() - in);
    std::memcpy(buf + done, c->data() + in, k);
    done += k;
  }
  return done;
}

}  // namespace corvid::pbs
