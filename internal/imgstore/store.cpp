#include "imgstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <unordered_set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"

namespace corvid::imgstore {

namespace {

namespace fs = std::filesystem;

constexpr size_t kNonceSize = crypto::AesGcm::kNonceSize;
constexpr size_t kTagSize = crypto::AesGcm::kTagSize;
// A chunk file can never be larger than this; a bigger one is foreign.
constexpr int64_t kMaxChunkFile = kChunkSize + static_cast<int64_t>(kNonceSize + kTagSize);

// 12 lower-case hex characters for temporary names.
Result<std::string> randHex() {
  char b[6];
  CORVID_TRY(base::RandomBytes(b, sizeof b));
  return base::HexEncode(std::string_view(b, sizeof b));
}

// Writes the pieces to a fresh temporary file, flushes it, renames it to
// final and flushes the directory (a failure of that last flush only weakens
// durability). The temporary file never outlives a failure. The pieces save
// joining a chunk's nonce and ciphertext into one more 4 MiB buffer.
Result<void> writeFileSync(const std::string& tmp, const std::string& final_path,
                           std::initializer_list<std::string_view> pieces, mode_t mode) {
  auto opened = sys::File::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!opened) return Unexpected(opened.error());
  sys::File f = std::move(*opened);
  auto fail = [&](Error err) -> Result<void> {
    if (f.is_open()) (void)f.Close();
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  };
  // The umask must not narrow the store's modes.
  if (auto r = f.Chmod(mode); !r) return fail(r.error());
  for (std::string_view p : pieces) {
    if (auto r = f.Write(p); !r) return fail(r.error());
  }
  if (auto r = f.Sync(); !r) return fail(r.error());
  if (auto r = f.Close(); !r) return fail(r.error());
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(SysError("rename", tmp, errno));
  if (auto dir = sys::File::Open(sys::DirName(final_path))) (void)dir->Sync();
  return {};
}

Result<std::string> readChunkFile(const std::string& path, std::string_view digest) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::OpenRegular(path));
  CORVID_ASSIGN_OR_RETURN(uint64_t size, f.Size());
  if (size > static_cast<uint64_t>(kMaxChunkFile)) return Unexpected(Errorf("imgstore: chunk %s too large", digest));
  std::string data(static_cast<size_t>(size), '\0');
  CORVID_ASSIGN_OR_RETURN(size_t got, f.ReadAtMost(data.data(), data.size(), 0));
  data.resize(got);
  return data;
}

}  // namespace

int64_t NumChunks(int64_t size) {
  if (size <= 0) return 0;
  return (size - 1) / kChunkSize + 1;
}

std::string Digest(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }

bool ValidDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  return std::all_of(digest.begin(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> ValidName(std::string_view what, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Unexpected(Errorf("%s %q ist als Dateiname nicht erlaubt", what, name));
  }
  return {};
}

Result<Store> Store::New(std::string root, std::string_view key) {
  if (key.size() != 32) return Unexpected(Errorf("imgstore: key must be 32 bytes, got %d", key.size()));
  if (root.empty()) return Unexpected(Error("imgstore: kein Verzeichnis für den Chunk-Store angegeben"));
  CORVID_ASSIGN_OR_RETURN(crypto::AesGcm gcm, crypto::AesGcm::New(key));
  CORVID_TRY(sys::MkdirAll(sys::JoinPath(root, "chunks"), 0755));
  CORVID_TRY(sys::MkdirAll(sys::JoinPath(root, "index"), 0755));
  return Store(std::move(root), std::move(gcm));
}

Result<std::string> Store::chunkPath(std::string_view digest) const {
  if (!ValidDigest(digest)) return Unexpected(Errorf("imgstore: ungültiger Digest %q", digest));
  std::string d(digest);
  return root_ + "/chunks/" + d.substr(0, 2) + "/" + d;
}

std::string Store::indexPath(std::string_view name) const { return root_ + "/index/" + std::string(name) + ".json"; }

bool Store::Has(std::string_view digest) const {
  auto path = chunkPath(digest);
  if (!path) return false;
  // Chunk files are only ever renamed into place: a link, FIFO or device
  // there is no chunk.
  struct stat st;
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<PutResult> Store::Put(std::string_view data) const { return putAs(Digest(data), data); }

Result<PutResult> Store::putAs(std::string digest, std::string_view data) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, chunkPath(digest));
  // Known data costs one lookup: no nonce, no encryption, no write.
  if (Has(digest)) return PutResult{digest, false};
  CORVID_TRY(sys::MkdirAll(sys::DirName(path), 0755));
  char nonce[kNonceSize];
  CORVID_TRY(base::RandomBytes(nonce, sizeof nonce));
  CORVID_ASSIGN_OR_RETURN(std::string sealed, gcm_.Seal(std::string_view(nonce, sizeof nonce), data));
  CORVID_ASSIGN_OR_RETURN(std::string suffix, randHex());
  auto written = writeFileSync(path + "." + suffix + ".tmp", path, {std::string_view(nonce, sizeof nonce), sealed},
                               0644);
  if (!written) {
    // A concurrent writer of the same chunk may have won the race.
    if (Has(digest)) return PutResult{digest, false};
    return Unexpected(written.error());
  }
  return PutResult{digest, true};
}

