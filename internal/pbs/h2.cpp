/*
 * Multiplexes HTTP requests over one connection by sharing a single nghttp2 session between the
 * callers and two threads. Do queues a request, enters its Stream in streams_ and sleeps on that
 * stream's condition variable. writeLoop turns queued frames into bytes, and readLoop hands
 * received bytes to nghttp2, whose callbacks fill the Stream and wake its waiter. An nghttp2
 * session is not thread-safe, so once the threads run it is used under mu_, while blocking reads
 * and writes on the connection happen without it. The first failure is kept in dead_, which stops
 * both loops and ends the streams in flight.
 */
#include "pbs/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace corvid::pbs {

// State of one request, shared by the waiting Do, the callbacks and streams_, and guarded by the
// session's mu_. The outcome is settled once: whoever sets done first also decides err, and later
// events leave both alone.
struct H2Session::Stream {
  // Points at the caller's request, which may be gone once Do has returned. Callbacks must check
  // abandoned before following it.
  const H2Request* req = nullptr;
  // Counts through body and body_tail as one run: with a 12-byte body, offset 12 is the first byte
  // of body_tail.
  size_t body_off = 0;
  bool body_sent = false;
  bool abandoned = false;
  // Set when nghttp2 has dropped the stream, after which there is nothing left to reset.
  bool closed = false;
  // Stays 0 until a :status header arrives, which is how an answer without one is noticed.
  int status = 0;
  std::string body;
  bool done = false;
  std::optional<Error> err;
  Clock::time_point last_progress;
  // The waiter of this stream alone: woken when it ends, fails or is
  // cancelled, not for every frame of every stream.
  std::condition_variable cv;
};

namespace {
constexpr size_t kReadBuffer = 64 * 1024;
// Tested before each frame is added, so a batch can run over this by up to one frame.
constexpr size_t kWriteBatch = 1 << 20;
constexpr int32_t kMaxDataFrame = 256 * 1024;
}  // namespace

// These run inside nghttp2_session_mem_recv and nghttp2_session_mem_send, whose callers hold mu_.
// They must not lock it again, since std::mutex is not recursive.
struct H2Callbacks {
  // The raw pointer stays valid because streams_ keeps a reference until onClose. It is null for
  // frames of the connection itself (stream 0) and for streams nghttp2 no longer knows.
  static H2Session::Stream* stream(nghttp2_session* s, int32_t id) {
    return static_cast<H2Session::Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = stream(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int code = 0;
      // Builds the number digit by digit: "200" gives 2, 20, 200. An interim 1xx status is
      // overwritten by the final one that follows.
      for (size_t i = 0; i < valuelen && i < 3; ++i) code = code * 10 + (value[i] - '0');
      st->status = code;
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* st = stream(s, id);
    // Late data for a finished stream is dropped before req is touched. nghttp2 still credits the
    // bytes to the flow-control windows, so dropping them does not stall other streams.
    if (st == nullptr || st->abandoned || st->done) return 0;
    st->last_progress = Clock::now();
    // A body of exactly max_response bytes passes; the chunk that would exceed it is not stored at
    // all.
    if (st->body.size() + len > st->req->max_response) {
      st->err = Errorf("%w (mehr als %d Bytes)", ErrResponseTooLarge, st->req->max_response);
      st->done = true;
      st->abandoned = true;
      st->cv.notify_all();
      // This merely queues the reset. The writer sends it after feed wakes it.
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self->ping_out_ = false;
      return 0;
    }
    // END_STREAM can come on HEADERS, for an answer without a body or with trailers, as well as on
    // DATA. The waiter is released here without waiting for the stream to close, which can take
    // longer while the request body is still being sent.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      auto* st = stream(s, frame->hd.stream_id);
      if (st != nullptr && !st->done) {
        st->done = true;
        if (st->status == 0) st->err = Error("PBS-Sitzung: Antwort ohne Status");
        st->cv.notify_all();
      }
    }
    return 0;
  }

