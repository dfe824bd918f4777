#include "webui/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "machineid/machineid.h"
#include "mgmt/client.h"
#include "mgmt/signin.h"
#include "webui/gate.h"
#include "webui/page_data.h"

namespace corvid::webui {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// Sign-in requests are a few hundred bytes; nothing larger is taken in.
constexpr size_t kMaxBody = 64 << 10;
// What a whole request may be, and how long it may take to arrive.
constexpr HeadLimits kLimits{.max_bytes = 16 << 10, .max_lines = 64, .max_body = kMaxBody};
constexpr Clock::duration kRequestLimit = 5s;
// How much of the process's descriptors the page may hold: a quarter, so
// that jobs, the stores and the management link always find theirs. Within
// it: requests being answered at once (each on a thread of its own),
// sign-ins waiting for the management server (apart from those, so that
// they hold up no other request; each also holds the server's connection),
// and connections still arriving or waiting for their turn.
constexpr size_t kMaxActive = 64;
constexpr size_t kMaxSignIns = 4;
constexpr size_t kMaxWaiting = 4096;
// A request's thread needs little stack (a sign-in's TLS handshake is the
// deepest); small stacks are kept by the C library for the next thread
// rather than mapped anew for each request.
constexpr size_t kThreadStack = 1 << 20;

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

// One reply before it goes out.
struct Response {
  int status = 200;
  std::string type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones every reply carries
};

template <class T>
void writeJSON(Response& res, const T& value) {
  res.type = std::string(kJsonType);
  res.body = EncodeJson(value) + "\n";
}

void httpErr(Response& res, int status, const std::string& text) {
  res.status = status;
  writeJSON(res, ErrorReply{text});
}

void plain(Response& res, int status, std::string text) {
  res.status = status;
  res.type = std::string(kTextType);
  res.body = std::move(text);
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

// Every reply, refusals included, carries these. One request per
// connection: whatever a refused request left unread can never be taken
// for a request of its own, and a shutdown waits for no idle connection.
const std::vector<std::pair<std::string, std::string>>& commonHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", contentSecurityPolicy()},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Connection", "close"},
  };
  return headers;
}

// A refusal written straight to the socket, before any HTTP library took
// the connection.
std::string rawRefusal(int status, const std::string& reason) {
  const std::string body = EncodeJson(ErrorReply{reason}) + "\n";
  const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n", status,
                            phrase != nullptr ? phrase : "Error", kJsonType, body.size());
  for (const auto& [name, value] : commonHeaders()) out += name + ": " + value + "\r\n";
  return out + "\r\n" + body;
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

std::string numericHost(const sockaddr* sa) {
  if (sa == nullptr) return {};
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

std::string machineHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct ConnectionLimits {
  size_t active = 0;
  size_t sign_ins = 0;
  size_t waiting = 0;
};

ConnectionLimits limitsFor(uint64_t open_files) {
  const uint64_t share = open_files / 4;
  ConnectionLimits l;
  l.sign_ins = static_cast<size_t>(std::clamp<uint64_t>(share / 16, 1, kMaxSignIns));
  l.active = static_cast<size_t>(std::clamp<uint64_t>(share / 8, 2, kMaxActive));
  const uint64_t taken = l.active + l.sign_ins * kSignInDescriptors;
  l.waiting = static_cast<size_t>(std::clamp<uint64_t>(share > taken ? share - taken : 0, 4, kMaxWaiting));
  return l;
}

// The process's limit of open descriptors now.
uint64_t openFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  return l.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(l.rlim_cur);
}

enum class Method { kGet, kPost };

// The path of a request target, its query cut off, decoded whole: "%HH"
// gives its byte, a NUL too, and a "%" that starts no such escape stays as
// it is (as the HTTP library reads it). The library's own decoded path is
// a C text, which a decoded NUL ends early ("/api/status%00x" would name
// the status route); decoded here, such a path names no route.
std::string decodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      if (Result<std::string> byte = base::HexDecode(target.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out += target[i];
  }
  return out;
}

std::optional<Method> routeMethod(const std::string& path) {
  if (path == "/" || path == "/api/status") return Method::kGet;
  if (path == "/api/login" || path == "/api/logout") return Method::kPost;
  return std::nullopt;
}

// What the server keeps of one connection handed to the HTTP library.
struct ConnState {
  // Its request moved from the answering slots to the sign-in slots: its
  // answering slot was given back then, not at its end.
  bool apart = false;
};

// One request as the handlers see it.
struct Request {
  MHD_Connection* conn = nullptr;  // set once the head is in
  ConnState* state = nullptr;
  std::string method{};
  std::string path{};  // decoded whole, from the target as it came
  std::string remote_addr{};
  std::string local_addr{};
  int fd = -1;  // the client's connection
  std::string body{};
  bool answered = false;

