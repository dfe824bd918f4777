// The directory tree of a volume and the data of its files.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "diskimage/ntfs.h"

namespace corvid::diskimage {
namespace {

constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kLastSystemRecord = 23;
constexpr int kMaxDepth = 256;
// Records read at once while listing.
constexpr int64_t kScanBlock = 256 << 10;
// Largest piece copied at once by ExtractFile.
constexpr int64_t kMaxCopyPiece = 4 << 20;

int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Reparse tags whose files keep their data somewhere else than in the
// unnamed data stream.
constexpr uint32_t kTagWof = 0x80000017;           // compact compression
constexpr uint32_t kTagDedup = 0x80000013;         // data deduplication
constexpr uint32_t kTagSis = 0x80000007;           // single-instance store
constexpr uint32_t kTagHsm = 0xC0000004;           // hierarchical storage
constexpr uint32_t kTagHsm2 = 0x80000006;
constexpr uint32_t kTagStorageSync = 0x8000001E;   // Azure File Sync tiering
constexpr uint32_t kTagOneDrive = 0x80000021;
constexpr uint32_t kTagCloudMask = 0xFFFF0FFF;     // cloud files 0x9000?01A
constexpr uint32_t kTagCloud = 0x9000001A;

enum class Refusal { kNone, kAttributeList, kCompressed, kEncrypted, kDeduplicated, kPlaceholder, kNoData, kBadResident };

// What FileData and ExtractFile need to know about one record's data.
struct DataAttr {
  Refusal refusal = Refusal::kNone;
  std::optional<Attribute> attr;
};

// Placeholders (cloud files, tiered files) are only refused while some of
// their data is not on the volume; once hydrated they read like any file.
bool DataFullyPresent(const Attribute& a, int64_t bpc) {
  if (!a.NonResident()) return true;
  auto list = a.RunList();
  auto size = a.RealSize();
  auto init = a.InitializedSize();
  if (!list || !size || !init || *init < *size) return false;
  auto runs = ParseRunList(*list);
  if (!runs) return false;
  int64_t covered = 0;
  for (const Run& run : *runs) {
    if (covered >= *size) break;
    if (run.Sparse()) return false;
    covered = AddSaturated(covered, run.Bytes(bpc));
  }
  return covered >= *size;
}

Refusal ReparseRefusal(uint32_t tag, const Attribute& data, int64_t bpc) {
  if (tag == kTagWof) return Refusal::kCompressed;
  if (tag == kTagDedup || tag == kTagSis) return Refusal::kDeduplicated;
  bool placeholder = tag == kTagHsm || tag == kTagHsm2 || tag == kTagStorageSync || tag == kTagOneDrive ||
                     (tag & kTagCloudMask) == kTagCloud;
  if (placeholder && !DataFullyPresent(data, bpc)) return Refusal::kPlaceholder;
  return Refusal::kNone;
}

// The tag of a reparse point: the first four bytes of its value, which lies
// in the record or, for large reparse data, in clusters of its own. Values
// shorter than a tag carry none. A non-resident value that cannot be read
// (broken run list, clusters past the source's end) gives the error.
Result<std::optional<uint32_t>> ReparseTag(ReaderAt& r, const Attribute& a, int64_t bpc) {
  std::optional<uint32_t> none;
  if (!a.NonResident()) {
    auto v = a.Value();
    if (!v || v->size() < 4) return none;
    return std::optional<uint32_t>(static_cast<uint32_t>(ReadLE(v->substr(0, 4))));
  }
  auto list = a.RunList();
  auto size = a.RealSize();
  if (!list || !size) return Unexpected(Error("bad attribute length"));
  if (*size < 4) return none;
  CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*list));
  char tag[4];
  CORVID_TRY(ReadRuns(r, runs, bpc, tag, sizeof tag));
  return std::optional<uint32_t>(static_cast<uint32_t>(ReadLE(std::string_view(tag, sizeof tag))));
}