  static int onClose(nghttp2_session* s, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto* st = stream(s, id);
    if (st != nullptr) {
      st->closed = true;
      // A stream that already has its outcome closes quietly. Otherwise it ended before a complete
      // answer, for example because the server reset it.
      if (!st->done) {
        st->done = true;
        st->err = Errorf("PBS-Sitzung: Stream ohne Antwort beendet (HTTP/2-Fehler %d: %s)", code,
                         nghttp2_http2_strerror(code));
        st->cv.notify_all();
      }
    }
    // This may drop the last reference to the Stream, so st must not be used after it.
    self->streams_.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Session::Stream*>(source->ptr);
    // Must come before any use of req, whose memory may be gone. The return value makes nghttp2
    // reset this one stream and keep the session.
    if (st->abandoned) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view head = st->req->body;
    const std::string_view tail = st->req->body_tail;
    const size_t total = head.size() + tail.size();
    size_t n = 0;
    // Fills the frame across the seam between the two parts. With a 12-byte body, a 1000-byte tail
    // and room for 16384, the first pass copies 12 and the second 1000, and the call returns 1012
    // with the end flag set.
    while (n < length && st->body_off < total) {
      const bool in_head = st->body_off < head.size();
      const std::string_view part = in_head ? head.substr(st->body_off) : tail.substr(st->body_off - head.size());
      const size_t k = std::min(length - n, part.size());
      std::memcpy(buf + n, part.data(), k);
      n += k;
      st->body_off += k;
    }
    st->last_progress = Clock::now();
    if (st->body_off == total) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->body_sent = true;
    }
    return static_cast<ssize_t>(n);
  }

  // Without this callback nghttp2 keeps DATA frames to 16 KiB even if the peer accepts larger
  // ones. The result must stay within both flow-control windows and the peer's frame limit:
  // windows of 65535 and a limit of 16384 give 16384.
  static ssize_t frameLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                             uint32_t max_frame, void*) {
    int64_t n = std::min<int64_t>({session_window, stream_window, static_cast<int64_t>(max_frame), kMaxDataFrame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }
};

H2Session::H2Session(std::unique_ptr<net::Conn> conn, H2Options opts) : opts_(opts), conn_(std::move(conn)) {}

std::unique_ptr<H2Session> H2Session::Start(std::unique_ptr<net::Conn> conn, std::string early, H2Options opts) {
  std::unique_ptr<H2Session> self(new H2Session(std::move(conn), opts));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::onClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, H2Callbacks::frameLength);
  nghttp2_session_client_new(&self->s_, cbs, self.get());
  nghttp2_session_callbacks_del(cbs);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts.window)},
  };
  nghttp2_submit_settings(self->s_, NGHTTP2_FLAG_NONE, settings, 2);
  // The SETTINGS entry covers the streams alone. The connection's own window has to be raised
  // separately, or the default of 65535 bytes would throttle all streams together.
  nghttp2_session_set_local_window_size(self->s_, NGHTTP2_FLAG_NONE, 0, opts.window);
  self->last_recv_ = Clock::now();
  self->last_moved_ = self->last_recv_;
  self->wake_writer_ = true;
  H2Session* raw = self.get();
  // The threads start last because everything above touches the session without mu_. They may hold
  // a raw pointer since the destructor joins them.
  self->reader_ = std::thread([raw, e = std::move(early)]() mutable { raw->readLoop(std::move(e)); });
  self->writer_ = std::thread([raw] { raw->writeLoop(); });
  return self;
}

H2Session::~H2Session() {
  // Both loops use s_, so they must be joined before it is deleted.
  Close();
  nghttp2_session_del(s_);
}

bool H2Session::alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !dead_.has_value();
}

// Keeps the first error and ignores later ones, so the read or write that fails because the
// connection was closed here does not hide the cause. Closing the connection is also what gets the
// loops out of blocking calls, which the joins in Close rely on.
void H2Session::failLocked(const Error& err) {
  if (dead_) return;
  dead_ = err;
  for (auto& [id, st] : streams_) {
    if (!st->done) {
      st->done = true;
      st->err = err;
    }
    st->abandoned = true;
    st->cv.notify_all();
  }
  (void)conn_->Close();
  writer_cv_.notify_all();
}

