/*
 * Runs the Telegram sender against a TLS server on loopback and checks both the requests it makes
 * and the error texts it returns. The fixture starts the server with a test certificate; Bot()
 * builds a sender that points at it, Reply() sets the answer and requests() hands back what
 * arrived. The server's handler and the test body share those fields, so both sides take the same
 * mutex. Tests that need a silent peer, a closed port or a proxy point api_base elsewhere. The
 * failure tests also look for the token in the error text, where only "***" may stand.
 */
#include "notify/telegram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "net/net.h"
#include "notify/message.h"
#include "testing/env.h"
#include "testing/http_server.h"
#include "testing/pki.h"
#include "testing/scripted_server.h"
#include "testing/tempdir.h"

namespace corvid::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScopedEnv;
using testkit::ScriptedServer;
using testkit::ServerConn;

// Holds only letters, digits and a colon, so Validate accepts it and it stands unescaped in the
// request path. The tests search messages for exactly this text.
constexpr const char* kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

// A fake Bot API over TLS on loopback: records each sendMessage request and
// answers with the reply set by the test.
class FakeBotApi : public ::testing::Test {
 protected:
  // The order matters: the certificate files must exist before the SSL server is constructed, and
  // the route is added before Start so that the first request already finds it. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    auto pki = testkit::MakeTestPki(dir_.path());
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
    auto srv = std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str());
    // The pattern takes any token without a slash and does not judge it; the path is recorded so
    // that the test itself can compare it.
    srv->Post(R"(/bot([^/]*)/sendMessage)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      res.set_content(reply_, reply_type_.c_str());
    });
    auto s = testkit::HttpTestServer::Start(std::move(srv));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Needs a finished SetUp, as it reads the server's port and the CA file. The sender is returned
  // by value, so a test can change its settings without touching the next one.
  Telegram Bot() const {
    Telegram t;
    t.Token = kToken;
    t.ChatID = "-1001234567890";
    t.api_base = "https://localhost:" + std::to_string(server_->port());
    t.ca_file = pki_.ca_cert_file;
    t.timeout = 30s;
    return t;
  }

  // The reply stays in force for all later requests until it is set again. The lock is needed
  // because the handler reads these three fields while serving.
  void Reply(int status, std::string body, std::string type = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    reply_ = std::move(body);
    reply_type_ = std::move(type);
  }

  struct Seen {
    std::string path, content_type, body;
  };
  // Returns a copy made under the lock, so the caller can look through it while the server may
  // still be adding entries.
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  testkit::ScopedNoProxy no_proxy_;
  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::unique_ptr<testkit::HttpTestServer> server_;
  std::mutex mu_;
  std::vector<Seen> requests_;
  // A test that never calls Reply gets a success, since 200 is the one status Send accepts.
  int status_ = 200;
  std::string reply_ = R"({"ok":true,"result":{}})";
  std::string reply_type_ = "application/json";
};

TEST_F(FakeBotApi, PostsChatIdAndTextToTheTokensPath) {
  Telegram t = Bot();
  // Blanks and the line break around the token and the chat ID must be gone from the path and the
  // body: Send trims both before use.
  t.Token = std::string("  ") + kToken + "\n";
  t.ChatID = " -1001234567890 ";
  auto r = t.Send(Context::Background(), "\u2705 Kestrel \u2014 \"ok\"\nSicherung: <Akten> & mehr\t\u2028");
  ASSERT_TRUE(r) << r.error().message();
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"chat_id\":\"-1001234567890\",\"text\":\"\u2705 Kestrel \u2014 \\\"ok\\\"\\nSicherung: "
            "\\u003cAkten\\u003e \\u0026 mehr\\t\\u2028\"}");
}

// The API's description is shown only if the body decodes to an object with a non-empty string; an
// empty text, a number, an array or HTML falls back to the status line. An echoed token turns into
// "***". With status 200 the body is not looked at, so even plain text passes.
TEST_F(FakeBotApi, RefusalsGiveTheApiDescriptionOrTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string want;
  } cases[] = {
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "application/json",
       "Telegram: Unauthorized"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html", "Telegram-API antwortete mit HTTP 502"},
      {400, R"({"ok":false,"description":""})", "application/json", "Telegram-API antwortete mit HTTP 400"},
      {400, R"({"ok":false,"description":42})", "application/json", "Telegram-API antwortete mit HTTP 400"},
      {400, R"(["description"])", "application/json", "Telegram-API antwortete mit HTTP 400"},
      {404, std::string(R"({"description":"Not Found: bot )") + kToken + R"("})", "application/json",
       "Telegram: Not Found: bot ***"},
      // Only the first 1024 bytes are read: a longer description is cut and
      // no longer decodes.
      {500, R"({"description":")" + std::string(2000, 'a') + R"("})", "application/json",
       "Telegram-API antwortete mit HTTP 500"},
      {429, R"({"description":"Too Many Requests: retry after 5"})" + std::string(3000, ' '), "application/json",
       "Telegram: Too Many Requests: retry after 5"},  // the cut falls in the trailing blanks
      {200, "not even JSON", "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Reply(c.status, c.body, c.type);
    auto r = Bot().Send(Context::Background(), "text");
    // An empty expected text marks the success case. The streamed message is evaluated only when
    // the expectation fails, so error() is not called on a good result.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(FakeBotApi, LongTextIsShortenedToTheApiLimit) {
  std::string text = "\u274c Kestrel \u2014 FEHLGESCHLAGEN\nSicherung: Akten\n\n" + std::string(5000, 'e');
  ASSERT_TRUE(Bot().Send(Context::Background(), text));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0].body);
  std::string sent = body["text"];
  // The ellipsis counts towards the limit: the result has exactly the permitted length with "e…"
  // at its end, and the heading in front is untouched.
  EXPECT_EQ(TelegramLength(sent), kTelegramTextLimit);
  EXPECT_THAT(sent, StartsWith("\u274c Kestrel \u2014 FEHLGESCHLAGEN\nSicherung: Akten\n\neee"));
  EXPECT_THAT(sent, EndsWith("e\u2026"));
}

