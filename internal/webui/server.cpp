#include "webui/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "machineid/machineid.h"
#include "mgmt/client.h"
#include "webui/page_data.h"

namespace corvid::webui {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Sign-in requests are a few hundred bytes; nothing larger is read.
constexpr size_t kMaxBody = 64 << 10;

// --- replies (fields in alphabetical order, as the page and tools read them) ---

struct StatusReply {
  bool Busy = false;
  bool Enrolled = false;
  std::string Hostname;
  std::string Server;
  std::string Username;
  std::string Version;
  static constexpr auto JsonFields() {
    using S = StatusReply;
    return std::tuple(json::Field("busy", &S::Busy), json::Field("enrolled", &S::Enrolled),
                      json::Field("hostname", &S::Hostname), json::Field("server", &S::Server),
                      json::Field("username", &S::Username), json::Field("version", &S::Version));
  }
};

struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string ServerURL;
  static constexpr auto JsonFields() {
    using S = LoginRequest;
    return std::tuple(json::Field("username", &S::Username), json::Field("password", &S::Password),
                      json::Field("serverURL", &S::ServerURL));
  }
};

struct LoginReply {
  std::string Status;
  std::string Tenant;
  static constexpr auto JsonFields() {
    using S = LoginReply;
    return std::tuple(json::Field("status", &S::Status), json::Field("tenant", &S::Tenant));
  }
};

struct OkReply {
  std::string Status = "ok";
  static constexpr auto JsonFields() { return std::tuple(json::Field("status", &OkReply::Status)); }
};

struct ErrorReply {
  std::string Error;
  static constexpr auto JsonFields() { return std::tuple(json::Field("error", &ErrorReply::Error)); }
};

template <class T>
void writeJSON(Response& res, const T& value) {
  res.set_content(EncodeJson(value) + "\n", std::string(kJsonType));
}

void httpErr(Response& res, int status, const std::string& text) {
  res.status = status;
  writeJSON(res, ErrorReply{text});
}

std::string_view page() {
  return {reinterpret_cast<const char*>(generated::kPage), generated::kPageSize};
}

// The page's inline style sheets and scripts are allowed by their hashes
// and nothing else is: no other origin, no injected script, no framing.
std::string hashesOf(std::string_view doc, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string out;
  size_t at = 0;
  while ((at = doc.find(open, at)) != std::string_view::npos) {
    const size_t body = doc.find('>', at);
    if (body == std::string_view::npos) break;
    const size_t end = doc.find(close, body);
    if (end == std::string_view::npos) break;
    out += " 'sha256-" + base::Base64Encode(crypto::Sha256(doc.substr(body + 1, end - body - 1))) + "'";
    at = end + close.size();
  }
  return out.empty() ? " 'none'" : out;
}

const std::string& contentSecurityPolicy() {
  static const std::string csp = "default-src 'none'; script-src" + hashesOf(page(), "script") + "; style-src" +
                                 hashesOf(page(), "style") +
                                 "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return csp;
}

struct ListenAddr {
  std::string host;  // empty: every interface
  int port = 0;
};

Result<ListenAddr> parseListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(Errorf("Web-UI: ungültige Listen-Adresse %q", listen));
  ListenAddr a;
  std::string_view host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  a.host = std::string(host);
  const std::string_view port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return Unexpected(Errorf("Web-UI: ungültige Listen-Adresse %q", listen));
  }
  a.port = std::stoi(std::string(port));
  return a;
}

bool isIPv6Literal(std::string_view host) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

std::string hostPort(std::string_view host, int port) {
  const std::string h = isIPv6Literal(host) ? "[" + std::string(host) + "]" : std::string(host);
  return base::ToLowerAscii(h) + ":" + std::to_string(port);
}

// An IPv4 address mapped into IPv6 (as a dual-stack socket reports IPv4
// peers), as plain IPv4; anything else as it is.
std::string unmapped(const std::string& addr) {
  constexpr std::string_view kMapped = "::ffff:";
  if (addr.size() > kMapped.size() && base::EqualFoldAscii(std::string_view(addr).substr(0, kMapped.size()), kMapped) &&
      addr.find('.') != std::string::npos) {
    return addr.substr(kMapped.size());
  }
  return addr;
}