Result<DataAttr> FindData(ReaderAt& r, std::string_view rec, int64_t bpc) {
  DataAttr d;
  std::optional<uint32_t> tag;
  bool list_first = false;
  std::optional<Attribute> reparse;
  AttributeWalker walk(rec);
  while (auto a = walk.Next()) {
    if (a->Type() == kAttrAttributeList && !d.attr) list_first = true;
    if (a->Type() == kAttrData && a->NameLength() == 0 && !d.attr) d.attr = a;
    if (a->Type() == kAttrReparsePoint) reparse = a;
  }
  // Only files whose data is otherwise readable need the tag.
  if (reparse && !list_first && d.attr && !(d.attr->Flags() & (kAttrFlagCompressed | kAttrFlagEncrypted))) {
    CORVID_ASSIGN_OR_RETURN(tag, ReparseTag(r, *reparse, bpc));
  }
  if (list_first) {
    d.refusal = Refusal::kAttributeList;
  } else if (!d.attr) {
    d.refusal = Refusal::kNoData;
  } else if (d.attr->Flags() & kAttrFlagCompressed) {
    d.refusal = Refusal::kCompressed;
  } else if (d.attr->Flags() & kAttrFlagEncrypted) {
    d.refusal = Refusal::kEncrypted;
  } else if (tag) {
    d.refusal = ReparseRefusal(*tag, *d.attr, bpc);
  }
  if (d.refusal == Refusal::kNone && !d.attr->NonResident() && !d.attr->Value()) {
    d.refusal = Refusal::kBadResident;
  }
  return d;
}

Error ShortRefusal(Refusal r) {
  switch (r) {
    case Refusal::kAttributeList:
      return Error("fragmentiert (ATTRIBUTE_LIST)");
    case Refusal::kCompressed:
      return Error("komprimiert");
    case Refusal::kEncrypted:
      return Error("EFS-verschlüsselt");
    case Refusal::kDeduplicated:
      return Error("dedupliziert (Reparse-Punkt)");
    case Refusal::kPlaceholder:
      return Error("Platzhalter ohne lokale Daten (Reparse-Punkt)");
    case Refusal::kBadResident:
      return Error("beschädigtes residentes $DATA");
    case Refusal::kNoData:
    case Refusal::kNone:
      break;
  }
  return Error("keine Daten (unnamed $DATA)");
}

Error ExtractRefusal(Refusal r, uint64_t record) {
  switch (r) {
    case Refusal::kAttributeList:
      return Error("Datei ist stark fragmentiert (ATTRIBUTE_LIST) — bitte das ganze Image wiederherstellen");
    case Refusal::kCompressed:
      return Error("Datei ist NTFS-komprimiert — bitte das ganze Image wiederherstellen");
    case Refusal::kEncrypted:
      return Error("Datei ist EFS-verschlüsselt — bitte das ganze Image wiederherstellen");
    case Refusal::kDeduplicated:
      return Error("Datei ist dedupliziert (Reparse-Punkt) — bitte das ganze Image wiederherstellen");
    case Refusal::kPlaceholder:
      return Error(
          "Datei ist ein Platzhalter ohne lokale Daten (Reparse-Punkt) — bitte das ganze Image wiederherstellen");
    case Refusal::kBadResident:
      return Error("beschädigtes residentes $DATA");
    case Refusal::kNoData:
    case Refusal::kNone:
      break;
  }
  return Errorf("keine Daten (unnamed $DATA) in Datei %d", record);
}

// What the listing keeps of one in-use record: its facts, with the name
// decoded into the listing's name arena. Packed, as there is one per record.
struct Node {
  uint64_t parent : 48;  // record number
  uint64_t name_space : 8;
  uint64_t is_dir : 1;
  uint64_t has_name : 1;
  uint64_t has_data_size : 1;
  int64_t size;
  uint64_t name_off : 48;
  uint64_t name_len : 16;  // at most 255 UTF-16 units, 3 bytes each
};
static_assert(sizeof(Node) == 24);

// An extension record's facts and the base record they belong to.
struct ExtensionNode {
  uint64_t base = 0;
  Node node;
};

