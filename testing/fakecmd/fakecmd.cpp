/*
 * Prepares the folder that fake-cmd works in and reads back its log; the two sides meet only in
 * files under dir_. SetRules links a tool and then writes its rule file, and Calls parses the log
 * afresh each time. The object itself holds just two paths.
 */
#include "testing/fakecmd/fakecmd.h"

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "sys/files.h"
#include "testing/noise.h"

namespace corvid::testkit {

Result<FakeCmd> FakeCmd::Create(std::string dir, std::string program) {
  if (program.empty()) program = FAKE_CMD_PATH;
  CORVID_TRY(sys::MkdirAll(dir + "/bin", 0755));
  return FakeCmd(std::move(dir), std::move(program));
}

Result<void> FakeCmd::Install(std::string_view tool) const {
  std::string link = ToolPath(tool);
  // symlink() fails when the name exists, so an old link goes first; ENOENT only means there was
  // none.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return Unexpected(SysError("unlink", link, errno));
  if (::symlink(program_.c_str(), link.c_str()) != 0) return Unexpected(SysError("symlink", link, errno));
  return {};
}

Result<void> FakeCmd::SetRules(std::string_view tool, const std::vector<FakeCmdRule>& rules) const {
  CORVID_TRY(Install(tool));
  return sys::WriteFile(dir_ + "/" + std::string(tool) + ".json", EncodeJson(rules), 0644);
}

Result<void> FakeCmd::Uninstall(std::string_view tool) const {
  std::string link = ToolPath(tool);
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return Unexpected(SysError("unlink", link, errno));
  return {};
}

std::vector<FakeCmdCall> FakeCmd::Calls(std::string_view tool) const {
  std::vector<FakeCmdCall> calls;
  // A log that cannot be read, such as before the first call, counts as no calls.
  std::string text = sys::ReadFile(dir_ + "/calls.jsonl").value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    FakeCmdCall call;
    // A line that does not decode is skipped without an error, so a damaged record shows up as a
    // missing call.
    if (DecodeJson(std::string_view(text).substr(pos, nl - pos), call) && (tool.empty() || call.Tool == tool)) {
      calls.push_back(std::move(call));
    }
    pos = nl + 1;
  }
  return calls;
}

Result<void> FakeCmd::ClearCalls() const {
  std::string path = dir_ + "/calls.jsonl";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(SysError("unlink", path, errno));
  return {};
}

std::string FakeCmdBytes(uint64_t seed, size_t n) { return Noise(n, seed); }

}  // namespace corvid::testkit
