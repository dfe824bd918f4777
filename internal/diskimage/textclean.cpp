#include "diskimage/textclean.h"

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
        if (cp >= 0x80 && cp < 0xA0) {
          out += with;
        } else {
          out.append(bytes);
        }
      });
  return out;
}

}  // namespace corvid::diskimage
