#include "webui/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/loopback_dial.h"

namespace corvid::webui {
namespace {

using namespace std::chrono_literals;

int Dial(int port) { return testkit::DialLoopback(port); }

// What the server sends until it closes the connection; "(open)" when it
// is still open after `limit`.
std::string ReadToClose(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "(open)";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the server has closed the connection by now (no waiting).
bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A gate whose hand-off answers every admitted request itself.
struct Fixture {
  std::unique_ptr<Gate> gate;
  std::atomic<int> handed{0};
  int port = 0;

  explicit Fixture(GateOptions o) {
    o.refusal = [](int status, const std::string& reason) {
      return "HTTP/1.1 " + std::to_string(status) + " No\r\nConnection: close\r\n\r\n" + reason;
    };
    o.hand_off = [this](int fd, const sockaddr*, socklen_t) {
      ++handed;
      const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, ok.data(), ok.size());
      ::close(fd);
      gate->Released();
      return true;
    };
    auto g = Gate::Listen("127.0.0.1", 0, std::move(o));
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    if (!g) return;
    gate = std::move(*g);
    port = gate->Bound().second;
    gate->Start();
  }
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPartial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";

// n connections that have each sent `bytes`; fewer when one failed.
std::vector<int> Connections(int port, int n, const std::string& bytes) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    const int fd = Dial(port);
    if (fd < 0) break;
    out.push_back(fd);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
  }
  return out;
}

// Full of requests that never end, the gate pushes out the one nearest its
// limit for a new connection, which is served.
TEST(Gate, AFullGatePushesOutTheOldestForANewConnection) {
  Fixture f(GateOptions{.max_waiting = 4});
  ASSERT_TRUE(f.gate);
  const std::vector<int> slow = Connections(f.port, 4, kPartial);
  ASSERT_EQ(slow.size(), 4u);
  const int fresh = Dial(f.port);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(::write(fresh, kRequest.data(), kRequest.size()), static_cast<ssize_t>(kRequest.size()));
  EXPECT_EQ(ReadToClose(fresh, 10s), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(f.handed, 1);
  // One of them made room, closed before the new one was taken; the others
  // wait on.
  int closed = 0;
  for (int fd : slow) closed += ClosedNow(fd) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  for (int fd : slow) ::close(fd);
  ::close(fresh);
}

// Full of requests that never end, the gate still serves whole requests
// as they come: each is looked at when it is taken and goes on at once.
TEST(Gate, WholeRequestsAreServedWhileTheGateIsFull) {
  Fixture f(GateOptions{.max_waiting = 2});
  ASSERT_TRUE(f.gate);
  const std::vector<int> slow = Connections(f.port, 2, kPartial);
  ASSERT_EQ(slow.size(), 2u);
  const std::vector<int> fresh = Connections(f.port, 3, kRequest);
  ASSERT_EQ(fresh.size(), 3u);
  for (int fd : fresh) {
    EXPECT_EQ(ReadToClose(fd, 10s), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    ::close(fd);
  }
  EXPECT_EQ(f.handed, 3);
  for (int fd : slow) ::close(fd);
}

// Silent connections queued ahead of a fresh request, far more than the
// gate holds, are pushed out as fast as they are taken: the fresh request
// waits for none of them to reach an age.
TEST(Gate, SilentConnectionsQueuedAheadDoNotHoldUpAFreshRequest) {
  Fixture f(GateOptions{.request_limit = 2s, .max_waiting = 4});
  ASSERT_TRUE(f.gate);
  const std::vector<int> silent = Connections(f.port, 200, "");
  ASSERT_EQ(silent.size(), 200u);
  const auto t0 = Clock::now();
  const int fresh = Dial(f.port);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(::write(fresh, kRequest.data(), kRequest.size()), static_cast<ssize_t>(kRequest.size()));
  EXPECT_EQ(ReadToClose(fresh, 30s), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  const auto took = Clock::now() - t0;
  // Without waiting it takes milliseconds; the bound leaves room for a
  // loaded machine and is far below the seconds that waiting for each
  // silent connection to age would take.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::close(fresh);
  // Once their second of silence is over they come to the gate, and are
  // pushed out for each other or closed at their limit.
  int closed = 0;
  for (int fd : silent) {
    closed += testkit::WaitPeerClosed(fd, 30s) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, 200);
}

// Connections opened a moment before their requests are sent, far more
// than the gate holds, are not pushed out for each other: every request
// is served, each waiting for its turn.
TEST(Gate, ConnectionsOpenedBeforeTheirRequestsAreAllServed) {
  Fixture f(GateOptions{.max_waiting = 2, .max_active = 1});
  ASSERT_TRUE(f.gate);
  const std::vector<int> opened = Connections(f.port, 50, "");
  ASSERT_EQ(opened.size(), 50u);
  // A request on a connection opened after them is served first: by then
  // the gate has dealt with every connection queued ahead of it.
  const std::vector<int> later = Connections(f.port, 1, kRequest);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(ReadToClose(later[0], 30s), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  ::close(later[0]);
  for (int fd : opened) {
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
  }
  int served = 0;
  for (int fd : opened) {
    served += ReadToClose(fd, 30s) == "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(served, 50);
  EXPECT_EQ(f.handed, 51);
}

// A request is handed on only whole: its body too must have arrived.
TEST(Gate, HandsOnOnlyWholeRequests) {
  Fixture f(GateOptions{.request_limit = 500ms});
  ASSERT_TRUE(f.gate);
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  const int fd = Dial(f.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, (head + "ab").data(), head.size() + 2), static_cast<ssize_t>(head.size() + 2));
  // Cut off at the limit with a refusal, never handed on.
  EXPECT_THAT(ReadToClose(fd, 10s), ::testing::StartsWith("HTTP/1.1 408 "));
  EXPECT_EQ(f.handed, 0);
  ::close(fd);
}

}  // namespace
}  // namespace corvid::webui
