// What the installation leaves for the agent: the management server's
// address and certificate fingerprint, the update address and the home
// folder, in "/etc/corvid-agent.env" and "/usr/local/etc/corvid-agent.env".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvid::agentcmd {

struct InstallEnv {
  std::string TrellisURL;
  std::string Fingerprint;
  std::string UpdateURL;
};

// The install files in the order they are read, below root ("" for "/";
// tests and staged installs point it elsewhere).
std::vector<std::string> InstallFiles(std::string_view root);

// KEY=value lines, trimmed; a later line wins; a missing file is empty.
// Stops after the first file that names the server or the fingerprint.
InstallEnv ReadInstallEnv(const std::vector<std::string>& files);
// The first non-empty CORVID_HOME.
std::string ReadInstallHome(const std::vector<std::string>& files);

}  // namespace corvid::agentcmd
