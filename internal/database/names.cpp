/*
 * Translates between names as users see them and the text forms of the client tools. One group of
 * functions builds environments, arguments and quoted names, the other reads the tools' output
 * back into names and table rows. Each quoting function serves one syntax, such as connection
 * strings, pg_dump patterns or MySQL statements, and cannot stand in for another. The functions
 * share no state and can be called in any order.
 */
#include "database/names.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace corvid::database::internal {

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> MySQLEnv(const Config& cfg) { return {"MYSQL_PWD=" + cfg.Password}; }

std::vector<std::string> PostgresEnv(const Config& cfg) { return {"PGPASSWORD=" + cfg.Password}; }

std::vector<std::string> PostgresConnArgs(const Config& cfg) {
  std::vector<std::string> args = {"--host=" + cfg.HostOr(), Sprintf("--port=%d", cfg.PortOr(kPostgresPort))};
  // Without a user name the option is left out and the PostgreSQL client picks its own default
  // user.
  if (!cfg.Username.empty()) args.push_back("--username=" + cfg.Username);
  return args;
}

// Inside the single quotes of a connection string a backslash or quote needs a backslash before
// it: it's becomes dbname='it\'s'.
std::string PostgresDbname(std::string_view name) {
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Lists every way to read a dotted name as schema and table: a.b.c gives (a, b.c) and (a.b, c). A
// dot at either end is no split point, so .x gives one pair with an empty schema. The result is
// never empty.
std::vector<std::pair<std::string, std::string>> SchemaTableSplits(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> splits;
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (dot > 0 && dot + 1 < name.size()) splits.emplace_back(name.substr(0, dot), name.substr(dot + 1));
  }
  if (splits.empty()) splits.emplace_back("", name);
  return splits;
}

namespace {

// The double quotes stop pg_dump from folding case and from reading * or ? as wildcards. A quote
// inside is doubled: a"b becomes "a""b".
std::string QuotePgIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> PgDumpTablePatterns(std::string_view name) {
  std::vector<std::string> patterns;
  for (const auto& [schema, table] : SchemaTableSplits(name)) {
    patterns.push_back(schema.empty() ? QuotePgIdent(table) : QuotePgIdent(schema) + "." + QuotePgIdent(table));
  }
  return patterns;
}

std::string QuoteMySQLName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// Undoes the escapes of the mysql client's batch output in one pass from left to right. Two
// backslashes followed by t therefore give a backslash and a t, not a tab.
std::string UnescapeMySQLBatch(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A single backslash at the very end has nothing to escape and is kept.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char c = field[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      default: out += c;  // "\\" and anything unknown: the character itself
    }
  }
  return out;
}

std::string LogText(std::string_view text) {
  if (!base::HasControl(text)) return std::string(text);
  return Quote(text);
}

std::string PercentEncode(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, c >> 4 would index before kHex. Encoding goes
  // byte by byte, so a UTF-8 ä (C3 A4) becomes %C3%A4.
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace corvid::database::internal

namespace corvid::database::internal {
namespace {

// The whole trimmed field must be a number: "12" gives 12, while an empty field, "NULL", "12x" or
// a value too large for 64 bits gives 0.
int64_t ParseInt(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Reads one table per line as name, rows and bytes, in the order of the text. Rows and bytes may
// be missing and then keep the defaults of TableInfo; lines without a name are skipped.
std::vector<model::TableInfo> ParseTableInfo(std::string_view text, char sep) {
  std::vector<model::TableInfo> rows;
  for (std::string line : base::Split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (base::TrimSpace(line).empty()) continue;
    std::vector<std::string> fields = base::Split(line, std::string_view(&sep, 1));
    model::TableInfo row;
    row.Name = std::string(base::TrimSpace(fields[0]));
    if (row.Name.empty()) continue;
    if (fields.size() > 1) row.Rows = ParseInt(fields[1]);
    if (fields.size() > 2) row.Bytes = ParseInt(fields[2]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Hidden names are compared whole and with case after trimming. Order and duplicates of the input
// are kept.
std::vector<std::string> FilterList(std::string_view text, const std::set<std::string>& hidden) {
  std::vector<std::string> names;
  for (const std::string& line : base::Split(text, "\n")) {
    std::string name(base::TrimSpace(line));
    if (name.empty() || hidden.count(name) > 0) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace corvid::database::internal
