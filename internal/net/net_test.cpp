/*
 * Exercises the TCP client end to end over loopback: address joining and splitting, dialling,
 * deadlines, cancellation, closing and the acknowledged-byte count. Most connection tests start a
 * scripted server on its own port, dial it with a context, and then check both the error identity
 * and its Go-style text. Tests that interrupt a blocked call do it from a helper thread, which is
 * joined before an assertion can return from the test. Elapsed time is held against kPrompt, so a
 * call that hangs until some longer limit shows up as a failure.
 */
#include "net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "testing/scripted_server.h"

namespace corvid::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ReadLineFrom;
using testkit::ScriptedServer;
using testkit::ServerConn;

// Plenty for a loaded CI machine; the point is "not hanging", not speed.
constexpr auto kPrompt = 5s;

// A failed start is recorded with EXPECT and comes back as nullptr, because ASSERT cannot be used
// in a function that returns a value. Callers therefore assert on the pointer before using it.
std::unique_ptr<ScriptedServer> EchoServer(testkit::ScriptedServerOptions opts = {}) {
  auto s = ScriptedServer::Start(
      [](ServerConn& c) {
        while (auto line = c.ReadLine()) {
          if (!c.Write(*line + "\n")) return;
        }
      },
      std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Accepts and then says nothing until the client goes away.
std::unique_ptr<ScriptedServer> SilentServer() {
  auto s = ScriptedServer::Start([](ServerConn& c) {
    // The loop ends on a failed read as well as on an empty one, which marks the end of the
    // client's data.
    while (auto got = c.ReadSome()) {
      if (got->empty()) return;
    }
  });
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// A host that already has brackets must not get a second pair: "[::1]" with 465 stays "[::1]:465".
// The zone of a link-local address is kept inside the brackets.
TEST(JoinHostPort, BracketsIpv6Only) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"mail.example.com", 25, "mail.example.com:25"},
      {"127.0.0.1", 8007, "127.0.0.1:8007"},
      {"::1", 465, "[::1]:465"},
      {"[::1]", 465, "[::1]:465"},
      {"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
}

// An empty host is accepted, but an empty port is not. Hosts with colons need brackets, since
// "a:b:80" could be split in two places. The last row is 2^32 + 22, which would pass as port 22 if
// the number were cut to 32 bits before the range check.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error
    int port;
  } cases[] = {
      {"s3.example.com:9000", "s3.example.com", 9000},
      {"[::1]:443", "::1", 443},
      {":80", "", 80},
      {"host:65535", "host", 65535},
      {"host:65536", nullptr, 0},
      {"host:-1", nullptr, 0},
      {"host:", nullptr, 0},
      {"host", nullptr, 0},
      {"a:b:80", nullptr, 0},
      {"[::1]443", nullptr, 0},
      {"[::1:443", nullptr, 0},
      {"host:4294967318", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      EXPECT_FALSE(r) << c.addr;
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines read the value, which a failed result does
    // not have.
    ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
    EXPECT_EQ(r->first, c.host) << c.addr;
    EXPECT_EQ(r->second, c.port) << c.addr;
  }
}

// Brackets alone do not make an address: "[localhost]" stays a name. "1.2.3" counts as a name too,
// although some older C library parsers take such short forms.
TEST(IsIpLiteral, NamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true},          {"[2001:db8::5]", true}, {"fe80::1%lo", true},
      {"localhost", false}, {"1.2.3", false},      {"", false},             {"example.com", false},
      {"256.1.1.1", false}, {"[localhost]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIpLiteral(c.host), c.want) << c.host;
}

TEST(Dial, EchoOverIpv4AndIpv6) {
  auto v4 = EchoServer();
  testkit::ScriptedServerOptions o6;
  o6.host = "::1";
  auto v6 = ScriptedServer::Start(
      [](ServerConn& c) {
        while (auto line = c.ReadLine()) {
          if (!c.Write(*line + "\n")) return;
        }
      },
      o6);
  ASSERT_TRUE(v4);
  struct Case {
    std::string host;
    int port;
  };
  std::vector<Case> cases = {{"127.0.0.1", v4->port()}, {"localhost", v4->port()}};
  // A host without IPv6 cannot start the second server. The IPv6 rows are then left out instead of
  // failing the test.
  if (v6) {
    cases.push_back({"::1", (*v6)->port()});
    cases.push_back({"[::1]", (*v6)->port()});
  }
  for (const auto& c : cases) {
    auto conn = Dial(Context::Background(), c.host, c.port, 10s);
    ASSERT_TRUE(conn) << c.host << ": " << conn.error().message();
    ASSERT_TRUE(conn->Write("hello\r\n"));
    auto line = ReadLineFrom(*conn);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "hello");
    EXPECT_THAT(conn->RemoteAddr(), HasSubstr(std::to_string(c.port)));
    EXPECT_FALSE(conn->LocalAddr().empty());
  }
}

