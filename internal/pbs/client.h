// The client of one backup-server datastore.
//
// A Client makes administration requests (HTTPS, HTTP/1.1, one connection
// each) and runs one session at a time: a backup session (Connect) that
// creates one snapshot, or a reader session (OpenReader) on one snapshot.
// A session is one TLS connection that an HTTP/1.1 upgrade switches to the
// server's protocol, carrying HTTP/2; it is dialled by the first session
// request and carries all later ones in parallel.
//
// Typical backup:                         Typical restore:
//   Client c(cfg);                          Client c(cfg);
//   auto op = c.WithOpContext(ctx);         CORVID_TRY(c.OpenReader(t, id, time));
//   CORVID_TRY(c.Connect("host", id, t));   auto idx = c.DownloadFIDX("disk0.img.fidx");
//   auto prev = c.DownloadPreviousFixedIndex(name);
//   auto r = c.BackupImage(ctx, {...});     ... c.GetChunk(idx->Digests[i]) ...
//   CORVID_TRY(c.FinishSnapshot());         c.Close();
//   c.Close();
//
// Everything the server sends is checked: bodies and decompression are
// capped, indexes validated and held against the snapshot's manifest,
// chunks checked by CRC and digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pbs/codec.h"
#include "pbs/config.h"
#include "pbs/crypt.h"
#include "pbs/filelist.h"
#include "pbs/imagereader.h"
#include "pbs/index.h"
#include "pbs/manifest.h"
#include "pbs/pxar.h"
#include "pbs/snapshot.h"

namespace corvid::pbs {

class BufferShelf;
class H2Session;

inline constexpr std::string_view kBackupProtocol = "proxmox-backup-protocol-v1";
inline constexpr std::string_view kReaderProtocol = "proxmox-backup-reader-protocol-v1";
// Chunk size of image archives.
inline constexpr int64_t kImageChunkSize = 4 << 20;
// Entries per index-list request.
inline constexpr size_t kIndexBatch = 128;

// An image of 0 bytes: the server refuses such an archive, so it is refused
// before any request.
inline const Error ErrEmptyImage = Error("leeres Abbild (0 Bytes) kann nicht gesichert werden");
// A session request without a prior Connect or OpenReader, or after Close.
inline const Error ErrNoSession = Error("PBS: keine offene Sitzung");

struct DatastoreUsage {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Avail = 0;
};

// Counters of one archive upload.
struct Stats {
  int64_t ChunkCount = 0;    // chunk positions processed
  int64_t NewChunks = 0;     // chunks queued for upload
  int64_t ReusedChunks = 0;  // positions not uploaded (previous index, repeats)
  int64_t BytesRead = 0;     // bytes read from the medium (images); bytes of the new chunks (directories)
};

// Upload progress: end offset of the last processed chunk, total size,
// bytes whose upload succeeded.
using Progress = std::function<void(int64_t done, int64_t total, int64_t uploaded)>;

// Random access to a medium: up to n bytes at off; fewer only at its end
// (0 at or past the end); any error for anything else.
using ReadAtFn = std::function<Result<size_t>(char* buf, size_t n, uint64_t off)>;

struct ImageBackupRequest {
  ReadAtFn Reader{};
  int64_t Size = 0;
  std::string Archive{};  // "...img.fidx"
  // Index of the same archive in the previous snapshot, fetched in this
  // session with DownloadPreviousFixedIndex (its chunks are then known to
  // the server). With Changed, positions not in Changed are taken from it
  // unread; without, chunks whose digest it holds are not uploaded again.
  std::optional<FixedIndex> Previous{};
  std::optional<std::unordered_set<int64_t>> Changed{};
  Progress OnProgress{};
};

// Reads len bytes at off. A short read is "vorzeitiges Medienende bei %d:
// nur %d/%d Bytes gelesen", unless the range reaches the end of the medium
// (size), where the rest is filled with zeros.
Result<void> readAtZeroFill(const ReadAtFn& read, char* buf, size_t len, uint64_t off, uint64_t size);

// The counts so far come back with an error too.
struct [[nodiscard]] UploadResult {
  Stats stats;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// The result of a directory backup: the counts so far come back with an
// error too; the file list only on success.
struct [[nodiscard]] DirectoryUploadResult {
  Stats stats;
  std::vector<PxarEntry> files;
  // Entries left out of the archive because their names cannot be stored
  // (see PxarWriter::unstorable); the caller reports them.
  int64_t unstorable_names = 0;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// A downloaded index or file blob that its snapshot's manifest does not
// list, or whose checksum or size differs from the manifest's: damaged.
inline const Error ErrManifestMismatch = Error("PBS: Datei passt nicht zum Manifest");

// The upload was stopped because a chunk upload failed or the session was
// cancelled; the first failure is what the backup reports.
inline const Error ErrUploadAborted = Error("PBS-Upload abgebrochen");

class Client;
class PxarRanger;

// Certificate failures in the client's own words (the original error stays
// the cause); other errors unchanged.
Error tlsError(const Error& err);

// Restores the previous operation context when destroyed.
class OpContextGuard {
 public:
  OpContextGuard(Client* c, std::optional<Context> prev) : c_(c), prev_(std::move(prev)) {}
  OpContextGuard(OpContextGuard&& o) noexcept : c_(o.c_), prev_(std::move(o.prev_)) { o.c_ = nullptr; }
  OpContextGuard& operator=(OpContextGuard&&) = delete;
  OpContextGuard(const OpContextGuard&) = delete;
  OpContextGuard& operator=(const OpContextGuard&) = delete;
  ~OpContextGuard();

