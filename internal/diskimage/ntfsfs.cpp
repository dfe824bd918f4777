// The directory tree of a volume and the data of its files.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "diskimage/ntfs.h"

namespace corvid::diskimage {
namespace {

constexpr uint64_t kRefMask = 0xFFFFFFFFFFFFULL;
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

}  // namespace

// One pass over the MFT into flat arrays (the facts of every in-use record,
// every name in one arena), then one string per path and name, made once.
Result<std::vector<FileEntry>> NTFSReader::List() const {
  const int64_t rs = record_size_;
  const int64_t bpc = bytes_per_cluster_;
  const int64_t n = mft_records_;
  // Records are visited in ascending order, so the numbers of the kept ones
  // form a sorted list searched by bisection; nodes[k] belongs to numbers[k].
  std::vector<uint64_t> numbers;
  std::vector<Node> nodes;
  std::vector<ExtensionNode> extensions;
  std::string names;
  // The record count comes from the volume: a damaged one may claim far more
  // than it holds. Reserved memory costs nothing until it is used.
  const size_t expect = static_cast<size_t>(std::clamp<int64_t>(n, 0, int64_t{1} << 20));
  numbers.reserve(expect);
  nodes.reserve(expect);
  names.reserve(expect * 16);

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
      const size_t off = names.size();
      AppendUtf16LE(names, f.Name16);
      node.name_off = off;
      node.name_len = names.size() - off;
    }
    if (f.BaseRef != 0) {
      extensions.push_back(ExtensionNode{f.BaseRef & kRefMask, node});
      return;
    }
    numbers.push_back(i);
    nodes.push_back(node);
  };
  auto slot_of = [&](uint64_t number) -> int64_t {
    auto it = std::lower_bound(numbers.begin(), numbers.end(), number);
    if (it == numbers.end() || *it != number) return -1;
    return it - numbers.begin();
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
    while (ri < mft_runs_.size() && AddSaturated(run_start, mft_runs_[ri].Bytes(bpc)) <= pos) {
      run_start = AddSaturated(run_start, mft_runs_[ri].Bytes(bpc));
      ri++;
    }
    if (ri == mft_runs_.size()) break;
    const Run& run = mft_runs_[ri];
    int64_t run_end = AddSaturated(run_start, run.Bytes(bpc));
    if (run.Sparse()) {
      i = CeilDiv(run_end, rs);
      continue;
    }
    if (run_end - pos < rs) {
      if (ReadMFTRecord(*r_, mft_runs_, bpc, rs, static_cast<uint64_t>(i), block.data())) {
        visit(static_cast<uint64_t>(i), block.data());
      }
      i++;
      continue;
    }
    int64_t count = std::min({(run_end - pos) / rs, n - i, block_records});
    if (block.size() < static_cast<size_t>(count * rs)) block.resize(static_cast<size_t>(count * rs));
    auto got = r_->ReadAt(block.data(), static_cast<size_t>(count * rs), AddSaturated(run.LCN * bpc, pos - run_start));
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
  block = std::string();

  // Extension records belong to their base record's file.
  for (const ExtensionNode& ext : extensions) {
    int64_t k = slot_of(ext.base);
    if (k >= 0) MergeExtension(nodes[static_cast<size_t>(k)], ext.node);
  }
  extensions = std::vector<ExtensionNode>();

  // Resolve paths upwards. Paths of directories that were built are kept
  // (files are not parents, so theirs are not).
  constexpr uint32_t kNotBuilt = UINT32_MAX;
  std::vector<uint32_t> memo(nodes.size(), kNotBuilt);
  std::vector<std::string> dir_paths;
  std::vector<int64_t> chain;
  std::string path;
  auto name_of = [&names](const Node& node) { return std::string_view(names).substr(node.name_off, node.name_len); };
  // Builds the path of slot k into `path`; false when it cannot be resolved.
  auto resolve = [&](int64_t k) -> bool {
    chain.clear();
    int64_t cur = k;
    const std::string* base = nullptr;
    static const std::string kRoot;
    for (int depth = 0;; depth++) {
      if (cur >= 0 && memo[static_cast<size_t>(cur)] != kNotBuilt) {
        base = &dir_paths[memo[static_cast<size_t>(cur)]];
        break;
      }
      if (depth > kMaxDepth || cur < 0 || !nodes[static_cast<size_t>(cur)].has_name) return false;
      chain.push_back(cur);
      uint64_t parent = nodes[static_cast<size_t>(cur)].parent;
      if (parent == kRootRecord) {
        base = &kRoot;
        break;
      }
      cur = slot_of(parent);
    }
    path = *base;
    for (size_t c = chain.size(); c-- > 0;) {
      const Node& node = nodes[static_cast<size_t>(chain[c])];
      if (!path.empty()) path += '/';
      path += name_of(node);
      if (c > 0 || node.is_dir) {
        memo[static_cast<size_t>(chain[c])] = static_cast<uint32_t>(dir_paths.size());
        dir_paths.push_back(path);
      }
    }
    return true;
  };

  std::vector<FileEntry> entries;
  entries.reserve(nodes.size());
  for (size_t k = 0; k < nodes.size(); k++) {
    const Node& node = nodes[k];
    if (numbers[k] <= kLastSystemRecord || !node.has_name) continue;
    if (!resolve(static_cast<int64_t>(k)) || path.empty() || path[0] == '$') continue;
    entries.push_back(FileEntry{path, std::string(name_of(node)), node.is_dir != 0, node.size, numbers[k]});
  }
  // Sorting positions instead of entries moves each entry once; the order
  // is the one sorting the entries themselves gives.
  auto by_path = [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; };
  if (entries.size() > UINT32_MAX) {
    std::sort(entries.begin(), entries.end(), by_path);
    return entries;
  }
  std::vector<uint32_t> order(entries.size());
  for (size_t k = 0; k < order.size(); k++) order[k] = static_cast<uint32_t>(k);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return by_path(entries[a], entries[b]); });
  Permute(entries, order);
  return entries;
}

Result<DataLocation> NTFSReader::FileData(uint64_t ref) const {
  CORVID_ASSIGN_OR_RETURN(std::string rec, Record(ref & kRefMask));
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
  auto rec = Record(ref & kRefMask);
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
