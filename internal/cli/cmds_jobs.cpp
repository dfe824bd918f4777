#include "cli/cli.h"

namespace corvid::cli {

std::vector<Command> JobCommands() { return {}; }

}  // namespace corvid::cli
