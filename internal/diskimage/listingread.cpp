// Reading volume listings: a pull parser for the listing's fixed shape over
// the decompressed stream. It holds one entry at a time, so memory does not
// grow with the number of entries; values follow the rules of the system's
// JSON layer (unknown keys skipped, null and absent keys leave zero values,
// keys matched exactly or else without regard to ASCII case, invalid UTF-8
// becomes U+FFFD).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/utf8.h"
#include "diskimage/gzipstream.h"
#include "diskimage/listing.h"
#include "json/json.h"

namespace corvid::diskimage {
namespace {

constexpr size_t kInBuf = 64 << 10;

// Keys match exactly or else without regard to ASCII case, as the JSON
// layer matches them; want is lower case. (Called for every key of every
// entry: no allocation.)
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != want[i]) return false;
  }
  return true;
}

int HexVal(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decompressed document as a byte source with one byte of lookahead.
// Failures are sticky: the first one is kept in err_ and every later call
// returns false.
class JsonIn {
 public:
  explicit JsonIn(Reader& r) : r_(r), buf_(std::make_unique_for_overwrite<char[]>(kInBuf)) {}

  const std::optional<Error>& err() const { return err_; }

  bool Fail(std::string_view what) {
    if (!err_) err_ = Errorf("listing: %s at byte %d: %w", what, Offset(), ErrInvalidJson);
    return false;
  }
  bool FailBad(const Error& e) {
    if (!err_) err_ = e;
    return false;
  }

  // The next byte without consuming it; -1 at the end (or after a failure).
  int Peek() {
    if (pos_ < end_) return static_cast<unsigned char>(buf_[pos_]);
    return Refill() ? static_cast<unsigned char>(buf_[pos_]) : -1;
  }
  // Consumes the byte Peek or Ws returned.
  void Advance() {
    if (pos_ < end_) pos_++;
  }

  // Skips blanks; returns the next byte (-1 at the end).
  int Ws() {
    for (;;) {
      while (pos_ < end_) {
        char c = buf_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        pos_++;
      }
      if (!Refill()) return -1;
    }
  }

  bool Expect(char c) {
    if (Ws() != static_cast<unsigned char>(c)) return Fail(Sprintf("expected %q", std::string(1, c)));
    pos_++;
    return true;
  }

  // Inside an object or array whose opening bracket was consumed: sets
  // *more when a member or element follows, consuming the comma before it,
  // or consumes the closing bracket. first is true before the first one.
  bool More(char close, bool& first, bool* more) {
    const int c = Ws();
    const bool was_first = first;
    first = false;
    if (c == static_cast<unsigned char>(close)) {
      Advance();
      *more = false;
      return true;
    }
    *more = true;
    if (was_first) return true;
    Advance();
    if (c != ',') return Fail(Sprintf("expected ',' or '%c'", close));
    return true;
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (Peek() != static_cast<unsigned char>(c)) return Fail("invalid literal");
      pos_++;
    }
    return true;
  }

  // At a value: consumes null and says so.
  bool TakeNull(bool* was_null) {
    *was_null = Ws() == 'n';
    return !*was_null || Literal("null");
  }

  bool Bool(bool* v) {
    int c = Ws();
    if (c == 't') {
      *v = true;
      return Literal("true");
    }
    if (c == 'f') {
      *v = false;
      return Literal("false");
    }
    return Fail("expected a boolean");
  }

  // An integer that fits in 64 bits; fractions and exponents are refused as
  // the JSON layer refuses them for integer fields.
  bool Int(int64_t* v) {
    int c = Ws();
    bool neg = false;
    if (c == '-') {
      neg = true;
      pos_++;
      c = Peek();
    }
    if (c < '0' || c > '9') return Fail("expected a number");
    uint64_t mag = 0;
    bool overflow = false;
    const bool leading_zero = c == '0';
    int digits = 0;
    while (c >= '0' && c <= '9') {
      if (leading_zero && digits == 1) return Fail("invalid number");
      if (mag > (UINT64_MAX - 9) / 10) overflow = true;
      mag = mag * 10 + static_cast<uint64_t>(c - '0');
      digits++;
      pos_++;
      c = Peek();
    }
    if (c == '.' || c == 'e' || c == 'E') return Fail("expected an integer");
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    if (overflow || mag > limit) return Fail("integer out of range");
    *v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
  }

  // A string into out (nullptr: checked and dropped), at most max bytes
  // once decoded.
  bool String(std::string* out, size_t max) {
    if (Ws() != '"') return Fail("expected a string");
    pos_++;
    if (out != nullptr) out->clear();
    size_t len = 0;
    bool high = false;        // a byte above 0x7F was taken over as it was
    uint32_t surrogate = 0;   // a \u high surrogate waiting for its low half
    auto put = [&](uint32_t cp) {
      std::string enc = Utf8Encode(cp);
      len += enc.size();
      if (out != nullptr) out->append(enc);
    };
    for (;;) {
      int c = Peek();
      if (surrogate != 0 && c != '\\') {
        put(0xFFFD);
        surrogate = 0;
      }
      // Plain bytes up to the next quote, backslash or control character.
      size_t start = pos_;
      while (pos_ < end_) {
        unsigned char b = static_cast<unsigned char>(buf_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        high |= b >= 0x80;
        pos_++;
      }
      len += pos_ - start;
      if (out != nullptr) out->append(buf_.get() + start, pos_ - start);
      if (len > max) return FailBad(Errorf("%w: a text is longer than %d bytes", ErrBadListing, max));
      if (pos_ > start) continue;
      c = Peek();
      if (c < 0) return Fail("unterminated string");
      if (c == '"') {
        pos_++;
        break;
      }
      if (c < 0x20) return Fail("control character in string");
      pos_++;  // the backslash
      uint32_t cp;
      if (!Escape(&cp)) return false;
      const bool is_high = cp >= 0xD800 && cp <= 0xDBFF;
      const bool is_low = cp >= 0xDC00 && cp <= 0xDFFF;
      if (surrogate != 0) {
        if (is_low) {
          put(0x10000 + ((surrogate - 0xD800) << 10) + (cp - 0xDC00));
          surrogate = 0;
          continue;
        }
        put(0xFFFD);
        surrogate = 0;
      }
      if (is_high) {
        surrogate = cp;
      } else {
        put(is_low ? 0xFFFD : cp);
      }
      if (len > max) return FailBad(Errorf("%w: a text is longer than %d bytes", ErrBadListing, max));
    }
    if (high && out != nullptr && !Utf8Valid(*out)) *out = Utf8Sanitize(*out);
    return true;
  }

  // Skips one value of any kind, nested at most levels deep.
  bool Skip(size_t depth) {
    if (depth > json::kMaxDepth) return Fail("nesting too deep");
    int c = Ws();
    switch (c) {
      case '"':
        return String(nullptr, SIZE_MAX);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '{':
      case '[': {
        const bool object = c == '{';
        Advance();
        bool first = true;
        bool more = false;
        for (;;) {
          if (!More(object ? '}' : ']', first, &more)) return false;
          if (!more) return true;
          if (object && (!String(nullptr, SIZE_MAX) || !Expect(':'))) return false;
          if (!Skip(depth + 1)) return false;
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return SkipNumber();
        return Fail("unexpected character");
    }
  }

  int64_t Offset() const { return consumed_ + static_cast<int64_t>(pos_); }

 private:
  bool Refill() {
    if (err_ || eof_) return false;
    consumed_ += static_cast<int64_t>(end_);
    pos_ = end_ = 0;
    auto got = r_.Read(buf_.get(), kInBuf);
    if (!got) return FailBad(got.error());
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    end_ = *got;
    return true;
  }

  bool Hex4(uint32_t* v) {
    *v = 0;
    for (int i = 0; i < 4; i++) {
      int h = HexVal(Peek());
      if (h < 0) return Fail("invalid \\u escape");
      *v = *v << 4 | static_cast<uint32_t>(h);
      pos_++;
    }
    return true;
  }

  // After a backslash: the character or UTF-16 unit it stands for.
  bool Escape(uint32_t* cp) {
    int c = Peek();
    Advance();
    switch (c) {
      case '"': *cp = '"'; return true;
      case '\\': *cp = '\\'; return true;
      case '/': *cp = '/'; return true;
      case 'b': *cp = '\b'; return true;
      case 'f': *cp = '\f'; return true;
      case 'n': *cp = '\n'; return true;
      case 'r': *cp = '\r'; return true;
      case 't': *cp = '\t'; return true;
      case 'u': break;
      default: return Fail("invalid escape");
    }
    return Hex4(cp);
  }

  bool SkipNumber() {
    if (Peek() == '-') pos_++;
    int c = Peek();
    if (c < '0' || c > '9') return Fail("invalid number");
    if (c == '0') {
      pos_++;
    } else {
      while ((c = Peek()) >= '0' && c <= '9') pos_++;
    }
    if (Peek() == '.') {
      pos_++;
      if ((c = Peek()) < '0' || c > '9') return Fail("invalid number");
      while ((c = Peek()) >= '0' && c <= '9') pos_++;
    }
    c = Peek();
    if (c == 'e' || c == 'E') {
      pos_++;
      c = Peek();
      if (c == '+' || c == '-') pos_++;
      if ((c = Peek()) < '0' || c > '9') return Fail("invalid number");
      while ((c = Peek()) >= '0' && c <= '9') pos_++;
    }
    return true;
  }

  Reader& r_;
  std::unique_ptr<char[]> buf_;  // filled by reads only: left uninitialised
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t consumed_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

// Checks what a well-formed entry claims against itself: listings come from
// vaults, and extraction trusts the extents. Returns why it cannot be true.
std::optional<std::string> Validate(const ListingEntry& e) {
  auto bad = [](std::string_view what) { return std::optional<std::string>(what); };
  if (e.PartOffset < 0) return bad("negative volume offset");
  const int64_t size = std::max<int64_t>(e.Size, 0);
  int64_t total = static_cast<int64_t>(e.Resident.size());
  for (const Extent& x : e.Extents) {
    if (x.Len < 0) return bad("extent of negative length");
    if (x.Off < -1) return bad("extent at a negative offset");
    int64_t end;
    if (x.Off >= 0 && __builtin_add_overflow(x.Off, x.Len, &end)) return bad("extent beyond any image");
    total = AddSaturated(total, x.Len);
  }
  if (total > size) return bad(Sprintf("%d bytes of data for a file of %d bytes", total, e.Size));
  return std::nullopt;
}

// An entry that cannot be true keeps its name and size, so the others of its
// volume stay usable, but loses its data: it counts as unreadable, and
// extracting it fails with why.
void MarkInvalid(ListingEntry& e, std::string why) {
  e.Resident.clear();
  e.Extents.clear();
  e.PartOffset = 0;
  e.Unreadable = true;
  e.Invalid = std::move(why);
}

}  // namespace

struct ListingReader::Impl {
  explicit Impl(const ListingLimits& l) : limits(l) {}
  enum class State { kMembers, kFirstEntry, kNextEntry, kDone };
  ListingLimits limits;
  std::unique_ptr<GzipReader> gz;
  std::unique_ptr<JsonIn> in;
  std::string volume;
  std::string key;
  std::string text;
  State state = State::kMembers;
  bool streamed_entries = false;

  Error Err() const { return in->err() ? *in->err() : Error("listing: parse failed"); }

  bool ReadKey() { return in->String(&key, limits.MaxTextBytes) && in->Expect(':'); }

  // Members of the document up to the start of the entries array (state
  // kFirstEntry) or to its end (kDone).
  bool Members(bool first) {
    for (;;) {
      bool more = false;
      if (!in->More('}', first, &more)) return false;
      if (!more) {
        state = State::kDone;
        return true;
      }
      if (!ReadKey()) return false;
      bool null = false;
      if (KeyIs(key, "volume")) {
        if (!in->TakeNull(&null)) return false;
        if (!null && !in->String(&volume, limits.MaxTextBytes)) return false;
      } else if (KeyIs(key, "entries")) {
        if (!in->TakeNull(&null)) return false;
        if (null) continue;
        if (streamed_entries) return in->FailBad(Errorf("%w: \"entries\" given twice", ErrBadListing));
        if (!in->Expect('[')) return false;
        streamed_entries = true;
        state = State::kFirstEntry;
        return true;
      } else if (!in->Skip(1)) {
        return false;
      }
    }
  }

  bool Extents(std::vector<Extent>& out) {
    out.clear();
    if (!in->Expect('[')) return false;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!in->More(']', first, &more)) return false;
      if (!more) return true;
      if (out.size() == limits.MaxExtents) {
        return in->FailBad(Errorf("%w: more than %d extents in one entry", ErrBadListing, limits.MaxExtents));
      }
      Extent x;
      bool null = false;
      if (!in->TakeNull(&null)) return false;
      if (!null) {
        if (!in->Expect('{')) return false;
        bool first_key = true;
        for (;;) {
          bool more_keys = false;
          if (!in->More('}', first_key, &more_keys)) return false;
          if (!more_keys) break;
          if (!ReadKey()) return false;
          bool vnull = false;
          if (!in->TakeNull(&vnull)) return false;
          if (vnull) continue;
          if (KeyIs(key, "off")) {
            if (!in->Int(&x.Off)) return false;
          } else if (KeyIs(key, "len")) {
            if (!in->Int(&x.Len)) return false;
          } else if (!in->Skip(4)) {
            return false;
          }
        }
      }
      out.push_back(x);
    }
  }

  bool Entry(ListingEntry& e) {
    e.Path.clear();
    e.IsDir = false;
    e.Size = 0;
    e.Resident.clear();
    e.Extents.clear();
    e.Unreadable = false;
    e.Excluded = false;
    e.PartOffset = 0;
    e.Invalid.clear();
    bool null = false;
    if (!in->TakeNull(&null)) return false;
    if (null) return true;
    if (!in->Expect('{')) return false;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!in->More('}', first, &more)) return false;
      if (!more) return true;
      if (!ReadKey()) return false;
      if (!in->TakeNull(&null)) return false;
      if (null) continue;
      bool ok;
      if (KeyIs(key, "p")) {
        ok = in->String(&e.Path, limits.MaxTextBytes);
      } else if (KeyIs(key, "d")) {
        ok = in->Bool(&e.IsDir);
      } else if (KeyIs(key, "s")) {
        ok = in->Int(&e.Size);
      } else if (KeyIs(key, "r")) {
        ok = in->String(&text, limits.MaxTextBytes);
        if (ok) {
          auto raw = base::Base64Decode(text);
          if (raw) {
            e.Resident = std::move(*raw);
          } else if (e.Invalid.empty()) {
            e.Invalid = "resident data: " + raw.error().message();
          }
        }
      } else if (KeyIs(key, "e")) {
        ok = Extents(e.Extents);
      } else if (KeyIs(key, "u")) {
        ok = in->Bool(&e.Unreadable);
      } else if (KeyIs(key, "x")) {
        ok = in->Bool(&e.Excluded);
      } else if (KeyIs(key, "po")) {
        ok = in->Int(&e.PartOffset);
      } else {
        ok = in->Skip(3);
      }
      if (!ok) return false;
    }
  }
};

