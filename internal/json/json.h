// JSON documents of the system: the configuration file, job records, events
// and the records that peers send and receive.
//
// Every record declares ONE table of its fields that drives both directions:
//
//   struct Retention {
//     int64_t KeepLast = 0;
//     std::vector<std::string> Tags;
//     static constexpr auto JsonFields() {
//       using S = Retention;
//       return std::tuple(json::Field("keepLast", &S::KeepLast),
//                         json::OmitEmpty("tags", &S::Tags));
//     }
//   };
//   std::string text = corvid::EncodeJsonIndent(r);
//   CORVID_TRY(corvid::DecodeJson(text, r));
//
// The written form is byte for byte what Go's encoding/json writes for the
// same record (the files are shared with tools that use it):
//  - keys in table order; EncodeJson is compact, EncodeJsonIndent uses two
//    spaces per level, no prefix and no trailing newline; empty arrays and
//    objects are [] and {};
//  - strings escape " \ and control characters (\b \f \n \r \t, others
//    \u00XX), write < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028
//    \u2029, and invalid UTF-8 as \ufffd;
//  - doubles in the shortest form that reads back (exponent form below 1e-6
//    and from 1e21 on); NaN and infinities, which Go refuses, as null;
//  - OmitEmpty fields are left out when false, 0, "", null or an empty
//    list/map/bytes; nested records are always written; a std::optional is
//    empty only when it holds nothing;
//  - corvid::List and corvid::Bytes write null when never set; std::vector
//    always writes [] and std::map {} when empty (use List for the null form);
//    maps write their keys in ascending byte order;
//  - corvid::Time as RFC 3339 with its own offset, corvid::Uuid in canonical
//    form, corvid::Bytes as standard Base64 with padding.
//
// Reading follows Go's json.Unmarshal:
//  - a leading UTF-8 byte-order mark is skipped; invalid UTF-8 is replaced by
//    U+FFFD (as are escaped lone surrogates) before parsing;
//  - keys match a table key exactly, else without regard to ASCII case;
//    unknown keys are ignored; members apply in document order, so of several
//    members for one field the last wins (a later nested record or map is
//    decoded over the earlier one, as Go does);
//  - null and absent keys leave a field as it was; null makes a List, Bytes,
//    optional, vector or map null/empty;
//  - a value of the wrong type (a string into an integer, 1.5, 1e2 or a too
//    large number into an integer, a negative number into an unsigned one, a
//    number into a string...), a bad UUID, time or Base64 text, nesting deeper
//    than kMaxDepth and anything after the value make the document invalid.
//    All such errors have ErrInvalidJson in their chain.
//  - DecodeJson leaves its target untouched when it fails.
//
// Other field types plug in by specialising json::Codec<T> (see below).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/nullable.h"
#include "base/time.h"
#include "base/uuid.h"

namespace corvid {

// In the chain of every error that DecodeJson and json::Parse return.
inline const Error ErrInvalidJson = Error("invalid JSON document");

namespace json {

// Deepest nesting of arrays and objects that a document may have.
inline constexpr size_t kMaxDepth = 512;

// A parsed document. Objects keep their members in document order, duplicate
// keys included, so that decoding can apply them the way Go does.
struct Value {
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  enum class Number : uint8_t { kInt, kUint, kFloat };

