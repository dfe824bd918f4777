#include "database/pgtoc.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <unordered_map>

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

}  // namespace corvid::database::internal