ListingReader::ListingReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListingReader::~ListingReader() = default;

Result<std::unique_ptr<ListingReader>> ListingReader::Open(Reader& r, const ListingLimits& limits) {
  auto impl = std::make_unique<Impl>(limits);
  CORVID_ASSIGN_OR_RETURN(impl->gz, GzipReader::Open(r, GzipReader::Options{.MaxBytes = limits.MaxDocumentBytes}));
  impl->in = std::make_unique<JsonIn>(*impl->gz);
  JsonIn& in = *impl->in;
  // A byte-order mark is tolerated, as the JSON layer does.
  if (in.Peek() == 0xEF && !(in.Literal("\xEF\xBB\xBF"))) return Unexpected(impl->Err());
  int c = in.Ws();
  bool ok;
  if (c == 'n') {
    ok = in.Literal("null");
    impl->state = Impl::State::kDone;
  } else if (c == '{') {
    in.Advance();
    ok = impl->Members(true);
  } else {
    ok = in.Fail(c < 0 ? "empty document" : "the document is not an object");
  }
  if (!ok) return Unexpected(impl->Err());
  if (impl->state == Impl::State::kDone) CORVID_TRY(impl->gz->FinishMember());
  return std::unique_ptr<ListingReader>(new ListingReader(std::move(impl)));
}

