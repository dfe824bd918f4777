/*
 * Turns connection settings and query values into URL text, checks the settings and reads the
 * tuning variables from the environment. Query strings and path segments share one percent-encoder
 * and differ only in how a blank is written. The URL builders do not call validateConfig; checking
 * the settings is a separate step for the caller. The two stream counts are fixed at their first
 * use, while the compression switch looks at the environment on each call.
 */
#include "pbs/config.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "net/net.h"
#include "sys/process.h"

namespace corvid::pbs {

namespace {
// Written as ranges instead of isalnum, whose answer depends on the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Each byte outside the unreserved set becomes three characters, for example '/' (0x2F) becomes
// "%2F", and UTF-8 text is escaped byte by byte. The loop variable must stay unsigned: a negative
// char would make c >> 4 an index outside the digit table.
std::string escape(std::string_view s, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string formEscape(std::string_view s) { return escape(s, true); }
std::string pathEscape(std::string_view s) { return escape(s, false); }

// A key with several values is repeated, so {"a": ["1", "2"]} gives "a=1&a=2", and a key with an
// empty list leaves no trace.
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      // Every pair writes at least '=', so a non-empty output reliably means that a pair came
      // before.
      if (!out.empty()) out.push_back('&');
      out += formEscape(key);
      out.push_back('=');
      out += formEscape(v);
    }
  }
  return out;
}

// Any colon marks the host as an IPv6 literal, so the host must come without a port. A host
// already in brackets is returned unchanged and never bracketed twice.
std::string hostForURL(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host);
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]", host);
  return std::string(host);
}

std::string baseURL(const Config& cfg) {
  return Sprintf("https://%s", net::JoinHostPort(cfg.Host, cfg.Port == 0 ? kDefaultPort : cfg.Port));
}

std::optional<Error> validateConfig(const Config& cfg) {
  std::string_view host = cfg.Host;
  // One surrounding pair of brackets is dropped for the check only. Brackets elsewhere fail the
  // loop below, and "[]" leaves an empty name, which is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool host_ok = !host.empty();
  for (unsigned char c : host) {
    // '%' lets an IPv6 zone such as "fe80::1%eth0" pass. Bytes above 127 are refused.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_' || c == ':' || c == '%';
    if (!allowed) host_ok = false;
  }
  if (!host_ok) return Errorf("PBS: ungültiger Servername %q", cfg.Host);
  if (cfg.Port < 0 || cfg.Port > 65535) return Errorf("PBS: ungültiger Port %d", cfg.Port);
  if (cfg.Datastore.empty() || base::HasControl(cfg.Datastore)) {
    return Errorf("PBS: ungültiger Datastore-Name %q", cfg.Datastore);
  }
  if (base::HasControl(cfg.Namespace)) return Errorf("PBS: ungültiger Namespace %q", cfg.Namespace);
  // The token travels in a header: no line breaks, no controls. The secret
  // itself is never quoted.
  if (base::HasControl(cfg.AuthID) || base::HasControl(cfg.Secret) ||
      cfg.AuthID.find(' ') != std::string::npos || cfg.Secret.find(' ') != std::string::npos) {
    return Error("PBS: Token-ID oder Token-Secret enthält unzulässige Zeichen");
  }
  return std::nullopt;
}

// Accepts one optional sign and then digits up to the end; everything else gives the fallback.
// "+16" is 16, while "-3" parses but is turned down at the end.
int parseStreamCount(const char* value, int fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view v(value);
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A lone sign has no digits and would otherwise count as 0.
  if (v.empty()) return fallback;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    // Capping at 1000 in each step keeps any number of digits from overflowing, and a capped value
    // can never fall back into the valid range: 1000 * 10 + 0 is capped to 1000 again.
    n = std::min<int64_t>(n * 10 + (c - '0'), 1000);
  }
  return (!negative && n >= 1 && n <= 64) ? static_cast<int>(n) : fallback;
}

int uploadStreamsForCpus(int cpus) { return std::clamp(cpus, 2, 8); }

int defaultUploadConcurrency() {
  // A static local is initialised once even when several threads arrive first together; later
  // changes of the variable have no effect.
  static const int n = parseStreamCount(std::getenv("CORVID_PBS_UPLOAD_STREAMS"), uploadStreamsForCpus(sys::UsableCpus()));
  return n;
}

int defaultDownloadConcurrency() {
  static const int n = parseStreamCount(std::getenv("CORVID_PBS_DOWNLOAD_STREAMS"));
  return n;
}

bool compressionEnabled() {
  const char* v = std::getenv("CORVID_PBS_COMPRESS");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

}  // namespace corvid::pbs
