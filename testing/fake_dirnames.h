// A file system that lists names no real one would: while a FakeDirNames
// lives, directory listings in this process report the entry named `real`
// (in any folder) under the name `shown` instead, such as an empty name or
// one holding "/", as a damaged or foreign file system might. The entry
// itself stays where it is, under its real name.
//
// Works through the linker: the test program must be linked with
// --wrap=readdir (see internal/pbs/CMakeLists.txt), which sends every
// readdir call of the program's own code through this fake.
#pragma once

#include <map>
#include <string>

namespace corvid::testkit {

class FakeDirNames {
 public:
  explicit FakeDirNames(std::map<std::string, std::string> shown_for_real);
  ~FakeDirNames();
  FakeDirNames(const FakeDirNames&) = delete;
  FakeDirNames& operator=(const FakeDirNames&) = delete;
};

}  // namespace corvid::testkit
