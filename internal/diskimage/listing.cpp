// Building and writing volume listings, and extracting files through them.
#include "diskimage/listing.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf8.h"
#include "diskimage/alloc.h"
#include "diskimage/gzipstream.h"
#include "diskimage/textclean.h"
#include "json/json.h"

namespace corvid::diskimage {
namespace {

// Turns the files of an NTFS volume into listing entries, stores those entries as JSON inside a
// gzip stream, and copies a single file's data out of an image from its entry alone.
// MakeListingEntry chooses between resident bytes, extents and a mark; the in-memory and the
// streaming route both use it, and both store through ListingWriter. A writer is used in the order
// Open, Add for each entry, Close, and the closing brackets of the JSON are written only by Close.
// ExtractFromImage walks the extents in file order, which need not be image order.
constexpr size_t kFlushAt = 256 << 10;
constexpr int64_t kCopyPiece = 1 << 20;

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

void AppendEntry(std::string& out, const ListingEntry& e) {
  out += "{\"p\":";
  json::AppendQuoted(out, e.Path);
  if (e.IsDir) out += ",\"d\":true";
  out += ",\"s\":";
  AppendInt(out, e.Size);
  if (!e.Resident.empty()) {
    out += ",\"r\":\"";
    // The Base64 alphabet holds nothing that JSON must escape, so the text goes in without
    // AppendQuoted.
    out += base::Base64Encode(e.Resident);
    out += '"';
  }
  if (!e.Extents.empty()) {
    out += ",\"e\":[";
    for (size_t i = 0; i < e.Extents.size(); i++) {
      if (i > 0) out += ',';
      out += "{\"off\":";
      AppendInt(out, e.Extents[i].Off);
      out += ",\"len\":";
      AppendInt(out, e.Extents[i].Len);
      out += '}';
    }
    out += ']';
  }
  if (e.Unreadable) out += ",\"u\":true";
  if (e.Excluded) out += ",\"x\":true";
  if (e.PartOffset != 0) {
    out += ",\"po\":";
    AppendInt(out, e.PartOffset);
  }
  out += '}';
}

// Extents as ExtractFile reads the stream: bytes from the initialized size
// on are zeros whatever the clusters hold, so they become zero ranges (and
// neighbouring zero ranges one).
std::vector<Extent> SplitAtInitialized(const std::vector<Extent>& in, int64_t init) {
  std::vector<Extent> out;
  // Only the extent that straddles init is split in two, hence one spare slot.
  out.reserve(in.size() + 1);
  auto push = [&](Extent x) {
    if (x.Len <= 0) return;
    if (x.Off < 0 && !out.empty() && out.back().Off < 0) {
      out.back().Len = AddSaturated(out.back().Len, x.Len);
      return;
    }
    out.push_back(x);
  };
  // Position inside the file, not the image. With init 5000 and extents {8192, 4096}, {20480,
  // 4096}, the first ends at 4096 and stays; the second becomes {20480, 904} and {-1, 3192}.
  int64_t pos = 0;
  for (const Extent& x : in) {
    const int64_t end = AddSaturated(pos, x.Len);
    if (x.Off < 0 || end <= init) {
      push(x);
    } else if (pos >= init) {
      push({-1, x.Len});
    } else {
      push({x.Off, init - pos});
      push({-1, end - init});
    }
    pos = end;
  }
  return out;
}

}  // namespace

// ---- writing ----

struct ListingWriter::Impl {
  std::unique_ptr<GzipWriter> gz;
  std::string buf;
  bool first = true;
  bool closed = false;
};

ListingWriter::ListingWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because Impl is incomplete in the header. It does not call Close, so the owner
// must.
ListingWriter::~ListingWriter() = default;

Result<std::unique_ptr<ListingWriter>> ListingWriter::Open(Writer& w, std::string_view volume, int level) {
  auto impl = std::make_unique<Impl>();
  CORVID_ASSIGN_OR_RETURN(impl->gz, GzipWriter::Open(w, level));
  // Add checks the size only after appending, so the buffer passes kFlushAt by up to one entry;
  // the extra 4096 bytes absorb usual ones.
  impl->buf.reserve(kFlushAt + 4096);
  impl->buf += "{\"volume\":";
  json::AppendQuoted(impl->buf, volume);
  impl->buf += ",\"entries\":[";
  return std::unique_ptr<ListingWriter>(new ListingWriter(std::move(impl)));
}

Result<void> ListingWriter::Flush() {
  if (impl_->buf.empty()) return {};
  auto ok = impl_->gz->Write(impl_->buf);
  impl_->buf.clear();
  return ok;
}

Result<void> ListingWriter::Add(const ListingEntry& e) {
  if (impl_->closed) return Unexpected(Error("listing: entry added after close"));
  if (!impl_->first) impl_->buf += ',';
  impl_->first = false;
  AppendEntry(impl_->buf, e);
  if (impl_->buf.size() >= kFlushAt) return Flush();
  return {};
}

Result<void> ListingWriter::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->buf += "]}\n";
  auto flushed = Flush();
  // The gzip stream is closed even when the flush failed; the earlier error is the one reported.
  auto closed = impl_->gz->Close();
  if (!flushed) return flushed;
  return closed;
}

Result<void> Listing::WriteGzip(Writer& w) const {
  CORVID_ASSIGN_OR_RETURN(auto lw, ListingWriter::Open(w, Volume));
  for (const ListingEntry& e : Entries) CORVID_TRY(lw->Add(e));
  return lw->Close();
}

