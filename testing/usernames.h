// Error texts name a user as "uid 1001 (alice)" where the machine has a
// name for the uid and as "uid 1001" where it has none. Tests compare the
// text with the names left out, so that none depends on the machine's
// users.
#pragma once

#include <regex>
#include <string>

namespace corvid::testkit {

// text with every "uid N (name)" written as "uid N".
inline std::string WithoutUserNames(const std::string& text) {
  static const std::regex named(R"(uid ([0-9]+) \([^()]*\))");
  return std::regex_replace(text, named, "uid $1");
}

}  // namespace corvid::testkit
