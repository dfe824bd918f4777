// Runs one test of this program in a child process whose address space is
// capped, so that code which would allocate without bound fails there (an
// allocation beyond the cap throws std::bad_alloc and ends the child)
// instead of taking the machine's memory.
//
//   TEST(X, StaysWithinMemory) { testkit::ExpectPassesUnderMemoryLimit("X.Child", 192 << 20); }
//   TEST(X, Child) { if (!testkit::EnterMemoryLimit()) GTEST_SKIP(); ... }
//
// Under AddressSanitizer, which reserves terabytes of address space up
// front, the child runs without the cap: it still checks the results.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/self_spawn.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVID_TESTKIT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVID_TESTKIT_ASAN 1
#endif
#endif

namespace corvid::testkit {

inline constexpr const char* kMemoryLimitEnv = "CORVID_TEST_MEMORY_LIMIT";

// Bytes of address space this process uses now.
inline size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      size_t kib = 0;
      status >> kib;
      return kib << 10;
    }
    std::getline(status, key);
  }
  return 0;
}

// In the child: caps the address space at what it uses now plus the bytes
// the parent asked for. False when this is no such child (the test then
// skips itself).
inline bool EnterMemoryLimit() {
  const char* extra = ChildEnv(kMemoryLimitEnv);
  if (extra == nullptr) return false;
#ifndef CORVID_TESTKIT_ASAN
  const rlim_t cap = static_cast<rlim_t>(AddressSpaceInUse() + std::strtoull(extra, nullptr, 10));
  const rlimit lim{cap, cap};
  EXPECT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
#endif
  return true;
}

// Runs `test` in a child allowed `extra` bytes of address space beyond
// its size at the start of the test; expects it to pass.
inline void ExpectPassesUnderMemoryLimit(const std::string& test, size_t extra) {
  const pid_t pid = SpawnSelf(test, {std::string(kMemoryLimitEnv) + "=" + std::to_string(extra)});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << test << " ended by signal " << WTERMSIG(status) << " (beyond " << (extra >> 20)
                  << " MiB of memory?)";
    return;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << " failed in the child";
}

}  // namespace corvid::testkit