  std::optional<std::string> header(const char* name) const {
    const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::string headerValue(const char* name) const { return header(name).value_or(""); }
};

// Cancels a sign-in once its client hangs up while it waits for the
// management server: no one is left to read its reply, and it would keep
// its slot until the enrolment's limit. It waits on the client's socket
// (nothing is read) and on the sign-in's own cancellation event, so it
// takes no descriptor of its own; a client that closes its sending side
// counts as gone, as nothing more can come from it.
class HangUpWatch {
 public:
  HangUpWatch(int client_fd, const Context& ctx, CancelFunc cancel) : cancel_(std::move(cancel)) {
    const int done = ctx.fd();
    if (client_fd < 0 || done < 0) return;
    thread_ = std::thread([client_fd, done, cancel = cancel_] {
      pollfd p[2] = {{client_fd, POLLRDHUP, 0}, {done, POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents != 0) return;
        if (p[0].revents != 0) return cancel();
      }
    });
  }
  // Ends the sign-in's context (it is over by then) and with it the watch.
  ~HangUpWatch() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

bool queue(MHD_Connection* conn, const Response& res) {
  MHD_Response* r = MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return false;
  if (!res.type.empty()) MHD_add_response_header(r, "Content-Type", res.type.c_str());
  for (const auto& [name, value] : commonHeaders()) MHD_add_response_header(r, name.c_str(), value.c_str());
  for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(res.status), r);
  MHD_destroy_response(r);
  return queued == MHD_YES;
}

}  // namespace

struct Server::Impl {
  Impl(api::Service& s, Options o) : svc(s), opts(std::move(o)) {}

  api::Service& svc;
  Options opts;
  std::unique_ptr<Gate> gate;
  MHD_Daemon* daemon = nullptr;
  ConnectionLimits limits;
  // Sign-ins: cancelled when the server shuts down and its grace is over.
  CancellableContext requests = WithCancel(Context::Background());
  std::atomic<size_t> sign_ins{0};

  int port = 0;
  std::string bound;                // host:port as bound
  std::set<std::string> own_hosts;  // Host header values that name this server

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;  // connections handed to the HTTP library and not yet closed
  bool started = false;
  bool shut_down = false;

  std::string hostname() const { return opts.hostname ? opts.hostname() : machineHostname(); }
  bool takeSignInSlot();

  bool handOff(int fd, const sockaddr* peer, socklen_t len);
  void connectionEnded();
  std::optional<Response> admit(const Request& req) const;
  Response answer(const Request& req);
  bool hostIsOurs(const Request& req) const;
  void handleUI(const Request& req, Response& res);
  void handleStatus(const Request& req, Response& res);
  void handleLogin(const Request& req, Response& res);
  void handleLogout(const Request& req, Response& res);

  static void* onTarget(void* cls, const char* target, MHD_Connection* conn);
  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* version, const char* upload, size_t* upload_size, void** state);
  static void onCompleted(void* cls, MHD_Connection* conn, void** state, MHD_RequestTerminationCode toe);
  static void onConnection(void* cls, MHD_Connection* conn, void** socket_state, MHD_ConnectionNotificationCode toe);
};

bool Server::Impl::handOff(int fd, const sockaddr* peer, socklen_t len) {
  {
    std::lock_guard lock(mu);
    ++open;
  }
  if (MHD_add_connection(daemon, fd, peer, len) == MHD_YES) return true;
  connectionEnded();
  return false;
}

void Server::Impl::connectionEnded() {
  {
    std::lock_guard lock(mu);
    --open;
  }
  cv.notify_all();
}

// Called with the request target as it came (null for a request line
// without one), before the HTTP library cuts off the query and decodes it;
// the request begins here and is deleted by onCompleted.
void* Server::Impl::onTarget(void*, const char* target, MHD_Connection*) {
  return new Request{.path = target != nullptr ? decodedPath(target) : std::string()};
}

// url, the library's decoded path, is not used: see decodedPath.
MHD_Result Server::Impl::onRequest(void* cls, MHD_Connection* conn, const char* /*url*/, const char* method,
                                   const char* /*version*/, const char* upload, size_t* upload_size, void** state) {
  Impl& s = *static_cast<Impl*>(cls);
  auto* req = static_cast<Request*>(*state);
  if (req == nullptr) {
    // Every target passes onTarget; without it the path stays empty, which
    // names no route.
    req = new Request{};
    *state = req;
  }
  if (req->conn == nullptr) {
    // The head is in: the checks that need no body answer at once, and the
    // body of a refused request is never read.
    req->conn = conn;
    req->method = method;
    if (const auto* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      req->state = static_cast<ConnState*>(ci->socket_context);
    }
    if (const auto* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      req->remote_addr = numericHost(ci->client_addr);
    }
    if (const auto* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      req->fd = ci->connect_fd;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(ci->connect_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        req->local_addr = numericHost(reinterpret_cast<sockaddr*>(&ss));
      }
    }
    if (std::optional<Response> refusal = s.admit(*req)) {
      req->answered = true;
      return queue(conn, *refusal) ? MHD_YES : MHD_NO;
    }
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // The gate let no body larger than this through.
    if (!req->answered && req->body.size() < kMaxBody) {
      req->body.append(upload, std::min(*upload_size, kMaxBody - req->body.size()));
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (req->answered) return MHD_YES;
  req->answered = true;
  return queue(conn, s.answer(*req)) ? MHD_YES : MHD_NO;
}

void Server::Impl::onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*state);
  *state = nullptr;
}

