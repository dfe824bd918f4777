#include "net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "testing/env.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::ReadLineFrom;
using testkit::ScopedEnv;
using testkit::ScriptedServer;
using testkit::ServerConn;

constexpr auto kTlsPrompt = 5s;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testkit::MakeTestPki(dir_.path());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    // A certificate folder that trusts nothing, beside the PKI's empty bundle.
    ::mkdir(dir_.Join("empty-dir").c_str(), 0700);
  }

  // An implicit-TLS echo server that records the SNI of each connection.
  std::unique_ptr<ScriptedServer> EchoServer(bool self_signed = false, const std::string& host = "127.0.0.1") {
    testkit::ScriptedServerOptions o;
    o.cert_file = self_signed ? pki_.self_signed_cert_file : pki_.cert_file;
    o.key_file = self_signed ? pki_.self_signed_key_file : pki_.key_file;
    o.implicit_tls = true;
    o.host = host;
    auto s = ScriptedServer::Start(
        [this](ServerConn& c) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            snis_.push_back(c.sni());
          }
          while (auto line = c.ReadLine()) {
            if (!c.Write(*line + "\n")) return;
          }
        },
        o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  TlsConfig Trusting(std::string name) {
    TlsConfig c;
    c.server_name = std::move(name);
    c.ca_file = pki_.ca_cert_file;
    return c;
  }

  static void ExpectEcho(TlsConn& conn) {
    ASSERT_TRUE(conn.Write("ping\r\n"));
    auto line = ReadLineFrom(conn);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "ping");
  }

  std::string LastSni() {
    std::lock_guard<std::mutex> lock(mu_);
    return snis_.empty() ? "<none>" : snis_.back();
  }

  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::mutex mu_;
  std::vector<std::string> snis_;
};

TEST(Fingerprint, NormalizeAcceptsColonsAndCase) {
  EXPECT_EQ(NormalizeFingerprint(" AB:cd:0F:12 "), "abcd0f12");
  EXPECT_EQ(NormalizeFingerprint("abcd"), "abcd");
  EXPECT_EQ(CertificateFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(TlsTest, SystemTrustFromSslCertFile) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  ScopedEnv file("SSL_CERT_FILE", pki_.ca_cert_file);
  ScopedEnv dir("SSL_CERT_DIR", dir_.Join("empty-dir"));
  auto conn = DialTls(Context::Background(), "localhost", server->port(), 10s, TlsConfig{});
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectEcho(*conn);
  EXPECT_EQ(conn->PeerFingerprint(), pki_.fingerprint);
  EXPECT_THAT(conn->Version(), ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
  EXPECT_EQ(LastSni(), "localhost");
  EXPECT_TRUE(conn->Close());
}

TEST_F(TlsTest, ServerNamesAndAddressesVerified) {
  auto v4 = EchoServer();
  auto v6 = EchoServer(false, "::1");
  ASSERT_TRUE(v4);
  struct Case {
    ScriptedServer* server;
    std::string dial;
    std::string name;
    std::string want_error;  // empty: success
    std::string want_sni;
  };
  std::vector<Case> cases = {
      {v4.get(), "127.0.0.1", "localhost", "", "localhost"},
      {v4.get(), "127.0.0.1", "localhost.", "", "localhost"},
      {v4.get(), "127.0.0.1", "127.0.0.1", "", ""},  // no SNI for addresses
      {v4.get(), "127.0.0.1", "wrong.example", "tls: failed to verify certificate for wrong.example: hostname mismatch",
       "wrong.example"},
      {v4.get(), "127.0.0.1", "10.9.8.7", "tls: failed to verify certificate for 10.9.8.7: IP address mismatch", ""},
  };
  if (v6) {
    cases.push_back({v6.get(), "::1", "::1", "", ""});
    cases.push_back({v6.get(), "::1", "[::1]", "", ""});
  }
  for (const auto& c : cases) {
    auto conn = DialTls(Context::Background(), c.dial, c.server->port(), 10s, Trusting(c.name));
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
      ExpectEcho(*conn);
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().message(), c.want_error);
    }
    // The server records the SNI before the handler runs only when the
    // handshake succeeded.
    if (conn) {
      EXPECT_EQ(LastSni(), c.want_sni) << c.name;
    }
  }
}

TEST_F(TlsTest, UntrustedServersFail) {
  auto ca_signed = EchoServer();
  auto self_signed = EchoServer(true);
  ASSERT_TRUE(ca_signed && self_signed);
  ScopedEnv file("SSL_CERT_FILE", pki_.empty_trust_file);
  ScopedEnv dir("SSL_CERT_DIR", dir_.Join("empty-dir"));

  auto a = DialTls(Context::Background(), "localhost", ca_signed->port(), 10s, TlsConfig{});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("tls: failed to verify certificate for localhost: unable to get local issuer"));

  auto b = DialTls(Context::Background(), "localhost", self_signed->port(), 10s, TlsConfig{});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("self-signed certificate"));

  // The CA of the first server does not vouch for the second one.
  auto c = DialTls(Context::Background(), "localhost", self_signed->port(), 10s, Trusting("localhost"));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("failed to verify certificate"));
}

