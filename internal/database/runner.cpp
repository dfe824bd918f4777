/*
 * Starts external database programs from argument lists and turns the way they end into a Result.
 * The public runners resolve the program through Find first, so a missing tool fails before a
 * command line is logged or a process exists. The logging runners then go through Execute, whose
 * error needs no tool output because that output is already in the log. The capturing ones start
 * and wait themselves, and use CaptureFailure and Cut to put a piece of the captured text into the
 * error.
 */
#include "database/runner.h"

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "database/names.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::database::internal {
namespace {

// Output kept by the capturing runners; far above any listing.
constexpr size_t kCaptureLimit = 64u << 20;

// "$ program args\n"; an argument holding a control character is shown
// quoted, so a name cannot break the log line.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The quoting exists only in this text; the process itself receives args unchanged.
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& a : args) shown.push_back(LogText(a));
  return Sprintf("$ %s %s", program, base::Join(shown, " "));
}

// Starts from the current process environment, so a tool keeps PATH, locale and the like; extra
// goes behind the inherited entries.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = sys::Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs a prepared command to its end; the failure names the program and
// holds the context's error when that ended the run.
Result<void> Execute(const Context& ctx, const std::string& program, sys::Command cmd) {
  // cmd carries plain pointers and descriptors into the caller's writers and files. They have to
  // live until Wait has returned, which is why every caller keeps them as locals or parameters
  // around this call.
  auto proc = sys::Process::Start(ctx, std::move(cmd));
  if (!proc) return Unexpected(Errorf("%s fehlgeschlagen: %w", program, proc.error()));
  auto st = (*proc)->Wait();
  if (!st) return Unexpected(Errorf("%s fehlgeschlagen: %w", program, st.error()));
  if (!st->ok()) {
    // A program ended by the context also has a failing status, so the context is asked first;
    // otherwise a cancel would read as an exit status. A program that succeeded counts as success
    // even if the context ended meanwhile.
    if (auto e = ctx.Err()) return Unexpected(Errorf("%s fehlgeschlagen: %w", program, *e));
    return Unexpected(Errorf("%s fehlgeschlagen: %w", program, sys::ExitError(*st)));
  }
  return {};
}

// The process error of a capturing run: the start or wait failure, the
// context's error when it ended the run, else the exit status. nullopt when
// the program succeeded.
std::optional<Error> CaptureFailure(const Context& ctx, const Result<std::unique_ptr<sys::Process>>& proc,
                                    const Result<sys::ExitStatus>& st) {
  // Callers fill st with proc's error when the start failed, so st may be dereferenced only after
  // both checks.
  if (!proc) return proc.error();
  if (!st) return st.error();
  if (st->ok()) return std::nullopt;
  if (auto e = ctx.Err()) return *e;
  return sys::ExitError(*st);
}

// Trims before cutting, so leading blank lines do not use up the limit, and copies, so the result
// does not depend on the buffer behind text.
std::string Cut(std::string_view text, size_t limit) {
  return std::string(Utf8PrefixBytes(base::TrimSpace(text), limit));
}

}  // namespace

// Looks the program up anew on each call, on the configured path if there is one. The lookup's own
// error is replaced by the hint to install the tools.
Result<std::string> Runner::Find(const std::string& program) const {
  auto path = opts_.SearchPath.empty() ? sys::LookPath(program) : sys::LookPath(program, opts_.SearchPath);
  if (!path) return Unexpected(Errorf("%s nicht gefunden — bitte die Client-Tools der Datenbank installieren", program));
  return *path;
}

Result<void> Runner::Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& out_path, Writer& log) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  // With an empty out_path both output streams end in log, so they share this one locked wrapper.
  LockedWriter safe_log(&log);
  (void)safe_log.Write(CommandLine(program, args) + "\n");
  sys::Command cmd{.path = path, .args = args, .env = EnvWith(env), .stderr_writer = &safe_log};
  if (out_path.empty()) {
    cmd.stdout_writer = &safe_log;
    return Execute(ctx, program, std::move(cmd));
  }
  // Created only after the lookup, so a missing tool does not truncate an existing file.
  CORVID_ASSIGN_OR_RETURN(sys::File out, sys::File::Create(out_path, 0666));
  cmd.stdout_fd = out.fd();
  // A failed run returns here, and what the program had written by then stays in out_path.
  CORVID_TRY(Execute(ctx, program, std::move(cmd)));
  // An error on closing fails the run too, although the program itself succeeded.
  return out.Close();
}

