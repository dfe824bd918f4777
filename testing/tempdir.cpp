/*
 * Creates a uniquely named directory when a TempDir is constructed and deletes its tree on
 * destruction; an empty parent means the base comes from the environment.
 */
#include "testing/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace corvid::testkit {

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, "") {}

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  const char* env = std::getenv("TMPDIR");
  const std::string base = !parent.empty() ? parent : env != nullptr && *env != '\0' ? env : "/tmp";
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvid::testkit
