// corvid-cli: the operator's console over the agent's state. One command
// per process, named by the first argument; each command family lives in
// its own file and hands its entries to the one command table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "config/paths.h"
#include "config/store.h"
#include "diskimage/platform.h"
#include "engine/engine.h"
#include "history/history.h"
#include "secrets/secrets.h"
#include "usn/usn.h"

namespace corvid::cli {

// A flag the command's flag set rejected: its message and the flag listing
// are already on standard error; the process ends with status 2.
inline const Error ErrFlagUsage = Error("flag usage");
// A help request among a command's flags: the listing is written; status 0.
inline const Error ErrFlagHelp = Error("flag help");
// The general usage text was written; the command ends with this error.
inline const Error ErrInvalidArguments = Error("invalid arguments");

struct Console {
  Writer& out;
  Writer& err;
  bool terminal = false;  // standard output is a terminal: progress lines
};

// What a command works with, for the length of one command.
struct Env {
  const Context& ctx;  // cancelled by SIGINT or SIGTERM
  Console& con;
  config::Paths paths;
  config::Store& cfg;
  std::shared_ptr<const secrets::Store> sec;
  history::Store& hist;
  engine::Engine& eng;
  api::Service& svc;
  std::function<Time()> now{};  // the clock of `run` (unset: the system's)
  // Live volumes, disks and change journals of the diagnostic commands;
  // the platform's when null (image files and scripts in tests).
  diskimage::LiveVolumes* volumes = nullptr;
  usn::Journal* journal = nullptr;
};

using Words = std::vector<std::string>;

struct Command {
  std::string name;
  int min_words = 0;
  int max_words = -1;  // -1: no upper bound
  // Returned as the error when the word count is wrong; empty: the general
  // usage text and "invalid arguments".
  std::string usage{};
  std::function<Result<void>(Env&, const Words&)> run{};
};

// The families, composed into one table by Commands().
std::vector<Command> VaultItemCommands();
std::vector<Command> JobCommands();
std::vector<Command> DiagnosticCommands();
std::vector<Command> Commands();

}  // namespace corvid::cli