Result<void> Runner::Append(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const sys::File& file, Writer& log) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  (void)log.Write(CommandLine(program, args) + "\n");
  // The file stays the caller's: it is neither closed nor repositioned here, so runs in a row
  // write one behind the other. Only standard error goes to log, hence no locked wrapper.
  return Execute(ctx, program,
                 sys::Command{.path = path, .args = args, .env = EnvWith(env), .stdout_fd = file.fd(),
                              .stderr_writer = &log});
}

Result<void> Runner::RunInto(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, Writer& out, Writer& log) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  (void)log.Write(CommandLine(program, args) + "\n");
  // Each writer receives one stream, so neither is wrapped; out and log should be two different
  // writers.
  return Execute(ctx, program,
                 sys::Command{.path = path, .args = args, .env = EnvWith(env), .stdout_writer = &out,
                              .stderr_writer = &log});
}

Result<void> Runner::RunStdin(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& in_path, Writer& log) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  // Opened before the command line is logged, so an unreadable input leaves no line about a run
  // that never began.
  CORVID_ASSIGN_OR_RETURN(sys::File in, sys::File::Open(in_path));
  LockedWriter safe_log(&log);
  (void)safe_log.Write(Sprintf("%s < %s\n", CommandLine(program, args), LogText(sys::BaseName(in_path))));
  return Execute(ctx, program,
                 sys::Command{.path = path, .args = args, .env = EnvWith(env), .stdout_writer = &safe_log,
                              .stdin_fd = in.fd(), .stderr_writer = &safe_log});
}

Result<void> Runner::MongoRun(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              const std::string& password, Writer& log) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  LockedWriter safe_log(&log);
  (void)safe_log.Write(CommandLine(program, args) + "\n");
  // Built in any case but attached only for a non-empty password; otherwise the tool would read a
  // lone line feed.
  StringReader in(password + "\n");
  return Execute(ctx, program,
                 sys::Command{.path = path, .args = args, .stdin_reader = password.empty() ? nullptr : &in,
                              .stdout_writer = &safe_log, .stderr_writer = &safe_log});
}

Result<std::string> Runner::MongoCapture(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& password) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  StringReader in(password + "\n");
  // Kept apart so that tool messages cannot mix into the returned listing; the error quotes err
  // alone.
  CappedBuffer out(kCaptureLimit), err(kCaptureLimit);
  auto proc = sys::Process::Start(ctx, sys::Command{.path = path, .args = args,
                                                    .stdin_reader = password.empty() ? nullptr : &in,
                                                    .stdout_writer = &out, .stderr_writer = &err});
  // A failed start takes the shape of a failed wait, so one check covers both.
  Result<sys::ExitStatus> st = proc ? (*proc)->Wait() : Unexpected(proc.error());
  if (auto e = CaptureFailure(ctx, proc, st)) {
    return Unexpected(Errorf("Verbindung fehlgeschlagen: %w — %s", *e, Cut(err.str(), 300)));
  }
  return out.Take();
}

Result<void> Runner::Probe(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  // One buffer for both streams, so the error can quote the message whichever stream it came on;
  // on success the text is dropped.
  CappedBuffer combined(kCaptureLimit);
  auto proc = sys::Process::Start(ctx, sys::Command{.path = path, .args = args, .env = EnvWith(env),
                                                    .stdout_writer = &combined, .stderr_writer = &combined});
  Result<sys::ExitStatus> st = proc ? (*proc)->Wait() : Unexpected(proc.error());
  if (auto e = CaptureFailure(ctx, proc, st)) {
    return Unexpected(Errorf("Verbindung fehlgeschlagen: %w — %s", *e, Cut(combined.str(), 300)));
  }
  return {};
}

Result<std::string> Runner::Query(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) const {
  CORVID_ASSIGN_OR_RETURN(std::string path, Find(program));
  CappedBuffer out(kCaptureLimit), err(kCaptureLimit);
  auto proc = sys::Process::Start(ctx, sys::Command{.path = path, .args = args, .env = EnvWith(env),
                                                    .stdout_writer = &out, .stderr_writer = &err});
  Result<sys::ExitStatus> st = proc ? (*proc)->Wait() : Unexpected(proc.error());
  // Quotes at most 200 of standard error; partial standard output of a failed query is discarded.
  if (auto e = CaptureFailure(ctx, proc, st)) {
    return Unexpected(Errorf("Auflisten fehlgeschlagen: %w — %s", *e, Cut(err.str(), 200)));
  }
  return out.Take();
}

}  // namespace corvid::database::internal
