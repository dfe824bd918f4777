// Reading a secret from the operator's console.
#pragma once

#include <string>

namespace corvid::sys {

// Writes prompt to standard error and reads a password from standard input:
// a whole line, without echo, when standard input is a terminal; otherwise
// the first word of the next input line (a piped password). End of input
// gives "".
std::string PromptPassword(const std::string& prompt);

}  // namespace corvid::sys
