#include "net/https.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/net.h"
#include "net/tls.h"
#include "testing/env.h"
#include "testing/http_server.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::HttpTestServer;
using testkit::ScopedEnv;
using testkit::ScriptedServer;
using testkit::ServerConn;

constexpr auto kHttpsPrompt = 5s;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testkit::MakeTestPki(dir_.path());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    server_ = Serve(pki_.cert_file, pki_.key_file);
    ASSERT_TRUE(server_);
  }

  std::unique_ptr<HttpTestServer> Serve(const std::string& cert, const std::string& key) {
    auto srv = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    srv->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content(req.body, req.get_header_value("Content-Type").c_str());
    });
    srv->Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("put:" + req.body, "text/plain");
    });
    srv->Delete("/thing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(256 * 1024, 'b'), "application/octet-stream");
    });
    srv->Get("/unauthorized", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"ok":false,"description":"Unauthorized"})", "application/json");
    });
    auto s = HttpTestServer::Start(std::move(srv));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::string Url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }

  HttpClientOptions Trusting() const {
    HttpClientOptions o;
    o.timeout = 30s;
    o.ca_file = pki_.ca_cert_file;
    return o;
  }

  // Each test sets the proxy variables it needs.
  testkit::ScopedNoProxy no_proxy_;
  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::unique_ptr<HttpTestServer> server_;
};

TEST_F(HttpsTest, PostPutDeleteWithCaFile) {
  HttpClient client(Trusting());
  auto r = client.Post(Context::Background(), Url("/echo"), "application/json", R"({"chat_id":"1"})",
                       {{"X-Token", "abc"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"chat_id":"1"})");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->Header("X-SEEN-TOKEN"), "abc");
  EXPECT_FALSE(r->truncated);

  auto p = client.Put(Context::Background(), Url("/echo"), "text/plain", "data");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body, "put:data");

  auto d = client.Delete(Context::Background(), Url("/thing"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->status, 204);

  auto u = client.Get(Context::Background(), Url("/unauthorized"));
  ASSERT_TRUE(u) << u.error().message();  // a status is a reply, not an error
  EXPECT_EQ(u->status, 401);
  EXPECT_THAT(u->body, HasSubstr("Unauthorized"));
}

TEST_F(HttpsTest, TrustFollowsSslCertFileLikeTheTlsLayer) {
  HttpClientOptions o;
  o.timeout = 30s;
  {
    ScopedEnv file("SSL_CERT_FILE", pki_.ca_cert_file);
    ScopedEnv dir("SSL_CERT_DIR", dir_.path());
    auto r = HttpClient(o).Get(Context::Background(), Url("/big"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", pki_.empty_trust_file);
    ScopedEnv dir("SSL_CERT_DIR", dir_.path());
    auto r = HttpClient(o).Get(Context::Background(), Url("/big"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Get \"" + Url("/big") + "\": "));
  }
}

TEST_F(HttpsTest, PinnedFingerprint) {
  auto self = Serve(pki_.self_signed_cert_file, pki_.self_signed_key_file);
  ASSERT_TRUE(self);
  const std::string url = "https://127.0.0.1:" + std::to_string(self->port()) + "/echo";

  HttpClientOptions o;
  o.timeout = 30s;
  o.pin_sha256 = pki_.self_signed_fingerprint;
  auto ok = HttpClient(o).Post(Context::Background(), url, "text/plain", "pinned");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "pinned");

  o.pin_sha256 = pki_.fingerprint;  // the other certificate's
  auto bad = HttpClient(o).Post(Context::Background(), url, "text/plain", "pinned");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrPinMismatch)) << bad.error().message();
  const auto* d = bad.error().As<PinMismatchDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->expected, pki_.fingerprint);
  EXPECT_EQ(d->actual, pki_.self_signed_fingerprint);
  EXPECT_THAT(bad.error().message(), HasSubstr("Post \"" + url + "\": tls: certificate fingerprint mismatch"));
}

