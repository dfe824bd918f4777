/*
 * Finds the restic program to run, compares a bundled copy with the digest set at build time, and
 * asks the program for its version. FindBinary works on a LookupPlaces value, which
 * CurrentLookupPlaces fills from the running process, so the search itself reads no environment. A
 * path chosen by the operator comes first, then the bundled places, then the search path; just the
 * bundled copies go through verifyChecksum. CheckVersion starts the program, and VersionCache
 * spares that start as long as the file's stamp stays the same.
 */
#include "restic/binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "crypto/crypto.h"
#include "base/encoding.h"
#include "sys/files.h"
#include "base/format.h"
#include "sys/process.h"
#include "base/strings.h"

// The digests of the chosen restic release come from the build
// (CORVID_RESTIC_SHA256_* cache variables); an empty one means "no entry".
#ifndef CORVID_RESTIC_SHA256_LINUX_AMD64
#define CORVID_RESTIC_SHA256_LINUX_AMD64 ""
#endif
#ifndef CORVID_RESTIC_SHA256_LINUX_ARM64
#define CORVID_RESTIC_SHA256_LINUX_ARM64 ""
#endif
#ifndef CORVID_RESTIC_SHA256_WINDOWS_AMD64
#define CORVID_RESTIC_SHA256_WINDOWS_AMD64 ""
#endif
#ifndef CORVID_RESTIC_SHA256_DARWIN_AMD64
#define CORVID_RESTIC_SHA256_DARWIN_AMD64 ""
#endif
#ifndef CORVID_RESTIC_SHA256_DARWIN_ARM64
#define CORVID_RESTIC_SHA256_DARWIN_ARM64 ""
#endif

namespace corvid::restic {

namespace {

constexpr auto kVersionTimeout = std::chrono::seconds(30);

DigestTable BuildReleaseDigests() {
  const std::pair<const char*, const char*> entries[] = {
      {"linux_amd64", CORVID_RESTIC_SHA256_LINUX_AMD64},
      {"linux_arm64", CORVID_RESTIC_SHA256_LINUX_ARM64},
      {"windows_amd64", CORVID_RESTIC_SHA256_WINDOWS_AMD64},
      {"darwin_amd64", CORVID_RESTIC_SHA256_DARWIN_AMD64},
      {"darwin_arm64", CORVID_RESTIC_SHA256_DARWIN_ARM64},
  };
  DigestTable table;
  for (const auto& [key, digest] : entries) {
    if (*digest != '\0') table.emplace(key, digest);
  }
  return table;
}

// The leading decimal integer of a version part (optional sign, then
// digits); 0 when it does not start with one. Saturates instead of
// overflowing.
long long LeadingInt(const std::string& part) {
  size_t i = 0;
  bool neg = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    neg = part[i] == '-';
    ++i;
  }
  long long v = 0;
  bool any = false;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    any = true;
    int d = part[i] - '0';
    // The test asks whether v * 10 + d would pass LLONG_MAX before computing it. With v =
    // 922337203685477580, d = 7 gives exactly LLONG_MAX, while d = 8 saturates. Once saturated, v
    // stays there, and negating it cannot overflow.
    v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
  }
  if (!any) return 0;
  return neg ? -v : v;
}

// A file exists here that is not a directory (symbolic links followed).
bool IsNonDirectory(const std::string& path) {
  // A stat that fails for whatever reason counts as "no file", so FindBinary moves on to the next
  // place.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

const DigestTable& ReleaseDigests() {
  // Built on first use, which the language makes thread-safe, and valid until the program ends.
  static const DigestTable table = BuildReleaseDigests();
  return table;
}

// Fixed when compiling, not asked from the running system. The key selects both the digest and the
// directory under third_party/restic.
std::string PlatformKey() {
#if defined(__x86_64__)
  return "linux_amd64";
#elif defined(__aarch64__)
  return "linux_arm64";
#else
  return "linux_unknown";
#endif
}

LookupPlaces CurrentLookupPlaces() {
  LookupPlaces p;
  if (auto exe = sys::Executable()) p.executable = *exe;
  char buf[PATH_MAX];
  // Without a readable working directory the field stays unset and FindBinary leaves that place
  // out.
  if (::getcwd(buf, sizeof buf) != nullptr) p.working_dir = std::string(buf);
  p.override_path = sys::Getenv(kOverrideEnv).value_or("");
  p.search_path = sys::Getenv("PATH").value_or("");
  p.platform_key = PlatformKey();
  p.digests = ReleaseDigests();
  return p;
}

Result<std::string> FindBinary(const std::string& configured) {
  return FindBinary(configured, CurrentLookupPlaces());
}

Result<std::string> FindBinary(const std::string& configured, const LookupPlaces& places) {
  // A path chosen by the operator is used as it is.
  std::string chosen = !configured.empty() ? configured : places.override_path;
  if (!chosen.empty()) {
    struct stat st;
    // A chosen path that does not exist is an error and not a reason to search on, so a typing
    // mistake cannot silently select another restic. No digest is compared here.
    if (::stat(chosen.c_str(), &st) != 0) {
      return Unexpected(Errorf("configured restic binary %s: %w", chosen, SysError("stat", chosen, errno)));
    }
    return chosen;
  }

  // Listed in order of preference: the first one that exists decides, by being returned or by
  // failing its check.
  std::vector<std::string> candidates;
  if (places.executable) candidates.push_back(sys::JoinPath(sys::DirName(*places.executable), "restic"));
  if (places.working_dir) {
    candidates.push_back(sys::JoinPath(*places.working_dir, "third_party", "restic", places.platform_key, "restic"));
  }
  for (const auto& c : candidates) {
    if (!IsNonDirectory(c)) continue;
    // A bundled program that is not the release is never used, not even
    // in favour of the search path: the operator has to look at it.
    CORVID_TRY(verifyChecksum(c, places.platform_key, places.digests));
    return c;
  }

  // Reached when no bundled copy exists; a program found here is not compared with a digest.
  if (auto p = sys::LookPath("restic", places.search_path)) return *p;
  return Unexpected(Errorf("restic binary not found (looked next to the executable, in third_party/restic/%s and $PATH)",
                           places.platform_key));
}

Result<void> verifyChecksum(const std::string& path, const std::string& platform_key) {
  return verifyChecksum(path, platform_key, ReleaseDigests());
}

Result<void> verifyChecksum(const std::string& path, const std::string& platform_key, const DigestTable& digests) {
  auto want = digests.find(platform_key);
  // Without a digest for the platform there is nothing to compare, and the file is accepted
  // unread.
  if (want == digests.end()) return {};
  auto file = sys::File::Open(path);
  if (!file) return Unexpected(Errorf("restic binary %s zum Prüfen öffnen: %w", path, file.error()));
  crypto::Sha256Hasher hasher;
  // Hashing block by block keeps the whole program out of memory.
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return Unexpected(Errorf("restic binary %s lesen: %w", path, n.error()));
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.data(), *n));
  }
  std::string got = base::HexEncode(hasher.Finish());
  // A comparison of text: the digests of the build must use the same letter case as HexEncode.
  if (got != want->second) {
    return Unexpected(Errorf(
        "restic binary %s: Prüfsumme weicht vom Release ab (erwartet %s, tatsächlich %s) — Binary wird nicht verwendet",
        path, want->second, got));
  }
  return {};
}

