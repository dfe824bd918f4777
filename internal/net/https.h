// HTTP(S) client over libcurl.
//
// One request at a time per call, each on a fresh connection, so a client
// may be shared by threads. Proxies come from the environment (https_proxy,
// HTTPS_PROXY, http_proxy, all_proxy, no_proxy) unless no_proxy is set.
// Trust follows the TLS layer: system roots (SSL_CERT_FILE / SSL_CERT_DIR
// honoured), or ca_file, or a pinned leaf fingerprint, which replaces CA and
// host-name checks.
//
// Errors name the method and the URL as Go does ("Post \"https://h/p\": ...")
// without user information; every text in `redact` is replaced by "***" in
// them, for secrets that travel in the URL (a bot token in the path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "net/url.h"

namespace corvid::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Returned (as a cause) when a reply body passes the limit and the client is
// set to fail rather than truncate.
inline const Error ErrBodyTooLarge = Error("http: response body too large");

// Beside a body_writer, the body of a reply that is not a success is an
// error text: only this much of it is read, however large the peer makes
// it; the reply then ends there with `truncated` set.
inline constexpr uint64_t kErrorBodyLimit = 4096;

// Carried by the error of a request whose success (2xx) reply had arrived
// and whose body was being copied to the request's body_writer when the
// exchange failed (the peer closed early, the time ran out, the writer
// failed, the context ended): the caller had begun to take the body.
struct BodyCopyDetail : ErrorDetail {
  explicit BodyCopyDetail(uint64_t n) : written(n) {}
  uint64_t written;  // body bytes the writer had taken
};

struct HttpClientOptions {
  // Limit of the whole exchange (connect, send, headers, body); 0: none.
  Clock::duration timeout{0};
  // Limit of connecting (TCP and TLS handshake); 0: libcurl's default (300 s).
  Clock::duration connect_timeout{0};
  // Reply bodies beyond this many bytes are not read: the request fails with
  // ErrBodyTooLarge, or, with truncate_body, the reply ends at the limit
  // with `truncated` set (for callers that only look at the start, such as
  // an error description).
  uint64_t max_body = 16u << 20;
  bool truncate_body = false;
  // TLS trust (see tls.h); pin_sha256 switches CA verification off.
  std::string pin_sha256;
  std::string ca_file;
  bool insecure_skip_verify = false;
  // Ignore the proxy variables of the environment.
  bool no_proxy = false;
  bool follow_redirects = false;  // at most 10, http and https only
  bool http1_only = false;
  // Resolve and connect over IPv4 only (a service that echoes the caller's
  // address must see the IPv4 one).
  bool ipv4_only = false;
  std::string user_agent = "corvid";
  // Secrets that must never appear in error texts.
  std::vector<std::string> redact;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Set: the body of a successful (2xx) reply is written here as it
  // arrives (still bounded by max_body) instead of being collected in
  // HttpResponse::body; of the body of any other reply, an error text, the
  // first kErrorBodyLimit bytes are collected there.
  Writer* body_writer = nullptr;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final reply, in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at max_body

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  // Any status counts as a reply; only failures to get one are errors.
  // Cancelling ctx aborts the exchange with the context's error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  Result<HttpResponse> Get(const Context& ctx, std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Post(const Context& ctx, std::string url, std::string content_type, std::string body,
                            HttpHeaders headers = {}) const;
  // To an address already parsed (and judged) by the caller: the request
  // goes exactly there, its text is never read again.
  Result<HttpResponse> Post(const Context& ctx, const Url& url, std::string content_type, std::string body,
                            HttpHeaders headers = {}) const;
  Result<HttpResponse> Put(const Context& ctx, std::string url, std::string content_type, std::string body,
                           HttpHeaders headers = {}) const;
  Result<HttpResponse> Delete(const Context& ctx, std::string url, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& req, const Url* target) const;

  HttpClientOptions opts_;
};

// Replaces every occurrence of secret in text by "***" (nothing for an
// empty secret).
std::string RedactSecret(std::string text, std::string_view secret);

}  // namespace corvid::net
