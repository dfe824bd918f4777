// Text helpers with Go's semantics, which the stored formats and messages
// were written against (white space includes the Unicode spaces).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::base {

bool IsSpaceRune(uint32_t cp);
// White space (Unicode included) removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Every leading and trailing character that is in `chars` removed.
std::string_view Trim(std::string_view s, std::string_view chars);
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
// Splits at every occurrence of sep (an empty input gives one empty part).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The pieces between runs of white space (Unicode included); none for a
// blank input.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// s whole as an unsigned decimal number (digits only, no sign or space);
// false, and *v untouched, where it is none or above UINT64_MAX.
bool ParseUint(std::string_view s, uint64_t* v);
// True when s holds a character below U+0020 or DEL.
bool HasControl(std::string_view s);
// How EscapeControls writes a text; the default keeps it on one line.
struct EscapeStyle {
  // Line feeds and tabs kept as they are, for text that spans lines (a
  // tool's error output); every other control character is still escaped.
  bool keep_line_feeds_and_tabs = false;
  // Each byte that is no part of a valid UTF-8 sequence written as \xNN
  // too, so that the text is valid UTF-8 (for a terminal, where a lone
  // 0x9B is a control sequence of its own).
  bool escape_invalid_bytes = false;
};
// s with every control character written as a visible escape, so that text
// from users, tools or servers stays on its line and cannot steer a
// terminal: \n, \r and \t, \xNN for the other C0 bytes and DEL, \u0080 to
// \u009f for the C1 code points. Everything else is kept as it is, invalid
// UTF-8 included unless the style asks for its escape.
std::string EscapeControls(std::string_view s, EscapeStyle style = {});
void AppendEscapedControls(std::string& out, std::string_view s, EscapeStyle style = {});

// A text from outside that holds a NUL byte. Paths, program arguments,
// environment entries and C calls end a text at its first NUL, so they
// would act on less than what was checked (a target "/etc\0/../tmp" passes
// a guard as "/tmp" and is written to as "/etc").
inline const Error ErrNulByte = Error("contains a NUL byte");
bool HasNul(std::string_view s);
// Fails with "<field> contains a NUL byte" (ErrNulByte in its chain) when
// value holds one. The value itself is never shown: it may be a credential.
Result<void> RefuseNul(std::string_view field, std::string_view value);

}  // namespace corvid::base
