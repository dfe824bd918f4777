#include "cli/cli.h"

namespace corvid::cli {

std::vector<Command> DiagnosticCommands() { return {}; }

}  // namespace corvid::cli
