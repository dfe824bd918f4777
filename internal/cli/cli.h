// corvid-cli: the operator's console over the agent's state. One command
// per process, named by the first argument; each command family lives in
// its own file and hands its entries to the one command table.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/service.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "base/uuid.h"
#include "cli/console.h"
#include "config/paths.h"
#include "config/store.h"
#include "diskimage/platform.h"
#include "engine/engine.h"
#include "history/history.h"
#include "scheduler/scheduler.h"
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
  // Asks the operator for a secret with this prompt (unset: from standard
  // input, without echo on a terminal; see sys::PromptPassword).
  std::function<std::string(const std::string& prompt)> ask_password{};
  // Makes the writes of out and err end with the command's signal context
  // once it exists, so that a reader that stops reading cannot keep Ctrl-C
  // from ending the command, and tells out_failed of the first failed
  // write to out as it happens (unset: writers that never wait and whose
  // failures are the commands' own).
  std::function<void(const Context& signals, WriteFailureFunc out_failed)> end_writes_with{};
  // The first write to out that failed, where out keeps it (unset: none).
  // It decides how the command ends (see Main).
  std::function<std::optional<Error>()> out_failure{};
  // The standard descriptors that were closed when the program started
  // (see FillClosedStandardStreams).
  ClosedAtStart closed_at_start{};
};

// What a command works with, for the length of one command.
struct Env {
  // Cancelled by SIGINT, SIGTERM or SIGHUP (see SignalContext), and when
  // the reader of standard output has gone.
  const Context& ctx;
  Console& con;
  config::Paths paths;
  config::Store& cfg;
  std::shared_ptr<const secrets::Store> sec;
  history::Store& hist;
  engine::Engine& eng;
  api::Service& svc;
  std::function<Time()> now{};  // the clock of `run` (unset: the system's)
  // The waits of the queue commands (unset: ctx.Sleep), so tests need not
  // sit through them.
  std::function<Result<void>(const Context&, Clock::duration)> sleep{};
  // The scheduler's timers in `run` (unset: the system's timer thread).
  std::shared_ptr<scheduler::Timers> timers{};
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
  // A wrong word count writes `usage` as a line to standard error and ends
  // with "invalid arguments" instead of returning it as the error.
  bool usage_on_err = false;
};

// The families, composed into one table by Commands().
std::vector<Command> VaultItemCommands();
std::vector<Command> JobCommands();
std::vector<Command> DiagnosticCommands();
std::vector<Command> Commands();

// The general usage text: the everyday commands, one line each.
std::string_view UsageText();
// Writes the general usage text to standard error and returns
// ErrInvalidArguments.
Result<void> usage(Console& con);

// Runs the command that words[0] names in table (exact, case-sensitive
// match) with the words after it, once their count fits the command's rule;
// no word or an unknown one gives usage(). Subcommand tables go through
// here too.
Result<void> Dispatch(const std::vector<Command>& table, Env& env, const Words& words);

// Parses a command's flags from its words in the manner of Go's flag
// package with ExitOnError: a rejected flag writes the parser's message and
// the flag listing to standard error and gives ErrFlagUsage; -h or -help
// writes the listing and gives ErrFlagHelp. Every word must be a flag (or a
// flag's value): a stray word, and whatever follows it, is a usage error
// rather than being ignored.
Result<void> ParseFlags(Console& con, base::FlagSet& fs, const Words& words);

// The word as an id (canonical UUID text); a word that is none ends the
// command naming it and what it should have been: what "Docs" gives
// `item id "Docs": invalid UUID length: 4`, the parser's error kept.
Result<Uuid> parseID(std::string_view what, std::string_view word);

// A decimal integer read as a formatted scan does: leading blanks skipped,
// an optional sign and the leading digits taken, anything after them
// ignored. Errors: "unexpected EOF" (no text), "expected integer", or the
// range error for a number beyond 64 bits.
Result<int64_t> scanInt(std::string_view s);

// The status Main gives when the reader of standard output went away: the
// process is to end as by SIGPIPE, as a shell shows it.
inline constexpr int kStatusReaderGone = 128 + SIGPIPE;

// The whole tool for one command line (the words after the program name):
// opens the shared state, runs the command and returns the process's exit
// status: 0, 1 after "error: <text>" on standard error, 2 after a rejected
// flag, 0 after a help request. A standard output that takes nothing more
// follows one rule in every command, whatever the command made of it:
// - its reader gone: the command ends at once, and the process with
//   kStatusReaderGone, saying nothing more (the jobs that end with it
//   included);
// - any other failure (no room, a closed descriptor, an I/O error): the one
//   line "error: standard output: <cause>" at once, and the command goes
//   on to its own end, which is status 1; a later failure of its own adds
//   its own line;
// - Ctrl-C cutting a write short: the cancellation's line, status 1.
// Backups the command queued and did not run end as cancelled before the
// process does. A signal gives up the notifications still being sent; one
// given up makes the end the cancellation's (its line, status 1) also after
// a command that succeeded.
int Main(const Words& args, Console& con);

}  // namespace corvid::cli
