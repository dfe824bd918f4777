#include "imgstore/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <thread>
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

// Direct writes move whole pages from an aligned buffer straight to the
// device, without a copy into the page cache.
constexpr size_t kPageAlign = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

struct writeMode {
  bool sync = false;    // flush the file to stable storage before closing it
  bool direct = false;  // write whole pages past the page cache where possible
};

// A fresh temporary path for a file that is to become final_path:
// final_path + "." + 12 hex characters + ".tmp". Used only where the file
// system has no unnamed files, and for the moment of a rename.
sys::StagedFile::TempNamer tempNamer(std::string final_path) {
  return [final_path = std::move(final_path)]() -> Result<std::string> {
    CORVID_ASSIGN_OR_RETURN(std::string suffix, randHex());
    return final_path + "." + suffix + ".tmp";
  };
}

// Writes data to a new staged file beside final_path (sys::StagedFile: no
// name at all where the file system allows it, so a killed writer leaves
// nothing); the file never outlives a failure. A direct write (data must
// start page-aligned) sends its whole pages with O_DIRECT and the rest
// through the page cache; a file system that refuses O_DIRECT gets all of
// it the ordinary way.
Result<sys::StagedFile> writeStaged(const std::string& final_path, std::string_view data, mode_t mode,
                                    writeMode how) {
  CORVID_ASSIGN_OR_RETURN(sys::StagedFile f,
                          sys::StagedFile::Create(sys::DirName(final_path), tempNamer(final_path)));
  const int fd = f.file().fd();
  // The umask must not narrow the store's modes.
  CORVID_TRY(f.file().Chmod(mode));
  size_t body = how.direct ? data.size() / kPageAlign * kPageAlign : 0;
  if (body > 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT) != 0) body = 0;
  size_t done = 0;
  if (body > 0) {
    ssize_t n = ::write(fd, data.data(), body);
    // EINVAL: an alignment this file system does not take; nothing was
    // written, all of it goes the ordinary way. The rest of a short write
    // does too, so that a full disk says so.
    if (n < 0 && errno != EINVAL) return Unexpected(SysError("write", final_path, errno));
    done = n > 0 ? static_cast<size_t>(n) : 0;
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT) != 0) {
      return Unexpected(SysError("fcntl", final_path, errno));
    }
  }
  CORVID_TRY(f.file().Write(data.substr(done)));
  // What went through the page cache starts on its way to the disk now, so
  // the flush at the end of the batch finds little left to write.
  if (how.direct && !how.sync) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (how.sync) CORVID_TRY(f.file().Sync());
  return f;
}

// Gives a staged file the name final_path: linked in where nothing is
// there, else renamed over what is.
Result<void> nameStaged(sys::StagedFile& f, const std::string& final_path) {
  auto linked = f.Link(final_path);
  if (linked || !linked.error().Is(ErrExist)) return linked;
  return f.Replace(final_path);
}

// Flushes a folder's entries (renames into it) to stable storage.
Result<void> syncDir(const std::string& dir) {
  CORVID_ASSIGN_OR_RETURN(sys::File d, sys::File::OpenFile(dir, O_RDONLY | O_DIRECTORY));
  return d.Sync();
}

// Writes a flushed new file, gives it the name final_path and flushes the
// directory (a failure of that last flush only weakens durability).
Result<void> writeFileSync(const std::string& final_path, std::string_view data, mode_t mode) {
  CORVID_ASSIGN_OR_RETURN(sys::StagedFile f, writeStaged(final_path, data, mode, writeMode{.sync = true}));
  CORVID_TRY(nameStaged(f, final_path));
  (void)syncDir(sys::DirName(final_path));
  return {};
}

Result<void> readChunkFile(const std::string& path, std::string_view digest, std::string& data) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::OpenRegular(path));
  CORVID_ASSIGN_OR_RETURN(uint64_t size, f.Size());
  if (size > static_cast<uint64_t>(kMaxChunkFile)) return Unexpected(Errorf("imgstore: chunk %s too large", digest));
  data.resize(static_cast<size_t>(size));
  CORVID_ASSIGN_OR_RETURN(size_t got, f.ReadAtMost(data.data(), data.size(), 0));
  data.resize(got);
  return {};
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

