// The image chunk store: volume images kept as encrypted, content-addressed
// 4 MiB chunks plus one small JSON index per image snapshot that names the
// chunk of every 4 MiB position.
//
// Layout under the root:
//   chunks/XX/D        one chunk, D its 64-hex digest, XX D's first two characters
//   chunks/XX/D.R.tmp  a chunk being written, on a file system without
//                      unnamed files (elsewhere a chunk has no name until
//                      it is whole)
//   index/N.json       the index of the image snapshot N
//   .lock              target of the store lock (0600)
//   state/             changed-block state of the volumes (imgcbt; never touched here)
//
// A chunk file is a 12-byte nonce, the chunk encrypted with AES-256-GCM under
// the store key (no associated data) and the 16-byte tag. The digest is the
// SHA-256 of the plain bytes, so identical chunks are stored once, and every
// read checks both the tag and the digest. All-zero positions are stored as
// empty entries. Chunks and indexes are written atomically (temporary file,
// flush, rename, directory flush); a backup run flushes its new chunks
// while it goes on reading and names them together (ChunkBatch) before it
// writes the index.
//
// A Store holds its root and its cipher, nothing else; any number of Store
// values may share a directory, and one may be used from several threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "sys/files.h"

namespace corvid::imgstore {

class IndexReader;  // imgstore/reader.h

// Positions are this far apart, whatever an index's ChunkSize says.
inline constexpr int64_t kChunkSize = 4194304;
// The most positions an index may list: 256 TiB, the largest NTFS volume of
// 64 KiB clusters.
inline constexpr int64_t kMaxPositions = int64_t{1} << 26;
// An index file larger than this is refused before it is read. An entry of
// the indented form takes 72 bytes (indentation, quoted digest, comma, line
// break); the rest leaves room for other writers' spacing and other keys.
inline constexpr int64_t kMaxIndexFile = kMaxPositions * 80 + (int64_t{1} << 20);
// Unreferenced chunks (and stale temporary files) younger than this survive
// garbage collection, so chunks of a backup that has not written its index
// yet are safe even from a collector that does not share its lock.
inline constexpr int64_t kGCGraceSeconds = 24 * 60 * 60;

// One image snapshot of one volume.
struct Index {
  int Version = 1;
  std::string Item;    // protected item id; the command-line tool writes "cli"
  std::string Volume;  // volume name within the item
  int64_t CreatedUnix = 0;
  int64_t VolumeSize = 0;
  int ChunkSize = static_cast<int>(kChunkSize);
  std::vector<std::string> Chunks;  // per position: digest, or "" for all zeros
  // Optional facts that other writers may fill; kept when read.
  std::string Hostname;
  std::string OSVersion;
  std::string DiskModel;

  friend bool operator==(const Index&, const Index&) = default;
  static constexpr auto JsonFields() {
    using S = Index;
    return std::tuple(json::Field("version", &S::Version), json::Field("item", &S::Item),
                      json::Field("volume", &S::Volume), json::Field("createdUnix", &S::CreatedUnix),
                      json::Field("volumeSize", &S::VolumeSize), json::Field("chunkSize", &S::ChunkSize),
                      json::Field("chunks", &S::Chunks), json::OmitEmpty("hostname", &S::Hostname),
                      json::OmitEmpty("osVersion", &S::OSVersion), json::OmitEmpty("diskModel", &S::DiskModel));
  }
};

// Number of 4 MiB positions of a volume of size bytes (0 for size <= 0).
int64_t NumChunks(int64_t size);

// The digest of a chunk: SHA-256 of its plain bytes, 64 lower-case hex.
std::string Digest(std::string_view data);
// Exactly 64 characters of 0-9 and a-f.
bool ValidDigest(std::string_view digest);

// Names that become one path element (index names, state key parts): an
// error for "", ".", "..", and anything holding "/" or NUL.
Result<void> ValidName(std::string_view what, std::string_view name);

struct PutResult {
  std::string digest;
  bool is_new = false;  // a new chunk file was written
};

struct VerifyResult {
  int64_t checked = 0;  // distinct digests examined
  int64_t bad = 0;      // of those, missing or (deep) unreadable
};
// Told about each bad chunk during Verify: its digest and why.
using BadChunkFunc = std::function<void(const std::string& digest, const Error& why)>;

// Memory for one chunk file (nonce, ciphertext, tag), kept by its user from
// chunk to chunk so that sealing neither allocates nor touches fresh memory
// each time. A chunk read to Plain() is sealed where it lies, so one buffer
// holds a chunk from its reading to its writing. Page-aligned, so it can be
// written past the page cache, and backed by huge pages where the system
// gives them out on request: on a virtual machine the first touch of each
// small page can cost more than hashing it.
class SealBuffer {
 public:
  SealBuffer() = default;
  // At least n bytes, aligned; the content is not kept when it grows.
  // nullptr when memory runs out.
  char* Reserve(size_t n);
  // Where the plain bytes of a chunk of up to n bytes go to be sealed in
  // place by ChunkBatch::Put (which then gives back no plain bytes there).
  // nullptr when memory runs out.
  char* Plain(size_t n);

