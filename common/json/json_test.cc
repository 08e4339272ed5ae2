/*
 * Tests the JSON layer from outside: the compact writer's key order, escapes, double layout and
 * UTF-8 repair; what parse_json accepts and refuses, with the nesting limit, NUL handling and
 * exact error texts; and that parse_json_value accepts the same texts and builds the same-typed
 * value. The agreement test expands '@' in each pattern into fillers of different lengths and runs
 * each with the long-string threshold at its default and at 1. That way, both the parser's string
 * path and parse_json_value's own decoder meet every input.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common {
namespace {

// Gives the error text with an "ERR: " prefix instead of the written value, so a refused input
// shows its reason in the failed expectation.
std::string roundtrip(std::string_view text) {
  Result<JsonValue> value = parse_json(text);
  return value.ok() ? write_json(*value) : "ERR: " + value.error();
}

TEST(JsonWriteTest, CompactOutputInByteOrder) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {R"({"b":1, "a":[true,false,null], "B":{}})", R"({"B":{},"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\u0041\u00e9/")", "\"A\xC3\xA9/\""},
      {R"("\b\t\n\f\r\u0001\u001f\u007f\"\\")", "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\\"\\\\\""},
      {"1.50", "1.5"},
      {"5.0", "5.0"},
      {"100", "100"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"1e300", "1e300"},
      {"0.1", "0.1"},
      {"-0.000001", "-1e-6"},
      {"0.00001", "0.00001"},
      {"123456.789", "123456.789"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
  };
  // Worked cases: "B" (0x42) sorts before "a" (0x61), and the key starting 0xC3 after "z". 1e15
  // prints as scientific digits "1" with exponent 15; since 15 < 16 it is laid out as "1" plus 15
  // zeros plus ".0". -0.000001 has exponent -6, below -5, so it stays "-1e-6". 2^64 no longer fits
  // uint64_t, reads as a double, and its exponent 19 gives the "e19" form. 0x7F is not below 0x20,
  // so it is written raw.
  for (const Case& c : cases) EXPECT_EQ(roundtrip(c.input), c.output) << c.input;
}

TEST(JsonWriteTest, RepairsInvalidUtf8InStringsAndKeys) {
  using namespace std::string_literals;
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {"bad\xFF", "\"bad" + kFffd + "\""},
      // One replacement per maximal ill-formed subsequence.
      {"\xC0\xAF", "\"" + kFffd + kFffd + "\""},
      {"a\xE2\x82z", "\"a" + kFffd + "z\""},
      {"\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
      // Repaired text is still escaped.
      {"\xFF\n\"\0"s, "\"" + kFffd + "\\n\\\"\\u0000\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  // Each case is checked both as a value and as a key, since write_value writes keys through the
  // same repairing write_string.
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(JsonValue(c.input)), c.output) << c.input;
    JsonValue object = JsonValue::object();
    object[c.input] = 1;
    EXPECT_EQ(write_json(object), "{" + c.output + ":1}") << c.input;
  }
}

// Non-negative integers read as unsigned and negative ones as signed. A fraction or exponent makes
// a double even when the number is whole.
TEST(JsonReadTest, IntegerTypes) {
  EXPECT_TRUE(parse_json("5")->is_number_unsigned());
  EXPECT_EQ(parse_json("-5")->type(), JsonValue::value_t::number_integer);
  EXPECT_TRUE(parse_json("5.0")->is_number_float());
  EXPECT_TRUE(parse_json("5e0")->is_number_float());
  EXPECT_EQ(json_as_u64(&*parse_json("5")), 5u);
  EXPECT_EQ(json_as_u64(&*parse_json("5.0")), std::nullopt);
  EXPECT_EQ(json_as_u64(&*parse_json("-1")), std::nullopt);
  EXPECT_EQ(json_as_i64(&*parse_json("-1")), -1);
  // 2^63 reads as unsigned but exceeds INT64_MAX, so the signed reader refuses it.
  EXPECT_EQ(json_as_i64(&*parse_json("9223372036854775808")), std::nullopt);
  JsonValue built = 3;  // built in code: signed, still a count
  EXPECT_EQ(json_as_u64(&built), 3u);
}

// find_too_deep counts each '[' or '{' outside strings; the 128th open bracket exceeds
// kMaxJsonNesting and is refused before parsing.
TEST(JsonReadTest, Nesting127ParsesAnd128DoesNot) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(127)).ok());
  EXPECT_FALSE(parse_json(nested(128)).ok());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse_json(objects).ok());
  // Wrapping the 127 objects in one array makes the depth 128.
  EXPECT_FALSE(parse_json("[" + objects + "]").ok());
  // Brackets inside strings are no nesting.
  EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\"]").ok());
}

// "[1e400]" and "-1e999" overflow a double and take parse_json's "number out of range" branch, not
// a parse_error.
TEST(JsonReadTest, RejectsWhatIsNotExactlyOneValue) {
  for (const char* bad : {"", " ", "{} {}", "{}x", "\xEF\xBB\xBF{}", "\xC2\xA0{}", "[1,]",
                          "\"a\tb\"", "\"a\rb\"", "nan", "'a'", "{\"a\" 1}", "[1e400]", "-1e999"}) {
    EXPECT_FALSE(parse_json(bad).ok()) << bad;
  }
  for (const char* good : {" {} \r", "\t[]\n", "null", "\"\\ud83d\\ude00\""}) {
    EXPECT_TRUE(parse_json(good).ok()) << good;
  }
}

// Columns count characters up to and including the offending one. In "{} x" the parser stops at
// byte 4, so pos is 3 and the column is 3 + 1. For "" the stop is at the end, where no character
// is added, giving column 0.
TEST(JsonReadTest, ErrorTextsEndWithPosition) {
  EXPECT_EQ(parse_json("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_json("{} x").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_json("\n\nx").error(), "expected value at line 3 column 1");
}

TEST(JsonReadTest, NulByteIsNoEndOfText) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"{\"id\":3,\"method\":\"ping\"}\0junk"s, "trailing characters at line 1 column 25"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"{} \0"s, "trailing characters at line 1 column 4"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"\0"s, "expected value at line 1 column 1"},
      {"\0{}"s, "expected value at line 1 column 1"},
      {"[1,\0]"s, "expected value at line 1 column 4"},
      {"{\"a\":\0}"s, "expected value at line 1 column 6"},
      {"\"a\0b\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{}\n\0"s, "trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) {
    Result<JsonValue> value = parse_json(c.input);
    // ASSERT ends this case before error() would be read from a successful result.
    ASSERT_FALSE(value.ok()) << c.error;
    EXPECT_EQ(value.error(), c.error);
  }
}

// Same type and contents all the way down: operator== takes 5 and 5u, or
// 5 and 5.0, as equal.
bool same_value(const JsonValue& a, const JsonValue& b) {
  // Checking the type first is what tells 5 from 5u and 5.0, which == alone treats as equal.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Stepping both objects together lines keys up because map-backed objects iterate in sorted
    // key order.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

// Each text with every '@' replaced by `filler`, read both ways; strings of
// `long_string_bytes` or more are decoded by parse_json_value's own decoder.
void expect_same_reading(const std::vector<std::string>& texts, const std::string& filler,
                         std::size_t long_string_bytes = kLongJsonStringBytes) {
  // Each '@' becomes the whole filler, so one pattern yields short strings, long strings or long
  // keys depending on the filler.
  for (const std::string& pattern : texts) {
    std::string text;
    for (char c : pattern) {
      if (c == '@') {
        text += filler;
      } else {
        text.push_back(c);
      }
    }
    const Result<JsonValue> full = parse_json(text);
    const std::optional<JsonValue> lean = parse_json_value(text, long_string_bytes);
    const std::string shown = pattern + " (filler of " + std::to_string(filler.size()) +
                              ", long strings from " + std::to_string(long_string_bytes) + ")";
    // Acceptance must agree before values are compared; a mismatch here would make the value check
    // meaningless.
    ASSERT_EQ(lean.has_value(), full.ok()) << shown;
    if (lean) {
      EXPECT_TRUE(same_value(*lean, *full)) << shown;
    }
  }
}

TEST(JsonReadTest, ValueReadingAgreesWithParseJson) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      // Accepted, with strings long and short in every place they can stand.
      R"({"a":"@"})",
      R"("@")",
      " \"@\" \r\n",
      R"({"@":1})",
      R"({"@":1,"@":[2]})",
      R"({"k":"@","k":"short"})",
      R"(["a","@","b",{"c":"@","@":"d"},"e",["@"],"f"])",
      R"([5,-5,5.0,18446744073709551615,1e5,true,false,null,{},[],"@"])",
      R"(["@\n\t\"\\\/\b\f\r\u0041\u00e9\u20AC\ud83d\ude00\u0000@"])",
      "[\"@\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\x7F@\"]",
      R"(["@\\","\"@"])",
      // Refused inside a long string: escapes, surrogates, controls, UTF-8.
      R"(["@\x@"])",
      R"(["@\u12@"])",
      R"(["@\u12"])",
      R"(["@\ud83d@"])",
      R"(["@\ud83d\u0041@"])",
      R"(["@\ud83d\n@"])",
      R"(["@\ude00@"])",
      // Surrogates: the pairs at both ends of the range, then alone, followed
      // by what is no low surrogate, and the pair reversed.
      R"("\ud800\udc00\udbff\udfff")",
      R"("\ud83d")",
      R"(["@\ud83d"])",
      R"("\ude00")",
      R"(["@\ude00"])",
      R"(["@\ud83d\ue000@"])",
      R"(["\ud83d\ue000"])",
      R"(["@\ud83d\udbff@"])",
      R"(["@\ud83d\ud83d\ude00@"])",
      R"(["@\ude00\ud83d@"])",
      R"(["\ude00\ud83d"])",
      R"({"\ud83d\ue000":"@"})",
      "[\"@\x01@\"]",
      "[\"@\t@\"]",
      "[\"@\xC0\xAF@\"]",
      "[\"@\xED\xA0\x80@\"]",
      "[\"@\xF4\x90\x80\x80@\"]",
      "[\"@\xE2\x82\"]",
      "[\"@\xE2\x82\\n\"]",
      "[\"@\xFF@\"]",
      // Refused around one, or before or after it.
      "{\"a\":\"@\n",
      R"({"a":"@)",
      R"(["@" "x"])",
      R"({"a" "@"})",
      R"({"@"})",
      R"(["@",])",
      R"(["@"]x)",
      R"(["@"] ["@"])",
      R"([tru,"@"])",
      R"([1e999,"@"])",
      R"([01,"@"])",
      "\xEF\xBB\xBF[\"@\"]",
      "[\"@\"]\0"s,
      "[\"@\0@\"]"s,
      "[\"@\"," + std::string(127, '[') + std::string(127, ']') + "]",
  };
  // "ab" stays under the default threshold, so every string goes through the parser on both sides.
  expect_same_reading(texts, "ab");
  // With threshold 1, every non-empty literal, keys included, goes through decode_string_literal,
  // while "" literals stay with the parser.
  expect_same_reading(texts, "ab", /*long_string_bytes=*/1);
  // A filler of exactly kLongJsonStringBytes makes each '@' literal long enough for the own
  // decoder at the default threshold.
  expect_same_reading(texts, std::string(kLongJsonStringBytes, 'x'));
  std::string log;
  while (log.size() < 3 * kLongJsonStringBytes) log += "12:00:01 INFO [w\\u00e9] \\\"ok\\\"\\n";
  expect_same_reading(texts, log);
}

