// The one file of a restic snapshot of a volume image, read in place: image
// browsing reads its NTFS structures through positioned reads that fetch one
// blob at a time ("restic cat blob"), and a whole copy of the file (a VHD
// restore) runs one "restic dump".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// One content blob of the file and the bytes it holds, [start, end).
struct BlobSpan {
  std::string id;
  int64_t start = 0;
  int64_t end = 0;
};

// What the cache has done (for tests and benchmarks).
struct CacheStats {
  int64_t fetches = 0;    // blobs fetched from restic (one run each)
  int64_t hits = 0;       // blobs served from the cache
  int64_t evictions = 0;  // blobs dropped to make room
};

class File : public diskimage::ReaderAt {
 public:
  struct Opened;
  // Finds the snapshot's file and the length of each of its blobs. ctx is
  // kept: every later blob fetch runs under it, so cancelling it fails
  // every later read. The client is shared with the caller and must not
  // change while the file is in use.
  static Result<Opened> Open(const Context& ctx, std::shared_ptr<const restic::Client> client, restic::Repo repo,
                             const std::string& snapshot_id, size_t cache_blobs = kCacheBlobs);

  // The file's size as the snapshot's tree records it.
  int64_t Size() const { return size_; }
  // Its path inside the snapshot.
  const std::string& Path() const { return path_; }
  const std::vector<BlobSpan>& Spans() const { return spans_; }

  // Up to n bytes at off; fewer only at the end of the file (0 at or past
  // it, or for a negative offset). Every byte inside the size comes from
  // its blob: a byte no blob holds, or a blob whose length differs from the
  // index, fails the read. Safe from several threads at once; restic never
  // runs under the cache's lock.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

  // The whole file to w with one "restic dump" (no blob-by-blob fetches);
  // fails unless exactly Size() bytes arrived.
  Result<void> WriteTo(const Context& ctx, Writer& w) const;

  CacheStats Stats() const;

 private:
  File() = default;
  // The span holding offset off, or nullopt.
  std::optional<size_t> findSpan(int64_t off) const;
  Result<std::shared_ptr<const std::string>> blob(const std::string& id);

  Context ctx_ = Context::Background();
  std::shared_ptr<const restic::Client> c_;
  restic::Repo repo_;
  std::string snapshot_;
  std::string path_;
  int64_t size_ = 0;
  std::vector<BlobSpan> spans_;
  size_t limit_ = kCacheBlobs;

  mutable std::mutex mu_;  // guards cache_, order_ and stats_
  std::unordered_map<std::string, std::shared_ptr<const std::string>> cache_;
  std::deque<std::string> order_;  // cached ids, oldest first
  CacheStats stats_;
};

struct File::Opened {
  std::shared_ptr<File> file;
  std::string name;  // the file's name in the snapshot
};

}  // namespace corvid::resticfile