void SealBuffer::unmapper::operator()(char* p) const { ::munmap(p, len); }

char* SealBuffer::Reserve(size_t n) {
  if (map_ && n <= cap_) return data_;
  map_.reset();
  data_ = nullptr;
  cap_ = 0;
  const size_t cap = (std::max<size_t>(n, 1) + kPageAlign - 1) / kPageAlign * kPageAlign;
  // Huge pages need their own alignment: map that much more and start at
  // the first boundary.
  const size_t align = cap >= kHugePage ? kHugePage : kPageAlign;
  const size_t len = cap + align - kPageAlign;
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  map_ = std::unique_ptr<char, unmapper>(static_cast<char*>(m), unmapper{len});
  const uintptr_t at = (reinterpret_cast<uintptr_t>(m) + align - 1) / align * align;
  data_ = static_cast<char*>(m) + (at - reinterpret_cast<uintptr_t>(m));
  // Only a request: without huge pages the memory works all the same.
  if (align == kHugePage) (void)::madvise(data_, cap, MADV_HUGEPAGE);
  cap_ = cap;
  return data_;
}

char* SealBuffer::Plain(size_t n) {
  char* file = Reserve(kNonceSize + n + kTagSize);
  return file == nullptr ? nullptr : file + kNonceSize;
}

Result<sys::StagedFile> Store::writeChunkTemp(const std::string& path, std::string_view data, SealBuffer& buf,
                                              bool sync) const {
  CORVID_TRY(sys::MkdirAll(sys::DirName(path), 0755));
  const size_t size = kNonceSize + data.size() + kTagSize;
  char* file = buf.Reserve(size);
  if (file == nullptr) return Unexpected(Errorf("imgstore: kein Speicher für Chunk %s", sys::BaseName(path)));
  CORVID_TRY(base::RandomBytes(file, kNonceSize));
  // Data read to buf.Plain() is sealed where it lies.
  CORVID_TRY(gcm_.SealInto(file + kNonceSize, std::string_view(file, kNonceSize), data));
  return writeStaged(path, std::string_view(file, size), 0644, writeMode{.sync = sync, .direct = !sync});
}

// A staged chunk takes its name: linked in, or, when something is there
// already, nothing more to do if that is the chunk (a concurrent writer of
// the same data won), else renamed over it (a planted non-file).
// Gives whether this file became the chunk.
Result<bool> Store::nameChunk(sys::StagedFile& f, std::string_view digest, const std::string& path) const {
  auto linked = f.Link(path);
  if (linked) return true;
  if (!linked.error().Is(ErrExist)) return Unexpected(linked.error());
  if (Has(digest)) return false;
  CORVID_TRY(f.Replace(path));
  return true;
}

Result<PutResult> Store::putAs(std::string digest, std::string_view data) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, chunkPath(digest));
  // Known data costs one lookup: no nonce, no encryption, no write.
  if (Has(digest)) return PutResult{digest, false};
  SealBuffer buf;
  auto staged = writeChunkTemp(path, data, buf, true);
  Result<bool> named = staged ? nameChunk(*staged, digest, path) : Unexpected(staged.error());
  if (!named) {
    // A concurrent writer of the same chunk may have won the race.
    if (Has(digest)) return PutResult{digest, false};
    return Unexpected(named.error());
  }
  if (!*named) return PutResult{digest, false};
  (void)syncDir(sys::DirName(path));
  return PutResult{digest, true};
}

Result<std::string> Store::Get(std::string_view digest) const {
  std::string file, plain;
  CORVID_TRY(GetInto(digest, file, plain));
  return plain;
}

