// fake-restic: a stand-in for the restic program in tests of the restic
// driver, for what the real program cannot show on demand (chosen exit codes,
// death by a signal, huge standard error, timed status lines, overlong output
// lines, odd version texts, ignored SIGTERM).
//
// Behaviour comes from the environment:
//
//   FAKE_RESTIC_RECORD   file to which every run appends "=== run", then one
//                        "arg\t..." line per argument and one "env\t..." line
//                        per environment entry (backslash, tab and newline
//                        escaped as \\, \t, \n)
//   FAKE_RESTIC_VERSION  output of "fake-restic version" (default
//                        "restic 0.18.0 compiled with go1.24.4 on linux/amd64");
//                        FAKE_RESTIC_VERSION_EXIT its exit code (default 0);
//                        FAKE_RESTIC_VERSION_HANG=1 makes it wait forever
//   FAKE_RESTIC_SCRIPT_<COMMAND>  directives for runs of one command (the
//                        first argument not starting with "-", upper-cased:
//                        FAKE_RESTIC_SCRIPT_LS, FAKE_RESTIC_SCRIPT_DUMP, ...)
//   FAKE_RESTIC_SCRIPT   directives for every other run, one per line:
//     out TEXT           TEXT and a newline to standard output
//     outn TEXT          TEXT without newline to standard output
//     err TEXT           TEXT and a newline to standard error
//     outfile PATH       the file's bytes to standard output
//     outarg DIR         the bytes of DIR/NAME to standard output, NAME the
//                        arguments after the command that do not begin with
//                        "-", joined by "." with each "/" made "_" ("cat blob
//                        -- ID" reads DIR/blob.ID); a missing file ends with
//                        "Fatal: no NAME" on standard error and exit 1; when
//                        DIR/NAME.sleep exists, its number of ms pass first;
//                        when DIR/NAME.gate exists (a FIFO), the run first
//                        waits until the test writes a byte into it
//     errfile PATH       the file's bytes to standard error
//     outlong N          a line of N 'x' and a newline to standard output
//     repeat N MS TEXT   N lines of TEXT to standard output, MS ms apart
//     spray N OUT ||| ERR  N times a line OUT to standard output and a line
//                        ERR to standard error, without pause
//     sleep MS           pause
//     stdin PATH         copy standard input into PATH
//     touch PATH         create PATH (shows that the run got this far)
//     remove PATH        delete the file PATH
//     ignoreterm         ignore SIGTERM from here on
//     termmarker PATH    on SIGTERM create PATH and exit 130, as restic does
//     termlater          SIGTERM waits until "hang" (restic notes the signal
//                        and acts on it later, writing on meanwhile)
//     hang               wait until a signal ends the program
//     signal N           kill itself with signal N
//     exit N             end with exit code N (the default end is exit 0)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/rawio.h"

extern char** environ;