  Type type = Type::kNull;
  Number number = Number::kInt;  // kInt: negative integer, kUint: non-negative
  bool boolean = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;               // a string's contents, or a number's literal
  std::vector<std::string> keys;  // object member names, parallel to items
  std::vector<Value> items;       // array elements or object member values
};

// The member of an object with that name (the last one of duplicates, as
// decoding takes it); nullptr when there is none or v is no object.
const Value* Member(const Value& v, std::string_view name);

// Parses one JSON document (see the reading rules above).
Result<Value> Parse(std::string_view text);

// Parses a document that is an array, or null, handing each element of the
// array to element as soon as it is complete instead of keeping it, so a
// long array costs the memory of one element. Returns false for null. Any
// other document is invalid; an error from element ends the parse with it.
Result<bool> ParseArrayElements(std::string_view text, const std::function<Result<void>(Value&&)>& element);

// Appends s as a JSON string literal with the escaping described above.
void AppendQuoted(std::string& out, std::string_view s);

// Re-indents a compact document: two spaces per level, "key": value.
std::string Indent(std::string_view compact);

// A document as EncodeJson or Indent writes it, with DEL and the C1
// controls U+0080 to U+009F in its strings written as \u escapes as well,
// for a terminal to show: it acts on them (C2 9B is the 8-bit CSI), while
// the file form keeps them as Go writes them. The decoded values are the
// same. Outside strings such a document holds only ASCII text without DEL,
// so its bytes are rewritten as they stand; everything else is kept.
std::string EscapeDelAndC1(std::string_view doc);

// Writes compact JSON; separators are placed automatically.
class Writer {
 public:
  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A value already in JSON form, written as it stands.
  void Raw(std::string_view value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// State of one decoding run: the path of field names for error messages.
class Decoder {
 public:
  class Scope {
   public:
    Scope(Decoder* d, std::string_view segment) : d_(d) { d_->path_.push_back(segment); }
    ~Scope() { d_->path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder* d_;
  };
  Scope Enter(std::string_view segment) { return Scope(this, segment); }

  // "cannot unmarshal <what> into field a.b of type <type>"
  Error Mismatch(std::string_view what, std::string_view type) const;
  Error Mismatch(const Value& v, std::string_view type) const { return Mismatch(KindOf(v), type); }
  // "field a.b: <cause's message>"
  Error Invalid(const Error& cause) const;
  // "string", "number", "bool", "array", "object", "null"
  static std::string_view KindOf(const Value& v);

 private:
  std::string Path() const;
  std::vector<std::string_view> path_;
};

// How one C++ type is written and read. Specialisations provide:
//   static std::string TypeName();                       // for messages
//   static bool IsEmpty(const T&);                       // for OmitEmpty
//   static void Encode(Writer&, const T&);
//   static Result<void> Decode(const Value&, T&, Decoder&);
template <class T>
struct Codec;

// One entry of a record's table.
template <class T, class M>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  bool omit_empty;
  bool read_only = false;
};
template <class T, class M>
constexpr FieldSpec<T, M> Field(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr FieldSpec<T, M> OmitEmpty(std::string_view key, M T::*member) {
  return {key, member, true};
}
// A key that is read but never written (a form that older or other writers
// use, which the reader folds into the current one).
template <class T, class M>
constexpr FieldSpec<T, M> ReadOnly(std::string_view key, M T::*member) {
  return {key, member, true, true};
}

// A record: a type with `static constexpr auto JsonFields()` returning a
// std::tuple of Field/OmitEmpty entries.
template <class T>
concept Record = requires { T::JsonFields(); };

namespace detail {

// Index of the table key that name selects (exact match first, then ASCII
// case-insensitive), or -1.
int FindField(const std::string_view* keys, size_t n, std::string_view name);

Result<void> DecodeSigned(const Value& v, Decoder& d, int64_t min, int64_t max, std::string_view type, int64_t* out);
Result<void> DecodeUnsigned(const Value& v, Decoder& d, uint64_t max, std::string_view type, uint64_t* out);
std::string IntTypeName(bool is_signed, size_t size);

template <class T, class M>
void EncodeField(Writer& w, const T& rec, const FieldSpec<T, M>& f) {
  const M& value = rec.*(f.member);
  if (f.read_only || (f.omit_empty && Codec<M>::IsEmpty(value))) return;
  w.Key(f.key);
  Codec<M>::Encode(w, value);
}

template <class T, class M>
Result<void> DecodeField(const Value& v, T& rec, Decoder& d, const FieldSpec<T, M>& f) {
  auto scope = d.Enter(f.key);
  return Codec<M>::Decode(v, rec.*(f.member), d);
}

template <class T, class Tuple, size_t... I>
Result<void> DecodeFieldAt(const Tuple& fields, size_t index, const Value& v, T& rec, Decoder& d,
                           std::index_sequence<I...>) {
  Result<void> r;
  (void)((I == index ? (r = DecodeField(v, rec, d, std::get<I>(fields)), true) : false) || ...);
  return r;
}

template <class Vec>
Result<void> DecodeElements(const Value& v, Vec& out, Decoder& d) {
  using Elem = typename Vec::value_type;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    Elem e{};
    CORVID_TRY(Codec<Elem>::Decode(item, e, d));
    out.push_back(std::move(e));
  }
  return {};
}

template <class Vec>
void EncodeElements(Writer& w, const Vec& v) {
  w.BeginArray();
  for (const auto& e : v) Codec<typename Vec::value_type>::Encode(w, e);
  w.EndArray();
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::string TypeName() { return "object"; }
  static bool IsEmpty(const T&) { return false; }
  static void Encode(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (detail::EncodeField(w, v, f), ...); }, T::JsonFields());
    w.EndObject();
  }
  static Result<void> Decode(const Value& v, T& out, Decoder& d) {
    if (v.type == Value::Type::kNull) return {};
    if (v.type != Value::Type::kObject) return Unexpected(d.Mismatch(v, TypeName()));
    static constexpr auto fields = T::JsonFields();
    static constexpr size_t n = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
    static constexpr auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
    for (size_t i = 0; i < v.keys.size(); ++i) {
      int index = detail::FindField(keys.data(), n, v.keys[i]);
      if (index < 0) continue;
      CORVID_TRY(detail::DecodeFieldAt(fields, static_cast<size_t>(index), v.items[i], out, d,
                                       std::make_index_sequence<n>{}));
    }
    return {};
  }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static std::string TypeName() { return detail::IntTypeName(std::is_signed_v<T>, sizeof(T)); }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static Result<void> Decode(const Value& v, T& out, Decoder& d) {
    if (v.type == Value::Type::kNull) return {};
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      CORVID_TRY(detail::DecodeSigned(v, d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      TypeName(), &x));
      out = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      CORVID_TRY(detail::DecodeUnsigned(v, d, std::numeric_limits<T>::max(), TypeName(), &x));
      out = static_cast<T>(x);
    }
    return {};
  }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Result<void> Decode(const Value& v, bool& out, Decoder& d);
};

template <>
struct Codec<double> {
  static std::string TypeName() { return "float64"; }
  static bool IsEmpty(double v) { return v == 0; }
  static void Encode(Writer& w, double v) { w.Float(v); }
  static Result<void> Decode(const Value& v, double& out, Decoder& d);
};

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Result<void> Decode(const Value& v, std::string& out, Decoder& d);
};

// Never empty, like Go's time.Time: an OmitEmpty time is always written.
template <>
struct Codec<Time> {
  static std::string TypeName() { return "time"; }
  static bool IsEmpty(const Time&) { return false; }
  static void Encode(Writer& w, const Time& v);
  static Result<void> Decode(const Value& v, Time& out, Decoder& d);
};

// Never empty, like Go's uuid.UUID (a byte array): the nil UUID is written.
template <>
struct Codec<Uuid> {
  static std::string TypeName() { return "UUID"; }
  static bool IsEmpty(const Uuid&) { return false; }
  static void Encode(Writer& w, const Uuid& v);
  static Result<void> Decode(const Value& v, Uuid& out, Decoder& d);
};

template <>
struct Codec<Bytes> {
  static std::string TypeName() { return "[]byte"; }
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static void Encode(Writer& w, const Bytes& v);
  static Result<void> Decode(const Value& v, Bytes& out, Decoder& d);
};

// Any JSON value, for ad-hoc documents. Objects come out with their keys
// sorted (later duplicates win), like Go's map[string]any; integers stay
// exact. Empty for OmitEmpty only when null.
template <>
struct Codec<nlohmann::json> {
  static std::string TypeName() { return "any"; }
  static bool IsEmpty(const nlohmann::json& v);
  static void Encode(Writer& w, const nlohmann::json& v);
  static Result<void> Decode(const Value& v, nlohmann::json& out, Decoder& d);
};

// A JSON value kept as text. Written as it stands (it must be one valid
// value; empty writes null); read from a parsed document it is that value
// written compactly in document order. Where the exact bytes a peer sent
// matter (signatures, hashes), take them with RawMember and RawElements.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
template <>
struct Codec<RawJson> {
  static std::string TypeName() { return "json.RawMessage"; }
  static bool IsEmpty(const RawJson& v) { return v.text.empty(); }
  static void Encode(Writer& w, const RawJson& v);
  static Result<void> Decode(const Value& v, RawJson& out, Decoder& d);
};

// The value of a document's top-level object member as the bytes stand in
// the text (without the white space around it), for the member that
// decoding applies: the last whose name matches key exactly or without
// regard to ASCII case. nullopt when there is none. A document that is not
// a valid object fails as Parse does.
Result<std::optional<std::string_view>> RawMember(std::string_view object_doc, std::string_view key);
// The elements of a top-level array as they stand in the text; an empty
// list for null. Any other document fails.
Result<std::vector<std::string_view>> RawElements(std::string_view array_doc);

template <class T>
struct Codec<List<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static bool IsEmpty(const List<T>& v) { return v.empty(); }
  static void Encode(Writer& w, const List<T>& v) {
    if (v.is_null()) {
      w.Null();
      return;
    }
    detail::EncodeElements(w, v);
  }
  static Result<void> Decode(const Value& v, List<T>& out, Decoder& d) {
    if (v.type == Value::Type::kNull) {
      out.set_null();
      return {};
    }
    if (v.type != Value::Type::kArray) return Unexpected(d.Mismatch(v, TypeName()));
    List<T> fresh;
    fresh.set_empty();
    CORVID_TRY(detail::DecodeElements(v, fresh, d));
    out = std::move(fresh);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::vector<T>& v) { detail::EncodeElements(w, v); }
  static Result<void> Decode(const Value& v, std::vector<T>& out, Decoder& d) {
    if (v.type == Value::Type::kNull) {
      out.clear();
      return {};
    }
    if (v.type != Value::Type::kArray) return Unexpected(d.Mismatch(v, TypeName()));
    std::vector<T> fresh;
    CORVID_TRY(detail::DecodeElements(v, fresh, d));
    out = std::move(fresh);
    return {};
  }
};

