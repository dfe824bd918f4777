// Network side of the test server: TLS, HTTP/1.1 (administration and the
// upgrade), HTTP/2 sessions on nghttp2's server API, scripted faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "testing/pbsserver/datastore.h"
#include "testing/pbsserver/pbsserver.h"

namespace corvid::testkit {

using pbsimpl::Answer;
using pbsimpl::Request;

namespace {

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Error";
  }
}

// A fixed set of threads taking jobs from one queue in order. Jobs run without the lock, so up to
// n of them overlap.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  // Jobs already queued still run: a thread leaves only when stop_ is set and the queue is empty.
  // The lock must be released before the joins, since the threads need it to finish.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // The wait ends with an empty queue only when stopping.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// All state of a running server. One thread accepts, each connection has a thread of its own, and
// HTTP/2 requests are handled in the pool. mu guards the faults, the log, the counters, open_fds
// and conns.
struct PbsServer::Impl {
  PbsServerOptions opts;
  std::unique_ptr<pbsimpl::Datastore> store;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // An eventfd written once at shutdown and never read, so it stays readable and wakes every
  // thread that polls it, however many there are.
  int stop_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> early_settings{true};
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<PbsFault> faults;
  std::vector<PbsRequestRecord> log;
  std::map<std::string, int> busy;  // requests in a handler, per path
  std::map<std::string, int> peak;
  // Accepted sockets not yet closed, kept so that the destructor can shut them down and free
  // threads blocked on them.
  std::set<int> open_fds;
  // Grows with each accepted connection; the threads are joined in ~Impl.
  std::vector<std::thread> conns;
  std::atomic<int> live_conns{0};
  std::unique_ptr<WorkerPool> pool;

  ~Impl();
  void acceptLoop();
  void serve(int fd);
  std::optional<PbsFault> matchFault(const std::string& path, const std::string& query);
  void record(PbsRequestRecord r) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(r));
  }
  bool authorized(const std::string& header) const {
    return header == "PBSAPIToken=" + opts.auth_id + ":" + opts.secret;
  }
};

// The first fault whose path and query text match decides, in the order they were added. With skip
// = 1 and times = 2, the first matching request passes, the second and third are hit, and then the
// fault is removed.
std::optional<PbsFault> PbsServer::Impl::matchFault(const std::string& path, const std::string& query) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->path != path || query.find(it->query_contains) == std::string::npos) continue;
    // A skipped request ends the search, so a later fault for the same path does not see it.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Copied before the erase below destroys the element. A negative times is never counted down,
    // so that fault stays until ClearFaults.
    PbsFault f = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

namespace {

// Blocking TLS I/O of the HTTP/1.1 phase.
struct Http1 {
  SSL* ssl;
  // Bytes received but not yet consumed. A read may bring part of the body along with the head,
  // and readBody starts from what readHead left here.
  std::string buf;

  bool fill() {
    char tmp[16384];
    const int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // The returned head keeps the line end of its last header but not the blank line, so the header
  // loop in serve finds "\r\n" after each line.
  bool readHead(std::string* head) {
    for (;;) {
      const size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf.substr(0, end + 2);
        buf.erase(0, end + 4);
        return true;
      }
      // The size is tested before more is read, so a head that never ends is given up shortly
      // after 64 KiB.
      if (buf.size() > 64 * 1024 || !fill()) return false;
    }
  }
  bool readBody(size_t n, std::string* body) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    *body = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }
  // Partial writes are enabled on the context, so one SSL_write may take just part of the data. A
  // failure is dropped silently: the connection is closed after the answer anyway.
  void write(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      const int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // There is one request per connection: serve returns after the answer and the socket is closed,
  // as the Connection header announces.
  void answer(int status, std::string_view body, std::string_view type = "application/json") {
    write(Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", status,
                  reason(status), type, body.size()) +
          std::string(body));
  }
};

// One HTTP/2 session after the upgrade, driven by a poll loop.
struct H2Conn : std::enable_shared_from_this<H2Conn> {
  // Except for done, which done_mu guards, and the atomics, the members that change during the
  // session belong to the connection thread. Workers hand back answers through complete() and do
  // not touch nghttp2, whose sessions are not thread-safe. srv, ssl and fd are borrowed from
  // serve.
  PbsServer::Impl* srv = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  int wake_fd = -1;
  nghttp2_session* s = nullptr;
  std::string kind;
  // One of the two is set before the loop starts, since serve refuses the upgrade otherwise;
  // handle() depends on it.
  std::shared_ptr<pbsimpl::BackupSession> backup;
  std::shared_ptr<pbsimpl::ReaderSession> reader;