// Merges what an extension record holds into its base record's facts.
void MergeExtension(Node& base, const Node& ext) {
  bool take_name = ext.has_name && (!base.has_name || (base.name_space == kNameSpaceDos && ext.name_space != kNameSpaceDos));
  if (take_name) {
    base.name_off = ext.name_off;
    base.name_len = ext.name_len;
    base.parent = ext.parent;
    base.name_space = ext.name_space;
    base.has_name = true;
    if (!base.has_data_size && !ext.has_data_size && ext.size > 0) base.size = ext.size;
  }
  if (ext.has_data_size && !base.has_data_size) {
    base.size = ext.size;
    base.has_data_size = true;
  }
}

// Puts v in the order that order gives (order[j]: the element that belongs
// at j), moving each element once.
template <class T, class Index>
void Permute(std::vector<T>& v, std::vector<Index>& order) {
  for (size_t start = 0; start < v.size(); start++) {
    if (order[start] == start) continue;
    T held = std::move(v[start]);
    size_t j = start;
    for (;;) {
      const size_t from = order[j];
      order[j] = static_cast<Index>(j);
      if (from == start) {
        v[j] = std::move(held);
        break;
      }
      v[j] = std::move(v[from]);
      j = from;
    }
  }
}

// Slots name the kept records: nodes[k] belongs to record numbers[k].
constexpr uint32_t kNoSlot = UINT32_MAX;        // a record that was not kept
constexpr uint32_t kRootSlot = UINT32_MAX - 1;  // the parent of top-level entries

// The in-use base records of a volume, by ascending record number, with
// their names in one arena.
struct MFTScan {
  std::vector<uint64_t> numbers;
  std::vector<Node> nodes;
  std::string names;

  std::string_view Name(size_t k) const {
    return std::string_view(names).substr(nodes[k].name_off, nodes[k].name_len);
  }
};

// The slot of every node's parent (kRootSlot below the root, kNoSlot when
// the parent was not kept).
std::vector<uint32_t> ParentSlots(const MFTScan& s) {
  const size_t n = s.nodes.size();
  std::vector<uint32_t> out(n);
  // Most record numbers are kept, so a table by record number is small;
  // a sparse volume is searched instead.
  const uint64_t top = s.numbers.empty() ? 0 : s.numbers.back();
  std::vector<uint32_t> by_number;
  if (top < 4 * n + 4096) {
    by_number.assign(top + 1, kNoSlot);
    for (size_t k = 0; k < n; k++) by_number[s.numbers[k]] = static_cast<uint32_t>(k);
  }
  for (size_t k = 0; k < n; k++) {
    const uint64_t parent = s.nodes[k].parent;
    if (parent == kRootRecord) {
      out[k] = kRootSlot;
    } else if (!by_number.empty()) {
      out[k] = parent <= top ? by_number[parent] : kNoSlot;
    } else {
      auto it = std::lower_bound(s.numbers.begin(), s.numbers.end(), parent);
      out[k] = it != s.numbers.end() && *it == parent ? static_cast<uint32_t>(it - s.numbers.begin()) : kNoSlot;
    }
  }
  return out;
}

// How an entry's path begins, as far as the listing cares: empty, or its
// first byte (0..255).
constexpr int16_t kPathUnknown = -2;
constexpr int16_t kPathEmpty = -1;

// Which records have a path, climbing towards the root and remembering the
// folders passed on the way (the same climbs, depth limit and memo that
// building the path strings makes, so the same records resolve).
class PathResolver {
 public:
  PathResolver(const MFTScan& s, const std::vector<uint32_t>& parents)
      : s_(s), parents_(parents), head_(s.nodes.size(), kPathUnknown) {}

  // How slot k's path begins; kPathUnknown when it has none.
  int16_t Resolve(uint32_t k) {
    chain_.clear();
    uint32_t cur = k;
    int16_t head = kPathEmpty;
    for (int depth = 0;; depth++) {
      if (cur < s_.nodes.size() && head_[cur] != kPathUnknown) {
        head = head_[cur];
        break;
      }
      if (depth > kMaxDepth || cur >= s_.nodes.size() || !s_.nodes[cur].has_name) return kPathUnknown;
      chain_.push_back(cur);
      if (parents_[cur] == kRootSlot) break;
      cur = parents_[cur];
    }
    for (size_t c = chain_.size(); c-- > 0;) {
      const uint32_t slot = chain_[c];
      if (head == kPathEmpty) {
        std::string_view name = s_.Name(slot);
        if (!name.empty()) head = static_cast<uint8_t>(name[0]);
      }
      if (c > 0 || s_.nodes[slot].is_dir) head_[slot] = head;
    }
    return head;
  }

