/*
 * Converts between mail folder names and local paths. On the way out, a folder name is split on
 * the server's delimiter and each level is reduced to plain ASCII for use as a directory. On the
 * way back, a stored name is matched against existing folders and then expanded into its chain of
 * ancestors. An empty delimiter counts as "/" throughout.
 */
#include "email/layout.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvid::email {
namespace {

bool IsSafeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string_view EffectiveDelimiter(std::string_view delimiter) { return delimiter.empty() ? "/" : delimiter; }

}  // namespace

std::vector<std::string> SplitFolder(std::string_view name, std::string_view delimiter) {
  return base::Split(name, EffectiveDelimiter(delimiter));
}

std::string SanitizeLevel(std::string_view level) {
  std::string out;
  out.reserve(level.size());
  while (!level.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(level, &cp);
    // An undecodable byte is consumed singly, so the loop always advances; a decoded multibyte
    // character yields one underscore.
    if (n == 0) n = 1;
    out += n == 1 && IsSafeByte(level[0]) ? level[0] : '_';
    level.remove_prefix(n);
  }
  // Dots pass the byte filter, so these two names would otherwise refer to the current or parent
  // directory.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

std::string FolderDir(std::string_view name, std::string_view delimiter) {
  std::string dir;
  for (const auto& level : SplitFolder(name, delimiter)) {
    if (level.empty()) continue;
    if (!dir.empty()) dir += '/';
    dir += SanitizeLevel(level);
  }
  return dir;
}

std::string MessageFileName(uint32_t seq, uint32_t uid) {
  // IMAP UIDs are nonzero, so 0 means none is known; the prefix keeps sequence numbers from
  // clashing with UID names.
  if (uid == 0) return Sprintf("seq-%d.eml", seq);
  return Sprintf("%d.eml", uid);
}

std::string ResolveTargetFolder(std::string_view stored, std::string_view delimiter,
                                const std::set<std::string>& existing) {
  std::string_view name = base::Trim(stored, "/");
  if (name.empty() || base::EqualFoldAscii(name, "INBOX")) return "INBOX";
  std::string delim(EffectiveDelimiter(delimiter));
  if (name.find('/') != std::string_view::npos) return base::Join(base::Split(name, "/"), delim);
  if (name.find('_') != std::string_view::npos) {
    std::vector<std::string> parts = base::Split(name, "_");
    // Tries the longest prefix first, leaving at least one part for the tail. With delimiter "."
    // and "work_a" in existing, "Work_A_B_C" becomes "Work_A.B.C". Entries in existing must be
    // lowercase to match.
    for (size_t n = parts.size() - 1; n >= 1; --n) {
      std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
      std::string prefix = base::Join(head, "_");
      if (existing.count(base::ToLowerAscii(prefix)) == 0) continue;
      std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(n), parts.end());
      return prefix + delim + base::Join(tail, delim);
    }
  }
  return std::string(name);
}

std::vector<std::string> HierarchyLevels(std::string_view target, std::string_view delimiter) {
  std::string delim(EffectiveDelimiter(delimiter));
  std::vector<std::string> out;
  std::string path;
  for (const auto& part : base::Split(target, delim)) {
    // Parents precede children: "a/b/c" gives "a", "a/b", "a/b/c".
    path = out.empty() ? part : path + delim + part;
    out.push_back(path);
  }
  return out;
}

}  // namespace corvid::email
