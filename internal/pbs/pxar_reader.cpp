// Reading pxar streams front to back: listing and extraction walk the same
// elements; goodbye tables are skipped, not read.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "pbs/codec.h"
#include "pbs/pxar.h"
#include "pbs/restore_target.h"

namespace corvid::pbs {

namespace {

constexpr size_t kBufferSize = 256u << 10;
constexpr uint64_t kSkipStep = 1u << 20;

// A read buffer over the stream.
class BufReader {
 public:
  // Not zeroed: only bytes read into it are ever looked at.
  explicit BufReader(Reader& r) : r_(r), buf_(new char[kBufferSize]) {}

  // Bytes of the stream taken so far.
  uint64_t consumed() const { return filled_ - (end_ - start_); }

  // Exactly n bytes; the end of the stream before the first is ErrEof,
  // after it ErrUnexpectedEof.
  Result<void> readFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (start_ == end_) {
        CORVID_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return Unexpected(got == 0 ? ErrEof : ErrUnexpectedEof);
      }
      const size_t k = std::min(n - got, end_ - start_);
      std::memcpy(out + got, buf_.get() + start_, k);
      start_ += k;
      got += k;
    }
    return {};
  }

  // Passes n bytes to fn in pieces (nullptr fn: discards them).
  Result<void> forward(uint64_t n, Writer* to) {
    while (n > 0) {
      if (start_ == end_) {
        CORVID_ASSIGN_OR_RETURN(bool more, fill());
        if (!more) return Unexpected(ErrUnexpectedEof);
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - start_));
      if (to != nullptr) CORVID_TRY(to->Write(std::string_view(buf_.get() + start_, k)));
      start_ += k;
      n -= k;
    }
    return {};
  }

  Result<void> skip(uint64_t n) {
    while (n > 0) {
      const uint64_t step = std::min(n, kSkipStep);
      CORVID_TRY(forward(step, nullptr));
      n -= step;
    }
    return {};
  }

 private:
  Result<bool> fill() {
    start_ = end_ = 0;
    CORVID_ASSIGN_OR_RETURN(size_t n, r_.Read(buf_.get(), kBufferSize));
    end_ = std::min(n, kBufferSize);
    filled_ += end_;
    return end_ > 0;
  }

  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t filled_ = 0;
};

struct Header {
  uint64_t type = 0;
  uint64_t size = 0;
};

Result<Header> readElem(BufReader& in) {
  char raw[kPxarHeaderSize];
  CORVID_TRY(in.readFull(raw, sizeof raw));
  Header h{LoadLe64(raw), LoadLe64(raw + 8)};
  if (h.size < kPxarHeaderSize) return Unexpected(Errorf("pxar: Element-Länge %d < 16", h.size));
  return h;
}

// The metadata of an ENTRY element a walk passes on.
struct EntryMeta {
  uint64_t mode = 0;
  int64_t mtime = 0;
};

// What a walk does with the entries it meets.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A directory at names (its own name last).
  virtual Result<void> dir(const std::vector<std::string>& names, const std::string& path, const EntryMeta& meta) = 0;
  // A file in the directory dirs; must consume exactly size bytes of in.
  virtual Result<void> file(const std::vector<std::string>& dirs, const std::string& name, const std::string& path,
                            BufReader& in, uint64_t size, const EntryMeta& meta) = 0;
  // The message for a FILENAME that no ENTRY follows.
  virtual const char* missingEntry() const = 0;
  // Whether names are checked to be path components (else the visitor
  // decides what an unfit name becomes).
  virtual bool checkNames() const { return true; }
};

