/*
 * Pins the exact text a JSON codec writes and the input it accepts or refuses, through tables of
 * literal documents and a few record types. A record describes itself with a static JsonFields
 * tuple that pairs keys with member pointers; encoding writes members in tuple order, and decoding
 * matches document keys against the same tuple. The encode tests compare with literals, the
 * round-trip tests feed written text back and compare values, and the failure tests also check
 * that the target is left as it was. The later tests cover streaming of array elements, raw slices
 * of a document and the search for NUL bytes. Tests share no mutable state, since each builds its
 * own values.
 */
#include "json/json.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace corvid {
namespace {

using ::testing::HasSubstr;

// The nested record, with one plain and one omitempty member, so both behaviours show inside a
// larger document: Inner{"blk", 2} writes {"name":"blk","count":2}, while Inner{"n", 0} writes
// {"name":"n"}.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto JsonFields() {
    using S = Inner;
    return std::tuple(json::Field("name", &S::Name), json::OmitEmpty("count", &S::Count));
  }
};

// Holds one member of each kind the codec is tried on, all of them written even at their zero
// value. Adding a member means extending JsonFields, FullSample, kFullSample and the zero-value
// literal together, or the new member goes untested.
struct Sample {
  bool Flag = false;
  int64_t Big = 0;
  int32_t Small = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  std::string Text;
  Time At;
  Uuid ID;
  Bytes Sealed;
  // A List remembers whether it was ever filled, so an unset one writes null and an emptied one
  // []. The plain vector below has no such state and writes [] in both cases.
  List<std::string> Names;
  std::vector<int64_t> Numbers;
  std::optional<Inner> Block;
  // The map keeps its keys sorted, which makes the output independent of the order of insertion.
  std::map<std::string, List<std::string>> Tables;
  Inner Nested;
  nlohmann::json Any;
  // The failed-decode test relies on this comparison to notice a changed member, so it has to
  // cover the whole record.
  friend bool operator==(const Sample&, const Sample&) = default;
  static constexpr auto JsonFields() {
    using S = Sample;
    // The order here is the order of the output, and kFullSample spells it out literally. Moving
    // an entry changes the written bytes.
    return std::tuple(json::Field("flag", &S::Flag), json::Field("big", &S::Big), json::Field("small", &S::Small),
                      json::Field("unsigned", &S::Unsigned), json::Field("ratio", &S::Ratio),
                      json::Field("text", &S::Text), json::Field("at", &S::At), json::Field("id", &S::ID),
                      json::Field("sealed", &S::Sealed), json::Field("names", &S::Names),
                      json::Field("numbers", &S::Numbers), json::Field("block", &S::Block),
                      json::Field("tables", &S::Tables), json::Field("nested", &S::Nested),
                      json::Field("any", &S::Any));
  }
};

// Every field marked omitempty, to see which values count as empty.
struct Sparse {
  bool Flag = false;
  int64_t Big = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  std::string Text;
  Time At;
  Uuid ID;
  Bytes Sealed;
  List<std::string> Names;
  std::vector<int64_t> Numbers;
  std::optional<Inner> Block;
  std::map<std::string, int64_t> Counts;
  Inner Nested;
  static constexpr auto JsonFields() {
    using S = Sparse;
    // Being marked is not enough to be dropped: "at", "id" and "nested" are still written at their
    // zero values, as the OmitEmpty test below shows.
    return std::tuple(json::OmitEmpty("flag", &S::Flag), json::OmitEmpty("big", &S::Big),
                      json::OmitEmpty("unsigned", &S::Unsigned), json::OmitEmpty("ratio", &S::Ratio),
                      json::OmitEmpty("text", &S::Text), json::OmitEmpty("at", &S::At), json::OmitEmpty("id", &S::ID),
                      json::OmitEmpty("sealed", &S::Sealed), json::OmitEmpty("names", &S::Names),
                      json::OmitEmpty("numbers", &S::Numbers), json::OmitEmpty("block", &S::Block),
                      json::OmitEmpty("counts", &S::Counts), json::OmitEmpty("nested", &S::Nested));
  }
};

TEST(JsonWriter, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Inputs holding a NUL are built with an explicit length, because a plain literal would end at
  // it. Adjacent literals such as "a\xff" "b" are split because a hex escape takes in as many hex
  // digits as follow, and b is one. Note that DEL stays raw here, while U+2028 and U+2029 are
  // escaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82" "a", R"("\ufffd\ufffda")"},        // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.in), c.want) << c.want;
  }
}