Result<void> Store::GetInto(std::string_view digest, std::string& file, std::string& out) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, chunkPath(digest));
  CORVID_TRY(readChunkFile(path, digest, file));
  if (file.size() < kNonceSize) return Unexpected(Errorf("imgstore: chunk %s truncated", digest));
  std::string_view all(file);
  auto opened = gcm_.OpenInto(out, all.substr(0, kNonceSize), all.substr(kNonceSize));
  if (!opened) return Unexpected(Errorf("imgstore: chunk %s: %w", digest, opened.error()));
  // A swapped or copied chunk file decrypts fine under the store key; only
  // its digest tells that it belongs elsewhere.
  if (Digest(out) != digest) return Unexpected(Errorf("imgstore: chunk %s failed integrity check", digest));
  return {};
}

Result<void> Store::WriteIndex(std::string_view name, const Index& index) const {
  CORVID_TRY(ValidName("Snapshot-Name", name));
  std::string path = indexPath(name);
  std::string text = EncodeJsonIndent(index);
  if (static_cast<int64_t>(text.size()) > kMaxIndexFile) {
    return Unexpected(Errorf("imgstore: Index %s ist zu groß (%d Bytes, höchstens %d)", name, text.size(), kMaxIndexFile));
  }
  return writeFileSync(path, text, 0644);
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

namespace {

// Whether the index can describe its image at all.
Result<void> checkShape(const Index& index) {
  if (index.VolumeSize < 0) return Unexpected(Errorf("imgstore: ungültige Abbildgröße %d", index.VolumeSize));
  const int64_t n = NumChunks(index.VolumeSize);
  if (static_cast<int64_t>(index.Chunks.size()) < n) {
    return Unexpected(Errorf("imgstore: Index nennt %d Blöcke, ein Abbild von %d Bytes braucht %d",
                             index.Chunks.size(), index.VolumeSize, n));
  }
  return {};
}

}  // namespace

Result<void> Store::CheckReadable(const Index& index) const {
  CORVID_TRY(checkShape(index));
  const int64_t n = NumChunks(index.VolumeSize);
  for (int64_t i = 0; i < n; ++i) {
    const std::string& digest = index.Chunks[static_cast<size_t>(i)];
    if (digest.empty()) continue;
    if (auto got = Get(digest); !got) return Unexpected(Errorf("chunk %d/%d: %w", i, n, got.error()));
    return {};
  }
  return {};
}

Result<void> Store::Reassemble(const Context& ctx, const Index& index, Writer& w) const {
  CORVID_TRY(checkShape(index));
  const int64_t n = NumChunks(index.VolumeSize);
  std::string zeros;  // made once, at the first position that needs it
  auto pad = [&](size_t len) -> Result<void> {
    if (zeros.empty()) zeros.assign(static_cast<size_t>(kChunkSize), '\0');
    return w.Write(std::string_view(zeros).substr(0, len));
  };
  std::string file, data;  // reused from chunk to chunk
  for (int64_t i = 0; i < n; ++i) {
    if (ctx.Done()) return Unexpected(*ctx.Err());
    const size_t want = static_cast<size_t>(std::min(kChunkSize, index.VolumeSize - i * kChunkSize));
    const std::string& digest = index.Chunks[static_cast<size_t>(i)];
    if (digest.empty()) {
      CORVID_TRY(pad(want));
      continue;
    }
    if (auto got = GetInto(digest, file, data); !got) return Unexpected(Errorf("chunk %d/%d: %w", i, n, got.error()));
    size_t take = std::min(want, data.size());
    CORVID_TRY(w.Write(std::string_view(data).substr(0, take)));
    // A short chunk (a volume that ended early when it was read) is padded,
    // so every later position stays at its offset.
    if (take < want) CORVID_TRY(pad(want - take));
  }
  return {};
}

namespace {

// Flushes run side by side: each fsync mostly waits for the device to empty
// its cache, and waits that overlap are served together.
constexpr size_t kSyncThreads = 8;
// A batch's flushing threads; more only wait for the same device.
constexpr size_t kFlushThreads = 4;

// Runs fn(i) for i in [0, n) on up to kSyncThreads threads; gives each result.
std::vector<Result<void>> syncAll(size_t n, const std::function<Result<void>(size_t)>& fn) {
  std::vector<Result<void>> results(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) results[i] = fn(i);
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min(n, kSyncThreads); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace

ChunkBatch::ChunkBatch(const Store& store) : store_(store) {
  // Each waiting chunk holds an open file: a quarter of the process's
  // descriptors at most, whatever else it has open.
  struct rlimit lim {};
  size_t most = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    most = std::min<size_t>(most, static_cast<size_t>(lim.rlim_cur / 4));
  }
  max_pending_ = std::max<size_t>(most, 8);
}

ChunkBatch::~ChunkBatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& t : flushers_) t.join();
  // pending_ goes with its staged files, which leave nothing behind.
}