// The walk of both readers: each element consumes at least 16 bytes of a
// finite stream, and names and nesting are bounded, so no archive can make
// it loop or grow without bound.
Result<void> walk(BufReader& in, Visitor& v) {
  CORVID_ASSIGN_OR_RETURN(Header root, readElem(in));
  if (root.type != kPxarEntry) return Unexpected(Errorf("pxar: erwartete Root-ENTRY, hdr=%x", root.type));
  CORVID_TRY(in.skip(root.size - kPxarHeaderSize));

  std::vector<std::string> names;
  std::string path;
  std::vector<size_t> path_lengths;
  std::string name;
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(Header h, readElem(in));
    if (h.type == kPxarGoodbye) {
      CORVID_TRY(in.skip(h.size - kPxarHeaderSize));
      if (names.empty()) return {};
      names.pop_back();
      path.resize(path_lengths.back());
      path_lengths.pop_back();
      continue;
    }
    if (h.type != kPxarFilename) return Unexpected(Errorf("pxar: unerwartetes Element hdr=%x", h.type));
    if (h.size < kPxarHeaderSize + 1) return Unexpected(Errorf("pxar: ungültige FILENAME-Länge %d", h.size));
    const uint64_t len = h.size - kPxarHeaderSize - 1;
    if (len > kPxarMaxNameLength) return Unexpected(Errorf("pxar: Name zu lang (%d Bytes)", len));
    name.resize(static_cast<size_t>(len));
    CORVID_TRY(in.readFull(name.data(), name.size()));
    CORVID_TRY(in.skip(1));  // the terminating zero
    // Names from other systems may hold backslashes; they never reach a
    // local path as separators.
    std::replace(name.begin(), name.end(), '\\', '_');
    if (v.checkNames()) CORVID_TRY(CheckEntryName(name));

    CORVID_ASSIGN_OR_RETURN(Header entry, readElem(in));
    if (entry.type != kPxarEntry) return Unexpected(Errorf("%s, hdr=%x", v.missingEntry(), entry.type));
    if (entry.size < kPxarHeaderSize + 8) return Unexpected(Errorf("pxar: ENTRY zu kurz (%d Bytes)", entry.size));
    // mode, flags, uid, gid, mtime (seconds), the rest skipped; an entry
    // too short for the time has none.
    char meta_raw[32];
    const size_t meta_len = static_cast<size_t>(std::min<uint64_t>(sizeof meta_raw, entry.size - kPxarHeaderSize));
    CORVID_TRY(in.readFull(meta_raw, meta_len));
    CORVID_TRY(in.skip(entry.size - kPxarHeaderSize - meta_len));
    const uint64_t mode = LoadLe64(meta_raw);
    EntryMeta meta{mode, meta_len >= 32 ? static_cast<int64_t>(LoadLe64(meta_raw + 24)) : 0};
    // The child's path is built in place: no entry costs a copy of the
    // path above it, however deep the archive nests.
    const size_t parent_len = path.size();
    path += '/';
    path += name;

    if ((mode & kPxarModeTypeMask) == kPxarModeDir) {
      if (names.size() >= kPxarMaxDepth) {
        return Unexpected(Errorf("pxar: Ordner tiefer als %d Ebenen verschachtelt", kPxarMaxDepth));
      }
      names.push_back(name);
      CORVID_TRY(v.dir(names, path, meta));
      path_lengths.push_back(parent_len);
      continue;
    }
    CORVID_ASSIGN_OR_RETURN(Header payload, readElem(in));
    if (payload.type != kPxarPayload) return Unexpected(Errorf("pxar: erwartete PAYLOAD, hdr=%x", payload.type));
    CORVID_TRY(v.file(names, name, path, in, payload.size - kPxarHeaderSize, meta));
    path.resize(parent_len);
  }
}

class Extractor : public Visitor {
 public:
  Extractor(RestoreTarget& target, const PxarFilter& filter) : target_(target), filter_(filter) {}

  Result<void> dir(const std::vector<std::string>& names, const std::string&, const EntryMeta&) override {
    // With a filter, folders come into being only with a file they hold.
    if (!filter_) CORVID_TRY(target_.MakeDirs(names));
    return {};
  }

  Result<void> file(const std::vector<std::string>& dirs, const std::string& name, const std::string& path,
                    BufReader& in, uint64_t size, const EntryMeta&) override {
    if (filter_ && !filter_(path)) return in.skip(size);
    CORVID_ASSIGN_OR_RETURN(std::unique_ptr<RestoreFile> f, target_.CreateFile(dirs, name));
    CORVID_TRY(in.forward(size, f.get()));
    return f->Commit();
  }

  const char* missingEntry() const override { return "pxar: erwartete ENTRY nach FILENAME"; }

