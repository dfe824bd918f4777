// How names and credentials are put into the tools' arguments and
// environment. Internal to the module.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/config.h"
#include "model/listing.h"

namespace corvid::database::internal {

// a followed by b.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// "MYSQL_PWD=..." / "PGPASSWORD=...", added also for an empty password.
std::vector<std::string> MySQLEnv(const Config& cfg);
std::vector<std::string> PostgresEnv(const Config& cfg);
// "--host=", "--port=" and, with a user name, "--username=".
std::vector<std::string> PostgresConnArgs(const Config& cfg);

// A libpq connection string naming exactly this database. A bare name with
// "=" in it would be read as a connection string of its own (host=...,
// where the password would go), so the name is always quoted.
std::string PostgresDbname(std::string_view name);

// A table name as PostgreSQL listings give it, "schema.table", read every
// way it can be: split at each dot with text on both sides (a schema or a
// table may hold dots itself). A name that cannot be split is a bare table
// name and gives one pair with an empty schema.
std::vector<std::pair<std::string, std::string>> SchemaTableSplits(std::string_view name);

// The pg_dump --table patterns that select exactly the table(s) a listed
// name can mean. pg_dump reads --table as a pattern (folding case, "*", "?"
// and "." special); in double quotes every character is taken literally.
std::vector<std::string> PgDumpTablePatterns(std::string_view name);

// `name` with every back-quote doubled, as mysqldump writes identifiers.
std::string QuoteMySQLName(std::string_view name);

// The value of one field of mysql's --batch output (\\, \t, \n, \0 undone).
std::string UnescapeMySQLBatch(std::string_view field);

// Text for the job log: unchanged, or quoted with its control characters
// escaped when it holds one, so that a name from a server or a setting can
// neither end a log line nor start a forged one.
std::string LogText(std::string_view text);

// name percent-encoded for the database part of a mongodb:// address.
std::string PercentEncode(std::string_view name);

// Listing rows: per line a name, a row count and a byte count separated by
// sep; blank lines and lines without a name are skipped, missing or bad
// numbers read 0.
std::vector<model::TableInfo> ParseTableInfo(std::string_view text, char sep);
// The trimmed non-empty lines that are not hidden, in order.
std::vector<std::string> FilterList(std::string_view text, const std::set<std::string>& hidden);

}  // namespace corvid::database::internal
