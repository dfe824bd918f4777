#include "net/https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/tls.h"

namespace corvid::net {

namespace {

Result<void> GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Unexpected(Errorf("http: libcurl initialisation: %s", curl_easy_strerror(rc)));
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The URL as errors may show it: without "user:password@".
std::string UrlForErrors(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

// Go's spelling of the method in errors: "Post", "Get".
std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

struct Transfer {
  const HttpClientOptions* opts = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  int status = 0;  // of the reply being received, from its status line
  bool headers_done = false;  // the current reply's header block ended
  uint64_t received = 0;
  bool over_limit = false;
  bool error_text_cut = false;  // over_limit hit an error text beside a writer
  std::optional<Error> writer_error;
  tlsdetail::PinState pin;
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t n = size * nmemb;
  Writer* const writer = t->status >= 200 && t->status <= 299 ? t->req->body_writer : nullptr;
  // A caller that streams the body wants only the start of an error text.
  const bool error_text = t->req->body_writer != nullptr && writer == nullptr;
  const uint64_t limit = error_text ? std::min(t->opts->max_body, kErrorBodyLimit) : t->opts->max_body;
  const uint64_t room = limit - std::min(t->received, limit);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
  if (take > 0) {
    if (writer != nullptr) {
      auto w = writer->Write(std::string_view(ptr, take));
      if (!w) {
        t->writer_error = w.error();
        return 0;
      }
    } else {
      t->resp.body.append(ptr, take);
    }
  }
  t->received += take;
  if (take < n) {
    t->over_limit = true;
    t->error_text_cut = error_text;
    return 0;  // stops the transfer
  }
  return n;
}

size_t OnHeader(char* buf, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t n = size * nitems;
  std::string_view line = Trim(std::string_view(buf, n));
  if (line.substr(0, 5) == "HTTP/") {
    t->resp.headers.clear();  // a new reply (after 1xx or a redirect)
    t->headers_done = false;
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return n;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  tlsdetail::InstallPinCheck(static_cast<SSL_CTX*>(ssl_ctx), &t->pin);
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct HeaderList {
  curl_slist* head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head); }
  bool Append(const std::string& line) {
    curl_slist* n = curl_slist_append(head, line.c_str());
    if (n == nullptr) return false;
    head = n;
    return true;
  }
};

bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
// libcurl takes headers as C strings: a NUL would send the value cut short
// (a key "KEY\0REST" goes out as "KEY"), and CR or LF would start a new one.
bool BadHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

long Millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

}  // namespace

std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
  return text;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  return perform(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& req, const Url* target) const {
  const std::string method = req.method.empty() ? "GET" : req.method;
  // Set once a failed exchange turns out to have been copying a body.
  std::shared_ptr<const ErrorDetail> copy_detail;
  auto fail = [&](std::string_view detail, std::optional<Error> cause) -> Result<HttpResponse> {
    std::string msg = Sprintf("%s %q: %s", MethodWord(method), UrlForErrors(req.url), detail);
    for (const auto& s : opts_.redact) msg = RedactSecret(std::move(msg), s);
    return Unexpected(Error(std::move(msg), std::move(cause), copy_detail));
  };

  CORVID_TRY(GlobalInit());
  if (auto e = ctx.Err()) return fail(e->message(), *e);
  // libcurl reads the URL up to its first NUL: the rest would be lost.
  if (HasCrLf(method) || (target == nullptr && (HasCrLf(req.url) || req.url.find('\0') != std::string::npos))) {
    return fail("invalid method or URL", std::nullopt);
  }

  Transfer t;
  t.opts = &opts_;
  t.req = &req;

  // Both outlive the handle that uses them.
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList list;
  // libcurl may write to a URL handle it was given (on redirects): its own copy.
  std::optional<Url> url;
  if (target != nullptr) url = *target;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("curl_easy_init failed", std::nullopt);
  CURL* e = easy.get();

  // Options that must take effect; a failure here must not fall back to a
  // weaker request (above all the pin).
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK && r != CURLE_OK) rc = r;
  };
  if (url) {
    if (url->h_ == nullptr) return fail("out of memory", std::nullopt);
    set(curl_easy_setopt(e, CURLOPT_CURLU, url->h_));
  } else {
    set(curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()));
  }
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!opts_.user_agent.empty()) set(curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.user_agent.c_str()));
  if (opts_.timeout > Clock::duration::zero()) set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(opts_.timeout)));
  if (opts_.connect_timeout > Clock::duration::zero()) {
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts_.connect_timeout)));
  }
  if (opts_.no_proxy) set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  if (opts_.follow_redirects) {
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
  }
  if (opts_.http1_only) set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  if (opts_.ipv4_only) set(curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)));

  const std::string pin = NormalizeFingerprint(opts_.pin_sha256);
  if (!pin.empty()) {
    t.pin.expected = pin;
    // The pin replaces CA and name checks; it is enforced by the verify
    // callback installed on each new TLS context, and never skipped through
    // a resumed session.
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t));
  } else if (opts_.insecure_skip_verify) {
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
  } else if (!opts_.ca_file.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, opts_.ca_file.c_str()));
  } else {
    // libcurl has its own built-in bundle path; honour OpenSSL's variables
    // as the TLS layer does.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
      set(curl_easy_setopt(e, CURLOPT_CAINFO, f));
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
      set(curl_easy_setopt(e, CURLOPT_CAPATH, d));
    }
  }

  if (method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else {
    if (method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
    if (method == "POST" || method == "PUT" || method == "PATCH" || !req.body.empty()) {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data()));
    }
  }

  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || BadHeaderText(k) || BadHeaderText(v) || k.find(':') != std::string::npos) {
      return fail(Sprintf("invalid header %q", k), std::nullopt);
    }
    if (EqualFold(k, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!list.Append(v.empty() ? k + ";" : k + ": " + v)) return fail("out of memory", std::nullopt);
  }
  // No 100-continue round trip; and no form content type that the caller
  // did not ask for.
  if (!list.Append("Expect:")) return fail("out of memory", std::nullopt);
  if (!has_content_type && !list.Append("Content-Type:")) return fail("out of memory", std::nullopt);
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.head));

  if (rc != CURLE_OK) {
    return fail(Sprintf("libcurl does not support a required option: %s", curl_easy_strerror(rc)), std::nullopt);
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return fail("curl_multi_init failed", std::nullopt);
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail("curl_multi_add_handle failed", std::nullopt);

  // The multi loop waits on the context's descriptor too, so cancellation
  // ends the exchange at once rather than at libcurl's next progress call.
  const int cfd = ctx.fd();
  curl_waitfd extra{};
  extra.fd = cfd;
  extra.events = CURL_WAIT_POLLIN;
  std::optional<Error> ctx_err;
  int running = 1;
  CURLMcode mc = CURLM_OK;
  while (running > 0) {
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    if ((ctx_err = ctx.Err())) break;
    mc = curl_multi_poll(multi.get(), cfd >= 0 ? &extra : nullptr, cfd >= 0 ? 1u : 0u, 1000, nullptr);
    if (mc != CURLM_OK) break;
    if ((ctx_err = ctx.Err())) break;
  }
  CURLcode result = CURLE_OK;
  if (!ctx_err && mc == CURLM_OK) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // The server's own status: a proxy's answer to CONNECT is not counted here.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  if (req.body_writer != nullptr && t.headers_done && status >= 200 && status <= 299 && t.status == status) {
    copy_detail = std::make_shared<const BodyCopyDetail>(t.received);
  }

  if (ctx_err) return fail(ctx_err->message(), *ctx_err);
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc), std::nullopt);

  if (t.over_limit && (result == CURLE_WRITE_ERROR || result == CURLE_OK)) {
    if (!opts_.truncate_body && !t.error_text_cut) {
      return fail(Sprintf("%s (limit %d bytes)", ErrBodyTooLarge.message(), opts_.max_body), ErrBodyTooLarge);
    }
    t.resp.truncated = true;
    return std::move(t.resp);
  }
  if (t.writer_error) return fail(t.writer_error->message(), *t.writer_error);
  if (result != CURLE_OK) {
    if (auto pe = tlsdetail::PinError(t.pin)) return fail(pe->message(), *pe);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return fail(detail, ErrTimeout);
    // libcurl says "Couldn't connect to server"; the system's reason ("connection
    // refused") is what callers and logs look for.
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0 && result == CURLE_COULDNT_CONNECT) {
      Error cause = netdetail::SyscallError("connect", static_cast<int>(os_errno));
      return fail(Sprintf("%s (%s)", detail, cause.message()), cause);
    }
    return fail(detail, std::nullopt);
  }
  return std::move(t.resp);
}

