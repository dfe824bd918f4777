// Directory archives as stored: put together from the chunks of their
// dynamic index and read with the server's own parser.
#include <filesystem>

#include "testing/pbsserver/format.h"
#include "testing/pbsserver/pbsserver.h"

namespace corvid::testkit {

namespace fs = std::filesystem;

// Rebuilds the archive by appending the decoded chunks in index order. An index entry holds the
// end offset of its chunk, so the length is the distance from the previous end: ends of 100 and
// 250 mean chunks of 100 and 150 bytes.
Result<std::string> PbsServer::ReadArchive(const std::string& type, const std::string& id, int64_t time,
                                           const std::string& archive, const std::string& ns) const {
  const std::string dir = SnapshotDir(type, id, time, ns);
  std::string raw, why;
  if (!pbsfmt::ReadWholeFile(dir + "/" + archive, &raw)) return Unexpected(Error(archive + ": not stored"));
  auto idx = pbsfmt::ParseDynamic(raw, &why);
  if (!idx) return Unexpected(Error(archive + ": " + why));
  std::string out;
  uint64_t start = 0;
  for (const auto& [end, digest] : idx->entries) {
    const std::string hex = pbsfmt::Hex(digest);
    std::string blob, storage;
    if (!pbsfmt::ReadWholeFile(ChunkPath(hex), &blob)) return Unexpected(Error(archive + ": chunk " + hex + " missing"));
    // Tested before decoding, so an encrypted archive gets its own error rather than one about its
    // contents.
    if (pbsfmt::KindOf(blob) == pbsfmt::BlobKind::kEncrypted) return Unexpected(Error(archive + ": encrypted"));
    auto plain = pbsfmt::OpenBlob(blob, 16u << 20, &storage, &why);
    if (!plain) return Unexpected(Error(archive + ": chunk " + hex + ": " + why));
    if (plain->size() != end - start) return Unexpected(Error(archive + ": chunk " + hex + " has the wrong size"));
    out.append(*plain);
    start = end;
  }
  return out;
}

Result<std::vector<pbsfmt::PxarItem>> PbsServer::CheckArchive(const std::string& type, const std::string& id,
                                                              int64_t time, const std::string& archive,
                                                              const std::string& ns) const {
  auto bytes = ReadArchive(type, id, time, archive, ns);
  if (!bytes) return Unexpected(bytes.error());
  std::string why;
  auto items = pbsfmt::ParsePxar(*bytes, &why);
  if (!items) return Unexpected(Error(archive + ": " + why));
  const std::string suffix = ".pxar.didx";
  // Cuts the suffix by length, so "root.pxar.didx" gives "root". A name no longer than the suffix
  // is kept whole, which also keeps the subtraction from wrapping.
  const std::string base = archive.size() > suffix.size() ? archive.substr(0, archive.size() - suffix.size()) : archive;
  // The list, as a blob or (too big for one) under a dynamic index.
  std::string list_blob;
  std::string list_name = base + ".pxarlist.blob";
  bool has_list = pbsfmt::ReadWholeFile(SnapshotDir(type, id, time, ns) + "/" + list_name, &list_blob);
  if (!has_list && fs::exists(SnapshotDir(type, id, time, ns) + "/" + base + ".pxarlist.didx")) {
    list_name = base + ".pxarlist.didx";
    auto payload = ReadArchive(type, id, time, list_name, ns);
    if (!payload) return Unexpected(payload.error());
    // Wrapped as a plain blob so that ParseFileList gets the same kind of input whichever way the
    // list was stored.
    list_blob = pbsfmt::PlainBlob(*payload);
    has_list = true;
  }
  // An archive with neither form of list is accepted on the parser's word alone.
  if (has_list) {
    bool is_null = false;
    auto list = pbsfmt::ParseFileList(list_blob, &is_null, &why);
    if (!list) return Unexpected(Error(list_name + ": " + why));
    // This works in both directions: a null list beside a filled archive fails, and so does a
    // non-null list beside an empty one.
    if (is_null != items->empty()) return Unexpected(Error(list_name + ": null only for an empty archive"));
    if (!pbsfmt::FileListMatches(*list, *items, &why)) return Unexpected(Error(list_name + ": " + why));
  }
  return std::move(*items);
}

}  // namespace corvid::testkit
