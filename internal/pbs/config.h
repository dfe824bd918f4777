// Connection settings of one datastore, the process-wide stream counts and
// the text encodings that keep outside values out of request lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace corvid::pbs {

inline constexpr int kDefaultPort = 8007;

struct Config {
  std::string Host{};         // name or address, as given
  int Port = 0;             // 0: 8007
  std::string Datastore{};
  std::string Namespace{};    // empty: root namespace, no "ns" sent
  std::string AuthID{};       // API token id
  std::string Secret{};       // API token secret (clear text, never logged)
  std::string Fingerprint{};  // SHA-256 of the server certificate in hex; empty: ordinary verification
  std::string EncKey{};       // client-side key; used only when exactly 32 bytes
  bool Encrypt = false;     // encrypt new chunks (needs a usable key)
};

// Limits and trust that only tests change.
struct ClientOptions {
  // Connect plus TLS handshake, and again the upgrade answer.
  Clock::duration connect_timeout = std::chrono::seconds(30);
  // Whole administration request.
  Clock::duration rest_timeout = std::chrono::seconds(20);
  // A session that received nothing for this long is sent a PING...
  Clock::duration ping_interval = std::chrono::seconds(30);
  // ...and is given up when nothing moved either way (no byte arrived, none
  // of its own left the socket) for the interval plus this.
  Clock::duration ping_timeout = std::chrono::seconds(15);
  // A request whose stream moved no byte for this long is abandoned.
  Clock::duration stream_idle_timeout = std::chrono::minutes(10);
  // PEM file of trusted roots for ordinary verification (the system's when empty).
  std::string ca_file{};
  // Upload tasks of one archive; 0: the process setting.
  int upload_streams = 0;
  // Chunk fetches at once of an image restore; 0: the process setting.
  int download_streams = 0;
};

// "https://host:port" (8007 when Port is 0; IPv6 literals in brackets).
std::string baseURL(const Config& cfg);
// The host as it appears in a URL or Host header.
std::string hostForURL(std::string_view host);

// A problem of the settings that would let outside text into a request
// line or header (control characters, blanks, URL delimiters), or nullopt.
std::optional<Error> validateConfig(const Config& cfg);

// CORVID_PBS_UPLOAD_STREAMS and CORVID_PBS_DOWNLOAD_STREAMS, read once per
// process: an integer from 1 to 64, else the default (uploads: from the
// CPUs this process may use, see uploadStreamsForCpus; downloads: 8).
int defaultUploadConcurrency();
int defaultDownloadConcurrency();
// The rule itself, for a value that was read.
int parseStreamCount(const char* value, int fallback = 8);
// Upload streams for a process that may use cpus CPUs: every stream digests
// and compresses chunks and holds up to two of them, so more streams than
// CPUs only take turns and cost memory; at least 2, so that one chunk is
// prepared while another is on the wire; at most 8.
int uploadStreamsForCpus(int cpus);

// CORVID_PBS_COMPRESS: anything but exactly "0" keeps compression on.
bool compressionEnabled();

// Query encoding: keys sorted, keys and values form-encoded (space as '+').
using Query = std::map<std::string, std::vector<std::string>>;
std::string encodeQuery(const Query& q);
std::string formEscape(std::string_view s);
// One path segment: everything but unreserved characters escaped.
std::string pathEscape(std::string_view s);

}  // namespace corvid::pbs
