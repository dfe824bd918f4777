#include "database/pgtoc.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "base/format.h"

namespace corvid::database::internal {
namespace {

// Kinds that hang off a table: dropped with it, or meaningless without it.
// Longer kinds first, so "SEQUENCE SET" is not read as "SEQUENCE".
constexpr std::array<std::string_view, 20> kHangingKinds = {
    "SEQUENCE OWNED BY", "CHECK CONSTRAINT", "STATISTICS DATA", "SECURITY LABEL", "FK CONSTRAINT", "INDEX ATTACH",
    "TABLE ATTACH",      "ROW SECURITY",     "SEQUENCE SET",    "TABLE DATA",     "CONSTRAINT",    "STATISTICS",
    "SEQUENCE",          "TRIGGER",          "DEFAULT",         "COMMENT",        "POLICY",        "INDEX",
    "RULE",              "ACL"};

// Catalog of relations (pg_class): its entries are tables, views, indexes,
// sequences and the like, never "TABLE DATA" of a schema named DATA.
constexpr std::string_view kRelationCatalog = "1259";

constexpr std::string_view kDependsOn = ";\tdepends on:";

// A positive entry id made of digits only.
bool ParseId(std::string_view s, int* id) {
  if (s.empty() || s.size() > 10) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *id);
  return ec == std::errc() && end == s.data() + s.size() && *id > 0;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Cuts the text up to the next blank off s.
std::string_view NextWord(std::string_view* s) {
  size_t sp = s->find(' ');
  std::string_view word = s->substr(0, sp);
  s->remove_prefix(sp == std::string_view::npos ? s->size() : sp + 1);
  return word;
}

bool StartsWithKind(std::string_view rest, std::string_view kind) {
  return rest.size() > kind.size() && rest.substr(0, kind.size()) == kind && rest[kind.size()] == ' ';
}

std::string HangingKind(std::string_view catalog, std::string_view rest) {
  if (catalog == kRelationCatalog) {
    for (std::string_view kind : {"SEQUENCE", "INDEX"}) {
      if (StartsWithKind(rest, kind)) return std::string(kind);
    }
    return "";
  }
  for (std::string_view kind : kHangingKinds) {
    if (StartsWithKind(rest, kind)) return std::string(kind);
  }
  return "";
}

// "<id>; <catalog> <oid> <kind> <schema> <name> <owner>"; false for
// anything else.
bool ParseEntry(std::string_view line, TocEntry* e) {
  size_t semi = line.find(';');
  if (semi == std::string_view::npos || !ParseId(line.substr(0, semi), &e->Id)) return false;
  std::string_view rest = line.substr(semi + 1);
  if (rest.empty() || rest.front() != ' ') return false;
  rest.remove_prefix(1);
  std::string_view catalog = NextWord(&rest);
  std::string_view oid = NextWord(&rest);
  if (!AllDigits(catalog) || !AllDigits(oid) || rest.empty()) return false;
  e->Kind = HangingKind(catalog, rest);
  e->Line = std::string(line);
  return true;
}

// The ids after "depends on:"; stops at the first token that is not one.
void ParseDeps(std::string_view s, std::vector<int>* deps) {
  while (!s.empty()) {
    if (s.front() == ' ' || s.front() == '\t') {
      s.remove_prefix(1);
      continue;
    }
    size_t end = s.find_first_of(" \t");
    int id = 0;
    if (!ParseId(s.substr(0, end), &id)) return;
    deps->push_back(id);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
}

}  // namespace

std::vector<TocEntry> ParseToc(std::string_view listing) {
  std::vector<TocEntry> toc;
  std::unordered_map<int, size_t> seen;
  constexpr size_t kNone = SIZE_MAX;
  size_t last = kNone;  // the entry that a following "depends on" line belongs to
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.substr(0, kDependsOn.size()) == kDependsOn) {
      if (last != kNone) ParseDeps(line.substr(kDependsOn.size()), &toc[last].Deps);
      last = kNone;
      continue;
    }
    last = kNone;
    TocEntry e;
    if (!ParseEntry(line, &e) || !seen.emplace(e.Id, toc.size()).second) continue;
    last = toc.size();
    toc.push_back(std::move(e));
  }
  return toc;
}