 private:
  const MFTScan& s_;
  const std::vector<uint32_t>& parents_;
  std::vector<int16_t> head_;
  std::vector<uint32_t> chain_;
};

FileEntry MakeEntry(const MFTScan& s, uint32_t k, std::string_view folder, std::string_view name) {
  FileEntry e;
  e.Path.reserve(folder.size() + name.size());
  e.Path.append(folder).append(name);
  e.Name.assign(name);
  e.IsDir = s.nodes[k].is_dir != 0;
  e.Size = s.nodes[k].size;
  e.Ref = s.numbers[k];
  return e;
}

// Every path below a folder starts with the folder's path and "/", so the
// entries below a folder follow one another in byte order of whole paths,
// and among the folder's own entries they sit where its name + "/" sorts
// ("a-c" before "a/b" before "a0"). So the listing is sorted without
// comparing whole paths: each folder's entries and the keys of its
// sub-folders are sorted once, then a walk emits the paths in order.
//
// The keys of folder g (its slot + 1; the root is 0) are keys[begin(g) ..
// end[g]), begin(g) being end[g - 1] (0 for the root); a key is a slot,
// with kFolderKey set for the key of a folder's entries.
constexpr uint32_t kFolderKey = uint32_t{1} << 31;
struct FolderKeys {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> end;
};