 private:
  Client* c_;
  std::optional<Context> prev_;
};

class Client {
 public:
  // Never fails and opens no connection. A key of exactly 32 bytes enables
  // encryption (when Encrypt is set) and decryption; any other is ignored.
  explicit Client(Config cfg, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }
  const ClientOptions& options() const { return opts_; }

  // --- keys ---
  bool HasKey() const { return keys_.has_value(); }
  bool encrypts() const { return encrypt_; }
  // Legacy at-rest decryption of fetched plain and compressed chunks. Set
  // for encrypted snapshots; a plain chunk in one that is not a legacy
  // snapshot (it was taken over from an unencrypted one) is still read when
  // its digest is the SHA-256 of its data.
  void SetDecrypt(bool on) { decrypt_ = on; }
  bool decrypts() const { return decrypt_; }
  // "encrypt" or "none": the crypt mode of new archives.
  std::string cryptMode() const { return encrypt_ ? "encrypt" : "none"; }

  // --- administration (own HTTPS request each, 20 s) ---
  Result<void> Ping(const Context& ctx);
  Result<DatastoreUsage> DatastoreStatus(const Context& ctx);
  Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx);
  Result<void> DeleteSnapshot(const Context& ctx, const std::string& type, const std::string& id, int64_t time);
  Result<void> SetProtected(const Context& ctx, const std::string& type, const std::string& id, int64_t time,
                            bool on);
  // Starts the server's verify task; does not wait for it.
  Result<void> VerifySnapshot(const Context& ctx, const std::string& type, const std::string& id, int64_t time);

  // --- sessions ---
  // Prepares a backup session for a new snapshot (empty type: "host") and
  // resets the manifest; nothing is sent yet.
  Result<void> Connect(const std::string& type, const std::string& id, int64_t time);
  // Prepares a reader session on a snapshot; the manifest is not touched.
  Result<void> OpenReader(const std::string& type, const std::string& id, int64_t time);
  // Session requests run under ctx until the guard is destroyed.
  [[nodiscard]] OpContextGuard WithOpContext(const Context& ctx);
  Context reqCtx() const;
  // Ends the session's connection; harmless when none is open. After Close
  // session requests fail until the next Connect or OpenReader.
  Result<void> Close();

  // One session request: baseURL + path + "?" + query; a non-2xx status is
  // "PBS %s %s: HTTP %d – %s". max_response caps the body.
  // body_tail follows body on the wire (see H2Request).
  Result<std::string> doRequest(std::string_view method, std::string_view path, const Query& query,
                                std::string_view body, std::string_view content_type,
                                size_t max_response = kDefaultMaxResponse, std::string_view body_tail = {},
                                std::string reuse_body = {});
  // doRequest with a JSON body (or none) and the JSON content type.
  Result<std::string> doJSON(std::string_view method, std::string_view path, const std::optional<std::string>& body);

  static constexpr size_t kDefaultMaxResponse = 1 << 20;

  // --- chunks ---
  // SHA-256, or the keyed digest when the client encrypts.
  std::string chunkDigest(std::string_view data) const;
  // Compressed blob when compression is set up and the frame is smaller,
  // else a plain blob; data that looks incompressible from samples (see
  // ZstdCompressor::LooksIncompressible) is not compressed at all.
  std::string encodeChunk(std::string_view data);
  // The upload body: the encrypted blob when the client encrypts, else
  // encodeChunk.
  Result<std::string> encodeChunkOut(std::string_view data);
  // encodeChunkOut in two parts, without copying the chunk: a header (or,
  // for encrypted chunks, the whole blob) and a view of the payload, which
  // points into data or into a buffer of the calling thread that the next
  // call on this thread reuses.
  struct EncodedChunk {
    std::string head;
    std::string_view tail;
    size_t size() const { return head.size() + tail.size(); }
  };
  Result<EncodedChunk> encodeChunkParts(std::string_view data);
  // Sets compression up for an upload unless CORVID_PBS_COMPRESS is "0".
  void ensureEncoder();
  // The chunk buffers of this session's uploads: kMaxChunkSize bytes each,
  // at most limit at a time, kept from one archive to the next until the
  // next Connect or OpenReader.
  std::shared_ptr<BufferShelf> chunkShelf(size_t limit);
  ZstdDecoder& blobDecoder() { return blob_decoder_; }
  ZstdDecoder& chunkDecoder() { return chunk_decoder_; }