namespace {

HttpRequest NewRequest(std::string method, std::string url, HttpHeaders headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A request with a body; no Content-Type header when content_type is empty.
HttpRequest NewRequest(std::string method, std::string url, std::string content_type, std::string body,
                       HttpHeaders headers) {
  HttpRequest r = NewRequest(std::move(method), std::move(url), std::move(headers));
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url, HttpHeaders headers) const {
  return Do(ctx, NewRequest("GET", std::move(url), std::move(headers)));
}

Result<HttpResponse> HttpClient::Post(const Context& ctx, std::string url, std::string content_type,
                                      std::string body, HttpHeaders headers) const {
  return Do(ctx, NewRequest("POST", std::move(url), std::move(content_type), std::move(body), std::move(headers)));
}

Result<HttpResponse> HttpClient::Post(const Context& ctx, const Url& url, std::string content_type, std::string body,
                                      HttpHeaders headers) const {
  return perform(ctx, NewRequest("POST", url.String(), std::move(content_type), std::move(body), std::move(headers)),
                 &url);
}

Result<HttpResponse> HttpClient::Put(const Context& ctx, std::string url, std::string content_type,
                                     std::string body, HttpHeaders headers) const {
  return Do(ctx, NewRequest("PUT", std::move(url), std::move(content_type), std::move(body), std::move(headers)));
}

Result<HttpResponse> HttpClient::Delete(const Context& ctx, std::string url, HttpHeaders headers) const {
  return Do(ctx, NewRequest("DELETE", std::move(url), std::move(headers)));
}

}  // namespace corvid::net
