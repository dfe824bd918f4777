// Parallel chunk uploads of one archive: a queue as long as there are
// uploader tasks, the tasks themselves, a first-error latch, and a cancel
// watcher that closes the session as soon as the upload's context ends, so
// that requests in flight fail at once. Image and directory uploads share it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// Chunk buffers handed from the producer to the uploaders and back, so that
// their memory is reused instead of allocated and faulted in per chunk.
class BufferShelf {
 public:
  explicit BufferShelf(size_t capacity) : capacity_(capacity) {}
  // A buffer with room for capacity bytes; a recycled one keeps the size
  // and bytes it came back with (the caller sets what it needs).
  std::string Take();
  void Give(std::string&& b);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::vector<std::string> free_;
};

class UploadPool {
 public:
  struct Job {
    std::string digest;  // hex (or left to the prepare step)
    std::string buf;     // owned by the job until recycled
    size_t n = 0;        // valid bytes of buf
    size_t seq = 0;      // the caller's number for the job
  };
  using UploadFn = std::function<Result<void>(const std::string& digest, std::string_view data)>;
  // Gets every job's buffer back once the job is done or dropped.
  using RecycleFn = std::function<void(std::string&& buf)>;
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
