#include "diskimage/osversion.h"

#include <cstdint>
#include <optional>

#include "sys/files.h"
#include "base/strings.h"

namespace corvid::diskimage {
namespace {

using base::TrimSpace;

// Values in these files may be quoted ("7.2.1"); single quotes are kept, as
// the files' own readers do not strip them either.
std::string Unquote(std::string_view value) {
  value = TrimSpace(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// Synology keeps its version in /etc.defaults/VERSION; the file's presence
// alone marks the system as DSM.
std::optional<std::string> SynologyName(std::string_view root) {
  auto data = sys::ReadFile(sys::JoinPath(root, "/etc.defaults/VERSION"));
  if (!data) return std::nullopt;
  constexpr std::string_view kKey = "productversion=";
  std::string version;
  ForEachLine(*data, [&](std::string_view line) {
    if (line.substr(0, kKey.size()) == kKey) version = Unquote(line.substr(kKey.size()));
    return true;  // the last such line wins
  });
  if (version.empty()) return std::string("Synology DSM");
  return "Synology DSM " + version;
}

std::string PrettyName(std::string_view root) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (std::string_view p : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto data = sys::ReadFile(sys::JoinPath(root, p));
    if (!data) continue;
    std::optional<std::string> found;
    ForEachLine(*data, [&](std::string_view line) {
      if (line.substr(0, kKey.size()) != kKey) return true;
      found = Unquote(line.substr(kKey.size()));
      return false;
    });
    // The first file that names the system decides, even with an empty name.
    if (found) return *found;
  }
  return {};
}

}  // namespace

std::string OSVersionAt(std::string_view root) {
  std::string name;
  if (auto dsm = SynologyName(root)) {
    name = *dsm;
  } else {
    name = PrettyName(root);
  }
  return name.empty() ? "Linux" : name;
}

std::string OSVersion() { return OSVersionAt("/"); }

}  // namespace corvid::diskimage
