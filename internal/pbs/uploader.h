// Parallel chunk uploads of one archive: a queue as long as there are
// uploader tasks, the tasks themselves, a first-error latch, and a cancel
// watcher that closes the session as soon as the upload's context ends, so
// that requests in flight fail at once. Image and directory uploads share it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvid::pbs {

class Client;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages: a chunk buffer of several MiB then costs a few page faults instead
// of thousands the first time it is filled.
void AdviseHugePages(char* p, size_t n);

// Chunk buffers handed from the producer to the uploaders and back, so that
// their memory is reused instead of allocated and faulted in per chunk. A
// buffer is never initialised: only the bytes a chunk writes become
// resident. At most limit buffers exist at a time: Take waits for one to
// come back when all are out, which bounds the memory of an upload however
// many streams it has.
class BufferShelf {
 public:
  BufferShelf(size_t capacity, size_t limit) : capacity_(capacity), limit_(std::max<size_t>(limit, 1)) {}
  size_t capacity() const { return capacity_; }
  size_t limit() const { return limit_; }
  // A buffer of capacity bytes; a recycled one holds what it held.
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> b);
  // Buffers made so far (never more than limit).
  size_t allocated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return allocated_;
  }

 private:
  size_t capacity_;
  size_t limit_;
  mutable std::mutex mu_;
  size_t allocated_ = 0;
  std::condition_variable returned_;
  size_t out_ = 0;  // buffers taken and not given back
  std::vector<std::unique_ptr<char[]>> free_;
};

class UploadPool {
 public:
  struct Job {
    std::string digest;  // hex (or left to the prepare step)
    std::unique_ptr<char[]> buf;  // owned by the job until recycled
    size_t n = 0;        // valid bytes of buf
    size_t seq = 0;      // the caller's number for the job
  };
  using UploadFn = std::function<Result<void>(const std::string& digest, std::string_view data)>;
  // Gets every job's buffer back once the job is done or dropped.
  using RecycleFn = std::function<void(std::unique_ptr<char[]> buf)>;
  // Runs in the uploader task before the upload, for work that should run
  // in parallel too (naming the chunk by its digest); false: no upload is
  // needed. An error counts as a failed upload.
  using PrepareFn = std::function<Result<bool>(Job& job)>;

  UploadPool(Client& client, const Context& ctx, int workers, UploadFn upload, RecycleFn recycle = {},
             PrepareFn prepare = {});
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // Queues a job, waiting while the queue is full. After a failure the job
  // is dropped by the uploaders without a request.
  void Push(Job job);
  // Records a failure (only the first is kept) and stops further uploads.
  void Fail(const Error& err);
  bool failed() const { return failed_.load(); }
  // Bytes of chunk data uploaded so far.
  int64_t uploaded() const { return uploaded_.load(); }
  // Closes the queue, waits for the uploaders and stops the watcher; the
  // first failure, if any.
  std::optional<Error> Finish();

 private:
  void work();
  void watch();

  Client& client_;
  Context ctx_;
  UploadFn upload_;
  RecycleFn recycle_;
  PrepareFn prepare_;
  size_t capacity_;

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable watch_cv_;
  std::deque<Job> queue_;
  bool closed_ = false;
  bool done_ = false;
  std::optional<Error> first_err_;
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> uploaded_{0};

  CancelRegistration cancel_reg_;
  std::vector<std::thread> workers_;
  std::thread watcher_;
  bool finished_ = false;
};

}  // namespace corvid::pbs