 private:
  struct unmapper {
    size_t len;
    void operator()(char* p) const;
  };
  std::unique_ptr<char, unmapper> map_;
  char* data_ = nullptr;  // in map_, aligned
  size_t cap_ = 0;
};

class Store {
 public:
  // Creates root/chunks and root/index (0755, parents included). The key
  // must be 32 bytes.
  static Result<Store> New(std::string root, std::string_view key);

  const std::string& Root() const { return root_; }

  // Whether the digest is valid and its chunk file exists as a regular
  // file (anything else there is no chunk, and Put replaces it).
  bool Has(std::string_view digest) const;
  // Stores one chunk; a chunk the store holds already costs one lookup.
  Result<PutResult> Put(std::string_view data) const;
  // Put for a caller that has the digest of data already (Digest(data)).
  Result<PutResult> putAs(std::string digest, std::string_view data) const;
  // The chunk's plain bytes, authenticated and checked against the digest.
  Result<std::string> Get(std::string_view digest) const;
  // Get into out, with file as the buffer of the stored form; both keep
  // their memory from one chunk to the next (no fresh pages per chunk).
  Result<void> GetInto(std::string_view digest, std::string& file, std::string& out) const;

  // Replaces index/name.json atomically; an index too large to be read back
  // (kMaxIndexFile) is refused.
  Result<void> WriteIndex(std::string_view name, const Index& index) const;
  // Chunk and index files are opened without following a symbolic link and
  // without blocking, and only regular files of at most their format's size
  // are read: anything planted there is an error, never a hang or an
  // endless read.
  Result<Index> ReadIndex(std::string_view name) const;
  // Index names in ascending byte order; none when index/ is missing.
  Result<std::vector<std::string>> ListSnapshots() const;
  // Removes index/name.json; a missing file counts as removed.
  Result<void> DeleteIndex(std::string_view name) const;
  // A reader over the image of index name (imgstore/reader.h); ReadIndex's
  // error unchanged.
  Result<IndexReader> OpenIndex(std::string_view name) const;

  // The exclusive store lock: an advisory lock on root/.lock held by this
  // open file, so it excludes other processes and other holders in this
  // one alike. Waits while another holder has it, until ctx ends. Image
  // backups hold it for their whole run; GC takes it itself, so never call
  // GC while holding it.
  Result<sys::FileLock> Lock(const Context& ctx) const;

  // Under the store lock: removes chunks that no index names and that are
  // older than the grace period, and temporary chunk files older than it.
  // Removes nothing when any index cannot be read. Gives the number of
  // chunks removed.
  Result<int64_t> GC(const Context& ctx) const;

  // Checks every distinct chunk of the index once: present, and with deep
  // also readable and intact. Does not stop at a bad chunk; fails only when
  // ctx ends.
  Result<VerifyResult> Verify(const Context& ctx, const Index& index, bool deep,
                              const BadChunkFunc& on_bad = nullptr) const;

