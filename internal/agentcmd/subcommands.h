// corvid-agent as a small console for the machine's operator: "login"
// enrols the device with the management server and stores the settings,
// "logout" clears them, "status" shows them, "version" prints the version.
// They work on the service's home folder and end after one action; a
// running service takes the new settings at its next start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "sys/terminal.h"

namespace corvid::agentcmd {

// The management server the agent enrols with unless told otherwise.
std::string_view DefaultTrellisURL();

struct Invocation {
  std::vector<std::string> args;  // after the program name
  Writer& out;
  Writer& err;
  std::string version;
  std::string install_root{};  // where the install files live ("" for "/")
  // Asks for the password with this prompt: from the terminal without
  // echo, else the first word of the next input line. Unset: standard input.
  std::function<std::string(const std::string& prompt)> ask_password{};
  // Called with the index into args of each argument that held a password,
  // so the caller can wipe it from the process's own argument memory.
  std::function<void(size_t index)> wipe_arg{};
};

// The exit status of the subcommand that args names; nullopt when args name
// none (the service starts then).
std::optional<int> RunSubcommand(Invocation& inv);

// Reads a password from standard input as the prompt describes; the prompt
// goes to standard error.
using sys::PromptPassword;

// Overwrites an argument's bytes in place: the whole argument, or after the
// "=" of a "-flag=value" form.
void WipeArgument(char* arg);

}  // namespace corvid::agentcmd
