#include "cli/cli.h"

namespace corvid::cli {

std::vector<Command> Commands() {
  std::vector<Command> all;
  for (auto family : {VaultItemCommands, JobCommands, DiagnosticCommands}) {
    for (auto& c : family()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace corvid::cli