  // --- backup session: manifest, blobs, finish ---
  // POST /blob of an uncompressed blob, or with encrypt an encrypted one
  // (crypt mode "encrypt"); listed in the manifest with the SHA-256 and
  // length of the whole stored blob. A blob the server would refuse (more
  // than kMaxUploadBlobSize bytes) is refused before any request.
  Result<void> uploadBlob(const std::string& name, std::string_view data, bool encrypt = false);
  Result<void> FinishSnapshot();
  const Manifest& manifest() const { return manifest_; }
  // Index registration of the writers (manifest entry per writer id).
  void registerIndex(const std::string& archive, int64_t wid);
  void closeIndexEntry(int64_t wid, const std::string& csum_hex, int64_t size);

  // The time of the group's last snapshot that a new one can build on, or
  // none (the first backup of the group, or its last one failed
  // verification).
  Result<std::optional<int64_t>> PreviousBackupTime();

  // --- backup session: fixed index ---
  UploadResult BackupImage(const Context& ctx, const ImageBackupRequest& req);
  // The previous snapshot's index of archive, only when it was written with
  // this client's crypt mode; nullopt on any failure (no reuse).
  std::optional<FixedIndex> DownloadPreviousFixedIndex(const std::string& archive);
  Result<int64_t> createFixedIndex(const std::string& archive, int64_t size);
  Result<void> uploadFixedChunk(int64_t wid, const std::string& digest, std::string_view data);
  Result<void> assignFixedChunks(int64_t wid, const std::vector<std::string>& digests,
                                 const std::vector<uint64_t>& offsets);
  Result<void> closeFixedIndex(int64_t wid, const std::string& csum_hex, int64_t size, int64_t chunk_count);

  // --- backup session: dynamic index (directory archives) ---
  Result<int64_t> createDynamicIndex(const std::string& archive);
  Result<void> uploadDynamicChunk(int64_t wid, const std::string& digest, std::string_view data);
  Result<void> assignDynamicChunks(int64_t wid, const std::vector<std::string>& digests,
                                   const std::vector<uint64_t>& offsets);
  Result<void> closeDynamicIndex(int64_t wid, const std::string& csum_hex, int64_t size, int64_t chunk_count);
  // Digests of the previous snapshot's index of archive (same crypt mode
  // only); nullopt when there is none.
  std::optional<std::unordered_set<std::string>> downloadPreviousDynamicKnown(const std::string& archive);
  // Stores one folder as the archive (a ".pxar.didx" name) of the open
  // backup session: the pxar stream of the tree, cut by the content-defined
  // chunker, new chunks uploaded in parallel, the dynamic index filled and
  // closed. Chunks of the previous snapshot's archive and repeats within the
  // run are not uploaded. progress gets (archive bytes written, data size of
  // the tree, bytes uploaded). A failed upload or a cancellation stops the
  // walk of the tree at once. A regular file given as folder is stored
  // under its whole path, as the archive of "/" holding just that file.
  DirectoryUploadResult BackupDirectory(const Context& ctx, const std::string& folder, const std::string& archive,
                                        const Progress& progress = {});
  // The archive's file list, stored as base + ".pxarlist.blob" while it
  // fits a blob, else as base + ".pxarlist.didx"; encrypted when the client
  // encrypts (see filelist.h).
  Result<void> UploadFileList(const std::string& base, const std::vector<PxarEntry>& entries);

  // Whether the previous snapshot's archive was written the way this client
  // writes (crypt mode of the entry and encryption marker); the previous
  // manifest is fetched once per session, and only when there is a
  // previous snapshot.
  bool previousMatchesCryptMode(const std::string& archive);

