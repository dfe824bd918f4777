/*
 * Walks a directory archive element by element, refusing any deviation from the expected layout,
 * and compares the result with a file list unpacked from gzipped JSON. ParsePxar reads the root
 * entry and hands over to Parser::dir, which recurses with one shared cursor and one shared output
 * list. An item is appended before its directory is entered, so parents come before their
 * children, and FileListMatches relies on that order when it pairs both lists by index. Failures
 * leave their reason in *why and end the parse at once.
 */
#include "testing/pbsserver/pxarcheck.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "testing/pbsserver/format.h"

namespace corvid::testkit::pbsfmt {

namespace {

// The first eight bytes of an element hold its type. kTail is no element type: it stands where the
// hash would be in the last item of a goodbye table.
constexpr uint64_t kEntry = 0xd5956474e588acefull;
constexpr uint64_t kFilename = 0x16701121063917b3ull;
constexpr uint64_t kPayload = 0x28147a1b0b7c1a25ull;
constexpr uint64_t kGoodbye = 0x2fec4fa642d5731dull;
constexpr uint64_t kTail = 0xef5eed5b753e1555ull;

// Reads eight bytes, lowest first, whatever the host's byte order. There is no bounds check here:
// the caller must know that at + 8 lies within s, which header() establishes for elements.
uint64_t le(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// pos is the start of the next unread element. The archive view, *why and *out belong to the
// caller and must outlive the parser.
struct Parser {
  std::string_view a;
  size_t pos = 0;
  std::string* why;
  std::vector<PxarItem>* out;

  // Always returns false, so a check can report and leave in one statement. The position in the
  // message is the cursor, which still points at the element being examined.
  bool fail(const std::string& w) {
    *why = w + " at " + std::to_string(pos);
    return false;
  }
  // Peeks at type and size without moving pos. The size counts the 16 header bytes, so 16 means an
  // empty element. Comparing with a.size() - pos rather than adding to pos keeps a huge size from
  // overflowing; once this passes, the whole element is known to be inside the archive.
  bool header(uint64_t* type, uint64_t* size) {
    if (a.size() - pos < 16) return fail("truncated header");
    *type = le(a, pos);
    *size = le(a, pos + 8);
    if (*size < 16 || *size > a.size() - pos) return fail("bad element size " + std::to_string(*size));
    return true;
  }
  bool entry(bool* dir, int64_t* mtime) {
    uint64_t type, size;
    if (!header(&type, &size)) return false;
    if (type != kEntry || size != 56) return fail("expected ENTRY of 56 bytes");
    // The modes are 040777 for a directory and 0100777 for a regular file, so other file types and
    // permissions are refused.
    const uint64_t mode = le(a, pos + 16);
    if (mode != 0x41ff && mode != 0x81ff) return fail("unexpected mode");
    if (le(a, pos + 24) != 0 || le32(a, pos + 32) != 1000 || le32(a, pos + 36) != 1000 || le(a, pos + 48) != 0) {
      return fail("unexpected ENTRY metadata");
    }
    *dir = mode == 0x41ff;
    *mtime = static_cast<int64_t>(le(a, pos + 40));
    pos += 56;
    return true;
  }
  // Expects pos just behind the directory's own ENTRY, whose offset is entry_pos, and on success
  // leaves pos just behind its goodbye table. The children are remembered with their byte ranges
  // because the table describes them by distance and length.
  bool dir(const std::string& path, size_t entry_pos, int depth) {
    // Each level of nesting is a recursive call, so the limit keeps a deeply nested archive from
    // exhausting the stack.
    if (depth > 2000) return fail("too deep");
    struct Child {
      std::string name;
      size_t start, end;
    };
    std::vector<Child> children;
    for (;;) {
      uint64_t type, size;
      if (!header(&type, &size)) return false;
      if (type == kGoodbye) break;
      // 18 is the header, one name byte and the closing zero. For the name "ab" the size is 19: 19
      // - 17 gives two name bytes, and the zero is at pos + 18.
      if (type != kFilename || size < 18) return fail("expected FILENAME or GOODBYE");
      const std::string name(a.substr(pos + 16, size - 17));
      if (a[pos + size - 1] != '\0') return fail("name without terminating zero");
      if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
          name == "..") {
        return fail("bad name");
      }
      // The comparison is strict, so a repeated name in one directory fails as well.
      if (!children.empty() && !(children.back().name < name)) return fail("children not in byte order");
      const size_t start = pos;
      pos += size;
      bool is_dir = false;
      int64_t mtime = 0;
      const size_t child_entry = pos;
      if (!entry(&is_dir, &mtime)) return false;
      const std::string child_path = path + "/" + name;
      if (is_dir) {
        out->push_back(PxarItem{child_path, true, 0, 0, mtime});
        if (!dir(child_path, child_entry, depth + 1)) return false;
      } else {
        uint64_t ptype, psize;
        if (!header(&ptype, &psize)) return false;
        if (ptype != kPayload) return fail("expected PAYLOAD");
        // The recorded offset skips the payload's header, so it points at the first content byte.
        // A payload element of size 16 is an empty file.
        out->push_back(PxarItem{child_path, false, psize - 16, pos + 16, mtime});
        pos += psize;
      }
      // The range runs from the FILENAME to the end of the payload or, for a directory, to the end
      // of its own goodbye table.
      children.push_back(Child{name, start, pos});
    }
    // The goodbye table.
    const size_t gpos = pos;
    const uint64_t gsize = le(a, pos + 8);
    const size_t n = children.size();
    // One 24-byte item for each child plus the tail: two children give 16 + 24 * 3 = 88. With this
    // equality and header()'s range check, the reads below stay inside the archive.
    if (gsize != 16 + 24 * (n + 1)) return fail("goodbye size does not fit the children");
    std::vector<uint64_t> hashes(n);
    std::vector<bool> matched(n, false);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = gpos + 16 + 24 * i;
      const uint64_t h = le(a, at), off = le(a, at + 8), len = le(a, at + 16);
      hashes[i] = h;
      bool found = false;
      // Offsets count backwards from the start of this table: a child starting at 100 with the
      // table at 300 has offset 200. matched lets a child be claimed once, so n items that all
      // match cover all n children, even when two hashes are equal.
      for (size_t c = 0; c < n && !found; ++c) {
        if (!matched[c] && PxarHash(children[c].name) == h && off == gpos - children[c].start &&
            len == children[c].end - children[c].start) {
          matched[c] = found = true;
        }
      }
      if (!found) return fail("goodbye item " + std::to_string(i) + " matches no child");
    }
    const size_t tail = gpos + 16 + 24 * n;
    // The tail's offset leads back to the directory's ENTRY, not to the FILENAME before it, and
    // its length is the size of the whole table.
    if (le(a, tail) != kTail || le(a, tail + 8) != gpos - entry_pos || le(a, tail + 16) != gsize) {
      return fail("bad goodbye tail");
    }
    // In-order walk of the breadth-first tree must give sorted hashes.
    std::vector<uint64_t> inorder;
    std::vector<size_t> stack;
    size_t cur = 0;
    // The children of index i are at 2i + 1 and 2i + 2, so three items are visited as 1, 0, 2.
    // Equal neighbours are accepted below because different names may share a hash.
    while (cur < n || !stack.empty()) {
      while (cur < n) {
        stack.push_back(cur);
        cur = 2 * cur + 1;
      }
      cur = stack.back();
      stack.pop_back();
      inorder.push_back(hashes[cur]);
      cur = 2 * cur + 2;
    }
    for (size_t i = 1; i < inorder.size(); ++i) {
      if (inorder[i - 1] > inorder[i]) return fail("goodbye table is not a search tree");
    }
    pos = gpos + gsize;
    return true;
  }
};

}  // namespace