// A pointer in Go terms: absent/null is nullopt; a present value that is
// decoded again merges into the held one.
template <class T>
struct Codec<std::optional<T>> {
  static std::string TypeName() { return Codec<T>::TypeName(); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return;
    }
    Codec<T>::Encode(w, *v);
  }
  static Result<void> Decode(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.type == Value::Type::kNull) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, d);
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static std::string TypeName() { return "map[string]" + Codec<V>::TypeName(); }
  static bool IsEmpty(const std::map<std::string, V>& v) { return v.empty(); }
  static void Encode(Writer& w, const std::map<std::string, V>& v) {
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      Codec<V>::Encode(w, value);
    }
    w.EndObject();
  }
  static Result<void> Decode(const Value& v, std::map<std::string, V>& out, Decoder& d) {
    if (v.type == Value::Type::kNull) {
      out.clear();
      return {};
    }
    if (v.type != Value::Type::kObject) return Unexpected(d.Mismatch(v, TypeName()));
    for (size_t i = 0; i < v.keys.size(); ++i) {
      auto scope = d.Enter(v.keys[i]);
      V value{};
      CORVID_TRY(Codec<V>::Decode(v.items[i], value, d));
      out[v.keys[i]] = std::move(value);
    }
    return {};
  }
};

}  // namespace json

