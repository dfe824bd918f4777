# cmake -DIN=page.html -DOUT=page_data.h -P embed_page.cmake
# Writes the file's bytes as a C++ array, so the page needs no escaping and
# stays byte for byte what the HTML file holds.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from page.html at build time; edit that file instead.\n"
  "#pragma once\n#include <cstddef>\n\n"
  "namespace corvid::webui::generated {\n"
  "inline constexpr std::size_t kPageSize = ${size};\n"
  "inline constexpr unsigned char kPage[] = {\n${bytes}\n};\n"
  "}  // namespace corvid::webui::generated\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
