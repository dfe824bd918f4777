/*
 * Builds NTFS volumes by running a shell script, keeps them as image files between test processes,
 * reads listings of them through ntfsls, and edits single MFT records. A request for a volume goes
 * first to a map held in the process, then to the cache directory under a file lock, and only then
 * to the script. Errors travel back as Result values, so a caller can skip a test with the text.
 * The record editors share one sequence: lift the sector protection, let the callback change the
 * bytes, put the protection back.
 */
#include "testing/ntfs/ntfs_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::testkit::ntfs {

std::string MissingTools(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    if (!sys::LookPath(p)) return p + " not installed (package ntfs-3g)";
  }
  return "";
}

// An empty argv throws from at(0) instead of giving an error Result. The program name is left out
// of cmd.args, which holds only what follows it.
Result<std::string> Run(const std::vector<std::string>& argv) {
  CORVID_ASSIGN_OR_RETURN(std::string path, sys::LookPath(argv.at(0)));
  sys::Command cmd;
  cmd.path = path;
  cmd.args.assign(argv.begin() + 1, argv.end());
  CORVID_ASSIGN_OR_RETURN(auto out, sys::RunCapture(Context::Background(), std::move(cmd)));
  if (!out.status.ok()) {
    return Unexpected(Errorf("%s: %s: %s", argv.at(0), out.status.String(), out.err));
  }
  return out.out;
}

namespace {

// Volumes are kept below the build directory between test processes (ctest
// runs every test in a process of its own), named after the kind and a
// fingerprint of the script and the fixture program, so a change to either
// builds them anew.
std::string CacheKey(const std::string& kind) {
  std::string material;
  if (auto script = sys::ReadFile(NTFS_MAKE_FIXTURE)) material = *script;
#ifdef NTFS_FIXTURE_TOOL
  struct stat st {};
  if (::stat(NTFS_FIXTURE_TOOL, &st) == 0) {
    // Size and modification time stand in for the program's contents, so relinking it changes the
    // key even when the bytes come out the same.
    material += Sprintf("|%d|%d", static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime));
  }
#endif
  return kind + "-" + Sprintf("%016x", static_cast<uint64_t>(std::hash<std::string>{}(material)));
}

Result<std::string> Build(const std::string& kind) {
  if (std::string m = MissingTools({"mkntfs", "ntfscp"}); !m.empty()) return Unexpected(Error(m));
  const std::string dir = NTFS_FIXTURE_CACHE;
  CORVID_TRY(sys::MkdirAll(dir, 0755));
  // One builder per kind at a time; the others wait and then reuse it.
  CORVID_ASSIGN_OR_RETURN(auto lock, sys::FileLock::Lock(Context::Background(), dir + "/" + kind + ".lock",
                                                         sys::FileLock::Mode::kExclusive));
  const std::string img = dir + "/" + CacheKey(kind) + ".img";
  // Checked only once the lock is held, so a process that waited finds the image its predecessor
  // finished.
  if (sys::PathExists(img)) return img;
  // The script writes under a temporary name in the same directory, and the rename below publishes
  // the result in one step. An interrupted build therefore leaves no file under the final name.
  const std::string tmp = img + ".part";
  sys::Command cmd;
  cmd.path = "/bin/bash";
  cmd.args = {NTFS_MAKE_FIXTURE, kind, tmp};
  std::vector<std::string> env = sys::Environ();
#ifdef NTFS_FIXTURE_TOOL
  env.push_back(std::string("NTFS_FIXTURE=") + NTFS_FIXTURE_TOOL);
#endif
  cmd.env = env;
  CORVID_ASSIGN_OR_RETURN(auto out, sys::RunCapture(Context::Background(), std::move(cmd)));
  if (!out.status.ok()) {
    (void)sys::RemoveAll(tmp);
    if (out.status.code == 3) return Unexpected(Error("the ntfs-fixture program was not built (libntfs-3g-dev)"));
    return Unexpected(Errorf("make-fixture.sh %s: %s: %s", kind, out.status.String(), out.err));
  }
  if (::rename(tmp.c_str(), img.c_str()) != 0) return Unexpected(SysError("rename", tmp, errno));
  return img;
}

}  // namespace

Result<std::string> Volume(const std::string& kind) {
  static std::mutex mu;
  static std::map<std::string, Result<std::string>> built;
  // Held through the whole build, so threads asking for any kind wait for one another.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = built.find(kind); it != built.end()) return it->second;
  auto r = Build(kind);
  // Failures are remembered too: a kind that could not be built returns the same error for the
  // rest of the process, without another attempt.
  built.emplace(kind, r);
  return r;
}