TEST(JsonReadTest, ExactTypeReaders) {
  // "s" holds the string "true" and "n" holds null, to show that the readers match the JSON type
  // only.
  JsonValue v = *parse_json(R"({"t":true,"s":"true","n":null,"x":"hi"})");
  EXPECT_TRUE(json_is_true(json_member(v, "t")));
  EXPECT_FALSE(json_is_true(json_member(v, "s")));
  EXPECT_FALSE(json_is_true(json_member(v, "missing")));
  EXPECT_EQ(json_as_string(json_member(v, "n")), nullptr);
  EXPECT_EQ(*json_as_string(json_member(v, "x")), "hi");
  EXPECT_EQ(json_member(JsonValue::array(), "x"), nullptr);
  EXPECT_EQ(json_member_text(v, "x"), "hi");
  // Whatever is no string member reads as "", and as a view that points
  // somewhere: a null view would bind to SQL as NULL.
  for (const char* key : {"t", "n", "missing"}) {
    EXPECT_EQ(json_member_text(v, key), "") << key;
    // A non-null data() is what keeps a missing text from binding to SQL as NULL.
    EXPECT_NE(json_member_text(v, key).data(), nullptr) << key;
  }
  EXPECT_NE(json_member_text(JsonValue::array(), "x").data(), nullptr);
}

}  // namespace
}  // namespace common
