// The header section of a stored message (RFC 5322), for showing a
// message's sender, subject and date without reading its body: unfolding,
// RFC 2047 encoded words (UTF-8, ISO-8859-1 and US-ASCII) and message
// dates written as RFC 3339 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::email {

// The first From, Subject and Date fields of a header section, unfolded
// (line breaks before white space removed) and trimmed of surrounding
// white space, still encoded. A field that is missing stays empty.
struct RawHeaders {
  std::string From;
  std::string Subject;
  std::string Date;
};

// Parses the header section at the start of message (up to the first empty
// line, or all of it when there is none; CRLF or LF line ends). Refuses a
// section that begins with a continuation line or holds a line that is no
// field ("name:" with printable ASCII in the name).
Result<RawHeaders> ParseHeaderSection(std::string_view message);

// The header section of a message file: at most limit bytes are read; a
// section that does not end within them is refused. symlinks are not
// followed (O_NOFOLLOW), and only regular files are read.
Result<RawHeaders> ReadHeaderFile(const std::string& path, size_t limit = size_t{1} << 20);

// A header value with its RFC 2047 encoded words decoded (white space
// between two adjacent encoded words dropped, an encoded word that does not
// decode left as it is). A word in another charset than UTF-8, ISO-8859-1
// or US-ASCII leaves the whole text raw.
std::string DecodeHeader(std::string_view text);

// An RFC 5322 date ("Tue, 1 Oct 2024 10:00:00 +0200", with the obsolete
// forms: two-digit years, zone names, no seconds, comments) as RFC 3339
// text in its own offset ("2024-10-01T10:00:00+02:00", "Z" for +0000 and
// -0000); nullopt when it is no valid date.
std::optional<std::string> MailDateRFC3339(std::string_view text);

// The date as shown: MailDateRFC3339, or the text itself when it is not a
// date.
std::string ShownMailDate(std::string_view text);

}  // namespace corvid::email
