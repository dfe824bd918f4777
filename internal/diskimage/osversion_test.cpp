/*
 * Checks how the system name is chosen by writing small version files below a temporary root and
 * passing that root to OSVersionAt. The table covers the order of the sources, the handling of
 * quotes and line ends, and the fallback to "Linux". The last test instead reads the running
 * host's files and takes the shell's reading as the expected name, skipping hosts where the two
 * can't be compared.
 */
#include "diskimage/osversion.h"

#include <gtest/gtest.h>

#include <map>

#include "sys/files.h"
#include "sys/process.h"

namespace corvid::diskimage {
namespace {

TEST(OSVersionTest, FixtureRoots) {
  struct Case {
    const char* name;
    // Path below the root, mapped to the file's content.
    std::map<std::string, std::string> files;
    const char* want;
  } cases[] = {
      {"nothing", {}, "Linux"},
      {"dsm quoted with carriage return",
       {{"etc.defaults/VERSION", "majorversion=\"7\"\r\nproductversion=\"7.2.1\"\r\nbuildnumber=\"69057\"\r\n"}},
       "Synology DSM 7.2.1"},
      {"dsm last line wins",
       {{"etc.defaults/VERSION", "productversion=\"6.2\"\nproductversion=\"7.1\"\n"}},
       "Synology DSM 7.1"},
      {"dsm without version beats os-release",
       {{"etc.defaults/VERSION", "majorversion=\"7\"\n"},
        {"etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}},
       "Synology DSM"},
      {"dsm empty version", {{"etc.defaults/VERSION", "productversion=\"\"\n"}}, "Synology DSM"},
      {"pretty name in double quotes",
       {{"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}},
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes are kept", {{"etc/os-release", "PRETTY_NAME='Alpine Linux v3.19'\n"}},
       "'Alpine Linux v3.19'"},
      {"unquoted, no final newline", {{"etc/os-release", "ID=x\nPRETTY_NAME=Plain OS 1"}}, "Plain OS 1"},
      {"first pretty name in a file wins",
       {{"etc/os-release", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n"}},
       "First"},
      {"empty pretty name stops the search",
       {{"etc/os-release", "PRETTY_NAME=\"\"\n"}, {"usr/lib/os-release", "PRETTY_NAME=\"Fallback\"\n"}},
       "Linux"},
      {"file without pretty name passes on",
       {{"etc/os-release", "NAME=x\n"}, {"usr/lib/os-release", "PRETTY_NAME=\"Fallback\"\n"}},
       "Fallback"},
      {"only usr/lib", {{"usr/lib/os-release", "PRETTY_NAME=\"Fallback\"\n"}}, "Fallback"},
      {"indented key is not the key", {{"etc/os-release", " PRETTY_NAME=\"Indented\"\n"}}, "Linux"},
  };
  for (const auto& c : cases) {
    // A new root for each row, so files of an earlier row can't decide the result of a later one.
    auto dir = sys::MkdirTemp("", "osversion-test-*");
    ASSERT_TRUE(dir);
    for (const auto& [rel, data] : c.files) {
      const std::string path = sys::JoinPath(*dir, rel);
      // The new root is empty, so parents such as usr/lib have to exist before the file is
      // written.
      ASSERT_TRUE(sys::MkdirAll(sys::DirName(path), 0755));
      ASSERT_TRUE(sys::WriteFile(path, data, 0644));
    }
    EXPECT_EQ(OSVersionAt(*dir), c.want) << c.name;
    ASSERT_TRUE(sys::RemoveAll(*dir));
  }
}

// The read fails although the path exists, so the choice moves on to os-release instead of
// answering with a bare "Synology DSM".
TEST(OSVersionTest, UnreadableVersionFileIsNotSynology) {
  // A directory where the VERSION file should be cannot be read as a file.
  auto dir = sys::MkdirTemp("", "osversion-test-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(sys::MkdirAll(sys::JoinPath(*dir, "etc.defaults/VERSION"), 0755));
  ASSERT_TRUE(sys::MkdirAll(sys::JoinPath(*dir, "etc"), 0755));
  ASSERT_TRUE(sys::WriteFile(sys::JoinPath(*dir, "etc/os-release"), "PRETTY_NAME=\"Debian\"\n", 0644));
  EXPECT_EQ(OSVersionAt(*dir), "Debian");
  ASSERT_TRUE(sys::RemoveAll(*dir));
}

// This host's name as the shell reads os-release (a file of shell
// assignments), compared with ours.
TEST(OSVersionTest, ThisHostMatchesTheShellsReading) {
  // On such a host OSVersion names DSM before it looks at os-release, so the shell's answer would
  // differ.
  if (sys::PathExists("/etc.defaults/VERSION")) GTEST_SKIP() << "a Synology host";
  if (!sys::PathExists("/etc/os-release")) GTEST_SKIP() << "no /etc/os-release";
  // Sourcing the file lets the shell strip the quotes by its own rules. The && passes a failed
  // read on as the exit status, and printf %s adds no newline that would spoil the comparison.
  auto out = sys::RunCapture(Context::Background(),
                             sys::Command{.path = "/bin/sh", .args = {"-c", ". /etc/os-release && printf %s \"$PRETTY_NAME\""}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->status.ok()) << out->err;
  // For an empty name the shell prints nothing while OSVersion answers "Linux".
  if (out->out.empty()) GTEST_SKIP() << "os-release without PRETTY_NAME";
  EXPECT_EQ(OSVersion(), out->out);
}

}  // namespace
}  // namespace corvid::diskimage
