// HTTP/2 over a connection that was already switched by an HTTP/1.1
// upgrade (prior knowledge, no negotiation), with nghttp2.
//
// One reader thread feeds what arrives into the session; one writer thread
// sends what the session has to send, so a slow peer never blocks the
// callers. Requests run as parallel streams from any thread. A session that
// received nothing for a while is sent a PING; it is given up only when
// nothing moved either way for longer (no byte arrived and none of its own
// left the socket): on a slow uplink the answer to the PING waits behind the
// session's own queued bytes. A stream on which nothing moved for a long
// time is abandoned. Once
// the connection fails or is closed every request in flight ends with that
// error, and so does every later one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "net/net.h"

struct nghttp2_session;

namespace corvid::pbs {

inline const Error ErrSessionClosed = Error("PBS-Sitzung geschlossen");
inline const Error ErrResponseTooLarge = Error("PBS: Antwort zu groß");

struct H2Options {
  Clock::duration ping_interval = std::chrono::seconds(30);
  Clock::duration ping_timeout = std::chrono::seconds(15);
  Clock::duration stream_idle_timeout = std::chrono::minutes(10);
  // Receive windows of the connection and of each stream.
  int32_t window = 32 << 20;
};

struct H2Request {
  std::string method;
  std::string path;  // with query
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as body followed by body_tail (a large payload behind a small
  // header need not be copied); both must stay valid until Do returns.
  std::string_view body;
  std::string_view body_tail;
  size_t max_response = 1 << 20;
};

struct H2Response {
  int status = 0;
  std::string body;
};

class H2Session {
 public:
  // Starts the session on conn; early holds bytes the peer sent right after
  // the upgrade answer, which are read before anything else.
  static std::unique_ptr<H2Session> Start(std::unique_ptr<net::Conn> conn, std::string early, H2Options opts);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // One request; any status is a response. Ends with ctx's error when ctx
  // is cancelled (the stream is reset, the session goes on).
  Result<H2Response> Do(const Context& ctx, const H2Request& req);
  // Do, with the response body collected in reuse (emptied first), so that
  // a caller fetching many large bodies keeps one buffer's memory.
  Result<H2Response> Do(const Context& ctx, const H2Request& req, std::string reuse);

  // Fails everything in flight with ErrSessionClosed and closes the
  // connection; later calls do nothing.
  void Close();
  bool alive() const;

  struct Stream;

 private:
  explicit H2Session(std::unique_ptr<net::Conn> conn, H2Options opts);
  void readLoop(std::string early);
  void writeLoop();
  void failLocked(const Error& err);
  void wakeWriterLocked();
  // Fails the session when nothing moved either way for the PING interval
  // plus its timeout.
  bool checkLivenessLocked(Clock::time_point now);
  // Notes bytes of the session that the peer acknowledged since the last look.
  void noteSentLocked(Clock::time_point now);

  // nghttp2 callbacks (called with mu_ held).
  friend struct H2Callbacks;

  H2Options opts_;
  std::unique_ptr<net::Conn> conn_;
  nghttp2_session* s_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable writer_cv_;
  bool wake_writer_ = false;
  std::optional<Error> dead_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  Clock::time_point last_recv_;
  Clock::time_point last_moved_;  // a byte arrived or one of ours left
  uint64_t acked_ = 0;            // the connection's count at the last look
  bool ping_out_ = false;
  Clock::time_point ping_sent_;
  std::string out_;  // writer's send buffer

  std::mutex join_mu_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace corvid::pbs
