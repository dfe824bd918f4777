#include "webui/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "sys/files.h"
#include "testing/loopback_dial.h"
#include "testing/scripted_server.h"
#include "testing/webui_fixture.h"

namespace corvid::webui {
namespace {

using PageTest = testkit::WebUIPageTest;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::string Error() const {
    auto j = Json::parse(body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }
};

// One request with exactly these headers (the client adds Host unless it
// is given here, and the body's length: a POST always has one).
Reply Send(const std::string& host, int port, const std::string& method, const std::string& path,
           httplib::Headers headers = {}, const std::string& body = "", const std::string& type = "") {
  httplib::Client c(host, port);
  c.set_read_timeout(std::chrono::seconds(60));
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = body;
  if (!type.empty()) req.set_header("Content-Type", type);
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!c.send(req, res, err)) return Reply{-1, httplib::to_string(err), {}};
  return Reply{res.status, res.body, res.headers};
}

Reply Get(int port, const std::string& path) { return Send("127.0.0.1", port, "GET", path); }
Reply PostJSON(int port, const std::string& path, const std::string& body) {
  return Send("127.0.0.1", port, "POST", path, {}, body, "application/json");
}
Reply Login(int port, const Json& body) { return PostJSON(port, "/api/login", body.dump()); }

// A raw exchange, for requests a client library would not send.
std::string Raw(int port, const std::string& request, const std::string& later = "") {
  const int fd = testkit::DialLoopback(port);
  if (fd < 0) return "connect failed";
  (void)::write(fd, request.data(), request.size());
  if (!later.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)::write(fd, later.data(), later.size());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string ReadPage() {
  auto text = sys::ReadFile(std::string(CORVID_SOURCE_DIR) + "/internal/webui/page.html");
  return text ? *text : "";
}

TEST_F(PageTest, RoutesAndTheirReplies) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  const std::string html = ReadPage();
  ASSERT_FALSE(html.empty());

  struct Case {
    std::string method, path;
    int status;
    std::string type;
    std::string body;  // exact, unless empty
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", html},
      {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/api/status", 200, "application/json; charset=utf-8", ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/status/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/api/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"POST", "/api/status", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"GET", "/api/login", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"GET", "/api/logout", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"PUT", "/api/login", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"DELETE", "/", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = Send("127.0.0.1", port, c.method, c.path, {}, c.method == "GET" || c.method == "HEAD" ? "" : "{}",
                         c.method == "GET" || c.method == "HEAD" ? "" : "application/json");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Every reply, errors included, carries the strict headers.
    const std::string csp = r.Header("Content-Security-Policy");
    EXPECT_THAT(csp, StartsWith("default-src 'none'; script-src 'sha256-"));
    EXPECT_THAT(csp, HasSubstr("; style-src 'sha256-"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(csp, ::testing::Not(HasSubstr("unsafe")));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  EXPECT_EQ(Get(port, "/api/status").Header("Allow"), "");
  EXPECT_EQ(Send("127.0.0.1", port, "GET", "/api/login").Header("Allow"), "POST");
}

// A route is matched on the whole decoded path: a decoded NUL ends no path
// early ("/api/status%00x" is not the status route, "/%00" not the page),
// and a sign-out under such a path signs nothing out. Sent raw: a client
// library may rewrite the escapes.
TEST_F(PageTest, APathIsMatchedWhole) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
  model::ManagementConfig before = svc_->ManagementLink();
  ASSERT_TRUE(before.Enabled);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/status%00x", 404},
      {"GET", "/api/status%00", 404},
      {"GET", "/%00", 404},
      {"HEAD", "/%00", 404},
      {"GET", "/%00/api/status", 404},
      {"GET", "/%00?x=1", 404},
      {"POST", "/api/logout%00.html", 404},
      {"POST", "/api/logout%00", 404},
      {"POST", "/api/login%00", 404},
      {"GET", "/api/status%2500", 404},  // an escaped percent sign: the text "%00"
      {"GET", "/api/status%", 404},
      // Decoded whole, a path still names its route; the query is no part
      // of the path.
      {"GET", "/api/%73tatus", 200},
      {"GET", "/api/status?x=%00", 200},
      {"HEAD", "/?%00", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const bool post = c.method == "POST";
    const std::string reply =
        Raw(port, c.method + " " + c.target + " HTTP/1.1\r\n" + host +
                      (post ? "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" : "\r\n"));
    const size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    const std::string head = reply.substr(0, head_end + 2), body = reply.substr(head_end + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
    if (c.status == 404) {
      EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
      const std::string want = c.method == "HEAD" ? "" : "404 page not found\n";
      EXPECT_TRUE(body == want) << "body begins: " << body.substr(0, 120);
    }
    if (!(svc_->ManagementLink() == before)) {
      ADD_FAILURE() << "the sign-in is gone";
      ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
      before = svc_->ManagementLink();
    }
  }
}

TEST_F(PageTest, StatusInItsExactForm) {
  Options o = Defaults();
  o.hostname = [] { return std::string("nas<&>\"x\""); };
  auto page = StartPage(o);
  const Reply r = Get(PortOf(*page), "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"busy\":false,\"enrolled\":false,"
                    "\"hostname\":\"nas\\u003c\\u0026\\u003e\\\"x\\\"\",\"server\":\"" +
                        fake_->URL() + "\",\"username\":\"\",\"version\":\"1.8.2\"}\n");
}

TEST_F(PageTest, LoginStoresTheWholeBlockAndLogoutClearsIt) {
  // Remnants of an earlier link that a new sign-in must not keep.
  ASSERT_TRUE(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management.ServerURL = "https://old.example";
    s.Management.EnrollToken = "old-token";
    s.Management.ServerPubKey = "old-key";
    s.Management.DeviceID = "old-device";
    s.Management.MachineID = "0123456789abcdef0123456789abcdef";
    return {};
  }));
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  const size_t enrolments = fake_->Enrolments().size();

  // Key names in any case, unknown keys ignored, the username trimmed.
  const Reply r = PostJSON(port, "/api/login",
                           R"({"USERNAME":" kunde ","Password":"kunden-geheim","serverurl":"","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"tenant\":\"Musterfirma\"}\n");
  const int n = static_cast<int>(fake_->Enrolments().size());
  ASSERT_EQ(static_cast<size_t>(n), enrolments + 1);
  const Json sent = Json::parse(fake_->Enrolments().back().body);
  EXPECT_EQ(sent.value("username", ""), "kunde");
  EXPECT_EQ(sent.value("password", ""), "kunden-geheim");
  EXPECT_EQ(sent.value("machineId", ""), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sent.value("name", ""), "nas-test");
  EXPECT_EQ(sent.value("hostname", ""), "nas-test");
  EXPECT_EQ(sent.value("os", ""), "linux");
  EXPECT_EQ(sent.value("arch", ""), "amd64");
  EXPECT_EQ(sent.value("agentVersion", ""), "1.8.2");

  model::ManagementConfig want;
  want.Enabled = true;
  want.ServerURL = fake_->URL();
  want.Fingerprint = fake_->Fingerprint();
  want.Username = "kunde";
  want.Password = "kunden-geheim";
  want.MachineID = "0123456789abcdef0123456789abcdef";
  want.DeviceID = testkit::FakeMgmtServer::DeviceID(n);
  want.DeviceKey = testkit::FakeMgmtServer::DeviceKey(n);
  want.ServerPubKey = fake_->Signer().PublicKeyBase64();
  want.UpdateURL = "https://updates.example";
  EXPECT_EQ(svc_->ManagementLink(), want);
  const Json status = Json::parse(Get(port, "/api/status").body);
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["username"], "kunde");
  EXPECT_EQ(status["server"], fake_->URL());

  const size_t heartbeats = fake_->Heartbeats().size();
  const Reply out = PostJSON(port, "/api/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(svc_->ManagementLink(), model::ManagementConfig{});
  // The server is not told.
  EXPECT_EQ(fake_->Enrolments().size(), enrolments + 1);
  EXPECT_EQ(fake_->Heartbeats().size(), heartbeats);
  EXPECT_EQ(Json::parse(Get(port, "/api/status").body)["enrolled"], false);

  // Signing out when not signed in is no error and saves the empty block.
  ASSERT_TRUE(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management.Username = "left-over";
    return {};
  }));
  EXPECT_EQ(PostJSON(port, "/api/logout", "{}").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(svc_->ManagementLink(), model::ManagementConfig{});
}

TEST_F(PageTest, TheDefaultFingerprintIsPinnedOnlyForTheDefaultAddress) {
  // The default is the fake server by name, another address reaches the
  // same server by number; trust comes from the pin or from the CA.
  const std::string port_text = fake_->URL().substr(fake_->URL().rfind(':'));
  const std::string by_name = "https://localhost" + port_text;
  const std::string by_number = fake_->URL();
  const std::string wrong = "AA:BB:" + std::string(fake_->Fingerprint().substr(4));
  testkit::TempDir no_certs("certs-");
  testkit::ScopedEnv cert_dir("SSL_CERT_DIR", no_certs.path());
  struct Case {
    std::string name, server_url, default_fp, trust;
    int status;
    std::string error;        // part of the error text when refused
    std::string stored_fp;    // when signed in
    std::string stored_url;
  };
  const std::string ca = fake_->Pki().ca_cert_file;
  const std::string none = fake_->Pki().empty_trust_file;
  const std::vector<Case> cases = {
      {"empty address: the default, pinned", "", fake_->Fingerprint(), none, 200, "", fake_->Fingerprint(), by_name},
      {"the default typed in", "  " + by_name + "  ", fake_->Fingerprint(), none, 200, "", fake_->Fingerprint(),
       by_name},
      {"the default with a wrong pin", "", wrong, ca, 401, "Zertifikat-Fingerprint stimmt nicht", "", ""},
      {"another address ignores the pin", by_number, wrong, ca, 200, "", "", by_number},
      {"another address is not pinned", by_number, fake_->Fingerprint(), none, 401, "Server nicht erreichbar", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv trust("SSL_CERT_FILE", c.trust);
    Options o = Defaults();
    o.defaults.server_url = by_name;
    o.defaults.fingerprint = c.default_fp;
    auto page = StartPage(o);
    const int port = PortOf(*page);
    const model::ManagementConfig before = svc_->ManagementLink();
    const Reply r = Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}, {"serverURL", c.server_url}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_THAT(r.Error(), HasSubstr(c.error));
      EXPECT_EQ(svc_->ManagementLink(), before);
      continue;
    }
    const model::ManagementConfig m = svc_->ManagementLink();
    EXPECT_EQ(m.Fingerprint, c.stored_fp);
    EXPECT_EQ(m.ServerURL, c.stored_url);
    const Json st = Json::parse(Get(port, "/api/status").body);
    EXPECT_EQ(st["enrolled"], true);
    EXPECT_EQ(st["server"], c.stored_url);
    // Signed out, the page names the default server again.
    ASSERT_EQ(PostJSON(port, "/api/logout", "").status, 200);
    EXPECT_EQ(Json::parse(Get(port, "/api/status").body)["server"], by_name);
  }
}