uint64_t PxarHash(std::string_view name) {
  static const unsigned char key[16] = {0xdb, 0x50, 0xb4, 0xfb, 0x1c, 0x3f, 0xac, 0x83,
                                        0xbd, 0x9f, 0x36, 0x79, 0x68, 0x1b, 0x4f, 0xaa};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  // OpenSSL's SIPHASH gives 16 bytes by default, so the 8-byte output has to be requested.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  size_t out_len = 0;
  EVP_MAC_init(ctx, key, sizeof key, params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  EVP_MAC_final(ctx, out, &out_len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return le(std::string_view(reinterpret_cast<const char*>(out), 8), 0);
}

std::optional<std::vector<PxarItem>> ParsePxar(std::string_view archive, std::string* why) {
  std::vector<PxarItem> items;
  Parser p{archive, 0, why, &items};
  bool is_dir = false;
  int64_t mtime = 0;
  if (!p.entry(&is_dir, &mtime)) return std::nullopt;
  if (!is_dir) {
    *why = "root is not a directory";
    return std::nullopt;
  }
  // The root has no FILENAME. Its empty path makes children come out as "/name", and the root
  // itself is not in the list.
  if (!p.dir("", 0, 0)) return std::nullopt;
  if (p.pos != archive.size()) {
    *why = "bytes after the root's goodbye table";
    return std::nullopt;
  }
  return items;
}

std::optional<std::vector<FileListItem>> ParseFileList(std::string_view blob, bool* is_null, std::string* why) {
  std::string storage;
  auto payload = OpenBlob(blob, 128u << 20, &storage, why);
  if (!payload) return std::nullopt;
  if (KindOf(blob) != BlobKind::kPlain) {
    *why = "file list is not a plain blob";
    return std::nullopt;
  }
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept a gzip wrapper only, so a bare zlib
  // stream fails.
  inflateInit2(&z, 16 + 15);
  std::string text;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload->data()));
  z.avail_in = static_cast<uInt>(payload->size());
  int rc;
  // Runs until inflate reports something other than Z_OK. Input that ends early gives Z_BUF_ERROR,
  // which the check after the loop refuses like damaged data.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    text.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    *why = "file list is not gzip";
    return std::nullopt;
  }
  // Checked on the text because the JSON parser skips trailing white space and would not notice.
  if (text.empty() || text.back() != '\n') {
    *why = "file list does not end with a line feed";
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    *why = "file list is not JSON";
    return std::nullopt;
  }
  *is_null = doc.is_null();
  std::vector<FileListItem> out;
  if (doc.is_null()) return out;
  // An empty array is refused, so an archive without entries has one accepted form, the null
  // handled above.
  if (!doc.is_array() || doc.empty()) {
    *why = "file list is neither null nor a non-empty array";
    return std::nullopt;
  }
  for (const auto& e : doc) {
    if (!e.is_object() || !e.contains("Path") || !e["Path"].is_string() || !e.contains("IsDir") ||
        !e["IsDir"].is_boolean() || !e.contains("Size") || !e["Size"].is_number_integer()) {
      *why = "bad file list entry " + e.dump();
      return std::nullopt;
    }
    FileListItem it;
    it.path = e["Path"];
    it.dir = e["IsDir"];
    it.size = e["Size"];
    // Presence is kept apart from the value, so that a missing field and a written zero can be
    // told apart later.
    it.has_off = e.contains("Off");
    it.has_len = e.contains("Len");
    if (it.has_off) it.off = e["Off"];
    if (it.has_len) it.len = e["Len"];
    out.push_back(std::move(it));
  }
  return out;
}

bool FileListMatches(const std::vector<FileListItem>& list, const std::vector<PxarItem>& archive, std::string* why) {
  if (list.size() != archive.size()) {
    *why = "file list has " + std::to_string(list.size()) + " entries, the archive " + std::to_string(archive.size());
    return false;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const FileListItem& l = list[i];
    const PxarItem& a = archive[i];
    const std::string want_path = Utf8Sanitize(a.path);
    bool ok = l.path == want_path && l.dir == a.dir;
    if (a.dir) {
      ok = ok && l.size == 0 && !l.has_off && !l.has_len;
    } else {
      // An empty file must leave Len out: has_len is then false and len keeps its default 0, equal
      // to the size. Writing "Len": 0 for it is a mismatch. Off is required even for an empty
      // file.
      ok = ok && l.size == static_cast<int64_t>(a.size) && l.has_off && l.off == a.offset &&
           l.has_len == (a.size != 0) && l.len == a.size;
    }
    if (!ok) {
      *why = "file list entry " + std::to_string(i) + " (" + l.path + ") does not match the archive (" + a.path + ")";
      return false;
    }
  }
  return true;
}

}  // namespace corvid::testkit::pbsfmt
