// Test helper: runs the current test binary again as a child process that
// executes only one (otherwise skipped) test, for tests that need a second
// process (races between processes, SIGKILL at a random moment, a fresh
// environment read at start-up). Exec'ing right after fork keeps the child
// free of the parent's threads and locks.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace corvid::testkit {

inline std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Starts this binary running only `test` (gtest filter) with the extra
// NAME=value environment entries; its standard output goes to /dev/null.
// With a wrapper (a program's path and its arguments, such as unshare's),
// the wrapper is started with this binary's command line after its own.
// Returns the child's pid (or -1).
inline pid_t SpawnSelf(const std::string& test, const std::vector<std::string>& env,
                       std::vector<std::string> wrapper = {}) {
  std::string exe = SelfExe();
  std::string filter = "--gtest_filter=" + test;
  // Our environment, with the given entries replacing any of the same name,
  // and without GoogleTest's sharding: a child of one of several processes
  // that each run every Nth test would count its one test as the first and
  // run it only in the first of them, passing in the others with nothing
  // run.
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = name_of(entry);
    bool replaced = name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX" || name == "GTEST_SHARD_STATUS_FILE";
    for (const auto& x : env) replaced = replaced || name_of(x) == name;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv;
  for (std::string& w : wrapper) argv.push_back(w.data());
  argv.push_back(exe.data());
  argv.push_back(filter.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The value of a child-mode variable, or nullptr when unset or empty (then
// the child-mode test skips itself).
inline const char* ChildEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace corvid::testkit
