// fake-cmd: one program that stands in for the outside tools that cannot run
// on a test machine (MongoDB tools, Proxmox VE tools, LVM, ...). Tests make a
// folder of symbolic links named after the tools (mongodump, pvesh, lvcreate,
// ...) that point at this program, and put it first on the search path (or
// call the links by path). Called as "fake-cmd TOOL ARGS..." it acts as TOOL.
//
// Everything happens in the folder named by the environment variable
// FAKECMD_DIR (the program fails with 98 without it):
//
//   <tool>.json   the rules for one tool: a JSON array of rules (FakeCmdRule
//                 in rules.h). The first rule whose match fields hold is
//                 played; without a matching rule (or without the file) the
//                 tool writes "fake-cmd: no rule for TOOL" and exits 99.
//   calls.jsonl   one JSON line (FakeCmdCall in rules.h) is appended per call:
//                 tool, arguments, the whole environment, standard input when
//                 the rule reads it, what standard input and output were (a
//                 file, a pipe), and the index of the rule played. It is
//                 written before the sleep, output and hang, so a call that is
//                 killed is still on record.
//
// A rule can: match the arguments exactly, by prefix or by contained
// arguments; read standard input; sleep; write files (paths may take an
// argument's value; a file may copy one named by an argument, as a copy of
// what a restore tool was handed); write a text, a file's bytes and a
// deterministic noise stream (testing/noise.h) to standard output, optionally failing after N
// bytes; write a text to standard error; hang until a signal (optionally
// ignoring SIGTERM); exit with a given code. A broken rule file exits 97.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakecmd/rules.h"
#include "testing/noise.h"
#include "testing/rawio.h"

extern char** environ;

namespace {

using corvid::testkit::FakeCmdCall;
using corvid::testkit::FakeCmdFile;
using corvid::testkit::FakeCmdRule;
using corvid::testkit::NoiseStream;
using corvid::testkit::ReadAll;
using corvid::testkit::ReadFile;
using corvid::testkit::WriteAll;

[[noreturn]] void Die(int code, const std::string& msg) {
  std::string line = "fake-cmd: " + msg + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(code);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool Matches(const FakeCmdRule& r, const std::vector<std::string>& args) {
  if (r.Args && *r.Args != args) return false;
  if (r.ArgsPrefix.size() > args.size()) return false;
  for (size_t i = 0; i < r.ArgsPrefix.size(); ++i) {
    if (r.ArgsPrefix[i] != args[i]) return false;
  }
  for (const auto& want : r.ArgsContain) {
    bool found = false;
    for (const auto& a : args) found = found || a == want;
    if (!found) return false;
  }
  return true;
}

// Replaces "{arg:N}" and "{opt:PREFIX}" in a file path.
std::string Expand(const std::string& path, const std::vector<std::string>& args) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t open = path.find('{', pos);
    size_t close = open == std::string::npos ? std::string::npos : path.find('}', open);
    if (close == std::string::npos) {
      out += path.substr(pos);
      break;
    }
    out += path.substr(pos, open - pos);
    std::string key = path.substr(open + 1, close - open - 1);
    if (StartsWith(key, "arg:")) {
      size_t n = std::strtoul(key.c_str() + 4, nullptr, 10);
      if (n >= args.size()) Die(97, "no argument " + key.substr(4) + " for " + path);
      out += args[n];
    } else if (StartsWith(key, "opt:")) {
      std::string prefix = key.substr(4);
      bool found = false;
      for (const auto& a : args) {
        if (!found && StartsWith(a, prefix)) {
          out += a.substr(prefix.size());
          found = true;
        }
      }
      if (!found) Die(97, "no argument " + prefix + " for " + path);
    } else {
      out += "{" + key + "}";
    }
    pos = close + 1;
  }
  return out;
}

void MkdirParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void WriteNoise(int fd, uint64_t seed, uint64_t n) {
  NoiseStream noise(seed);
  std::vector<char> buf(1 << 16);
  while (n > 0) {
    size_t k = n < buf.size() ? static_cast<size_t>(n) : buf.size();
    noise.Fill(buf.data(), k);
    WriteAll(fd, std::string_view(buf.data(), k));
    n -= k;
  }
}

