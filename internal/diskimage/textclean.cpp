/*
 * Replaces unwanted characters in one pass over the text, then builds file names on that result.
 */
#include "diskimage/textclean.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvid::diskimage {

std::string ReplaceControls(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  Utf8Walk(
      s,
      [&](unsigned char c) {
        if (c < 0x20 || c == 0x7F) {
          out += with;
        } else {
          out += static_cast<char>(c);
        }
      },
      [&](unsigned char) { out += with; },
      [&](uint32_t cp, std::string_view bytes) {
        // C1 controls are valid two-byte UTF-8, so they arrive here and not as invalid bytes.
        if (cp >= 0x80 && cp < 0xA0) {
          out += with;
        } else {
          out.append(bytes);
        }
      });
  return out;
}

std::string SafeFileComponent(std::string_view name) {
  std::string out = ReplaceControls(name, "_");
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  // "" gives "_" and ".." gives "__", while "..a" stays.
  if (out.find_first_not_of('.') == std::string::npos) out.assign(std::max<size_t>(out.size(), 1), '_');
  return out;
}

}  // namespace corvid::diskimage