bool isLoopbackPeer(const std::string& addr) {
  const std::string a = unmapped(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string machineHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The listening socket is close-on-exec, so a program that replaces this
// one (after a self-update) does not inherit the port. No SO_REUSEPORT:
// a second agent on the same port must fail to start, not share it.
void listenSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
}

class HttpServer : public httplib::Server {
 public:
  // host:port of the listening socket ("" before binding).
  std::string BoundAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (svr_sock_ == INVALID_SOCKET || ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return {};
    }
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return {};
    }
    return hostPort(host, std::atoi(port));
  }
};

enum class Method { kGet, kPost };

std::optional<Method> routeMethod(const std::string& path) {
  if (path == "/" || path == "/api/status") return Method::kGet;
  if (path == "/api/login" || path == "/api/logout") return Method::kPost;
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  Impl(api::Service& s, Options o) : svc(s), opts(std::move(o)) {}

  api::Service& svc;
  Options opts;
  HttpServer http;
  std::thread thread;
  CancellableContext requests = WithCancel(Context::Background());

  int port = 0;
  std::string bound;                // host:port as bound
  std::set<std::string> own_hosts;  // Host header values that name this server

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool serving_ended = false;
  bool shut_down = false;

  std::string hostname() const { return opts.hostname ? opts.hostname() : machineHostname(); }

  void routes();
  HandlerResponse frame(const Request& req, Response& res);
  void dispatch(const Request& req, Response& res);
  bool hostIsOurs(const Request& req) const;
  void handleUI(const Request& req, Response& res);
  void handleStatus(const Request& req, Response& res);
  void handleLogin(const Request& req, Response& res);
  void handleLogout(const Request& req, Response& res);
};

namespace {

HandlerResponse refuse(Response& res, int status, const std::string& text) {
  httpErr(res, status, text);
  return HandlerResponse::Handled;
}

HandlerResponse plain(Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), std::string(kTextType));
  return HandlerResponse::Handled;
}

}  // namespace

// A page on this machine can be reached under a name an attacker controls
// (DNS rebinding): only names of this server itself are served. An address
// literal of the connection's own end cannot be rebound, so a page
// listening on every interface is still reachable by its addresses.
bool Server::Impl::hostIsOurs(const Request& req) const {
  std::string host = base::ToLowerAscii(req.get_header_value("Host"));
  if (host.empty()) return false;
  if (host.back() == ']' || host.find(':') == std::string::npos) host += ":80";
  if (own_hosts.count(host) > 0) return true;
  const std::string local = unmapped(req.local_addr);
  if (!local.empty() && (host == hostPort(local, port) || host == hostPort(req.local_addr, port))) return true;
  return false;
}

// How a request's body is framed decides before it is read: only a body
// of a declared, small length is read at all.
HandlerResponse Server::Impl::frame(const Request& req, Response& res) {
  if (req.has_header("Transfer-Encoding")) return refuse(res, 411, "Anfrage ohne Längenangabe abgewiesen");
  const bool may_carry_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                              req.method == "DELETE";
  if (!req.has_header("Content-Length")) {
    if (may_carry_body) return refuse(res, 411, "Anfrage ohne Längenangabe abgewiesen");
    return HandlerResponse::Unhandled;
  }
  const std::string length = req.get_header_value("Content-Length");
  if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(res, 400, "ungültige Längenangabe");
  }
  if (std::stoull(length) > kMaxBody) {
    return refuse(res, 413, Sprintf("Anfrage zu groß (höchstens %d KiB)", kMaxBody >> 10));
  }
  return HandlerResponse::Unhandled;
}

