/*
 * Checks that error chains keep identity and details through wrapping, that the early-return
 * macros pass errors on, and that the test matchers for results accept, refuse and explain
 * correctly.
 */
#include "base/error.h"

#include <gmock/gmock.h>

#include "testing/matchers.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvid {
namespace {

// A detail type known only to this test, to show that the lookup by type works for types that
// error.h doesn't name.
struct ExitCodeDetail : ErrorDetail {
  explicit ExitCodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, AsFindsDetailAlongChain) {
  Error typed("restic failed", std::nullopt, std::make_shared<ExitCodeDetail>(12));
  // Two wraps put the detail at the third node, so As and Find must walk the chain to reach it.
  Error wrapped = Errorf("backup: %w", Errorf("vault x: %w", typed));
  const auto* d = wrapped.As<ExitCodeDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 12);
  auto carrier = wrapped.Find<ExitCodeDetail>();
  ASSERT_TRUE(carrier.has_value());
  EXPECT_EQ(carrier->message(), "restic failed");
  EXPECT_EQ(Error("plain").As<ExitCodeDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<ErrnoDetail>(), nullptr);
}

TEST(ErrorTest, SysErrorMapsErrnoToSentinels) {
  struct {
    int err;
    const Error* sentinel;
  } cases[] = {{ENOENT, &ErrNotExist}, {EEXIST, &ErrExist}, {EACCES, &ErrPermission}, {EPERM, &ErrPermission},
               {EIO, nullptr}};
  const Error* all[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const auto& c : cases) {
    Error e = Errorf("loading config: %w", SysError("open", "/etc/x", c.err));
    EXPECT_EQ(ErrnoOf(e), c.err);
    // Tests every sentinel against every errno, so an extra match fails as well as a missing one.
    // EIO has no sentinel and must match none of the three.
    for (const Error* s : all) EXPECT_EQ(e.Is(*s), s == c.sentinel) << std::strerror(c.err) << " vs " << s->message();
  }
  EXPECT_EQ(SysError("open", "/etc/x", ENOENT).message(), std::string("open /etc/x: ") + std::strerror(ENOENT));
  EXPECT_EQ(SysError("pipe", "", EMFILE).message(), std::string("pipe: ") + std::strerror(EMFILE));
  EXPECT_EQ(ErrnoOf(Error("no errno")), 0);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Unexpected(Errorf("%d is odd", v));
  return v / 2;
}

// Fails at either step: 5 stops in the first Half, while 6 passes it as 3 and stops in the second
// with "3 is odd".
Result<int> Quarter(int v) {
  CORVID_ASSIGN_OR_RETURN(int h, Half(v));
  CORVID_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Result<void> CheckQuarter(int v) {
  // Drops the value and returns early only on an error.
  CORVID_TRY(Quarter(v));
  return {};
}

TEST(ErrorTest, Macros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_TRUE(CheckQuarter(4));
  EXPECT_EQ(CheckQuarter(5).error().message(), "5 is odd");
}

}  // namespace
}  // namespace corvid

namespace corvid {
namespace {

TEST(ResultMatchersTest, MatchAndPrintTheError) {
  Result<int> bad = Unexpected(Errorf("vault x: %w", ErrNotExist));
  Result<int> good = 7;
  EXPECT_THAT(good, testkit::IsOk());
  EXPECT_THAT(bad, testkit::ErrorIs(ErrNotExist));
  EXPECT_THAT(bad, ::testing::Not(testkit::ErrorIs(ErrExist)));
  EXPECT_THAT(bad, testkit::ErrorMessageIs("vault x: file does not exist"));
  // An empty optional<Error> means nothing failed, so IsOk accepts it.
  EXPECT_THAT(std::optional<Error>(), testkit::IsOk());

  ::testing::StringMatchResultListener why;
  // Runs the matcher by hand to capture the explanation it would print on a failed expectation.
  EXPECT_FALSE(::testing::ExplainMatchResult(testkit::IsOk(), bad, &why));
  EXPECT_EQ(why.str(), "which failed with: vault x: file does not exist");
  ::testing::StringMatchResultListener why_ok;
  EXPECT_FALSE(::testing::ExplainMatchResult(testkit::ErrorIs(ErrNotExist), good, &why_ok));
  EXPECT_EQ(why_ok.str(), "which succeeded");
}

}  // namespace
}  // namespace corvid