void H2Session::noteSentLocked(Clock::time_point now) {
  if (auto acked = conn_->BytesAcked(); acked && *acked != acked_) {
    acked_ = *acked;
    last_moved_ = now;
  }
}

bool H2Session::checkLivenessLocked(Clock::time_point now) {
  if (dead_) return false;
  noteSentLocked(now);
  // With the defaults the session fails after 30 + 15 = 45 s without movement.
  if (now - last_moved_ < opts_.ping_interval + opts_.ping_timeout) return true;
  failLocked(Errorf("PBS-Sitzung: Server antwortet nicht (keine PING-Antwort nach %d s)",
                    std::chrono::duration_cast<std::chrono::seconds>(opts_.ping_timeout).count()));
  return false;
}

void H2Session::wakeWriterLocked() {
  // The flag records a wake-up that comes while the writer is busy in Write and not waiting; a
  // bare notify would be lost.
  wake_writer_ = true;
  writer_cv_.notify_one();
}

void H2Session::Close() {
  {
    // mu_ is released before the joins, because both loops need it to see dead_ and leave.
    // join_mu_ keeps two concurrent calls from joining the same thread.
    std::lock_guard<std::mutex> lock(mu_);
    failLocked(ErrSessionClosed);
  }
  std::lock_guard<std::mutex> join(join_mu_);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void H2Session::readLoop(std::string early) {
  auto feed = [this](const char* data, size_t n) {
    last_recv_ = Clock::now();
    last_moved_ = last_recv_;
    ping_out_ = false;  // anything arriving shows the peer is alive
    // Runs the receive callbacks before it returns, so feed must be called with mu_ held.
    const ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) {
      failLocked(Errorf("PBS-Sitzung: HTTP/2-Protokollfehler: %s", nghttp2_strerror(static_cast<int>(rv))));
      return false;
    }
    // Received frames can leave nghttp2 with something to send, such as acknowledgements or body
    // data that a window update has let through. Only the writer sends, so it has to look again.
    wakeWriterLocked();
    return true;
  };
  if (!early.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_ || !feed(early.data(), early.size())) return;
  }
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    auto r = conn_->Read(buf.data(), buf.size());
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return;
    if (!r) {
      failLocked(Errorf("PBS-Sitzung: Verbindung abgebrochen: %w", r.error()));
      return;
    }
    if (*r == 0) {
      failLocked(Error("PBS-Sitzung: Server hat die Verbindung geschlossen"));
      return;
    }
    if (!feed(buf.data(), *r)) return;
  }
}

void H2Session::writeLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (dead_) return;
    const auto now = Clock::now();
    if (!checkLivenessLocked(now)) return;
    if (!ping_out_ && now - last_recv_ >= opts_.ping_interval) {
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      ping_out_ = true;
      ping_sent_ = now;
    }
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) {
        failLocked(Errorf("PBS-Sitzung: HTTP/2-Fehler: %s", nghttp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) break;
      // The pointer from nghttp2 is valid just until the next send call, so each piece is copied
      // before asking for more.
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out_.empty()) {
      std::string batch;
      batch.swap(out_);
      // Writing without mu_ lets callers and the reader go on while the socket is blocked.
      // Swapping the batch back afterwards keeps its memory for the next round.
      lock.unlock();
      auto w = conn_->Write(batch);
      lock.lock();
      out_.swap(batch);
      if (!w) {
        failLocked(Errorf("PBS-Sitzung: Senden fehlgeschlagen: %w", w.error()));
        return;
      }
      // Without the kernel's count, a finished write is the best sign that
      // bytes leave.
      if (!conn_->BytesAcked()) last_moved_ = Clock::now();
      // More frames may have been queued during the write, so the session is asked again before
      // sleeping.
      continue;
    }
    // nghttp2 wants neither direction once the session is over, for example after a GOAWAY with no
    // streams left.
    if (nghttp2_session_want_read(s_) == 0 && nghttp2_session_want_write(s_) == 0) {
      failLocked(Error("PBS-Sitzung: vom Server beendet (GOAWAY)"));
      return;
    }
    const auto give_up = last_moved_ + opts_.ping_interval + opts_.ping_timeout;
    // Once a PING is out, the time to send one has already passed; waiting for it would return at
    // once and spin. So the writer then sleeps until the give-up time. From a standstill at 0 s it
    // wakes at 30 s to send the PING, and if those bytes leave, it gives up at about 75 s.
    const auto next = ping_out_ ? give_up : std::min(last_recv_ + opts_.ping_interval, give_up);
    writer_cv_.wait_until(lock, next, [this] { return wake_writer_ || dead_.has_value(); });
    wake_writer_ = false;
  }
}

