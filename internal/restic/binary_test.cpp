/*
 * Checks how a restic program is found, compared with its release digest, asked for its version
 * and remembered. The lookup tests put small files into temporary folders and describe those
 * folders in a LookupPlaces, which FindBinary judges without running anything. The version tests
 * run fake-restic, which takes its answer, exit code or hang from environment variables that must
 * be set before the call; since it records its runs, a remembered answer shows up as a run that
 * did not happen. Two tests read the restic installed on the machine and skip themselves when it
 * is absent or not the expected release.
 */
#include "restic/binary.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "base/encoding.h"
#include "sys/files.h"
#include "testing/restic_support.h"

namespace corvid::restic {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteFileOrFail;

// Gives a digest in the form DigestTable holds, so a test can name an expected digest by the
// content it belongs to.
std::string Sha256Hex(const std::string& data) { return base::HexEncode(crypto::Sha256(data)); }

// Returns void because the ASSERT macros need that. A failed assertion leaves only this helper,
// and the calling test goes on.
void MakeExecutable(const std::string& path, const std::string& content) {
  WriteFileOrFail(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A program folder, a working directory and a search-path folder, all
// empty; each test puts a "restic" where it needs one.
class LookupTest : public ::testing::Test {
 protected:
  // Describes the fixture's folders. The platform key is fixed, so the tests behave the same on
  // x86-64 and AArch64, and override_path stays empty, so the variable plays no part unless a test
  // sets it.
  LookupPlaces Places() const {
    LookupPlaces p;
    p.executable = tmp_ / "app/corvid-agent";
    p.working_dir = tmp_ / "work";
    p.search_path = tmp_ / "bin";
    p.platform_key = "linux_amd64";
    p.digests = {{"linux_amd64", Sha256Hex(kRelease)}};
    return p;
  }
  std::string NextToProgram() const { return tmp_ / "app/restic"; }
  std::string ThirdParty() const { return tmp_ / "work/third_party/restic/linux_amd64/restic"; }
  std::string OnPath() const { return tmp_ / "bin/restic"; }

  void SetUp() override {
    ASSERT_TRUE(sys::MkdirAll(tmp_ / "app", 0755));
    ASSERT_TRUE(sys::MkdirAll(tmp_ / "work", 0755));
    ASSERT_TRUE(sys::MkdirAll(tmp_ / "bin", 0755));
  }

  // Files with this content pass the digest test under Places(), and files with other content fail
  // it. The lookup does not run it, which is why contents such as "x" serve elsewhere.
  const std::string kRelease = "#!/bin/sh\necho the release\n";
  TempDir tmp_;
};

// The configured file does not match the digest while a matching one lies on the search path, so
// success with the configured path shows both its precedence and the absence of a digest test.
TEST_F(LookupTest, ConfiguredPathIsUsedWithoutDigestTest) {
  std::string configured = tmp_ / "custom-restic";
  MakeExecutable(configured, "not the release");
  MakeExecutable(OnPath(), kRelease);
  auto got = FindBinary(configured, Places());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, configured);
}

// A usable restic on the search path must not stand in for a configured one that is missing, or a
// typing error in the settings would go unnoticed.
TEST_F(LookupTest, MissingConfiguredPathFailsWithoutSearching) {
  MakeExecutable(OnPath(), kRelease);
  std::string configured = tmp_ / "nowhere/restic";
  auto got = FindBinary(configured, Places());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "configured restic binary " + configured + ": stat " + configured + ": No such file or directory");
  // The cause must stay recognizable inside the longer text, so callers can test for it without
  // comparing messages.
  EXPECT_TRUE(got.error().Is(ErrNotExist));
}

// A matching release beside the program would also be accepted, so getting the other path shows
// that the variable is consulted first.
TEST_F(LookupTest, OverrideVariableIsUsedWithoutDigestTest) {
  std::string override_path = tmp_ / "env-restic";
  MakeExecutable(override_path, "not the release");
  MakeExecutable(NextToProgram(), kRelease);
  auto places = Places();
  places.override_path = override_path;
  auto got = FindBinary("", places);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, override_path);
  // The configured path comes first.
  std::string configured = tmp_ / "custom-restic";
  MakeExecutable(configured, "x");
  EXPECT_EQ(FindBinary(configured, places).value_or(""), configured);
}