// Checks the whole text, and that the errno can still be got from the error after the dial and
// connect prefixes are added.
TEST(Dial, RefusedPortReadsLikeGo) {
  auto port = testkit::UnusedPort();
  ASSERT_TRUE(port);
  auto conn = Dial(Context::Background(), "127.0.0.1", *port, 10s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:" + std::to_string(*port) + ": connect: connection refused");
  EXPECT_EQ(ErrnoOf(conn.error()), ECONNREFUSED);
}

TEST(Dial, UnansweredConnectTimesOutPromptly) {
  auto listener = testkit::StalledListener::Start();
  if (!listener) GTEST_SKIP() << listener.error().message();
  auto start = Clock::now();
  auto conn = Dial(Context::Background(), "127.0.0.1", (*listener)->port(), 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrTimeout)) << conn.error().message();
  EXPECT_THAT(conn.error().message(), StartsWith("dial tcp 127.0.0.1:"));
  EXPECT_THAT(conn.error().message(), HasSubstr("i/o timeout"));
  // The lower bound shows that the dial really waited instead of failing at once. It sits 50ms
  // under the 300ms timeout to leave room for timer slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, kPrompt);
}

TEST(Dial, CancelledWhileConnecting) {
  auto listener = testkit::StalledListener::Start();
  if (!listener) GTEST_SKIP() << listener.error().message();
  auto cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cc.cancel();
  });
  auto start = Clock::now();
  // The 60s timeout is far beyond kPrompt, so a result within 5s has to come from the cancel at
  // 100ms.
  auto conn = Dial(cc.ctx, "127.0.0.1", (*listener)->port(), 60s);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrCancelled)) << conn.error().message();
  EXPECT_THAT(conn.error().message(), StartsWith("dial tcp 127.0.0.1:"));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Dial, UnknownNameIsALookupError) {
  auto conn = Dial(Context::Background(), "does-not-exist.invalid", 25, 10s);
  ASSERT_FALSE(conn);
  // Offline resolvers may answer "temporary failure" instead of NXDOMAIN.
  EXPECT_THAT(conn.error().message(), StartsWith("dial tcp: lookup does-not-exist.invalid: "));
}

// The empty host and the out-of-range port are reported with the plain "dial tcp" prefix, with no
// host and port pair in it. The last case cancels the context first and expects that error rather
// than whatever a connect to port 25 would give.
TEST(Dial, BadArguments) {
  EXPECT_EQ(Dial(Context::Background(), "", 25, 1s).error().message(), "dial tcp: missing address");
  EXPECT_EQ(Dial(Context::Background(), "127.0.0.1", 70000, 1s).error().message(),
            "dial tcp: address 70000: invalid port");
  auto cc = WithCancel(Context::Background());
  cc.cancel();
  auto conn = Dial(cc.ctx, "127.0.0.1", 25, 1s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrCancelled));
}

TEST(TcpConn, ReadDeadlineThenRecovers) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  auto conn = Dial(Context::Background(), "127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();

  // Sets the read and the write limit together, which is why the later write fails too.
  conn->SetDeadline(Clock::now() + 200ms);
  char buf[16];
  auto start = Clock::now();
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().message(),
            "read tcp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, kPrompt);

  // A passed deadline also stops writes; removing it makes the connection
  // usable again, as in Go.
  auto w = conn->Write("x\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout));
  conn->SetDeadline(std::nullopt);
  ASSERT_TRUE(conn->Write("again\n"));
  auto line = ReadLineFrom(*conn);
  ASSERT_TRUE(line) << line.error().message();
  // Getting "again" back, not "x", also shows that the write refused at the deadline sent nothing
  // to the server.
  EXPECT_EQ(*line, "again");
}

// Read takes no context argument, so the one given to Dial has to stay with the connection for the
// cancel at 150ms to wake the read.
TEST(TcpConn, CancelMidReadGivesContextError) {
  auto server = SilentServer();
  ASSERT_TRUE(server);
  auto cc = WithCancel(Context::Background());
  auto conn = Dial(cc.ctx, "127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cc.cancel();
  });
  auto start = Clock::now();
  char buf[16];
  auto r = conn->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrCancelled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, kPrompt);
}