Result<std::string> CheckVersion(const std::string& path) { return CheckVersion(Context::Background(), path); }

Result<std::string> CheckVersion(const Context& ctx, const std::string& path) {
  // A program that hangs must not hold up every operation forever.
  auto [vctx, cancel] = WithTimeout(ctx, kVersionTimeout);
  ScopedCancel guard(cancel);
  auto out = sys::RunCapture(vctx, sys::Command{.path = path, .args = {"version"}}, 1 << 20);
  if (!out) return Unexpected(Errorf("running %s version: %w", path, out.error()));
  if (!out->status.ok()) return Unexpected(Errorf("running %s version: %w", path, sys::ExitError(out->status)));

  auto fields = base::Fields(out->out);
  // The output must begin with the word "restic" and the version; whatever follows is ignored.
  if (fields.size() >= 2 && fields[0] == "restic") {
    const std::string& version = fields[1];
    if (compareVersions(version, kMinVersion) >= 0) return version;
    // The attached VersionTooOld lets a caller tell this case from other failures without reading
    // the message.
    return Unexpected(Error(Sprintf("restic %s is too old, need >= %s", version, kMinVersion), std::nullopt,
                            std::make_shared<VersionTooOld>(version)));
  }
  return Unexpected(Errorf("unexpected restic version output: %q", base::TrimSpace(out->out)));
}

// ctime is compared too because a program can set mtime back to an old value, but not ctime by the
// same means.
bool VersionCache::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<VersionCache::Stamp> VersionCache::stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

Result<std::string> VersionCache::Check(const Context& ctx, const std::string& path) {
  const std::optional<Stamp> before = stampOf(path);
  if (before) {
    // The lock is not held while restic runs, so a slow start does not block other paths. Two
    // threads may then both check the same file, and the later one just overwrites the entry.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = known_.find(path);
    if (it != known_.end() && it->second.first == *before) return it->second.second;
  }
  // An error returns from here, so failures are not remembered and the next call tries again.
  CORVID_ASSIGN_OR_RETURN(std::string version, CheckVersion(ctx, path));
  // Remembered only when the file stayed as it was while it ran, and its
  // last change lies far enough back.
  const std::optional<Stamp> after = stampOf(path);
  // If the file changed meanwhile, the version may belong to either state; it is returned but not
  // kept.
  if (!before || !after || !(*before == *after)) return version;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative: from 98.9 s to 100.2 s it is 2 s - 0.7 s = 1.3 s.
  const auto since_change = std::chrono::seconds(now.tv_sec - before->ctime.tv_sec) +
                            std::chrono::nanoseconds(now.tv_nsec - before->ctime.tv_nsec);
  // File times advance in coarse steps, so a second change right after the first could leave the
  // same stamp. A fresh file is therefore checked again next time.
  if (since_change < min_age_) return version;
  std::lock_guard<std::mutex> lock(mu_);
  known_[path] = {*before, version};
  return version;
}

VersionCache& ProcessVersionCache() {
  static VersionCache cache;
  return cache;
}

// Parts are compared as numbers, so "1.10" is above "1.9". Text after the digits is ignored:
// "1.2.3-dev" equals "1.2.3".
int compareVersions(const std::string& a, const std::string& b) {
  auto pa = base::Split(a, "."), pb = base::Split(b, ".");
  size_t common = pa.size() < pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < common; ++i) {
    long long x = LeadingInt(pa[i]), y = LeadingInt(pb[i]);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  // With equal common parts the longer version is greater: "1.2.0" against "1.2" gives 3 - 2 = 1.
  // Callers may rely on the sign, not on the amount.
  return static_cast<int>(pa.size()) - static_cast<int>(pb.size());
}

// Extracts nothing: the error of the preceding lookup is handed back unchanged.
Result<std::string> extractEmbedded(const std::string& /*cache_dir*/, const Error& lookup_error) {
  return Unexpected(lookup_error);
}

}  // namespace corvid::restic
