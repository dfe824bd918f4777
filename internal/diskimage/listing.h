// The file listing stored beside a raw volume image: every file and
// directory of the volume with the byte extents (or, for files that live in
// their MFT record, the bytes) of its data in the image, so single files can
// be browsed and restored without opening NTFS inside the image.
//
// Stored form: one gzip stream holding one JSON document and a line feed:
//   {"volume":"C:","entries":[{"p":"Users/a.txt","s":5,"e":[{"off":4096,"len":5}]},...]}
// Entry keys in this order, each but "p" and "s" only when set: "p" path,
// "d" directory, "s" size, "r" resident bytes (Base64), "e" extents ("off" -1:
// reads as zeros), "u" data not locatable, "x" excluded, "po" byte offset of
// the volume inside a whole-disk image. <, >, &, U+2028 and U+2029 are
// written as \u escapes.
//
// Listings can hold millions of entries: ListingWriter and ListingReader
// stream them, so memory stays flat in the number of entries; Listing with
// WriteGzip and ReadListing hold them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "diskimage/ntfs.h"
#include "diskimage/readerat.h"

namespace corvid::diskimage {

// A listing, or an entry of one, that is well-formed JSON but cannot be true
// (bad Base64, data longer than the file, negative sizes...): it came from a
// vault and is refused rather than trusted.
inline const Error ErrBadListing = Error("invalid volume listing");

struct ListingEntry {
  std::string Path{};
  bool IsDir = false;
  int64_t Size = 0;
  std::string Resident{};  // the whole data when it lies in the MFT record
  std::vector<Extent> Extents{};
  bool Unreadable = false;  // compressed, encrypted, attribute list or damaged
  bool Excluded = false;
  int64_t PartOffset = 0;
  // Set by the reader for an entry that cannot be true: why. Such an entry
  // keeps its path, size and flags, is marked unreadable and has no data
  // fields; it is not stored (written back, it is a plain unreadable entry).
  std::string Invalid{};

  bool operator==(const ListingEntry&) const = default;

  // Writes the file's data to w, reading the image (already a window
  // starting at PartOffset when that is above 0) in pieces of 1 MiB. An
  // entry the reader found impossible fails with ErrBadListing and why; an
  // excluded entry fails with "Datei war vom Backup ausgeschlossen"; an
  // unreadable one writes nothing. An image that ends inside an extent fails
  // with ErrEof after the bytes that were there.
  Result<void> ExtractFromImage(ReaderAt& image, Writer& w) const;
};

struct Listing {
  std::string Volume;
  std::vector<ListingEntry> Entries;

  bool operator==(const Listing&) const = default;

  // The stored form at zlib's default level.
  Result<void> WriteGzip(Writer& w) const;
};

inline const Error ErrExcludedFromBackup = Error("Datei war vom Backup ausgeschlossen");

// Bounds for reading listings from outside.
struct ListingLimits {
  // Decompressed bytes of the whole document.
  int64_t MaxDocumentBytes = int64_t{16} << 30;
  // Decoded bytes of one text (a path, the resident data, the volume name).
  size_t MaxTextBytes = 1 << 20;
  // Extents of one entry (a readable file's runs fit in one MFT record).
  size_t MaxExtents = 1 << 20;
  // Entries that ReadListing keeps in memory; the streaming reader has none.
  size_t MaxEntries = size_t{1} << 26;
};

// Writes a listing entry by entry: Open writes the head, Add one entry,
// Close the tail and the gzip trailer.
class ListingWriter {
 public:
  static Result<std::unique_ptr<ListingWriter>> Open(Writer& w, std::string_view volume, int level = -1);
  ~ListingWriter();
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  Result<void> Add(const ListingEntry& e);
  Result<void> Close();

 private:
  struct Impl;
  explicit ListingWriter(std::unique_ptr<Impl> impl);
  Result<void> Flush();
  std::unique_ptr<Impl> impl_;
};

// Reads a listing entry by entry. Unknown keys are skipped, absent ones and
// null keep their zero value; nothing after the document is decoded (the
// gzip member's checksum is still verified). Syntax errors carry
// ErrInvalidJson, a document that cannot be true or exceeds the limits
// ErrBadListing; both end the reading, as do errors of the gzip stream. An
// entry that cannot be true on its own ends nothing: it comes back marked
// (see ListingEntry::Invalid), so the rest of the volume stays restorable.
class ListingReader {
 public:
  static Result<std::unique_ptr<ListingReader>> Open(Reader& r, const ListingLimits& limits = {});
  ~ListingReader();
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

  // The next entry into e (its storage is reused); false after the last.
  Result<bool> Next(ListingEntry& e);
  // Known at once for listings written here ("volume" comes first); in other
  // documents only once Next has returned false.
  const std::string& Volume() const;

 private:
  struct Impl;
  explicit ListingReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole listing in memory.
Result<Listing> ReadListing(Reader& r, const ListingLimits& limits = {});

// The entry of one file of the volume: excluded files (never directories)
// are only marked; the data of others is located with FileData, extents
// past the initialized size turned into zero ranges, as ExtractFile reads
// them; files whose data cannot be located are marked unreadable.
ListingEntry MakeListingEntry(const NTFSReader& r, const FileEntry& f, const std::vector<std::string>& excludes);

// The listing of the whole volume, sorted by path.
Result<Listing> BuildListingExcluding(const NTFSReader& r, std::string_view volume,
                                      const std::vector<std::string>& excludes);
// The same, written straight into the stored form on w.
Result<void> WriteListingExcluding(const NTFSReader& r, std::string_view volume,
                                   const std::vector<std::string>& excludes, Writer& w);

// The file name under which a volume's listing is stored: the label with
// every character that could lead out of a folder or confuse a terminal
// ("/", "\", control characters, a name of dots) replaced, then
// ".listing.gz". Labels carry partition names from the disk, which are data.
std::string ListingFileName(std::string_view label);
inline constexpr std::string_view kListingSuffix = ".listing.gz";

}  // namespace corvid::diskimage