TEST_F(PageTest, RefusedSignInsChangeNothing) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
  model::ManagementConfig before = svc_->ManagementLink();
  ASSERT_TRUE(before.Enabled);

  struct Case {
    std::string body;
    int status;
    std::string error;  // exact, or "*" for any non-empty text
  };
  const std::vector<Case> cases = {
      {"", 400, "*"},
      {"[1]", 400, "*"},
      {"{\"username\":", 400, "*"},
      {R"({"username":"   ","password":"x"})", 400, "Benutzername und Passwort erforderlich"},
      {R"({"username":"kunde","password":""})", 400, "Benutzername und Passwort erforderlich"},
      {R"({"username":"kunde"})", 400, "Benutzername und Passwort erforderlich"},
      // Only the username is trimmed: blanks are a password to send.
      {R"({"username":"kunde","password":"   "})", 401, "Anmeldung abgelehnt — Benutzername/Passwort prüfen"},
      {R"({"username":"kunde","password":"falsch"})", 401, "Anmeldung abgelehnt — Benutzername/Passwort prüfen"},
      {R"({"username":"kunde","password":"kunden-geheim","serverURL":"http://192.0.2.1:1"})", 401,
       "TRELLIS: unverschlüsselte Verbindung nur zu diesem Rechner erlaubt (http://192.0.2.1:1)"},
      // A control character in the address or inside the name, a NUL
      // anywhere: refused before anything is sent.
      {R"({"username":"kunde","password":"kunden-geheim","serverURL":"http://192.0.2.1:1\u0000@127.0.0.1/"})", 400,
       "Steuerzeichen in serverURL nicht erlaubt"},
      {R"({"username":"kunde","password":"kunden-geheim","serverURL":"http://192.0.2.1:1\t@127.0.0.1/"})", 400,
       "Steuerzeichen in serverURL nicht erlaubt"},
      {R"({"username":"kunde\u0000x","password":"kunden-geheim"})", 400, "Steuerzeichen in username nicht erlaubt"},
  };
  const size_t enrolments_before = fake_->Enrolments().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = PostJSON(port, "/api/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    if (c.error == "*") {
      EXPECT_NE(r.Error(), "") << r.body;
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
    EXPECT_EQ(svc_->ManagementLink(), before);
  }
  // Only the two refused by the server itself reached it.
  ASSERT_EQ(fake_->Enrolments().size(), enrolments_before + 2);
  EXPECT_EQ(Json::parse(fake_->Enrolments()[enrolments_before].body).value("password", ""), "   ");
}