// Covers the one-argument FindBinary, which takes its places from the process instead of from a
// LookupPlaces the test has built.
TEST_F(LookupTest, CurrentPlacesReadTheOverrideVariable) {
  std::string override_path = tmp_ / "env-restic";
  MakeExecutable(override_path, "x");
  ScopedEnv env(kOverrideEnv, override_path);
  EXPECT_EQ(CurrentLookupPlaces().override_path, override_path);
  EXPECT_EQ(FindBinary("").value_or(""), override_path);
}

TEST_F(LookupTest, ReleaseNextToProgramIsUsed) {
  MakeExecutable(NextToProgram(), kRelease);
  MakeExecutable(OnPath(), "other");
  EXPECT_EQ(FindBinary("", Places()).value_or(""), NextToProgram());
}

// A directory named "restic" is no candidate: it neither fails the digest test nor ends the
// search, unlike a file with the wrong content.
TEST_F(LookupTest, DirectoryNextToProgramIsPassedOverForThirdParty) {
  ASSERT_TRUE(sys::MkdirAll(NextToProgram(), 0755));
  MakeExecutable(ThirdParty(), kRelease);
  auto got = FindBinary("", Places());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ThirdParty());
}

// Both later places hold a matching release, yet the lookup must fail: a wrong file is reported,
// not quietly skipped. The message names both digests so the two can be compared.
TEST_F(LookupTest, MismatchNextToProgramStopsTheSearch) {
  MakeExecutable(NextToProgram(), "tampered");
  MakeExecutable(ThirdParty(), kRelease);
  MakeExecutable(OnPath(), kRelease);
  auto got = FindBinary("", Places());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "restic binary " + NextToProgram() +
                                       ": Prüfsumme weicht vom Release ab (erwartet " + Sha256Hex(kRelease) +
                                       ", tatsächlich " + Sha256Hex("tampered") +
                                       ") — Binary wird nicht verwendet");
}

TEST_F(LookupTest, MismatchBelowThirdPartyStopsTheSearch) {
  MakeExecutable(ThirdParty(), "tampered");
  MakeExecutable(OnPath(), kRelease);
  auto got = FindBinary("", Places());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("Prüfsumme weicht vom Release ab"), std::string::npos);
}

TEST_F(LookupTest, EachPlatformLooksInItsOwnFolderWithItsOwnDigest) {
  std::string arm = tmp_ / "work/third_party/restic/linux_arm64/restic";
  MakeExecutable(arm, "arm build");
  MakeExecutable(ThirdParty(), kRelease);
  auto places = Places();
  places.platform_key = "linux_arm64";
  places.digests = {{"linux_amd64", Sha256Hex(kRelease)}, {"linux_arm64", Sha256Hex("arm build")}};
  EXPECT_EQ(FindBinary("", places).value_or(""), arm);
  // The arm64 file is unchanged and only its expected digest differs now. The amd64 folder still
  // holds a file matching that digest, but it must not be used for this platform key.
  places.digests["linux_arm64"] = Sha256Hex(kRelease);  // the amd64 digest does not fit the arm64 file
  EXPECT_FALSE(FindBinary("", places));
}

TEST_F(LookupTest, NoDigestForThePlatformAcceptsTheFile) {
  MakeExecutable(NextToProgram(), "anything");
  auto places = Places();
  places.digests.clear();
  EXPECT_EQ(FindBinary("", places).value_or(""), NextToProgram());
}

// The content does not match the digest in the table, so this also shows that a search-path hit is
// not compared with it.
TEST_F(LookupTest, SearchPathIsTheLastPlace) {
  MakeExecutable(OnPath(), "whatever");
  EXPECT_EQ(FindBinary("", Places()).value_or(""), OnPath());
}

// Places that are nullopt must be left out without an error, so that the search still reaches the
// search path.
TEST_F(LookupTest, UnknownProgramAndWorkingDirectoryAreSkipped) {
  MakeExecutable(OnPath(), "whatever");
  auto places = Places();
  places.executable.reset();
  places.working_dir.reset();
  EXPECT_EQ(FindBinary("", places).value_or(""), OnPath());
}

