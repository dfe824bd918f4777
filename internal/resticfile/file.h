// The one file of a restic snapshot of a volume image, read in place: image
// browsing reads its NTFS structures through positioned reads that fetch one
// blob at a time ("restic cat blob"), and a whole copy of the file (a VHD
// restore) runs one "restic dump".
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "diskimage/readerat.h"
#include "restic/client.h"

namespace corvid::resticfile {

// Blobs a File keeps: restic's blobs average 1 MiB, so the NTFS reader's
// nearby reads mostly hit.
inline constexpr size_t kCacheBlobs = 64;

// The plain length of every data blob of a repository, by id.
using BlobLengths = std::unordered_map<std::string, int64_t>;

// One content blob of the file and the bytes it holds, [start, end).
struct BlobSpan {
  std::string id;
  int64_t start = 0;
  int64_t end = 0;
};

// What the cache has done (for tests and benchmarks).
struct CacheStats {
  int64_t fetches = 0;    // blobs fetched from restic (one run each)
  int64_t hits = 0;       // blobs served without a run of their own (cached, or already being fetched)
  int64_t evictions = 0;  // blobs dropped to make room
};

class ReadAhead;

class File : public diskimage::ReaderAt {
 public:
  struct Opened;
  // Finds the snapshot's file and the length of each of its blobs. ctx is
  // kept: every later blob fetch runs under it, so cancelling it fails
  // every later read. The client is shared with the caller and must not
  // change while the file is in use.
  //
  // The snapshot's tree and the repository's index files are read side by
  // side. lengths, when valid, is a reading of the index files that the
  // caller started earlier (it needs no snapshot) and is used instead.
  static Result<Opened> Open(const Context& ctx, std::shared_ptr<const restic::Client> client, restic::Repo repo,
                             const std::string& snapshot_id, size_t cache_blobs = kCacheBlobs,
                             std::shared_future<Result<BlobLengths>> lengths = {});

  // The file's size as the snapshot's tree records it.
  int64_t Size() const { return size_; }
  // Its path inside the snapshot.
  const std::string& Path() const { return path_; }
  const std::vector<BlobSpan>& Spans() const { return spans_; }

  // Up to n bytes at off; fewer only at the end of the file (0 at or past
  // it, or for a negative offset). Every byte inside the size comes from
  // its blob: a byte no blob holds, or a blob whose length differs from the
  // index, fails the read. Safe from several threads at once; restic never
  // runs under the cache's lock, and a blob that another read (or a
  // ReadAhead) is fetching is waited for, not fetched a second time.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

  // The whole file to w with one "restic dump" (no blob-by-blob fetches);
  // fails unless exactly Size() bytes arrived.
  Result<void> WriteTo(const Context& ctx, Writer& w) const;

  CacheStats Stats() const;

 private:
  File() = default;
  friend class ReadAhead;
  using Bytes = std::shared_ptr<const std::string>;
  // One blob fetch under way; readers of the same blob wait for it.
  struct Pending {
    bool done = false;
    Bytes data;
    std::optional<Error> err;
  };

  // The span holding offset off, or nullopt.
  std::optional<size_t> findSpan(int64_t off) const;
  Result<Bytes> blob(const std::string& id);
  // The read-ahead's way in: registers a fetch of the blob as under way
  // (readers of it wait from now on), or gives null when the blob is
  // cached or already being fetched. Every claim ends with fetch or settle.
  std::shared_ptr<Pending> claim(const std::string& id);
  // Runs restic under ctx for a blob registered in pending_ and settles it.
  Result<Bytes> fetch(const Context& ctx, const std::string& id, const std::shared_ptr<Pending>& p);
  // Ends a registered fetch with its outcome: cached when it has bytes,
  // and every reader waiting for it woken.
  Result<Bytes> settle(const std::string& id, const std::shared_ptr<Pending>& p, Result<std::string> data);

  Context ctx_ = Context::Background();
  std::shared_ptr<const restic::Client> c_;
  restic::Repo repo_;
  std::string snapshot_;
  std::string path_;
  int64_t size_ = 0;
  std::vector<BlobSpan> spans_;
  size_t limit_ = kCacheBlobs;

  mutable std::mutex mu_;  // guards cache_, order_, pending_ and stats_
  std::condition_variable fetched_;  // a Pending of pending_ is done
  std::unordered_map<std::string, Bytes> cache_;
  std::deque<std::string> order_;  // cached ids, oldest first
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  CacheStats stats_;
};

struct File::Opened {
  std::shared_ptr<File> file;
  std::string name;  // the file's name in the snapshot
};

}  // namespace corvid::resticfile