Result<std::vector<LsEntry>> NtfsLs(const std::string& image) {
  std::vector<std::string> argv = {"ntfsls", "-f", "-R", "-i", "-l", "-F"};
  argv.push_back(image);
  CORVID_ASSIGN_OR_RETURN(std::string text, Run(argv));
  std::vector<LsEntry> out;
  std::string dir;
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    if (line[0] == '/' && line.back() == ':') {
      // The root's heading "/:" gives an empty prefix, so entries there get no leading slash.
      dir = line.substr(1, line.size() - 2);  // "/a/b/:" -> "a/b/"
      continue;
    }
    // inode size Mon DD HH:MM YYYY name
    std::string_view rest = line;
    std::vector<std::string> f;
    for (int i = 0; i < 6; i++) {
      rest = base::TrimLeft(rest, " ");
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return Unexpected(Errorf("ntfsls line %q", line));
      f.emplace_back(rest.substr(0, sp));
      rest.remove_prefix(sp);
    }
    // Only the single blank after the year is dropped, so names with blanks inside or in front
    // survive. The loop stopped at a blank, so rest has at least one character.
    std::string name(rest.substr(1));
    LsEntry e;
    e.Inode = std::stoull(f[0]);
    e.Size = std::stoll(f[1]);
    if (!name.empty() && name.back() == '/') {
      e.IsDir = true;
      name.pop_back();
    }
    // Tested after the slash is removed, since a directory entry may arrive as "./" or "../".
    if (name == "." || name == "..") continue;
    e.Path = dir + name;
    out.push_back(e);
  }
  return out;
}

// The lowest byte comes first: bytes 34 12 (hex) with width 2 give 0x1234. Width may be at most 8,
// and a range past the end throws from at().
uint64_t GetLE(const std::string& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(b.at(off + i))) << (8 * i);
  return v;
}

void PutLE(std::string& b, size_t off, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; i++) b.at(off + i) = static_cast<char>(v >> (8 * i));
}

namespace {

// Puts back the real last two bytes of each 512-byte sector from the update sequence array. Its
// offset is at byte 4 and its count at byte 6; the count includes the sequence number itself, so a
// 1024-byte record has 3, and entries 1 and 2 go to bytes 510 and 1022.
void Unprotect(std::string& rec) {
  size_t usa = GetLE(rec, 4, 2);
  size_t count = GetLE(rec, 6, 2);
  for (size_t i = 1; i < count && 512 * i <= rec.size() && usa + 2 * i + 1 < rec.size(); i++) {
    rec[512 * i - 2] = rec[usa + 2 * i];
    rec[512 * i - 1] = rec[usa + 2 * i + 1];
  }
}

// The inverse of Unprotect: the sector ends are saved into the array first, then overwritten with
// the sequence number, which keeps its value. Offset and count are read afresh, so an edit to them
// takes effect here.
void Protect(std::string& rec) {
  size_t usa = GetLE(rec, 4, 2);
  size_t count = GetLE(rec, 6, 2);
  for (size_t i = 1; i < count && 512 * i <= rec.size() && usa + 2 * i + 1 < rec.size(); i++) {
    rec[usa + 2 * i] = rec[512 * i - 2];
    rec[usa + 2 * i + 1] = rec[512 * i - 1];
    rec[512 * i - 2] = rec[usa];
    rec[512 * i - 1] = rec[usa + 1];
  }
}

}  // namespace

void PatchRecordBytes(std::string& image, int64_t record_offset, size_t record_size,
                      const std::function<void(std::string&)>& edit) {
  std::string rec = image.substr(static_cast<size_t>(record_offset), record_size);
  Unprotect(rec);
  edit(rec);
  Protect(rec);
  // The edit must keep the record's length; a longer or shorter one would shift everything behind
  // it in the image.
  image.replace(static_cast<size_t>(record_offset), record_size, rec);
}

Result<void> PatchRecord(const std::string& image, int64_t record_offset, size_t record_size,
                         const std::function<void(std::string&)>& edit) {
  CORVID_ASSIGN_OR_RETURN(auto f, sys::File::OpenFile(image, O_RDWR));
  std::string rec(record_size, '\0');
  CORVID_TRY(f.ReadAt(rec.data(), rec.size(), static_cast<uint64_t>(record_offset)));
  Unprotect(rec);
  edit(rec);
  Protect(rec);
  // ReadAt was given its offset, but Write takes none, so the position has to be set first.
  CORVID_TRY(f.Seek(record_offset, SEEK_SET));
  CORVID_TRY(f.Write(rec));
  return f.Close();
}

}  // namespace corvid::testkit::ntfs