namespace {

using corvid::testkit::ReadAll;
using corvid::testkit::ReadFile;
using corvid::testkit::WriteAll;

char g_term_marker[4096];
int g_argc = 0;
char** g_argv = nullptr;

// The outarg name of this run (see above).
std::string ArgName() {
  std::string name;
  bool command = false;
  for (int i = 1; i < g_argc; ++i) {
    if (g_argv[i][0] == '-') continue;
    if (!command) {
      command = true;
      continue;
    }
    if (!name.empty()) name += '.';
    for (const char* c = g_argv[i]; *c != '\0'; ++c) name += *c == '/' ? '_' : *c;
  }
  return name;
}

void OnTerm(int) {
  int fd = ::open(g_term_marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  ::_exit(130);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ReadFileOrDie(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    std::fprintf(stderr, "fake-restic: cannot read %s\n", path.c_str());
    std::exit(97);
  }
  return *data;
}

void Record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_RESTIC_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::string rec = "=== run\n";
  for (int i = 1; i < argc; ++i) rec += "arg\t" + Escape(argv[i]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) rec += "env\t" + Escape(*e) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "fake-restic: cannot record to %s\n", path);
    std::exit(98);
  }
  WriteAll(fd, rec);
  ::close(fd);
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int RunScript(const std::string& script) {
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    std::string op = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "out") {
      WriteAll(1, rest + "\n");
    } else if (op == "outn") {
      WriteAll(1, rest);
    } else if (op == "err") {
      WriteAll(2, rest + "\n");
    } else if (op == "outfile") {
      WriteAll(1, ReadFileOrDie(rest));
    } else if (op == "outarg") {
      const std::string path = rest + "/" + ArgName();
      if (auto ms = ReadFile(path + ".sleep")) SleepMs(std::strtol(ms->c_str(), nullptr, 10));
      if (int gate = ::open((path + ".gate").c_str(), O_RDONLY | O_CLOEXEC); gate >= 0) {
        char c;
        while (::read(gate, &c, 1) < 0 && errno == EINTR) {
        }
        ::close(gate);
      }
      auto data = ReadFile(path);
      if (!data) {
        WriteAll(2, "Fatal: no " + ArgName() + "\n");
        return 1;
      }
      WriteAll(1, *data);
    } else if (op == "errfile") {
      WriteAll(2, ReadFileOrDie(rest));
    } else if (op == "outlong") {
      std::string chunk(1 << 20, 'x');
      unsigned long long n = std::strtoull(rest.c_str(), nullptr, 10);
      while (n > 0) {
        size_t k = n < chunk.size() ? static_cast<size_t>(n) : chunk.size();
        WriteAll(1, chunk.substr(0, k));
        n -= k;
      }
      WriteAll(1, "\n");
    } else if (op == "repeat") {
      std::istringstream r(rest);
      long n = 0, ms = 0;
      r >> n >> ms;
      std::string text;
      std::getline(r >> std::ws, text);
      for (long i = 0; i < n; ++i) {
        if (i > 0) SleepMs(ms);
        WriteAll(1, text + "\n");
      }
    } else if (op == "spray") {
      std::istringstream r(rest);
      long n = 0;
      r >> n;
      std::string both;
      std::getline(r >> std::ws, both);
      size_t sep = both.find(" ||| ");
      std::string out = both.substr(0, sep) + "\n";
      std::string err = sep == std::string::npos ? std::string() : both.substr(sep + 5) + "\n";
      for (long i = 0; i < n; ++i) {
        WriteAll(1, out);
        WriteAll(2, err);
      }
    } else if (op == "sleep") {
      SleepMs(std::strtol(rest.c_str(), nullptr, 10));
    } else if (op == "stdin") {
      std::ofstream(rest, std::ios::binary) << ReadAll(0);
    } else if (op == "touch") {
      std::ofstream(rest).put('\n');
    } else if (op == "remove") {
      ::unlink(rest.c_str());
    } else if (op == "ignoreterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (op == "termmarker") {
      std::snprintf(g_term_marker, sizeof g_term_marker, "%s", rest.c_str());
      struct sigaction sa {};
      sa.sa_handler = OnTerm;
      ::sigaction(SIGTERM, &sa, nullptr);
    } else if (op == "termlater") {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
    } else if (op == "hang") {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (;;) ::pause();
    } else if (op == "signal") {
      int sig = static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      SleepMs(1000);
      return 99;
    } else if (op == "exit") {
      return static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "fake-restic: unknown directive %s\n", op.c_str());
      return 96;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  Record(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    if (std::getenv("FAKE_RESTIC_VERSION_HANG") != nullptr) {
      for (;;) ::pause();
    }
    const char* v = std::getenv("FAKE_RESTIC_VERSION");
    std::string text = v != nullptr ? v : "restic 0.18.0 compiled with go1.24.4 on linux/amd64";
    WriteAll(1, text + "\n");
    const char* code = std::getenv("FAKE_RESTIC_VERSION_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::string name = "FAKE_RESTIC_SCRIPT_";
    for (const char* c = argv[i]; *c != '\0'; ++c) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    if (const char* script = std::getenv(name.c_str())) return RunScript(script);
    break;
  }
  const char* script = std::getenv("FAKE_RESTIC_SCRIPT");
  return RunScript(script != nullptr ? script : "");
}