// The sorted keys of every folder that holds listed entries; nothing when
// the names break the premise above (a name holding "/" or none at all, two
// folders of one path), for the caller to sort whole paths instead.
std::optional<FolderKeys> SortedFolderKeys(const MFTScan& s, const std::vector<uint32_t>& parents,
                                           const std::vector<uint32_t>& listed) {
  const size_t n = s.nodes.size();
  if (n >= kFolderKey) return std::nullopt;
  auto usable = [&](uint32_t k) {
    std::string_view name = s.Name(k);
    return !name.empty() && name.find('/') == std::string_view::npos;
  };
  auto group_of = [&](uint32_t k) { return parents[k] == kRootSlot ? size_t{0} : size_t{parents[k]} + 1; };
  FolderKeys f;
  f.end.assign(n + 1, 0);
  // Keys per folder counted (every listed entry, and once each folder on
  // the way up from one), then placed (a counting sort).
  std::vector<uint8_t> seen(n, 0);  // 1: the folder's key was counted, 2: placed
  size_t total = 0;
  for (uint32_t k : listed) {
    if (!usable(k)) return std::nullopt;
    f.end[group_of(k)]++;
    total++;
    for (uint32_t p = parents[k]; p != kRootSlot; p = parents[p]) {
      if (p >= n) return std::nullopt;
      if (seen[p]) break;
      if (!usable(p)) return std::nullopt;
      seen[p] = 1;
      f.end[group_of(p)]++;
      total++;
    }
  }
  for (size_t g = 0, at = 0; g <= n; g++) {
    const uint32_t count = f.end[g];
    f.end[g] = static_cast<uint32_t>(at);
    at += count;
  }
  f.keys.resize(total);
  for (uint32_t k : listed) {
    f.keys[f.end[group_of(k)]++] = k;
    for (uint32_t p = parents[k]; p != kRootSlot && seen[p] == 1; p = parents[p]) {
      seen[p] = 2;
      f.keys[f.end[group_of(p)]++] = p | kFolderKey;
    }
  }
  seen = std::vector<uint8_t>();

  struct Key {
    uint64_t head;  // the key's bytes after the folder's common start, big-endian
    uint32_t slot;
    uint32_t folder;  // 1: name + "/"
  };
  std::vector<Key> sorting;
  for (size_t g = 0; g <= n; g++) {
    uint32_t* const first = f.keys.data() + (g == 0 ? 0 : f.end[g - 1]);
    uint32_t* const last = f.keys.data() + f.end[g];
    if (last - first < 2) continue;
    sorting.clear();
    for (const uint32_t* key = first; key < last; key++) {
      sorting.push_back(Key{0, *key & ~kFolderKey, (*key & kFolderKey) != 0 ? 1u : 0u});
    }
    // Names of one folder often share a long start ("IMG_0", "file-0"):
    // the eight bytes after it decide most comparisons.
    std::string_view lead = s.Name(sorting[0].slot);
    size_t common = lead.size();
    for (size_t i = 1; i < sorting.size() && common > 0; i++) {
      std::string_view name = s.Name(sorting[i].slot);
      const size_t m = std::min(common, name.size());
      size_t j = 0;
      while (j < m && name[j] == lead[j]) j++;
      common = j;
    }
    for (Key& key : sorting) {
      std::string_view name = s.Name(key.slot);
      uint64_t head = 0;
      for (size_t i = common; i < common + 8; i++) {
        uint8_t byte = 0;
        if (i < name.size()) {
          byte = static_cast<uint8_t>(name[i]);
        } else if (i == name.size() && key.folder) {
          byte = '/';
        }
        head = head << 8 | byte;
      }
      key.head = head;
    }
    // Whole keys compared from the common start on. No name holds "/", so a
    // name that is the start of another decides against that one's next
    // byte, and an entry sorts before the key of its own entries.
    auto compare = [&](const Key& a, const Key& b) -> int {
      std::string_view x = s.Name(a.slot), y = s.Name(b.slot);
      const size_t m = std::min(x.size(), y.size());
      if (int c = std::memcmp(x.data() + common, y.data() + common, m - common); c != 0) return c;
      if (x.size() == y.size()) return static_cast<int>(a.folder) - static_cast<int>(b.folder);
      if (x.size() < y.size()) return !a.folder || '/' < static_cast<uint8_t>(y[m]) ? -1 : 1;
      if (!b.folder) return 1;
      return static_cast<uint8_t>(x[m]) < '/' ? -1 : 1;
    };
    std::sort(sorting.begin(), sorting.end(), [&](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      if (int c = compare(a, b); c != 0) return c < 0;
      return s.numbers[a.slot] < s.numbers[b.slot];  // one name twice: by record
    });
    for (size_t i = 0; i < sorting.size(); i++) {
      if (i > 0 && sorting[i].folder && sorting[i - 1].folder && compare(sorting[i - 1], sorting[i]) == 0) {
        return std::nullopt;
      }
      first[i] = sorting[i].slot | (sorting[i].folder ? kFolderKey : 0);
    }
  }
  return f;
}

// The entries in the order of the sorted folder keys, each path built once.
std::vector<FileEntry> EntriesInPathOrder(const MFTScan& s, const FolderKeys& f, size_t count) {
  std::vector<FileEntry> out;
  out.reserve(count);
  std::string folder;  // the path of the folder being walked and "/"; empty at the root
  struct Frame {
    uint32_t next, end;
    size_t folder_len;
  };
  std::vector<Frame> stack = {{0, f.end[0], 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      folder.resize(top.folder_len);
      stack.pop_back();
      continue;
    }
    const uint32_t key = f.keys[top.next++];
    const uint32_t slot = key & ~kFolderKey;
    std::string_view name = s.Name(slot);
    if ((key & kFolderKey) == 0) {
      out.push_back(MakeEntry(s, slot, folder, name));
      continue;
    }
    const size_t len = folder.size();
    folder.append(name).push_back('/');
    stack.push_back(Frame{f.end[slot], f.end[size_t{slot} + 1], len});
  }
  return out;
}

