// Test helper around fake-cmd (fake_cmd.cpp): sets up the folder with the
// tool links, writes the rules of each tool and reads the recorded calls.
//
//   auto fake = FakeCmd::Create(tmp.Join("fake")).value();
//   ASSERT_TRUE(fake.SetRules("mongodump", {{.ReadStdin = true, .Exit = 0}}));
//   ScopedEnv dir("FAKECMD_DIR", fake.dir());
//   ... run the code under test with fake.bin_dir() first on its search path ...
//   auto calls = fake.Calls("mongodump");      // or fake.CallArgs("mongodump")
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/fakecmd/rules.h"

namespace corvid::testkit {

// The arguments of each call, in the same order.
inline std::vector<std::vector<std::string>> ArgsOf(const std::vector<FakeCmdCall>& calls) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) out.push_back(c.Args);
  return out;
}

class FakeCmd {
 public:
  // Uses (and creates) dir, with the links in dir + "/bin". program is the
  // fake-cmd executable (the build's own by default).
  static Result<FakeCmd> Create(std::string dir, std::string program = "");

  // Links bin/<tool> to fake-cmd (again without harm).
  Result<void> Install(std::string_view tool) const;
  // Installs the tool and replaces its rules.
  Result<void> SetRules(std::string_view tool, const std::vector<FakeCmdRule>& rules) const;
  // Takes the tool off the bin folder (its rules stay).
  Result<void> Uninstall(std::string_view tool) const;

  // The recorded calls, oldest first (of one tool, or all).
  std::vector<FakeCmdCall> Calls(std::string_view tool = {}) const;
  // Only their arguments.
  std::vector<std::vector<std::string>> CallArgs(std::string_view tool = {}) const { return ArgsOf(Calls(tool)); }
  Result<void> ClearCalls() const;

  // The folder that FAKECMD_DIR must name for the tools.
  const std::string& dir() const { return dir_; }
  std::string bin_dir() const { return dir_ + "/bin"; }
  std::string ToolPath(std::string_view tool) const { return bin_dir() + "/" + std::string(tool); }

 private:
  FakeCmd(std::string dir, std::string program) : dir_(std::move(dir)), program_(std::move(program)) {}
  std::string dir_;
  std::string program_;
};

// The bytes that a rule's StdoutBytes or a file's Bytes produce.
std::string FakeCmdBytes(uint64_t seed, size_t n);

}  // namespace corvid::testkit
