// Searching one snapshot by name, and going through its folders: restic's
// listing of the whole snapshot is read line by line and only the hits are
// kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "restic/client.h"

namespace corvid::restic {

namespace {

// Lower case of the letters of the Latin, Greek and Cyrillic scripts that
// file names of this system's users hold; other code points stay.
uint32_t lowerRune(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x137) return c | 1u;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) != 0 ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1u;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c == 0x1E9E) return 0xDF;
  return c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8Decode(s.substr(i), &cp);
    if (n == 0) {  // not UTF-8: the byte as it is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const uint32_t lower = lowerRune(cp);
    if (lower == cp) {
      out.append(s, i, n);
    } else {
      out += Utf8Encode(lower);
    }
    i += n;
  }
  return out;
}

// The entry's own name: the last element of its path, trailing "/" left
// out; "/" for a path of slashes only.
std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the line holds q (ASCII, lower case) in any letter case.
bool containsFolded(std::string_view line, std::string_view q) {
  if (q.size() > line.size()) return false;
  const size_t last = line.size() - q.size();
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    while (k < q.size()) {
      char c = line[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != q[k]) break;
      ++k;
    }
    if (k == q.size()) return true;
  }
  return false;
}

}  // namespace

LsResult Client::Find(const Context& ctx, const Repo& repo, const std::string& snapshot_id, int limit,
                      const std::string& query) {
  LsResult out;
  const std::string q = lowerText(base::TrimSpace(query));
  if (q.empty()) return out;
  const size_t cap = static_cast<size_t>(limit > 0 ? limit : kFindLimit);
  // An ASCII query cannot hide in a line that lacks it in any case and has
  // no escapes: such lines need no decoding (non-ASCII letters never lower
  // to ASCII ones here).
  const bool prefilter = isAscii(q);

  auto r = runOpt(
      ctx, repo, {"ls", "--", snapshot_id},
      [&](std::string_view line) {
        if (out.nodes.size() >= cap) return;  // restic still runs to its end
        if (prefilter && line.find('\\') == std::string_view::npos && !containsFolded(line, q)) return;
        auto msg = json::Parse(line);
        if (!msg || messageType(*msg) != "node") return;
        Node node;
        if (!json::DecodeValue(*msg, node) || node.Path.empty()) return;
        if (lowerText(baseName(node.Path)).find(q) == std::string::npos) return;
        out.nodes.push_back(std::move(node));
      },
      false);
  if (!r) out.err = r.error();
  return out;
}

Result<void> Client::Folders(const Context& ctx, const Repo& repo, const std::string& snapshot_id,
                             const std::function<void(const std::string& path)>& each) {
  return runOpt(
      ctx, repo, {"ls", "--", snapshot_id},
      [&](std::string_view line) {
        // A folder's line holds its type, whatever the spacing: the others
        // need no decoding.
        if (line.find("\"dir\"") == std::string_view::npos) return;
        auto msg = json::Parse(line);
        if (!msg || messageType(*msg) != "node") return;
        Node node;
        if (!json::DecodeValue(*msg, node) || node.Type != "dir" || node.Path.empty()) return;
        each(node.Path);
      },
      false);
}

}  // namespace corvid::restic
