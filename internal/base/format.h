// Go-style formatting: the system's messages are written with the verbs
// %s %v %d %q %w %x %c %t and %f (with width, precision and the flags - + 0 #),
// so message texts can be kept exactly as users and peers know them.
//
//   %q  a text in double quotes, quotes, backslashes and control characters escaped
//   %v  a value in its default form (an error as its message, a list as [a b])
//   %w  an error's message; Errorf keeps that error as the cause
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace corvid {

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kStrings, kChar };

  FmtArg(const char* s) : kind_(Kind::kString), str_(s == nullptr ? "<nil>" : s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), b_(b) {}
  FmtArg(char c) : kind_(Kind::kChar), i_(static_cast<unsigned char>(c)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strs_(&v) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const Error* err() const { return err_; }
  const std::vector<std::string>* strs() const { return strs_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  const Error* err_ = nullptr;
  const std::vector<std::string>* strs_ = nullptr;
};

namespace detail {
// Formats; *wrapped receives the first %w operand (or stays null).
std::string Format(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped);
}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return detail::Format(fmt, list, sizeof...(A), nullptr);
}

// An error whose message is the formatted text and whose cause is the
// operand of the first %w.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  const Error* wrapped = nullptr;
  std::string msg = detail::Format(fmt, list, sizeof...(A), &wrapped);
  if (wrapped != nullptr) return Error(std::move(msg), *wrapped);
  return Error(std::move(msg));
}

// Go's strconv.Quote: "…" with \" \\ \n \t …, \xNN for invalid UTF-8 and
// other control bytes, \uNNNN for non-printable code points.
std::string Quote(std::string_view s);

// The shortest text that reads back as the same double, in Go's %v form
// (exponent form below 1e-4 and from 1e21 on).
std::string FormatFloat(double v);

}  // namespace corvid
