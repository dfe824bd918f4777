/*
 * Turns the entries of a directory archive into gzipped JSON, stores that as a blob or, when too
 * large, under a dynamic index, and reads it back as a stream. On the way in,
 * FileListDecoder::Write inflates the bytes, scan cuts the top-level array into elements, and
 * element parses one and hands it to the callback. Parser state lives in the decoder between
 * calls, so input may be split anywhere. Finish has to come last, since it alone detects a
 * truncated list and tells null from an array. Readers that collect entries in a vector put
 * ListCaps in front of the callback.
 */
#include "pbs/filelist.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"
#include "json/json.h"
#include "pbs/client.h"
#include "pbs/ranger.h"

namespace corvid::pbs {

namespace {

// Used as the growth step of the compressor's output, the size of the inflate buffer and the
// amount of JSON gathered before it is compressed.
constexpr size_t kGzipPiece = 64u << 10;
// Chunk size of a list stored under a dynamic index.
constexpr size_t kListChunkSize = 4u << 20;

// gzip at the default level, fed piece by piece.
class GzipWriter {
 public:
  // 15 selects the 32 KiB window, and adding 16 asks zlib for a gzip header and trailer instead of
  // its own format.
  GzipWriter() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~GzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state belongs to one z_stream, so a copy would end the same state twice.
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> Write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  // Moves the output away, so the writer is finished after this call.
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
      // Cuts the buffer back to what deflate produced. If 1000 of the 65536 new bytes were filled,
      // avail_out is 64536 and out_ ends at had + 1000.
      out_.resize(had + kGzipPiece - z_.avail_out);
      if (rc == Z_STREAM_ERROR) return Unexpected(Error("gzip: Kompressionsfehler"));
      // While feeding, room left in the output shows that deflate holds nothing back for now; a
      // full buffer may mean more is waiting, so the loop goes round again. When finishing,
      // Z_STREAM_END is the one proof that the trailer is written.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  z_stream z_{};
  bool ok_ = false;
  std::string out_;
};

Error syntax(std::string_view detail) { return Error("invalid JSON: " + std::string(detail), ErrInvalidJson); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One entry as the generic encoder writes it, without its overhead (a list
// holds millions).
void appendEntryJson(std::string& out, const PxarEntry& e) {
  out += "{\"Path\":";
  // Most paths are printable ASCII that needs no escape.
  const bool plain = std::all_of(e.Path.begin(), e.Path.end(), [](char c) {
    // Bytes from 0x80 up fail here whether char is signed (negative, below 0x20) or unsigned (not
    // below 0x7f), and so go to AppendQuoted.
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out += '"';
    out += e.Path;
    out += '"';
  } else {
    json::AppendQuoted(out, e.Path);
  }
  out += e.IsDir ? ",\"IsDir\":true,\"Size\":" : ",\"IsDir\":false,\"Size\":";
  out += std::to_string(e.Size);
  // Zero Off and Len are left out. Reading a missing key leaves the field at the value a fresh
  // PxarEntry has.
  if (e.Off != 0) {
    out += ",\"Off\":";
    out += std::to_string(e.Off);
  }
  if (e.Len != 0) {
    out += ",\"Len\":";
    out += std::to_string(e.Len);
  }
  out += '}';
}

// An entry in the form the encoder writes, read without the generic parser:
// the keys Path, IsDir, Size, Off and Len, each at most once and in this
// order, a path without escapes that is valid UTF-8, and plain non-negative
// integers in range, read into e. False for anything else, which the
// generic parser then reads (or refuses) with its own rules.
bool plainEntry(std::string_view s, PxarEntry& e) {
  // Plain pointers: this runs once per entry of lists with millions.
  const char* p = s.data();
  const char* const end = p + s.size();
  auto skipSpace = [&] {
    while (p != end && isSpace(*p)) ++p;
  };
  // Moves past the character on a match and otherwise consumes just white space, so a caller can
  // try another token at the same place, as the comma and closing brace tests below do.
  auto eat = [&](char c) {
    skipSpace();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  };
  auto number = [&](uint64_t max, uint64_t& out) {
    skipSpace();
    const char* start = p;
    uint64_t v = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      // Tests for overflow before multiplying. For INT64_MAX, v = 922337203685477580 may take the
      // digit 7, since (max - 7) / 10 equals v, but not 8, where the quotient is one less.
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
    }
    // Refuses an empty number and leading zeros: \"0\" passes, \"007\" does not. A sign yields no
    // digits, and a fraction stops at the dot, where the caller finds neither comma nor brace.
    if (p == start || (*start == '0' && p - start > 1)) return false;
    out = v;
    return true;
  };
  auto literal = [&](std::string_view word) {
    skipSpace();
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  };
  if (!eat('{')) return false;
  if (!eat('}')) {
    static constexpr std::string_view kKeys[] = {"Path", "IsDir", "Size", "Off", "Len"};
    // k moves forward through kKeys and does not go back, which enforces the order. After Size it
    // is 3, so a following Path or second Size runs to the end of the table and the entry goes to
    // the generic parser.
    size_t k = 0;
    for (;;) {
      if (!eat('"')) return false;
      const char* key = p;
      while (p != end && *p != '"') ++p;
      if (p == end) return false;
      const std::string_view name(key, static_cast<size_t>(p - key));
      ++p;
      while (k < std::size(kKeys) && kKeys[k] != name) ++k;
      if (k == std::size(kKeys) || !eat(':')) return false;
      uint64_t v = 0;
      switch (k) {
        case 0: {
          if (!eat('"')) return false;
          const char* text = p;
          for (; p != end && *p != '"'; ++p) {
            // An escape would need decoding and a raw control character is not valid JSON, so both
            // are left to the generic parser.
            if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
          }
          if (p == end) return false;
          // Fields are written as they are read, so e may be half filled when a later key makes
          // this function return false. The caller has to reset it.
          e.Path.assign(text, static_cast<size_t>(p - text));
          ++p;
          if (!Utf8Valid(e.Path)) return false;
          break;
        }
        case 1:
          if (literal("true")) {
            e.IsDir = true;
          } else if (!literal("false")) {
            return false;
          }
          break;
        case 2:
          if (!number(static_cast<uint64_t>(INT64_MAX), v)) return false;
          e.Size = static_cast<int64_t>(v);
          break;
        case 3:
          if (!number(UINT64_MAX, e.Off)) return false;
          break;
        default:
          if (!number(UINT64_MAX, e.Len)) return false;
      }
      ++k;
      // After a comma the loop demands another quoted key, so a trailing comma is not accepted.
      if (eat(',')) continue;
      if (!eat('}')) return false;
      break;
    }
  }
  skipSpace();
  return p == end;
}

// The caps of a list kept whole (see filelist.h).
class ListCaps {
 public:
  // Both caps grow with the stored size, so a small but highly compressible list cannot unfold
  // into unlimited memory. The floors leave room for short lists.
  explicit ListCaps(uint64_t stored)
      : stored_(stored),
        max_entries_(stored + kFileListEntriesFloor),
        max_path_bytes_(kFileListPathBytesPerByte * stored + kFileListPathBytesFloor) {}

  Result<void> add(const PxarEntry& e) {
    // Counts before the entry is passed on, so the one that crosses the cap is not kept.
    if (++entries_ > max_entries_) {
      return Unexpected(Errorf("Dateiliste: mehr als %d Einträge in %d gespeicherten Bytes", max_entries_, stored_));
    }
    path_bytes_ += e.Path.size();
    if (path_bytes_ > max_path_bytes_) {
      return Unexpected(
          Errorf("Dateiliste: Pfade zusammen länger als %d Bytes bei %d gespeicherten Bytes", max_path_bytes_, stored_));
    }
    return {};
  }

 private:
  uint64_t stored_;
  uint64_t max_entries_;
  uint64_t max_path_bytes_;
  uint64_t entries_ = 0;
  uint64_t path_bytes_ = 0;
};

// Passes each entry to fn, within caps when there are any.
FileListEntryFn capped(FileListEntryFn fn, std::optional<ListCaps>& caps) {
  // caps is held by reference and must outlive the returned function. An empty optional means no
  // caps, and entries go straight to fn.
  return [fn = std::move(fn), &caps](PxarEntry&& e) -> Result<void> {
    if (caps) CORVID_TRY(caps->add(e));
    return fn(std::move(e));
  };
}

// Stores data as a dynamic-index archive of the open backup session, cut
// into fixed pieces (the server takes any chunk size up to 16 MiB).
Result<void> uploadDynamicFile(Client& c, const std::string& name, std::string_view data) {
  // The chunks must be uploaded before they are assigned, and the index is closed last with totals
  // over all entries. Empty data uploads and assigns nothing and closes with size and count 0.
  CORVID_ASSIGN_OR_RETURN(int64_t wid, c.createDynamicIndex(name));
  std::vector<DidxEntry> entries;
  for (size_t off = 0; off < data.size(); off += kListChunkSize) {
    const std::string_view piece = data.substr(off, kListChunkSize);
    std::string digest = DigestHex(c.chunkDigest(piece));
    CORVID_TRY(c.uploadDynamicChunk(wid, digest, piece));
    // The entry stores the end of its piece, not the start. Data of 10 MiB gives ends at 4, 8 and
    // 10 MiB.
    entries.push_back(DidxEntry{off + piece.size(), std::move(digest)});
  }
  for (size_t i = 0; i < entries.size(); i += kIndexBatch) {
    const size_t n = std::min(kIndexBatch, entries.size() - i);
    std::vector<std::string> digests;
    std::vector<uint64_t> offsets;
    for (size_t k = i; k < i + n; ++k) {
      digests.push_back(entries[k].Digest);
      // A chunk starts where the previous one ends, also across a batch border, because k indexes
      // the whole list. For ends of 4, 8 and 10 MiB the offsets are 0, 4 and 8 MiB.
      offsets.push_back(k == 0 ? 0 : entries[k - 1].End);
    }
    CORVID_TRY(c.assignDynamicChunks(wid, digests, offsets));
  }
  return c.closeDynamicIndex(wid, DigestHex(dynamicIndexChecksum(entries)), static_cast<int64_t>(data.size()),
                             static_cast<int64_t>(entries.size()));
}

}  // namespace

// gzip decompression, one piece of input at a time; members follow each
// other.
struct FileListDecoder::Inflater {
  z_stream z{};
  bool ok = false;
  bool ended = false;  // the last member is complete
  // Not reset between gzip members, so the limit applies to their sum.
  size_t total = 0;    // decompressed bytes so far
  std::unique_ptr<char[]> out{new char[kGzipPiece]};

  Inflater() { ok = inflateInit2(&z, 15 + 16) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

FileListDecoder::FileListDecoder(FileListEntryFn fn, size_t limit)
    : fn_(std::move(fn)), limit_(limit), z_(std::make_unique<Inflater>()) {}

// Defined here because the unique_ptr needs the complete Inflater type to delete it.
FileListDecoder::~FileListDecoder() = default;

Result<void> FileListDecoder::Write(std::string_view gz) {
  Inflater& z = *z_;
  if (!z.ok) return Unexpected(Error("gzip: Dekompressor nicht verfügbar"));
  z.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.z.avail_in = static_cast<uInt>(gz.size());
  while (z.z.avail_in > 0) {
    // The reset waits until more input is there, so ended stays true when the data stops exactly
    // after a member. The JSON state is not reset: one document may span several members.
    if (z.ended) {
      // Another member follows.
      if (inflateReset(&z.z) != Z_OK) return Unexpected(Error("gzip: ungültige Daten"));
      z.ended = false;
    }
    z.z.next_out = reinterpret_cast<Bytef*>(z.out.get());
    z.z.avail_out = static_cast<uInt>(kGzipPiece);
    const int rc = inflate(&z.z, Z_NO_FLUSH);
    // Z_BUF_ERROR just means that no progress was possible, and zlib can go on after it.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Unexpected(Errorf("gzip: %s", z.z.msg != nullptr ? z.z.msg : "ungültige Daten"));
    }
    const size_t n = kGzipPiece - z.z.avail_out;
    z.total += n;
    // Checked before scan, so text from the piece that crosses the limit does not reach the
    // callback.
    if (z.total > limit_) return Unexpected(Errorf("gzip: entpackt größer als %d Bytes", limit_));
    CORVID_TRY(scan(std::string_view(z.out.get(), n)));
    if (rc == Z_STREAM_END) z.ended = true;
    if (rc == Z_BUF_ERROR && n == 0) break;  // needs more input
  }
  return {};
}

Result<bool> FileListDecoder::Finish() {
  if (!z_->ended) return Unexpected(Error("gzip: unerwartetes Ende der Daten"));
  // kTrail is reached after the closing bracket or a full null. Empty output stays in kTop and
  // fails here.
  if (state_ != State::kTrail) return Unexpected(syntax("unexpected end of the document"));
  // False stands for a null document. An empty array returns true with no entries.
  return !is_null_;
}

Result<void> FileListDecoder::scan(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Starting at the piece's first byte lets an element left open by the previous call continue
  // here.
  const char* run = p;  // start of the current element's bytes
  while (p != end) {
    if (state_ == State::kElement) {
      // Up to the element's end only quotes, escapes, brackets and commas
      // matter; plain pointers and locals, as this sees every byte.
      bool in_string = in_string_, escaped = escaped_;
      size_t depth = depth_;
      for (; p != end; ++p) {
        const char c = *p;
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          // Braces and brackets share one counter, and a wrong pairing is left for the parser to
          // refuse. In {\"Path\":\"a,b\",\"Size\":1}, the first comma is inside a string and the
          // second at depth 1; the one after the brace is at depth 0 and ends the element.
          if (++depth > json::kMaxDepth) return Unexpected(syntax("nested too deeply"));
        } else if (c == '}' || (c == ']' && depth > 0)) {
          if (depth == 0) return Unexpected(syntax("unexpected '}'"));
          --depth;
        } else if ((c == ',' || c == ']') && depth == 0) {
          break;
        }
      }
      in_string_ = in_string;
      escaped_ = escaped;
      depth_ = depth;
      elem_.append(run, static_cast<size_t>(p - run));
      // Bounds what is buffered when an element never ends. The bytes are appended first, so the
      // excess is at most one inflated piece.
      if (elem_.size() > kMaxFileListElement) {
        return Unexpected(Errorf("Dateiliste: Eintrag länger als %d Bytes", kMaxFileListElement));
      }
      // The element goes on in the next piece; its bytes so far are in elem_ and the string and
      // depth state has been saved.
      if (p == end) break;
      CORVID_TRY(element());
      state_ = *p == ',' ? State::kNext : State::kTrail;
      ++p;
      continue;
    }
    const char c = *p++;
    switch (state_) {
      case State::kTop:
        if (isSpace(c)) break;
        if (c == '[') {
          state_ = State::kFirst;
        } else if (c == 'n') {
          state_ = State::kNull;
          null_seen_ = 1;
        } else {
          return Unexpected(syntax("the document is not an array"));
        }
        break;
      case State::kNull:
        // null_seen_ is the index of the next expected letter, so the word may be split between
        // pieces.
        if (c != "null"[null_seen_]) return Unexpected(syntax("the document is not an array"));
        if (++null_seen_ == 4) {
          is_null_ = true;
          state_ = State::kTrail;
        }
        break;
      case State::kTrail:
        if (!isSpace(c)) return Unexpected(syntax("data after the document"));
        break;
      case State::kFirst:
      case State::kNext:
        if (isSpace(c)) break;
        // A closing bracket is valid right after the opening one but not after a comma: [] passes,
        // while [{},] is a missing element.
        if (c == ']' && state_ == State::kFirst) {
          state_ = State::kTrail;
          break;
        }
        if (c == ',' || c == ']') return Unexpected(syntax("missing array element"));
        state_ = State::kElement;
        elem_.clear();
        depth_ = 0;
        in_string_ = false;
        escaped_ = false;
        // Gives the byte back so that the element loop sees it too; otherwise an opening brace or
        // quote would not be counted.
        run = --p;  // the element's first byte
        break;
      case State::kElement:
        break;
    }
  }
  return {};
}

Result<void> FileListDecoder::element() {
  PxarEntry e;
  if (!plainEntry(elem_, e)) {
    // Drops whatever plainEntry filled in before it gave up, so no such value survives where the
    // generic decoder sets none.
    e = PxarEntry{};
    CORVID_ASSIGN_OR_RETURN(json::Value v, json::Parse(elem_));
    CORVID_TRY(json::DecodeValue(v, e));
  }
  // The unsigned sum wraps on overflow and comes out smaller: Off = 18446744073709551615 with Len
  // = 2 gives 1.
  if (e.Off + e.Len < e.Off) return Unexpected(Errorf("Dateiliste: Bereich von %q läuft über", e.Path));
  return fn_(std::move(e));
}

std::string ArchiveBaseName(std::string_view archive) {
  if (archive.ends_with(kDirArchiveSuffix)) archive.remove_suffix(kDirArchiveSuffix.size());
  return std::string(archive);
}

std::string FileListBlobName(std::string_view base) { return std::string(base) + ".pxarlist.blob"; }
std::string FileListIndexName(std::string_view base) { return std::string(base) + ".pxarlist.didx"; }

Result<std::string> EncodeFileList(const std::vector<PxarEntry>& entries) {
  GzipWriter gz;
  if (entries.empty()) {
    // An empty list is written as null, so DecodeFileList returns it as no list rather than as an
    // empty vector.
    CORVID_TRY(gz.Write("null\n"));
    return gz.Finish();
  }
  std::string piece = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) piece += ',';
    appendEntryJson(piece, entries[i]);
    // Compresses in portions, so the JSON text of the whole list is not held in memory; just the
    // gzip output grows.
    if (piece.size() >= kGzipPiece) {
      CORVID_TRY(gz.Write(piece));
      piece.clear();
    }
  }
  piece += "]\n";
  CORVID_TRY(gz.Write(piece));
  return gz.Finish();
}

Result<std::string> FileListPayload(std::string_view blob, ZstdDecoder& decoder, const CryptKeys* keys) {
  // A key alone does not choose decryption, the magic must match too, so an unencrypted blob still
  // goes to decodeBlob when keys are given.
  if (keys != nullptr && blob.size() >= kBlobHeaderSize && blob.substr(0, 8) == kEncryptedMagic) {
    return openChunkNative(blob, *keys);
  }
  return decodeBlob(blob, decoder);
}

Result<std::optional<std::vector<PxarEntry>>> DecodeFileList(std::string_view blob, ZstdDecoder& decoder,
                                                             size_t limit, const CryptKeys* keys) {
  CORVID_ASSIGN_OR_RETURN(std::string payload, FileListPayload(blob, decoder, keys));
  std::vector<PxarEntry> entries;
  // The caps are measured on the blob as stored, before decryption and decompression. Declared
  // before dec, they outlive the callback that refers to them.
  std::optional<ListCaps> caps(blob.size());
  FileListDecoder dec(capped(
                          [&](PxarEntry&& e) -> Result<void> {
                            entries.push_back(std::move(e));
                            return {};
                          },
                          caps),
                      limit);
  CORVID_TRY(dec.Write(payload));
  CORVID_ASSIGN_OR_RETURN(bool present, dec.Finish());
  if (!present) return std::optional<std::vector<PxarEntry>>();
  return std::optional<std::vector<PxarEntry>>(std::move(entries));
}

Result<void> Client::UploadFileList(const std::string& base, const std::vector<PxarEntry>& entries) {
  CORVID_ASSIGN_OR_RETURN(std::string payload, EncodeFileList(entries));
  // The size limit counts the blob header, which differs with encryption, so a payload near the
  // limit can fit as one kind and not the other.
  const size_t header = encrypt_ ? kEncryptedHeaderSize : kBlobHeaderSize;
  if (payload.size() + header <= kMaxUploadBlobSize) return uploadBlob(FileListBlobName(base), payload, encrypt_);
  return uploadDynamicFile(*this, FileListIndexName(base), payload);
}

Result<bool> Client::readFileList(const std::string& base, const FileListEntryFn& fn, bool capped_list) {
  const std::string blob_name = FileListBlobName(base);
  const std::string index_name = FileListIndexName(base);
  // The form the manifest lists; without a readable manifest, the blob.
  bool index_form = false;
  if (auto raw = DownloadFile(std::string(kManifestName))) {
    if (auto listed = summarizeManifest(*raw, blob_decoder_)) {
      // If both names are listed, the index form wins. If neither is, the answer is no list,
      // without trying a download.
      index_form = listed->Files.count(index_name) != 0;
      if (!index_form && listed->Files.count(blob_name) == 0) return false;
    }
  }
  // A list that cannot be downloaded (a snapshot from before lists, or
  // whose list upload failed): none, no error.
  std::string payload;
  std::unique_ptr<PxarRanger> ranger;
  uint64_t stored = 0;
  if (index_form) {
    auto r = NewPxarRanger(index_name);
    if (!r) return false;
    ranger = std::move(*r);
    // The base for the caps: the size the ranger reports here, the length of the blob in the other
    // branch.
    stored = ranger->size();
  } else {
    auto blob = DownloadFile(blob_name);
    if (!blob) return false;
    CORVID_ASSIGN_OR_RETURN(payload, FileListPayload(*blob, blob_decoder_, keys_ ? &*keys_ : nullptr));
    stored = blob->size();
  }
  std::optional<ListCaps> caps;
  if (capped_list) caps.emplace(stored);
  FileListDecoder dec(capped(fn, caps));
  if (ranger) {
    // The ranger writes into the decoder directly, so the list is parsed as it arrives and not
    // gathered in payload first.
    if (auto r = ranger->WriteRange(dec, 0, ranger->size()); !r) {
      return Unexpected(Errorf("Dateiliste %s: %w", index_name, r.error()));
    }
  } else {
    CORVID_TRY(dec.Write(payload));
  }
  return dec.Finish();
}

// Entries are not kept here, so no caps apply. fn may already have received entries when an error
// comes back, so the list is complete only once this returns true.
Result<bool> Client::DownloadFileList(const std::string& base, const FileListEntryFn& fn) {
  return readFileList(base, fn, false);
}

// Collects the list in memory, hence the caps. On an error the entries gathered so far are
// discarded, and a null or absent list gives an empty optional.
Result<std::optional<std::vector<PxarEntry>>> Client::DownloadFileList(const std::string& base) {
  std::vector<PxarEntry> entries;
  CORVID_ASSIGN_OR_RETURN(bool present, readFileList(
                                            base,
                                            [&](PxarEntry&& e) -> Result<void> {
                                              entries.push_back(std::move(e));
                                              return {};
                                            },
                                            true));
  if (!present) return std::optional<std::vector<PxarEntry>>();
  return std::optional<std::vector<PxarEntry>>(std::move(entries));
}

}  // namespace corvid::pbs