// Fields are trimmed as the sign-in trims them before they are judged; the
// password goes as given, but for a NUL.
TEST_F(PageTest, SignInFieldsAreJudgedAsTheyWillBeSent) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  const std::string refused_by_server = "Anmeldung abgelehnt — Benutzername/Passwort prüfen";
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string error;      // exact, unless signed in
    std::string sent_pass;  // the password the server got; "" when nothing reached it
  };
  const std::vector<Case> cases = {
      {"a line feed after the name", {{"username", "kunde\n"}, {"password", "kunden-geheim"}}, 200, "",
       "kunden-geheim"},
      {"blanks around the name", {{"username", "\t kunde \r\n"}, {"password", "kunden-geheim"}}, 200, "",
       "kunden-geheim"},
      {"a line feed after the address",
       {{"username", "kunde"}, {"password", "kunden-geheim"}, {"serverURL", fake_->URL() + "\n"}}, 200, "",
       "kunden-geheim"},
      {"a name of blanks and a tab", {{"username", " \t "}, {"password", "kunden-geheim"}}, 400,
       "Benutzername und Passwort erforderlich", ""},
      {"a tab in the password", {{"username", "kunde"}, {"password", "kunden\tgeheim"}}, 401, refused_by_server,
       "kunden\tgeheim"},
      {"an escape and a DEL in the password", {{"username", "kunde"}, {"password", "\x1b[2J\x7f"}}, 401,
       refused_by_server, "\x1b[2J\x7f"},
      {"a line feed ending the password", {{"username", "kunde"}, {"password", "kunden-geheim\n"}}, 401,
       refused_by_server, "kunden-geheim\n"},
      {"a NUL in the password", {{"username", "kunde"}, {"password", std::string("kunden-geheim\0x", 15)}}, 400,
       "Steuerzeichen in password nicht erlaubt", ""},
      {"an escape inside the name", {{"username", "kun\x1b[2Jde"}, {"password", "kunden-geheim"}}, 400,
       "Steuerzeichen in username nicht erlaubt", ""},
      {"a line feed inside the address",
       {{"username", "kunde"}, {"password", "kunden-geheim"}, {"serverURL", fake_->URL() + "\n/x"}}, 400,
       "Steuerzeichen in serverURL nicht erlaubt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PostJSON(port, "/api/logout", "").status, 200);
    const size_t enrolments = fake_->Enrolments().size();
    const Reply r = Login(port, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
    }
    if (c.sent_pass.empty()) {
      EXPECT_EQ(fake_->Enrolments().size(), enrolments) << "sent to the server";
    } else {
      ASSERT_EQ(fake_->Enrolments().size(), enrolments + 1);
      const Json sent = Json::parse(fake_->Enrolments().back().body);
      EXPECT_EQ(sent.value("username", ""), "kunde");
      EXPECT_EQ(sent.value("password", ""), c.sent_pass);
    }
    const model::ManagementConfig m = svc_->ManagementLink();
    EXPECT_EQ(m.Enabled, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(m.Username, "kunde");
      // The address trimmed is the default one, whose certificate is pinned.
      EXPECT_EQ(m.ServerURL, fake_->URL());
      EXPECT_EQ(m.Fingerprint, fake_->Fingerprint());
    }
  }
}