  struct Stream {
    Request req;
    bool too_big = false;
    // Lives here and not in submitDone because nghttp2 pulls the body piece by piece through
    // readAnswer, long after the answer was submitted. sent is how far that has come.
    Answer answer;
    size_t sent = 0;
  };
  std::map<int32_t, std::unique_ptr<Stream>> streams;

  std::mutex done_mu;
  std::vector<std::pair<int32_t, Answer>> done;
  std::atomic<bool> drop{false};
  std::atomic<bool> stall{false};
  Clock::duration stall_for{0};
  // Requests handed to the pool and not finished. The session may not be ended before this is back
  // to 0.
  std::atomic<int> inflight{0};
  // Bytes taken from nghttp2 but not fully written yet. nghttp2 counts them as sent, so they must
  // be kept until the socket takes them.
  std::string out;
  size_t out_off = 0;

  ~H2Conn() {
    if (s != nullptr) nghttp2_session_del(s);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Callable from any thread. The answer is queued before the wake-up is written, so the loop
  // finds it when it wakes.
  void complete(int32_t id, Answer a) {
    {
      std::lock_guard<std::mutex> lock(done_mu);
      done.emplace_back(id, std::move(a));
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  Answer handle(const Request& req) {
    if (backup) return srv->store->HandleBackup(*backup, req);
    return srv->store->HandleReader(*reader, req);
  }

  // Runs on the connection thread, inside nghttp2's receive callback, once a request is complete.
  // Scripted faults are settled here; the rest goes to the pool so that a slow request does not
  // hold up the other streams.
  void dispatch(int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& st = *it->second;
    // Moved out because the client may reset the stream, and onClose then erases it while a worker
    // still needs the request.
    Request req = std::move(st.req);
    PbsRequestRecord rec{kind, req.method, req.path, req.query, req.content_type, 0};
    if (st.too_big) {
      rec.status = 413;
      srv->record(rec);
      complete(id, Answer{413, "request body too large", "text/plain"});
      return;
    }
    std::optional<PbsFault> fault = srv->matchFault(req.path, req.query);
    if (fault && fault->kind == PbsFault::Kind::kDrop) {
      srv->record(rec);
      // Sets just a flag: the session cannot be torn down from within its own callback. loop()
      // sees it after the current read. The record keeps status 0, as no answer goes out.
      drop = true;
      return;
    }
    if (fault && fault->kind == PbsFault::Kind::kStall) {
      srv->record(rec);
      stall_for = fault->delay;
      stall = true;
      return;
    }
    if (fault && (fault->kind == PbsFault::Kind::kStatus || fault->kind == PbsFault::Kind::kBody)) {
      rec.status = fault->kind == PbsFault::Kind::kStatus ? fault->status : 200;
      srv->record(rec);
      complete(id, Answer{rec.status, fault->body, "application/octet-stream"});
      return;
    }
    // Of the fault kinds, only a delay gets this far, and it is served in the worker.
    const Clock::duration delay = fault ? fault->delay : Clock::duration{0};
    ++inflight;
    // Keeps the connection object alive for the job, even if the connection thread lets go of it
    // first.
    auto self = shared_from_this();
    srv->pool->Post([self, id, req = std::move(req), rec, delay]() mutable {
      {
        std::lock_guard<std::mutex> lock(self->srv->mu);
        int& b = ++self->srv->busy[req.path];
        int& p = self->srv->peak[req.path];
        p = std::max(p, b);
      }
      // The sleep comes after the request was counted as busy and occupies a pool thread. Delayed
      // requests therefore show up in PeakConcurrent, which makes overlap easy to provoke, up to
      // the number of workers.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      Answer a = self->handle(req);
      {
        std::lock_guard<std::mutex> lock(self->srv->mu);
        --self->srv->busy[req.path];
      }
      rec.status = a.status;
      rec.body_bytes = a.body.size();
      // Logged before the answer is queued, so a client that has received its answer finds the
      // request in Requests().
      self->srv->record(rec);
      self->complete(id, std::move(a));
      // Must come last among the uses of srv and the session: at 0 the connection thread goes on
      // to end the session.
      --self->inflight;
    });
  }

  static Stream* stream(nghttp2_session* s, int32_t id, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    (void)s;
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
  }

  static int onBegin(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    // Trailers also arrive as a HEADERS frame but in another category. Without this test they
    // would replace the stream and lose the body gathered so far.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams[f->hd.stream_id] = std::make_unique<Stream>();
    }
    return 0;
  }
  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* user) {
    Stream* st = stream(s, f->hd.stream_id, user);
    if (st == nullptr) return 0;
    const std::string n(reinterpret_cast<const char*>(name), nl);
    const std::string v(reinterpret_cast<const char*>(value), vl);
    if (n == ":method") {
      st->req.method = v;
    } else if (n == ":path") {
      // Without a question mark q is npos, and substr(0, npos) is the whole text, so the path is
      // complete and the query empty.
      const size_t q = v.find('?');
      st->req.path = v.substr(0, q);
      st->req.query = q == std::string::npos ? "" : v.substr(q + 1);
    } else if (n == "content-type") {
      st->req.content_type = v;
    } else if (n == "content-length") {
      // Only a hint to avoid regrowing the body. The cap keeps a huge announced length from
      // reserving more than onData would accept; text that is not a number gives 0.
      st->req.body.reserve(std::min<size_t>(std::strtoull(v.c_str(), nullptr, 10), 17u << 20));
    }
    return 0;
  }
  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Stream* st = stream(s, id, user);
    if (st == nullptr) return 0;
    // A body of exactly 17 MiB still fits. Beyond that the data is discarded but the stream is
    // read to its end, and dispatch then answers 413 instead of breaking the connection.
    if (st->req.body.size() + len > (17u << 20)) {
      st->too_big = true;
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    // A request without a body ends with its HEADERS frame, one with a body with its last DATA
    // frame.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->dispatch(f->hd.stream_id);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<H2Conn*>(user)->streams.erase(id);
    return 0;
  }
  // Called by nghttp2 whenever flow control and frame size allow more body. The EOF flag goes out
  // with the last piece, which saves an empty DATA frame at the end.
  static ssize_t readAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Conn*>(user);
    auto it = c->streams.find(id);
    // This error resets the one stream and leaves the session running.
    if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& st = *it->second;
    const size_t n = std::min(length, st.answer.body.size() - st.sent);
    std::memcpy(buf, st.answer.body.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.answer.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void init() {
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBegin);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    // The session copies the callbacks, so they can be deleted right away. this becomes the user
    // pointer that the static callbacks cast back.
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // The real server's windows and frame size.
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 32u << 20},
                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 4u << 20}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, iv, 3);
    // The initial window setting applies to streams only. The window of the whole connection
    // starts at 65535 bytes and needs its own update, or uploads would be held to that.
    nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 32 << 20);
  }

  // Everything the session has to send right now.
  std::string pending() {
    std::string o;
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned memory is valid only until the next call, hence the copy into o.
      const ssize_t n = nghttp2_session_mem_send(s, &data);
      if (n <= 0) break;
      o.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // Stops soon after 1 MiB so that large answers are not all copied at once. loop() asks again
      // when this part is written.
      if (o.size() > (1u << 20)) break;
    }
    return o;
  }

  // Hands finished answers to nghttp2 on the connection thread. The list is swapped out under the
  // lock, so workers are not blocked while the answers are submitted.
  void submitDone() {
    std::vector<std::pair<int32_t, Answer>> ready;
    {
      std::lock_guard<std::mutex> lock(done_mu);
      ready.swap(done);
    }
    for (auto& [id, a] : ready) {
      auto it = streams.find(id);
      // The client closed the stream while the handler ran; the answer has nowhere to go.
      if (it == streams.end()) continue;
      it->second->answer = std::move(a);
      const std::string status = std::to_string(it->second->answer.status);
      const std::string len = std::to_string(it->second->answer.body.size());
      const std::string& type = it->second->answer.content_type;
      // nghttp2 copies names and values when no flag says otherwise, so the local strings may go
      // out of scope.
      nghttp2_nv nva[] = {
          {(uint8_t*)":status", (uint8_t*)status.data(), 7, status.size(), NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)"content-type", (uint8_t*)type.data(), 12, type.size(), NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
      };
      nghttp2_data_provider prd{};
      prd.read_callback = readAnswer;
      // Without a data provider the HEADERS frame itself ends the stream, as an empty body needs.
      nghttp2_submit_response(s, id, nva, 3, it->second->answer.body.empty() ? nullptr : &prd);
    }
  }

  void loop() {
    // From here on the socket must not block, since this thread serves reading, writing and
    // finished answers. The socket timeouts set in serve lose their effect.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    for (;;) {
      if (srv->stopping || drop) return;
      if (stall) {
        // A dead peer: nothing read, nothing sent, until the server stops,
        // the limit passes or the client hangs up.
        const auto until = Clock::now() + stall_for;
        pollfd p[2] = {{srv->stop_fd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
        // poll returns 0 after 50 ms without an event, so the limit is checked about twenty times
        // a second. A hang-up or the stop signal makes it non-zero and ends the wait.
        while (!srv->stopping && (stall_for.count() == 0 || Clock::now() < until) && poll(p, 2, 50) == 0) {
        }
        return;
      }
      submitDone();
      bool closed = false;
      // Reads until TLS has nothing left, because poll on the socket cannot see bytes that OpenSSL
      // has already decrypted.
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (nghttp2_session_mem_recv(s, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) closed = true;
          // Leaves at once when a callback has just set a flag, so that nothing after the faulty
          // request is read.
          if (drop || stall || closed) break;
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed = true;
        ERR_clear_error();
        break;
      }
      if (closed || drop) return;
      if (stall) continue;
      // A second time, for answers that dispatch produced during the read above, such as a
      // scripted status.
      submitDone();
      for (;;) {
        // nghttp2 is asked for more only when the last part is fully written, so out does not
        // change while a write is waiting to be repeated.
        if (out_off == out.size()) {
          out = pending();
          out_off = 0;
          if (out.empty()) break;
        }
        const int n = SSL_write(ssl, out.data() + out_off, static_cast<int>(out.size() - out_off));
        if (n > 0) {
          out_off += static_cast<size_t>(n);
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return;
        break;
      }
      // nghttp2 wants neither to read nor to write once the session is over, for instance after a
      // GOAWAY. Unsent bytes and running handlers still hold the loop open.
      if (nghttp2_session_want_read(s) == 0 && nghttp2_session_want_write(s) == 0 && out_off == out.size() &&
          inflight == 0) {
        return;
      }
      // POLLOUT is requested only while bytes wait. A socket is writable nearly all the time, and
      // asking always would make the loop spin.
      pollfd p[3] = {{fd, static_cast<short>(POLLIN | (out_off < out.size() ? POLLOUT : 0)), 0},
                     {wake_fd, POLLIN, 0},
                     {srv->stop_fd, POLLIN, 0}};
      if (SSL_pending(ssl) == 0) poll(p, 3, 1000);
      uint64_t v = 0;
      (void)!::read(wake_fd, &v, sizeof v);
    }
  }
};

}  // namespace

