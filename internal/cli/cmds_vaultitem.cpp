#include "cli/cli.h"

namespace corvid::cli {

std::vector<Command> VaultItemCommands() { return {}; }

}  // namespace corvid::cli
