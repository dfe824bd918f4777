// Which restic program to start, and whether it may be used.
//
// A program named by the settings or by KESTREL_RESTIC is trusted as it is.
// A restic lying next to our own program or below "third_party" in the
// working directory must be byte-identical to the restic release the system
// was built for (SHA-256 digest), because whoever can drop a file there could
// otherwise have us run it with the repository password in its environment.
// Failing both, restic is taken from the search path. Whatever is found must
// report version 0.17.0 or later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvid::restic {

inline constexpr const char* kMinVersion = "0.17.0";
inline constexpr const char* kOverrideEnv = "KESTREL_RESTIC";

// Platform key -> expected lower-case hex SHA-256 of that platform's restic
// release program. Keys whose digest the build left empty are absent: a
// restic beside the program is then accepted like one on the search path.
using DigestTable = std::map<std::string, std::string>;

// The table of the release chosen at build time (see CMakeLists.txt).
const DigestTable& ReleaseDigests();
// "linux_amd64" on x86-64 builds, "linux_arm64" on AArch64 builds.
std::string PlatformKey();

// Everything the lookup consults, so tests can stand in for the running
// program's location, the working directory and the environment.
struct LookupPlaces {
  std::optional<std::string> executable;   // our own program file; nullopt: unknown
  std::optional<std::string> working_dir;  // nullopt: unknown
  std::string override_path;               // value of KESTREL_RESTIC
  std::string search_path;                 // value of PATH
  std::string platform_key;
  DigestTable digests;
};
// The places of this process.
LookupPlaces CurrentLookupPlaces();

Result<std::string> FindBinary(const std::string& configured);
Result<std::string> FindBinary(const std::string& configured, const LookupPlaces& places);

// Passes when the table has no digest for the key; otherwise the file's
// digest must equal it exactly.
Result<void> verifyChecksum(const std::string& path, const std::string& platform_key);
Result<void> verifyChecksum(const std::string& path, const std::string& platform_key, const DigestTable& digests);

// Runs "<path> version" (30 s at most, or earlier when ctx ends). The version
// is returned also with the "too old" error, inside VersionTooOld.
struct VersionTooOld : ErrorDetail {
  explicit VersionTooOld(std::string v) : version(std::move(v)) {}
  std::string version;
};
Result<std::string> CheckVersion(const std::string& path);
Result<std::string> CheckVersion(const Context& ctx, const std::string& path);

// CheckVersion, remembered per program file. Every job makes a client, and
// "restic version" costs about 0.1 s; a file whose identity (device, inode,
// size, modification and change times) is unchanged since it passed is not
// asked again, and a replaced or rewritten one is checked afresh. A file
// changed less than min_age ago is not remembered: a second change within
// the same time-stamp tick could leave its identity as it was. Failures are
// never remembered.
class VersionCache {
 public:
  explicit VersionCache(std::chrono::nanoseconds min_age = std::chrono::seconds(2)) : min_age_(min_age) {}
  Result<std::string> Check(const Context& ctx, const std::string& path);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  static std::optional<Stamp> stampOf(const std::string& path);

  const std::chrono::nanoseconds min_age_;
  std::mutex mu_;  // known_
  std::map<std::string, std::pair<Stamp, std::string>> known_;
};
// The cache that NewClient consults.
VersionCache& ProcessVersionCache();

// <0 when a is older than b, 0 when equal, >0 when newer; numeric per
// dot-separated part, and fewer parts count as older.
int compareVersions(const std::string& a, const std::string& b);

// Last resort when the lookup failed: this build carries no restic of its
// own, so the lookup error stands.
Result<std::string> extractEmbedded(const std::string& cache_dir, const Error& lookup_error);

}  // namespace corvid::restic
