#include "machineid/machineid.h"

#include "base/strings.h"

#include <gtest/gtest.h>

#include "sys/files.h"

namespace corvid::machineid {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::MkdirTemp("", "machineid-test-*");
    ASSERT_TRUE(dir) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(sys::RemoveAll(root_)); }

  void Put(const std::string& rel, const std::string& data) {
    const std::string path = sys::JoinPath(root_, rel);
    ASSERT_TRUE(sys::MkdirAll(sys::DirName(path), 0755));
    ASSERT_TRUE(sys::WriteFile(path, data, 0644));
  }

  std::string root_;
};

// sha256("harrow-seedling:0123456789abcdef0123456789abcdef")[:16], computed
// independently with Python's hashlib.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kIdDigest = "8b4f8703894c7a252f58ccbfe3009667";

TEST_F(MachineIdTest, NativeDigestsTheTrimmedLowerCaseId) {
  struct Case {
    const char* content;
  } cases[] = {{"0123456789abcdef0123456789abcdef\n"},
               {"0123456789ABCDEF0123456789ABCDEF\n"},
               {"  \t0123456789abcdef0123456789abcdef \r\n"}};
  for (const auto& c : cases) {
    Put("etc/machine-id", c.content);
    EXPECT_EQ(NativeAt(root_), kIdDigest) << c.content;
  }
}

TEST_F(MachineIdTest, FallsBackToDbusIdOnlyWhenFirstFileIsMissingOrEmpty) {
  Put("var/lib/dbus/machine-id", std::string(kId) + "\n");
  EXPECT_EQ(NativeAt(root_), kIdDigest);  // /etc/machine-id missing
  Put("etc/machine-id", "");
  EXPECT_EQ(NativeAt(root_), kIdDigest);  // empty: passes on
  // A file holding only a line feed is read successfully and is not empty,
  // so it is the machine id, and it trims to nothing.
  Put("etc/machine-id", "\n");
  EXPECT_EQ(NativeAt(root_), "");
}

TEST_F(MachineIdTest, StablePrefersConfiguredThenNativeThenRandom) {
  EXPECT_EQ(StableAt(root_, "configured-id"), "configured-id");
  const std::string a = StableAt(root_, "");
  const std::string b = StableAt(root_, "");
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);  // random: a new value on every call
  Put("etc/machine-id", std::string(kId) + "\n");
  EXPECT_EQ(StableAt(root_, ""), kIdDigest);
  EXPECT_EQ(StableAt(root_, "configured-id"), "configured-id");
}

// A host with a machine id gets a 32-digit identity from it, the same on
// every call (it identifies the device to the management server).
TEST(MachineIdHostTest, NativeOfThisHostComesFromItsMachineId) {
  bool has_id = false;
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    has_id = has_id || !base::TrimSpace(sys::ReadFile(f).value_or("")).empty();
  }
  if (!has_id) GTEST_SKIP() << "this host has no machine id";
  const std::string id = Native();
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(Native(), id);
}

}  // namespace
}  // namespace corvid::machineid