std::string UseListFor(const std::vector<TocEntry>& toc, const std::set<int>& chosen) {
  std::unordered_map<int, size_t> index;
  std::unordered_map<int, std::vector<size_t>> hanging;  // id -> entries that hang off it
  for (size_t i = 0; i < toc.size(); ++i) {
    index.emplace(toc[i].Id, i);
    if (toc[i].Kind.empty()) continue;
    for (int dep : toc[i].Deps) hanging[dep].push_back(i);
  }
  std::vector<bool> keep(toc.size(), false);
  std::deque<size_t> todo;
  for (int id : chosen) {
    auto it = index.find(id);
    if (it == index.end() || keep[it->second]) continue;
    keep[it->second] = true;
    todo.push_back(it->second);
  }
  while (!todo.empty()) {
    auto it = hanging.find(toc[todo.front()].Id);
    todo.pop_front();
    if (it == hanging.end()) continue;
    for (size_t i : it->second) {
      if (keep[i]) continue;
      keep[i] = true;
      todo.push_back(i);
    }
  }
  std::string out;
  for (size_t i = 0; i < toc.size(); ++i) {
    if (keep[i]) out += toc[i].Line + "\n";
  }
  return out;
}

namespace {

// The archive's own integers: a sign byte, then int_size bytes, least
// significant first.
class HeadReader {
 public:
  explicit HeadReader(std::string_view data) : data_(data) {}
  bool Byte(int* v) {
    if (data_.empty()) return false;
    *v = static_cast<unsigned char>(data_.front());
    data_.remove_prefix(1);
    return true;
  }
  bool Int(int int_size, int64_t* v) {
    int sign = 0;
    if (!Byte(&sign) || data_.size() < static_cast<size_t>(int_size)) return false;
    uint64_t u = 0;
    for (int i = int_size - 1; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(data_[static_cast<size_t>(i)]);
    data_.remove_prefix(static_cast<size_t>(int_size));
    *v = sign != 0 ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (data_.size() < n) return false;
    out->assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace

Result<std::string> ArchiveDatabaseName(std::string_view head) {
  static const Error kUnreadable("Kopf des pg_dump-Archivs nicht lesbar");
  if (head.substr(0, 5) != "PGDMP") return Unexpected(Error("kein pg_dump-Archiv"));
  HeadReader r(head.substr(5));
  int major = 0, minor = 0, rev = 0, int_size = 0, off_size = 0, format = 0;
  if (!r.Byte(&major) || !r.Byte(&minor)) return Unexpected(kUnreadable);
  if ((major > 1 || (major == 1 && minor > 0)) && !r.Byte(&rev)) return Unexpected(kUnreadable);
  // The database name is recorded from format 1.4 on.
  if (major != 1 || minor < 4) {
    return Unexpected(Errorf("pg_dump-Archiv der Version %d.%d wird nicht gelesen", major, minor));
  }
  if (!r.Byte(&int_size) || int_size < 1 || int_size > 8) return Unexpected(kUnreadable);
  if (minor >= 7 && !r.Byte(&off_size)) return Unexpected(kUnreadable);
  if (!r.Byte(&format)) return Unexpected(kUnreadable);
  int64_t v = 0;
  if (minor >= 15) {
    int algorithm = 0;  // from 1.15 on one byte names the compression
    if (!r.Byte(&algorithm)) return Unexpected(kUnreadable);
  } else if (!r.Int(int_size, &v)) {  // the compression level
    return Unexpected(kUnreadable);
  }
  for (int i = 0; i < 7; ++i) {  // the creation time: seconds ... daylight saving
    if (!r.Int(int_size, &v)) return Unexpected(kUnreadable);
  }
  int64_t len = 0;
  if (!r.Int(int_size, &len)) return Unexpected(kUnreadable);
  std::string name;
  if (len <= 0) return Unexpected(Error("kein Datenbankname im pg_dump-Archiv"));
  if (!r.Bytes(static_cast<size_t>(len), &name)) return Unexpected(kUnreadable);
  return name;
}

}  // namespace corvid::database::internal
