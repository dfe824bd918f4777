// Error values with a chain of causes, and the Result type that carries them.
//
// An Error is an immutable, cheaply copied handle. Wrapping keeps the wrapped
// error as the cause, so callers can test for a sentinel by identity after any
// amount of context was added ("vault x: ..."), never by comparing texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace corvid {

// Extra data that a typed error carries (a child's exit code, an errno).
// Found along the chain with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error without cause. Every constructed error has its own identity,
  // so a global `inline const Error ErrX = Error("...")` is a sentinel.
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(std::string message, std::optional<Error> cause, std::shared_ptr<const ErrorDetail> detail);

  const std::string& message() const { return node_->message; }
  std::optional<Error> cause() const;

  // True when this error or one of its causes is target (identity, not text).
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }
  // The error in the chain that carries detail T, or nullopt.
  template <class T>
  std::optional<Error> Find() const {
    for (auto n = node_; n != nullptr; n = n->cause) {
      if (dynamic_cast<const T*>(n->detail.get()) != nullptr) return Error(n);
    }
    return std::nullopt;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation: a value or an Error. A thin type over
// tl::expected whose only addition is [[nodiscard]]: a result nobody looks
// at is a compile warning (cast to void where dropping it is meant).
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The monadic helpers of tl::expected (map, and_then, ...) give the base type.
  Result(const Base& b) : Base(b) {}  // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Unexpected = tl::unexpected<Error>;

// Sentinels shared by several modules.
inline const Error ErrNotExist = Error("file does not exist");
inline const Error ErrExist = Error("file already exists");
inline const Error ErrPermission = Error("permission denied");
inline const Error ErrUnexpectedEof = Error("unexpected EOF");

// An operating-system failure: "op path: strerror". Its cause is the matching
// sentinel above when there is one; the errno is its detail.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};
Error SysError(std::string_view op, std::string_view path, int err);
// The errno carried along the chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace corvid

#define CORVID_CONCAT_INNER(a, b) a##b
#define CORVID_CONCAT(a, b) CORVID_CONCAT_INNER(a, b)

// Returns the error of a Result from the enclosing function.
#define CORVID_TRY(expr)                                                      \
  do {                                                                        \
    auto&& corvid_try_result = (expr);                                        \
    if (!corvid_try_result) return ::corvid::Unexpected(std::move(corvid_try_result).error()); \
  } while (0)

// `CORVID_ASSIGN_OR_RETURN(auto x, Compute());`
#define CORVID_ASSIGN_OR_RETURN(lhs, expr) \
  CORVID_ASSIGN_OR_RETURN_IMPL(CORVID_CONCAT(corvid_aor_, __LINE__), lhs, expr)
#define CORVID_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto&& tmp = (expr);                                                 \
  if (!tmp) return ::corvid::Unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)