  // --- reader session ---
  // GET /download of a stored file, returned as stored (capped by kind). A
  // file blob is checked against the snapshot's manifest (whole-blob
  // checksum and size); the manifest itself is kept for these checks.
  Result<std::string> DownloadFile(const std::string& name);
  // One chunk by digest, decoded and checked (CRC, digest or GCM tag and
  // keyed digest).
  Result<std::string> GetChunk(const std::string& digest);
  // GetChunk into buffers the caller keeps from one chunk to the next: blob
  // takes the fetched blob, out the chunk. Many chunks in a row then reuse
  // the same memory instead of faulting fresh pages in for each.
  Result<void> GetChunkInto(const std::string& digest, std::string& blob, std::string& out);
  // Indexes are checked against the snapshot's manifest (index checksum
  // and size) before use: ErrManifestMismatch when they differ.
  Result<FixedIndex> DownloadFIDX(const std::string& name);
  // The image of idx written to out in position order, never more than
  // idx.Size bytes, with up to W chunk fetches at once on this session (W:
  // the download stream count, at least 1). Zero chunks (all-"0" digests)
  // are not fetched. A chunk of the wrong length, or digests that cover
  // less than idx.Size, fail the restore: a restored image is whole or an
  // error. progress gets (bytes written, idx.Size, bytes written) after
  // every write. Fetches still running when it fails are waited for.
  Result<void> RestoreImage(const FixedIndex& idx, Writer& out, const Progress& progress = {});
  // Random access to a fixed-index archive of the reader session.
  Result<ImageReader> OpenImage(const std::string& archive);
  Result<std::vector<std::string>> DownloadDIDX(const std::string& name);
  Result<std::vector<DidxEntry>> DownloadDIDXEntries(const std::string& name);
  // The archive's bytes in order, fetched chunk by chunk.
  Result<std::unique_ptr<Reader>> PxarReader(const std::string& name);
  // Byte ranges of an archive, fetching only the chunks they touch.
  Result<std::unique_ptr<PxarRanger>> NewPxarRanger(const std::string& name);
  // The file list of archive base name base, in the form the manifest
  // lists: no list (and no error) when the snapshot has none or it cannot
  // be downloaded; an error when it is damaged. Kept whole, the list is
  // capped in proportion to its stored size (see filelist.h).
  Result<std::optional<std::vector<PxarEntry>>> DownloadFileList(const std::string& base);
  // The same entries handed to fn one at a time, uncapped; false when there
  // is no list.
  Result<bool> DownloadFileList(const std::string& base, const FileListEntryFn& fn);

  // Decodes and checks one fetched chunk blob (GetChunk without the request).
  Result<std::string> decodeChunk(const std::string& digest, std::string_view blob);
  // decodeChunk into out (its memory reused where the blob kind allows).
  Result<void> decodeChunkInto(const std::string& digest, std::string_view blob, std::string& out);

  // "PBSAPIToken=id:secret" for the Authorization header.
  std::string authHeader() const;

  // Text of an administration or session failure body (trimmed, at most
  // 2048 bytes, secret removed).
  std::string bodyText(std::string_view body) const;

 private:
  friend class OpContextGuard;
  struct SessionSpec {
    std::string path;      // upgrade path with query
    std::string protocol;  // Upgrade header
  };
  Result<std::shared_ptr<H2Session>> session();
  Result<std::shared_ptr<H2Session>> dialSession(const SessionSpec& spec);
  void installSession(SessionSpec spec);
  // Whether a previous index (the stored file) matches the previous
  // manifest's checksum and size.
  bool previousIndexIntact(const std::string& archive, std::string_view data, int64_t size) const;
  // The manifest of the reader session's snapshot: the one DownloadFile
  // fetched, else fetched now.
  Result<std::shared_ptr<const ManifestSummary>> readerManifest();
  // Fails unless the manifest lists name with this checksum and size.
  Result<void> checkAgainstManifest(const std::string& name, const std::string& csum_hex, int64_t size);
  // Whether the reader session's snapshot is one of the legacy at-rest
  // scheme (or its manifest is not known).
  bool legacySnapshot();
  // A downloaded dynamic index, parsed and checked against the manifest.
  Result<std::vector<DidxEntry>> checkedDynamicIndex(const std::string& name, std::string_view data);
  Query sessionQuery(const std::string& type, const std::string& id, int64_t time) const;
  Result<bool> readFileList(const std::string& base, const FileListEntryFn& fn, bool capped_list);

  Config cfg_;
  ClientOptions opts_;
  std::optional<Error> cfg_err_;
  std::optional<CryptKeys> keys_;
  bool encrypt_ = false;
  std::atomic<bool> decrypt_{false};

  // Session state: spec_ names what the next dial upgrades to.
  std::mutex conn_mu_;
  std::mutex dial_mu_;
  std::optional<SessionSpec> spec_;
  std::shared_ptr<H2Session> session_;
  uint64_t generation_ = 0;

  std::optional<Context> op_ctx_;

  std::unique_ptr<ZstdCompressor> zenc_;
  std::shared_ptr<BufferShelf> shelf_;
  ZstdDecoder blob_decoder_{kMaxFileBlobSize};
  ZstdDecoder chunk_decoder_{kMaxChunkSize};

  Manifest manifest_;
  std::unordered_map<int64_t, size_t> writers_;
  std::optional<std::optional<ManifestSummary>> prev_manifest_;
  std::mutex reader_mu_;  // parallel fetches may ask for the manifest
  std::shared_ptr<const ManifestSummary> reader_manifest_;
};

}  // namespace corvid::pbs