Result<H2Response> H2Session::Do(const Context& ctx, const H2Request& req) { return Do(ctx, req, std::string()); }

Result<H2Response> H2Session::Do(const Context& ctx, const H2Request& req, std::string reuse) {
  auto st = std::make_shared<Stream>();
  st->req = &req;
  st->body = std::move(reuse);
  // Clearing keeps the string's capacity, which is the point of passing a buffer in.
  st->body.clear();
  const size_t body_size = req.body.size() + req.body_tail.size();
  st->body_sent = body_size == 0;
  st->last_progress = Clock::now();

  // HTTP/2 requires the names starting with a colon to come before ordinary headers.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", req.method}, {":scheme", "https"}, {":authority", req.authority}, {":path", req.path}};
  for (const auto& h : req.headers) fields.push_back(h);
  if (body_size > 0) fields.emplace_back("content-length", std::to_string(body_size));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // nva points into the strings of fields, so fields must not grow from here on. nghttp2 copies
  // names and values at submission, so neither has to outlive this call.
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = H2Callbacks::readBody;

  // Registered before the lock is taken: the callback takes the lock, and
  // it runs at once when ctx is already done.
  CancelRegistration reg = ctx.OnCancel([this, st] {
    std::lock_guard<std::mutex> lock(mu_);
    st->cv.notify_all();
  });
  // Declared after reg and therefore released before reg is destroyed. The callback merely wakes
  // the waiter; the loop below reads ctx itself, under the same lock, so a cancel just before the
  // wait is not missed.
  std::unique_lock<std::mutex> lock(mu_);
  // Checked under the same lock that covers submission and registration, so failLocked cannot run
  // in between and overlook the new stream.
  if (dead_) return Unexpected(*dead_);
  const int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(),
                                            body_size == 0 ? nullptr : &provider, st.get());
  if (id < 0) return Unexpected(Errorf("PBS-Sitzung: Anfrage abgelehnt: %s", nghttp2_strerror(id)));
  streams_[id] = st;
  wakeWriterLocked();

  // Whatever ends the wait, the stream must not read the caller's body any
  // more once this returns.
  auto release = [&] {
    // A reset is needed if the answer is incomplete or the body is not fully sent. A server that
    // refuses an upload early gives done without body_sent, and the rest must not be sent. If
    // onData gave up the stream, its reset is already queued.
    if (!st->closed && !dead_ && (!st->body_sent || !st->done)) {
      if (!st->abandoned) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      wakeWriterLocked();
    }
    st->abandoned = true;
  };
  while (!st->done) {
    // A writer stuck on a peer that reads nothing cannot send the PING, so
    // the waiters watch for silence too.
    if (!checkLivenessLocked(Clock::now())) break;
    if (auto err = ctx.Err()) {
      release();
      return Unexpected(*err);
    }
    // last_progress moves when data arrives or body bytes are handed to nghttp2, so a long
    // transfer may exceed the timeout as long as it keeps moving.
    const auto idle_until = st->last_progress + opts_.stream_idle_timeout;
    if (Clock::now() >= idle_until) {
      release();
      return Unexpected(Errorf("PBS %s %s: keine Antwort seit %d s", req.method, req.path.substr(0, req.path.find('?')),
                               std::chrono::duration_cast<std::chrono::seconds>(opts_.stream_idle_timeout).count()));
    }
    // Waking at least once a second repeats the liveness check above even if nothing signals this
    // stream.
    st->cv.wait_until(lock, std::min(idle_until, Clock::now() + std::chrono::seconds(1)));
  }
  release();
  if (st->err) return Unexpected(*st->err);
  return H2Response{st->status, std::move(st->body)};
}

}  // namespace corvid::pbs
