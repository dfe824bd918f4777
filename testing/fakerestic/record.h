// Reads what fake-restic records of each run (FAKE_RESTIC_RECORD): a line
// "=== run" per run, then one "arg\t..." line per argument and one
// "env\t..." line per environment entry, escaped as \\, \t and \n.
#pragma once

#include <string>
#include <vector>

#include "sys/files.h"

namespace corvid::testkit {

// One recorded run of fake-restic.
struct FakeResticRun {
  std::vector<std::string> args;
  std::vector<std::string> env;

  // Every value of NAME in the environment, in order.
  std::vector<std::string> EnvValues(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : env) {
      if (e.compare(0, name.size() + 1, name + "=") == 0) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }
};

inline std::string UnescapeFakeResticRecord(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The runs in the record file, oldest first; none when it does not exist.
inline std::vector<FakeResticRun> ReadFakeResticRecord(const std::string& path) {
  std::vector<FakeResticRun> runs;
  const std::string text = sys::ReadFile(path).value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line == "=== run") {
      runs.emplace_back();
    } else if (!runs.empty() && line.rfind("arg\t", 0) == 0) {
      runs.back().args.push_back(UnescapeFakeResticRecord(line.substr(4)));
    } else if (!runs.empty() && line.rfind("env\t", 0) == 0) {
      runs.back().env.push_back(UnescapeFakeResticRecord(line.substr(4)));
    }
  }
  return runs;
}

}  // namespace corvid::testkit