std::string HttpsURL(const testkit::SilentListener& l) { return "https://127.0.0.1:" + std::to_string(l.port()); }

TEST_F(PageTest, AnEnrolmentThatHangsEndsAtItsLimit) {
  auto silent = testkit::SilentListener::Start(16);
  ASSERT_TRUE(silent);
  Options o = Defaults();
  o.enroll_timeout = std::chrono::milliseconds(300);
  auto page = StartPage(o);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply r =
      Login(PortOf(*page), {{"username", "kunde"}, {"password", "x"}, {"serverURL", HttpsURL(**silent)}});
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.Error(), StartsWith("Server nicht erreichbar: "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(PageTest, RefusesRequestsNotMeantForIt) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
  const model::ManagementConfig before = svc_->ManagementLink();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string p = ":" + std::to_string(port);

  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    std::string type;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      // Names that are not this server (DNS rebinding).
      {"foreign host", "GET", "/api/status", {{"Host", "evil.example" + p}}, "", "", 421},
      {"foreign host, page", "GET", "/", {{"Host", "evil.example"}}, "", "", 421},
      {"foreign host, logout", "POST", "/api/logout", {{"Host", "attacker.test" + p}}, "application/json", "", 421},
      {"other port", "GET", "/api/status", {{"Host", "127.0.0.1:" + std::to_string(port + 1)}}, "", "", 421},
      {"no port", "GET", "/api/status", {{"Host", "127.0.0.1"}}, "", "", 421},
      {"localhost", "GET", "/api/status", {{"Host", "localhost" + p}}, "", "", 200},
      {"LOCALHOST", "GET", "/api/status", {{"Host", "LOCALHOST" + p}}, "", "", 200},
      {"IPv6 loopback", "GET", "/api/status", {{"Host", "[::1]" + p}}, "", "", 200},
      // Requests that other sites' pages send.
      {"foreign origin", "POST", "/api/logout", {{"Origin", "http://evil.example"}}, "application/json", "", 403},
      {"null origin", "POST", "/api/logout", {{"Origin", "null"}}, "application/json", "", 403},
      {"https origin", "POST", "/api/logout", {{"Origin", "https://" + self}}, "application/json", "", 403},
      {"origin of another name", "POST", "/api/logout", {{"Origin", "http://localhost" + p}}, "application/json", "",
       403},
      {"foreign origin, status", "GET", "/api/status", {{"Origin", "http://evil.example"}}, "", "", 403},
      {"form post", "POST", "/api/logout", {}, "application/x-www-form-urlencoded", "a=b", 415},
      {"text post", "POST", "/api/login", {}, "text/plain", R"({"username":"kunde","password":"kunden-geheim"})", 415},
      {"no type", "POST", "/api/login", {}, "", "", 415},
      {"a body without a type", "POST", "/api/logout", {}, "", "{}", 415},
      {"json look-alike", "POST", "/api/logout", {}, "application/jsonx", "", 415},
      {"too large", "POST", "/api/login", {}, "application/json", std::string((64 << 10) + 1, ' '), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send("127.0.0.1", port, c.method, c.path, c.headers, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_NE(r.Error(), "");
    }
    EXPECT_EQ(svc_->ManagementLink(), before);
  }
  // A body without a length is not read at all.
  const std::string chunked = Raw(port, "POST /api/logout HTTP/1.1\r\nHost: " + self +
                                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_THAT(chunked, StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(svc_->ManagementLink(), before);
  // The same page itself may sign out.
  const Reply own = Send("127.0.0.1", port, "POST", "/api/logout", {{"Origin", "http://" + self}}, "",
                         "application/json; charset=utf-8");
  EXPECT_EQ(own.status, 200);
  EXPECT_FALSE(svc_->ManagementLink().Enabled);
  // So may a bare request from this machine, without body or type.
  ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
  const std::string bare = Raw(port, "POST /api/logout HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
  EXPECT_THAT(bare, StartsWith("HTTP/1.1 200 "));
  EXPECT_FALSE(svc_->ManagementLink().Enabled);
}

// A refused request's body must never be read as a request of its own: a
// page of another site could hide a sign-out (or a sign-in at its own
// server) in the body of a request that the checks refuse.
TEST_F(PageTest, ARefusedBodyIsNeverTakenForARequest) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string hidden =
      "POST /api/logout HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n";
  for (const std::string& head : std::vector<std::string>{
           "POST /api/logout HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n",
           "POST /api/logout HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n",
           "POST /api/nothing HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n",
       }) {
    SCOPED_TRACE(head);
    ASSERT_EQ(Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}).status, 200);
    // The head first, the body a moment later, as a large body arrives.
    const std::string out = Raw(port, head + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n",
                                hidden);
    EXPECT_THAT(out, ::testing::MatchesRegex("HTTP/1.1 4[0-9][0-9] [^\n]*\r\n.*"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("HTTP/1.1 200")));
    EXPECT_TRUE(svc_->ManagementLink().Enabled);
  }
}

TEST_F(PageTest, SignInAndOutOnlyFromThisMachine) {
  const std::string lan = testkit::NonLoopbackIPv4();
  if (lan.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  Options o = Defaults();
  o.listen = ":0";
  auto page = StartPage(o);
  const int port = PortOf(*page);
  const Json creds = {{"username", "kunde"}, {"password", "kunden-geheim"}};
  const size_t enrolments = fake_->Enrolments().size();

  // From the network the state can be read, but no one signs in or out.
  const Reply st = Send(lan, port, "GET", "/api/status");
  EXPECT_EQ(st.status, 200) << st.body;
  const Reply in = Send(lan, port, "POST", "/api/login", {}, creds.dump(), "application/json");
  EXPECT_EQ(in.status, 403);
  EXPECT_EQ(in.Error(), "An- und Abmelden ist nur direkt an diesem Gerät möglich (über localhost)");
  EXPECT_EQ(fake_->Enrolments().size(), enrolments);
  EXPECT_FALSE(svc_->ManagementLink().Enabled);

  // On loopback the same page signs in; the network cannot sign it out.
  ASSERT_EQ(Login(port, creds).status, 200);
  const Reply out = Send(lan, port, "POST", "/api/logout", {}, "", "application/json");
  EXPECT_EQ(out.status, 403);
  EXPECT_TRUE(svc_->ManagementLink().Enabled);
}

bool IsCloseOnExecListener(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) != 0 || listening == 0) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port) continue;
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  ADD_FAILURE() << "no listening socket on port " << port;
  return false;
}

