// Reading one file's data out of a restic snapshot file without waiting for
// its blobs one restic run at a time: where the data lies is known before a
// byte is read (a listing's extents, an MFT record's runs), so the blobs
// under it are fetched in the order the reader will need them, a few runs
// at once, into the File's cache, and the reader copies them out from there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "diskimage/ntfs.h"
#include "resticfile/file.h"

namespace corvid::resticfile {

struct ReadAheadOptions {
  // restic runs at once; 0: the client's ParallelReads().
  size_t runs = 0;
  // Blobs fetched beyond the one being read; 0: half the File's cache, so
  // that nothing fetched ahead is evicted before it is read.
  size_t ahead = 0;
};

class ReadAhead {
 public:
  // pieces: the byte ranges of f (Off counted from base) that one reader
  // will read, in the order it reads them, and holes (Off < 0) that it
  // fills without reading. The first blobs are claimed before this returns
  // (a read of them waits for the read-ahead's run, never starts its own),
  // and fetching starts at once under ctx; the File's own context stops it
  // too.
  ReadAhead(const Context& ctx, std::shared_ptr<File> f, const std::vector<diskimage::Extent>& pieces, int64_t base,
            ReadAheadOptions opts = {});
  // Stops fetching (running restic runs are killed) and waits for the runs.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reader has passed this many bytes of the pieces (holes included):
  // blobs further on may be fetched.
  void Passed(int64_t bytes);
  // The first fetch that failed (the reader will need that blob), if any.
  std::optional<Error> Failed() const;
  // Blobs planned, in order (a blob under two pieces in a row counts once).
  size_t Planned() const { return plan_.size(); }

 private:
  struct Step {
    const std::string* id;  // the blob (owned by the File's spans)
    int64_t from = 0;       // bytes of the pieces passed before it is needed
  };
  struct Claimed {
    const std::string* id;
    std::shared_ptr<File::Pending> pending;
  };
  void run();
  // Claims the steps up to the window's end; mu_ held.
  void claimLocked();
  // Ends every claimed fetch that no run has started; mu_ held.
  void dropQueuedLocked();

  std::shared_ptr<File> f_;
  std::vector<Step> plan_;
  size_t ahead_ = 1;
  CancellableContext fetching_;
  CancelRegistration file_stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Claimed> queue_;  // claimed, not started yet
  size_t claimed_ = 0;         // steps before this are claimed
  size_t reached_ = 0;         // the step the reader is at
  bool stop_ = false;
  std::optional<Error> failed_;
  std::vector<std::thread> runs_;
};

// Reads one file's data with read: read gets the writer to write it to and
// reads the File through its cache (directly or through a view of it), in
// the order of pieces. The blobs under pieces are fetched ahead meanwhile;
// the first fetch that fails ends the read (at its next write) and is its
// error. No restic run is left when this returns.
Result<void> ReadWithAhead(const Context& ctx, std::shared_ptr<File> f, const std::vector<diskimage::Extent>& pieces,
                           int64_t base, Writer& out, const std::function<Result<void>(Writer&)>& read,
                           ReadAheadOptions opts = {});

}  // namespace corvid::resticfile