// No deadline is set on the connection; the context's own 200ms runs out during the read. That
// must stay distinct from ErrTimeout, so a caller can tell its overall limit from a socket
// deadline.
TEST(TcpConn, ContextDeadlineIsNotAnIoTimeout) {
  auto server = SilentServer();
  ASSERT_TRUE(server);
  auto cc = WithTimeout(Context::Background(), 200ms);
  auto conn = Dial(cc.ctx, "127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[16];
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_FALSE(r.error().Is(ErrTimeout));
}

// The read has no deadline and the server sends nothing, so the close from the other thread is
// what must wake it. Later calls on the same object then report ErrNetClosed, while closing again
// still succeeds.
TEST(TcpConn, CloseFromAnotherThreadAbortsRead) {
  auto server = SilentServer();
  ASSERT_TRUE(server);
  auto conn = Dial(Context::Background(), "127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(conn->Close());
  });
  char buf[16];
  auto r = conn->Read(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetClosed)) << r.error().message();
  EXPECT_TRUE(conn->Close());  // a second close is harmless
  EXPECT_TRUE(conn->Write("x").error().Is(ErrNetClosed));
}

TEST(TcpConn, PeerCloseGivesEndOfDataThenWriteErrorWithoutSigpipe) {
  auto server = ScriptedServer::Start([](ServerConn& c) { c.Close(); });
  ASSERT_TRUE(server);
  auto conn = Dial(Context::Background(), "127.0.0.1", (*server)->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[16];
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().message();
  // Zero bytes with a successful result is how Read reports an orderly end of data.
  EXPECT_EQ(*r, 0u);

  // With SIGPIPE at its default a plain write(2) would end the program here.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  // A default Result<void> is a success, which lets the loop below start.
  Result<void> w;
  std::string chunk(64 * 1024, 'x');
  // The first writes can succeed, because the kernel accepts data before the peer's reset arrives.
  // Up to 100 chunks of 64 KiB, about 6.5 MB, give the error time to surface.
  for (int i = 0; i < 100 && w; ++i) w = conn->Write(chunk);
  // Restored before the assertions, so that a failure here does not leave the default action in
  // place for later tests.
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), StartsWith("write tcp "));
  // Which of the two comes back depends on whether the reset is noticed by this write or was
  // already consumed by an earlier one.
  EXPECT_TRUE(ErrnoOf(w.error()) == EPIPE || ErrnoOf(w.error()) == ECONNRESET) << w.error().message();
}

TEST(TcpConn, BytesAckedCountsWhatThePeerTook) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  auto conn = Dial(Context::Background(), "127.0.0.1", server->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::optional<uint64_t> before = conn->BytesAcked();  // the SYN may count
  ASSERT_TRUE(before);
  ASSERT_TRUE(conn->Write("hello\n"));
  // The echo carries the acknowledgement of what it answers.
  auto line = ReadLineFrom(*conn);
  ASSERT_TRUE(line) << line.error().message();
  // "hello\n" is 6 bytes. Comparing with the earlier reading cancels out whatever the connection
  // setup added to the counter.
  EXPECT_EQ(conn->BytesAcked(), std::optional<uint64_t>(*before + 6));
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(conn->BytesAcked(), std::nullopt);
  EXPECT_EQ(TcpConn().BytesAcked(), std::nullopt);
}

// A default-constructed TcpConn has no connection behind it, yet its methods must be callable and
// behave as on a closed one.
TEST(TcpConn, ZeroValueIsClosed) {
  TcpConn conn;
  char buf[4];
  EXPECT_TRUE(conn.Read(buf, 4).error().Is(ErrNetClosed));
  EXPECT_TRUE(conn.Write("x").error().Is(ErrNetClosed));
  EXPECT_TRUE(conn.Close());
  EXPECT_FALSE(conn.connected());
}

}  // namespace
}  // namespace corvid::net