TEST_F(TlsTest, SkipVerifyAcceptsAnything) {
  auto server = EchoServer(true);
  ASSERT_TRUE(server);
  TlsConfig cfg;
  cfg.server_name = "whatever.example";
  cfg.insecure_skip_verify = true;
  auto conn = DialTls(Context::Background(), "127.0.0.1", server->port(), 10s, cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  ExpectEcho(*conn);
}

// Upper case with colon pairs, as an operator pastes it from a browser.
std::string PastedForm(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

TEST_F(TlsTest, PinnedFingerprintReplacesCaAndNameChecks) {
  auto server = EchoServer(true);
  ASSERT_TRUE(server);
  ScopedEnv file("SSL_CERT_FILE", pki_.empty_trust_file);
  for (const std::string& pin : {pki_.self_signed_fingerprint, PastedForm(pki_.self_signed_fingerprint)}) {
    TlsConfig cfg;
    cfg.pin_sha256 = pin;
    // Neither the address nor any name needs to match the certificate.
    auto conn = DialTls(Context::Background(), "127.0.0.1", server->port(), 10s, cfg);
    ASSERT_TRUE(conn) << pin << ": " << conn.error().message();
    ExpectEcho(*conn);
    EXPECT_EQ(conn->PeerFingerprint(), pki_.self_signed_fingerprint);
  }
}

TEST_F(TlsTest, PinMismatchNamesBothFingerprints) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  TlsConfig cfg = Trusting("localhost");  // a valid chain does not excuse a wrong pin
  cfg.pin_sha256 = PastedForm(pki_.self_signed_fingerprint);
  auto conn = DialTls(Context::Background(), "localhost", server->port(), 10s, cfg);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrPinMismatch));
  const auto* d = conn.error().As<PinMismatchDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->expected, pki_.self_signed_fingerprint);
  EXPECT_EQ(d->actual, pki_.fingerprint);
  EXPECT_EQ(conn.error().message(), "tls: certificate fingerprint mismatch (expected " + pki_.self_signed_fingerprint +
                                        ", got " + pki_.fingerprint + ")");
}

TEST_F(TlsTest, StartTlsAfterPlainExchange) {
  testkit::ScriptedServerOptions o;
  o.cert_file = pki_.cert_file;
  o.key_file = pki_.key_file;
  auto server = ScriptedServer::Start(
      [](ServerConn& c) {
        if (!c.Write("220 ready\r\n")) return;
        auto cmd = c.ReadLine();
        if (!cmd || *cmd != "STARTTLS") return;
        if (!c.Write("220 go ahead\r\n") || !c.StartTls()) return;
        auto line = c.ReadLine();
        if (line) (void)c.Write("secure " + *line + "\r\n");
      },
      o);
  ASSERT_TRUE(server);
  auto conn = Dial(Context::Background(), "localhost", (*server)->port(), 10s);
  ASSERT_TRUE(conn) << conn.error().message();
  conn->SetDeadline(Clock::now() + 30s);
  auto greeting = ReadLineFrom(*conn);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(*greeting, "220 ready");
  ASSERT_TRUE(conn->Write("STARTTLS\r\n"));
  auto go = ReadLineFrom(*conn);
  ASSERT_TRUE(go);
  EXPECT_EQ(*go, "220 go ahead");

  auto tls = TlsClient(std::move(*conn), Trusting("localhost"));
  ASSERT_TRUE(tls) << tls.error().message();
  ASSERT_TRUE(tls->Write("EHLO localhost\r\n"));
  auto reply = ReadLineFrom(*tls);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "secure EHLO localhost");
}

// Accepts TCP but never answers the client hello.
std::unique_ptr<ScriptedServer> MuteServer() {
  auto s = ScriptedServer::Start([](ServerConn& c) {
    while (auto got = c.ReadSome()) {
      if (got->empty()) return;
    }
  });
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

TEST_F(TlsTest, HandshakeHonoursTimeoutAndCancellation) {
  auto server = MuteServer();
  ASSERT_TRUE(server);

  auto start = Clock::now();
  auto timed = DialTls(Context::Background(), "localhost", server->port(), 300ms, Trusting("localhost"));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrTimeout)) << timed.error().message();
  EXPECT_THAT(timed.error().message(), HasSubstr("tls handshake: read tcp "));
  EXPECT_LT(Clock::now() - start, kTlsPrompt);

  auto cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cc.cancel();
  });
  start = Clock::now();
  auto cancelled = DialTls(cc.ctx, "localhost", server->port(), 0s, Trusting("localhost"));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled)) << cancelled.error().message();
  EXPECT_LT(Clock::now() - start, kTlsPrompt);
}

