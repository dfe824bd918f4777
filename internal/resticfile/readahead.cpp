/*
 * Turns the byte ranges a reader will go through into an ordered plan of blobs, and worker threads
 * fetch those blobs into the File's cache ahead of the reader. The constructor builds plan_,
 * claims the first steps and starts the threads; run() takes claims off queue_, and each
 * successful write through PassingWriter calls Passed(), which moves the window on. plan_ and
 * ahead_ are fixed before the threads start and are read without a lock, while mu_ guards the
 * queue, the counters and the stop and error state.
 */
#include "resticfile/readahead.h"

#include <algorithm>

namespace corvid::resticfile {

namespace {

// Passes the bytes on and tells the read-ahead how far the reader got;
// once a fetch has failed, the next write fails with its error.
class PassingWriter : public Writer {
 public:
  PassingWriter(ReadAhead& ra, Writer& out) : ra_(ra), out_(out) {}
  Result<void> Write(std::string_view d) override {
    if (auto e = ra_.Failed()) return Unexpected(*e);
    CORVID_TRY(out_.Write(d));
    passed_ += static_cast<int64_t>(d.size());
    ra_.Passed(passed_);
    return {};
  }

 private:
  ReadAhead& ra_;
  Writer& out_;
  int64_t passed_ = 0;
};

}  // namespace

ReadAhead::ReadAhead(const Context& ctx, std::shared_ptr<File> f, const std::vector<diskimage::Extent>& pieces,
                     int64_t base, ReadAheadOptions opts)
    : f_(std::move(f)), fetching_(WithCancel(ctx)) {
  const std::vector<BlobSpan>& spans = f_->Spans();
  const BlobSpan* last = nullptr;
  int64_t passed = 0;
  for (const auto& p : pieces) {
    if (p.Len <= 0) continue;
    // The limits are tested by subtraction, so that for a base of zero or more neither sum
    // overflows. A piece that fails the test, or a hole, plans nothing but still counts towards
    // passed.
    if (p.Off >= 0 && p.Off <= INT64_MAX - base && base + p.Off <= INT64_MAX - p.Len) {
      const int64_t a = base + p.Off, b = a + p.Len;
      // Finds the first span that ends after a, which needs spans sorted by end: with a = 100 and
      // ends 100 and 250, it is the second.
      auto it = std::upper_bound(spans.begin(), spans.end(), a,
                                 [](int64_t v, const BlobSpan& s) { return v < s.end; });
      for (; it != spans.end() && it->start < b; ++it) {
        if (it->end <= it->start || &*it == last) continue;
        // With passed = 4096 and a = 100, a span starting at 300 is needed after 4296 bytes, and
        // one starting at or before 100 after 4096.
        plan_.push_back({&it->id, passed + std::max<int64_t>(0, it->start - a)});
        last = &*it;
      }
    }
    passed = p.Len > INT64_MAX - passed ? INT64_MAX : passed + p.Len;
  }

  // At least 1, so that the window holds the step the reader is at even when half the limit rounds
  // down to 0.
  ahead_ = std::max<size_t>(1, opts.ahead > 0 ? opts.ahead : f_->limit_ / 2);
  size_t n = opts.runs > 0 ? opts.runs : static_cast<size_t>(f_->c_->ParallelReads());
  n = std::min(n, plan_.size());
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    claimLocked();
  }
  file_stop_ = f_->ctx_.OnCancel([stop = fetching_.cancel] { stop(); });
  runs_.reserve(n);
  for (size_t i = 0; i < n; ++i) runs_.emplace_back([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    dropQueuedLocked();
  }
  cv_.notify_all();
  fetching_.cancel();
  for (auto& t : runs_) t.join();
  file_stop_.Release();
}

void ReadAhead::claimLocked() {
  // With reached_ = 2 and ahead_ = 4, steps 0 to 5 end up claimed. A step for which claim()
  // returns nothing counts as claimed but is not queued.
  while (claimed_ < plan_.size() && claimed_ < reached_ + ahead_) {
    const std::string* id = plan_[claimed_++].id;
    if (auto p = f_->claim(*id)) queue_.push_back({id, std::move(p)});
  }
}

void ReadAhead::dropQueuedLocked() {
  for (auto& c : queue_) (void)f_->settle(*c.id, c.pending, Unexpected(ErrCancelled));
  queue_.clear();
}

void ReadAhead::run() {
  for (;;) {
    Claimed c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // An empty queue with the whole plan claimed can get no more work, so the thread ends
      // instead of waiting for the destructor.
      cv_.wait(lock, [&] { return stop_ || !queue_.empty() || claimed_ >= plan_.size(); });
      if (stop_ || queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    auto got = f_->fetch(fetching_.ctx, *c.id, c.pending);
    if (got) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Fetches that the destructor stopped are no failure of the reader.
      if (!stop_ && !failed_) failed_ = got.error();
      stop_ = true;
      // Readers waiting for blobs that no run will fetch now are woken.
      dropQueuedLocked();
    }
    cv_.notify_all();
    fetching_.cancel();
    return;
  }
}

void ReadAhead::Passed(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t before = reached_;
    while (reached_ + 1 < plan_.size() && plan_[reached_ + 1].from <= bytes) ++reached_;
    if (reached_ == before || stop_) return;
    claimLocked();
  }
  cv_.notify_all();
}

std::optional<Error> ReadAhead::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

Result<void> ReadWithAhead(const Context& ctx, std::shared_ptr<File> f, const std::vector<diskimage::Extent>& pieces,
                           int64_t base, Writer& out, const std::function<Result<void>(Writer&)>& read,
                           ReadAheadOptions opts) {
  // Declared before passing, which refers to it, and destroyed on return, when its destructor
  // joins the threads.
  ReadAhead ahead(ctx, std::move(f), pieces, base, opts);
  PassingWriter passing(ahead, out);
  Result<void> r = read(passing);
  // A read that failed because a blob could not be fetched (or was never
  // fetched after another failed) reports the fetch's own error.
  if (!r) {
    if (auto e = ahead.Failed()) return Unexpected(*e);
  }
  return r;
}

}  // namespace corvid::resticfile
