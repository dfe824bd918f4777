// Child processes: started from an argument list (never a shell), in their
// own process group, with every other descriptor closed. Cancelling the
// context sends SIGTERM to the whole group and SIGKILL after a grace period,
// so programs such as restic get the chance to remove their locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace corvid::sys {

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code (low 8 bits) when not signaled
  int signal = 0;  // terminating signal when signaled
  bool ok() const { return !signaled && code == 0; }
  // "exit status 3" or "signal: terminated"
  std::string String() const;
};

// Detail of the error that a failed exit gives (see ExitError).
struct ExitDetail : ErrorDetail {
  explicit ExitDetail(ExitStatus s) : status(s) {}
  ExitStatus status;
};
Error ExitError(const ExitStatus& s);

// A Reader over a descriptor that a child can take as its standard input
// itself: given as Command::stdin_reader, the child reads the descriptor
// directly (as with stdin_fd) and no feeding thread copies the data through
// this process. For a pipe from another child, say. The Reader keeps owning
// the descriptor.
class DirectInput : public Reader {
 public:
  virtual int InputFd() const = 0;
};

struct Command {
  std::string path{};             // program file; no search path lookup here (see LookPath)
  std::vector<std::string> args{};  // arguments after argv[0]
  std::string argv0{};            // argv[0]; the path when empty
  // The complete environment; nullopt inherits this process's. Where a name
  // occurs more than once, the last entry counts.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};              // working directory; empty inherits

  // Fed from a thread and closed at its end; null: /dev/null. When the reader
  // fails, the child's group gets SIGTERM (SIGKILL after kill_grace) and its
  // input stays open until it is gone, so it never takes the cut-off data
  // for the whole stream; Process::StdinError tells the reader's error. A
  // DirectInput is taken as the child's standard input as it is.
  Reader* stdin_reader = nullptr;
  bool stdout_pipe = false;         // caller reads Process::Stdout()
  Writer* stdout_writer = nullptr;  // else copied here by a thread; null (and no pipe): /dev/null
  // An open descriptor (a file, say) that the child gets as its standard
  // input or output itself, so its data never passes through this process.
  // The child shares its file position; the caller still owns and closes it.
  // Not together with stdin_reader, or with stdout_pipe / stdout_writer.
  int stdin_fd = -1;
  int stdout_fd = -1;
  Writer* stderr_writer = nullptr;  // copied here by a thread as it arrives; null (and no pipe): /dev/null
  bool stderr_pipe = false;         // caller reads Process::Stderr() (see PumpOutput)

  std::chrono::milliseconds kill_grace{5000};  // SIGTERM → SIGKILL
};

struct OutputHandlers;
class Process;
Result<void> PumpOutput(Process& p, const OutputHandlers& h);

class Process {
 public:
  // Fails with the context's error (unwrapped) when it is already done, or
  // with the exec failure ("fork/exec PATH: ...").
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, Command cmd);
  ~Process();  // kills the group and reaps when Wait was not called
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The read end of stdout; only with Command::stdout_pipe.
  Reader& Stdout();
  // The read end of stderr; only with Command::stderr_pipe.
  Reader& Stderr();
  // Closes our end of the stdout pipe early (the child then gets SIGPIPE).
  void CloseStdout();

  // Waits for the child and for the copying threads. Never fails for a
  // non-zero exit: that is in the status.
  Result<ExitStatus> Wait();

  // SIGTERM to the group now, SIGKILL after the grace period if still there.
  void Terminate();

  // After Wait: the error of Command::stdin_reader that stopped the child,
  // and how many bytes of it the child was given.
  std::optional<Error> StdinError() const;
  uint64_t StdinBytes() const;

 private:
  friend Result<void> PumpOutput(Process& p, const OutputHandlers& h);
  Process() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
};

// Everything a short-lived command wrote, and how it ended.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs to completion collecting stdout and stderr (each capped at limit
// bytes; the rest is read and dropped). A cancelled context gives its error.
Result<Output> RunCapture(const Context& ctx, Command cmd, size_t limit = 64u << 20);

inline const Error ErrLineTooLong = Error("line too long");

// Splits a byte stream into lines: at "\n", a "\r" before it dropped, a
// last line without "\n" included by Finish. A line longer than max_line is
// not delivered; everything after it is dropped and Finish reports
// ErrLineTooLong.
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view)>;
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}
  void Feed(std::string_view chunk, const LineFn& fn);
  Result<void> Finish(const LineFn& fn);

 private:
  size_t max_line_;
  std::string line_;
  bool too_long_ = false;
};

// Calls fn for each line of r (see LineSplitter). After an overlong line the
// rest of the input is still read and dropped, so a writer never blocks.
Result<void> ReadLines(Reader& r, size_t max_line, const std::function<void(std::string_view)>& fn);

// Reads a child's stdout and stderr (Command::stdout_pipe and stderr_pipe)
// on the calling thread until both pipes end: stdout line by line (as
// ReadLines), stderr in chunks as they arrive, in the order the data comes.
// So every handler runs on the caller's thread, one at a time. An overlong
// stdout line drains stdout and ends in ErrLineTooLong once both pipes end.
struct OutputHandlers {
  size_t max_line = size_t{1} << 20;
  std::function<void(std::string_view line)> stdout_line{};
  std::function<void(std::string_view data)> stderr_data{};
};
Result<void> PumpOutput(Process& p, const OutputHandlers& h);

// The end of this process, for one that ends with its children: the latest
// moment at which a child that still runs is killed, counted from the
// SIGTERM its context's end sent it (from `from` for one not told to end
// yet) plus its grace; nullopt when none of its children runs.
std::optional<Clock::time_point> ChildrenGraceEnd(Clock::time_point from);
// SIGKILL to the process group of every child not reaped yet, each reaped
// once it has ended, until reap_until: for a process that ends at once,
// leaving none of them behind, nor a zombie whose process id would still
// look taken (restic takes a lock of a process that seems to run for a
// live one).
void KillAllChildren(Clock::time_point reap_until);

// This process's environment as NAME=value entries.
std::vector<std::string> Environ();
// Last entry of each name wins; the entry keeps the place of the first one.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);
// Removes every entry of the given names.
std::vector<std::string> WithoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names);
std::optional<std::string> Getenv(const std::string& name);

// The first executable regular file `name` in the directories of path_list
// (colon separated); empty and relative entries are skipped. A name holding
// "/" is checked as it is.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
Result<std::string> LookPath(std::string_view name);  // with $PATH
// A command for a tool found on $PATH, argv[0] being its plain name.
Result<Command> ToolCommand(std::string_view program, std::vector<std::string> args);
// Path of the running program.
Result<std::string> Executable();

// The cores this process may run on (its affinity, as taskset leaves it),
// not all the machine has; at least 1.
int UsableCpus();

}  // namespace corvid::sys