void PbsServer::Impl::serve(int fd) {
  ++live_conns;
  // Cleans up on every way out of serve. It is declared before ssl_guard and so destroyed after
  // it, which frees the TLS object before its descriptor is closed. The descriptor leaves open_fds
  // before the close, because the number may be reused at once and ~Impl must not shut down a
  // stranger's socket.
  struct Done {
    Impl* self;
    int fd;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(self->mu);
        self->open_fds.erase(fd);
      }
      close(fd);
      --self->live_conns;
    }
  } done{this, fd};
  // Bounds the handshake and the HTTP/1.1 phase, so a client that stays silent holds its thread
  // for about 30 seconds per read or write.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_guard(ssl, SSL_free);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return;
  }
  Http1 h{ssl, {}};
  std::string head;
  if (!h.readHead(&head)) return;
  // Request line and headers.
  const size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, which gives two characters from 4, "/a". With a single space both searches meet and the
  // line is refused.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return h.answer(400, "bad request line", "text/plain");
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::map<std::string, std::string> headers;
  for (size_t pos = eol + 2; pos < head.size();) {
    const size_t e = head.find("\r\n", pos);
    const std::string hl = head.substr(pos, e - pos);
    pos = e + 2;
    const size_t colon = hl.find(':');
    if (colon == std::string::npos) return h.answer(400, "bad header", "text/plain");
    std::string v = hl.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    // Names are stored in lower case because HTTP ignores their case; lookups below must use lower
    // case. A repeated header keeps its last value.
    headers[lower(hl.substr(0, colon))] = v;
  }
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);

  // Comes before any routing, so a refused upgrade is also logged as "admin". A missing header
  // reads as an empty string and fails the same way.
  if (!authorized(headers["authorization"])) {
    std::this_thread::sleep_for(opts.auth_failure_delay);
    record({"admin", method, path, query, "", 401});
    return h.answer(401, "{\"data\":null,\"message\":\"authentication failed - invalid credentials\"}");
  }

  const bool is_backup = path == "/api2/json/backup";
  if (is_backup || path == "/api2/json/reader") {
    const std::string proto = is_backup ? "proxmox-backup-protocol-v1" : "proxmox-backup-reader-protocol-v1";
    PbsRequestRecord rec{"upgrade", method, path, query, "", 0};
    if (auto f = matchFault("upgrade", query)) {
      if (f->kind == PbsFault::Kind::kDrop) return record(rec);
      if (f->kind == PbsFault::Kind::kDelay) std::this_thread::sleep_for(f->delay);
      if (f->kind == PbsFault::Kind::kStatus) {
        rec.status = f->status;
        record(rec);
        return h.answer(f->status, f->body, "text/plain");
      }
    }
    // The Connection header can list several words in any case, so it is searched; the protocol
    // name must match exactly.
    if (method != "GET" || headers["upgrade"] != proto || lower(headers["connection"]).find("upgrade") == std::string::npos) {
      rec.status = 400;
      record(rec);
      return h.answer(400, "missing or wrong upgrade header", "text/plain");
    }
    auto conn = std::make_shared<H2Conn>();
    conn->srv = this;
    conn->ssl = ssl;
    conn->fd = fd;
    conn->kind = is_backup ? "backup" : "reader";
    Answer refusal;
    const auto params = pbsimpl::ParseQuery(query);
    if (is_backup) {
      conn->backup = store->OpenBackup(params, &refusal);
    } else {
      conn->reader = store->OpenReader(params, &refusal);
    }
    // The store refused to open a session and filled in refusal. The client still speaks HTTP/1.1
    // here, so it gets a plain answer.
    if (!conn->backup && !conn->reader) {
      rec.status = refusal.status;
      record(rec);
      return h.answer(refusal.status, refusal.body, "text/plain");
    }
    rec.status = 101;
    record(rec);
    conn->init();
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: " + proto + "\r\n\r\n";
    // pending() removes the frames from nghttp2, so they go out once: here in the same write as
    // the 101, or otherwise in the first round of loop().
    if (early_settings) answer += conn->pending();
    h.write(answer);
    conn->loop();
    // Handlers still running finish before the session is ended.
    while (conn->inflight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (conn->backup) store->EndBackup(*conn->backup);
    conn->streams.clear();
    return;
  }

  const std::string prefix = "/api2/json/admin/datastore/";
  std::string body;
  const size_t len = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
  if (len > (1u << 20) || !h.readBody(len, &body)) return h.answer(400, "bad body", "text/plain");
  // True when path does not begin with prefix; rfind with position 0 looks at the start alone.
  if (path.rfind(prefix, 0) != 0) {
    record({"admin", method, path, query, "", 404});
    return h.answer(404, "{\"data\":null}");
  }
  const std::string rest = path.substr(prefix.size());
  const size_t slash = rest.find('/');
  // For "store1/status" the slash is at 6, so the name is "store1" and the suffix "/status".
  // Passing the name through ParseQuery as a made-up parameter treats it like any query value.
  const std::string store_name = pbsimpl::ParseQuery("s=" + rest.substr(0, slash))["s"];
  const std::string suffix = slash == std::string::npos ? "" : rest.substr(slash);
  PbsRequestRecord rec{"admin", method, suffix, query, headers["content-type"], 0};
  if (store_name != store->name()) {
    rec.path = path;
    rec.status = 404;
    record(rec);
    return h.answer(404, "{\"data\":null,\"message\":\"datastore does not exist\"}");
  }
  if (auto f = matchFault(suffix, query)) {
    if (f->kind == PbsFault::Kind::kDrop) return record(rec);
    if (f->kind == PbsFault::Kind::kDelay) std::this_thread::sleep_for(f->delay);
    if (f->kind == PbsFault::Kind::kStatus || f->kind == PbsFault::Kind::kBody) {
      rec.status = f->kind == PbsFault::Kind::kStatus ? f->status : 200;
      record(rec);
      return h.answer(rec.status, f->body, "text/plain");
    }
  }
  // Runs on the connection's own thread, not in the pool, so administration requests do not appear
  // in PeakConcurrent.
  Answer a = store->HandleAdmin(Request{method, path, query, headers["content-type"], body}, suffix);
  rec.status = a.status;
  record(rec);
  h.answer(a.status, a.body, a.content_type);
}