// The listed slots with their paths built one by one and sorted as whole
// strings; for volumes whose names SortedFolderKeys cannot order.
std::vector<FileEntry> ListByWholePaths(const MFTScan& s, const std::vector<uint32_t>& parents) {
  // Paths of directories that were built are kept (files are not parents,
  // so theirs are not).
  constexpr uint32_t kNotBuilt = UINT32_MAX;
  std::vector<uint32_t> memo(s.nodes.size(), kNotBuilt);
  std::vector<std::string> dir_paths;
  std::vector<uint32_t> chain;
  std::string path;
  static const std::string kRoot;
  // Builds the path of slot k into `path`; false when it cannot be resolved.
  auto resolve = [&](uint32_t k) -> bool {
    chain.clear();
    uint32_t cur = k;
    const std::string* base = nullptr;
    for (int depth = 0;; depth++) {
      if (cur < s.nodes.size() && memo[cur] != kNotBuilt) {
        base = &dir_paths[memo[cur]];
        break;
      }
      if (depth > kMaxDepth || cur >= s.nodes.size() || !s.nodes[cur].has_name) return false;
      chain.push_back(cur);
      if (parents[cur] == kRootSlot) {
        base = &kRoot;
        break;
      }
      cur = parents[cur];
    }
    path = *base;
    for (size_t c = chain.size(); c-- > 0;) {
      if (!path.empty()) path += '/';
      path += s.Name(chain[c]);
      if (c > 0 || s.nodes[chain[c]].is_dir) {
        memo[chain[c]] = static_cast<uint32_t>(dir_paths.size());
        dir_paths.push_back(path);
      }
    }
    return true;
  };

  std::vector<FileEntry> entries;
  for (size_t k = 0; k < s.nodes.size(); k++) {
    if (s.numbers[k] <= kLastSystemRecord || !s.nodes[k].has_name) continue;
    if (!resolve(static_cast<uint32_t>(k)) || path.empty() || path[0] == '$') continue;
    FileEntry e = MakeEntry(s, static_cast<uint32_t>(k), "", s.Name(k));
    e.Path = path;
    entries.push_back(std::move(e));
  }
  // Sorting positions instead of entries moves each entry once.
  std::vector<uint32_t> order(entries.size());
  for (size_t k = 0; k < order.size(); k++) order[k] = static_cast<uint32_t>(k);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (int c = entries[a].Path.compare(entries[b].Path); c != 0) return c < 0;
    return entries[a].Ref < entries[b].Ref;
  });
  Permute(entries, order);
  return entries;
}