TEST_F(PageTest, StartAddressAndShutdown) {
  std::atomic<int> failures{0};
  Options o = Defaults();
  o.on_failure = [&](const Error&) { ++failures; };
  Server page(*svc_, o);
  ASSERT_TRUE(page.Start());
  const int port = PortOf(page);
  EXPECT_EQ(page.Address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_GT(port, 0);
  EXPECT_TRUE(IsCloseOnExecListener(port));

  // A second server on the same port fails at Start.
  Options same = Defaults();
  same.listen = page.Address();
  Server second(*svc_, same);
  auto bound = second.Start();
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error().message(), HasSubstr("listen tcp " + page.Address()));
  Options bad = Defaults();
  bad.listen = "nowhere";
  EXPECT_FALSE(Server(*svc_, bad).Start());

  // A browser-like connection kept open does not hold the shutdown up
  // beyond its grace.
  httplib::Client keep("127.0.0.1", port);
  keep.set_keep_alive(true);
  ASSERT_EQ(keep.Get("/api/status")->status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  page.Shutdown(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  page.Shutdown(std::chrono::seconds(5));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Get(port, "/api/status").status, -1);
}

// A sign-in under way when the page shuts down gets the grace that open
// requests get: its server answers after the shutdown began, and the
// sign-in is finished and saved.
TEST_F(PageTest, ASignInAnsweredWithinTheGraceIsSaved) {
  auto page = StartPage(Defaults());
  const int port = PortOf(*page);
  const size_t enrolments = fake_->Enrolments().size();
  auto hold = fake_->HoldEnrolments();
  auto login = std::async(std::launch::async,
                          [&] { return Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}}); });
  ASSERT_TRUE(fake_->WaitEnrolments(enrolments + 1, std::chrono::seconds(60)));
  // A request still arriving, which the shutdown closes first: its close
  // says that the shutdown has begun (a request past its limit would be
  // told 408 instead).
  const int arriving = testkit::DialLoopback(port);
  ASSERT_GE(arriving, 0);
  const std::string partial = "GET /api/status HTTP/1.1\r\n";
  ASSERT_EQ(::write(arriving, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto stopped = std::async(std::launch::async, [&] { page->Shutdown(std::chrono::seconds(5)); });
  std::string told;
  const bool closed = testkit::WaitPeerClosed(arriving, std::chrono::seconds(30), &told);
  ::close(arriving);
  hold.Release();
  ASSERT_TRUE(closed);
  EXPECT_EQ(told, "") << "the request still arriving was not closed by the shutdown";

  const Reply r = login.get();
  stopped.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"tenant\":\"Musterfirma\"}\n");
  const model::ManagementConfig m = svc_->ManagementLink();
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.Username, "kunde");
  EXPECT_FALSE(m.DeviceID.empty());
  EXPECT_FALSE(m.DeviceKey.empty());
}

