/*
 * Looks up the server address, its fingerprint, the update address and the home directory in
 * KEY=value files. Each file becomes a map, and the two searches walk the list in the caller's
 * order, each with its own rule for stopping.
 */
#include "agentcmd/installenv.h"

#include <map>

#include "base/strings.h"
#include "sys/files.h"

namespace corvid::agentcmd {

namespace {

std::map<std::string, std::string> readFile(const std::string& path) {
  std::map<std::string, std::string> out;
  const std::string text = sys::ReadFile(path).value_or("");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = base::TrimSpace(std::string_view(text).substr(start, end - start));
    // Moved on before the `continue` below, or a line without `=` would be read forever.
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key keeps a blank before `=`, so `KEY =v` is not found as `KEY`. A repeated key keeps
    // its last value.
    out[std::string(line.substr(0, eq))] = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::vector<std::string> InstallFiles(std::string_view root) {
  const std::string r(root);
  return {r + "/etc/corvid-agent.env", r + "/usr/local/etc/corvid-agent.env"};
}

InstallEnv ReadInstallEnv(const std::vector<std::string>& files) {
  InstallEnv env;
  for (const std::string& f : files) {
    const auto kv = readFile(f);
    if (auto it = kv.find("CORVID_TRELLIS_URL"); it != kv.end()) env.TrellisURL = it->second;
    if (auto it = kv.find("CORVID_TRELLIS_FINGERPRINT"); it != kv.end()) env.Fingerprint = it->second;
    if (auto it = kv.find("CORVID_UPDATE_URL"); it != kv.end()) env.UpdateURL = it->second;
    // An update address alone does not end the search; it stays unless a later file names another.
    if (!env.TrellisURL.empty() || !env.Fingerprint.empty()) break;
  }
  return env;
}

std::string ReadInstallHome(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const auto kv = readFile(f);
    if (auto it = kv.find("CORVID_HOME"); it != kv.end() && !it->second.empty()) return it->second;
  }
  return {};
}

}  // namespace corvid::agentcmd