TEST_F(TlsTest, PlainServerGivesHandshakeError) {
  auto server = ScriptedServer::Start([](ServerConn& c) {
    (void)c.Write("220 plain smtp server, no tls here at all\r\n");
    (void)c.ReadSome();
  });
  ASSERT_TRUE(server);
  auto conn = DialTls(Context::Background(), "localhost", (*server)->port(), 10s, Trusting("localhost"));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), ::testing::StartsWith("tls handshake: "));
}

TEST_F(TlsTest, CancelMidReadAndConcurrentReaderWriter) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  auto cc = WithCancel(Context::Background());
  auto conn = DialTls(cc.ctx, "localhost", server->port(), 10s, Trusting("localhost"));
  ASSERT_TRUE(conn) << conn.error().message();

  // One thread reads echoes while this one writes: the session is shared.
  constexpr int kLines = 300;
  std::thread reader([&] {
    for (int i = 0; i < kLines; ++i) {
      auto line = ReadLineFrom(*conn);
      ASSERT_TRUE(line) << line.error().message();
      ASSERT_EQ(*line, "line " + std::to_string(i));
    }
  });
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(conn->Write("line " + std::to_string(i) + "\n"));
  reader.join();

  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cc.cancel();
  });
  auto start = Clock::now();
  char buf[8];
  auto r = conn->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrCancelled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, kTlsPrompt);
}

// Writes far larger than the socket's buffers, to a peer that reads slowly
// at first: every byte arrives once and in order, also with the short
// replies the peer sends meanwhile read on the same session.
TEST_F(TlsTest, LargeWritesArriveWholeAndInOrderPastAFullSocket) {
  constexpr size_t kPiece = 3 * 1024 * 1024 + 17;  // not a multiple of a record
  constexpr int kPieces = 4;
  std::string sent;
  for (int p = 0; p < kPieces; ++p) {
    std::string piece;
    for (uint32_t i = 0; piece.size() < kPiece; ++i) piece += std::to_string(p * 1000003u + i) + ",";
    piece.resize(kPiece);
    sent += piece;
  }
  testkit::ScriptedServerOptions o;
  o.cert_file = pki_.cert_file;
  o.key_file = pki_.key_file;
  o.implicit_tls = true;
  auto server = ScriptedServer::Start(
      [&](ServerConn& c) {
        std::string got;
        for (int p = 0; p < kPieces; ++p) {
          // The first piece is taken slowly, so that the writer finds the
          // socket full and has to wait with records still gathered.
          while (got.size() < (p + 1) * kPiece) {
            auto more = c.ReadSome();
            if (!more || more->empty()) return;
            got += *more;
            if (p == 0) std::this_thread::sleep_for(1ms);
          }
          if (!c.Write("piece " + std::to_string(p) + "\n")) return;
        }
        (void)c.Write(got == sent ? "same\n" : "differs\n");
      },
      o);
  ASSERT_TRUE(server);
  auto conn = DialTls(Context::Background(), "localhost", (*server)->port(), 10s, Trusting("localhost"));
  ASSERT_TRUE(conn) << conn.error().message();
  conn->SetDeadline(Clock::now() + 60s);
  std::thread reader([&] {
    for (int p = 0; p < kPieces; ++p) {
      auto line = ReadLineFrom(*conn);
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_EQ(*line, "piece " + std::to_string(p));
    }
  });
  for (int p = 0; p < kPieces; ++p) {
    auto w = conn->Write(std::string_view(sent).substr(p * kPiece, kPiece));
    ASSERT_TRUE(w) << w.error().message();
  }
  reader.join();
  auto verdict = ReadLineFrom(*conn);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(*verdict, "same");
}

TEST_F(TlsTest, WriteAfterPeerLeftFailsWithoutSigpipe) {
  testkit::ScriptedServerOptions o;
  o.cert_file = pki_.cert_file;
  o.key_file = pki_.key_file;
  o.implicit_tls = true;
  auto server = ScriptedServer::Start([](ServerConn& c) { c.Close(); }, o);
  ASSERT_TRUE(server);
  auto conn = DialTls(Context::Background(), "localhost", (*server)->port(), 10s, Trusting("localhost"));
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[8];
  auto r = conn->Read(buf, sizeof buf);  // the server's close_notify
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);

  auto old = std::signal(SIGPIPE, SIG_DFL);
  Result<void> w;
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 100 && w; ++i) w = conn->Write(chunk);
  std::signal(SIGPIPE, old);
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace corvid::net