// The terminal form: DEL and C1 controls escaped too, everything else as
// the file form writes it, and the same values read back.
TEST(JsonWriter, TerminalFormEscapesDelAndC1) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"csi\xc2\x9b" "2J", R"("csi\u009b2J")"},
      {"\xc2\x80..\xc2\x9f", R"("\u0080..\u009f")"},
      {"del\x7f", R"("del\u007f")"},
      {"\x7f\xc2\x9b\x7f", R"("\u007f\u009b\u007f")"},
      // Neighbours stay raw: the last ASCII character, the first printable
      // code point after C1, and a character whose lead byte is not C2.
      {"~\xc2\xa0\xc3\x80\xc4\x9b", "\"~\xc2\xa0\xc3\x80\xc4\x9b\""},
      {"esc\x1b<", R"("esc\u001b\u003c")"},
      // Invalid UTF-8 as the file form writes it.
      {"lone\x9b", R"("lone\ufffd")"},
      {"cut\xc2", R"("cut\ufffd")"},
      {"\xc2\xc2\x9b", R"("\ufffd\u009b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The escaping runs over the finished document rather than over single strings. That works
    // because JSON punctuation, numbers and literals are printable ASCII, so DEL and C1 characters
    // can stand only inside string literals.
    const std::string doc = json::EscapeDelAndC1(EncodeJson(c.in));
    EXPECT_EQ(doc, c.want);
    // Keys and indented documents alike.
    const std::map<std::string, std::vector<std::string>> m = {{c.in, {c.in}}};
    EXPECT_EQ(json::EscapeDelAndC1(EncodeJsonIndent(m)), "{\n  " + c.want + ": [\n    " + c.want + "\n  ]\n}");
    std::string back, file_back;
    ASSERT_TRUE(DecodeJson(doc, back));
    ASSERT_TRUE(DecodeJson(EncodeJson(c.in), file_back));
    // The two decoded forms are compared with each other and not with the input, since invalid
    // bytes do not survive encoding: "lone\x9b" reads back with U+FFFD in place of its last byte
    // from either form.
    EXPECT_EQ(back, file_back);
  }
}

TEST(JsonWriter, FloatsInGoForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; outside that range
  // an exponent is used. So 1e-6 gives 0.000001 and 9.999999e-7 keeps its exponent, 1e20 is
  // written out and 1e21 becomes 1e+21. The exponent has no padding zero, negative zero keeps its
  // sign, and NaN and infinity, which JSON cannot express, become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {9.999999e-7, "9.999999e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.in), c.want) << c.in;
  }
}

TEST(JsonWriter, IndentMatchesMarshalIndent) {
  // The value of "d" is made of the characters that normally cause a line break, plus an escaped
  // quote, so an indenter that loses track of string boundaries fails here. Empty containers stay
  // on one line.
  std::string compact = R"({"a":[],"b":{},"c":[1,{"d":"x,:[]{}\"y"}],"e":{"f":null}})";
  EXPECT_EQ(json::Indent(compact),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x,:[]{}\\\"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::Indent("[]"), "[]");
  EXPECT_EQ(json::Indent("\"s\""), "\"s\"");
}

// Returns a fresh value on each call, so a test may change its copy. Its members must match
// kFullSample one for one.
Sample FullSample() {
  Sample s;
  s.Flag = true;
  // Written as a subtraction because 9223372036854775808 does not fit a long long, and the minus
  // sign would apply only after the literal is read.
  s.Big = -9223372036854775807LL - 1;
  s.Small = 2147483647;
  s.Unsigned = 18446744073709551615ULL;
  s.Ratio = 0.25;
  s.Text = "x<y";
  // The 120000000 nanoseconds appear as .12, with trailing zeros dropped, and the offset of 7200
  // seconds as +02:00.
  s.At = Time::DateFixed(2026, 3, 29, 1, 30, 0, 120000000, 2 * 3600);
  s.ID = *Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // The explicit length keeps the leading NUL. These four bytes encode to AAH+/w==, which
  // exercises the plus sign, the slash and the padding of standard base64.
  s.Sealed = std::string("\x00\x01\xfe\xff", 4);
  s.Names = {"a", "b"};
  s.Numbers = {3, 1};
  s.Block = Inner{"blk", 2};
  // The three entries cover the three states of a list: filled, never filled (null) and filled but
  // empty ([]). They are inserted as b, a, B and come out as B, a, b.
  s.Tables["b"] = {"t2"};
  s.Tables["a"] = List<std::string>();
  s.Tables["B"] = List<std::string>({});
  s.Nested = Inner{"n", 0};
  // The source order z, a, f is not kept: nlohmann::json sorts object keys by default, so the
  // expected text has a, f, z.
  s.Any = nlohmann::json::parse(R"({"z":1,"a":[true,null,"s"],"f":0.5})");
  return s;
}

