#include "net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "net/https.h"
#include "testing/env.h"
#include "testing/scripted_server.h"

namespace corvid::net {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// What the parser makes of an address is what a check sees: the host a
// request connects to, whatever user information or odd spelling comes
// before it; and a text it cannot read whole is refused, not shortened.
TEST(Url, HostAsTheHttpClientReadsIt) {
  struct Case {
    std::string text;
    std::string host;  // "" : refused
  };
  const Case cases[] = {
      {"https://trellis.example.org", "trellis.example.org"},
      {"http://127.0.0.1:8080/x/", "127.0.0.1"},
      {"http://[::1]:9/x", "::1"},
      {"http://user:pw@10.0.0.1/", "10.0.0.1"},
      {"http://10.77.0.1:8080@127.0.0.1/", "127.0.0.1"},
      {"http://127.1:8080/", "127.0.0.1"},
      {"http://10.77.0.1:8080\0@127.0.0.1/"s, ""},
      {"http://10.77.0.1:8080\t@127.0.0.1/", ""},
      {"http://10.77.0.1:8080\r\n@127.0.0.1/", ""},
      {"http://10.77.0.1:8080 @127.0.0.1/", ""},
      {"http://a\x7f.example/", ""},
      {"http://a@10.77.0.1@127.0.0.1/", ""},
      {"ftp://example.org/", ""},
      {"trellis.example.org", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::EscapeControls(c.text));
    auto url = Url::Parse(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(url) << url->Host();
      EXPECT_THAT(url.error().message(), HasSubstr("invalid URL"));
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(url->Host(), c.host);
    }
  }
}

TEST(Url, JoinPathKeepsTheBaseAndDropsItsTrailingSlashes) {
  struct Case {
    std::string base, want;
  } const cases[] = {
      {"https://t.example", "https://t.example/api/v1/enroll"},
      {"https://t.example/", "https://t.example/api/v1/enroll"},
      {"https://t.example/trellis//", "https://t.example/trellis/api/v1/enroll"},
      {"http://127.0.0.1:8080/p?x=1", "http://127.0.0.1:8080/p/api/v1/enroll?x=1"},
  };
  for (const Case& c : cases) {
    auto base = Url::Parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto joined = base->JoinPath("/api/v1/enroll");
    ASSERT_TRUE(joined) << c.base;
    EXPECT_EQ(joined->String(), c.want);
    EXPECT_EQ(base->String().find("/api/"), std::string::npos) << "the base changed";
  }
}

// A request to a parsed address goes exactly there.
TEST(Url, ThePostGoesWhereTheParsedAddressSays) {
  testkit::ScopedNoProxy no_proxy;
  std::string head;
  auto server = testkit::ScriptedServer::Start([&](testkit::ServerConn& conn) {
    for (auto line = conn.ReadLine(); line && !line->empty(); line = conn.ReadLine()) head += *line + "\n";
    (void)conn.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  ASSERT_TRUE(server);
  auto url = Url::Parse("http://someone@127.0.0.1:" + std::to_string((*server)->port()) + "/base/");
  ASSERT_TRUE(url);
  auto target = url->JoinPath("/api/v1/enroll");
  ASSERT_TRUE(target);
  auto resp = HttpClient().Post(Context::Background(), *target, "application/json", "{}");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  EXPECT_THAT(head, ::testing::StartsWith("POST /base/api/v1/enroll HTTP/1.1\n"));
}

// A text URL with a NUL is refused by the client rather than cut short.
TEST(Url, TheClientRefusesATextUrlWithANul) {
  auto resp = HttpClient().Post(Context::Background(), "http://10.77.0.1:1\0@127.0.0.1:1/"s, "application/json", "{}");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("invalid method or URL"));
}

}  // namespace
}  // namespace corvid::net
