// corvid-cli: the operator's console over the agent's state.
#include <cstdio>

#include "cli/cli.h"

int main(int, char**) {
  std::fputs("usage: corvid-cli <command> [args]\n", stderr);
  return 1;
}
