// Modified UTF-7, the form in which IMAP carries mailbox names (RFC 3501,
// section 5.1.3): printable ASCII stands for itself ("&" as "&-"), every
// other run of characters is UTF-16 in base64 (with "," for "/") between
// "&" and "-".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::email {

// The wire form of a UTF-8 mailbox name. Bytes that are not valid UTF-8
// are taken as U+FFFD, so the result is always printable ASCII: no CR, LF
// or other control character can ride along in a name.
std::string EncodeMailboxName(std::string_view utf8);

// The UTF-8 text of a wire name. Refuses what no conforming encoder
// produces (a stray "&", bad base64, dangling bits, a lone surrogate, an
// encoded run of printable ASCII), so that decoding and encoding again give
// back the same wire name.
Result<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace corvid::email