void PbsServer::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // The flag is set before stop_fd is written, so a wake-up through stop_fd is certain to see it
    // here.
    if (stopping) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The socket is registered and its thread stored under one lock, so serve cannot remove the
    // entry before both are done.
    std::lock_guard<std::mutex> lock(mu);
    open_fds.insert(fd);
    conns.emplace_back([this, fd] { serve(fd); });
  }
}

// The order matters. The acceptor ends first, so conns no longer grows; then the sockets are shut
// down to wake blocked threads; then the threads are joined. The pool goes after them, because a
// connection waits for its running handlers. Also cleans up a server that Start gave up halfway,
// hence the tests for unset members.
PbsServer::Impl::~Impl() {
  stopping = true;
  if (stop_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  }
  if (acceptor.joinable()) acceptor.join();
  {
    // Released before the joins below, since each connection thread takes mu on its way out.
    std::lock_guard<std::mutex> lock(mu);
    for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns) t.join();
  pool.reset();
  if (listen_fd >= 0) close(listen_fd);
  if (stop_fd >= 0) close(stop_fd);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

Result<std::unique_ptr<PbsServer>> PbsServer::Start(PbsServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->early_settings = impl->opts.early_settings;
  impl->store = std::make_unique<pbsimpl::Datastore>(impl->opts.root, impl->opts.datastore);
  impl->pool = std::make_unique<WorkerPool>(impl->opts.workers);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl->ctx, impl->opts.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->ctx, impl->opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return Unexpected(Error("pbs test server: cannot load certificate or key"));
  }
  // Lets SSL_write return after part of the data and be repeated from another address, which suits
  // the non-blocking writes in loop().
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  impl->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at 0, so the system picks a free one and several servers can run side by
  // side. getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl->listen_fd, 64) != 0 ||
      getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return Unexpected(Error("pbs test server: cannot listen on loopback"));
  }
  impl->port = ntohs(addr.sin_port);
  impl->stop_fd = eventfd(0, EFD_CLOEXEC);
  // The thread keeps a plain pointer. Moving the unique_ptr into PbsServer does not move the Impl,
  // and ~Impl joins the thread before the object goes.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<PbsServer>(new PbsServer(std::move(impl)));
}

