// The agent's own file system as the management server's user picks source
// folders and restore targets from afar: one folder's entries, the starting
// points, and the well-known folders of the home folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace corvid::browse {

struct FsEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;  // 0 for folders and when unknown

  friend bool operator==(const FsEntry&, const FsEntry&) = default;
  static constexpr auto JsonFields() {
    using S = FsEntry;
    return std::tuple(json::Field("name", &S::Name), json::Field("path", &S::Path), json::Field("isDir", &S::IsDir),
                      json::Field("size", &S::Size));
  }
};

struct KnownFolder {
  std::string Key;
  std::string Label;
  std::string Path;
  bool Exists = false;

  friend bool operator==(const KnownFolder&, const KnownFolder&) = default;
  static constexpr auto JsonFields() {
    using S = KnownFolder;
    return std::tuple(json::Field("key", &S::Key), json::Field("label", &S::Label), json::Field("path", &S::Path),
                      json::Field("exists", &S::Exists));
  }
};

// The folder's entries: folders first, each group by lower-cased name; a
// symbolic link by its own type. The folder's read error unchanged.
Result<std::vector<FsEntry>> ListDir(std::string_view dir);

// The home folder (when known), then the file system's root. Never fails.
std::vector<FsEntry> ListRoots();
std::vector<FsEntry> ListRootsFor(std::string_view home);

// Desktop, documents, downloads, music, pictures and videos below the home
// folder (relative when the home is unknown), with whether each exists.
std::vector<KnownFolder> KnownFolders();
std::vector<KnownFolder> KnownFoldersFor(std::string_view home);

// $HOME, or "" when unset.
std::string HomeFolder();

}  // namespace corvid::browse