// Every in-use record of the $MFT (n records of rs bytes along its runs),
// read in large blocks and parsed where it lies.
MFTScan ScanMFT(ReaderAt& r, const std::vector<Run>& runs, int64_t bpc, int64_t rs, int64_t n) {
  MFTScan s;
  std::vector<ExtensionNode> extensions;
  // The record count comes from the volume: a damaged one may claim far more
  // than it holds. Reserved memory costs nothing until it is used.
  const size_t expect = static_cast<size_t>(std::clamp<int64_t>(n, 0, int64_t{1} << 20));
  s.numbers.reserve(expect);
  s.nodes.reserve(expect);
  s.names.reserve(expect * 16);

  auto visit = [&](uint64_t i, char* rec) {
    if (std::memcmp(rec, "FILE", 4) != 0 || !ApplyFixup(rec, static_cast<size_t>(rs))) return;
    MFTFacts f = ParseFacts(std::string_view(rec, static_cast<size_t>(rs)));
    if (!f.InUse) return;
    Node node{};
    node.parent = f.Parent;
    node.size = f.Size;
    node.name_space = f.NameSpace;
    node.is_dir = f.IsDir;
    node.has_name = f.HasName;
    node.has_data_size = f.HasDataSize;
    if (f.HasName) {
      const size_t off = s.names.size();
      AppendUtf16LE(s.names, f.Name16);
      node.name_off = off;
      node.name_len = s.names.size() - off;
    }
    if (f.BaseRef != 0) {
      extensions.push_back(ExtensionNode{f.BaseRef & kFileRefRecordMask, node});
      return;
    }
    s.numbers.push_back(i);
    s.nodes.push_back(node);
  };

  // Read the MFT run by run in large blocks. A record that spans two runs is
  // read piece by piece; records in sparse runs do not exist; once the source
  // ends inside a run, the rest of that run lies past it too.
  // The block grows with every full read, so a damaged volume that claims
  // many records but ends soon costs little.
  const int64_t max_block = std::max<int64_t>(kScanBlock / rs, 1);
  int64_t block_records = 16;
  std::string block(static_cast<size_t>(rs), '\0');
  int64_t i = 0;
  size_t ri = 0;
  int64_t run_start = 0;
  while (i < n) {
    int64_t pos;
    if (__builtin_mul_overflow(i, rs, &pos)) break;
    while (ri < runs.size() && AddSaturated(run_start, runs[ri].Bytes(bpc)) <= pos) {
      run_start = AddSaturated(run_start, runs[ri].Bytes(bpc));
      ri++;
    }
    if (ri == runs.size()) break;
    const Run& run = runs[ri];
    int64_t run_end = AddSaturated(run_start, run.Bytes(bpc));
    if (run.Sparse()) {
      i = CeilDiv(run_end, rs);
      continue;
    }
    if (run_end - pos < rs) {
      if (ReadMFTRecord(r, runs, bpc, rs, static_cast<uint64_t>(i), block.data())) {
        visit(static_cast<uint64_t>(i), block.data());
      }
      i++;
      continue;
    }
    int64_t count = std::min({(run_end - pos) / rs, n - i, block_records});
    if (block.size() < static_cast<size_t>(count * rs)) block.resize(static_cast<size_t>(count * rs));
    auto got = r.ReadAt(block.data(), static_cast<size_t>(count * rs), AddSaturated(run.LCN * bpc, pos - run_start));
    if (!got) {
      i += count;
      continue;
    }
    int64_t whole = static_cast<int64_t>(*got) / rs;
    for (int64_t k = 0; k < whole; k++) visit(static_cast<uint64_t>(i + k), block.data() + k * rs);
    if (whole < count) {
      i = CeilDiv(run_end, rs);
      continue;
    }
    i += count;
    block_records = std::min(block_records * 2, max_block);
  }

  // Extension records belong to their base record's file.
  for (const ExtensionNode& ext : extensions) {
    auto it = std::lower_bound(s.numbers.begin(), s.numbers.end(), ext.base);
    if (it != s.numbers.end() && *it == ext.base) MergeExtension(s.nodes[static_cast<size_t>(it - s.numbers.begin())], ext.node);
  }
  return s;
}

}  // namespace

// One pass over the MFT into flat arrays (the facts of every in-use record,
// every name in one arena), then the paths of the listed records, each
// string made once, in their final order.
Result<std::vector<FileEntry>> NTFSReader::List() const {
  const MFTScan s = ScanMFT(*r_, mft_runs_, bytes_per_cluster_, record_size_, mft_records_);
  std::vector<uint32_t> parents = ParentSlots(s);
  std::vector<uint32_t> listed;
  listed.reserve(s.nodes.size());
  {
    PathResolver paths(s, parents);
    for (uint32_t k = 0; k < s.nodes.size(); k++) {
      if (s.numbers[k] <= kLastSystemRecord || !s.nodes[k].has_name) continue;
      const int16_t head = paths.Resolve(k);
      if (head >= 0 && head != '$') listed.push_back(k);
    }
  }
  std::optional<FolderKeys> keys = SortedFolderKeys(s, parents, listed);
  if (!keys) return ListByWholePaths(s, parents);
  const size_t count = listed.size();
  listed = std::vector<uint32_t>();
  parents = std::vector<uint32_t>();
  return EntriesInPathOrder(s, *keys, count);
}

Result<DataLocation> NTFSReader::FileData(uint64_t ref) const {
  CORVID_ASSIGN_OR_RETURN(std::string rec, Record(ref & kFileRefRecordMask));
  CORVID_ASSIGN_OR_RETURN(DataAttr d, FindData(*r_, rec, bytes_per_cluster_));
  if (d.refusal != Refusal::kNone) return Unexpected(ShortRefusal(d.refusal));
  DataLocation loc;
  if (!d.attr->NonResident()) {
    loc.Resident = std::string(*d.attr->Value());
    loc.InitializedSize = static_cast<int64_t>(loc.Resident.size());
    return loc;
  }
  auto list = d.attr->RunList();
  auto size = d.attr->RealSize();
  if (!list || !size) return Unexpected(Error("bad attribute length"));
  CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*list));
  // Data past the last run is nowhere: not a shorter file but a damaged one.
  if (const int64_t mapped = MappedBytes(runs, bytes_per_cluster_); mapped < *size) {
    return Unexpected(Errorf("%w (%d of %d bytes mapped)", ErrShortRuns, mapped, *size));
  }
  loc.Extents = ExtentsFromRuns(runs, bytes_per_cluster_, *size);
  loc.InitializedSize = std::clamp<int64_t>(d.attr->InitializedSize().value_or(0), 0, std::max<int64_t>(*size, 0));
  return loc;
}