// Standard output with an optional limit after which nothing more is written.
class LimitedOut {
 public:
  explicit LimitedOut(std::optional<int64_t> limit) : limited_(limit.has_value()), left_(limit.value_or(0)) {}
  void Write(const std::string& s) {
    size_t n = s.size();
    if (limited_) n = std::min<uint64_t>(n, left_);
    WriteAll(1, std::string_view(s).substr(0, n));
    if (limited_) left_ -= n;
  }
  void Noise(uint64_t seed, uint64_t n) {
    if (limited_) n = std::min<uint64_t>(n, left_);
    WriteNoise(1, seed, n);
    if (limited_) left_ -= n;
  }

 private:
  bool limited_;
  uint64_t left_;
};

// What descriptor fd refers to ("" when it is closed).
std::string FdTarget(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void Record(const std::string& dir, const FakeCmdCall& call) {
  std::string line = corvid::EncodeJson(call) + "\n";
  std::string path = dir + "/calls.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Die(98, "cannot write " + path + ": " + std::strerror(errno));
  WriteAll(fd, line);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argv[0];
  if (size_t slash = tool.rfind('/'); slash != std::string::npos) tool = tool.substr(slash + 1);
  int first = 1;
  if (tool == "fake-cmd") {
    if (argc < 2) Die(98, "usage: fake-cmd TOOL [ARGS...]");
    tool = argv[1];
    first = 2;
  }
  std::vector<std::string> args(argv + first, argv + argc);
  const char* dir_env = std::getenv("FAKECMD_DIR");
  if (dir_env == nullptr || *dir_env == '\0') Die(98, "FAKECMD_DIR is not set");
  const std::string dir = dir_env;

  std::vector<FakeCmdRule> rules;
  if (auto text = ReadFile(dir + "/" + tool + ".json")) {
    if (auto r = corvid::DecodeJson(*text, rules); !r) Die(97, tool + ".json: " + r.error().message());
  }
  FakeCmdCall call;
  call.Tool = tool;
  call.Args = args;
  for (char** e = environ; *e != nullptr; ++e) call.Env.emplace_back(*e);
  call.StdinTarget = FdTarget(0);
  call.StdoutTarget = FdTarget(1);
  const FakeCmdRule* rule = nullptr;
  for (size_t i = 0; i < rules.size() && rule == nullptr; ++i) {
    if (Matches(rules[i], args)) {
      rule = &rules[i];
      call.Rule = static_cast<int64_t>(i);
    }
  }
  if (rule == nullptr) {
    Record(dir, call);
    Die(99, "no rule for " + tool);
  }
  if (rule->IgnoreTerm) ::signal(SIGTERM, SIG_IGN);
  if (rule->ReadStdin) {
    call.StdinRead = true;
    call.Stdin = ReadAll(0);
  }
  Record(dir, call);

  if (rule->SleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->SleepMs));
  for (const FakeCmdFile& f : rule->Files) {
    std::string path = Expand(f.Path, args);
    MkdirParents(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die(97, "cannot write " + path + ": " + std::strerror(errno));
    WriteAll(fd, f.Text);
    if (!f.From.empty()) {
      std::string from = Expand(f.From, args);
      auto data = ReadFile(from);
      if (!data) Die(97, "cannot read " + from);
      WriteAll(fd, *data);
    }
    if (f.Bytes > 0) WriteNoise(fd, f.Seed, static_cast<uint64_t>(f.Bytes));
    ::close(fd);
  }
  LimitedOut out(rule->FailAfterBytes);
  out.Write(rule->Stdout);
  if (!rule->StdoutFile.empty()) {
    auto data = ReadFile(rule->StdoutFile);
    if (!data) Die(97, "cannot read " + rule->StdoutFile);
    out.Write(*data);
  }
  if (rule->StdoutBytes > 0) out.Noise(rule->Seed, static_cast<uint64_t>(rule->StdoutBytes));
  WriteAll(2, rule->Stderr);
  if (rule->Hang) {
    for (;;) ::pause();
  }
  if (rule->FailAfterBytes && rule->Exit == 0) return 1;
  return static_cast<int>(rule->Exit);
}
