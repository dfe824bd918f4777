#include "net/url.h"

#include <curl/curl.h>

#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace corvid::net {

namespace {

Error invalid(std::string_view text, std::string_view why) { return Errorf("invalid URL %q: %s", text, why); }

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  if (base::HasControl(text) || text.find(' ') != std::string_view::npos) {
    return Unexpected(invalid(text, "control character or blank"));
  }
  CURLU* h = curl_url();
  if (h == nullptr) return Unexpected(Error("curl_url: out of memory"));
  Url url(h);
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(h, CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return Unexpected(invalid(text, curl_url_strerror(rc)));
  }
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") return Unexpected(invalid(text, "only http and https"));
  if (url.Host().empty()) return Unexpected(invalid(text, "no host"));
  return url;
}

Url::Url(const Url& other) : h_(other.h_ != nullptr ? curl_url_dup(other.h_) : nullptr) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept {
  std::swap(h_, other.h_);
  return *this;
}

Url::~Url() {
  if (h_ != nullptr) curl_url_cleanup(h_);
}

std::string Url::part(int which) const {
  if (h_ == nullptr) return {};
  char* value = nullptr;
  if (curl_url_get(h_, static_cast<CURLUPart>(which), &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Url::Scheme() const { return base::ToLowerAscii(part(CURLUPART_SCHEME)); }

std::string Url::Host() const {
  std::string host = part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::Path() const {
  std::string path = part(CURLUPART_PATH);
  return path.empty() ? "/" : path;
}

std::string Url::String() const { return part(CURLUPART_URL); }

Result<Url> Url::JoinPath(std::string_view path) const {
  std::string joined(base::TrimRight(Path(), "/"));
  joined += path;
  Url out(*this);
  if (out.h_ == nullptr) return Unexpected(Error("curl_url_dup: out of memory"));
  if (const CURLUcode rc = curl_url_set(out.h_, CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    return Unexpected(invalid(String() + std::string(path), curl_url_strerror(rc)));
  }
  return out;
}

}  // namespace corvid::net
