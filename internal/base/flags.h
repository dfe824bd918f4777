// Command-line flags in the manner of Go's flag package, which the agent's
// and the console's command lines follow: "-name value", "-name=value",
// "--name" for the same, "-bool" or "-bool=false"; parsing stops at the first
// argument that is no flag, or after "--".
//
//   base::FlagSet fs("login");
//   std::string* home = fs.String("home", "", "data/config root");
//   if (auto r = fs.Parse(args); !r) { ... fs.Defaults() ... }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::base {

// Parse's error for "-h", "-help" (when no such flag is defined).
inline const Error ErrHelp = Error("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The returned value lives as long as the set and holds the default
  // until Parse sets it.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  // A repeatable flag: every occurrence appends its value, in the order
  // given; empty until Parse sees one.
  std::vector<std::string>* Strings(std::string_view name, std::string_view usage);
  // A flag whose every occurrence is handed to set; its error is reported as
  // "invalid value \"v\" for flag -x: <error>".
  void Func(std::string_view name, std::string_view usage, std::function<Result<void>(std::string_view)> set);

  // Errors as Go words them: "flag provided but not defined: -x", "flag
  // needs an argument: -x", "invalid value \"v\" for flag -x: parse error",
  // "bad flag syntax: ---x"; ErrHelp for a help request.
  Result<void> Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;
  // Where a given value stood in Parse's arguments (index of the argument
  // that holds it), for callers that must wipe a secret from their argv.
  std::vector<size_t> ValueIndexes(std::string_view name) const;
  // Every argument that the flag's occurrences took, in order: the flag
  // itself and, unless written as "-flag=value", its value.
  std::vector<size_t> ArgIndexes(std::string_view name) const;

  const std::string& name() const { return name_; }
  // "Usage of NAME:\n" and one entry per flag in name order, as Go's
  // PrintDefaults writes them.
  std::string Usage() const;
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool, kStrings, kFunc };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::string s;
    int64_t i = 0;
    bool b = false;
    std::vector<std::string> list;
    std::function<Result<void>(std::string_view)> func;
    bool given = false;
    std::vector<size_t> value_at;
    std::vector<size_t> args_at;
  };
  Flag& define(std::string_view name, Kind kind, std::string_view usage);
  Result<void> set(Flag& f, std::string_view name, std::string_view value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace corvid::base
