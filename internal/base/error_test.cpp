#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvid {
namespace {

struct ExitCodeDetail : ErrorDetail {
  explicit ExitCodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, AsFindsDetailAlongChain) {
  Error typed("restic failed", std::nullopt, std::make_shared<ExitCodeDetail>(12));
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

Result<int> Quarter(int v) {
  CORVID_ASSIGN_OR_RETURN(int h, Half(v));
  CORVID_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Result<void> CheckQuarter(int v) {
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
