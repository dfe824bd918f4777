// Reader session: stored files, indexes and chunks with every check the
// blob kind allows.
#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"
#include "pbs/client.h"

namespace corvid::pbs {

Result<std::string> Client::GetChunk(const std::string& digest) {
  std::string blob, out;
  CORVID_TRY(GetChunkInto(digest, blob, out));
  return out;
}

Result<void> Client::GetChunkInto(const std::string& digest, std::string& blob, std::string& out) {
  if (!hexTo32(digest)) return Unexpected(Errorf("Chunk %q: ungültiger Digest", digest));
  CORVID_ASSIGN_OR_RETURN(blob, doRequest("GET", "/chunk", {{"digest", {digest}}}, {}, "", kMaxChunkBlobSize, {},
                                          std::move(blob)));
  return decodeChunkInto(digest, blob, out);
}

Result<std::string> Client::decodeChunk(const std::string& digest, std::string_view blob) {
  std::string out;
  CORVID_TRY(decodeChunkInto(digest, blob, out));
  return out;
}

Result<void> Client::decodeChunkInto(const std::string& digest, std::string_view blob, std::string& out) {
  const std::optional<std::string> want = hexTo32(digest);
  if (!want) return Unexpected(Errorf("Chunk %q: ungültiger Digest", digest));
  if (blob.size() < kBlobHeaderSize) return Unexpected(Errorf("Chunk %s: zu kurz", digest));
  const std::string_view magic = blob.substr(0, 8);
  auto mismatch = [&] { return Unexpected(Errorf("Chunk %s: Digest stimmt nicht (beschädigt)", digest)); };

  if (magic == kEncryptedMagic) {
    if (!keys_) return Unexpected(Errorf("Chunk %s: verschlüsselt, aber kein Schlüssel im Speicherziel", digest));
    auto plain = openChunkNative(blob, *keys_);
    if (!plain) return Unexpected(Errorf("Chunk %s: %w", digest, plain.error()));
    // The tag proves the key; the keyed digest proves it is the chunk asked
    // for (a server could hand out another chunk sealed under the same key).
    if (!crypto::ConstantTimeEqual(chunkDigestNative(*plain, *keys_), *want)) return mismatch();
    out = std::move(*plain);
    return {};
  }

  std::string& payload = out;
  if (magic == kUncompressedMagic || magic == kCompressedMagic) {
    const std::string_view body = blob.substr(kBlobHeaderSize);
    if (Crc32(body) != LoadLe32(blob.data() + 8)) return Unexpected(Errorf("Chunk %s: CRC-Fehler", digest));
    if (magic == kUncompressedMagic) {
      payload.assign(body);
    } else {
      auto decoded = chunk_decoder_.DecodeInto(body, payload);
      if (!decoded) return Unexpected(Errorf("Chunk %s: zstd-Fehler: %w", digest, decoded.error()));
    }
  } else {
    return Unexpected(Errorf("Chunk %s: unbekannte/verschlüsselte Magic", digest));
  }

  if (decrypt_ && keys_) {
    // Legacy chunks were stored as plain blobs, so the server checked the
    // digest over the sealed payload; accept that or the digest of the
    // plain data, never neither.
    const bool sealed_ok = crypto::Sha256(payload) == *want;
    auto plain = openChunk(payload, keys_->chunkKey);
    if (plain) {
      if (!sealed_ok && crypto::Sha256(*plain) != *want) return mismatch();
      payload = std::move(*plain);
      return {};
    }
    // Older backups took plain chunks of an unencrypted snapshot over into
    // encrypted ones: such a chunk does not open, and its digest names its
    // plain data. Not so in a legacy snapshot: there every chunk is sealed
    // and named by its sealed form, so one that does not open is under
    // another key or damaged, and its payload is no plain data.
    if (sealed_ok && !legacySnapshot()) return {};
    return Unexpected(Errorf("Chunk %s: %w", digest, plain.error()));
  }
  if (crypto::Sha256(payload) != *want) return mismatch();
  return {};
}

bool Client::legacySnapshot() {
  std::lock_guard<std::mutex> lock(reader_mu_);
  // Not knowing counts as legacy: the stricter reading.
  return !reader_manifest_ || reader_manifest_->Marker == "v1";
}

namespace {
// The index checksum of both kinds is the SHA-256 of the table as stored:
// the digests (fixed), or end offset and digest per chunk (dynamic).
std::string tableChecksum(std::string_view data) { return DigestHex(crypto::Sha256(data.substr(kIndexHeaderSize))); }
}  // namespace

Result<FixedIndex> Client::DownloadFIDX(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::string data, DownloadFile(name));
  CORVID_ASSIGN_OR_RETURN(FixedIndex idx, parseFixedIndex(data, name));
  CORVID_TRY(checkAgainstManifest(name, tableChecksum(data), idx.Size));
  return idx;
}

Result<std::vector<DidxEntry>> Client::checkedDynamicIndex(const std::string& name, std::string_view data) {
  CORVID_ASSIGN_OR_RETURN(std::vector<DidxEntry> entries, parseDynamicIndex(data, name));
  const uint64_t size = entries.empty() ? 0 : entries.back().End;
  CORVID_TRY(checkAgainstManifest(name, tableChecksum(data), static_cast<int64_t>(size)));
  return entries;
}

Result<std::vector<std::string>> Client::DownloadDIDX(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::string data, DownloadFile(name));
  CORVID_ASSIGN_OR_RETURN(std::vector<DidxEntry> entries, checkedDynamicIndex(name, data));
  std::vector<std::string> digests;
  digests.reserve(entries.size());
  for (auto& e : entries) digests.push_back(std::move(e.Digest));
  return digests;
}

Result<std::vector<DidxEntry>> Client::DownloadDIDXEntries(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::string data, DownloadFile(name));
  if (data.size() < kIndexHeaderSize || data.substr(0, 8) != kDynamicIndexMagic) {
    return Unexpected(Errorf("DIDX %s: ungültig", name));
  }
  return checkedDynamicIndex(name, data);
}

namespace {

// The archive's bytes, one fetched chunk at a time.
class ChunkStream : public Reader {
 public:
  ChunkStream(Client& c, std::vector<std::string> digests) : c_(c), digests_(std::move(digests)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == cur_.size()) {
      if (i_ == digests_.size()) return size_t{0};
      CORVID_ASSIGN_OR_RETURN(cur_, c_.GetChunk(digests_[i_]));
      ++i_;
      pos_ = 0;
    }
    const size_t k = std::min(n, cur_.size() - pos_);
    std::memcpy(buf, cur_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Client& c_;
  std::vector<std::string> digests_;
  size_t i_ = 0;
  std::string cur_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Reader>> Client::PxarReader(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> digests, DownloadDIDX(name));
  return std::unique_ptr<Reader>(std::make_unique<ChunkStream>(*this, std::move(digests)));
}

}  // namespace corvid::pbs