void Server::Impl::onConnection(void* cls, MHD_Connection*, void** socket_state, MHD_ConnectionNotificationCode toe) {
  Impl& s = *static_cast<Impl*>(cls);
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_state = new ConnState{};
    return;
  }
  if (toe != MHD_CONNECTION_NOTIFY_CLOSED) return;
  auto* state = static_cast<ConnState*>(*socket_state);
  const bool apart = state != nullptr && state->apart;
  delete state;
  *socket_state = nullptr;
  s.connectionEnded();
  if (s.gate && !apart) s.gate->Released();
}

bool Server::Impl::takeSignInSlot() {
  size_t n = sign_ins.load();
  do {
    if (n >= limits.sign_ins) return false;
  } while (!sign_ins.compare_exchange_weak(n, n + 1));
  return true;
}

// A page on this machine can be reached under a name an attacker controls
// (DNS rebinding): only names of this server itself are served. An address
// literal of the connection's own end cannot be rebound, so a page
// listening on every interface is still reachable by its addresses.
bool Server::Impl::hostIsOurs(const Request& req) const {
  std::string host = base::ToLowerAscii(req.headerValue("Host"));
  if (host.empty()) return false;
  if (host.back() == ']' || host.find(':') == std::string::npos) host += ":80";
  if (own_hosts.count(host) > 0) return true;
  const std::string local = unmapped(req.local_addr);
  if (!local.empty() && (host == hostPort(local, port) || host == hostPort(req.local_addr, port))) return true;
  return false;
}

// Every request passes these checks on its head alone, before its body
// is read; nullopt lets it through to its route.
std::optional<Response> Server::Impl::admit(const Request& req) const {
  Response res;
  if (!hostIsOurs(req)) {
    httpErr(res, 421, Sprintf("Host %q gehört nicht zu diesem Agenten", req.headerValue("Host")));
    return res;
  }
  // Browsers name the page that sends a request; only this page itself
  // may use the interface.
  if (const auto origin = req.header("Origin");
      origin && !base::EqualFoldAscii(*origin, "http://" + req.headerValue("Host"))) {
    httpErr(res, 403, "Anfrage einer fremden Seite abgewiesen");
    return res;
  }
  const std::optional<Method> allowed = routeMethod(req.path);
  if (!allowed) {
    plain(res, 404, "404 page not found\n");
    return res;
  }
  const bool is_get = req.method == "GET" || req.method == "HEAD";
  if (*allowed == Method::kGet ? !is_get : req.method != "POST") {
    res.headers.emplace_back("Allow", *allowed == Method::kGet ? "GET, HEAD" : "POST");
    plain(res, 405, "Method Not Allowed\n");
    return res;
  }
  if (*allowed == Method::kGet) return std::nullopt;

  // A form of another site can post plain text or form data without asking
  // first; JSON it cannot. A sign-out carries nothing, so it may come
  // without a body and without a type.
  const std::optional<std::string> type = req.header("Content-Type");
  const std::string length = req.headerValue("Content-Length");
  const bool bare = !type && (length.empty() || length == "0");
  if (!(req.path == "/api/logout" && bare)) {
    const std::string t = type.value_or("");
    const std::string_view media = base::TrimSpace(std::string_view(t).substr(0, t.find(';')));
    if (!base::EqualFoldAscii(media, "application/json")) {
      httpErr(res, 415, "Anfrage muss als application/json gesendet werden");
      return res;
    }
  }
  // Listening on every interface shows the state to the network, but only
  // someone at this machine may sign it in or out: otherwise any host on
  // the LAN could enrol the device at a server of its own.
  if (!isLoopbackPeer(req.remote_addr)) {
    httpErr(res, 403, "An- und Abmelden ist nur direkt an diesem Gerät möglich (über localhost)");
    return res;
  }
  return std::nullopt;
}

