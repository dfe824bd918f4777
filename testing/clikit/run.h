// Runs corvid-cli over a throwaway home: in this process through cli::Main
// (the real start-up and dispatcher), or as the built program.
#pragma once

#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "cli/cli.h"
#include "sys/process.h"
#include "testing/env.h"
#include "testing/exits.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

class CliProgram {
 public:
  CliProgram() : env_("KESTREL_HOME", home_.path()) {}

  const TempDir& home() const { return home_; }

  // In this process; KESTREL_HOME names the home for the whole test.
  CliResult Main(const cli::Words& args, std::function<std::string(const std::string&)> ask = {}) {
    StringWriter out, err;
    cli::Console con{.out = out, .err = err, .terminal = false, .ask_password = std::move(ask)};
    CliResult r;
    r.status = cli::Main(args, con);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The built program, with stdin fed from `input` when given.
  CliResult Exec(const cli::Words& args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> env = sys::Environ();
    env.push_back("KESTREL_HOME=" + home_.path());
    StringReader in(input.value_or(""));
    auto ran = sys::RunCapture(Context::Background(), sys::Command{.path = Path(),
                                                                   .args = args,
                                                                   .env = env,
                                                                   .stdin_reader = input ? &in : nullptr});
    CliResult r;
    if (!ran) {
      r.err = ran.error().message();
      return r;
    }
    r.status = ran->status.signaled ? 128 + ran->status.signal : ran->status.code;
    r.out = ran->out;
    r.err = ran->err;
    return r;
  }

  // The built program running, for tests that signal it or feed its
  // outputs meanwhile: io gives its descriptors and writers (its path,
  // words and environment are filled in here).
  Result<std::unique_ptr<sys::Process>> Start(const cli::Words& args, sys::Command io = {}) {
    io.path = Path();
    io.args = args;
    io.env = sys::Environ();
    io.env->push_back("KESTREL_HOME=" + home_.path());
    return sys::Process::Start(Context::Background(), std::move(io));
  }

  // The built program with its standard output on out_fd, a file the
  // caller opened (as a shell's `>` or `>>` would); what it prints on
  // standard error comes back in err.
  CliResult ExecInto(const cli::Words& args, int out_fd) {
    StringWriter err;
    CliResult r;
    auto started = Start(args, sys::Command{.stdout_fd = out_fd, .stderr_writer = &err});
    if (!started) {
      r.err = started.error().message();
      return r;
    }
    auto status = (*started)->Wait();
    r.err = err.str();
    if (!status) {
      r.err += status.error().message();
      return r;
    }
    r.status = status->signaled ? 128 + status->signal : status->code;
    return r;
  }

  static std::string Path() { return std::string(CORVID_BINARY_DIR) + "/cmd/corvid-cli/corvid-cli"; }

 private:
  TempDir home_{"corvid-cli-home-"};
  ScopedEnv env_;
};

}  // namespace corvid::testkit
