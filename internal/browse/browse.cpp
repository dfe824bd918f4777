/*
 * Lists one folder for display and offers the places to start from. ListDir turns the raw
 * directory entries into FsEntry records and sorts them by a lower-cased key that is dropped again
 * afterwards. The roots and known folders are computed from a home path passed in; ListRoots and
 * KnownFolders only supply $HOME.
 */
#include "browse/browse.h"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"
#include "sys/files.h"

namespace corvid::browse {

Result<std::vector<FsEntry>> ListDir(std::string_view dir) {
  CORVID_ASSIGN_OR_RETURN(std::vector<sys::DirEntry> entries, sys::ReadDir(dir));
  // Keeps the folded name beside its entry, so it is computed once and not in each comparison.
  struct Keyed {
    std::string lower;
    FsEntry e;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const sys::DirEntry& de : entries) {
    FsEntry e;
    e.Name = de.name;
    e.Path = sys::JoinPath(dir, de.name);
    // An entry whose stat failed is still listed, as a non-folder of size 0.
    e.IsDir = de.stat_ok && S_ISDIR(de.st.st_mode);
    e.Size = de.stat_ok && !e.IsDir ? static_cast<int64_t>(de.st.st_size) : 0;
    // Braced initialisers run left to right, so the name is folded before e is moved away.
    keyed.push_back({Utf8ToLower(e.Name), std::move(e)});
  }
  // Names that fold alike, such as "A" and "a", keep the order ReadDir gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.e.IsDir != b.e.IsDir) return a.e.IsDir;
    return a.lower < b.lower;
  });
  std::vector<FsEntry> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.e));
  return out;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // Building a string from a null pointer is undefined, so an unset HOME becomes "", which
  // ListRootsFor takes as unknown.
  return home ? std::string(home) : std::string();
}

std::vector<FsEntry> ListRootsFor(std::string_view home) {
  std::vector<FsEntry> out;
  if (!home.empty()) {
    out.push_back(FsEntry{.Name = "Persönlicher Ordner (" + std::string(home) + ")",
                          .Path = std::string(home),
                          .IsDir = true});
  }
  out.push_back(FsEntry{.Name = "Dateisystem (/)", .Path = "/", .IsDir = true});
  return out;
}

std::vector<FsEntry> ListRoots() { return ListRootsFor(HomeFolder()); }

std::vector<KnownFolder> KnownFoldersFor(std::string_view home) {
  struct Row {
    const char* key;
    const char* label;
    const char* folder;
  };
  static constexpr Row kRows[] = {
      {"desktop", "Desktop", "Desktop"}, {"documents", "Dokumente", "Documents"}, {"downloads", "Downloads", "Downloads"},
      {"music", "Musik", "Music"},       {"pictures", "Bilder", "Pictures"},      {"videos", "Videos", "Videos"},
  };
  std::vector<KnownFolder> out;
  for (const Row& r : kRows) {
    KnownFolder k{.Key = r.key, .Label = r.label, .Path = sys::JoinPath(home, r.folder)};
    // Exists says only that something is at the path; a plain file counts too.
    k.Exists = sys::PathExists(k.Path);
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<KnownFolder> KnownFolders() { return KnownFoldersFor(HomeFolder()); }

}  // namespace corvid::browse
