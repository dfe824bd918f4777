// The records that fake-cmd and its test helper share: the rules a test
// writes to "<FAKECMD_DIR>/<tool>.json" (a JSON array of FakeCmdRule) and
// the calls that fake-cmd appends to "<FAKECMD_DIR>/calls.jsonl" (one
// FakeCmdCall per line). See fake_cmd.cpp for how a rule is played.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace corvid::testkit {

// A file that a rule writes before its output. Path may hold placeholders:
// "{arg:N}" is the N-th argument (0 = first after the tool name) and
// "{opt:PREFIX}" the rest of the first argument that starts with PREFIX
// (so "{opt:--out=}/db/c.bson.gz" lands inside mongodump's output folder).
// The content is Text, then the content of the file From (placeholders as
// in Path; so "{arg:0}" keeps a copy of the file a tool was handed), then
// Bytes bytes of Noise(Bytes, Seed).
struct FakeCmdFile {
  std::string Path{};
  std::string Text{};
  std::string From{};
  int64_t Bytes = 0;
  uint64_t Seed = 0;

  static constexpr auto JsonFields() {
    using S = FakeCmdFile;
    return std::tuple(json::Field("path", &S::Path), json::OmitEmpty("text", &S::Text),
                      json::OmitEmpty("from", &S::From),
                      json::OmitEmpty("bytes", &S::Bytes), json::OmitEmpty("seed", &S::Seed));
  }
};

// One scripted answer. A rule applies when every match field that is set
// holds; the first rule that applies is played, in this order: read standard
// input (ReadStdin), record the call, sleep, write Files, write the standard
// output (Stdout, then the bytes of StdoutFile, then StdoutBytes bytes of
// Noise(StdoutBytes, Seed); only the first FailAfterBytes bytes of all that
// when set), write Stderr, hang (until a signal), exit with Exit (with
// FailAfterBytes set an Exit of 0 becomes 1).
struct FakeCmdRule {
  // Match: the arguments equal Args exactly / begin with ArgsPrefix /
  // hold each of ArgsContain somewhere.
  std::optional<std::vector<std::string>> Args{};
  std::vector<std::string> ArgsPrefix{};
  std::vector<std::string> ArgsContain{};

  bool ReadStdin = false;
  int64_t SleepMs = 0;
  std::vector<FakeCmdFile> Files{};
  std::string Stdout{};
  std::string StdoutFile{};
  int64_t StdoutBytes = 0;
  uint64_t Seed = 0;
  std::optional<int64_t> FailAfterBytes{};
  std::string Stderr{};
  bool Hang = false;
  bool IgnoreTerm = false;  // SIGTERM ignored from the start (only SIGKILL ends a hang)
  int64_t Exit = 0;

  static constexpr auto JsonFields() {
    using S = FakeCmdRule;
    return std::tuple(json::OmitEmpty("args", &S::Args), json::OmitEmpty("argsPrefix", &S::ArgsPrefix),
                      json::OmitEmpty("argsContain", &S::ArgsContain), json::OmitEmpty("readStdin", &S::ReadStdin),
                      json::OmitEmpty("sleepMs", &S::SleepMs), json::OmitEmpty("files", &S::Files),
                      json::OmitEmpty("stdout", &S::Stdout), json::OmitEmpty("stdoutFile", &S::StdoutFile),
                      json::OmitEmpty("stdoutBytes", &S::StdoutBytes), json::OmitEmpty("seed", &S::Seed),
                      json::OmitEmpty("failAfterBytes", &S::FailAfterBytes), json::OmitEmpty("stderr", &S::Stderr),
                      json::OmitEmpty("hang", &S::Hang), json::OmitEmpty("ignoreTerm", &S::IgnoreTerm),
                      json::OmitEmpty("exit", &S::Exit));
  }
};

// One run of a faked tool as recorded. Stdin is what the tool read (only when
// its rule said ReadStdin; invalid UTF-8 shows as U+FFFD). StdinTarget and
// StdoutTarget tell what the tool was given as its standard input and output,
// as /proc/self/fd shows it: a file's path, "pipe:[N]", "/dev/null". Rule is
// the index of the rule played, -1 when none applied (the tool then failed
// with 99).
struct FakeCmdCall {
  std::string Tool{};
  std::vector<std::string> Args{};
  std::vector<std::string> Env{};
  bool StdinRead = false;
  std::string Stdin{};
  std::string StdinTarget{};
  std::string StdoutTarget{};
  int64_t Rule = -1;

  // The value of the last NAME=... entry of Env.
  std::optional<std::string> EnvValue(std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& e : Env) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        value = e.substr(name.size() + 1);
      }
    }
    return value;
  }

  static constexpr auto JsonFields() {
    using S = FakeCmdCall;
    return std::tuple(json::Field("tool", &S::Tool), json::Field("args", &S::Args), json::Field("env", &S::Env),
                      json::Field("stdinRead", &S::StdinRead), json::Field("stdin", &S::Stdin),
                      json::Field("stdinTarget", &S::StdinTarget), json::Field("stdoutTarget", &S::StdoutTarget),
                      json::Field("rule", &S::Rule));
  }
};

}  // namespace corvid::testkit
