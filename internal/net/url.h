// An http or https URL as the HTTP client reads it: parsed once by
// libcurl's own URL parser, so that what a caller checks about an address
// (its scheme, its host) is exactly where a request made from it goes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

struct Curl_URL;

namespace corvid::net {

class Url {
 public:
  // Refuses every control character and blank (a NUL would cut the text
  // short before any parser saw the rest), schemes other than http and
  // https, and whatever the parser itself refuses.
  static Result<Url> Parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  std::string Scheme() const;  // "http" or "https"
  // The host as a request connects to it: a name, an IPv4 address in its
  // dotted form, or an IPv6 address without its brackets.
  std::string Host() const;
  std::string Path() const;    // "/" at least
  std::string String() const;  // the whole URL as the parser writes it

  // This URL with `path` (starting with "/") after its own path, whose
  // trailing "/" are dropped first; query and fragment stay as they are.
  Result<Url> JoinPath(std::string_view path) const;

 private:
  friend class HttpClient;
  explicit Url(Curl_URL* handle) : h_(handle) {}
  std::string part(int which) const;
  Curl_URL* h_ = nullptr;
};

}  // namespace corvid::net
