#include "email/headers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/civil.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sys/files.h"

namespace corvid::email {
namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimWsp(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next line of the section without its line end; false at the end of
// the section (an empty line) or of the data.
bool NextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  size_t nl = rest.find('\n');
  line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return !line.empty();
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// --- encoded words ---

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c < ' ' || c > '~') && c != '\t') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> DecodeWordText(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    auto d = base::Base64Decode(text);
    if (!d) return std::nullopt;
    return *d;
  }
  if (encoding == 'Q' || encoding == 'q') return DecodeQ(text);
  return std::nullopt;
}

// The content in UTF-8, nullopt for a charset outside the three.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view content) {
  if (base::EqualFoldAscii(charset, "utf-8")) return std::string(content);
  if (base::EqualFoldAscii(charset, "iso-8859-1")) {
    std::string out;
    for (unsigned char c : content) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : Utf8Encode(c);
    return out;
  }
  if (base::EqualFoldAscii(charset, "us-ascii")) {
    std::string out;
    for (unsigned char c : content) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : Utf8Encode(0xfffd);
    return out;
  }
  return std::nullopt;
}

bool AllWhitespace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// --- dates ---

struct Cursor {
  std::string_view s;

  // Skips folding white space and comments (nested, with quoted pairs).
  bool skipCfws() {
    for (;;) {
      while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
      if (s.empty() || s.front() != '(') return true;
      int depth = 0;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '\\') {
          if (s.empty()) return false;
          s.remove_prefix(1);
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    }
  }
  std::string_view digits() {
    size_t n = 0;
    while (n < s.size() && IsDigit(s[n])) ++n;
    std::string_view d = s.substr(0, n);
    s.remove_prefix(n);
    return d;
  }
  std::string_view letters() {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    std::string_view d = s.substr(0, n);
    s.remove_prefix(n);
    return d;
  }
  bool take(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
};

int Number(std::string_view d) {
  int v = 0;
  for (char c : d) v = v * 10 + (c - '0');
  return v;
}

constexpr std::array<const char*, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offsets in minutes of the obsolete zone names (RFC 5322 4.3).
std::optional<int> NamedZone(std::string_view name) {
  struct Z {
    const char* name;
    int minutes;
  };
  static constexpr Z kZones[] = {{"UT", 0},         {"UTC", 0}, {"GMT", 0},        {"Z", 0},          {"EST", -5 * 60},
                                 {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
                                 {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const Z& z : kZones) {
    if (base::EqualFoldAscii(name, z.name)) return z.minutes;
  }
  return std::nullopt;
}

int DaysIn(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDaysIn[month - 1];
}

}  // namespace

Result<RawHeaders> ParseHeaderSection(std::string_view message) {
  RawHeaders out;
  bool have_from = false, have_subject = false, have_date = false;
  std::string* current = nullptr;  // the field being unfolded, when it counts
  std::string_view rest = message, line;
  bool first = true;
  while (NextLine(rest, line)) {
    if (IsWsp(line.front())) {
      if (first) return Unexpected(Error("Kopfzeilen beginnen mit einer Fortsetzungszeile"));
      if (current != nullptr) current->append(line);
      continue;
    }
    first = false;
    current = nullptr;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Unexpected(Errorf("keine Kopfzeile: %q", Utf8Prefix(line, 80)));
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);  // obsolete "Name :"
    if (!ValidFieldName(name)) return Unexpected(Errorf("ungültiger Kopfzeilenname %q", Utf8Prefix(name, 80)));
    std::string_view value = line.substr(colon + 1);
    auto take = [&](bool& seen, std::string& field) {
      if (seen) return;
      seen = true;
      field.assign(value);
      current = &field;
    };
    if (base::EqualFoldAscii(name, "From")) {
      take(have_from, out.From);
    } else if (base::EqualFoldAscii(name, "Subject")) {
      take(have_subject, out.Subject);
    } else if (base::EqualFoldAscii(name, "Date")) {
      take(have_date, out.Date);
    }
  }
  out.From = std::string(TrimWsp(out.From));
  out.Subject = std::string(TrimWsp(out.Subject));
  out.Date = std::string(TrimWsp(out.Date));
  return out;
}

Result<RawHeaders> ReadHeaderFile(const std::string& path, size_t limit) {
  CORVID_ASSIGN_OR_RETURN(sys::File f, sys::File::OpenRegular(path));
  std::string data;
  std::array<char, 16384> buf;
  size_t scanned = 0;
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, f.Read(buf.data(), buf.size()));
    if (n == 0) break;
    data.append(buf.data(), n);
    // The section ends at the first empty line ("\n\n" or "\n\r\n").
    size_t from = scanned > 2 ? scanned - 2 : 0;
    bool ended = data.size() > 0 && (data[0] == '\n' || data.starts_with("\r\n"));
    for (size_t i = from; !ended && i + 1 < data.size(); ++i) {
      if (data[i] != '\n') continue;
      if (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n')) ended = true;
    }
    scanned = data.size();
    if (ended) break;
    if (data.size() > limit) return Unexpected(Errorf("Kopfzeilen länger als %d Bytes", limit));
  }
  return ParseHeaderSection(data);
}

