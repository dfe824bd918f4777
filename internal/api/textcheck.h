// Texts of a request that become paths, program arguments, environment
// entries or C-string calls further on. Each operation refuses a NUL byte in
// any of them at its entry, naming the field by its JSON key, before the
// request is judged or handed on: what is checked must be what is used.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"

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

}  // namespace corvid::api