// A sign-in whose server is still silent when the grace is over is
// cancelled then: the shutdown does not wait for the enrolment's own limit.
TEST_F(PageTest, ASignInStillWaitingAfterTheGraceIsCancelled) {
  auto silent = testkit::SilentListener::Start(16);
  ASSERT_TRUE(silent);
  Options o = Defaults();
  o.enroll_timeout = std::chrono::hours(1);
  auto page = StartPage(o);
  const int port = PortOf(*page);
  auto login = std::async(std::launch::async, [&] {
    return Login(port, {{"username", "kunde"}, {"password", "x"}, {"serverURL", HttpsURL(**silent)}});
  });
  pollfd incoming{(*silent)->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 60000), 1) << "the sign-in never dialled";
  ASSERT_EQ((*silent)->Hold(), 1u);
  auto stopped = std::async(std::launch::async, [&] { page->Shutdown(std::chrono::milliseconds(200)); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the shutdown hangs";
  EXPECT_TRUE((*silent)->WaitClientClosed(0, std::chrono::seconds(30)));
  // Its reply may or may not have gone out before the connections were
  // closed; nothing is stored either way.
  const Reply r = login.get();
  if (r.status != -1) {
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.Error(), HasSubstr("context canceled"));
  }
  EXPECT_FALSE(svc_->ManagementLink().Enabled);
}