std::string DecodeHeader(std::string_view header) {
  if (header.empty()) return std::string();
  std::string out;
  std::string_view rest = header;
  bool between_words = false;
  for (;;) {
    size_t start = rest.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = rest.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = rest.substr(cur, q - cur);
    cur = q + 1;
    if (rest.size() < cur + 4) break;  // "Q??="
    char encoding = rest[cur];
    ++cur;
    if (rest[cur] != '?') break;
    ++cur;
    size_t end_mark = rest.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = rest.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    bool plausible = !charset.empty() && text.find_first_of(" \t\r\n") == std::string_view::npos;
    std::optional<std::string> content = plausible ? DecodeWordText(encoding, text) : std::nullopt;
    if (!content) {
      // Not an encoded word after all: keep "=?" as text and look further.
      between_words = false;
      out.append(rest.substr(0, start + 2));
      rest.remove_prefix(start + 2);
      continue;
    }
    if (start > 0 && (!between_words || !AllWhitespace(rest.substr(0, start)))) out.append(rest.substr(0, start));
    std::optional<std::string> utf8 = ToUtf8(charset, *content);
    if (!utf8) return std::string(header);
    out.append(*utf8);
    rest.remove_prefix(end);
    between_words = true;
  }
  out.append(rest);
  return out;
}

std::optional<std::string> MailDateRFC3339(std::string_view text) {
  Cursor c{text};
  if (!c.skipCfws()) return std::nullopt;
  // Optional day of week.
  if (!c.s.empty() && !IsDigit(c.s.front())) {
    std::string_view day = c.letters();
    bool known = false;
    for (const char* d : kDays) known = known || base::EqualFoldAscii(day, d);
    if (!known) return std::nullopt;
    if (!c.skipCfws() || !c.take(',')) return std::nullopt;
    if (!c.skipCfws()) return std::nullopt;
  }
  std::string_view day = c.digits();
  if (day.empty() || day.size() > 2) return std::nullopt;
  if (!c.skipCfws()) return std::nullopt;
  std::string_view month_name = c.letters();
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::EqualFoldAscii(month_name, kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  if (!c.skipCfws()) return std::nullopt;
  std::string_view year_digits = c.digits();
  if (year_digits.size() < 2 || year_digits.size() > 4) return std::nullopt;
  int year = Number(year_digits);
  if (year_digits.size() == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits.size() == 3) {
    year += 1900;
  }
  if (!c.skipCfws()) return std::nullopt;
  std::string_view hh = c.digits();
  if (hh.size() != 2 || !c.skipCfws() || !c.take(':') || !c.skipCfws()) return std::nullopt;
  std::string_view mm = c.digits();
  if (mm.size() != 2) return std::nullopt;
  int second = 0;
  {
    Cursor probe = c;
    if (probe.skipCfws() && probe.take(':')) {
      c = probe;
      if (!c.skipCfws()) return std::nullopt;
      std::string_view ss = c.digits();
      if (ss.size() != 2) return std::nullopt;
      second = Number(ss);
    }
  }
  if (!c.skipCfws()) return std::nullopt;
  int offset = 0;  // minutes east of UTC
  if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    bool neg = c.s.front() == '-';
    c.s.remove_prefix(1);
    std::string_view z = c.digits();
    if (z.size() != 4) return std::nullopt;
    int zh = Number(z.substr(0, 2)), zm = Number(z.substr(2));
    if (zm > 59) return std::nullopt;
    offset = (zh * 60 + zm) * (neg ? -1 : 1);
  } else {
    std::string_view name = c.letters();
    if (name.empty()) return std::nullopt;
    if (auto z = NamedZone(name)) {
      offset = *z;
    } else if (name.size() == 1) {
      offset = 0;  // military zones carry no reliable meaning: -0000
    } else {
      return std::nullopt;
    }
  }
  if (!c.skipCfws() || !c.s.empty()) return std::nullopt;

  const int d = Number(day), h = Number(hh), m = Number(mm);
  if (d < 1 || d > DaysIn(year, month) || h > 23 || m > 59 || second > 59) return std::nullopt;
  std::string zone;
  if (offset == 0) {
    zone = "Z";
  } else {
    const int a = offset < 0 ? -offset : offset;
    zone = Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
  }
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, d, h, m, second, zone);
}

std::string ShownMailDate(std::string_view text) {
  if (auto d = MailDateRFC3339(text)) return *d;
  return std::string(text);
}

}  // namespace corvid::email
