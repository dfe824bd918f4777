// How the backup-server jobs name snapshots and archives, and which part of
// an archive a restore selection takes.
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "engine/pbsjobs.h"

namespace corvid::engine {

std::string pbsIDSlug(std::string_view name) {
  std::string out;
  auto keep = [&out](uint32_t c) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      out.push_back('-');
    }
  };
  Utf8Walk(
      name, keep, [](unsigned char) {},
      [&keep](uint32_t cp, std::string_view) {
        // The only letters outside ASCII whose lower case is ASCII.
        if (cp == 0x212A) keep('k');  // KELVIN SIGN
        if (cp == 0x0130) keep('i');  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      });
  return std::string(base::Trim(out, "-."));
}

std::string pbsBackupID(const model::ProtectedItem& item) {
  std::string slug = pbsIDSlug(item.Name);
  if (!slug.empty()) return slug;
  return "item-" + item.ID.String().substr(0, 8);
}

namespace pbsjobs {

std::string pbsArchiveSlug(std::string_view element) {
  std::string out;
  out.reserve(element.size());
  for (char c : element) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out.push_back(keep ? c : '-');
  }
  return std::string(base::Trim(out, "-."));
}

namespace {

// The last path element of a source folder, trailing separators removed.
std::string lastElement(std::string_view source) {
  while (!source.empty() && (source.back() == '/' || source.back() == '\\')) source.remove_suffix(1);
  const size_t slash = source.rfind('/');
  return std::string(slash == std::string_view::npos ? source : source.substr(slash + 1));
}

}  // namespace

std::vector<SourceArchive> pbsSourceArchives(const std::vector<std::string>& sources) {
  std::vector<SourceArchive> out;
  std::vector<std::string> used;
  for (size_t r = 0; r < sources.size(); ++r) {
    SourceArchive a;
    a.source = sources[r];
    a.base = lastElement(sources[r]);
    a.slug = pbsArchiveSlug(a.base);
    if (a.slug.empty()) a.slug = Sprintf("archiv%d", r + 1);
    while (std::find(used.begin(), used.end(), a.archive()) != used.end()) a.slug += "_";
    used.push_back(a.archive());
    out.push_back(std::move(a));
  }
  return out;
}

std::string pbsSourceForArchive(std::string_view base, const model::ProtectedItem& item) {
  // The same naming the backup used, clash suffixes and "archiv%d" included,
  // so every archive it wrote finds its folder.
  for (const SourceArchive& a : pbsSourceArchives(item.Sources)) {
    if (a.slug == base) return a.source;
  }
  return "";
}

std::string newestSnapshotID(const std::vector<pbs::Snapshot>& snaps, const std::string& type, const std::string& id,
                             int64_t limit) {
  const pbs::Snapshot* best = nullptr;
  for (const auto& s : snaps) {
    if (s.BackupType != type || s.BackupID != id || s.BackupTime >= limit) continue;
    if (best == nullptr || s.BackupTime > best->BackupTime) best = &s;
  }
  return best == nullptr ? "" : best->ID();
}

ArchiveKeep pbsArchiveKeep(const std::vector<std::string>& selection, std::string_view base) {
  if (selection.empty()) return {true, {}};
  std::vector<std::string> prefixes;
  bool named = false;
  for (const std::string& sel : selection) {
    const std::string_view p = base::Trim(sel, "/");
    const size_t slash = p.find('/');
    if (p.substr(0, slash) != base) continue;
    named = true;
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (rest.empty()) return {true, {}};  // the whole archive, whatever else is chosen
    // Appended rather than "/" + std::string(rest): g++ 12 at -O3 takes that
    // insert for an overflow (-Warray-bounds, a false positive).
    std::string prefix = "/";
    prefix.append(rest);
    prefixes.push_back(std::move(prefix));
  }
  if (!named) return {false, {}};
  return {true, [prefixes = std::move(prefixes)](const std::string& path) {
            for (const std::string& pre : prefixes) {
              if (path == pre || (path.size() > pre.size() && path.compare(0, pre.size(), pre) == 0 &&
                                  path[pre.size()] == '/')) {
                return true;
              }
            }
            return false;
          }};
}

std::string pbsSafeComponent(std::string_view name, bool* renamed) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    if (renamed != nullptr) *renamed = true;
    return "_";
  }
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

}  // namespace pbsjobs
}  // namespace corvid::engine