// Serves both as the expected output and as the decoder's input, so it has to be compact, in tuple
// order and with the escapes the encoder produces; otherwise the round trip would not reproduce
// it.
constexpr const char* kFullSample =
    R"({"flag":true,"big":-9223372036854775808,"small":2147483647,"unsigned":18446744073709551615,)"
    R"("ratio":0.25,"text":"x\u003cy","at":"2026-03-29T01:30:00.12+02:00",)"
    R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","sealed":"AAH+/w==","names":["a","b"],"numbers":[3,1],)"
    R"("block":{"name":"blk","count":2},"tables":{"B":[],"a":null,"b":["t2"]},"nested":{"name":"n"},)"
    R"("any":{"a":[true,null,"s"],"f":0.5,"z":1}})";

TEST(JsonRecord, EncodesEveryFieldType) {
  EXPECT_EQ(EncodeJson(FullSample()), kFullSample);
}

TEST(JsonRecord, RoundTripsEveryFieldType) {
  Sample back;
  ASSERT_TRUE(DecodeJson(kFullSample, back).has_value());
  EXPECT_EQ(back, FullSample());
  // Checked on its own so that the UTC offset is pinned whatever equality of Time takes into
  // account.
  EXPECT_EQ(back.At.Offset(), 2 * 3600);
  EXPECT_EQ(EncodeJson(back), kFullSample);
  // Ties the two routes to indented text together: encoding with indentation must equal indenting
  // the compact form.
  EXPECT_EQ(EncodeJsonIndent(back), json::Indent(kFullSample));
}

TEST(JsonRecord, ZeroValueWritesNullForUnsetListsAndBytes) {
  EXPECT_EQ(EncodeJson(Sample{}),
            R"({"flag":false,"big":0,"small":0,"unsigned":0,"ratio":0,"text":"","at":"0001-01-01T00:00:00Z",)"
            R"("id":"00000000-0000-0000-0000-000000000000","sealed":null,"names":null,"numbers":[],"block":null,)"
            R"("tables":{},"nested":{"name":""},"any":null})");
}

TEST(JsonRecord, NullAndEmptySurviveRoundTrip) {
  Sample s;
  s.Names.set_empty();
  // Assigning an empty string counts as filling, so this writes "" where an untouched Bytes writes
  // null.
  s.Sealed = "";
  std::string text = EncodeJson(s);
  EXPECT_THAT(text, HasSubstr(R"("sealed":"","names":[])"));
  Sample back;
  ASSERT_TRUE(DecodeJson(text, back).has_value());
  EXPECT_FALSE(back.Names.is_null());
  EXPECT_FALSE(back.Sealed.is_null());
  EXPECT_EQ(EncodeJson(back), text);

  // null read over filled values makes them null again.
  ASSERT_TRUE(DecodeJson(R"({"sealed":null,"names":null,"numbers":null,"block":null,"tables":null})", back));
  // For lists and bytes null resets the target, whereas null for a plain string leaves the old
  // value, as the case table for duplicate keys shows.
  EXPECT_TRUE(back.Names.is_null());
  EXPECT_TRUE(back.Sealed.is_null());
  EXPECT_FALSE(back.Block.has_value());
}

