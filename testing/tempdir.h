// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

#include "base/error.h"

namespace corvid::testkit {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) with mode 0700; aborts the test program
  // when that fails, since no test can go on without it.
  explicit TempDir(const std::string& prefix = "corvid-test-");
  // Under parent instead (for servers shared by tests that move TMPDIR).
  TempDir(const std::string& prefix, const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return Join(name); }

 private:
  std::string path_;
};

}  // namespace corvid::testkit