TEST_F(LookupTest, NothingFound) {
  // Written without the execute bit, so the file has the right name in the right folder and still
  // does not count as found.
  WriteFileOrFail(OnPath(), "not executable");
  auto got = FindBinary("", Places());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "restic binary not found (looked next to the executable, in third_party/restic/linux_amd64 and $PATH)");
}

TEST_F(LookupTest, UnreadableCandidateGivesOpenError) {
  MakeExecutable(NextToProgram(), kRelease);
  // Calls verifyChecksum directly, because FindBinary passes over a missing file and would not get
  // as far as opening it.
  auto r = verifyChecksum(tmp_ / "gone", "linux_amd64", Places().digests);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning and leaves the system's reason open.
  EXPECT_EQ(r.error().message().rfind("restic binary " + (tmp_ / "gone") + " zum Prüfen öffnen: ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // A directory opens but cannot be read.
  auto dir = verifyChecksum(tmp_ / "app", "linux_amd64", Places().digests);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message().find(" lesen: "), std::string::npos) << dir.error().message();
}

// The digest built in for this platform is the one of the restic release
// that setup installs (Debian's 0.18.0): a wrong build setting would make
// every bundled restic fail its check.
TEST(ReleaseDigestsTest, BuildTableMatchesTheInstalledRelease) {
  const auto& t = ReleaseDigests();
  auto real = sys::LookPath("restic");
  if (!real) GTEST_SKIP() << "no restic installed";
  auto version = sys::RunCapture(Context::Background(), sys::Command{.path = *real, .args = {"version"}});
  ASSERT_TRUE(version) << version.error().message();
  // The blank after the number matters: "restic 0.18.0-dev" does not begin with this text and is
  // skipped as another release.
  if (version->out.rfind("restic 0.18.0 ", 0) != 0) GTEST_SKIP() << "installed restic is " << version->out;
  auto data = sys::ReadFile(*real);
  ASSERT_TRUE(data);
  // Must hold before the next line, since at() throws for a key the map does not have.
  ASSERT_EQ(t.count(PlatformKey()), 1u) << PlatformKey();
  EXPECT_EQ(t.at(PlatformKey()), Sha256Hex(*data));
}

TEST(ReleaseDigestsTest, PlatformsWithoutADigestHaveNoEntry) {
  const auto& t = ReleaseDigests();
  // Platforms without a digest behave as if they had no entry.
  EXPECT_EQ(t.count("windows_amd64"), 0u);
  EXPECT_EQ(t.count("darwin_arm64"), 0u);
#if defined(__x86_64__)
  EXPECT_EQ(PlatformKey(), "linux_amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(PlatformKey(), "linux_arm64");
#endif
}

TEST(ReleaseDigestsTest, InstalledDebianReleasePassesThirdPartyLookup) {
  auto real = sys::LookPath("restic");
  if (!real) GTEST_SKIP() << "no restic installed";
  auto data = sys::ReadFile(*real);
  ASSERT_TRUE(data);
  auto it = ReleaseDigests().find(PlatformKey());
  // With no digest or a different one, the copy made below could not show a successful digest
  // match, so the test is skipped, not failed.
  if (it == ReleaseDigests().end() || Sha256Hex(*data) != it->second) {
    GTEST_SKIP() << "installed restic is not the chosen release";
  }
  TempDir tmp;
  std::string copy = tmp / ("third_party/restic/" + PlatformKey() + "/restic");
  MakeExecutable(copy, *data);
  // Starts from the process's own places to keep its platform key and digests, then points the
  // folders at the temporary directory.
  LookupPlaces places = CurrentLookupPlaces();
  places.executable = tmp / "app/prog";
  places.working_dir = tmp.path();
  // Emptied so that the restic installed on the machine cannot be found this way and hide a failed
  // third_party lookup.
  places.search_path = "";
  auto got = FindBinary("", places);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, copy);
}

// "version" output of fake-restic is chosen by FAKE_RESTIC_VERSION.
struct VersionCase {
  const char* output;
  const char* exit_code;
  bool ok;
  // Null for the failed run, whose text contains the path of fake-restic and is put together in
  // the loop.
  const char* want;  // version, or the error text
};

TEST(CheckVersionTest, VersionTexts) {
  // A suffix such as "-dev" stays in the returned version, output without a version is quoted
  // trimmed ("  restic\n" becomes "restic"), and a non-zero exit code fails even when the printed
  // version would do.
  const VersionCase cases[] = {
      {"restic 0.17.0 compiled with go1.22.5 on linux/amd64", "0", true, "0.17.0"},
      {"restic 0.18.0-dev (compiled manually)", "0", true, "0.18.0-dev"},
      {"restic 0.16.4 compiled with go1.21.6 on linux/amd64", "0", false,
       "restic 0.16.4 is too old, need >= 0.17.0"},
      {"rustic 0.7.0", "0", false, "unexpected restic version output: \"rustic 0.7.0\""},
      {"  restic\n", "0", false, "unexpected restic version output: \"restic\""},
      {"restic 0.18.0", "2", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ScopedEnv out("FAKE_RESTIC_VERSION", c.output);
    ScopedEnv code("FAKE_RESTIC_VERSION_EXIT", c.exit_code);
    auto v = CheckVersion(FAKE_RESTIC_PATH);
    ASSERT_EQ(static_cast<bool>(v), c.ok) << (v ? *v : v.error().message());
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else if (c.want != nullptr) {
      EXPECT_EQ(v.error().message(), c.want);
    } else {
      EXPECT_EQ(v.error().message(), std::string("running ") + FAKE_RESTIC_PATH + " version: exit status 2");
    }
  }
}

// The version travels in the error's detail, so a caller can show it without taking the message
// apart.
TEST(CheckVersionTest, TooOldCarriesTheVersion) {
  ScopedEnv out("FAKE_RESTIC_VERSION", "restic 0.16.4 compiled with go1.21.6 on linux/amd64");
  auto v = CheckVersion(FAKE_RESTIC_PATH);
  ASSERT_FALSE(v);
  const auto* old = v.error().As<VersionTooOld>();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->version, "0.16.4");
}

TEST(CheckVersionTest, HangingProgramIsStopped) {
  ScopedEnv hang("FAKE_RESTIC_VERSION_HANG", "1");
  // 200 ms is far below the 30 s that CheckVersion allows by itself, so the caller's context is
  // what ends the run, and its error must be reported rather than the killed program's exit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  ScopedCancel guard(cancel);
  auto v = CheckVersion(ctx, FAKE_RESTIC_PATH);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), std::string("running ") + FAKE_RESTIC_PATH + " version: context deadline exceeded");
  EXPECT_TRUE(v.error().Is(ErrDeadlineExceeded));
}

