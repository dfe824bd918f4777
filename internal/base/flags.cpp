/*
 * Parses command-line flags in the style of Go's flag package. Callers first define flags and keep
 * the returned pointers, then call Parse, which writes values through to the same storage and
 * keeps the remaining arguments. Each flag also records whether it was given and at which argument
 * positions.
 */
#include "base/flags.h"

#include <charconv>

#include "base/format.h"

namespace corvid::base {

// Each Flag has its own heap allocation, so pointers into it survive later additions to flags_.
// Defining a name again replaces its Flag, and pointers returned for the old one are no longer
// valid.
FlagSet::Flag& FlagSet::define(std::string_view name, Kind kind, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->usage = std::string(usage);
  Flag& ref = *f;
  flags_[std::string(name)] = std::move(f);
  return ref;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  Flag& f = define(name, Kind::kString, usage);
  f.s = std::string(def);
  // Empty, zero and false defaults leave def_text empty, and Defaults then prints no "(default
  // ...)" for them.
  if (!def.empty()) f.def_text = Sprintf("%q", def);
  return &f.s;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  Flag& f = define(name, Kind::kInt, usage);
  f.i = def;
  if (def != 0) f.def_text = std::to_string(def);
  return &f.i;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  Flag& f = define(name, Kind::kBool, usage);
  f.b = def;
  if (def) f.def_text = "true";
  return &f.b;
}

std::vector<std::string>* FlagSet::Strings(std::string_view name, std::string_view usage) {
  return &define(name, Kind::kStrings, usage).list;
}

void FlagSet::Func(std::string_view name, std::string_view usage, std::function<Result<void>(std::string_view)> set) {
  define(name, Kind::kFunc, usage).func = std::move(set);
}

Result<void> FlagSet::set(Flag& f, std::string_view name, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = std::string(value);
      break;
    case Kind::kInt: {
      int64_t v = 0;
      std::string_view digits = value;
      // from_chars doesn't accept a leading plus sign.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The end check refuses trailing text such as "12x"; ec also covers numbers outside 64 bits.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return Unexpected(Errorf("invalid value %q for flag -%s: parse error", value, name));
      }
      f.i = v;
      break;
    }
    case Kind::kBool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      bool known = false;
      // The comma expression stores the value and yields true, and runs only for the spelling that
      // matched. Unknown text leaves f.b unchanged.
      for (auto t : kTrue) known = known || (value == t && (f.b = true, true));
      for (auto t : kFalse) known = known || (value == t && (f.b = false, true));
      if (!known) return Unexpected(Errorf("invalid boolean value %q for -%s: parse error", value, name));
      break;
    }
    case Kind::kStrings:
      f.list.emplace_back(value);
      break;
    case Kind::kFunc:
      if (auto r = f.func(value); !r) {
        return Unexpected(Errorf("invalid value %q for flag -%s: %v", value, name, r.error()));
      }
      break;
  }
  // Reached only when the value was accepted, so a refused one doesn't mark the flag as given.
  f.given = true;
  return {};
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first argument that isn't a flag ends parsing; a lone "-" counts as one.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Unexpected(Errorf("bad flag syntax: %s", a));
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "-x=a=b" has the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup failed, so a program can define its own "help" or "h".
      if (name == "help" || name == "h") return Unexpected(ErrHelp);
      return Unexpected(Errorf("flag provided but not defined: -%s", name));
    }
    Flag& f = *it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" to
    // rest_.
    if (f.kind == Kind::kBool && !has_value) {
      CORVID_TRY(set(f, name, "true"));
      f.args_at.push_back(i);
      continue;
    }
    const size_t flag_at = i;
    if (!has_value) {
      if (i + 1 >= args.size()) return Unexpected(Errorf("flag needs an argument: -%s", name));
      // The next argument is taken as it is, even if it starts with a dash, so "-n -5" works.
      value = args[++i];
    }
    CORVID_TRY(set(f, name, value));
    // For "-n 5" at index 0, value_at gets 1 and args_at gets 0 and 1. For "-n=5" both get just 0.
    f.value_at.push_back(i);
    f.args_at.push_back(flag_at);
    if (i != flag_at) f.args_at.push_back(i);
  }
  // After an error rest_ stays empty, though flags set before the bad argument keep their new
  // values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

std::vector<size_t> FlagSet::ValueIndexes(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::vector<size_t>{} : it->second->value_at;
}

std::vector<size_t> FlagSet::ArgIndexes(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::vector<size_t>{} : it->second->args_at;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    if (f->kind == Kind::kStrings || f->kind == Kind::kFunc) line += " value";
    // A short entry keeps its help on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is six characters long and starts with a newline itself. Stepping past it
    // keeps the search from finding that newline again without end.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f->def_text.empty()) line += " (default " + f->def_text + ")";
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

}  // namespace corvid::base