void ChunkBatch::drop(const pending& p) {
  std::lock_guard<std::mutex> lock(mu_);
  claimed_.erase(p.digest);
}

size_t ChunkBatch::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

void ChunkBatch::flushLoop() {
  for (;;) {
    pending* p = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queued_.wait(lock, [&] { return stopping_ || !to_flush_.empty(); });
      if (stopping_) return;
      p = to_flush_.front();
      to_flush_.pop_front();
    }
    // p stays until its flush has ended: Commit waits for that, and only
    // the destructor (after joining this thread) lets go of the rest.
    Result<void> synced = p->file.file().Sync();
    {
      std::lock_guard<std::mutex> lock(mu_);
      p->flushed = true;
      if (!synced) p->err = synced.error();
    }
    flushed_.notify_all();
  }
}

Result<PutResult> ChunkBatch::Put(std::string digest, std::string_view data, SealBuffer& buf) {
  CORVID_ASSIGN_OR_RETURN(std::string path, store_.chunkPath(digest));
  {
    // The first to claim a digest writes it; everyone else, here or in a
    // later position, only names it.
    std::lock_guard<std::mutex> lock(mu_);
    if (!claimed_.insert(digest).second) return PutResult{std::move(digest), false};
  }
  if (store_.Has(digest)) return PutResult{std::move(digest), false};
  auto staged = store_.writeChunkTemp(path, data, buf, false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!staged) {
      claimed_.erase(digest);
      return Unexpected(staged.error());
    }
    pending_.push_back(std::make_unique<pending>(pending{digest, std::move(*staged), std::move(path), false, std::nullopt}));
    to_flush_.push_back(pending_.back().get());
    if (flushers_.empty()) {
      for (size_t t = 0; t < kFlushThreads; ++t) flushers_.emplace_back([this] { flushLoop(); });
    }
  }
  queued_.notify_one();
  return PutResult{std::move(digest), true};
}

Result<void> ChunkBatch::Commit() {
  std::lock_guard<std::mutex> committing(commit_mu_);
  std::vector<std::unique_ptr<pending>> todo;
  {
    // The data first: a chunk gets its final name only once all of it is on
    // disk, or a crash could leave a partial chunk that later runs trust.
    std::unique_lock<std::mutex> lock(mu_);
    todo.swap(pending_);
    flushed_.wait(lock, [&] {
      return std::all_of(todo.begin(), todo.end(), [](const auto& p) { return p->flushed; });
    });
  }
  Result<void> first;
  std::vector<std::string> dirs;
  for (const auto& p : todo) {
    if (p->err) {
      drop(*p);
      if (first) first = Unexpected(*p->err);
      continue;
    }
    // Then the names, before anyone writes an index over them.
    auto named = store_.nameChunk(p->file, p->digest, p->final_path);
    if (named) {
      if (*named) dirs.push_back(sys::DirName(p->final_path));
      continue;
    }
    drop(*p);
    if (first) first = Unexpected(named.error());
  }
  // The files of chunks that were not named go now.
  todo.clear();
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (auto& r : syncAll(dirs.size(), [&](size_t i) { return syncDir(dirs[i]); })) {
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace corvid::imgstore