// Every request, its body read, passes these checks before its route.
void Server::Impl::dispatch(const Request& req, Response& res) {
  if (!hostIsOurs(req)) {
    return (void)refuse(res, 421, Sprintf("Host %q gehört nicht zu diesem Agenten", req.get_header_value("Host")));
  }
  // Browsers name the page that sends a request; only this page itself
  // may use the interface.
  if (req.has_header("Origin") &&
      !base::EqualFoldAscii(req.get_header_value("Origin"), "http://" + req.get_header_value("Host"))) {
    return (void)refuse(res, 403, "Anfrage einer fremden Seite abgewiesen");
  }
  const std::optional<Method> allowed = routeMethod(req.path);
  if (!allowed) return (void)plain(res, 404, "404 page not found\n");
  const bool is_get = req.method == "GET" || req.method == "HEAD";
  if (*allowed == Method::kGet ? !is_get : req.method != "POST") {
    res.set_header("Allow", *allowed == Method::kGet ? "GET, HEAD" : "POST");
    return (void)plain(res, 405, "Method Not Allowed\n");
  }
  if (req.path == "/") return handleUI(req, res);
  if (req.path == "/api/status") return handleStatus(req, res);

  // A form of another site can post plain text or form data without asking
  // first; JSON it cannot.
  const std::string type = req.get_header_value("Content-Type");
  const std::string_view media = base::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  if (!base::EqualFoldAscii(media, "application/json")) {
    return (void)refuse(res, 415, "Anfrage muss als application/json gesendet werden");
  }
  // Listening on every interface shows the state to the network, but only
  // someone at this machine may sign it in or out: otherwise any host on
  // the LAN could enrol the device at a server of its own.
  if (!isLoopbackPeer(req.remote_addr)) {
    return (void)refuse(res, 403, "An- und Abmelden ist nur direkt an diesem Gerät möglich (über localhost)");
  }
  if (req.path == "/api/login") return handleLogin(req, res);
  return handleLogout(req, res);
}

void Server::Impl::routes() {
  http.set_pre_routing_handler([this](const Request& req, Response& res) { return frame(req, res); });
  const auto all = [this](const Request& req, Response& res) { dispatch(req, res); };
  // The router only reads bodies; the routes and their methods are ours.
  http.Get(".*", all);
  http.Post(".*", all);
  http.Put(".*", all);
  http.Patch(".*", all);
  http.Delete(".*", all);
  http.Options(".*", all);
  http.set_default_headers({
      {"Content-Security-Policy", contentSecurityPolicy()},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  http.set_payload_max_length(kMaxBody);
  // One request per connection: whatever a refused request left unread
  // can never be taken for a request of its own, and a shutdown waits for
  // no idle connection.
  http.set_keep_alive_max_count(1);
  // A connection that sends nothing (browsers open spare ones) is dropped
  // soon, well within a shutdown's grace.
  http.set_keep_alive_timeout(2);
  http.set_socket_options(listenSocketOptions);
}

void Server::Impl::handleUI(const Request&, Response& res) {
  res.set_content(std::string(page()), "text/html; charset=utf-8");
}

void Server::Impl::handleStatus(const Request&, Response& res) {
  const model::ManagementConfig m = svc.ManagementLink();
  const bool enrolled = m.Enabled && !m.DeviceKey.empty();
  writeJSON(res, StatusReply{.Busy = svc.Busy(),
                             .Enrolled = enrolled,
                             .Hostname = hostname(),
                             .Server = enrolled ? m.ServerURL : opts.defaults.server_url,
                             .Username = m.Username,
                             .Version = opts.version});
}

void Server::Impl::handleLogin(const Request& req, Response& res) {
  LoginRequest in;
  if (auto decoded = DecodeJson(req.body, in); !decoded) return httpErr(res, 400, decoded.error().message());
  const std::string username(base::TrimSpace(in.Username));
  if (username.empty() || in.Password.empty()) return httpErr(res, 400, "Benutzername und Passwort erforderlich");
  std::string server(base::TrimSpace(in.ServerURL));
  if (server.empty()) server = opts.defaults.server_url;
  // The pinned certificate belongs to the default server only.
  const std::string fingerprint = server == opts.defaults.server_url ? opts.defaults.fingerprint : "";
  const std::string machine = machineid::Stable(svc.ManagementLink().MachineID);
  const std::string host = hostname();

  mgmt::Config cfg{.ServerURL = server,
                   .Fingerprint = fingerprint,
                   .Username = username,
                   .Password = in.Password,
                   .MachineID = machine,
                   .Name = host,
                   .Hostname = host,
                   .OS = "linux",
                   .Arch = "amd64",
                   .Version = opts.version};
  auto ctx = WithTimeout(requests.ctx, opts.enroll_timeout);
  ScopedCancel guard(ctx.cancel);
  auto enrolled = mgmt::Enroll(ctx.ctx, cfg);
  if (!enrolled) return httpErr(res, 401, enrolled.error().message());

  // The whole block is replaced in one update, so nothing of an earlier
  // sign-in (a token, another server's key) survives.
  auto saved = svc.UpdateSettings([&](model::Settings& s) -> Result<void> {
    model::ManagementConfig m;
    m.Enabled = true;
    m.ServerURL = server;
    m.Fingerprint = fingerprint;
    m.Username = username;
    m.Password = in.Password;
    m.MachineID = machine;
    m.DeviceID = enrolled->DeviceID;
    m.DeviceKey = enrolled->DeviceKey;
    m.ServerPubKey = enrolled->ServerPubKey;
    m.UpdateURL = opts.defaults.update_url;
    s.Management = std::move(m);
    return {};
  });
  if (!saved) return httpErr(res, 500, saved.error().message());
  writeJSON(res, LoginReply{.Status = "ok", .Tenant = enrolled->Tenant});
}

// Signing out only forgets the link here; the server is not asked.
void Server::Impl::handleLogout(const Request&, Response& res) {
  auto saved = svc.UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management = model::ManagementConfig{};
    return {};
  });
  if (!saved) return httpErr(res, 500, saved.error().message());
  writeJSON(res, OkReply{});
}

