// Text encodings of bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvid::base {

// Standard alphabet with padding (sealed values in JSON).
std::string Base64Encode(std::string_view data);
// Strict: padding required; CR and LF are skipped as Go's decoder does.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet, no padding.
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case
Result<std::string> HexDecode(std::string_view text);

}  // namespace corvid::base
