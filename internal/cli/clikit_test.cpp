/*
 * Checks that the CliHome harness answers an unknown command name with an error that names it.
 */
#include <gtest/gtest.h>

#include "testing/clikit/clikit.h"

namespace corvid::cli {
namespace {

TEST(CliHome, AnUnknownCommandIsNotRun) {
  testkit::CliHome cli;
  auto r = cli.Run("no-such-command", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such command: no-such-command");
}

}  // namespace
}  // namespace corvid::cli