// ---- building ----

ListingEntry MakeListingEntry(const NTFSReader& r, const FileEntry& f, const std::vector<std::string>& excludes) {
  ListingEntry e;
  e.Path = f.Path;
  e.IsDir = f.IsDir;
  e.Size = f.Size;
  if (f.IsDir) return e;
  if (MatchExclude(f.Path, excludes)) {
    e.Excluded = true;
    return e;
  }
  // An empty file needs no data lookup; it gets neither extents nor a mark.
  if (f.Size <= 0) return e;
  auto data = r.FileData(f.Ref);
  if (!data) {
    e.Unreadable = true;
    return e;
  }
  if (!data->Resident.empty()) {
    e.Resident = std::move(data->Resident);
  } else {
    e.Extents = SplitAtInitialized(data->Extents, data->InitializedSize);
  }
  // A record whose data is longer than the size it lists is damaged; its
  // entry must not make the whole listing unreadable later.
  int64_t total = static_cast<int64_t>(e.Resident.size());
  for (const Extent& x : e.Extents) total = AddSaturated(total, x.Len);
  // Only too much data is refused: a size of 10 with extents of 8 and 3 gives 11 and loses them,
  // while a total below the size is kept.
  if (total > f.Size) {
    e.Resident.clear();
    e.Extents.clear();
    e.Unreadable = true;
  }
  return e;
}

Result<Listing> BuildListingExcluding(const NTFSReader& r, std::string_view volume,
                                      const std::vector<std::string>& excludes) {
  CORVID_ASSIGN_OR_RETURN(auto files, r.List());
  Listing l;
  l.Volume = std::string(volume);
  l.Entries.reserve(files.size());
  for (const FileEntry& f : files) l.Entries.push_back(MakeListingEntry(r, f, excludes));
  // List sorts by path already; the listing promises it whatever List does.
  if (!std::is_sorted(l.Entries.begin(), l.Entries.end(),
                      [](const ListingEntry& a, const ListingEntry& b) { return a.Path < b.Path; })) {
    // Stable, so entries with equal paths keep the order List gave them.
    std::stable_sort(l.Entries.begin(), l.Entries.end(),
                     [](const ListingEntry& a, const ListingEntry& b) { return a.Path < b.Path; });
  }
  return l;
}

Result<void> WriteListingExcluding(const NTFSReader& r, std::string_view volume,
                                   const std::vector<std::string>& excludes, Writer& w) {
  CORVID_ASSIGN_OR_RETURN(auto files, r.List());
  CORVID_ASSIGN_OR_RETURN(auto lw, ListingWriter::Open(w, volume));
  // Each entry is built, written and dropped before the next, in List's order; only the file list
  // is held whole.
  for (const FileEntry& f : files) CORVID_TRY(lw->Add(MakeListingEntry(r, f, excludes)));
  return lw->Close();
}

// ---- extraction ----

Result<void> ListingEntry::ExtractFromImage(ReaderAt& image, Writer& w) const {
  // Must come first: the reader leaves such an entry without data, so the loop below would write
  // nothing and report success.
  if (!Invalid.empty()) return Unexpected(Errorf("%w: entry %q: %s", ErrBadListing, Path, Invalid));
  if (Excluded) return Unexpected(ErrExcludedFromBackup);
  if (!Resident.empty()) return w.Write(Resident);
  int64_t largest = 0;
  for (const Extent& x : Extents) largest = std::max(largest, x.Len);
  // Small files get small buffers: extents of 7 and 5000 bytes need 5000, not 1 MiB. If this is 0,
  // no extent is long enough to reach a buffer.
  const size_t piece_max = static_cast<size_t>(std::min(largest, kCopyPiece));
  std::string buf;
  std::string zeros;
  for (const Extent& x : Extents) {
    if (x.Len <= 0) continue;
    if (x.Off < 0) {
      if (zeros.empty()) zeros.assign(piece_max, '\0');
      for (int64_t left = x.Len; left > 0;) {
        size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece_max)));
        CORVID_TRY(w.Write(std::string_view(zeros.data(), k)));
        left -= static_cast<int64_t>(k);
      }
      continue;
    }
    if (buf.empty()) buf.resize(piece_max);
    int64_t off = x.Off;
    for (int64_t left = x.Len; left > 0;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece_max)));
      CORVID_ASSIGN_OR_RETURN(size_t got, image.ReadAt(buf.data(), k, off));
      // Readers report the end of the data as a short count; nothing at all
      // means the image ends here, inside the file.
      if (got == 0) return Unexpected(Errorf("image ends at byte %d, inside the data of %q: %w", off, Path, ErrEof));
      // A short read is no error: what arrived is written and the next read continues behind it.
      // Only a read of nothing ends the copy.
      CORVID_TRY(w.Write(std::string_view(buf.data(), got)));
      off = AddSaturated(off, static_cast<int64_t>(got));
      left -= static_cast<int64_t>(got);
    }
  }
  return {};
}

std::string ListingFileName(std::string_view label) {
  std::string out = ReplaceControls(label, "_");
  // Comparing bytes is enough, since no byte of a multi-byte UTF-8 character equals an ASCII slash
  // or backslash.
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (out.empty()) out = "_";
  out += kListingSuffix;
  return out;
}

}  // namespace corvid::diskimage