Response Server::Impl::answer(const Request& req) {
  Response res;
  if (req.path == "/") {
    handleUI(req, res);
  } else if (req.path == "/api/status") {
    handleStatus(req, res);
  } else if (req.path == "/api/login") {
    handleLogin(req, res);
  } else {
    handleLogout(req, res);
  }
  return res;
}

void Server::Impl::handleUI(const Request&, Response& res) {
  res.type = "text/html; charset=utf-8";
  res.body = std::string(page());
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
  // Judged as they will be sent: a line feed typed after the name is gone
  // by then.
  const std::string username(base::TrimSpace(in.Username));
  std::string server(base::TrimSpace(in.ServerURL));
  if (username.empty() || in.Password.empty()) return httpErr(res, 400, "Benutzername und Passwort erforderlich");
  if (const auto refused = mgmt::RefusedSignInField({username, in.Password, server})) {
    const char* name = *refused == mgmt::SignInField::kUsername   ? "username"
                       : *refused == mgmt::SignInField::kPassword ? "password"
                                                                   : "serverURL";
    return httpErr(res, 400, Sprintf("Steuerzeichen in %s nicht erlaubt", name));
  }
  if (server.empty()) server = opts.defaults.server_url;
  // The pinned certificate belongs to the default server only.
  const std::string fingerprint = server == opts.defaults.server_url ? opts.defaults.fingerprint : "";

  // A sign-in waits for the management server, up to its limit: it gives
  // its answering slot back and holds one of a few sign-in slots instead,
  // so sign-ins to a server that never answers keep no other request out.
  if (!takeSignInSlot()) {
    res.headers.emplace_back("Retry-After", "5");
    return httpErr(res, 503, "Es laufen schon zu viele Anmeldungen — bitte gleich noch einmal versuchen");
  }
  struct SlotGuard {
    std::atomic<size_t>& n;
    ~SlotGuard() { n.fetch_sub(1); }
  } slot{sign_ins};
  if (req.state != nullptr && !req.state->apart) {
    req.state->apart = true;
    gate->Released();
  }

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
  auto enrolled = [&] {
    HangUpWatch watch(req.fd, ctx.ctx, ctx.cancel);
    return mgmt::Enroll(ctx.ctx, cfg);
  }();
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
  (void)contentSecurityPolicy();  // computed once, before any thread needs it
  s.limits = limitsFor(s.opts.open_files != 0 ? s.opts.open_files : openFileLimit());

  // The HTTP library gets only connections whose whole request has
  // arrived; it speaks HTTP on them, a thread for each.
  s.daemon = MHD_start_daemon(
      MHD_USE_NO_LISTEN_SOCKET | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC, 0,
      nullptr, nullptr, &Impl::onRequest, &s,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.limits.active + s.limits.sign_ins + 16),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit).count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 << 10),
      MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onTarget, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s,
      MHD_OPTION_END);
  if (s.daemon == nullptr) return Unexpected(Error("Web-UI: HTTP-Dienst konnte nicht starten"));

  auto gate = Gate::Listen(addr.host, addr.port,
                           GateOptions{.limits = kLimits,
                                       .request_limit = kRequestLimit,
                                       .max_waiting = s.limits.waiting,
                                       .max_active = s.limits.active,
                                       .refusal = &rawRefusal,
                                       .hand_off = [&s](int fd, const sockaddr* peer, socklen_t len) {
                                         return s.handOff(fd, peer, len);
                                       },
                                       .on_failure = [&s](const Error& e) {
                                         if (!s.stopping && s.opts.on_failure) {
                                           s.opts.on_failure(Errorf("Web-UI auf %s: %v", s.bound, e));
                                         }
                                       }});
  if (!gate) {
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    return Unexpected(Errorf("listen tcp %s: %s", s.opts.listen, gate.error().message()));
  }
  const auto [bound_host, port] = (*gate)->Bound();
  {
    // Set before the gate's thread starts, which orders them before every
    // request; Address() reads them under the lock.
    std::lock_guard lock(s.mu);
    s.gate = std::move(*gate);
    s.port = port;
    s.bound = bound_host.empty() ? "" : hostPort(bound_host, port);
    s.own_hosts = {hostPort("localhost", port), hostPort("127.0.0.1", port), hostPort("::1", port)};
    if (!addr.host.empty()) s.own_hosts.insert(hostPort(addr.host, port));
    if (!s.bound.empty()) s.own_hosts.insert(s.bound);
    s.started = true;
  }
  s.gate->Start();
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
  // No new connection; those whose request is still arriving are closed.
  s.gate->Stop();
  // Requests being answered get the grace period, sign-ins waiting for the
  // management server among them: one whose server answers in time is
  // finished and saved (the server has made the device by then). What is
  // left after it is cancelled, which ends it at once, and every
  // connection is closed.
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, grace, [&] { return s.open == 0; });
  }
  s.requests.cancel();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}

}  // namespace corvid::webui
