/*
 * Copies byte ranges out of a chunked archive. WriteRange looks up the first chunk by its end
 * offset, then walks forward, taking each chunk's data from the one-chunk cache behind chunk().
 * RestoreEntry splits an entry's path and either creates folders or streams the entry's range into
 * a file that gets its real name only on Commit. The object keeps a reference to the client that
 * made it, so that client must outlive it.
 */
#include "pbs/ranger.h"

#include <algorithm>

#include "base/format.h"
#include "pbs/client.h"

namespace corvid::pbs {

// The returned pointer refers to last_data_, so it holds only until the next call with another
// index.
Result<const std::string*> PxarRanger::chunk(size_t i) {
  if (static_cast<int64_t>(i) != last_idx_) {
    // Cleared before the fetch, so that after a failure the next call fetches again instead of
    // taking last_data_ for a valid chunk.
    last_idx_ = -1;
    CORVID_ASSIGN_OR_RETURN(last_data_, c_.GetChunk(entries_[i].Digest));
    last_idx_ = static_cast<int64_t>(i);
  }
  return &last_data_;
}

Result<void> PxarRanger::WriteRange(Writer& dst, uint64_t off, uint64_t len) {
  if (len == 0) return {};
  const uint64_t end = off + len;
  if (end < off) return Unexpected(Errorf("pxar-Range: ungültiger Bereich (%d + %d)", off, len));
  // Finds the first chunk whose end lies beyond off. With ends 1000, 3000 and 6000, off 1000 gives
  // chunk 1, and off 6000 gives none, so the loop is skipped.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), off,
                             [](uint64_t v, const DidxEntry& e) { return v < e.End; });
  for (size_t i = static_cast<size_t>(it - entries_.begin()); i < entries_.size(); ++i) {
    if (off >= end) return {};
    const uint64_t start = chunkStart(i);
    const uint64_t stop = entries_[i].End;
    CORVID_ASSIGN_OR_RETURN(const std::string* data, chunk(i));
    const uint64_t last = std::min(end, stop);
    // After the first chunk, off equals the previous chunk's end and a is 0. Range 990 to 3010
    // over those ends takes 990..1000, 0..2000 and 0..10.
    const uint64_t a = off - start;
    const uint64_t b = last - start;
    // The index and the chunk's real length are separate sources; without this check substr could
    // throw or return too little.
    if (data->size() < b || b < a) {
      return Unexpected(Errorf("pxar-Range: Chunk %d passt nicht (len=%d, brauche %d..%d)", i, data->size(), a, b));
    }
    CORVID_TRY(dst.Write(std::string_view(*data).substr(static_cast<size_t>(a), static_cast<size_t>(b - a))));
    off = last;
  }
  if (off < end) return Unexpected(Errorf("pxar-Range: unvollständig (%d < %d)", off, end));
  return {};
}

Result<void> PxarRanger::RestoreEntry(RestoreTarget& target, const PxarEntry& entry) {
  CORVID_ASSIGN_OR_RETURN(std::vector<std::string> names, SplitArchivePath(entry.Path));
  // The root has no names, so it is refused here for folders as well as files.
  if (names.empty()) return Unexpected(Errorf("ungültiger Archivpfad %q", entry.Path));
  if (entry.IsDir) return target.MakeDirs(names);
  const std::string name = names.back();
  names.pop_back();
  CORVID_ASSIGN_OR_RETURN(std::unique_ptr<RestoreFile> f, target.CreateFile(names, name));
  // Returning here destroys f uncommitted, so a partly written file never reaches its final name.
  if (auto r = WriteRange(*f, entry.Off, entry.Len); !r) {
    return Unexpected(Errorf("%s: %w", entry.Path, r.error()));
  }
  return f->Commit();
}

Result<std::unique_ptr<PxarRanger>> Client::NewPxarRanger(const std::string& name) {
  CORVID_ASSIGN_OR_RETURN(std::vector<DidxEntry> entries, DownloadDIDXEntries(name));
  return std::make_unique<PxarRanger>(*this, std::move(entries));
}

}  // namespace corvid::pbs