TEST(JsonRecord, ListKnowsWhenItWasFilled) {
  List<int> l;
  EXPECT_TRUE(l.is_null());
  l.push_back(1);
  // Clearing removes the elements but not the filled state; only set_null goes back to null. Even
  // resize(0) on a null list marks it as filled.
  l.clear();
  EXPECT_FALSE(l.is_null());
  l.set_null();
  EXPECT_TRUE(l.is_null());
  l.resize(0);
  EXPECT_FALSE(l.is_null());
  List<int> from_vector = std::vector<int>{};
  EXPECT_FALSE(from_vector.is_null());
  // Between two Lists the null state is part of equality. Without that, comparing whole records
  // would miss a null that came back as [].
  EXPECT_NE(List<int>(), from_vector);
  Bytes b;
  EXPECT_TRUE(b.is_null());
  b = std::string();
  EXPECT_FALSE(b.is_null());
  EXPECT_NE(Bytes(), b);
  // Against plain containers only the contents count.
  EXPECT_TRUE(b == std::string());
  EXPECT_TRUE(Bytes("ab") == "ab");
  EXPECT_TRUE(List<int>() == std::vector<int>());
  EXPECT_TRUE((List<int>{1, 2} == std::vector<int>{1, 2}));
}

TEST(JsonRecord, OmitEmpty) {
  EXPECT_EQ(EncodeJson(Sparse{}),
            R"({"at":"0001-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000","nested":{"name":""}})");
  Sparse s;
  // Filled but empty bytes and lists are dropped just like null ones, so omitempty loses the
  // distinction that a plain field keeps.
  s.Sealed = "";
  s.Names.set_empty();
  s.Block = Inner{};  // present but empty: still written, like a non-nil pointer
  // Negative zero compares equal to zero and is therefore omitted, although a plain double writes
  // it as -0.
  s.Ratio = -0.0;
  EXPECT_EQ(EncodeJson(s), R"({"at":"0001-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000",)"
                           R"("block":{"name":""},"nested":{"name":""}})");
  s.Flag = true;
  s.Big = -1;
  s.Unsigned = 1;
  s.Ratio = 1e-9;
  s.Text = "t";
  s.Sealed = "x";
  // Containers count as empty by their size, not by their contents, so a list holding one empty
  // string, a vector holding one 0 and a map with a zero value are all written.
  s.Names = {""};
  s.Numbers = {0};
  s.Counts["k"] = 0;
  EXPECT_EQ(EncodeJson(s),
            R"({"flag":true,"big":-1,"unsigned":1,"ratio":1e-9,"text":"t","at":"0001-01-01T00:00:00Z",)"
            R"("id":"00000000-0000-0000-0000-000000000000","sealed":"eA==","names":[""],"numbers":[0],)"
            R"("block":{"name":""},"counts":{"k":0},"nested":{"name":""}})");
}

TEST(JsonDecode, KeysMatchExactlyThenWithoutCaseLastWins) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Members are applied in document order, and an exact match does not outrank a later one in
  // another case: "text" then "Text" ends with b, the reverse order with a.
  const Case cases[] = {
      {R"({"text":"a"})", "a"},
      {R"({"TEXT":"a"})", "a"},
      {R"({"tExT":"a"})", "a"},
      {R"({"text":"a","Text":"b"})", "b"},
      {R"({"Text":"b","text":"a"})", "a"},
      {R"({"text":"a","text":"b","text":"c"})", "c"},
      {R"({"text":"a","text":null})", "a"},  // null leaves the value
      {R"({"texts":"a"})", ""},              // unknown key
      {R"({"te xt":"a","unknown":{"deep":[1,2,{"x":null}]}})", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that an expected empty string proves the key was not applied.
    Sample s;
    ASSERT_TRUE(DecodeJson(c.doc, s).has_value()) << c.doc;
    EXPECT_EQ(s.Text, c.want) << c.doc;
  }
}

TEST(JsonDecode, LaterNestedMembersMergeLikeGo) {
  Sample s;
  ASSERT_TRUE(DecodeJson(R"({"nested":{"name":"x","count":3},"nested":{"count":4},)"
                         R"("block":{"name":"p"},"BLOCK":{"count":1},"names":["a","b"],"names":["c"],)"
                         R"("tables":{"x":["1"]},"tables":{"y":["2"]}})",
                         s)
                  .has_value());
  // Records merge member by member: the second "nested" sets only count, turning {x, 3} into {x,
  // 4}. The optional block merges the same way, and maps gain keys, but a list is replaced as a
  // whole.
  EXPECT_EQ(s.Nested, (Inner{"x", 4}));
  EXPECT_EQ(s.Block, (Inner{"p", 1}));
  EXPECT_EQ(s.Names, (List<std::string>{"c"}));
  EXPECT_EQ(s.Tables.size(), 2u);
}

