/*
 * Converts between snapshot ids and their three parts, and turns the JSON answer of a snapshot
 * listing into Snapshot records. Values that identify a snapshot are read strictly, and one bad
 * entry fails the whole list, so a caller gets a full list or an error. A comment or file entry of
 * an unexpected type is passed over instead. The functions share no state and may be called in any
 * order.
 */
#include "pbs/snapshot.h"

#include <limits>

#include "base/format.h"
#include "json/json.h"

namespace corvid::pbs {

// ParseSnapshotID reverses this as long as type and id hold no "/" and time is not negative.
std::string SnapshotIDText(std::string_view type, std::string_view id, int64_t time) {
  return Sprintf("%s/%s/%d", type, id, time);
}

std::string Snapshot::ID() const { return SnapshotIDText(BackupType, BackupID, BackupTime); }

// For "vm/100/1700000000", a is 2 and b is 6, which gives "vm", "100" and 1700000000. A third "/"
// would land in num and fail the digit check.
Result<SnapshotRef> ParseSnapshotID(std::string_view id) {
  const size_t a = id.find('/');
  const size_t b = a == std::string_view::npos ? a : id.find('/', a + 1);
  if (b == std::string_view::npos) return Unexpected(Errorf("ungültige PBS-Snapshot-ID %q", id));
  const std::string_view num = id.substr(b + 1);
  // Digits only: a time with a sign, blanks or trailing text is no snapshot
  // of this system and would name another one after lenient parsing.
  int64_t t = 0;
  bool ok = !num.empty();
  for (char c : num) {
    // The limit is tested before multiplying, because signed overflow is undefined. With t at
    // 922337203685477580 a next digit 7 still fits, since (max - 7) / 10 is that same number; for
    // 8 the quotient is one lower and the id is refused.
    if (c < '0' || c > '9' || t > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
      ok = false;
      break;
    }
    t = t * 10 + (c - '0');
  }
  if (!ok) {
    return Unexpected(Errorf("ungültige Zeit in %q: %w", id, Error(Sprintf("keine Dezimalzahl: %q", num))));
  }
  return SnapshotRef{std::string(id.substr(0, a)), std::string(id.substr(a + 1, b - a - 1)), t};
}

namespace {

Error badList(std::string_view what) { return Errorf("%w: Snapshot-Liste: %s", ErrInvalidJson, what); }

Result<int64_t> intOf(const json::Value& v, std::string_view what) {
  if (v.type != json::Value::Type::kNumber || v.number == json::Value::Number::kFloat) {
    return Unexpected(badList(Sprintf("%s ist keine ganze Zahl", what)));
  }
  if (v.number == json::Value::Number::kInt) return v.int_value;
  // 9223372036854775807 still passes; one more has no int64_t value and is refused before the
  // cast.
  if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Unexpected(badList(Sprintf("%s ist zu groß", what)));
  }
  return static_cast<int64_t>(v.uint_value);
}

}  // namespace

Result<std::vector<Snapshot>> parseSnapshotList(std::string_view body) {
  CORVID_ASSIGN_OR_RETURN(json::Value doc, json::Parse(body));
  if (doc.type != json::Value::Type::kObject) return Unexpected(badList("kein Objekt"));
  const json::Value* data = json::Member(doc, "data");
  std::vector<Snapshot> out;
  // An answer without data is an empty list, not an error.
  if (data == nullptr || data->type == json::Value::Type::kNull) return out;
  if (data->type != json::Value::Type::kArray) return Unexpected(badList("data ist keine Liste"));
  out.reserve(data->items.size());
  for (const json::Value& item : data->items) {
    if (item.type != json::Value::Type::kObject) return Unexpected(badList("Eintrag ist kein Objekt"));
    Snapshot s;
    const json::Value* type = json::Member(item, "backup-type");
    const json::Value* id = json::Member(item, "backup-id");
    const json::Value* time = json::Member(item, "backup-time");
    // For time only presence is tested here; intOf checks its type and range.
    if (type == nullptr || type->type != json::Value::Type::kString || id == nullptr ||
        id->type != json::Value::Type::kString || time == nullptr) {
      return Unexpected(badList("backup-type, backup-id oder backup-time fehlt"));
    }
    s.BackupType = type->text;
    s.BackupID = id->text;
    CORVID_ASSIGN_OR_RETURN(s.BackupTime, intOf(*time, "backup-time"));
    if (const json::Value* size = json::Member(item, "size"); size != nullptr && size->type != json::Value::Type::kNull) {
      CORVID_ASSIGN_OR_RETURN(s.Size, intOf(*size, "size"));
    }
    if (const json::Value* c = json::Member(item, "comment"); c != nullptr && c->type == json::Value::Type::kString) {
      s.Comment = c->text;
    }
    if (const json::Value* files = json::Member(item, "files"); files != nullptr && files->type == json::Value::Type::kArray) {
      // An entry is a plain name or an object with a filename; other shapes are skipped without an
      // error.
      for (const json::Value& f : files->items) {
        if (f.type == json::Value::Type::kString) {
          s.Files.push_back(f.text);
        } else if (f.type == json::Value::Type::kObject) {
          const json::Value* name = json::Member(f, "filename");
          if (name != nullptr && name->type == json::Value::Type::kString) s.Files.push_back(name->text);
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvid::pbs