 private:
  RestoreTarget& target_;
  const PxarFilter& filter_;
};

// Hands every entry to fn as the walk meets it.
class Lister : public Visitor {
 public:
  explicit Lister(const PxarListFn& fn) : fn_(fn) {}

  Result<void> dir(const std::vector<std::string>&, const std::string& path, const EntryMeta&) override {
    return fn_(PxarListed{.Path = path, .IsDir = true});
  }

  Result<void> file(const std::vector<std::string>&, const std::string&, const std::string& path, BufReader& in,
                    uint64_t size, const EntryMeta&) override {
    CORVID_TRY(in.skip(size));
    return fn_(PxarListed{.Path = path, .Size = static_cast<int64_t>(size)});
  }

  const char* missingEntry() const override { return "pxar: erwartete ENTRY"; }

 private:
  const PxarListFn& fn_;
};

// The content of one file as a Reader over the walk's buffer.
class ContentReader : public Reader {
 public:
  ContentReader(BufReader& in, uint64_t size) : in_(in), left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (k == 0) return size_t{0};
    CORVID_TRY(in_.readFull(buf, k));
    left_ -= k;
    return k;
  }
  uint64_t left() const { return left_; }

 private:
  BufReader& in_;
  uint64_t left_;
};

class NoContent : public Reader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

// Hands every entry with its metadata and raw names to fn.
class RawWalker : public Visitor {
 public:
  explicit RawWalker(const PxarWalkFn& fn) : fn_(fn) {}

  Result<void> dir(const std::vector<std::string>& names, const std::string& path, const EntryMeta& meta) override {
    NoContent none;
    return fn_(PxarWalked{.Names = names, .Path = path, .IsDir = true, .Mode = meta.mode, .Mtime = meta.mtime},
               none);
  }

  Result<void> file(const std::vector<std::string>& dirs, const std::string& name, const std::string& path,
                    BufReader& in, uint64_t size, const EntryMeta& meta) override {
    names_ = dirs;
    names_.push_back(name);
    ContentReader content(in, size);
    CORVID_TRY(fn_(PxarWalked{.Names = names_, .Path = path, .Mode = meta.mode, .Mtime = meta.mtime, .Size = size},
                   content));
    return in.skip(content.left());
  }

  const char* missingEntry() const override { return "pxar: erwartete ENTRY nach FILENAME"; }
  bool checkNames() const override { return false; }

 private:
  const PxarWalkFn& fn_;
  std::vector<std::string> names_;
};

}  // namespace

Result<void> WalkPxarRaw(Reader& stream, const PxarWalkFn& fn) {
  BufReader in(stream);
  RawWalker v(fn);
  return walk(in, v);
}

Result<void> ExtractPxarInto(Reader& stream, const std::string& target, const PxarFilter& filter) {
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<RestoreTarget> dst, RestoreTarget::Open(target));
  BufReader in(stream);
  Extractor v(*dst, filter);
  return walk(in, v);
}

Result<void> ListPxarPaths(Reader& stream, const PxarListFn& fn) {
  BufReader in(stream);
  Lister v(fn);
  return walk(in, v);
}

Result<std::vector<PxarEntry>> ListPxarPaths(Reader& stream) {
  std::vector<PxarEntry> out;
  uint64_t path_bytes = 0;
  BufReader in(stream);
  const PxarListFn collect = [&](const PxarListed& e) -> Result<void> {
    // Each entry keeps its whole path: bounded by what the archive read so
    // far can describe, so deep nesting cannot multiply a small archive.
    path_bytes += e.Path.size();
    const uint64_t allowed = kPxarListPathBytesPerByte * in.consumed() + kPxarListPathBytesFloor;
    if (path_bytes > allowed) {
      return Unexpected(Errorf("pxar: Pfade der Liste zu lang (über %d Bytes nach %d Bytes Archiv)", allowed,
                               in.consumed()));
    }
    out.push_back(PxarEntry{.Path = std::string(e.Path), .IsDir = e.IsDir, .Size = e.Size});
    return {};
  };
  Lister v(collect);
  CORVID_TRY(walk(in, v));
  return out;
}

}  // namespace corvid::pbs