TEST_F(FakeBotApi, InvalidSettingsSendNothingAndHideTheToken) {
  struct Case {
    std::string token, chat, want;
  } cases[] = {
      {"", "1", "Bot-Token fehlt"},
      {" \t\n", "1", "Bot-Token fehlt"},
      {"", "", "Bot-Token fehlt"},
      {"123:abc", " ", "Chat-ID fehlt"},
      {"123:abc/../../other", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:abc?x=1", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:abc#frag", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:abc%2F", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:a bc", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:a\r\nHost: evil", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:a\\b", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:\u00e4bc", "1", "Bot-Token enthält unzulässige Zeichen"},
      {"123:abc", "", "Chat-ID fehlt"},
  };
  for (const auto& c : cases) {
    Telegram t = Bot();
    t.Token = c.token;
    t.ChatID = c.chat;
    // Send runs Validate first, so both must give the same text. With token and chat ID both empty
    // the token is reported, because it is checked first.
    auto v = t.Validate();
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().message(), c.want);
    auto r = t.Send(Context::Background(), "text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Checked once after the loop, so a single request from any case would show. The last line
  // proves that the unchanged settings pass and that each refusal came from the replaced values.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(Bot().Validate());
}

TEST_F(FakeBotApi, StalledReplyTimesOutWithoutShowingTheToken) {
  testkit::ScriptedServerOptions o;
  o.cert_file = pki_.cert_file;
  o.key_file = pki_.key_file;
  // The TLS handshake succeeds, so the time-out strikes while waiting for the reply and not while
  // connecting.
  o.implicit_tls = true;
  auto stalled = ScriptedServer::Start(
      [](ServerConn& c) {
        while (true) {  // takes the request, never answers
          auto r = c.ReadSome();
          // A failed or empty read means the client has gone, which ends the handler.
          if (!r || r->empty()) return;
        }
      },
      o);
  ASSERT_TRUE(stalled);
  Telegram t = Bot();
  t.api_base = "https://localhost:" + std::to_string((*stalled)->port());
  t.timeout = 1s;
  auto start = Clock::now();
  auto r = t.Send(Context::Background(), "text");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("Telegram-Verbindung: Post \"" + t.api_base + "/bot***/sendMessage\": "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kToken)));
  // Send keeps the client's error as the cause of its own, so the kind of failure can still be
  // found behind the German text.
  EXPECT_TRUE(r.error().Is(net::ErrTimeout));
  // The bound lies well above the 1 second set here, for slow machines, and below the 30 seconds
  // from Bot(), so it shows that the changed limit was used.
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(FakeBotApi, ConnectionFailureShowsStarsForTheToken) {
  // Nothing listens on this port, so the attempt ends at the TCP connection, before any TLS.
  auto port = testkit::UnusedPort();
  ASSERT_TRUE(port);
  Telegram t = Bot();
  t.api_base = "https://127.0.0.1:" + std::to_string(*port);
  auto r = t.Send(Context::Background(), "text");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith(Sprintf("Telegram-Verbindung: Post \"https://127.0.0.1:%d/bot***/sendMessage\": ", *port)));
  EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kToken)));
}

TEST_F(FakeBotApi, CancelledContext) {
  auto cc = WithCancel(Context::Background());
  // Cancelled before Send starts; the cause must still be recognisable as ErrCancelled and not
  // only as a connection error.
  cc.cancel();
  auto r = Bot().Send(cc.ctx, "text");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kToken)));
}

// The proxy of the environment carries the request: it sees a CONNECT to the
// public API and, since the path travels inside TLS, never the token.
TEST_F(FakeBotApi, EnvironmentProxyIsUsed) {
  // Filled by the proxy's handler and read by the test, hence the lock. Both are declared before
  // the proxy so that they outlive it.
  std::mutex mu;
  std::vector<std::string> seen;
  auto proxy = ScriptedServer::Start([&](ServerConn& c) {
    // Reads the request head up to its closing blank line and then refuses with 403. No tunnel is
    // opened, so Send must report a connection error and not an API answer.
    while (auto line = c.ReadLine()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(*line);
      }
      if (line->empty()) break;
    }
    (void)c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(proxy);
  ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string((*proxy)->port()));
  Telegram t = Bot();
  t.api_base = "https://api.telegram.org";  // the production address
  auto r = t.Send(Context::Background(), "text");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Telegram-Verbindung: Post \"https://api.telegram.org/bot***/sendMessage\": "));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "CONNECT api.telegram.org:443 HTTP/1.1");
  for (const auto& l : seen) EXPECT_THAT(l, Not(HasSubstr(kToken)));
}

// Bot() overrides all three settings, so the other tests would not notice a changed default.
TEST(TelegramDefaults, PublicApiAndTwentySeconds) {
  Telegram t;
  EXPECT_EQ(t.api_base, "https://api.telegram.org");
  EXPECT_EQ(t.timeout, std::chrono::seconds(20));
  EXPECT_TRUE(t.ca_file.empty());
}

}  // namespace
}  // namespace corvid::notify
