// GoogleTest matchers for results and errors that print the error on failure:
//
//   EXPECT_THAT(store.Load(), IsOk());
//   EXPECT_THAT(repo.Open(path), ErrorIs(ErrNotExist));
//
// They take a Result<T>, an Error or a std::optional<Error> (no error = ok).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>

#include "base/error.h"

namespace corvid::testkit {
namespace detail {

template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}
template <class T>
std::optional<Error> ErrorOf(const tl::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}
inline std::optional<Error> ErrorOf(const Error& e) { return e; }
inline std::optional<Error> ErrorOf(const std::optional<Error>& e) { return e; }

}  // namespace detail

MATCHER(IsOk, negation ? "fails" : "succeeds") {
  std::optional<Error> err = detail::ErrorOf(arg);
  if (err) *result_listener << "which failed with: " << err->message();
  return !err;
}

// Fails with an error whose chain holds the sentinel (Error::Is).
MATCHER_P(ErrorIs, sentinel, std::string(negation ? "does not fail with " : "fails with ") + "\"" +
                                 sentinel.message() + "\"") {
  std::optional<Error> err = detail::ErrorOf(arg);
  if (!err) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with: " << err->message();
  return err->Is(sentinel);
}

// Fails with exactly this message (for texts users see).
MATCHER_P(ErrorMessageIs, text, std::string(negation ? "does not fail with " : "fails with ") + "\"" +
                                    std::string(text) + "\"") {
  std::optional<Error> err = detail::ErrorOf(arg);
  if (!err) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with: " << err->message();
  return err->message() == std::string(text);
}

}  // namespace corvid::testkit
