/*
 * Turns the terminal's echo off for one line read and then restores the saved settings; piped
 * input skips the terminal calls.
 */
#include "sys/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "base/strings.h"

namespace corvid::sys {

std::string PromptPassword(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    termios old{};
    const bool got = ::tcgetattr(STDIN_FILENO, &old) == 0;
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    if (got) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    if (!std::getline(std::cin, line)) line.clear();
    if (got) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter key was not echoed, so the cursor still stands on the prompt's line.
    std::cerr << "\n" << std::flush;
    return std::string(base::TrimSpace(line));
  }
  if (!std::getline(std::cin, line)) return {};
  const std::string_view trimmed = base::TrimSpace(line);
  // Without a blank, find_first_of gives npos and substr keeps everything; "ab cd" gives "ab".
  return std::string(trimmed.substr(0, trimmed.find_first_of(" \t")));
}

}  // namespace corvid::sys
