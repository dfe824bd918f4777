// Texts of a request that become paths, program arguments, environment
// entries or C-string calls further on. Each operation refuses a NUL byte in
// any of them at its entry, naming the field by its JSON key, before the
// request is judged or handed on: what is checked must be what is used.
// Paths and patterns that the configuration file keeps must be UTF-8 as
// well, for the same reason: the file is JSON, which keeps a byte that is
// no part of a character only as U+FFFD, so a Latin-1 folder name from an
// old share would be stored as another path, one that names nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace corvid::api {

struct Text {
  std::string_view field;
  std::string_view value;
};

inline Result<void> RefuseNul(std::initializer_list<Text> texts) {
  for (const Text& t : texts) CORVID_TRY(base::RefuseNul(t.field, t.value));
  return {};
}

// A list of texts: the element is named with its index ("paths[2]").
inline Result<void> RefuseNul(std::string_view field, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (base::HasNul(values[i])) return base::RefuseNul(Sprintf("%s[%d]", field, i), values[i]);
  }
  return {};
}

// A path or pattern for the configuration file that is not UTF-8: refused
// where it enters, before anything is stored or set up, naming the field,
// the text and its first byte that is no part of a character, each as the
// console shows such bytes.
inline const Error ErrNotUtf8 = Error("is not UTF-8");

inline Result<void> RequireUtf8(std::string_view field, std::string_view value) {
  const size_t at = Utf8FirstInvalid(value);
  if (at == value.size()) return {};
  return Unexpected(Errorf("%s %q %w (its byte %d, \\x%02x, is no part of a character), and the configuration file "
                           "keeps texts as UTF-8 only: give a parent folder whose name is UTF-8 instead (restic "
                           "stores the names below it as they are)",
                           field, value, ErrNotUtf8, at + 1, static_cast<unsigned>(static_cast<unsigned char>(value[at]))));
}

inline Result<void> RequireUtf8(std::initializer_list<Text> texts) {
  for (const Text& t : texts) CORVID_TRY(RequireUtf8(t.field, t.value));
  return {};
}

// A list of paths or patterns: the element is named with its index
// ("sources[1]").
inline Result<void> RequireUtf8(std::string_view field, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) CORVID_TRY(RequireUtf8(Sprintf("%s[%d]", field, i), values[i]));
  return {};
}

}  // namespace corvid::api