Server::Server(api::Service& svc, Options opts) : impl_(std::make_unique<Impl>(svc, std::move(opts))) {}

Server::~Server() { Shutdown(std::chrono::seconds(5)); }

Result<void> Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return Unexpected(Error("Web-UI: bereits gestartet"));
  }
  CORVID_ASSIGN_OR_RETURN(ListenAddr addr, parseListen(s.opts.listen));
  s.routes();

  // Every interface: IPv6 with IPv4 mapped in where the machine has IPv6,
  // else IPv4 alone.
  std::vector<std::string> hosts = addr.host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                     : std::vector<std::string>{addr.host};
  int port = -1;
  int bind_errno = 0;
  for (const std::string& h : hosts) {
    errno = 0;
    port = addr.port == 0 ? s.http.bind_to_any_port(h) : (s.http.bind_to_port(h, addr.port) ? addr.port : -1);
    if (port > 0) break;
    bind_errno = errno;
  }
  if (port <= 0) {
    return Unexpected(Errorf("listen tcp %s: %s", s.opts.listen,
                             bind_errno != 0 ? std::strerror(bind_errno) : "bind failed"));
  }
  {
    // Set before the serving thread starts, which orders them before every
    // request; Address() reads them under the lock.
    std::lock_guard lock(s.mu);
    s.port = port;
    s.bound = s.http.BoundAddress();
    s.own_hosts = {hostPort("localhost", port), hostPort("127.0.0.1", port), hostPort("::1", port)};
    if (!addr.host.empty()) s.own_hosts.insert(hostPort(addr.host, port));
    if (!s.bound.empty()) s.own_hosts.insert(s.bound);
  }

  s.thread = std::thread([&s] {
    const bool ok = s.http.listen_after_bind();
    {
      std::lock_guard lock(s.mu);
      s.serving_ended = true;
    }
    s.cv.notify_all();
    if (!s.stopping && s.opts.on_failure) {
      s.opts.on_failure(ok ? Errorf("Web-UI auf %s unerwartet beendet", s.bound)
                           : Errorf("Web-UI auf %s: Annehmen von Verbindungen fehlgeschlagen", s.bound));
    }
  });
  // stop() only reaches a server that runs, so Start returns once it does.
  while (!s.http.is_running()) {
    {
      std::lock_guard lock(s.mu);
      if (s.serving_ended) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(s.mu);
  s.started = true;
  return {};
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound.empty() ? impl_->opts.listen : impl_->bound;
}

void Server::Shutdown(Clock::duration grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.shut_down) return;
    s.shut_down = true;
  }
  s.stopping = true;
  s.http.stop();
  // Open requests get the grace period; then sign-ins still waiting for
  // the management server are cancelled, which ends them at once.
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, grace, [&] { return s.serving_ended; })) {
      lock.unlock();
      s.requests.cancel();
    }
  }
  if (s.thread.joinable()) s.thread.join();
  s.requests.cancel();
}

}  // namespace corvid::webui
