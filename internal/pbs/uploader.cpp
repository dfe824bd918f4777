/*
 * Moves chunk buffers from a producer through a bounded queue to worker threads and back. Push
 * feeds the queue, work takes jobs off it, uploads them and passes each buffer to the recycle
 * function, which can return it to a BufferShelf for the next Take. The first error is kept under
 * mu_, while the atomic failed_ lets workers skip uploads without locking. Finish ends the pool,
 * and no Push may follow it, as no worker is left to take the job.
 */
#include "pbs/uploader.h"

#include <sys/mman.h>

#include <cstdint>

#include "pbs/client.h"

namespace corvid::pbs {

void AdviseHugePages(char* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Rounds the start up and the end down to 2 MiB. A 4 MiB buffer at address 3 MiB gives first = 4
  // MiB and last = 6 MiB, so one huge page is requested.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  // Only a request: without huge pages the memory works all the same.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::unique_ptr<char[]> BufferShelf::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  returned_.wait(lock, [this] { return out_ < limit_; });
  // The slot is claimed under the lock, so the allocation below can run unlocked without letting
  // another Take exceed the limit.
  ++out_;
  if (!free_.empty()) {
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  ++allocated_;
  lock.unlock();
  auto b = std::make_unique_for_overwrite<char[]>(capacity_);
  AdviseHugePages(b.get(), capacity_);
  return b;
}

void BufferShelf::Give(std::unique_ptr<char[]> b) {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ > 0) --out_;
  if (b) free_.push_back(std::move(b));
  returned_.notify_one();
}

UploadPool::UploadPool(Client& client, const Context& ctx, int workers, UploadFn upload, RecycleFn recycle,
                       PrepareFn prepare)
    : client_(client),
      ctx_(ctx),
      upload_(std::move(upload)),
      recycle_(std::move(recycle)),
      prepare_(std::move(prepare)),
      capacity_(static_cast<size_t>(std::max(workers, 1))) {
  for (size_t i = 0; i < capacity_; ++i) workers_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
  // Locking mu_ keeps the wake-up from falling between the watcher's check of the context and its
  // sleep, where it would be lost.
  cancel_reg_ = ctx_.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    watch_cv_.notify_all();
  });
}

UploadPool::~UploadPool() { (void)Finish(); }

void UploadPool::Push(Job job) {
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [this] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(job));
  not_empty_.notify_one();
}

void UploadPool::Fail(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!first_err_) first_err_ = err;
  failed_.store(true);
}

void UploadPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      not_empty_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
    }
    // After a failure jobs are still taken and their buffers recycled; otherwise a producer
    // waiting in Push or for a buffer would hang.
    if (!failed_.load()) {
      Result<bool> send = prepare_ ? prepare_(job) : Result<bool>(true);
      if (!send) {
        Fail(send.error());
      } else if (*send) {
        auto r = upload_(job.digest, std::string_view(job.buf.get(), job.n));
        if (r) {
          uploaded_.fetch_add(static_cast<int64_t>(job.n));
        } else {
          Fail(r.error());
        }
      }
    }
    if (recycle_) recycle_(std::move(job.buf));
  }
}

void UploadPool::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  watch_cv_.wait(lock, [this] { return done_ || ctx_.Done(); });
  if (done_) return;
  // Cancelled first: that is the upload's failure, and the session is
  // closed so that every request in flight ends now.
  if (!first_err_) first_err_ = ctx_.Err().value_or(ErrCancelled);
  // Set here directly, because Fail would lock mu_ a second time.
  failed_.store(true);
  lock.unlock();
  (void)client_.Close();
}

std::optional<Error> UploadPool::Finish() {
  if (!finished_) {
    // The destructor calls Finish again, and a thread can be joined only once.
    finished_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      not_empty_.notify_all();
    }
    // Workers return only once the queue is empty. The watcher outlives them, so a cancel during
    // this wait still closes the session.
    for (auto& t : workers_) t.join();
    cancel_reg_.Release();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      watch_cv_.notify_all();
    }
    watcher_.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  return first_err_;
}

}  // namespace corvid::pbs