  // Checks, before an image is written anywhere, that the index fits its
  // size and that its first stored chunk reads back under this key: a
  // wrong key or a damaged start is found before the output is touched.
  // Fails as Reassemble would.
  Result<void> CheckReadable(const Index& index) const;

  // Writes the whole volume image, exactly VolumeSize bytes: each position
  // is min(remaining, 4 MiB) bytes, a short chunk padded with zeros. Fails
  // when a chunk cannot be read or the list is too short for the size.
  Result<void> Reassemble(const Context& ctx, const Index& index, Writer& w) const;

  // root/chunks/XX/digest, or an error for an invalid digest.
  Result<std::string> chunkPath(std::string_view digest) const;
  std::string indexPath(std::string_view name) const;

 private:
  friend class ChunkBatch;
  Store(std::string root, crypto::AesGcm gcm) : root_(std::move(root)), gcm_(std::move(gcm)) {}

  // Seals data under a fresh nonce in buf (in place when data lies at
  // buf.Plain()) and writes the chunk file's bytes to a new staged file
  // beside the chunk's path (unnamed where the file system allows it):
  // flushed to disk with sync, else (a batch) written past the page cache
  // where the file system allows it. Nothing is left on failure.
  Result<sys::StagedFile> writeChunkTemp(const std::string& path, std::string_view data, SealBuffer& buf,
                                         bool sync) const;
  // Names a staged chunk: true when it became the chunk, false when the
  // chunk was there already.
  Result<bool> nameChunk(sys::StagedFile& f, std::string_view digest, const std::string& path) const;

  std::string root_;
  crypto::AesGcm gcm_;
};

// The new chunks of one backup run, made durable together. Put writes each
// new chunk to its temporary file (past the page cache where it can) and
// hands it to the batch's flushing threads, so that the flushes run while
// later chunks are read and sealed; Commit waits for the flushes, renames
// the chunks into place and flushes their folders. An index over these
// chunks is written only after Commit, so it never becomes durable before
// its chunks, and a crash never leaves a partial chunk under its final name.
// Chunks never committed are removed when the batch goes away. Put may be
// called from several threads at once. Each waiting chunk holds an open
// file: commit before Pending() reaches MaxPending().
class ChunkBatch {
 public:
  explicit ChunkBatch(const Store& store);
  ~ChunkBatch();
  ChunkBatch(const ChunkBatch&) = delete;
  ChunkBatch& operator=(const ChunkBatch&) = delete;

  // Store::Put for data whose digest is known; a chunk that this batch has
  // put already counts as stored. buf is the caller's, for one thread at a
  // time; data may lie at buf.Plain() (then it is sealed in place).
  Result<PutResult> Put(std::string digest, std::string_view data, SealBuffer& buf);
  // Makes every chunk put so far durable under its final name.
  Result<void> Commit();
  // Chunks put and not committed yet.
  size_t Pending() const;
  // How many may wait at once, by the process's limit of open files.
  size_t MaxPending() const { return max_pending_; }

 private:
  struct pending {
    std::string digest;
    sys::StagedFile file;
    std::string final_path;
    bool flushed = false;  // its flush has ended, err says how
    std::optional<Error> err;
  };
  void flushLoop();
  void drop(const pending& p);

  const Store& store_;
  size_t max_pending_ = 1024;
  std::mutex commit_mu_;  // one Commit at a time
  mutable std::mutex mu_;
  std::condition_variable queued_;   // a chunk to flush, or the end
  std::condition_variable flushed_;  // a flush has ended
  std::unordered_set<std::string> claimed_;  // digests this batch stores or stored
  std::vector<std::unique_ptr<pending>> pending_;  // put, not committed
  std::deque<pending*> to_flush_;                  // of pending_, oldest first
  std::vector<std::thread> flushers_;              // started with the first new chunk
  bool stopping_ = false;
};

}  // namespace corvid::imgstore
