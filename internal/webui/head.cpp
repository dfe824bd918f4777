/*
 * Reads a request head line by line and answers waiting, complete or refused. CheckHead finds each
 * line's end, gives the first line to checkRequestLine and takes the rest as header lines until
 * the blank one. Nothing is kept between calls: each starts over at the first byte, and the first
 * rule found broken decides.
 */
#include "webui/head.h"

#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace corvid::webui {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A', 0x41, becomes 0x61. Bytes from 0x80
  // up never match.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // So a header line such as ":v" or a request line that begins with a blank is refused.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Visible characters, blanks and bytes of other encodings; no control
// character but the tab.
bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    // As a signed char, 0xc3 would be negative and refused here.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) { return base::Trim(s, " \t"); }

HeadCheck refused(int status, std::string reason) {
  HeadCheck h;
  h.state = HeadCheck::State::kRefused;
  h.status = status;
  h.reason = std::move(reason);
  return h;
}

std::string tooLarge(const HeadLimits& l) {
  return Sprintf("Anfragekopf zu groß (höchstens %d Zeilen und %d KiB)", l.max_lines, l.max_bytes >> 10);
}

// METHOD SP target SP HTTP/1.x
std::optional<HeadCheck> checkRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // "GET /" has one blank and "GET  / HTTP/1.1" three; exactly two are required.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refused(400, "ungültige Anfragezeile");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return refused(400, "ungültige Anfragezeile");
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return refused(400, "ungültige Anfragezeile");
  }
  if (version == "HTTP/1.1" || version == "HTTP/1.0") return std::nullopt;
  // The size test keeps version[6] in range. "HTTP/2.0" gets 505, the shorter "HTTP/2" 400.
  if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
    return refused(505, "nur HTTP/1.0 und HTTP/1.1");
  }
  return refused(400, "ungültige Anfragezeile");
}

}  // namespace

HeadCheck CheckHead(std::string_view bytes, const HeadLimits& limits) {
  size_t pos = 0;
  size_t header_lines = 0;
  bool request_line = false;
  bool host = false;
  std::optional<size_t> length;
  for (;;) {
    const size_t lf = bytes.find('\n', pos);
    const size_t cr = bytes.find('\r', pos);
    // A CR that ends no line: refused as soon as the byte after it is here.
    if (cr != std::string_view::npos && cr + 1 < bytes.size() && bytes[cr + 1] != '\n' &&
        (lf == std::string_view::npos || cr < lf)) {
      return refused(400, "CR ohne LF in der Anfrage");
    }
    // The last LF that fits is at max_bytes - 1; one further on counts as not arrived, and the
    // size test then refuses. A body behind a finished head never gets here, so its bytes do not
    // count.
    if (lf == std::string_view::npos || lf >= limits.max_bytes) {
      if (bytes.size() > limits.max_bytes) return refused(431, tooLarge(limits));
      return HeadCheck{};
    }
    // At the very first byte lf - 1 would wrap around, hence the test of lf == pos before it.
    if (lf == pos || bytes[lf - 1] != '\r') return refused(400, "Zeilenende ohne CR in der Anfrage");
    const std::string_view line = bytes.substr(pos, lf - 1 - pos);
    pos = lf + 1;

    if (!request_line) {
      if (auto bad = checkRequestLine(line)) return *bad;
      request_line = true;
      continue;
    }
    if (line.empty()) {
      HeadCheck h;
      h.state = HeadCheck::State::kComplete;
      h.head_size = pos;
      h.body_size = length.value_or(0);
      // Judged only at the blank line, so a rule broken by a later header line wins over 413.
      if (h.body_size > limits.max_body) {
        return refused(413, Sprintf("Anfrage zu groß (höchstens %d KiB)", limits.max_body >> 10));
      }
      return h;
    }
    if (++header_lines > limits.max_lines) return refused(431, tooLarge(limits));
    // A name directly followed by its colon: a blank before the colon or at
    // the start of the line (an old folded line) is read differently by
    // different parsers.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return refused(400, "ungültige Kopfzeile");
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) return refused(400, "ungültige Kopfzeile");
    if (base::EqualFoldAscii(name, "Transfer-Encoding")) {
      return refused(400, "Transfer-Encoding wird nicht angenommen");
    }
    if (base::EqualFoldAscii(name, "Host")) {
      if (host) return refused(400, "mehrfacher Host-Kopf abgewiesen");
      host = true;
    }
    if (base::EqualFoldAscii(name, "Content-Length")) {
      // The optional tells a declared 0 from none, so a second "Content-Length: 0" is refused too.
      if (length) return refused(400, "mehrfache Längenangabe abgewiesen");
      // At most 12 digits, leading zeros included, stay below 10^12, so stoull cannot throw.
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refused(400, "ungültige Längenangabe");
      }
      length = static_cast<size_t>(std::stoull(std::string(value)));
    }
  }
}

}  // namespace corvid::webui