Result<std::string> Store::Get(std::string_view digest) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, chunkPath(digest));
  CORVID_ASSIGN_OR_RETURN(std::string file, readChunkFile(path, digest));
  if (file.size() < kNonceSize) return Unexpected(Errorf("imgstore: chunk %s truncated", digest));
  std::string_view all(file);
  auto plain = gcm_.Open(all.substr(0, kNonceSize), all.substr(kNonceSize));
  if (!plain) return Unexpected(Errorf("imgstore: chunk %s: %w", digest, plain.error()));
  // A swapped or copied chunk file decrypts fine under the store key; only
  // its digest tells that it belongs elsewhere.
  if (Digest(*plain) != digest) return Unexpected(Errorf("imgstore: chunk %s failed integrity check", digest));
  return std::move(*plain);
}

Result<void> Store::WriteIndex(std::string_view name, const Index& index) const {
  CORVID_TRY(ValidName("Snapshot-Name", name));
  std::string path = indexPath(name);
  CORVID_ASSIGN_OR_RETURN(std::string suffix, randHex());
  std::string text = EncodeJsonIndent(index);
  if (static_cast<int64_t>(text.size()) > kMaxIndexFile) {
    return Unexpected(Errorf("imgstore: Index %s ist zu groß (%d Bytes, höchstens %d)", name, text.size(), kMaxIndexFile));
  }
  return writeFileSync(path + "." + suffix + ".tmp", path, {text}, 0644);
}

Result<Index> Store::ReadIndex(std::string_view name) const {
  CORVID_TRY(ValidName("Snapshot-Name", name));
  CORVID_ASSIGN_OR_RETURN(std::string text,
                          sys::ReadFileNoFollow(indexPath(name), static_cast<uint64_t>(kMaxIndexFile)));
  Index index;
  CORVID_TRY(DecodeJson(text, index));
  return index;
}