std::vector<Extent> NTFSReader::IndexExtents(uint64_t ref) const {
  std::vector<Extent> out;
  auto rec = Record(ref & kFileRefRecordMask);
  if (!rec) return out;
  AttributeWalker walk(*rec);
  while (auto a = walk.Next()) {
    if (a->Type() != kAttrIndexAllocation || !a->NonResident()) continue;
    auto list = a->RunList();
    auto size = a->RealSize();
    if (!list || !size) continue;
    auto runs = ParseRunList(*list);
    if (!runs) continue;
    auto ext = ExtentsFromRuns(*runs, bytes_per_cluster_, *size);
    out.insert(out.end(), ext.begin(), ext.end());
  }
  return out;
}

Result<void> NTFSReader::ExtractFile(uint64_t record, Writer& w) const {
  CORVID_ASSIGN_OR_RETURN(std::string rec, Record(record));
  CORVID_ASSIGN_OR_RETURN(DataAttr d, FindData(*r_, rec, bytes_per_cluster_));
  if (d.refusal != Refusal::kNone) return Unexpected(ExtractRefusal(d.refusal, record));
  if (!d.attr->NonResident()) return w.Write(*d.attr->Value());
  auto list = d.attr->RunList();
  auto size_field = d.attr->RealSize();
  if (!list || !size_field) return Unexpected(Error("bad attribute length"));
  CORVID_ASSIGN_OR_RETURN(auto runs, ParseRunList(*list));
  const int64_t size = std::max<int64_t>(*size_field, 0);
  // Checked before anything is written: data past the last run is nowhere.
  if (const int64_t mapped = MappedBytes(runs, bytes_per_cluster_); mapped < size) {
    return Unexpected(Errorf("%w (%d of %d bytes mapped)", ErrShortRuns, mapped, size));
  }
  // Past the initialized size the clusters may still hold what a deleted
  // file left there; the stream reads as zeros.
  const int64_t init = std::clamp<int64_t>(d.attr->InitializedSize().value_or(0), 0, size);

  const int64_t bpc = bytes_per_cluster_;
  const int64_t piece_max = std::max<int64_t>(std::min({64 * bpc, kMaxCopyPiece, size}), 1);
  std::string buf(static_cast<size_t>(piece_max), '\0');
  const std::string zeros(static_cast<size_t>(piece_max), '\0');
  int64_t written = 0;
  for (const Run& run : runs) {
    int64_t pos = run.Sparse() ? 0 : run.LCN * bpc;
    int64_t left = run.Bytes(bpc);
    while (left > 0 && written < size) {
      int64_t piece = std::min({left, piece_max, size - written});
      std::string_view out(zeros.data(), static_cast<size_t>(piece));
      int64_t readable = run.Sparse() ? 0 : std::clamp<int64_t>(init - written, 0, piece);
      if (readable > 0) {
        CORVID_ASSIGN_OR_RETURN(size_t got, r_->ReadAt(buf.data(), static_cast<size_t>(readable), pos));
        // The file's clusters lie past the source's end: the image was cut.
        if (got < static_cast<size_t>(readable)) {
          return Unexpected(
              Errorf("%w (nothing at byte %d)", ErrTruncatedVolume, pos + static_cast<int64_t>(got)));
        }
        std::memset(buf.data() + got, 0, static_cast<size_t>(piece) - got);
        out = std::string_view(buf.data(), static_cast<size_t>(piece));
      }
      CORVID_TRY(w.Write(out));
      pos += piece;
      written += piece;
      left -= piece;
    }
  }
  return {};
}

}  // namespace corvid::diskimage
