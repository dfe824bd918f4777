#include "machineid/machineid.h"

#include <array>
#include <cstdint>

#include "base/random.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "sys/files.h"
#include "base/strings.h"

namespace corvid::machineid {
namespace {

// The digest is salted so that the identity we send does not reveal the
// machine id itself (which other software may use as a secret seed).
constexpr std::string_view kDigestPrefix = "harrow-seedling:";

using base::TrimSpace;

std::string UnderRoot(std::string_view root, std::string_view path) { return sys::JoinPath(root, path); }

// The first machine-id file that reads and is not empty, unchanged.
std::string OSMachineID(std::string_view root) {
  for (std::string_view p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto data = sys::ReadFile(UnderRoot(root, p));
    if (data && !data->empty()) return *data;
  }
  return {};
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string RandomID() {
  std::array<char, 16> b{};
  base::RandomBytesOrDie(b.data(), b.size());
  return base::HexEncode(std::string_view(b.data(), b.size()));
}

}  // namespace

std::string NativeAt(std::string_view root) {
  const std::string raw = OSMachineID(root);
  const std::string_view id = TrimSpace(raw);
  if (id.empty()) return {};
  std::string digest = crypto::Sha256(std::string(kDigestPrefix) + AsciiLower(id));
  return base::HexEncode(std::string_view(digest).substr(0, 16));
}

std::string StableAt(std::string_view root, std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  std::string native = NativeAt(root);
  if (!native.empty()) return native;
  return RandomID();
}

std::string Native() { return NativeAt("/"); }
std::string Stable(std::string_view configured) { return StableAt("/", configured); }

}  // namespace corvid::machineid