PbsServer::PbsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete a type that is only declared, as
// in the header.
PbsServer::~PbsServer() = default;

int PbsServer::port() const { return impl_->port; }
const PbsServerOptions& PbsServer::options() const { return impl_->opts; }

void PbsServer::SetEarlySettings(bool on) { impl_->early_settings = on; }

void PbsServer::AddFault(PbsFault f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void PbsServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<PbsRequestRecord> PbsServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void PbsServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
  // busy is left alone: requests still running will count it down when they finish, and clearing
  // it would take it below zero.
  impl_->peak.clear();
}

int PbsServer::PeakConcurrent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->peak.find(path);
  return it == impl_->peak.end() ? 0 : it->second;
}

Result<void> PbsServer::Verify(const std::string& type, const std::string& id, int64_t time, const std::string& ns) {
  return impl_->store->Verify(type, id, time, ns);
}

std::string PbsServer::SnapshotDir(const std::string& type, const std::string& id, int64_t time,
                                   const std::string& ns) const {
  return impl_->store->SnapshotDir(type, id, time, ns);
}

std::string PbsServer::ChunkPath(const std::string& digest_hex) const { return impl_->store->ChunkPath(digest_hex); }
size_t PbsServer::ChunkCount() const { return impl_->store->ChunkCount(); }
void PbsServer::Reset() { impl_->store->Reset(); }

bool PbsServer::WaitIdle(Clock::duration limit) const {
  const auto until = Clock::now() + limit;
  // The sessions are checked before the time, so a limit of zero still returns true when none is
  // open.
  while (impl_->store->ActiveSessions() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvid::testkit
