// The agent replacing its own program with the current release: downloaded
// from the management server (or a separate update address), installed only
// when it is big enough to be a program and signed by the release key, then
// started in place of the running process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/settings.h"
#include "net/https.h"

namespace corvid::mgmtagent {

// The release key built into this program (Base64; empty when the build
// supplied none).
std::string_view BuiltInReleaseKey();

inline constexpr uint64_t kMinProgramSize = uint64_t{1} << 20;
// No release is anywhere near this; a bigger download is not one.
inline constexpr uint64_t kMaxProgramSize = uint64_t{512} << 20;

struct SelfUpdateRequest {
  model::ManagementConfig settings{};  // serverUrl, updateUrl, fingerprint
  std::string program_path{};          // empty: the running program
  std::string release_key = std::string(BuiltInReleaseKey());
  uint64_t max_size = kMaxProgramSize;
  // What the new program starts with, argv[0] first: the service's own
  // arguments, without the credentials (they are stored already). Empty:
  // the program path alone.
  std::vector<std::string> argv{};
  // Called once the new program is in place; empty: restart this process
  // into it two seconds later.
  std::function<void(const std::string& program, const std::vector<std::string>& argv)> restart{};
};

Result<void> selfUpdate(const Context& ctx, const SelfUpdateRequest& req);

// The release signature of an artifact whose SHA-256 is digest, fetched
// from program_url + ".sig" with http.
Result<void> verifyDownloadedArtifact(const Context& ctx, const net::HttpClient& http, const std::string& program_url,
                                      std::string_view name, std::string_view digest, std::string_view release_key);

// Replaces this process by program with argv (argv[0] first; empty: the
// program path alone) and its environment, after delay, from a thread of
// its own. When that fails the process ends with status 1: it is half
// updated.
void ScheduleRestart(const std::string& program, std::vector<std::string> argv, Clock::duration delay);

}  // namespace corvid::mgmtagent
