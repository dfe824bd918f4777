// A TCP relay on loopback that stands in for a slow or hanging network path
// between a client and a server: it forwards each accepted connection to a
// target port, paces each direction to a byte rate, and can freeze (stop
// moving bytes either way while keeping the connections open), as a peer
// that hangs does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace corvid::testkit {

struct ThrottledRelayOptions {
  int target_port = 0;      // on 127.0.0.1
  uint64_t up_rate = 0;     // bytes per second towards the target; 0: unpaced
  uint64_t down_rate = 0;   // bytes per second back to the client; 0: unpaced
};

class ThrottledRelay {
 public:
  static Result<std::unique_ptr<ThrottledRelay>> Start(ThrottledRelayOptions opts);
  // Closes every relayed connection and waits for the relay's threads.
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  int port() const { return port_; }
  // Stops or resumes moving bytes on every connection, both ways. While
  // frozen the relay reads nothing, so the senders' queues fill and stay full.
  void Freeze(bool on) { frozen_ = on; }
  // Bytes forwarded so far towards the target.
  uint64_t BytesUp() const { return up_bytes_.load(); }

 private:
  ThrottledRelay() = default;
  void acceptLoop();
  void pump(int from, int to, uint64_t rate, std::atomic<uint64_t>* counter);

  ThrottledRelayOptions opts_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> up_bytes_{0};
  std::atomic<uint64_t> down_bytes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace corvid::testkit
