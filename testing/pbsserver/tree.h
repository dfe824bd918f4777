// Local trees for the directory-archive tests: writing files with their
// folders, and reading a tree back the way an archive keeps it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "sys/files.h"

namespace corvid::testkit {

// What an archive keeps of one entry: a folder, or a file's bytes.
struct TreeNode {
  bool dir = false;
  std::string content;
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

// Writes content to path, creating the missing folders.
inline void PutFile(const std::string& path, std::string_view content) {
  (void)sys::MkdirAll(sys::DirName(path), 0755);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string SlurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Folders and regular files below root by archive path ("/a/b"); symbolic
// links, FIFOs, sockets and devices are left out, hard links read as files.
inline void ReadTreeInto(const std::string& root, const std::string& prefix, std::map<std::string, TreeNode>& out) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string disk = root + "/" + name;
    struct stat st {};
    if (::lstat(disk.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + "/" + name] = TreeNode{true, ""};
      ReadTreeInto(disk, prefix + "/" + name, out);
    } else if (S_ISREG(st.st_mode)) {
      out[prefix + "/" + name] = TreeNode{false, SlurpFile(disk)};
    }
  }
  ::closedir(d);
}

inline std::map<std::string, TreeNode> ReadTree(const std::string& root) {
  std::map<std::string, TreeNode> out;
  ReadTreeInto(root, "", out);
  return out;
}

}  // namespace corvid::testkit
