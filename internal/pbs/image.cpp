// Fixed-index image backup: the medium in 4 MiB chunks by position, new
// chunks uploaded by parallel tasks, the index filled and closed.
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/client.h"
#include "pbs/uploader.h"

namespace corvid::pbs {

namespace {

// Built on first use and kept for the life of the process, so full chunks can be compared with one
// shared buffer of zeros.
const std::string& zeroChunk() {
  static const std::string zeros(kImageChunkSize, '\0');
  return zeros;
}

}  // namespace

// Repeats short reads until len bytes are there. If the medium ends first, the rest is zeroed only
// when the range reaches size: for 10 MiB, the 2 MiB at 8 MiB may end early, the 4 MiB at 4 MiB
// may not.
Result<void> readAtZeroFill(const ReadAtFn& read, char* buf, size_t len, uint64_t off, uint64_t size) {
  size_t got = 0;
  while (got < len) {
    auto r = read(buf + got, len - got, off + got);
    if (!r) {
      if (r.error().Is(ErrEof) || r.error().Is(ErrUnexpectedEof)) break;
      return Unexpected(r.error());
    }
    // A read of nothing counts as the end; going on would loop forever.
    if (*r == 0) break;
    // Clamped so that len - got cannot wrap around if the reader reports more than was asked for.
    got += std::min(*r, len - got);
  }
  if (got == len) return {};
  if (off + len < size) {
    return Unexpected(Errorf("vorzeitiges Medienende bei %d: nur %d/%d Bytes gelesen", off, got, len));
  }
  std::memset(buf + got, 0, len - got);
  return {};
}

// Errors travel in res.err, and the statistics gathered up to a failure stay in the result.
UploadResult Client::BackupImage(const Context& ctx, const ImageBackupRequest& req) {
  UploadResult res;
  if (req.Size == 0) {
    res.err = Errorf("%s: %w", req.Archive, ErrEmptyImage);
    return res;
  }
  if (req.Size < 0 || !req.Reader) {
    res.err = Errorf("%s: ungültige Abbildgröße %d", req.Archive, req.Size);
    return res;
  }
  auto op = WithOpContext(ctx);
  ensureEncoder();
  auto wid = createFixedIndex(req.Archive, req.Size);
  if (!wid) {
    res.err = wid.error();
    return res;
  }

  const uint64_t size = static_cast<uint64_t>(req.Size);
  const uint64_t chunk = static_cast<uint64_t>(kImageChunkSize);
  // Rounds up: 10 MiB gives 3 chunks, the last of 2 MiB.
  const uint64_t count = (size + chunk - 1) / chunk;
  const std::string zero_hex = DigestHex(chunkDigest(zeroChunk()));

  // The previous index is only meaningful for an image of the same layout;
  // taken by position otherwise, it would name other data.
  const FixedIndex* prev = nullptr;
  if (req.Previous && req.Previous->ChunkSize == kImageChunkSize && req.Previous->Size == req.Size) {
    prev = &*req.Previous;
  }
  const bool by_position = prev != nullptr && req.Changed.has_value();
  // Chunks of the previous index are known to the server: never sent again.
  std::unordered_set<std::string> known;
  if (prev != nullptr) known.insert(prev->Digests.begin(), prev->Digests.end());

  const int workers = opts_.upload_streams > 0 ? opts_.upload_streams : defaultUploadConcurrency();
  // A chunk being read and one waiting besides those the streams upload.
  std::shared_ptr<BufferShelf> shelf = chunkShelf(static_cast<size_t>(workers) + 2);
  BufferShelf& buffers = *shelf;
  // Declared after shelf, so the pool is destroyed first and its callback never meets a dead
  // shelf.
  UploadPool pool(
      *this, ctx, workers,
      [this, w = *wid](const std::string& digest, std::string_view data) { return uploadFixedChunk(w, digest, data); },
      [&buffers](std::unique_ptr<char[]> b) { buffers.Give(std::move(b)); });

  std::vector<std::string> digests(count);
  std::unordered_set<std::string> queued;
  std::optional<Error> stop;
  auto progress = [&](uint64_t done) {
    if (req.OnProgress) req.OnProgress(static_cast<int64_t>(done), req.Size, pool.uploaded());
  };

  for (uint64_t i = 0; i < count; ++i) {
    if (auto err = ctx.Err()) {
      stop = *err;
      break;
    }
    // No stop is set here; the pool's own error comes from Finish below.
    if (pool.failed()) break;
    const uint64_t off = i * chunk;
    const size_t n = static_cast<size_t>(std::min(chunk, size - off));
    // A digest that does not parse sends the position down the read path, since the checksum at
    // the end dereferences hexTo32 for all of them.
    if (by_position && !req.Changed->count(static_cast<int64_t>(i)) && i < prev->Digests.size() &&
        hexTo32(prev->Digests[i])) {
      digests[i] = prev->Digests[i];
      ++res.stats.ChunkCount;
      ++res.stats.ReusedChunks;
      progress(off + n);
      continue;
    }
    std::unique_ptr<char[]> buf = buffers.Take();
    if (auto r = readAtZeroFill(req.Reader, buf.get(), n, off, size); !r) {
      buffers.Give(std::move(buf));
      stop = Errorf("Volume lesen bei %d: %w", off, r.error());
      break;
    }
    const std::string_view data(buf.get(), n);
    // A short tail is hashed normally: zero_hex stands for a full chunk and would be the wrong
    // digest for fewer bytes.
    const bool zero = n == chunk && std::memcmp(data.data(), zeroChunk().data(), n) == 0;
    std::string hex = zero ? zero_hex : DigestHex(chunkDigest(data));
    ++res.stats.ChunkCount;
    res.stats.BytesRead += static_cast<int64_t>(n);
    if (queued.count(hex) != 0 || known.count(hex) != 0) {
      buffers.Give(std::move(buf));
      ++res.stats.ReusedChunks;
    } else {
      // Entered before the upload is done, so a repeat further on is not queued twice. If that
      // upload fails, the backup ends before any digest is assigned.
      queued.insert(hex);
      ++res.stats.NewChunks;
      pool.Push(UploadPool::Job{hex, std::move(buf), n});
    }
    digests[i] = std::move(hex);
    progress(off + n);
  }

  // Finish runs even after a stop, but the stop is the error reported.
  std::optional<Error> upload_err = pool.Finish();
  if (stop) {
    res.err = stop;
    return res;
  }
  if (upload_err) {
    res.err = upload_err;
    return res;
  }
  progress(size);

  std::vector<std::string> batch;
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < count; ++i) {
    batch.push_back(digests[i]);
    offsets.push_back(i * chunk);
    // Flushes full batches and the remainder: with 128 per batch, 300 chunks go as 128, 128 and
    // 44.
    if (batch.size() == kIndexBatch || i + 1 == count) {
      if (auto r = assignFixedChunks(*wid, batch, offsets); !r) {
        res.err = r.error();
        return res;
      }
      batch.clear();
      offsets.clear();
    }
  }

  crypto::Sha256Hasher csum;
  // The checksum covers the raw 32-byte digests in index order, not their hex text.
  for (const auto& d : digests) csum.Update(*hexTo32(d));
  if (auto r = closeFixedIndex(*wid, DigestHex(csum.Finish()), req.Size, static_cast<int64_t>(count)); !r) {
    res.err = r.error();
  }
  return res;
}

}  // namespace corvid::pbs
