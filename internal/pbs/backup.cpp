// Backup session requests: index writers, blobs, the manifest and finish,
// and the previous snapshot's indexes.
#include <limits>

#include "base/format.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "pbs/client.h"

namespace corvid::pbs {

namespace {

constexpr std::string_view kOctets = "application/octet-stream";
// Largest index file the client takes from the server: 32 TiB of image in
// 4 MiB chunks.
constexpr size_t kMaxIndexFileSize = 256u << 20;

// The two lists run in parallel: the first offset belongs to the first digest, and so on. The
// lengths are not compared here, so callers must pass equally long lists. Writer 1 with digest
// "ab" at 0 gives {"digest-list":["ab"],"offset-list":[0],"wid":1}.
std::string listBody(int64_t wid, const std::vector<std::string>& digests, const std::vector<uint64_t>& offsets) {
  json::Writer w;
  w.BeginObject();
  w.Key("digest-list");
  w.BeginArray();
  for (const auto& d : digests) w.String(d);
  w.EndArray();
  w.Key("offset-list");
  w.BeginArray();
  for (uint64_t o : offsets) w.Uint(o);
  w.EndArray();
  w.Key("wid");
  w.Int(wid);
  w.EndObject();
  return w.Take();
}

std::string closeBody(int64_t wid, const std::string& csum, int64_t size, int64_t count) {
  json::Writer w;
  w.BeginObject();
  w.Key("chunk-count");
  w.Int(count);
  w.Key("csum");
  w.String(csum);
  w.Key("size");
  w.Int(size);
  w.Key("wid");
  w.Int(wid);
  w.EndObject();
  return w.Take();
}

// {"data":3} gives 3. A negative number, a fraction, a string, null or a value above 1073741824 is
// not accepted and ends in the error, which quotes at most 200 bytes of the reply.
Result<int64_t> writerID(std::string_view body) {
  CORVID_ASSIGN_OR_RETURN(json::Value doc, json::Parse(body));
  if (doc.type == json::Value::Type::kObject) {
    for (size_t i = 0; i < doc.keys.size(); ++i) {
      const json::Value& v = doc.items[i];
      if (doc.keys[i] == "data" && v.type == json::Value::Type::kNumber && v.number == json::Value::Number::kUint &&
          v.uint_value <= 1u << 30) {
        return static_cast<int64_t>(v.uint_value);
      }
    }
  }
  return Unexpected(Errorf("%w: keine Writer-ID in %q", ErrInvalidJson, body.substr(0, 200)));
}

// Opens the writer of one index archive of either kind ("fixed" or
// "dynamic"); a fixed index gives its size up front.
Result<int64_t> createIndex(Client& c, const std::string& kind, const std::string& archive,
                            std::optional<int64_t> size) {
  json::Writer w;
  w.BeginObject();
  w.Key("archive-name");
  w.String(archive);
  if (size) {
    w.Key("size");
    w.Int(*size);
  }
  w.EndObject();
  CORVID_ASSIGN_OR_RETURN(std::string body, c.doJSON("POST", "/" + kind + "_index", w.Take()));
  auto wid = writerID(body);
  if (!wid) return Unexpected(Errorf("PBS %s_index-Antwort: %w", kind, wid.error()));
  // Registered only once the server has given a usable ID, so a failed request leaves no entry in
  // the manifest.
  c.registerIndex(archive, *wid);
  return *wid;
}

// The chunk upload of both index kinds: parameters in the query only.
Result<void> postChunk(Client& c, std::string_view path, int64_t wid, const std::string& digest,
                       std::string_view data) {
  // The encoded chunk comes in two parts that are sent one after the other, which avoids joining
  // them first. "encoded-size" counts both parts together, while "size" is the length of the plain
  // data.
  CORVID_ASSIGN_OR_RETURN(Client::EncodedChunk blob, c.encodeChunkParts(data));
  Query q{{"digest", {digest}},
          {"encoded-size", {std::to_string(blob.size())}},
          {"size", {std::to_string(data.size())}},
          {"wid", {std::to_string(wid)}}};
  CORVID_TRY(c.doRequest("POST", path, q, blob.head, kOctets, Client::kDefaultMaxResponse, blob.tail));
  return {};
}

// The length test must come first: for a name such as "x" the subtraction would wrap around and
// substr would throw.
bool isBlobName(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".blob"; }

// A blob may exceed its content limit by the header; a name without the blob ending is taken for
// an index.
size_t downloadLimit(std::string_view name) {
  return isBlobName(name) ? kMaxFileBlobSize + kBlobHeaderSize : kMaxIndexFileSize;
}

}  // namespace

// Adds the manifest entry with an empty checksum and size 0, which closeIndexEntry fills in later.
// The map keeps a position and not a pointer, because the vector may move its entries as it grows;
// entries must therefore not be removed or reordered.
void Client::registerIndex(const std::string& archive, int64_t wid) {
  manifest_.Files.push_back(ManifestFile{archive, cryptMode(), "", 0});
  writers_[wid] = manifest_.Files.size() - 1;
}

void Client::closeIndexEntry(int64_t wid, const std::string& csum_hex, int64_t size) {
  auto it = writers_.find(wid);
  // An ID that registerIndex never stored is ignored.
  if (it == writers_.end()) return;
  manifest_.Files[it->second].Csum = csum_hex;
  manifest_.Files[it->second].Size = size;
}

namespace {
// Sends an already encoded blob without checking its size or listing it, which is why the manifest
// can go this way as well.
Result<void> postBlob(Client& c, const std::string& name, const std::string& blob) {
  Query q{{"encoded-size", {std::to_string(blob.size())}}, {"file-name", {name}}};
  CORVID_TRY(c.doRequest("POST", "/blob", q, blob, kOctets));
  return {};
}
}  // namespace

// The missing key and the size are checked before any encoding. The manifest entry is added last,
// so a file whose upload failed is not listed.
Result<void> Client::uploadBlob(const std::string& name, std::string_view data, bool encrypt) {
  if (encrypt && !keys_) return Unexpected(Errorf("PBS: Datei %s: kein Schlüssel zum Verschlüsseln", name));
  // The limit applies to the stored blob, so the header of the chosen format is counted along with
  // the data.
  const size_t header = encrypt ? kEncryptedHeaderSize : kBlobHeaderSize;
  if (data.size() + header > kMaxUploadBlobSize) {
    return Unexpected(Errorf("PBS: Datei %s zu groß für einen Blob (%d Bytes)", name, data.size()));
  }
  std::string blob;
  if (encrypt) {
    CORVID_ASSIGN_OR_RETURN(blob, sealChunkNative(data, *keys_));
  } else {
    blob = encodeBlob(data);
  }
  CORVID_TRY(postBlob(*this, name, blob));
  // The server checks a blob entry against the whole stored blob.
  manifest_.Files.push_back(ManifestFile{name, encrypt ? "encrypt" : "none", DigestHex(crypto::Sha256(blob)),
                                         static_cast<int64_t>(blob.size())});
  return {};
}

// Call this after all indexes are closed and all blobs uploaded: the manifest is written from what
// is recorded by then, and an index still open would be listed with no checksum and size 0. The
// manifest has to arrive before the finish request that completes the snapshot.
Result<void> Client::FinishSnapshot() {
  if (encrypt_) {
    // The next backup reads the marker and the key fingerprint back in previousMatchesCryptMode to
    // decide whether it may reuse these chunks. An encrypting client must have its keys set, as
    // they are dereferenced here.
    manifest_.Unprotected[std::string(kEncMarkerKey)] = "v2";
    manifest_.Unprotected[std::string(kKeyFingerprintKey)] = keyFingerprint(*keys_);
  }
  // The manifest does not list itself.
  CORVID_TRY(postBlob(*this, std::string(kManifestName), encodeBlob(EncodeJson(manifest_))));
  CORVID_TRY(doRequest("POST", "/finish", {}, {}, ""));
  return {};
}

Result<int64_t> Client::createFixedIndex(const std::string& archive, int64_t size) {
  return createIndex(*this, "fixed", archive, size);
}

Result<void> Client::uploadFixedChunk(int64_t wid, const std::string& digest, std::string_view data) {
  return postChunk(*this, "/fixed_chunk", wid, digest, data);
}

Result<void> Client::assignFixedChunks(int64_t wid, const std::vector<std::string>& digests,
                                       const std::vector<uint64_t>& offsets) {
  CORVID_TRY(doJSON("PUT", "/fixed_index", listBody(wid, digests, offsets)));
  return {};
}

// The manifest entry is completed only after the server has accepted the close, so a refused close
// leaves it without checksum and size.
Result<void> Client::closeFixedIndex(int64_t wid, const std::string& csum_hex, int64_t size, int64_t chunk_count) {
  CORVID_TRY(doJSON("POST", "/fixed_close", closeBody(wid, csum_hex, size, chunk_count)));
  closeIndexEntry(wid, csum_hex, size);
  return {};
}

// No size is sent, because a dynamic index gives its total only when it is closed.
Result<int64_t> Client::createDynamicIndex(const std::string& archive) {
  return createIndex(*this, "dynamic", archive, std::nullopt);
}

Result<void> Client::uploadDynamicChunk(int64_t wid, const std::string& digest, std::string_view data) {
  return postChunk(*this, "/dynamic_chunk", wid, digest, data);
}

Result<void> Client::assignDynamicChunks(int64_t wid, const std::vector<std::string>& digests,
                                         const std::vector<uint64_t>& offsets) {
  CORVID_TRY(doJSON("PUT", "/dynamic_index", listBody(wid, digests, offsets)));
  return {};
}

Result<void> Client::closeDynamicIndex(int64_t wid, const std::string& csum_hex, int64_t size, int64_t chunk_count) {
  CORVID_TRY(doJSON("POST", "/dynamic_close", closeBody(wid, csum_hex, size, chunk_count)));
  closeIndexEntry(wid, csum_hex, size);
  return {};
}

// Tells three cases apart: a time, a successful answer without a previous backup (an empty
// optional), and an error for an unusable reply. {"data":null} is the second case,
// {"data":1700003000} the first.
Result<std::optional<int64_t>> Client::PreviousBackupTime() {
  CORVID_ASSIGN_OR_RETURN(std::string body, doRequest("GET", "/previous_backup_time", {}, {}, ""));
  CORVID_ASSIGN_OR_RETURN(json::Value doc, json::Parse(body));
  if (doc.type == json::Value::Type::kObject) {
    for (size_t i = 0; i < doc.keys.size(); ++i) {
      if (doc.keys[i] != "data") continue;
      const json::Value& v = doc.items[i];
      if (v.type == json::Value::Type::kNull) return std::optional<int64_t>();
      // Larger unsigned values would not fit the signed result and are treated as an unusable
      // reply.
      if (v.type == json::Value::Type::kNumber && v.number == json::Value::Number::kUint &&
          v.uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::optional<int64_t>(static_cast<int64_t>(v.uint_value));
      }
    }
  }
  return Unexpected(Errorf("PBS previous_backup_time-Antwort: %w: %q", ErrInvalidJson, body.substr(0, 200)));
}

// Decides whether the archive's chunks from the previous snapshot may be reused. The manifest is
// fetched once: the outer optional says that it was asked for, the inner one that it was found.
// The outer one is set before the requests, so a failure is remembered as "none" and not tried
// again for the next archive.
bool Client::previousMatchesCryptMode(const std::string& archive) {
  if (!prev_manifest_) {
    prev_manifest_.emplace();
    // Asked first so that the first backup of a group asks for no
    // previous file at all; a server that cannot tell is asked anyway.
    auto time = PreviousBackupTime();
    // Skips the download only for a successful answer without a time. The second test asks whether
    // a time is present, not whether it is non-zero.
    if (!time || *time) {
      auto raw = doRequest("GET", "/previous", {{"archive-name", {std::string(kManifestName)}}}, {}, "",
                           downloadLimit(kManifestName));
      if (raw) *prev_manifest_ = summarizeManifest(*raw, blob_decoder_);
    }
  }
  if (!*prev_manifest_) return false;
  const ManifestSummary& prev = **prev_manifest_;
  auto it = prev.Files.find(archive);
  // The archive must have existed under the same name and in the same mode; switching encryption
  // on or off starts afresh.
  if (it == prev.Files.end() || it->second.CryptMode != cryptMode()) return false;
  // Chunks of another scheme (the legacy one above all) must never be
  // mixed into an archive that readers open differently.
  if (prev.Marker != (encrypt_ ? "v2" : "")) return false;
  // Nor chunks sealed under another key: the new snapshot could not be read
  // with its own key. A snapshot that does not say its key is not trusted.
  return !encrypt_ || prev.KeyFingerprint == keyFingerprint(*keys_);
}

bool Client::previousIndexIntact(const std::string& archive, std::string_view data, int64_t size) const {
  // Only called after previousMatchesCryptMode found the entry.
  const ManifestFile& entry = (*prev_manifest_)->Files.at(archive);
  // The checksum covers the bytes after the index header only. The data must be at least as long
  // as that header, or substr throws, so both callers check the length first.
  return entry.Size == size && entry.Csum == DigestHex(crypto::Sha256(data.substr(kIndexHeaderSize)));
}

// Every failure, from a missing manifest to a damaged index, gives an empty result and not an
// error, so a caller can carry on without a previous index.
std::optional<FixedIndex> Client::DownloadPreviousFixedIndex(const std::string& archive) {
  if (!previousMatchesCryptMode(archive)) return std::nullopt;
  auto body = doRequest("GET", "/previous", {{"archive-name", {archive}}}, {}, "", kMaxIndexFileSize);
  if (!body || body->size() < kIndexHeaderSize) return std::nullopt;
  auto idx = parseFixedIndex(*body, archive);
  // A damaged index would carry wrong chunks into the new snapshot.
  if (!idx || !previousIndexIntact(archive, *body, idx->Size)) return std::nullopt;
  return std::move(*idx);
}

std::optional<std::unordered_set<std::string>> Client::downloadPreviousDynamicKnown(const std::string& archive) {
  if (!previousMatchesCryptMode(archive)) return std::nullopt;
  auto body = doRequest("GET", "/previous", {{"archive-name", {archive}}}, {}, "", kMaxIndexFileSize);
  if (!body || body->size() < kIndexHeaderSize) return std::nullopt;
  auto entries = parseDynamicIndex(*body, archive);
  if (!entries) return std::nullopt;
  // Each entry stores where its chunk ends, so the last end is the size of the whole archive:
  // chunks ending at 4 and 10 give 10. An empty index has no last entry and counts as 0.
  const uint64_t size = entries->empty() ? 0 : entries->back().End;
  if (!previousIndexIntact(archive, *body, static_cast<int64_t>(size))) return std::nullopt;
  std::unordered_set<std::string> known;
  known.reserve(entries->size());
  // The digests are moved out, as the entries are no longer needed; a chunk that occurs several
  // times is kept once.
  for (auto& e : *entries) known.insert(std::move(e.Digest));
  return known;
}

// Returns the stored bytes undecoded. The manifest is also summarised for later checks, but an
// unreadable one is still returned. Other blobs must match their manifest entry, or the call
// fails.
Result<std::string> Client::DownloadFile(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::string data,
                          doRequest("GET", "/download", {{"file-name", {name}}}, {}, "", downloadLimit(name)));
  if (name == kManifestName) {
    if (auto summary = summarizeManifest(data, blob_decoder_)) {
      // Held only while the summary is replaced. The blob branch must run without this lock,
      // because readerManifest takes the same mutex.
      std::lock_guard<std::mutex> lock(reader_mu_);
      reader_manifest_ = std::make_shared<const ManifestSummary>(std::move(*summary));
    }
  } else if (isBlobName(name)) {
    CORVID_TRY(checkAgainstManifest(name, DigestHex(crypto::Sha256(data)), static_cast<int64_t>(data.size())));
  }
  return data;
}

