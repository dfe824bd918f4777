// The agent's local page against slow, many and hostile clients: the real
// program on a throwaway home, driven on loopback through raw sockets so
// that each client can misbehave exactly as it likes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"
#include "testing/text_sink.h"

extern char** environ;

namespace corvid::agentcmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

int MillisUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  return left <= Clock::duration::zero() ? 0 : static_cast<int>(Millis(left)) + 1;
}

// --- raw clients ---

class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

Sock Dial(const std::string& ip, int port) {
  Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Addr(ip, port);
  if (!s.ok() || ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Sock();
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection; nullopt when
// the deadline comes first.
std::optional<std::string> ReadToClose(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return out;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
}

struct Reply {
  int status = 0;  // 0: no reply (or none in time)
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// One request on a connection of its own; the reply as read until the
// server closed the connection.
Reply Exchange(const std::string& ip, int port, const std::string& request, Clock::duration limit = 10s) {
  Sock s = Dial(ip, port);
  if (!s.ok() || !SendAll(s.fd(), request)) return {};
  return Parse(ReadToClose(s.fd(), Clock::now() + limit).value_or(""));
}

// Sends text one byte at a time with `gap` between bytes, pacing by
// waiting on the socket itself, and returns once the server closed the
// connection: how long after the first byte that happened, or nullopt when
// it was still open after `limit`.
std::optional<Clock::duration> TrickleUntilClosed(int fd, std::string_view text, Clock::duration gap,
                                                  Clock::duration limit,
                                                  const std::function<void(size_t)>& on_sent = {}) {
  const auto t0 = Clock::now();
  size_t sent = 0;
  auto next = t0;
  char buf[4096];
  for (;;) {
    if (Clock::now() >= next && sent < text.size()) {
      if (::send(fd, text.data() + sent, 1, MSG_NOSIGNAL) != 1) return Clock::now() - t0;
      ++sent;
      if (on_sent) on_sent(sent);
      next += gap;
    }
    if (Clock::now() - t0 > limit) return std::nullopt;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const auto wake = std::min(next, t0 + limit + 1ms);
    if (::poll(&p, 1, MillisUntil(wake)) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Clock::now() - t0;
      // A reply (a refusal) before the close: the close follows.
    }
  }
}

// True when the server has closed the connection (it reads as ended).
bool ClosedByServer(int fd, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Room for this many descriptors in this process (and the agent it starts).
void RaiseFdLimit(rlim_t want) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= want) return;
  l.rlim_cur = std::min(want, l.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// --- the agent ---

class PageClients : public ::testing::Test {
 protected:
  // Starts the agent with its page on a free port of `host` ("" for every
  // interface); returns once the page is served.
  void Start(const std::string& host = "127.0.0.1", const std::vector<std::string>& extra = {}) {
    auto port = testkit::UnusedPort();
    ASSERT_TRUE(port);
    port_ = *port;
    std::vector<std::string> args = {"--home", dir_ / "home", "--listen", host + ":" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (v.rfind("KESTREL_HOME=", 0) != 0 && v.rfind("CORVID_", 0) != 0) env.emplace_back(v);
    }
    env.push_back("CORVID_INSTALL_ROOT=" + dir_ / "install");
    env.push_back("CORVID_PUBLIC_IP_URLS=http://127.0.0.1:9/");
    env.push_back("CORVID_ROUTE_PROBE=127.0.0.1");
    auto p = sys::Process::Start(
        Context::Background(),
        sys::Command{.path = std::string(CORVID_BINARY_DIR) + "/cmd/corvid-agent/corvid-agent",
                     .args = std::move(args),
                     .env = std::move(env),
                     .stderr_writer = &err_});
    ASSERT_TRUE(p) << p.error().message();
    agent_ = std::move(*p);
    ASSERT_TRUE(err_.WaitFor("Web-UI", 30s)) << err_.text();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  Reply Send(const std::string& request, Clock::duration limit = 10s) const {
    return Exchange("127.0.0.1", port_, request, limit);
  }
  std::string Username() const {
    const Reply r = Send("GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    const Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("username", "?") : "no status: " + r.head;
  }
  // A field of the agent's /proc status in KiB.
  long StatusKiB(const std::string& field) const {
    const std::string s = sys::ReadFile("/proc/" + std::to_string(agent_->pid()) + "/status").value_or("");
    const size_t at = s.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + field.size() + 2);
  }
  // SIGTERM; the exit status and how long the agent took to end.
  std::pair<sys::ExitStatus, Clock::duration> Terminate() {
    const auto t0 = Clock::now();
    ::kill(agent_->pid(), SIGTERM);
    // An agent that does not end is killed, so the test fails rather than hangs.
    Timer guard = AfterFunc(20s, [pid = agent_->pid()] { ::kill(pid, SIGKILL); });
    auto st = agent_->Wait();
    guard.Stop();
    return {st.value_or(sys::ExitStatus{.signaled = true, .code = 0, .signal = 0}), Clock::now() - t0};
  }
  void TearDown() override {
    if (agent_ && !terminated_) {
      terminated_ = true;
      EXPECT_TRUE(Terminate().first.ok()) << err_.text();
    }
  }

  testkit::TempDir dir_{"page-clients-"};
  testkit::TextSink err_;  // the agent's standard error
  std::unique_ptr<sys::Process> agent_;
  bool terminated_ = false;
  int port_ = 0;
};

// A head sent one byte every 2 seconds is cut off 5 seconds after its first
// byte; and while one arrives, SIGTERM still ends the agent within 5 seconds.
TEST_F(PageClients, ASlowHeadIsCutOffAndHoldsNoShutdownUp) {
  Start();
  const std::string head = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\nUser-Agent: slow-client\r\n\r\n";
  {
    Sock c = Dial("127.0.0.1", port_);
    ASSERT_TRUE(c.ok());
    const auto closed = TrickleUntilClosed(c.fd(), head, 2s, 12s);
    EXPECT_TRUE(closed) << "a head still arriving after 12 s was kept open";
    if (closed) {
      EXPECT_GE(*closed, 4500ms) << Millis(*closed);
      EXPECT_LT(*closed, 7s) << Millis(*closed);
    }
  }
  EXPECT_EQ(Send("GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n").status, 200);

  Sock slow = Dial("127.0.0.1", port_);
  ASSERT_TRUE(slow.ok());
  std::promise<void> under_way;
  std::thread client([&] {
    TrickleUntilClosed(slow.fd(), head, 2s, 30s, [&](size_t sent) {
      if (sent == 2) under_way.set_value();
    });
  });
  const bool started = under_way.get_future().wait_for(10s) == std::future_status::ready;
  auto [status, took] = Terminate();
  terminated_ = true;
  client.join();  // the agent's end closed its connection
  ASSERT_TRUE(started);
  EXPECT_TRUE(status.ok()) << status.String() << err_.text();
  EXPECT_LT(took, 5s) << Millis(took);
}

// 256 connections whose heads never end leave the page free: a fresh
// request is answered within a second, and each of them is closed.
TEST_F(PageClients, ManySlowConnectionsDoNotDelayAFreshRequest) {
  RaiseFdLimit(1024);
  Start();
  const auto opened = Clock::now();
  std::vector<Sock> slow;
  for (int i = 0; i < 256; ++i) {
    Sock s = Dial("127.0.0.1", port_);
    ASSERT_TRUE(s.ok()) << i;
    ASSERT_TRUE(SendAll(s.fd(), "GET / HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: "));
    slow.push_back(std::move(s));
  }
  const auto t0 = Clock::now();
  const Reply fresh = Send("GET / HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  const auto took = Clock::now() - t0;
  EXPECT_EQ(fresh.status, 200);
  EXPECT_THAT(fresh.body, HasSubstr("<html"));
  EXPECT_LT(took, 1s) << Millis(took);

  int open = 0;
  for (const Sock& s : slow) open += ClosedByServer(s.fd(), opened + 10s) ? 0 : 1;
  EXPECT_EQ(open, 0) << "connections still open 10 s after their heads began";
}

// Endless header lines are refused once the head passes its limit, and the
// agent's memory stays flat.
TEST_F(PageClients, AHeaderFloodIsRefusedAndMemoryStaysFlat) {
  Start();
  const long rss_before = StatusKiB("VmRSS");
  ASSERT_GT(rss_before, 0);
  Sock c = Dial("127.0.0.1", port_);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK), 0);
  std::string out = "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n";
  const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
  constexpr size_t kFloodCap = 64u << 20;
  size_t sent = 0;
  size_t at = 0;  // into out
  std::string reply;
  bool closed = false;
  const auto deadline = Clock::now() + 20s;
  while (!closed && Clock::now() < deadline) {
    pollfd p{c.fd(), static_cast<short>(POLLIN | (sent < kFloodCap ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, MillisUntil(deadline)) <= 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[8192];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
      continue;
    }
    if ((p.revents & POLLOUT) != 0) {
      if (at == out.size()) {
        out = line;
        at = 0;
      }
      const ssize_t n = ::send(c.fd(), out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        // Refused and closed: the reply may still be waiting to be read.
        if (auto rest = ReadToClose(c.fd(), Clock::now() + 5s)) reply += *rest;
        closed = true;
      }
    }
  }
  const long peak = StatusKiB("VmHWM");
  const Reply r = Parse(reply);
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  EXPECT_EQ(r.status, 431) << reply.substr(0, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_LT(sent, 16u << 20);
  EXPECT_LT(peak - rss_before, 16 * 1024) << "peak " << peak << " KiB, before " << rss_before << " KiB";
  if (!kSanitized) {
    EXPECT_LT(peak, 64 * 1024) << "peak " << peak << " KiB";
  }
  EXPECT_EQ(Send("GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n").status, 200);
}

// Heads whose framing two parsers could read differently are refused, as
// are heads past their limits; heads just within them are served.
TEST_F(PageClients, AmbiguousOrOversizedHeadsAreRefused) {
  Start();
  const std::string h = "Host: " + Host() + "\r\n";
  const std::string logout = "POST /api/logout HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
  const std::string status = "GET /api/status HTTP/1.1\r\n" + h;
  std::string lines63;
  for (int i = 0; i < 63; ++i) lines63 += "X-Line-" + std::to_string(i) + ": v\r\n";
  // A head of exactly 16 KiB, and one a byte longer.
  const std::string big_prefix = status + "X-Big: ";
  const std::string exact = big_prefix + std::string(16384 - big_prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 16384u);
  const std::string over = big_prefix + std::string(16384 - big_prefix.size() - 3, 'a') + "\r\n\r\n";

  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"two lengths that differ", logout + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400},
      {"the same length twice", logout + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a list of lengths", logout + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"a signed length", logout + "Content-Length: +2\r\n\r\n{}", 400},
      {"chunked", logout + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunked and a length", logout + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"identity and a length", logout + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a header line ending in a bare LF",
       "POST /api/logout HTTP/1.1\r\n" + h + "Content-Type: application/json\nContent-Length: 2\r\n\r\n{}", 400},
      {"the request line ending in a bare LF",
       "POST /api/logout HTTP/1.1\n" + h + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"the head ending in bare LFs", logout + "Content-Length: 2\n\n{}", 400},
      {"a bare CR", logout + "Content-Length: 2\rX: y\r\n\r\n{}", 400},
      {"a folded line", logout + "X-A: b\r\n c\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"blank before the colon", logout + "Content-Length : 2\r\n\r\n{}", 400},
      {"two hosts", "POST /api/logout HTTP/1.1\r\n" + h + h + "Content-Type: application/json\r\n"
                                                             "Content-Length: 2\r\n\r\n{}", 400},
      {"64 header lines", status + lines63 + "\r\n", 200},
      {"65 header lines", status + lines63 + "X-Line-63: v\r\n\r\n", 431},
      {"a head of 16 KiB", exact, 200},
      {"a head over 16 KiB", over, 431},
      {"a body over 64 KiB", logout + "Content-Length: 65537\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.status != 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      const Json j = Json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && !j.value("error", "").empty()) << r.body;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// A burst of 1,000 requests at once: every one is taken in and answered.
TEST_F(PageClients, ABurstOfAThousandRequestsIsAllAnswered) {
  constexpr int kClients = 1000;
  RaiseFdLimit(kClients + 512);
  Start();
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  const sockaddr_in addr = Addr("127.0.0.1", port_);
  struct Client {
    Sock sock;
    bool sent = false;
    bool done = false;
    std::string reply;
    Clock::time_point start;
    Clock::duration connect{};  // until the connection was open
  };
  std::vector<Client> clients(kClients);
  for (Client& c : clients) {
    c.sock = Sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c.sock.ok());
    c.start = Clock::now();
    const int rc = ::connect(c.sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  const auto deadline = Clock::now() + 30s;
  int left = kClients;
  std::vector<pollfd> fds(kClients);
  while (left > 0 && Clock::now() < deadline) {
    for (int i = 0; i < kClients; ++i) {
      const Client& c = clients[static_cast<size_t>(i)];
      fds[static_cast<size_t>(i)] = pollfd{c.done ? -1 : c.sock.fd(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0};
    }
    if (::poll(fds.data(), fds.size(), MillisUntil(deadline)) <= 0) break;
    for (int i = 0; i < kClients; ++i) {
      Client& c = clients[static_cast<size_t>(i)];
      const short ev = fds[static_cast<size_t>(i)].revents;
      if (c.done || ev == 0) continue;
      if (!c.sent) {
        // The request is small enough for any send buffer.
        c.sent = true;
        c.connect = Clock::now() - c.start;
        if (::send(c.sock.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          c.done = true;
          --left;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.sock.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        c.reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.done = true;
        --left;
      }
    }
  }
  int answered = 0;
  Clock::duration slowest{};
  for (const Client& c : clients) {
    if (Parse(c.reply).status == 200) ++answered;
    slowest = std::max(slowest, c.connect);
  }
  EXPECT_EQ(answered, kClients);
  // A connection the listen queue had no room for waits for its SYN to be
  // sent again, a second later at the earliest.
  EXPECT_LT(slowest, 1s) << "slowest connect: " << Millis(slowest) << " ms";
}

// POST /api/logout needs no body and no content type; the page's other
// checks still hold for such a request.
TEST_F(PageClients, ABareLogoutIsTakenFromThisMachineOnly) {
  auto closed = testkit::ClosedPort::Bind();
  ASSERT_TRUE(closed);
  Start("", {"--trellis-user", "kunde", "--trellis-url", "http://127.0.0.1:" + std::to_string(closed->port())});
  ASSERT_EQ(Username(), "kunde");
  const std::string bare = "POST /api/logout HTTP/1.1\r\nHost: " + Host() + "\r\n";

  const Reply foreign = Send(bare + "Origin: http://evil.example\r\n\r\n");
  EXPECT_EQ(foreign.status, 403) << foreign.head;
  const Reply typed = Send(bare + "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(typed.status, 415) << typed.head;
  EXPECT_EQ(Username(), "kunde");
  if (const std::string lan = testkit::NonLoopbackIPv4(); !lan.empty()) {
    const std::string lan_host = lan + ":" + std::to_string(port_);
    const Reply remote = Exchange(lan, port_, "POST /api/logout HTTP/1.1\r\nHost: " + lan_host + "\r\n\r\n");
    EXPECT_EQ(remote.status, 403) << remote.head;
    EXPECT_EQ(Username(), "kunde");
  }

  const Reply out = Send(bare + "\r\n");
  EXPECT_EQ(out.status, 200) << out.head << out.body;
  EXPECT_EQ(out.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Username(), "");
  EXPECT_EQ(Send(bare + "Content-Length: 0\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace corvid::agentcmd
