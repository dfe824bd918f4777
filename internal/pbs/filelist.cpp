#include "pbs/filelist.h"

#include <zlib.h>

#include <memory>

#include "base/format.h"
#include "json/json.h"
#include "pbs/client.h"

namespace corvid::pbs {

namespace {

constexpr std::string_view kArchiveSuffix = ".pxar.didx";
constexpr size_t kGzipPiece = 64u << 10;

// gzip at the default level, fed piece by piece.
class GzipWriter {
 public:
  GzipWriter() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~GzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  Result<std::string> Finish() {
    CORVID_TRY(run({}, Z_FINISH));
    return std::move(out_);
  }

 private:
  Result<void> run(std::string_view data, int flush) {
    if (!ok_) return Unexpected(Error("gzip: Kompressor nicht verfügbar"));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const size_t had = out_.size();
      out_.resize(had + kGzipPiece);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
      z_.avail_out = static_cast<uInt>(kGzipPiece);
      const int rc = deflate(&z_, flush);
      out_.resize(had + kGzipPiece - z_.avail_out);
      if (rc == Z_STREAM_ERROR) return Unexpected(Error("gzip: Kompressionsfehler"));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  z_stream z_{};
  bool ok_ = false;
  std::string out_;
};

// The whole decompressed content of a gzip stream (members one after the
// other), at most limit bytes.
Result<std::string> gunzip(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Unexpected(Error("gzip: Dekompressor nicht verfügbar"));
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    if (out.size() >= limit) return Unexpected(Errorf("gzip: entpackt größer als %d Bytes", limit));
    const size_t had = out.size();
    const size_t room = std::min(kGzipPiece, limit - had);
    out.resize(had + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Unexpected(Error("gzip: ungültige Daten"));
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return Unexpected(Error("gzip: unerwartetes Ende der Daten"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Unexpected(Errorf("gzip: %s", z.msg != nullptr ? z.msg : "ungültige Daten"));
    }
  }
}

}  // namespace

std::string ArchiveBaseName(std::string_view archive) {
  if (archive.size() >= kArchiveSuffix.size() && archive.substr(archive.size() - kArchiveSuffix.size()) == kArchiveSuffix) {
    archive.remove_suffix(kArchiveSuffix.size());
  }
  return std::string(archive);
}

std::string FileListBlobName(std::string_view base) { return std::string(base) + ".pxarlist.blob"; }

Result<std::string> EncodeFileList(const std::vector<PxarEntry>& entries) {
  GzipWriter gz;
  if (entries.empty()) {
    CORVID_TRY(gz.Write("null\n"));
    return gz.Finish();
  }
  std::string piece = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) piece += ',';
    piece += EncodeJson(entries[i]);
    if (piece.size() >= kGzipPiece) {
      CORVID_TRY(gz.Write(piece));
      piece.clear();
    }
  }
  piece += "]\n";
  CORVID_TRY(gz.Write(piece));
  return gz.Finish();
}

Result<std::optional<std::vector<PxarEntry>>> DecodeFileList(std::string_view blob, ZstdDecoder& decoder,
                                                             size_t limit) {
  CORVID_ASSIGN_OR_RETURN(std::string payload, decodeBlob(blob, decoder));
  CORVID_ASSIGN_OR_RETURN(std::string text, gunzip(payload, limit));
  payload.clear();
  payload.shrink_to_fit();
  std::vector<PxarEntry> entries;
  CORVID_ASSIGN_OR_RETURN(bool present, json::ParseArrayElements(text, [&](json::Value&& v) -> Result<void> {
                            PxarEntry e;
                            CORVID_TRY(json::DecodeValue(v, e));
                            if (e.Off + e.Len < e.Off) {
                              return Unexpected(Errorf("Dateiliste: Bereich von %q läuft über", e.Path));
                            }
                            entries.push_back(std::move(e));
                            return {};
                          }));
  if (!present) return std::optional<std::vector<PxarEntry>>();
  return std::optional<std::vector<PxarEntry>>(std::move(entries));
}

Result<void> Client::UploadFileList(const std::string& base, const std::vector<PxarEntry>& entries) {
  CORVID_ASSIGN_OR_RETURN(std::string payload, EncodeFileList(entries));
  return uploadBlob(FileListBlobName(base), payload);
}

Result<std::optional<std::vector<PxarEntry>>> Client::DownloadFileList(const std::string& base) {
  auto blob = DownloadFile(FileListBlobName(base));
  // A snapshot without a list (older, or its upload failed): none, no error.
  if (!blob) return std::optional<std::vector<PxarEntry>>();
  return DecodeFileList(*blob, blob_decoder_);
}

}  // namespace corvid::pbs