Result<bool> ListingReader::Next(ListingEntry& e) {
  Impl& s = *impl_;
  JsonIn& in = *s.in;
  while (s.state != Impl::State::kDone) {
    if (in.err()) return Unexpected(*in.err());
    if (s.state == Impl::State::kMembers) {
      if (!s.Members(false)) return Unexpected(s.Err());
      continue;
    }
    bool first = s.state == Impl::State::kFirstEntry;
    bool more = false;
    if (!in.More(']', first, &more)) return Unexpected(s.Err());
    if (!more) {
      s.state = Impl::State::kMembers;
      continue;
    }
    if (!s.Entry(e)) return Unexpected(s.Err());
    s.state = Impl::State::kNextEntry;
    if (!e.Invalid.empty()) {
      MarkInvalid(e, std::move(e.Invalid));
    } else if (auto why = Validate(e)) {
      MarkInvalid(e, std::move(*why));
    }
    return true;
  }
  if (in.err()) return Unexpected(*in.err());
  // Nothing after the document is decoded, but the gzip member it sits in
  // is read to its end so a damaged stream shows.
  CORVID_TRY(s.gz->FinishMember());
  return false;
}

const std::string& ListingReader::Volume() const { return impl_->volume; }

Result<Listing> ReadListing(Reader& r, const ListingLimits& limits) {
  CORVID_ASSIGN_OR_RETURN(auto lr, ListingReader::Open(r, limits));
  Listing l;
  ListingEntry e;
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(bool more, lr->Next(e));
    if (!more) break;
    if (l.Entries.size() == limits.MaxEntries) {
      return Unexpected(Errorf("%w: more than %d entries", ErrBadListing, limits.MaxEntries));
    }
    l.Entries.push_back(e);
  }
  l.Volume = lr->Volume();
  return l;
}

}  // namespace corvid::diskimage