TEST(JsonDecode, SkipsByteOrderMarkAndKeepsUnsetFields) {
  Sample s;
  s.Big = 42;
  ASSERT_TRUE(DecodeJson("\xEF\xBB\xBF{\"text\":\"bom\"}", s).has_value());
  EXPECT_EQ(s.Text, "bom");
  // Members absent from the document keep what they held, so decoding into a used record overlays
  // it; start from a fresh one when old values must not show through.
  EXPECT_EQ(s.Big, 42);
  // A BOM anywhere else is not whitespace.
  EXPECT_FALSE(DecodeJson(" \xEF\xBB\xBF{}", s).has_value());
  // At most one mark is skipped.
  EXPECT_FALSE(DecodeJson("\xEF\xBB\xBF\xEF\xBB\xBF{}", s).has_value());
}

TEST(JsonDecode, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  Sample s;
  ASSERT_TRUE(DecodeJson("{\"text\":\"a\xff\xfe" "b\"}", s).has_value());
  EXPECT_EQ(s.Text, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  ASSERT_TRUE(DecodeJson(R"({"text":"x\ud800y\udc00\ud83d\ude00\"\\ud800"})", s).has_value());
  EXPECT_EQ(s.Text, "x\xef\xbf\xbdy\xef\xbf\xbd\xf0\x9f\x98\x80\"\\ud800");
  // Invalid bytes outside strings stay a syntax error.
  EXPECT_FALSE(DecodeJson("{\"text\":\"a\"\xff}", s).has_value());
}

TEST(JsonDecode, RejectsWrongTypesWithClearMessages) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Integer members refuse any fraction or exponent, even for whole values such as 1.0 and 1e2,
  // and the range cases sit one past each limit. Nested members are named by their path, as in
  // block.count or tables.db, but a bad list element is reported without its index. Syntax is
  // reported ahead of content: the bad base64 without a closing brace gives a JSON error, and the
  // same text with the brace a base64 error.
  const Case cases[] = {
      {R"({"big":"1"})", "cannot unmarshal string into field big of type int64"},
      {R"({"big":1.5})", "cannot unmarshal number 1.5 into field big of type int64"},
      {R"({"big":1e2})", "cannot unmarshal number 1e2 into field big of type int64"},
      {R"({"big":1.0})", "cannot unmarshal number 1.0 into field big of type int64"},
      {R"({"big":9223372036854775808})", "cannot unmarshal number 9223372036854775808 into field big"},
      {R"({"big":-9223372036854775809})", "cannot unmarshal number -9223372036854775809 into field big"},
      {R"({"big":123456789012345678901234567890})", "into field big of type int64"},
      {R"({"small":2147483648})", "cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"unsigned":-1})", "cannot unmarshal number -1 into field unsigned of type uint64"},
      {R"({"unsigned":18446744073709551616})", "into field unsigned of type uint64"},
      {R"({"flag":1})", "cannot unmarshal number into field flag of type bool"},
      {R"({"flag":"true"})", "cannot unmarshal string into field flag of type bool"},
      {R"({"ratio":"0.5"})", "cannot unmarshal string into field ratio of type float64"},
      {R"({"ratio":1e400})", "number overflow"},
      {R"({"text":5})", "cannot unmarshal number into field text of type string"},
      {R"({"text":{}})", "cannot unmarshal object into field text of type string"},
      {R"({"names":"a"})", "cannot unmarshal string into field names of type []string"},
      {R"({"names":[1]})", "cannot unmarshal number into field names of type string"},
      {R"({"numbers":{}})", "cannot unmarshal object into field numbers of type []int64"},
      {R"({"block":[]})", "cannot unmarshal array into field block of type object"},
      {R"({"block":{"count":"x"}})", "cannot unmarshal string into field block.count of type int64"},
      {R"({"tables":{"db":[2]}})", "cannot unmarshal number into field tables.db of type string"},
      {R"({"tables":[]})", "cannot unmarshal array into field tables of type map[string][]string"},
      {R"({"id":""})", "field id: invalid UUID length: 0"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950x"})", "field id: invalid UUID format"},
      {R"({"id":7})", "cannot unmarshal number into field id of type UUID"},
      {R"({"at":"2026-13-01T00:00:00Z"})", "field at: parsing time"},
      {R"({"at":"yesterday"})", "field at: parsing time"},
      {R"({"at":0})", "cannot unmarshal number into field at of type time"},
      {R"({"sealed":"abc"})", "field sealed: illegal base64 data"},
      {R"({"sealed":"a$==")", "invalid JSON"},
      {R"({"sealed":"a$=="})", "field sealed: illegal base64 data"},
      {R"({"sealed":"YQ="})", "field sealed: illegal base64 data"},
      {R"([])", "cannot unmarshal array into value of type object"},
      {R"("x")", "cannot unmarshal string into value of type object"},
      {R"({"text":"a"} x)", "invalid JSON: parse error"},
      {R"({"text":"a"}{})", "invalid JSON: parse error"},
      {R"({"text":"a")", "invalid JSON: parse error"},
      {"", "invalid JSON: parse error"},
      {R"({"text":'a'})", "invalid JSON: parse error"},
      {"{\"text\":\"a\tb\"}", "invalid JSON: parse error"},
      {R"({"text":"a",})", "invalid JSON: parse error"},
      {R"({"big":01})", "invalid JSON: parse error"},
      {R"({"big":NaN})", "invalid JSON: parse error"},
  };
  for (const auto& c : cases) {
    // Starts from a filled record so that a partial write would show. Several documents fail only
    // after a valid member, and the target must still be unchanged.
    Sample s = FullSample();
    auto r = DecodeJson(c.doc, s);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.doc;
    // Wrong types, bad values and syntax errors share this one error kind, so callers can test for
    // it without looking at the message.
    EXPECT_TRUE(r.error().Is(ErrInvalidJson)) << c.doc;
    EXPECT_EQ(s, FullSample()) << "target changed by failed decode of " << c.doc;
  }
}