Result<std::vector<std::string>> Store::ListSnapshots() const {
  std::vector<std::string> names;
  std::string dir = root_ + "/index";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return Unexpected(SysError("open", dir, ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    if (ValidName("", name)) names.push_back(std::move(name));
  }
  if (ec) return Unexpected(SysError("readdir", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> Store::DeleteIndex(std::string_view name) const {
  CORVID_TRY(ValidName("Snapshot-Name", name));
  std::string path = indexPath(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(SysError("remove", path, errno));
  return {};
}

Result<sys::FileLock> Store::Lock(const Context& ctx) const {
  return sys::FileLock::Lock(ctx, root_ + "/.lock", sys::FileLock::Mode::kExclusive);
}

Result<int64_t> Store::GC(const Context& ctx) const {
  CORVID_ASSIGN_OR_RETURN(sys::FileLock lock, Lock(ctx));
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, ListSnapshots());
  std::unordered_set<std::string> live;
  for (const auto& name : names) {
    if (ctx.Done()) return Unexpected(*ctx.Err());
    auto index = ReadIndex(name);
    if (!index) return Unexpected(Errorf("GC aborted (index %s unreadable): %w", name, index.error()));
    for (auto& d : index->Chunks) {
      if (!d.empty()) live.insert(std::move(d));
    }
  }

  const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - kGCGraceSeconds;
  int64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator top(root_ + "/chunks", ec);
  for (; !ec && top != fs::directory_iterator(); top.increment(ec)) {
    if (ctx.Done()) return Unexpected(*ctx.Err());
    std::error_code kind_ec;
    if (!top->is_directory(kind_ec) || top->is_symlink(kind_ec)) continue;  // stray files stay
    std::error_code sub_ec;
    fs::directory_iterator sub(top->path(), sub_ec);
    for (; !sub_ec && sub != fs::directory_iterator(); sub.increment(sub_ec)) {
      if (ctx.Done()) return Unexpected(*ctx.Err());
      std::string path = sub->path().string();
      std::string name = sub->path().filename().string();
      struct stat st;
      // An entry whose age cannot be read counts as old.
      bool recent = ::lstat(path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_mtime) > cutoff;
      if (recent) continue;
      if (name.ends_with(".tmp")) {
        (void)::unlink(path.c_str());
      } else if (live.count(name) == 0 && ::unlink(path.c_str()) == 0) {
        ++removed;
      }
    }
  }
  return removed;
}

Result<VerifyResult> Store::Verify(const Context& ctx, const Index& index, bool deep, const BadChunkFunc& on_bad) const {
  VerifyResult res;
  std::unordered_set<std::string_view> seen;
  for (const auto& d : index.Chunks) {
    if (d.empty() || !seen.insert(d).second) continue;
    if (ctx.Done()) return Unexpected(*ctx.Err());
    ++res.checked;
    std::optional<Error> why;
    if (deep) {
      auto got = Get(d);
      if (!got) why = got.error();
    } else if (!Has(d)) {
      why = ValidDigest(d) ? Errorf("imgstore: chunk %s fehlt", d) : Errorf("imgstore: ungültiger Digest %q", d);
    }
    if (why) {
      ++res.bad;
      if (on_bad) on_bad(d, *why);
    }
  }
  return res;
}

Result<void> Store::Reassemble(const Context& ctx, const Index& index, Writer& w) const {
  if (index.VolumeSize < 0) return Unexpected(Errorf("imgstore: ungültige Abbildgröße %d", index.VolumeSize));
  const int64_t n = NumChunks(index.VolumeSize);
  if (static_cast<int64_t>(index.Chunks.size()) < n) {
    return Unexpected(Errorf("imgstore: Index nennt %d Blöcke, ein Abbild von %d Bytes braucht %d",
                             index.Chunks.size(), index.VolumeSize, n));
  }
  std::string zeros;  // made once, at the first position that needs it
  auto pad = [&](size_t len) -> Result<void> {
    if (zeros.empty()) zeros.assign(static_cast<size_t>(kChunkSize), '\0');
    return w.Write(std::string_view(zeros).substr(0, len));
  };
  for (int64_t i = 0; i < n; ++i) {
    if (ctx.Done()) return Unexpected(*ctx.Err());
    const size_t want = static_cast<size_t>(std::min(kChunkSize, index.VolumeSize - i * kChunkSize));
    const std::string& digest = index.Chunks[static_cast<size_t>(i)];
    if (digest.empty()) {
      CORVID_TRY(pad(want));
      continue;
    }
    auto data = Get(digest);
    if (!data) return Unexpected(Errorf("chunk %d/%d: %w", i, n, data.error()));
    size_t take = std::min(want, data->size());
    CORVID_TRY(w.Write(std::string_view(*data).substr(0, take)));
    // A short chunk (a volume that ended early when it was read) is padded,
    // so every later position stays at its offset.
    if (take < want) CORVID_TRY(pad(want - take));
  }
  return {};
}

}  // namespace corvid::imgstore