TEST_F(HttpsTest, BodyCapTruncatesOrFails) {
  HttpClientOptions o = Trusting();
  o.max_body = 1024;
  auto failed = HttpClient(o).Get(Context::Background(), Url("/big"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrBodyTooLarge)) << failed.error().message();

  o.truncate_body = true;
  auto cut = HttpClient(o).Get(Context::Background(), Url("/big"));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 1024u);
  EXPECT_TRUE(cut->truncated);

  StringWriter sink;  // the limit holds for streamed bodies too
  HttpRequest req;
  req.url = Url("/big");
  req.body_writer = &sink;
  auto streamed = HttpClient(o).Do(Context::Background(), req);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(streamed->truncated);
  EXPECT_EQ(sink.str().size(), 1024u);

  // Exactly at the limit is not truncation.
  o.max_body = 256 * 1024;
  auto whole = HttpClient(o).Get(Context::Background(), Url("/big"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 256u * 1024);
}

TEST_F(HttpsTest, BodyStreamsToWriter) {
  StringWriter sink;
  HttpRequest req;
  req.url = Url("/big");
  req.body_writer = &sink;
  auto r = HttpClient(Trusting()).Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(sink.str(), std::string(256 * 1024, 'b'));

  // An error reply's text stays in the response; the writer gets nothing.
  StringWriter untouched;
  req.url = Url("/unauthorized");
  req.body_writer = &untouched;
  auto refused = HttpClient(Trusting()).Do(Context::Background(), req);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(refused->body.empty());
  EXPECT_EQ(untouched.str(), "");
}

// Beside a body writer: of an error reply only the start is read (without
// a writer it is the reply itself and read whole); a success whose body
// breaks off says that its body was being copied and how far it came; a
// failure before any reply does not say so.
TEST(HttpStreamedBody, ErrorTextsAreCutAndBrokenCopiesSaySo) {
  testkit::ScopedNoProxy no_proxy;
  struct Case {
    const char* name;
    std::string head;
    size_t body;
    bool writer;
    // Expected: a reply with this much body collected, else a failure
    // whose copy detail (if any) names this many written bytes.
    bool reply;
    size_t collected_or_written;
    bool copying;
  };
  const std::string big_404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 1048576\r\n\r\n";
  const Case cases[] = {
      {"large error text", big_404, 1u << 20, true, true, kErrorBodyLimit, false},
      {"large error text, no writer", big_404, 1u << 20, false, true, 1u << 20, false},
      {"success cut off", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", 1000, true, false, 1000, true},
      {"no reply at all", "", 0, true, false, 0, false},
  };
  for (const Case& tc : cases) {
    auto srv = ScriptedServer::Start([&tc](ServerConn& c) {
      for (auto line = c.ReadLine(); line && !line->empty(); line = c.ReadLine()) {
      }
      if (c.Write(tc.head) && c.Write(std::string(tc.body, 'e'))) c.Close();
    });
    ASSERT_TRUE(srv) << srv.error().message();
    StringWriter sink;
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string((*srv)->port()) + "/x";
    req.body_writer = tc.writer ? &sink : nullptr;
    auto r = HttpClient().Do(Context::Background(), req);
    if (tc.reply) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
      EXPECT_EQ(r->status, 404) << tc.name;
      EXPECT_EQ(r->body.size(), tc.collected_or_written) << tc.name;
      EXPECT_EQ(r->truncated, tc.collected_or_written < tc.body) << tc.name;
      EXPECT_EQ(sink.str(), "") << tc.name;
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    const auto* copy = r.error().As<BodyCopyDetail>();
    EXPECT_EQ(copy != nullptr, tc.copying) << tc.name << ": " << r.error().message();
    if (copy != nullptr) {
      EXPECT_EQ(copy->written, tc.collected_or_written) << tc.name;
    }
    EXPECT_EQ(sink.str().size(), tc.collected_or_written) << tc.name;
  }
}

// A TLS server that takes the request and never answers.
std::unique_ptr<ScriptedServer> StalledHttps(const testkit::TestPki& pki) {
  testkit::ScriptedServerOptions o;
  o.cert_file = pki.cert_file;
  o.key_file = pki.key_file;
  o.implicit_tls = true;
  auto s = ScriptedServer::Start(
      [](ServerConn& c) {
        while (auto got = c.ReadSome()) {
          if (got->empty()) return;
        }
      },
      o);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST_F(HttpsTest, StalledServerHitsTimeout) {
  auto stalled = StalledHttps(pki_);
  ASSERT_TRUE(stalled);
  HttpClientOptions o = Trusting();
  o.timeout = 300ms;
  auto start = Clock::now();
  auto r = HttpClient(o).Get(Context::Background(), "https://localhost:" + std::to_string(stalled->port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, kHttpsPrompt);
}

TEST_F(HttpsTest, CancellationEndsTheExchangePromptly) {
  auto stalled = StalledHttps(pki_);
  ASSERT_TRUE(stalled);
  HttpClientOptions o = Trusting();
  o.timeout = 0s;
  auto cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cc.cancel();
  });
  auto start = Clock::now();
  auto r = HttpClient(o).Get(cc.ctx, "https://localhost:" + std::to_string(stalled->port()) + "/");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, kHttpsPrompt);
}