// The lock stays held during the download, so parallel readers wait and share one fetch. Failures
// are not stored, and the next call tries again. The shared pointer keeps a caller's summary alive
// even if DownloadFile replaces it meanwhile.
Result<std::shared_ptr<const ManifestSummary>> Client::readerManifest() {
  std::lock_guard<std::mutex> lock(reader_mu_);
  if (reader_manifest_) return reader_manifest_;
  auto raw = doRequest("GET", "/download", {{"file-name", {std::string(kManifestName)}}}, {}, "",
                       downloadLimit(kManifestName));
  if (!raw) return Unexpected(Errorf("PBS-Manifest laden: %w", raw.error()));
  auto summary = summarizeManifest(*raw, blob_decoder_);
  if (!summary) return Unexpected(Error("PBS-Manifest unlesbar"));
  reader_manifest_ = std::make_shared<const ManifestSummary>(std::move(*summary));
  return reader_manifest_;
}

// Size and checksum must be those of the bytes as stored, header included for a blob, since
// uploadBlob recorded them that way. The size is compared first, so a shortened file is reported
// with both lengths and not merely as a wrong checksum.
Result<void> Client::checkAgainstManifest(const std::string& name, const std::string& csum_hex, int64_t size) {
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<const ManifestSummary> m, readerManifest());
  auto it = m->Files.find(name);
  if (it == m->Files.end()) return Unexpected(Errorf("%w: %s fehlt darin", ErrManifestMismatch, name));
  if (it->second.Size != size) {
    return Unexpected(Errorf("%w: %s ist %d Bytes groß, laut Manifest %d", ErrManifestMismatch, name, size,
                             it->second.Size));
  }
  if (it->second.Csum != csum_hex) {
    return Unexpected(Errorf("%w: Prüfsumme von %s weicht ab (beschädigt)", ErrManifestMismatch, name));
  }
  return {};
}

}  // namespace corvid::pbs