TEST(JsonDecode, IntegerLimits) {
  Sample s;
  ASSERT_TRUE(DecodeJson(R"({"big":-9223372036854775808,"small":-2147483648,"unsigned":18446744073709551615})", s));
  EXPECT_EQ(s.Big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.Small, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(s.Unsigned, std::numeric_limits<uint64_t>::max());
  // Minus zero is accepted as the integer 0, and a number without a fraction is accepted for a
  // double.
  ASSERT_TRUE(DecodeJson(R"({"big":-0,"ratio":7})", s));
  EXPECT_EQ(s.Big, 0);
  EXPECT_EQ(s.Ratio, 7.0);
}

TEST(JsonDecode, UuidForms) {
  // Upper case, missing hyphens, braces and the urn prefix are accepted on input, but the value is
  // written back in the lower-case hyphenated form.
  const char* forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* f : forms) {
    Sample s;
    ASSERT_TRUE(DecodeJson(std::string(R"({"id":")") + f + "\"}", s).has_value()) << f;
    EXPECT_EQ(s.ID.String(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  }
}

TEST(JsonDecode, DepthLimit) {
  // The limit is inclusive: exactly kMaxDepth open brackets pass and one more fails.
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  nlohmann::json any;
  EXPECT_TRUE(DecodeJson(ok, any).has_value());
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  auto r = DecodeJson(deep, any);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("nesting deeper than 512 levels"));
  // Left unclosed, so an error is due in any case; what matters is that 100000 levels lead to a
  // returned error and not to an exhausted stack. The objects below try the same depth through a
  // member.
  std::string hostile(100000, '[');
  Sample s;
  EXPECT_FALSE(DecodeJson(hostile, s).has_value());
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"nested\":";
  EXPECT_FALSE(DecodeJson(objects, s).has_value());
}

TEST(JsonStream, ArrayElementsOneAtATime) {
  std::vector<std::string> seen;
  // A failed decode is returned from the callback through CORVID_TRY, which makes
  // ParseArrayElements fail with it.
  auto collect = [&](json::Value&& v) -> Result<void> {
    Inner in;
    CORVID_TRY(json::DecodeValue(v, in));
    seen.push_back(in.Name);
    return {};
  };
  auto r = json::ParseArrayElements(R"([{"name":"a","count":1},{"name":"b","x":[[1],{"y":2}]}, {"name":"c"}])", collect);
  ASSERT_TRUE(r.has_value());
  // The bool inside the result tells an array, even an empty one, from a null document, which
  // succeeds with false and delivers no elements.
  EXPECT_TRUE(*r);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  seen.clear();
  r = json::ParseArrayElements(" null ", collect);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  r = json::ParseArrayElements("[]", collect);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(seen.empty());

  // Not an array, broken documents, and an element the caller refuses.
  for (const char* bad : {R"({"name":"a"})", "5", "[{\"name\":1}]", "[{}", "[1,]"}) {
    auto bad_r = json::ParseArrayElements(bad, collect);
    ASSERT_FALSE(bad_r.has_value()) << bad;
    EXPECT_TRUE(bad_r.error().Is(ErrInvalidJson)) << bad;
  }
  const Error stop("stop here");
  // Counts deliveries to show that the refusal stops the walk: the callback fails on 2, and 3 is
  // not handed over. The caller's own error comes back recognisable by Is.
  int calls = 0;
  r = json::ParseArrayElements("[1,2,3]", [&](json::Value&&) -> Result<void> {
    if (++calls == 2) return Unexpected(stop);
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(stop));
  EXPECT_EQ(calls, 2);
}

TEST(JsonGeneric, AdHocDocuments) {
  nlohmann::json any;
  // The duplicate "b" keeps its last value, and 18446744073709551615 must come through as an
  // unsigned integer, since a double would round it.
  ASSERT_TRUE(DecodeJson(R"({"b":1,"a":{"x":[1,-2,18446744073709551615,0.5]},"b":"<last>"})", any).has_value());
  EXPECT_EQ(any["b"], "<last>");
  EXPECT_EQ(EncodeJson(any), R"({"a":{"x":[1,-2,18446744073709551615,0.5]},"b":"\u003clast\u003e"})");
  nlohmann::json null_doc;
  ASSERT_TRUE(DecodeJson("null", null_doc).has_value());
  EXPECT_TRUE(null_doc.is_null());
  // A typed record can be taken from an ad-hoc value by writing it out again.
  Inner inner;
  ASSERT_TRUE(DecodeJson(EncodeJson(nlohmann::json{{"name", "v"}, {"count", 2}}), inner));
  EXPECT_EQ(inner, (Inner{"v", 2}));
}

TEST(JsonGeneric, MapsSortKeysByBytes) {
  // Order follows the bytes: B is 0x42, a is 0x61, b is 0x62, and the two-byte character starts
  // with 0xC3, so it comes last.
  std::map<std::string, int64_t> m{{"b", 1}, {"\xc3\xa4", 2}, {"B", 3}, {"a", 4}};
  EXPECT_EQ(EncodeJson(m), "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa4\":2}");
  EXPECT_EQ(EncodeJsonIndent(std::map<std::string, int64_t>{}), "{}");
  List<int64_t> emptied;
  // Assigning {} counts as filling, hence [] here.
  emptied = {};
  EXPECT_EQ(EncodeJsonIndent(emptied), "[]");
  EXPECT_EQ(EncodeJsonIndent(List<int64_t>{}), "null");  // value-initialised: never filled
}

// The bytes a peer sent, untouched: what a signature or a hash covers.
TEST(RawJsonTest, MembersAndElementsAsTheyStand) {
  // Braces, brackets and an escaped quote stand inside strings, so a scan that only counts
  // brackets would cut a slice short. The odd spacing, 2.50 and -0.0e+1 would change if the value
  // were parsed and written again.
  const std::string doc = "\xEF\xBB\xBF { \"id\" : \"a}\\\"]\" ,\n \"payload\" :\t{ \"x\": [1, 2.50, \"\\u00e4}\"] } ,"
                          " \"n\": -0.0e+1, \"PAYLOAD\": null, \"list\": [ {\"a\":\"[\"} ,true,\"\" ] }";
  auto payload = json::RawMember(doc, "payload");
  ASSERT_TRUE(payload) << payload.error().message();
  // The last member that decoding would apply wins, here in another case.
  EXPECT_EQ(**payload, "null");
  std::string first_only = doc;
  // Renames the rival key with a replacement of the same nine characters' length, after which the
  // lower-case member is the last match.
  first_only.replace(first_only.find("\"PAYLOAD\""), 9, "\"other\"  ");
  EXPECT_EQ(**json::RawMember(first_only, "payload"), "{ \"x\": [1, 2.50, \"\\u00e4}\"] }");
  EXPECT_EQ(**json::RawMember(doc, "id"), "\"a}\\\"]\"");
  EXPECT_EQ(**json::RawMember(doc, "n"), "-0.0e+1");
  // A member that does not exist is a success holding an empty optional, which is why the other
  // checks dereference twice. Input that is no object or is cut off, as in the last checks, is an
  // error instead.
  EXPECT_FALSE(*json::RawMember(doc, "missing"));

  auto list = json::RawMember(doc, "list");
  auto elems = json::RawElements(**list);
  ASSERT_TRUE(elems);
  // The elements are string_views, so the text they were taken from must outlive them.
  EXPECT_EQ(*elems, (std::vector<std::string_view>{"{\"a\":\"[\"}", "true", "\"\""}));
  EXPECT_TRUE(json::RawElements("null")->empty());
  EXPECT_TRUE(json::RawElements(" [ ] ")->empty());
  EXPECT_FALSE(json::RawElements("{}"));
  EXPECT_FALSE(json::RawMember("[1]", "a"));
  EXPECT_FALSE(json::RawMember("{\"a\":1", "a"));
}

TEST(RawJsonTest, CodecWritesAsItStandsAndReadsCompactly) {
  struct R {
    json::RawJson Result;
    json::RawJson Opt;
    static constexpr auto JsonFields() {
      return std::tuple(json::Field("result", &R::Result), json::OmitEmpty("opt", &R::Opt));
    }
  };
  // An empty RawJson counts as empty for omitempty and is written as null in a plain field; a
  // filled one is copied into the output as it stands.
  R r{.Result = {R"({"z":1,"a":[true,null]})"}, .Opt = {}};
  EXPECT_EQ(EncodeJson(r), R"({"result":{"z":1,"a":[true,null]}})");
  EXPECT_EQ(EncodeJson(R{}), R"({"result":null})");
  R back;
  ASSERT_TRUE(DecodeJson(R"({"result": { "z" : 1.50 , "a" : [ "\u00e4" ] }, "opt": 7})", back));
  EXPECT_EQ(back.Result.text, R"({"z":1.50,"a":["ä"]})");
  EXPECT_EQ(back.Opt.text, "7");
}

// Every text of a document or record counts, wherever it stands; bytes
// fields (sealed values) hold binary data and never do.
TEST(JsonNul, FindsTheFirstTextWithANul) {
  struct Case {
    std::string doc;
    // The path to the first text with a NUL: nullopt when there is none, and an empty string when
    // the document itself is that text. Keys are searched too, and a NUL in a key is shown as \0,
    // so the path stays printable.
    std::optional<std::string> where;
  } cases[] = {
      {R"({"target":"/etc\u0000/../tmp/x","itemId":"x"})", "target"},
      {R"({"paths":["a","b\u0000"]})", "paths[1]"},
      {R"({"cfg":{"databases":["ok"],"tables":{"d\u0000b":["t"]}}})", "cfg.tables.d\\0b"},
      {R"({"cfg":{"tables":{"db":["t","\u0000"]}}})", "cfg.tables.db[1]"},
      {R"("\u0000")", ""},
      {R"({"target":"/etc/../tmp/x","n":0,"list":[null,true,1.5]})", std::nullopt},
      {R"({"backslash-zero":"\\0"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(json::NulPath(*doc), c.where) << c.doc;
  }

  auto doc = json::Parse(R"({"cfg":{"username":"a\u0000"}})");
  auto r = json::RefuseNul(*doc, "target");
  ASSERT_FALSE(r);
  // The second argument is put in front of the path with a dot; without it the path starts at the
  // member.
  EXPECT_EQ(r.error().message(), "target.cfg.username contains a NUL byte");
  EXPECT_TRUE(r.error().Is(base::ErrNulByte));
  EXPECT_EQ(json::RefuseNul(*json::Parse(R"({"a":"\u0000"})")).error().message(), "a contains a NUL byte");

  Sample s;
  s.Sealed = Bytes(std::string("\0\1\0", 3));
  s.Tables["db"] = List<std::string>{"ok"};
  // Passes although Sealed holds two NUL bytes, because bytes members are left out of the search.
  EXPECT_TRUE(json::RefuseNulIn(s));
  // The explicit length keeps the x\0y intact. The search has to go through the optional to reach
  // it, and the path uses the JSON keys block and name, not the member names.
  s.Block = Inner{.Name = std::string("x\0y", 3), .Count = 0};
  EXPECT_EQ(json::RefuseNulIn(s, "item").error().message(), "item.block.name contains a NUL byte");
}

}  // namespace
}  // namespace corvid