TEST(CheckVersionTest, MissingProgram) {
  auto v = CheckVersion("/nonexistent/restic");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("running /nonexistent/restic version: ", 0), 0u) << v.error().message();
}

// Version checks remembered per program file: fake-restic records each
// "version" run in FAKE_RESTIC_RECORD.
class VersionCacheTest : public ::testing::Test {
 protected:
  // A copy of fake-restic put in place by rename, as a package upgrade does.
  void InstallCopy() {
    auto bytes = sys::ReadFile(FAKE_RESTIC_PATH);
    ASSERT_TRUE(bytes);
    // Written under another name first: while the old file still exists, the new one gets its own
    // inode, so the rename changes the identity the cache compares even though the size is equal.
    MakeExecutable(bin_ + ".new", *bytes);
    ASSERT_EQ(::rename((bin_ + ".new").c_str(), bin_.c_str()), 0);
  }
  size_t VersionRuns() const { return testkit::ReadFakeResticRecord(record_).size(); }

  // The order of these members counts: bin_ and record_ are built from tmp_, and rec_ from
  // record_, and members are initialized in the order they are declared.
  TempDir tmp_;
  std::string bin_ = tmp_ / "restic";
  std::string record_ = tmp_ / "record.txt";
  ScopedEnv rec_{"FAKE_RESTIC_RECORD", record_};
};

