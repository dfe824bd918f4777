// Chosen tables of a PostgreSQL custom-format dump, picked from its table of
// contents (`pg_restore --list`). pg_restore's own --table mode restores only
// the table and its rows, and with --clean it drops the primary key,
// defaults, indexes and owned sequence without making them again; a list
// for --use-list that also holds everything hanging off the tables keeps
// them. Internal to the module.
//
// The listing comes from a dump file that may be hostile: lines that are not
// well-formed entries are skipped, only known kinds are followed, and the
// list file holds nothing but lines that begin with a checked entry id.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::database::internal {

struct TocEntry {
  int Id = 0;
  // The entry's kind when it is one that hangs off a table ("INDEX",
  // "TABLE DATA", ...); empty for every other kind.
  std::string Kind{};
  // The entries it depends on (the "; depends on:" line of --verbose).
  std::vector<int> Deps{};
  // The entry's line as pg_restore printed it.
  std::string Line{};
};

// The entries of a `pg_restore --list [--verbose]` output, in order; the
// first of two entries with one id wins.
std::vector<TocEntry> ParseToc(std::string_view listing);

// The --use-list file that restores the chosen entries and, following the
// dependencies, every entry that hangs off one restored (its data, owned
// sequences and their values, defaults, constraints, foreign keys from and
// to it, indexes, triggers, rules, policies, statistics, comments, rights),
// one line each in the order of toc. Empty when nothing of toc is chosen.
std::string UseListFor(const std::vector<TocEntry>& toc, const std::set<int>& chosen);

// The name of the database that a pg_dump archive (custom format, or the
// toc.dat of the directory format) was made from, as its header records it,
// exactly (`pg_restore --list` prints it with line breaks turned into
// blanks). head is the start of the file; the header takes well under 1 KiB
// for any real name.
Result<std::string> ArchiveDatabaseName(std::string_view head);

}  // namespace corvid::database::internal
