// The page's listening socket and the watch over each new connection until
// its whole request has arrived. One thread looks at every waiting
// connection's bytes without taking them (they stay in the kernel's
// buffer); a connection is handed on, untouched, only once its head passed
// CheckHead and its body is complete, and is closed when that does not
// happen within the request limit. So no slow, endless or ambiguous
// request ever reaches the HTTP library or costs more than a descriptor.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "webui/head.h"

namespace corvid::webui {

struct GateOptions {
  HeadLimits limits{};
  // From a connection's first byte (or its opening, while it sends
  // nothing) to its whole request.
  Clock::duration request_limit = std::chrono::seconds(5);
  // Connections whose request is still arriving or that wait for room.
  // When they are this many, a new one pushes out the one nearest its
  // limit (the one silent for longest) whose request is not whole:
  // accepting never pauses for them, so a fresh request never waits behind
  // the kernel's queue of silent connections. A whole request is never
  // pushed out; it waits for its turn. Connections are taken only once
  // their first bytes arrived or after a second of silence, so the one
  // pushed out has had that second to begin.
  size_t max_waiting = 512;
  // Connections handed on and not yet Released.
  size_t max_active = 64;
  // Each connection's kernel buffer: a whole request must fit, since
  // nothing is read before it is complete.
  int receive_buffer = 256 << 10;
  // The complete reply (status line to body) to a refused request.
  std::function<std::string(int status, const std::string& reason)> refusal{};
  // Takes over a connection whose request has arrived (non-blocking,
  // close-on-exec, nothing read); false when it could not, the socket
  // being closed either way.
  std::function<bool(int fd, const sockaddr* peer, socklen_t peer_len)> hand_off{};
  // Called once, from the gate's thread, when it stops for any reason
  // other than Stop.
  std::function<void(const Error&)> on_failure{};
};

class Gate {
 public:
  // Binds host:port (host "" for every interface, port 0 for any free
  // one) and listens; Start begins the watch.
  static Result<std::unique_ptr<Gate>> Listen(const std::string& host, int port, GateOptions opts);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The bound address: numeric host and port.
  std::pair<std::string, int> Bound() const;
  void Start();
  // A connection handed on has ended, which makes room for the next.
  void Released();
  // Stops listening and closes every connection not handed on; returns
  // once the gate's thread has ended.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    uint32_t serial = 0;  // tells a reused descriptor number from the connection it belonged to
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    Clock::time_point deadline{};
    bool sent_any = false;
    bool draining = false;  // refused: its reply is out, what follows is dropped
    size_t need = 0;        // head and body, once the head is known
    size_t drained = 0;
  };

  Gate(int listen_fd, int epoll_fd, int wake_fd, GateOptions opts);
  void run();
  int nextTimeoutMs() const;
  void acceptWaiting();
  void watch(int fd, const sockaddr_storage& peer, socklen_t len);
  void onEvent(uint64_t key, uint32_t events);
  void examine(Conn& c, uint32_t events);
  void drain(Conn& c);
  void refuse(Conn& c, int status, const std::string& reason);
  void ready(Conn& c);
  void handOn();
  void setDeadline(Conn& c, Clock::time_point t);
  void close(int fd);
  bool evictNearest();
  void pauseListening(std::optional<Clock::time_point> retry);
  void resumeListening();
  size_t held() const { return waiting_.size() + ready_.size(); }

  const int listen_fd_;
  const int epoll_fd_;
  const int wake_fd_;
  GateOptions opts_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> active_{0};

  // The gate's thread only.
  std::unordered_map<int, Conn> waiting_;
  std::set<std::pair<Clock::time_point, int>> deadlines_;
  std::deque<Conn> ready_;
  bool paused_ = false;
  std::optional<Clock::time_point> resume_at_;
  std::vector<char> scratch_;
  uint32_t next_serial_ = 0;
};

}  // namespace corvid::webui
