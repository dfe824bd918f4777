#include "base/flags.h"

#include <gtest/gtest.h>

namespace corvid::base {
namespace {

struct Parsed {
  std::string home;
  int64_t n = 0;
  bool v = false;
  std::vector<std::string> rest;
  std::string err;
};

Parsed ParseTestFlags(const std::vector<std::string>& args) {
  FlagSet fs("test");
  std::string* home = fs.String("home", "", "data root");
  int64_t* n = fs.Int("n", 7, "count");
  bool* v = fs.Bool("v", false, "verbose");
  Parsed p;
  auto r = fs.Parse(args);
  if (!r) p.err = r.error().message();
  p.home = *home;
  p.n = *n;
  p.v = *v;
  p.rest = fs.Args();
  return p;
}

// The forms Go's flag package accepts and the errors it words.
TEST(FlagSetTest, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string home;
    int64_t n;
    bool v;
    std::vector<std::string> rest;
    std::string err;
  };
  const Case cases[] = {
      {{}, "", 7, false, {}, ""},
      {{"-home", "/x", "--n=3", "-v"}, "/x", 3, true, {}, ""},
      {{"--home=/a=b", "-v=false", "rest", "-n", "4"}, "/a=b", 7, false, {"rest", "-n", "4"}, ""},
      {{"-v", "--", "-n", "4"}, "", 7, true, {"-n", "4"}, ""},
      {{"-", "-v"}, "", 7, false, {"-", "-v"}, ""},
      {{"-home="}, "", 7, false, {}, ""},
      {{"-n", "-5"}, "", -5, false, {}, ""},
      {{"-x"}, "", 7, false, {}, "flag provided but not defined: -x"},
      {{"-home"}, "", 7, false, {}, "flag needs an argument: -home"},
      {{"-n", "zwei"}, "", 7, false, {}, "invalid value \"zwei\" for flag -n: parse error"},
      {{"-v=ja"}, "", 7, false, {}, "invalid boolean value \"ja\" for -v: parse error"},
      {{"---home"}, "", 7, false, {}, "bad flag syntax: ---home"},
      {{"-=x"}, "", 7, false, {}, "bad flag syntax: -=x"},
      {{"-help"}, "", 7, false, {}, "flag: help requested"},
      {{"--h"}, "", 7, false, {}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Parsed p = ParseTestFlags(c.args);
    EXPECT_EQ(p.err, c.err) << shown;
    if (!c.err.empty()) continue;
    EXPECT_EQ(p.home, c.home) << shown;
    EXPECT_EQ(p.n, c.n) << shown;
    EXPECT_EQ(p.v, c.v) << shown;
    EXPECT_EQ(p.rest, c.rest) << shown;
  }
}

TEST(FlagSetTest, UsageAsGoPrintsItAndWhereValuesStood) {
  FlagSet fs("login");
  fs.String("trellis-pass", "", "customer login password (prompted if omitted)");
  fs.String("home", "", "data/config root");
  fs.Int("trellis-interval", 0, "interval in seconds");
  fs.Bool("v", false, "verbose");
  fs.String("listen", "127.0.0.1:8752", "web UI listen address");
  EXPECT_EQ(fs.Usage(),
            "Usage of login:\n"
            "  -home string\n    \tdata/config root\n"
            "  -listen string\n    \tweb UI listen address (default \"127.0.0.1:8752\")\n"
            "  -trellis-interval int\n    \tinterval in seconds\n"
            "  -trellis-pass string\n    \tcustomer login password (prompted if omitted)\n"
            "  -v\tverbose\n");
  ASSERT_TRUE(fs.Parse({"-trellis-pass", "geheim", "--trellis-pass=zwei", "-home", "/h"}));
  EXPECT_EQ(fs.ValueIndexes("trellis-pass"), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(fs.ArgIndexes("trellis-pass"), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(fs.ArgIndexes("home"), (std::vector<size_t>{3, 4}));
  EXPECT_EQ(fs.ArgIndexes("listen"), (std::vector<size_t>{}));
  // A value that looks like a flag belongs to the flag before it.
  FlagSet odd("odd");
  odd.String("home", "", "");
  odd.String("trellis-pass", "", "");
  odd.Bool("v", false, "");
  ASSERT_TRUE(odd.Parse({"-home", "--trellis-pass=x", "-v", "--trellis-pass", "-v"}));
  EXPECT_EQ(odd.ArgIndexes("home"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(odd.ArgIndexes("v"), (std::vector<size_t>{2}));
  EXPECT_EQ(odd.ArgIndexes("trellis-pass"), (std::vector<size_t>{3, 4}));
  EXPECT_TRUE(fs.Given("home"));
  EXPECT_FALSE(fs.Given("listen"));
}

// A repeatable flag keeps every value in order, in all forms; a flag with its
// own setter reports the setter's error as Go words it.
TEST(FlagSetTest, RepeatableAndFuncFlags) {
  FlagSet fs("item add");
  std::vector<std::string>* src = fs.Strings("source", "");
  std::vector<std::string>* ex = fs.Strings("exclude", "");
  std::string* name = fs.String("name", "", "");
  std::vector<int> disks;
  fs.Func("disk", "disk number", [&](std::string_view v) -> Result<void> {
    if (v.empty() || v[0] < '0' || v[0] > '9') return Unexpected(Error("expected integer"));
    disks.push_back(v[0] - '0');
    return {};
  });
  ASSERT_TRUE(fs.Parse({"--source", "/a", "-name", "x", "-source=/b,c", "--disk=3", "--source", "", "-disk", "1",
                        "--name", "y", "rest", "--source", "/late"}));
  EXPECT_EQ(*src, (std::vector<std::string>{"/a", "/b,c", ""}));
  EXPECT_TRUE(ex->empty());
  EXPECT_FALSE(fs.Given("exclude"));
  EXPECT_TRUE(fs.Given("source"));
  EXPECT_EQ(*name, "y");
  EXPECT_EQ(disks, (std::vector<int>{3, 1}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "--source", "/late"}));
  EXPECT_EQ(fs.ValueIndexes("source"), (std::vector<size_t>{1, 4, 7}));

  auto bad = fs.Parse({"-disk", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value \"x\" for flag -disk: expected integer");
  auto missing = fs.Parse({"-source"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "flag needs an argument: -source");

  EXPECT_EQ(fs.Usage(),
            "Usage of item add:\n"
            "  -disk value\n    \tdisk number\n"
            "  -exclude value\n    \t\n"
            "  -name string\n    \t\n"
            "  -source value\n    \t\n");
}

}  // namespace
}  // namespace corvid::base