TEST_F(HttpsTest, ErrorsCarryNoSecrets) {
  auto port = testkit::UnusedPort();
  ASSERT_TRUE(port);
  const std::string token = "123456:AAE-secret_token";
  HttpClientOptions o;
  o.timeout = 10s;
  o.redact = {token};
  auto r = HttpClient(o).Post(Context::Background(),
                              "https://127.0.0.1:" + std::to_string(*port) + "/bot" + token + "/sendMessage",
                              "application/json", "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), Not(HasSubstr("secret_token")));
  EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(r.error().message(),
              HasSubstr("Post \"https://127.0.0.1:" + std::to_string(*port) + "/bot***/sendMessage\": "));

  // Credentials in the URL never show, redaction list or not.
  auto u = HttpClient(HttpClientOptions{}).Get(
      Context::Background(), "https://user:hunter2@127.0.0.1:" + std::to_string(*port) + "/x");
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(u.error().message(), HasSubstr("Get \"https://127.0.0.1:"));
}

TEST_F(HttpsTest, HeaderInjectionRefused) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Token", "a\r\nX-Evil: 1"},
      {"Authorization", "Bearer KEY-PART-ONE\0KEY-PART-TWO"s},  // would go out cut at the NUL
      {"X-A\0b"s, "v"},
  };
  for (const auto& h : bad) {
    HttpRequest req;
    req.method = "POST";
    req.url = Url("/echo");
    req.headers = {h};
    auto r = HttpClient(Trusting()).Do(Context::Background(), req);
    ASSERT_FALSE(r) << h.second;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid header"));
  }
}

// A forward proxy that answers every request itself and remembers the
// request line, to see that the environment's proxy settings apply.
TEST_F(HttpsTest, EnvironmentProxyIsUsedUnlessDisabled) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto proxy = ScriptedServer::Start([&](ServerConn& c) {
    auto line = c.ReadLine();
    if (!line) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(*line);
    }
    while (auto h = c.ReadLine()) {
      if (h->empty()) break;
    }
    (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  ASSERT_TRUE(proxy);
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string((*proxy)->port()));
  HttpClientOptions o;
  o.timeout = 10s;
  auto r = HttpClient(o).Get(Context::Background(), "http://service.example.invalid/status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "proxied");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "GET http://service.example.invalid/status HTTP/1.1");
  }

  o.no_proxy = true;
  auto direct = HttpClient(o).Get(Context::Background(), "http://service.example.invalid/status");
  EXPECT_FALSE(direct);  // the name does not resolve without the proxy
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(RedactSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(RedactSecret("a tok b tok", "tok"), "a *** b ***");
  EXPECT_EQ(RedactSecret("nothing", ""), "nothing");
  EXPECT_EQ(RedactSecret("xx", "x"), "******");
}

}  // namespace
}  // namespace corvid::net
