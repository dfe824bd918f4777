/*
 * Reads JSON text into a tree of Value nodes, writes JSON through a streaming Writer, and converts
 * between the two and C++ types by way of the Codec specialisations. Text is first repaired
 * (byte-order mark, bad UTF-8, unpaired surrogate escapes), then the nlohmann SAX parser feeds
 * DomBuilder, which builds the tree or hands over array elements one by one. Decoders walk that
 * tree and report failures with the path held in Decoder. RawMember and RawElements parse first
 * and then scan the same text again, to return the untouched bytes of a value. The NUL helpers
 * search a finished tree.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvid::json {
namespace {

Error SyntaxError(std::string_view detail) {
  return Error("invalid JSON: " + std::string(detail), ErrInvalidJson);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
int EscapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so a truncated escape at the end of the text gives -1 and nothing
  // is read past it.
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Go reads an escaped surrogate that is not part of a pair as U+FFFD; the
// parser underneath refuses it, so such escapes are rewritten first. Returns
// false when the text needs no change.
bool ReplaceLoneSurrogates(std::string_view s, std::string* out) {
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;  // s[copied..] not yet appended to *out
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = EscapedUnit(s, i);
    if (unit < 0xd800 || unit > 0xdfff) {
      ++i;  // skip the escaped character (it may be a quote)
      continue;
    }
    // Only a high half (d800 to dbff) can start a pair. A low half met here has no partner before
    // it, so it falls through to the replacement.
    if (unit <= 0xdbff) {
      int low = s.size() > i + 6 && s[i + 6] == '\\' ? EscapedUnit(s, i + 6) : -1;
      if (low >= 0xdc00 && low <= 0xdfff) {
        // A pair is 12 characters long: 11 are skipped here and the loop's ++i takes the last.
        i += 11;
        continue;
      }
    }
    if (!changed) {
      out->clear();
      out->reserve(s.size());
      changed = true;
    }
    out->append(s.substr(copied, i - copied));
    out->append("\\ufffd");
    i += 5;
    copied = i + 1;
  }
  if (changed) out->append(s.substr(copied));
  return changed;
}

// Builds a Value tree from the parser's events, limiting the depth.
class DomBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() {
    Put(Value{});
    return Delivered();
  }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::kBool;
    v.boolean = b;
    Put(std::move(v));
    return Delivered();
  }
  // A signed number that is not negative is stored as kUint, so a kInt built here is below zero.
  // DecodeUnsigned relies on that when it refuses everything but kUint.
  bool number_integer(number_integer_t n) {
    Value v;
    v.type = Value::Type::kNumber;
    v.number = n < 0 ? Value::Number::kInt : Value::Number::kUint;
    v.int_value = n;
    v.uint_value = n < 0 ? 0 : static_cast<uint64_t>(n);
    v.float_value = static_cast<double>(n);
    v.text = std::to_string(n);
    Put(std::move(v));
    return Delivered();
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.type = Value::Type::kNumber;
    v.number = Value::Number::kUint;
    v.uint_value = n;
    // Above INT64_MAX the value has no signed form and int_value is 0, so readers have to look at
    // number before they use int_value.
    v.int_value = n > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n);
    v.float_value = static_cast<double>(n);
    v.text = std::to_string(n);
    Put(std::move(v));
    return Delivered();
  }
  // Integers too large for 64 bits also arrive here, for example 18446744073709551616. float_value
  // may then be rounded, but text keeps the digits as written.
  bool number_float(number_float_t f, const string_t& literal) {
    Value v;
    v.type = Value::Type::kNumber;
    v.number = Value::Number::kFloat;
    v.float_value = f;
    v.text = literal;
    Put(std::move(v));
    return Delivered();
  }
  bool string(string_t& s) {
    Value v;
    v.type = Value::Type::kString;
    v.text = std::move(s);
    Put(std::move(v));
    return Delivered();
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON reader
  bool start_object(std::size_t) { return Open(Value::Type::kObject); }
  // Keys and items are parallel vectors: the value that follows is appended to items at the same
  // index. Duplicate keys are both kept, in document order; which one wins is left to the reader
  // of the tree.
  bool key(string_t& k) {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    // The container leaves the stack before Delivered runs, so an element that is itself a
    // container is handed over only once it is complete.
    stack_.pop_back();
    return Delivered();
  }
  bool start_array(std::size_t) { return Open(Value::Type::kArray); }
  bool end_array() {
    stack_.pop_back();
    return Delivered();
  }
  // Returning false ends the parse. The message is kept in error_, and ParseWith turns it into the
  // returned error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

  // Hands every element of a top-level array to fn as soon as it is
  // complete, instead of keeping it; a document that is not an array (or
  // null) is refused.
  void StreamElements(const std::function<Result<void>(Value&&)>* fn) { stream_ = fn; }
  const std::optional<Error>& stream_error() const { return stream_error_; }

 private:
  // Values are added to the innermost open container; a container's own
  // vector only grows while it is innermost, so the pointers on the stack
  // stay valid.
  Value* Put(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    parent->items.push_back(std::move(v));
    return &parent->items.back();
  }
  bool Open(Value::Type type) {
    // The check comes before the push, so kMaxDepth open containers are accepted and the next one
    // is refused. This also bounds the recursion of the functions that walk a parsed tree.
    if (stack_.size() >= kMaxDepth) {
      error_ = Sprintf("nesting deeper than %d levels", kMaxDepth);
      return false;
    }
    // Only containers are caught here. A scalar document opens nothing and ends up in root_, where
    // ParseArrayElements judges its type.
    if (stream_ != nullptr && stack_.empty() && type != Value::Type::kArray) {
      error_ = "the document is not an array";
      return false;
    }
    Value v;
    v.type = type;
    Value* opened = Put(std::move(v));
    stack_.push_back(opened);
    return true;
  }
  // After a value was added: when streaming and it completed an element of
  // the top-level array, hand it over.
  bool Delivered() {
    // A stack of exactly one means that only the top-level array is open, so the value just added
    // or closed is one of its elements. For [1,[2]] the 1 is delivered at once, the 2 is not (two
    // are open), and [2] follows when its bracket closes.
    if (stream_ == nullptr || stack_.size() != 1) return true;
    Value element = std::move(root_.items.back());
    // Removing the moved-from element keeps the top-level array empty, so memory use does not grow
    // with the number of elements.
    root_.items.pop_back();
    if (auto r = (*stream_)(std::move(element)); !r) {
      stream_error_ = r.error();
      return false;
    }
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string error_;
  const std::function<Result<void>(Value&&)>* stream_ = nullptr;
  std::optional<Error> stream_error_;
};

void AppendHex4(std::string& out, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xf];
  out += kHex[(v >> 8) & 0xf];
  out += kHex[(v >> 4) & 0xf];
  out += kHex[v & 0xf];
}

// Recursive counterpart of ToAny. Object members come out in the order nlohmann::json iterates
// them, which is sorted by key and not the order of the document. Binary and discarded values have
// no JSON form and are written as null.
void EncodeAny(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: w.Null(); break;
    case T::boolean: w.Bool(v.get<bool>()); break;
    case T::number_integer: w.Int(v.get<int64_t>()); break;
    case T::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case T::number_float: w.Float(v.get<double>()); break;
    case T::string: w.String(v.get_ref<const std::string&>()); break;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) EncodeAny(w, e);
      w.EndArray();
      break;
    case T::object:
      w.BeginObject();
      for (const auto& [key, value] : v.items()) {
        w.Key(key);
        EncodeAny(w, value);
      }
      w.EndObject();
      break;
  }
}

nlohmann::json ToAny(const Value& v) {
  switch (v.type) {
    case Value::Type::kNull: return nullptr;
    case Value::Type::kBool: return v.boolean;
    case Value::Type::kString: return v.text;
    case Value::Type::kNumber:
      switch (v.number) {
        case Value::Number::kInt: return v.int_value;
        case Value::Number::kUint: return v.uint_value;
        case Value::Number::kFloat: return v.float_value;
      }
      return nullptr;
    case Value::Type::kArray: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.items) a.push_back(ToAny(e));
      return a;
    }
    case Value::Type::kObject: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning by key means that the last of several duplicates wins, unlike in the Value tree,
      // which keeps them all.
      for (size_t i = 0; i < v.keys.size(); ++i) o[v.keys[i]] = ToAny(v.items[i]);
      return o;
    }
  }
  return nullptr;
}

// Only A to Z are folded, so "ID" equals "id", while bytes outside ASCII have to match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace {

// Shared by Parse (element is null) and ParseArrayElements. In the streaming case the returned
// root is an emptied array, because its elements have already gone to the callback.
Result<Value> ParseWith(std::string_view text, const std::function<Result<void>(Value&&)>* element) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, 3) == kBom) text.remove_prefix(3);
  // The parser underneath would skip a second mark; only one is allowed.
  if (text.substr(0, 3) == kBom) return Unexpected(SyntaxError("byte-order mark inside the document"));
  // text is a view and may point into sanitized or unpaired from here on, so both have to live
  // until the parser is done.
  std::string sanitized;
  if (!Utf8Valid(text)) {
    sanitized = Utf8Sanitize(text);
    text = sanitized;
  }
  std::string unpaired;
  // This runs after the UTF-8 repair, so it sees the same bytes that the parser will get unless it
  // rewrites them.
  if (ReplaceLoneSurrogates(text, &unpaired)) text = unpaired;

  DomBuilder builder;
  builder.StreamElements(element);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return Unexpected(SyntaxError(e.what()));
  }
  // A refusal by the callback also makes ok false, so it is tested first; the caller then gets its
  // own error back and not a syntax error.
  if (builder.stream_error()) return Unexpected(*builder.stream_error());
  if (!ok) return Unexpected(SyntaxError(builder.error().empty() ? "parse error" : builder.error()));
  return std::move(builder.root());
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWith(text, nullptr); }

// True means an array was read, false that the document was null. Elements are delivered while
// parsing, so the callback may already have seen some when a later syntax error makes the call
// fail.
Result<bool> ParseArrayElements(std::string_view text, const std::function<Result<void>(Value&&)>& element) {
  CORVID_ASSIGN_OR_RETURN(Value root, ParseWith(text, &element));
  if (root.type == Value::Type::kNull) return false;
  if (root.type != Value::Type::kArray) return Unexpected(SyntaxError("the document is not an array"));
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  Utf8Walk(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '<':
          case '>':
          case '&': AppendHex4(out, c); break;
          default:
            if (c < 0x20) {
              AppendHex4(out, c);
            } else {
              out += static_cast<char>(c);
            }
        }
      },
      [&](unsigned char) { out += "\\ufffd"; },
      [&](uint32_t cp, std::string_view bytes) {
        // U+2028 and U+2029 are legal in JSON strings but were line ends in older JavaScript, so
        // they are escaped too.
        if (cp == 0x2028 || cp == 0x2029) {
          AppendHex4(out, cp);
        } else {
          out.append(bytes);
        }
      });
  out += '"';
}

std::string EscapeDelAndC1(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    // C2 never continues a sequence, so C2 80 to C2 9F is always U+0080 to
    // U+009F.
    const auto next = i + 1 < doc.size() ? static_cast<unsigned char>(doc[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      AppendHex4(out, next);
      ++i;
    } else if (c == 0x7f) {
      AppendHex4(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whitespace outside strings is dropped and laid out anew with two spaces per level, so already
// indented input works as well. The text is not validated; brackets are expected to balance, since
// depth is unsigned.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool need_indent = false;  // an opening bracket waits to see if it is empty
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The level rises only when a first member shows up. {} and [] therefore stay on one line, and
    // the closing branch lowers depth only for a container that raised it.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

// Called before every value and key. Two flags replace a stack of containers: opening one clears
// need_comma_, and closing it sets the flag again, because the closed container is then a finished
// element of its parent. In [1,{"a":2}] the comma comes from BeginObject, the key gets none, and
// the 2 gets none because after_key_ is used up there.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void Writer::Float(double v) {
  // JSON has no form for NaN or the infinities, so they are written as null. Null does its own
  // separating, which is why this comes before Separate.
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  Separate();
  // Go: plain decimal form, exponent form only for very small or large values,
  // and "e-07" shortened to "e-7".
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but should be written plainly. 0.000001 keeps the
  // decimal form and 0.0000001 does not.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits. In "1e-07" the character at n - 2 is the
    // padding zero, and erasing it gives "1e-7"; "1e-10" and "1e+21" do not match and stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
  need_comma_ = true;
}

// The text goes out unchecked and unescaped, so the caller has to pass exactly one complete JSON
// value.
void Writer::Raw(std::string_view value) {
  Separate();
  out_ += value;
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  need_comma_ = true;
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

// The key's own comma is settled here; after_key_ then keeps the value that follows from adding
// another.
void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

std::string_view Decoder::KindOf(const Value& v) {
  switch (v.type) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "bool";
    case Value::Type::kNumber: return "number";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "array";
    case Value::Type::kObject: return "object";
  }
  return "value";
}

// Joins the open segments with dots, outermost first; at the top level it is empty, which Mismatch
// and Invalid treat as a case of its own.
std::string Decoder::Path() const {
  std::string p;
  for (std::string_view seg : path_) {
    if (!p.empty()) p += '.';
    p += seg;
  }
  return p;
}

Error Decoder::Mismatch(std::string_view what, std::string_view type) const {
  if (path_.empty()) return Error(Sprintf("cannot unmarshal %s into value of type %s", what, type), ErrInvalidJson);
  return Error(Sprintf("cannot unmarshal %s into field %s of type %s", what, Path(), type), ErrInvalidJson);
}

// Keeps the message of the cause but reports it under ErrInvalidJson, so callers can test for one
// error whatever parser refused the text.
Error Decoder::Invalid(const Error& cause) const {
  if (path_.empty()) return Error(cause.message(), ErrInvalidJson);
  return Error(Sprintf("field %s: %s", Path(), cause.message()), ErrInvalidJson);
}

namespace detail {

// Two passes, so an exact match wins over a case-insensitive one that stands earlier: with keys
// "ID" and "id", the name "id" gives 1 and "Id" gives 0.
int FindField(const std::string_view* keys, size_t n, std::string_view name) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (AsciiEqualFold(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// Range-checks before storing, so *out is unchanged on failure. Literals with a fraction or
// exponent are refused even when they are whole, as with 1.0.
Result<void> DecodeSigned(const Value& v, Decoder& d, int64_t min, int64_t max, std::string_view type, int64_t* out) {
  if (v.type != Value::Type::kNumber) return Unexpected(d.Mismatch(v, type));
  bool fits = false;
  switch (v.number) {
    case Value::Number::kInt: fits = v.int_value >= min && v.int_value <= max; break;
    // The comparison is unsigned, so a value above INT64_MAX is not mistaken for a negative one.
    // It needs a max that is not negative. With max 127, 200 is refused as "number 200".
    case Value::Number::kUint: fits = v.uint_value <= static_cast<uint64_t>(max); break;
    case Value::Number::kFloat: fits = false; break;
  }
  if (!fits) return Unexpected(d.Mismatch("number " + v.text, type));
  *out = v.number == Value::Number::kInt ? v.int_value : static_cast<int64_t>(v.uint_value);
  return {};
}

Result<void> DecodeUnsigned(const Value& v, Decoder& d, uint64_t max, std::string_view type, uint64_t* out) {
  if (v.type != Value::Type::kNumber) return Unexpected(d.Mismatch(v, type));
  if (v.number != Value::Number::kUint || v.uint_value > max) {
    return Unexpected(d.Mismatch("number " + v.text, type));
  }
  *out = v.uint_value;
  return {};
}

// size is in bytes: true and 4 give "int32".
std::string IntTypeName(bool is_signed, size_t size) {
  return Sprintf("%s%d", is_signed ? "int" : "uint", size * 8);
}

}  // namespace detail

Result<void> Codec<bool>::Decode(const Value& v, bool& out, Decoder& d) {
  // Null leaves out as it was, so a default set beforehand survives. The double, string, Time and
  // Uuid decoders do the same.
  if (v.type == Value::Type::kNull) return {};
  if (v.type != Value::Type::kBool) return Unexpected(d.Mismatch(v, TypeName()));
  out = v.boolean;
  return {};
}

Result<void> Codec<double>::Decode(const Value& v, double& out, Decoder& d) {
  if (v.type == Value::Type::kNull) return {};
  if (v.type != Value::Type::kNumber) return Unexpected(d.Mismatch(v, TypeName()));
  // float_value is filled for all three number kinds, so integers are accepted too, rounded when
  // they exceed the precision of a double.
  out = v.float_value;
  return {};
}

Result<void> Codec<std::string>::Decode(const Value& v, std::string& out, Decoder& d) {
  if (v.type == Value::Type::kNull) return {};
  if (v.type != Value::Type::kString) return Unexpected(d.Mismatch(v, TypeName()));
  out = v.text;
  return {};
}

void Codec<Time>::Encode(Writer& w, const Time& v) { w.String(v.FormatRFC3339()); }

Result<void> Codec<Time>::Decode(const Value& v, Time& out, Decoder& d) {
  if (v.type == Value::Type::kNull) return {};
  if (v.type != Value::Type::kString) return Unexpected(d.Mismatch(v, TypeName()));
  auto t = Time::ParseRFC3339(v.text);
  if (!t) return Unexpected(d.Invalid(t.error()));
  out = *t;
  return {};
}

void Codec<Uuid>::Encode(Writer& w, const Uuid& v) { w.String(v.String()); }

Result<void> Codec<Uuid>::Decode(const Value& v, Uuid& out, Decoder& d) {
  if (v.type == Value::Type::kNull) return {};
  if (v.type != Value::Type::kString) return Unexpected(d.Mismatch(v, TypeName()));
  auto id = Uuid::Parse(v.text);
  if (!id) return Unexpected(d.Invalid(id.error()));
  out = *id;
  return {};
}

void Codec<Bytes>::Encode(Writer& w, const Bytes& v) {
  if (v.is_null()) {
    w.Null();
    return;
  }
  w.String(base::Base64Encode(v));
}

// Null is a value of its own here, distinct from the empty string: it sets the null state, which
// Encode writes as null again. A failed Base64 decode leaves out unchanged.
Result<void> Codec<Bytes>::Decode(const Value& v, Bytes& out, Decoder& d) {
  if (v.type == Value::Type::kNull) {
    out.set_null();
    return {};
  }
  if (v.type != Value::Type::kString) return Unexpected(d.Mismatch(v, TypeName()));
  auto raw = base::Base64Decode(v.text);
  if (!raw) return Unexpected(d.Invalid(raw.error()));
  out = std::move(*raw);
  return {};
}

bool Codec<nlohmann::json>::IsEmpty(const nlohmann::json& v) { return v.is_null(); }

void Codec<nlohmann::json>::Encode(Writer& w, const nlohmann::json& v) { EncodeAny(w, v); }

Result<void> Codec<nlohmann::json>::Decode(const Value& v, nlohmann::json& out, Decoder&) {
  out = ToAny(v);
  return {};
}

namespace {

// Writes a parsed value back in document order; numbers keep their literal.
void EncodeValue(Writer& w, const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      w.Null();
      return;
    case Value::Type::kBool:
      w.Bool(v.boolean);
      return;
    case Value::Type::kNumber:
      w.Raw(v.text);
      return;
    case Value::Type::kString:
      w.String(v.text);
      return;
    case Value::Type::kArray:
      w.BeginArray();
      for (const Value& e : v.items) EncodeValue(w, e);
      w.EndArray();
      return;
    case Value::Type::kObject:
      w.BeginObject();
      for (size_t i = 0; i < v.items.size(); ++i) {
        w.Key(v.keys[i]);
        EncodeValue(w, v.items[i]);
      }
      w.EndObject();
      return;
  }
}

// Walks a document that Parse has accepted, so it only has to find where
// values begin and end.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : s_(text) {
    // Skips the same leading mark that ParseWith drops, so both start at the same character.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  char peek() {
    space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  void take(char) { ++pos_; }
  // The raw bytes of the value that starts here.
  std::string_view value() {
    space();
    const size_t start = pos_;
    const char c = pos_ < s_.size() ? s_[pos_] : '\0';
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          skipString();
          // Strings are skipped whole, so brackets inside them do not disturb depth. One counter
          // serves both bracket kinds because the document is known to be well formed.
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
    } else {
      while (pos_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[pos_]) == std::string_view::npos) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  void skipString() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;  // the closing quote
  }
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void Codec<RawJson>::Encode(Writer& w, const RawJson& v) {
  if (v.text.empty()) {
    w.Null();
    return;
  }
  w.Raw(v.text);
}

// Writes the parsed tree out again, so whitespace between tokens is lost and strings are escaped
// in the Writer's way. Callers who need the original bytes have RawMember and RawElements.
Result<void> Codec<RawJson>::Decode(const Value& v, RawJson& out, Decoder&) {
  Writer w;
  EncodeValue(w, v);
  out.text = w.Take();
  return {};
}

// Parses for validity, member count and decoded names, then scans the text in step with the tree.
// The view points into object_doc, which has to outlive it. Names match without regard to ASCII
// case and the last match wins: for key "a", {"a":1,"A":2} gives 2. A missing member gives
// nullopt, not an error.
Result<std::optional<std::string_view>> RawMember(std::string_view object_doc, std::string_view key) {
  CORVID_ASSIGN_OR_RETURN(Value root, Parse(object_doc));
  if (root.type != Value::Type::kObject) return Unexpected(Errorf("%w: not an object", ErrInvalidJson));
  RawScanner sc(object_doc);
  sc.take(sc.peek());  // {
  std::optional<std::string_view> found;
  // Parse kept every member, duplicates included, in document order.
  for (size_t i = 0; i < root.keys.size(); ++i) {
    if (i > 0) sc.take(sc.peek());  // ,
    (void)sc.value();                // the key
    sc.take(sc.peek());              // :
    const std::string_view raw = sc.value();
    const std::string_view name = root.keys[i];
    const std::string_view* keys = &key;
    if (detail::FindField(keys, 1, name) == 0) found = raw;
  }
  return found;
}

// Like RawMember, the views point into array_doc. A null document counts as an empty array.
Result<std::vector<std::string_view>> RawElements(std::string_view array_doc) {
  CORVID_ASSIGN_OR_RETURN(Value root, Parse(array_doc));
  if (root.type == Value::Type::kNull) return std::vector<std::string_view>{};
  if (root.type != Value::Type::kArray) return Unexpected(Errorf("%w: not an array", ErrInvalidJson));
  RawScanner sc(array_doc);
  sc.take(sc.peek());  // [
  std::vector<std::string_view> out;
  for (size_t i = 0; i < root.items.size(); ++i) {
    if (i > 0) sc.take(sc.peek());  // ,
    out.push_back(sc.value());
  }
  return out;
}

namespace {

// A NUL in a key is shown as the two characters \0, so the path can itself be printed or stored as
// text.
std::string Child(const std::string& path, std::string_view key) {
  std::string shown;
  for (char c : key) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return path.empty() ? shown : path + "." + shown;
}

// Searches depth first in document order and stops at the first hit, with a key checked before its
// value. A path looks like items[2].name; *where is written only when the result is true.
bool FindNul(const Value& v, const std::string& path, std::string* where) {
  switch (v.type) {
    case Value::Type::kString:
      if (!base::HasNul(v.text)) return false;
      *where = path;
      return true;
    case Value::Type::kArray:
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (FindNul(v.items[i], path + "[" + std::to_string(i) + "]", where)) return true;
      }
      return false;
    case Value::Type::kObject:
      for (size_t i = 0; i < v.items.size(); ++i) {
        const std::string child = Child(path, v.keys[i]);
        if (base::HasNul(v.keys[i])) {
          *where = child;
          return true;
        }
        if (FindNul(v.items[i], child, where)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// An empty path is a hit as well: the document is itself a string with a NUL. Only nullopt means
// that none was found.
std::optional<std::string> NulPath(const Value& doc) {
  std::string where;
  if (!FindNul(doc, "", &where)) return std::nullopt;
  return where;
}

Result<void> RefuseNul(const Value& doc, std::string_view name) {
  auto where = NulPath(doc);
  if (!where) return {};
  std::string field(name);
  // With name "body" and path "a.b" the error names body.a.b. If both are empty, the message says
  // "text".
  if (!where->empty()) field = field.empty() ? *where : field + "." + *where;
  return Unexpected(Errorf("%s %w", field.empty() ? "text" : field, base::ErrNulByte));
}

// Matches names exactly, unlike RawMember, but also lets the last duplicate win. The pointer
// refers into v and is null when v is no object or lacks the name.
const Value* Member(const Value& v, std::string_view name) {
  if (v.type != Value::Type::kObject) return nullptr;
  const Value* found = nullptr;
  for (size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
    if (v.keys[i] == name) found = &v.items[i];
  }
  return found;
}

}  // namespace corvid::json
