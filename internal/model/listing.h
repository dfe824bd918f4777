// Listing rows of the source tools (mail folders, database tables, databases
// found in a dump), passed on unchanged as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/json.h"
#include "base/nullable.h"

namespace corvid::model {

struct FolderInfo {
  std::string Name;  // IMAP folder name
  int64_t Messages = 0;
  int64_t Bytes = 0;

  friend bool operator==(const FolderInfo&, const FolderInfo&) = default;
  static constexpr auto JsonFields() {
    using S = FolderInfo;
    return std::tuple(json::Field("name", &S::Name), json::Field("messages", &S::Messages),
                      json::Field("bytes", &S::Bytes));
  }
};

struct TableInfo {
  std::string Name;  // table or collection
  int64_t Rows = 0;  // rows or documents
  int64_t Bytes = 0;

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
  static constexpr auto JsonFields() {
    using S = TableInfo;
    return std::tuple(json::Field("name", &S::Name), json::Field("rows", &S::Rows), json::Field("bytes", &S::Bytes));
  }
};

// A database found in a dump, with its tables or collections sorted.
struct DumpDatabase {
  std::string Name;
  List<std::string> Tables;

  friend bool operator==(const DumpDatabase&, const DumpDatabase&) = default;
  static constexpr auto JsonFields() {
    using S = DumpDatabase;
    return std::tuple(json::Field("name", &S::Name), json::Field("tables", &S::Tables));
  }
};

}  // namespace corvid::model