// Compact form, like Go's json.Marshal.
template <class T>
std::string EncodeJson(const T& value) {
  json::Writer w;
  json::Codec<T>::Encode(w, value);
  return w.Take();
}

// Indented form, like Go's json.MarshalIndent(v, "", "  "), no final newline.
template <class T>
std::string EncodeJsonIndent(const T& value) {
  return json::Indent(EncodeJson(value));
}

namespace json {
// Decodes one parsed value into out (fields that the value does not name
// keep their value, as with Go's json.Unmarshal). On error out is unchanged.
template <class T>
Result<void> DecodeValue(const Value& v, T& out) {
  T result = out;
  Decoder d;
  CORVID_TRY(Codec<T>::Decode(v, result, d));
  out = std::move(result);
  return {};
}
}  // namespace json

namespace json {
// Where the first text of a document (a string or an object key) that holds
// a NUL byte stands, as a path of keys and indexes ("database.databases[1]";
// "" for the document itself); nullopt when none does.
std::optional<std::string> NulPath(const Value& doc);
// Refuses a document in which a text holds a NUL byte with "<where>
// contains a NUL byte" (ErrNulByte in its chain), where is name and the
// path joined with ".".
Result<void> RefuseNul(const Value& doc, std::string_view name = {});
// The same over every text field of a record (byte fields, which are
// encoded, never count).
template <class T>
std::optional<std::string> NulPathIn(const T& rec) {
  auto doc = Parse(EncodeJson(rec));  // our own output: it parses
  return doc ? NulPath(*doc) : std::nullopt;
}
template <class T>
Result<void> RefuseNulIn(const T& rec, std::string_view name = {}) {
  auto doc = Parse(EncodeJson(rec));
  if (!doc) return Unexpected(doc.error());
  return RefuseNul(*doc, name);
}
}  // namespace json

// Reads a document into out, as json::DecodeValue. On error out is unchanged.
template <class T>
Result<void> DecodeJson(std::string_view text, T& out) {
  CORVID_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  return json::DecodeValue(doc, out);
}

}  // namespace corvid
