// The agent's local page against slow, many and hostile clients: the real
// program on a throwaway home, driven on loopback through raw sockets so
// that each client can misbehave exactly as it likes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/netns.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"
#include "testing/text_sink.h"
#include "webui/server.h"

extern char** environ;

namespace corvid::agentcmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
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


// The raw request of a sign-in with this JSON body.
std::string SignIn(const std::string& host, const std::string& body) {
  return "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests sent on connections of their own, whose replies are collected
// as they come.
class Outstanding {
 public:
  bool Send(const std::string& ip, int port, const std::string& request) {
    Sock s = Dial(ip, port);
    if (!s.ok() || !SendAll(s.fd(), request)) return false;
    socks_.push_back(std::move(s));
    raw_.emplace_back();
    done_.push_back(false);
    return true;
  }
  // Reads whatever arrived, and takes what reaches `server`, until
  // `enough` holds or the deadline passed; whether it holds.
  bool PumpUntil(const std::function<bool()>& enough, Clock::time_point deadline,
                 testkit::SilentListener* server = nullptr) {
    std::vector<pollfd> fds(socks_.size() + 1);
    while (!enough()) {
      for (size_t i = 0; i < socks_.size(); ++i) fds[i] = pollfd{done_[i] ? -1 : socks_[i].fd(), POLLIN, 0};
      fds.back() = pollfd{server != nullptr ? server->fd() : -1, POLLIN, 0};
      const int n = ::poll(fds.data(), fds.size(), MillisUntil(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return enough();
      if (fds.back().revents != 0) server->Hold();
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::recv(socks_[i].fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          raw_[i].append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          done_[i] = true;
        }
      }
    }
    return true;
  }
  size_t Done() const { return static_cast<size_t>(std::count(done_.begin(), done_.end(), true)); }
  size_t size() const { return socks_.size(); }
  // The replies of the requests answered so far.
  std::vector<Reply> Replies() const {
    std::vector<Reply> out;
    for (size_t i = 0; i < socks_.size(); ++i) {
      if (done_[i]) out.push_back(Parse(raw_[i]));
    }
    return out;
  }

 private:
  std::vector<Sock> socks_;
  std::vector<std::string> raw_;
  std::vector<bool> done_;
};

// Holds n connections to the page that never send a byte, and opens a new
// one whenever the agent closes one, from a thread of its own until Stop.
class SilentCrowd {
 public:
  SilentCrowd(int port, int n) : addr_(Addr("127.0.0.1", port)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    for (int i = 0; i < n; ++i) {
      Sock s = Dial("127.0.0.1", port);
      if (s.ok()) socks_.push_back(std::move(s));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SilentCrowd() { Stop(); }
  size_t held() const { return socks_.size(); }
  long reopened() const { return reopened_.load(); }
  // Waits until the agent has closed n of them (each opened again); false
  // when limit passes first.
  bool WaitReopened(long n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return reopened_.load() >= n; });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(stop_.fd(), &one, sizeof one);
    thread_.join();
    socks_.clear();
  }

 private:
  void run() {
    std::vector<pollfd> fds(socks_.size() + 1);
    for (;;) {
      for (size_t i = 0; i < socks_.size(); ++i) fds[i] = pollfd{socks_[i].fd(), POLLIN | POLLRDHUP, 0};
      fds.back() = pollfd{stop_.fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds.back().revents != 0) return;
      for (size_t i = 0; i < socks_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Closed by the agent (or refused): a new one in its place.
        char buf[512];
        const ssize_t got = ::recv(socks_[i].fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        socks_[i] = Sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        (void)::connect(socks_[i].fd(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
        {
          std::lock_guard lock(mu_);
          ++reopened_;
        }
        changed_.notify_all();
      }
    }
  }

  sockaddr_in addr_;
  Sock stop_;
  std::vector<Sock> socks_;
  std::atomic<long> reopened_{0};
  std::mutex mu_;
  std::condition_variable changed_;  // with mu_: reopened_ grew
  std::thread thread_;
};

// --- the agent ---

class PageClients : public ::testing::Test {
 protected:
  // Starts the agent with its page on a free port of `host` ("" for every
  // interface), with `nofile` as its limit of open descriptors (soft and
  // hard; 0: this process's); returns once the page is served.
  void Start(const std::string& host = "127.0.0.1", const std::vector<std::string>& extra = {}, rlim_t nofile = 0) {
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
    std::string program = std::string(CORVID_BINARY_DIR) + "/cmd/corvid-agent/corvid-agent";
    if (nofile != 0) {
      // prlimit sets the limit on itself and then becomes the agent.
      auto prlimit = sys::LookPath("prlimit");
      ASSERT_TRUE(prlimit) << "prlimit (util-linux) is needed to start the agent with a limit";
      const std::string n = std::to_string(nofile);
      args.insert(args.begin(), {"--nofile=" + n + ":" + n, "--", program});
      program = *prlimit;
    }
    auto p = sys::Process::Start(Context::Background(), sys::Command{.path = std::move(program),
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

// What a burst of clients got: each opens its connection at once, sends
// its request as soon as the connection is open and reads to the end.
struct BurstOutcome {
  int answered = 0;          // with status 200
  int unanswered = 0;        // closed or reset without a reply
  Clock::duration slowest{};  // connection opening
};

BurstOutcome Burst(int port, const std::string& request, int n, Clock::duration limit) {
  const sockaddr_in addr = Addr("127.0.0.1", port);
  struct Client {
    Sock sock;
    bool sent = false;
    bool done = false;
    std::string reply;
    Clock::time_point start;
    Clock::duration connect{};  // until the connection was open
  };
  std::vector<Client> clients(static_cast<size_t>(n));
  for (Client& c : clients) {
    c.sock = Sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(c.sock.ok());
    if (!c.sock.ok()) return {};
    c.start = Clock::now();
    const int rc = ::connect(c.sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  const auto deadline = Clock::now() + limit;
  int left = n;
  std::vector<pollfd> fds(static_cast<size_t>(n));
  while (left > 0 && Clock::now() < deadline) {
    for (int i = 0; i < n; ++i) {
      const Client& c = clients[static_cast<size_t>(i)];
      fds[static_cast<size_t>(i)] = pollfd{c.done ? -1 : c.sock.fd(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0};
    }
    if (::poll(fds.data(), fds.size(), MillisUntil(deadline)) <= 0) break;
    for (int i = 0; i < n; ++i) {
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
      const ssize_t got = ::recv(c.sock.fd(), buf, sizeof buf, 0);
      if (got > 0) {
        c.reply.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.done = true;
        --left;
      }
    }
  }
  BurstOutcome out;
  for (const Client& c : clients) {
    if (Parse(c.reply).status == 200) ++out.answered;
    if (c.done && c.reply.empty()) ++out.unanswered;
    out.slowest = std::max(out.slowest, c.connect);
  }
  return out;
}

// A burst of 1,000 requests at once: every one is taken in and answered.
TEST_F(PageClients, ABurstOfAThousandRequestsIsAllAnswered) {
  constexpr int kClients = 1000;
  RaiseFdLimit(kClients + 512);
  Start();
  const BurstOutcome b = Burst(port_, "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", kClients, 30s);
  EXPECT_EQ(b.answered, kClients);
  // A connection the listen queue had no room for waits for its SYN to be
  // sent again, a second later at the earliest.
  EXPECT_LT(b.slowest, 1s) << "slowest connect: " << Millis(b.slowest) << " ms";
}

// With a limit of 64 open files the page has room for a few connections
// still arriving; 500 requests at once are still all answered, each one
// waiting for its turn rather than being dropped to make room.
TEST_F(PageClients, ABurstAtALowFileLimitIsAllAnswered) {
  constexpr int kClients = 500;
  RaiseFdLimit(kClients + 512);
  Start("127.0.0.1", {}, 64);
  const BurstOutcome b = Burst(port_, "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", kClients, 60s);
  EXPECT_EQ(b.answered, kClients) << b.unanswered << " closed without a reply";
  EXPECT_THAT(err_.text(), Not(HasSubstr("Too many open files")));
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


// A NUL in any field of a sign-in, or another control character in its
// name or server address, stops it before a byte leaves the agent. Above
// all a NUL in the server address: the text after
// it names this machine, the text before it another host, and the HTTP
// client must never be handed the shorter reading with the password. The
// other host lives on the loopback device of the test's own network
// namespace, with a server that records whatever reaches it (as does one
// on this machine's own address).
TEST_F(PageClients, ASignInWithAControlCharacterSendsNothing) {
  std::string skipped;
  std::thread in_namespace([&] {
    skipped = testkit::EnterOwnNetworkNamespace({"10.77.0.1"});
    if (!skipped.empty()) return;
    std::mutex mu;
    std::string received;
    testkit::ScriptedServerOptions everywhere;
    everywhere.host = "0.0.0.0";
    everywhere.io_timeout_seconds = 2;
    auto recorder = testkit::ScriptedServer::Start(
        [&](testkit::ServerConn& conn) {
          for (;;) {
            auto got = conn.ReadSome();
            if (!got || got->empty()) return;
            std::lock_guard lock(mu);
            received += *got;
          }
        },
        everywhere);
    ASSERT_TRUE(recorder) << recorder.error().message();
    const std::string far = "10.77.0.1:" + std::to_string((*recorder)->port());
    const std::string near = "127.0.0.1:" + std::to_string((*recorder)->port());
    Start();

    struct Case {
      std::string body;
      std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"username":"kunde","password":"geheim","serverURL":"http://)" + far + R"(\u0000@)" + near + R"(/"})",
         "Steuerzeichen in serverURL nicht erlaubt"},
        {R"({"username":"kunde","password":"geheim","serverURL":"http://)" + far + R"(\t@)" + near + R"(/"})",
         "Steuerzeichen in serverURL nicht erlaubt"},
        {R"({"username":"kunde","password":"geheim","serverURL":"http://)" + far + R"(\r\n@)" + near + R"(/"})",
         "Steuerzeichen in serverURL nicht erlaubt"},
        {R"({"username":"kunde\u0000","password":"geheim","serverURL":"http://)" + near + R"(/"})",
         "Steuerzeichen in username nicht erlaubt"},
        {R"({"username":"kunde\u001b[2J","password":"geheim","serverURL":"http://)" + near + R"(/"})",
         "Steuerzeichen in username nicht erlaubt"},
        {R"({"username":"kunde","password":"geh\u0000eim","serverURL":"http://)" + near + R"(/"})",
         "Steuerzeichen in password nicht erlaubt"},
        {R"({"username":"kunde","password":"geheim","serverURL":"http://)" + near + R"(/\u007f"})",
         "Steuerzeichen in serverURL nicht erlaubt"},
        // Without a control character the other host is still refused over
        // plain HTTP, by the same reading the HTTP client makes.
        {R"({"username":"kunde","password":"geheim","serverURL":"http://)" + far + R"(/"})",
         "TRELLIS: unverschlüsselte Verbindung nur zu diesem Rechner erlaubt (http://" + far + "/)"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      const Reply r = Send(SignIn(Host(), c.body), 60s);
      const Json j = Json::parse(r.body, nullptr, false);
      EXPECT_EQ(r.status, c.error.rfind("TRELLIS", 0) == 0 ? 401 : 400) << r.head;
      EXPECT_EQ(j.is_object() ? j.value("error", "") : r.body, c.error);
    }
    EXPECT_EQ((*recorder)->accepted(), 0);
    std::lock_guard lock(mu);
    EXPECT_EQ(received, "") << "sent in clear";
    EXPECT_EQ(Username(), "");
  });
  in_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace of its own: " << skipped;
}

// 64 sign-ins to a management server that never answers leave the page
// answering: a few wait for the server, apart from the requests being
// answered; the rest are told at once that too many run; the status
// request is answered at once; when they end, the memory they took is
// given back; and SIGTERM ends the agent once the 5 s that open requests
// get are over, while sign-ins still wait.
TEST_F(PageClients, SignInsToASilentServerKeepThePageAnswering) {
  constexpr size_t kSignIns = 64;
  Start();
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  ASSERT_EQ(Send(status).status, 200);
  const long rss_before = StatusKiB("VmRSS");

  // Sends the sign-ins; returns once each is answered or waits at the
  // silent server.
  auto flood = [&](testkit::SilentListener& silent, Outstanding& out) {
    const std::string body = R"({"username":"kunde","password":"geheim","serverURL":"https://127.0.0.1:)" +
                             std::to_string(silent.port()) + R"("})";
    for (size_t i = 0; i < kSignIns; ++i) ASSERT_TRUE(out.Send("127.0.0.1", port_, SignIn(Host(), body))) << i;
    ASSERT_TRUE(out.PumpUntil([&] { return out.Done() + silent.Held() >= kSignIns; }, Clock::now() + 20s, &silent))
        << out.Done() << " answered, " << silent.Held() << " at the server";
  };

  auto silent = testkit::SilentListener::Start();
  ASSERT_TRUE(silent);
  Outstanding first;
  flood(**silent, first);
  Clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const Reply r = Send(status, 5s);
    slowest = std::max(slowest, Clock::now() - t0);
    EXPECT_EQ(r.status, 200) << "status request " << i << " unanswered while sign-ins wait";
    if (r.status != 200) break;
  }
  // Well within 0.5 s on an idle machine; the bound leaves room for a
  // loaded one.
  EXPECT_LT(slowest, 2s) << Millis(slowest) << " ms";
  std::cout << "[ figures  ] slowest status request while sign-ins wait: " << Millis(slowest) << " ms\n";
  const size_t waiting = (*silent)->Held();
  EXPECT_GE(waiting, 1u);
  EXPECT_LE(waiting, 8u) << "sign-ins waiting at once";
  for (const Reply& r : first.Replies()) {
    EXPECT_EQ(r.status, 503) << r.head;
    EXPECT_EQ(r.Header("Retry-After"), "5");
    const Json j = Json::parse(r.body, nullptr, false);
    EXPECT_THAT(j.is_object() ? j.value("error", "") : r.body, HasSubstr("zu viele Anmeldungen"));
  }
  const long rss_busy = StatusKiB("VmRSS");

  // The server hangs up: the waiting sign-ins fail and end.
  (*silent)->Close();
  ASSERT_TRUE(first.PumpUntil([&] { return first.Done() == kSignIns; }, Clock::now() + 30s)) << first.Done();
  int failed = 0;
  for (const Reply& r : first.Replies()) failed += r.status == 401 ? 1 : 0;
  EXPECT_EQ(static_cast<size_t>(failed), waiting);
  const long rss_after = StatusKiB("VmRSS");
  std::cout << "[ figures  ] resident: before " << rss_before << " KiB, while waiting " << rss_busy
            << " KiB, after " << rss_after << " KiB\n";
  // What stays is the threads' cached stacks and heaps, a few MiB; 64
  // sign-ins at once kept over 60 MiB.
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 16 * 1024) << "before " << rss_before << " KiB, after " << rss_after << " KiB";
  }

  // SIGTERM while sign-ins wait.
  auto again = testkit::SilentListener::Start();
  ASSERT_TRUE(again);
  Outstanding second;
  flood(**again, second);
  auto [exit, took] = Terminate();
  terminated_ = true;
  EXPECT_TRUE(exit.ok()) << exit.String() << err_.text();
  // The grace, and room for a loaded machine; the sign-ins themselves
  // could wait 30 s.
  EXPECT_LT(took, 10s) << Millis(took) << " ms";
  std::cout << "[ figures  ] SIGTERM with sign-ins waiting: " << Millis(took) << " ms\n";
}

// The descriptors in use by the agent.
size_t OpenDescriptors(int pid) {
  auto entries = sys::ReadDir("/proc/" + std::to_string(pid) + "/fd");
  return entries ? entries->size() : 0;
}

// The page's share of descriptors counts a sign-in waiting for the
// management server as kSignInDescriptors: what the agent holds while
// sign-ins wait for the server's answer is that many for each.
TEST_F(PageClients, ASignInHoldsTheDescriptorsItIsCountedAs) {
  constexpr size_t kSignIns = 4;  // all there is room for at this limit
  ASSERT_TRUE(sys::MkdirAll(dir_ / "pki", 0700));
  auto pki = testkit::MakeTestPki(dir_ / "pki");
  ASSERT_TRUE(pki) << pki.error().message();
  auto mute = testkit::MuteTlsServer::Start(pki->cert_file, pki->key_file);
  ASSERT_TRUE(mute) << mute.error().message();
  Start("127.0.0.1", {"--trellis-url", (*mute)->URL(), "--trellis-fingerprint", pki->fingerprint}, 1024);
  const size_t idle = OpenDescriptors(agent_->pid());
  ASSERT_GT(idle, 0u);
  Outstanding waiting;
  const std::string body = R"({"username":"kunde","password":"geheim"})";
  for (size_t i = 0; i < kSignIns; ++i) ASSERT_TRUE(waiting.Send("127.0.0.1", port_, SignIn(Host(), body)));
  ASSERT_TRUE((*mute)->WaitArrived(kSignIns, 60s)) << "the sign-ins never reached the server";
  const size_t busy = OpenDescriptors(agent_->pid());
  std::cout << "[ figures  ] descriptors: idle " << idle << ", with " << kSignIns << " sign-ins waiting " << busy
            << "\n";
  EXPECT_EQ(busy - idle, kSignIns * webui::kSignInDescriptors);
  mute->reset();  // the server hangs up: the sign-ins fail and end
  ASSERT_TRUE(waiting.PumpUntil([&] { return waiting.Done() == kSignIns; }, Clock::now() + 30s));
  for (const Reply& r : waiting.Replies()) EXPECT_EQ(r.status, 401) << r.head;
}

// SIGTERM while a sign-in waits for its server: the server answers within
// the 5 s that open requests get, and the sign-in is finished and saved
// before the agent ends.
TEST_F(PageClients, ASignInAnsweredAfterSigtermIsSaved) {
  testkit::FakeMgmtServer::Options plain;
  plain.tls = false;
  auto server = testkit::FakeMgmtServer::Start(plain);
  ASSERT_TRUE(server);
  auto hold = server->HoldEnrolments();
  Start();
  const std::string body = R"({"username":"kunde","password":"kunden-geheim","serverURL":")" + server->URL() + R"("})";
  Outstanding signin;
  ASSERT_TRUE(signin.Send("127.0.0.1", port_, SignIn(Host(), body)));
  ASSERT_TRUE(server->WaitEnrolments(1, 60s));
  ::kill(agent_->pid(), SIGTERM);
  ASSERT_TRUE(err_.WaitFor("Signal empfangen", 30s)) << err_.text();
  hold.Release();
  ASSERT_TRUE(signin.PumpUntil([&] { return signin.Done() == 1; }, Clock::now() + 30s));
  const Reply r = signin.Replies().at(0);
  EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
  auto [exit, took] = Terminate();
  terminated_ = true;
  EXPECT_TRUE(exit.ok()) << exit.String() << err_.text();
  const std::string config = sys::ReadFile(dir_ / "home/config.json").value_or("");
  EXPECT_THAT(config, HasSubstr("\"device-1\"")) << config;
}

// 4,000 connections that never send a byte, each opened again as soon as
// the agent closes it, hold no fresh request up: the agent takes
// connections without pausing and pushes out the one silent for longest.
// The agent runs with 4,096 descriptors, so it holds fewer than 4,000 and
// keeps pushing out.
TEST_F(PageClients, ThousandsOfSilentConnectionsDoNotDelayAFreshRequest) {
  constexpr int kSilent = 4000;
  RaiseFdLimit(kSilent + 1024);
  Start("127.0.0.1", {}, 4096);
  SilentCrowd crowd(port_, kSilent);
  ASSERT_EQ(crowd.held(), static_cast<size_t>(kSilent));
  // The system keeps a silent connection back for a second before the
  // agent takes it; the fresh requests go out once the agent is pushing
  // the crowd out.
  ASSERT_TRUE(crowd.WaitReopened(1, 30s)) << "the agent never pushed a silent connection out";
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  std::vector<long> took_ms;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    const Reply r = Send(status, 30s);
    took_ms.push_back(Millis(Clock::now() - t0));
    EXPECT_EQ(r.status, 200) << "request " << i;
  }
  const long reopened = crowd.reopened();
  crowd.Stop();
  std::sort(took_ms.begin(), took_ms.end());
  std::cout << "[ figures  ] fresh requests beside " << kSilent << " silent connections (" << reopened
            << " reopened): median " << took_ms[took_ms.size() / 2] << " ms, slowest " << took_ms.back() << " ms\n";
  EXPECT_GT(reopened, 0) << "the agent never pushed a silent connection out";
  // Well within 0.5 s on an idle machine; the bound leaves room for a
  // loaded one and is far below the seconds of waiting behind the queue.
  EXPECT_LT(took_ms.back(), 2000);
}

// With a limit of 64 descriptors, 300 silent connections to the page,
// opened again whenever closed, still leave the agent descriptors for its
// other work: a sign-in dials the management server and saves the
// configuration, each time.
TEST_F(PageClients, SilentConnectionsLeaveDescriptorsForOtherWork) {
  testkit::FakeMgmtServer::Options plain;
  plain.tls = false;
  auto server = testkit::FakeMgmtServer::Start(plain);
  ASSERT_TRUE(server);
  Start("127.0.0.1", {}, 64);
  SilentCrowd crowd(port_, 300);
  ASSERT_TRUE(crowd.WaitReopened(1, 30s)) << "the agent never pushed a silent connection out";
  const std::string body = R"({"username":"kunde","password":"kunden-geheim","serverURL":")" + server->URL() + R"("})";
  for (int i = 0; i < 5; ++i) {
    const Reply r = Send(SignIn(Host(), body), 30s);
    EXPECT_EQ(r.status, 200) << "sign-in " << i << ": " << r.head << "\n" << r.body;
  }
  const long reopened = crowd.reopened();
  crowd.Stop();
  EXPECT_GT(reopened, 0);
  EXPECT_EQ(server->Enrolments().size(), 5u);
  EXPECT_EQ(Username(), "kunde");
  EXPECT_THAT(err_.text(), Not(HasSubstr("Too many open files")));
}

}  // namespace
}  // namespace corvid::agentcmd