TEST_F(VersionCacheTest, UnchangedProgramIsAskedOnceAndAReplacedOneAgain) {
  InstallCopy();
  // With a minimum age of zero, the copy installed a moment ago may be remembered at once, so the
  // test need not wait.
  VersionCache cache(std::chrono::nanoseconds(0));
  for (int i = 0; i < 3; ++i) {
    auto v = cache.Check(Context::Background(), bin_);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "0.18.0");
  }
  EXPECT_EQ(VersionRuns(), 1u);

  // A new program in its place is checked, and its failure is not remembered.
  ScopedEnv old("FAKE_RESTIC_VERSION", "restic 0.16.4 compiled with go1.21.6 on linux/amd64");
  InstallCopy();
  for (int i = 0; i < 2; ++i) {
    auto v = cache.Check(Context::Background(), bin_);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "restic 0.16.4 is too old, need >= 0.17.0");
  }
  // One run for the first program plus two for its replacement, because each failed check asks
  // again.
  EXPECT_EQ(VersionRuns(), 3u);
}

TEST_F(VersionCacheTest, ProgramChangedJustNowIsNotRemembered) {
  InstallCopy();
  VersionCache cache;  // remembers files unchanged for 2 s
  ASSERT_TRUE(cache.Check(Context::Background(), bin_));
  ASSERT_TRUE(cache.Check(Context::Background(), bin_));
  EXPECT_EQ(VersionRuns(), 2u);
}

TEST(NewClientVersionTest, RunsVersionOncePerUnchangedProgram) {
  // fake-restic counts as unchanged once its last change is 2 s old.
  struct stat st {};
  ASSERT_EQ(::stat(FAKE_RESTIC_PATH, &st), 0);
  // tv_sec drops the fraction, so the age comes out up to a second too high. A file changed at
  // 10.9 s counts from 10; at 13.0 s the result is 3 s while the true age is 2.1 s. Waiting for 3
  // s therefore ensures the 2 s the cache asks for.
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec);
  if (age < std::chrono::seconds(3)) std::this_thread::sleep_for(std::chrono::seconds(3) - age);
  TempDir tmp;
  ScopedEnv rec("FAKE_RESTIC_RECORD", tmp / "record.txt");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NewClient(FAKE_RESTIC_PATH, ""));
  // At most one, not exactly one: NewClient uses the cache of the whole process, which may already
  // know this file from an earlier check.
  EXPECT_LE(testkit::ReadFakeResticRecord(tmp / "record.txt").size(), 1u);
}

// Edge cases beside the plain ones: a "-dev" suffix does not make a version older, "0.17" is older
// than "0.17.0" for want of a part, and a part too large for an integer still counts as newer, not
// as a wrapped small number.
TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.17.0", "0.17.0", 0},   {"0.17", "0.17.0", -1},     {"0.17.0.1", "0.17.0", 1},
      {"0.9.6", "0.17.0", -1},   {"0.18.0-dev", "0.17.0", 1}, {"0.18.0-dev", "0.18.0", 0},
      {"1.0.0", "0.99.99", 1},   {"v1.0.0", "0.17.0", -1},    {"0.17.-1", "0.17.0", -1},
      {"0.17.+3", "0.17.2", 1},  {"", "0.17.0", -2},          {"0.99999999999999999999.0", "0.17.0", 1},
  };
  for (const auto& c : cases) {
    int got = compareVersions(c.a, c.b);
    // Callers may rely only on the sign, so both sides are reduced to -1, 0 or 1; the -2 in the
    // table thus compares as -1.
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    int want = c.sign < 0 ? -1 : c.sign > 0 ? 1 : 0;
    EXPECT_EQ(sign, want) << c.a << " vs " << c.b;
  }
  // Tests the value itself, where the table compares signs alone.
  EXPECT_EQ(compareVersions("0.17", "0.17.0"), -1);
}

TEST(ExtractEmbeddedTest, ReturnsTheLookupError) {
  Error lookup("restic binary not found (looked next to the executable, in third_party/restic/x and $PATH)");
  auto r = extractEmbedded("/tmp/cache", lookup);
  ASSERT_FALSE(r);
  // It must be the same error, not one with equal text: NewClient returns it to its caller when
  // the lookup has failed, and it tells where restic was looked for.
  EXPECT_TRUE(r.error().SameAs(lookup));
}

}  // namespace
}  // namespace corvid::restic