// A sign-in whose client hung up while its server keeps it waiting is
// cancelled and gives its slot back: it drops its connection to the
// server, and the next sign-in is served, not told that too many run.
TEST_F(PageTest, ASignInWhoseClientHungUpGivesItsSlotBack) {
  testkit::ScopedEnv trust("SSL_CERT_FILE", fake_->Pki().ca_cert_file);
  auto mute = testkit::MuteTlsServer::Start(fake_->Pki().cert_file, fake_->Pki().key_file);
  ASSERT_TRUE(mute) << mute.error().message();
  Options o = Defaults();
  o.open_files = 64;  // room for one sign-in at a time
  o.enroll_timeout = std::chrono::hours(1);
  auto page = StartPage(o);
  const int port = PortOf(*page);
  const std::string body =
      Json{{"username", "kunde"}, {"password", "kunden-geheim"}, {"serverURL", (*mute)->URL()}}.dump();
  const std::string request = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Sends a sign-in that reaches the mute server; its connection.
  auto waitingSignIn = [&](size_t n) {
    const int client = testkit::DialLoopback(port);
    EXPECT_GE(client, 0);
    EXPECT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE((*mute)->WaitArrived(n, std::chrono::seconds(60))) << "never sent";
    return client;
  };
  // Well below the HTTP client's own limit of 30 s.
  auto signInGone = [&](size_t n) { return (*mute)->WaitGone(n, std::chrono::seconds(20)); };

  // A client that shuts its sending side: nothing more can come from it.
  // Its reply, if it still reads, comes once the slot is given back.
  const int half = waitingSignIn(1);
  ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
  EXPECT_TRUE(signInGone(1)) << "the sign-in still waits for its server";
  std::string reply;
  EXPECT_TRUE(testkit::WaitPeerClosed(half, std::chrono::seconds(30), &reply));
  ::close(half);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(reply, HasSubstr("context canceled"));
  const Reply next = Login(port, {{"username", "kunde"}, {"password", "kunden-geheim"}, {"serverURL", fake_->URL()}});
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(svc_->ManagementLink().ServerURL, fake_->URL());

  // A client that closes its connection.
  ::close(waitingSignIn(2));
  EXPECT_TRUE(signInGone(2)) << "the sign-in still waits for its server";
}

}  // namespace
}  // namespace corvid::webui
