/*
 * Turns a command-line word into a Uuid, with errors that name the argument, and joins the command
 * families into one list.
 */
#include "base/format.h"
#include "cli/cli.h"

namespace corvid::cli {

Result<Uuid> parseID(std::string_view what, std::string_view word) {
  auto id = Uuid::Parse(word);
  if (!id) return Unexpected(Errorf("%s %q: %w", what, word, id.error()));
  return id;
}

std::vector<Command> Commands() {
  std::vector<Command> all;
  // The order here is the order of the returned list.
  for (auto family : {VaultItemCommands, JobCommands, DiagnosticCommands}) {
    for (auto& c : family()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace corvid::cli
