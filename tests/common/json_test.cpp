/*
 * Tests the common JSON layer. The strict parser accepts one well-formed value and refuses
 * duplicate keys, trailing text, comments and nesting past JSON_MAX_DEPTH. A lenient parser
 * records each repeated key and where it stood, and a record parser refuses repeats only in a
 * record's own members. The compact and pretty writers and the typed readers for single values and
 * object members are covered too. Readers return an expected-like result whose error message names
 * the offending field, and the tests search that message.
 */
#include "common/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using common::Json;

namespace {

// Builds depth opening brackets followed by depth closing ones, so 3 gives "[[[]]]", a value
// nested exactly depth arrays deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ParseJsonStrict, AcceptsOneValueWithWhitespaceAround) {
  for (const std::string& text : std::vector<std::string>{
           R"({"a":1})",
           " \t\r\n{\"a\":1}\n",
           R"([1,"x",null,true,{}])",
           R"("just text")",
           R"({"a":{"a":1},"b":{"a":2}})",  // the same key in different objects
           R"([{"k":1},{"k":2}])",
           R"({"k":[{"k":{"k":0}}]})",
       }) {
    EXPECT_TRUE(common::parse_json_strict(text)) << text;
  }
}

TEST(ParseJsonStrict, Refuses) {
  struct Case {
    std::string text;
    const char* why;
  };
  // Each case breaks the single-strict-value rule in one way only; why labels the case in a
  // failure message.
  for (const auto& c : std::vector<Case>{
           {"\xEF\xBB\xBF{\"a\":1}", "byte-order mark"},
           {R"({"a":1,"a":2})", "duplicate key"},
           {R"({"x":{"k":1,"k":1}})", "duplicate key in a nested object"},
           {R"([0,{"k":1,"b":0,"k":2}])", "duplicate key in an object inside an array"},
           {R"({"a":1} x)", "junk after the value"},
           {R"({"a":1}{})", "a second value"},
           {R"({"a":1},)", "a comma after the value"},
           {"", "empty text"},
           {" \n", "whitespace only"},
           {"{\"a\":\"\xFF\"}", "ill-formed UTF-8"},
           {"{'a':1}", "single quotes"},
           {"{\"a\":1} // note", "a comment"},
           {"[1,]", "a trailing comma"},
           {"{\"a\":1e400}", "a number out of range"},
           {std::string("{\"a\":1}\0", 8), "a NUL after the value"},
           {std::string("{\"a\":1}\0junk", 12), "junk after a NUL"},
           {std::string("{\"a\":\"x\0y\"}", 11), "a raw NUL inside a string"},
       }) {
    EXPECT_FALSE(common::parse_json_strict(c.text)) << c.why;
  }
}

TEST(ParseJsonStrict, DuplicateKeyIsNamed) {
  const auto parsed = common::parse_json_strict(R"({"zelk_id":"a","zelk_id":"b"})");
  ASSERT_FALSE(parsed);
  // The message names the repeated key in backticks, so a caller can point at the offending field.
  EXPECT_NE(parsed.error().message.find("duplicate field `zelk_id`"), std::string::npos) << parsed.error().message;
}

TEST(ParseJsonStrict, NestingIsBounded) {
  // The limit is inclusive: exactly JSON_MAX_DEPTH nested arrays parse, one more is refused, and a
  // far deeper input is refused as well.
  EXPECT_TRUE(common::parse_json_strict(nested_arrays(common::JSON_MAX_DEPTH)));
  EXPECT_FALSE(common::parse_json_strict(nested_arrays(common::JSON_MAX_DEPTH + 1)));
  EXPECT_FALSE(common::parse_json_strict(nested_arrays(100000)));
}

TEST(ParseJsonNotingRepeats, ListsEachRepeatWhereItStandsAndKeepsTheLaterValue) {
  struct Case {
    std::string text;
    std::vector<common::RepeatedKey> repeats;
    std::string kept;  // the compact value after the parse
  };
  // A repeat is recorded as the path to its object, with array positions written as decimal
  // strings, plus the key. The later value is kept, yet the key stays where it first appeared, as
  // the fourth case shows with k still before b.
  for (const auto& c : std::vector<Case>{
           {R"({"a":1,"b":2})", {}, R"({"a":1,"b":2})"},
           {R"({"a":1,"a":2})", {{{}, "a"}}, R"({"a":2})"},
           {R"({"x":{"k":1,"k":{"z":0}},"y":0})", {{{"x"}, "k"}}, R"({"x":{"k":{"z":0}},"y":0})"},
           {R"([0,{"k":1,"b":0,"k":2}])", {{{"1"}, "k"}}, R"([0,{"k":2,"b":0}])"},
           {R"({"h":[{"n":1},{"n":2,"n":3}]})", {{{"h", "1"}, "n"}}, R"({"h":[{"n":1},{"n":3}]})"},
       }) {
    const auto parsed = common::parse_json_noting_repeats(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->repeated_keys, c.repeats) << c.text;
    EXPECT_EQ(common::to_compact_json(parsed->value), c.kept) << c.text;
  }
  // Everything else parse_json_strict refuses is still refused.
  EXPECT_FALSE(common::parse_json_noting_repeats("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(common::parse_json_noting_repeats(nested_arrays(common::JSON_MAX_DEPTH + 1)));
}

TEST(ParseRecordJson, RefusesRepeatsOnlyInTheRecordsOwnMembers) {
  // Only the top-level object and the members named here count as the record's own; a repeat
  // inside any other member's value is read without complaint.
  const std::vector<std::string_view> own = {"id", "state", "history"};
  struct Case {
    std::string text;
    bool reads;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"a","extra":{"k":1,"k":2}})", true},
           {R"({"id":"a","extra":[{"k":1,"k":2}]})", true},
           {R"({"id":"a","id":"b"})", false},
           {R"({"id":"a","extra":1,"extra":2})", false},  // the record's own object
           {R"({"id":"a","state":{"live":null,"live":null}})", false},
           {R"({"id":"a","history":[{"n":"x","n":"y"}]})", false},
           {R"([{"k":1,"k":2}])", false},  // a record given as an array has no unknown members
       }) {
    const auto parsed = common::parse_record_json(c.text, own);
    EXPECT_EQ(parsed.has_value(), c.reads) << c.text;
    if (!parsed) {
      EXPECT_NE(parsed.error().message.find("duplicate field `"), std::string::npos) << c.text;
    }
  }
}

TEST(ParseJsonStrict, AnObjectOfManyKeysReadsWholeAndStillRefusesARepeat) {
  std::string text = "{";
  // Builds {"k0":0,"k1":1,...} with a comma before every key but the first, leaving the brace open
  // so one string serves both a whole object and one with a repeated k17 appended.
  for (int i = 0; i < 5000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  const auto parsed = common::parse_json_strict(text + "}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 5000u);
  EXPECT_EQ((*parsed)["k4999"], 4999);
  EXPECT_FALSE(common::parse_json_strict(text + ",\"k17\":0}"));
}

TEST(ToCompactJson, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const Json value = {{"k", "\"\\\b\f\n\r\t\x01\x1f/ é\x7f"}};
  EXPECT_EQ(common::to_compact_json(value), "{\"k\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/ é\x7f\"}");
}

TEST(ToCompactJson, WritesNoWhitespaceAndKeepsKeyOrder) {
  Json value = Json::object();
  // The expected text lists z, a, m as inserted rather than sorted, so this Json type keeps
  // insertion order.
  value["z"] = 1;
  value["a"] = Json::array({1, "two", nullptr, false});
  value["m"] = Json::object();
  EXPECT_EQ(common::to_compact_json(value), R"({"z":1,"a":[1,"two",null,false],"m":{}})");
}

TEST(ToCompactJson, IllFormedUtf8BecomesReplacementCharacter) {
  // A byte that is not valid UTF-8 is written as the replacement character's encoding, while the
  // bytes on either side are kept.
  const Json value = std::string("a\xFF" "b");
  EXPECT_EQ(common::to_compact_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(ToPrettyJson, IndentsByTwoWithoutFinalNewline) {
  // Two spaces per nesting level, a space after each colon, and nothing after the closing brace.
  EXPECT_EQ(common::to_pretty_json(Json{{"a", Json::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(ValueReaders, U32) {
  struct Case {
    const char* json;
    bool ok;
    std::uint32_t want;
  };
  // Only a JSON integer from 0 to 4294967295 reads. Negatives fail, as do larger values (even
  // beyond 64 bits), numbers written with a fraction or exponent even when whole, strings,
  // booleans and null.
  for (const auto& c : std::vector<Case>{{"0", true, 0},
                                         {"4294967295", true, 4294967295u},
                                         {"-1", false, 0},
                                         {"4294967296", false, 0},
                                         {"18446744073709551616", false, 0},
                                         {"12.0", false, 0},
                                         {"1e3", false, 0},
                                         {"\"5\"", false, 0},
                                         {"true", false, 0},
                                         {"null", false, 0}}) {
    const auto got = common::u32_value(Json::parse(c.json));
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

TEST(ValueReaders, I64) {
  // i64_value covers the full signed 64-bit range and refuses one past its top, any fraction and
  // any numeric string.
  EXPECT_EQ(common::i64_value(Json::parse("-5")).value(), -5);
  EXPECT_EQ(common::i64_value(Json::parse("9223372036854775807")).value(), INT64_MAX);
  EXPECT_EQ(common::i64_value(Json::parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_FALSE(common::i64_value(Json::parse("9223372036854775808")));
  EXPECT_FALSE(common::i64_value(Json::parse("1.5")));
  EXPECT_FALSE(common::i64_value(Json::parse("\"1\"")));
}

TEST(ValueReaders, StringsAndBooleans) {
  // The nullable readers map null to an empty optional but still fail on any other wrong type,
  // such as an array.
  EXPECT_EQ(common::string_value(Json("")).value(), "");
  EXPECT_FALSE(common::string_value(Json(nullptr)));
  EXPECT_FALSE(common::string_value(Json(5)));
  EXPECT_EQ(common::nullable_string_value(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(common::nullable_string_value(Json("x")).value(), "x");
  EXPECT_FALSE(common::nullable_string_value(Json::array()));
  EXPECT_EQ(common::nullable_u32_value(Json(nullptr)).value(), std::nullopt);
  EXPECT_TRUE(common::bool_value(Json(true)).value());
  EXPECT_FALSE(common::bool_value(Json(1)));
}

TEST(MemberReaders, MissingNullAndWrongForm) {
  // One object holds a member of each kind, plus a null and a wrongly typed array, so each reader
  // meets the present, missing, null and wrong-form cases.
  const Json object = Json::parse(R"({"s":"text","n":null,"u":7,"i":-7,"b":false,"bad":[1]})");

  EXPECT_EQ(common::required_string(object, "s").value(), "text");
  const auto missing = common::required_string(object, "absent");
  ASSERT_FALSE(missing);
  // A missing member gives this exact message with the name in backticks; for a wrongly typed one
  // the test only requires the name to appear.
  EXPECT_EQ(missing.error().message, "missing field `absent`");
  const auto wrong = common::required_string(object, "bad");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("bad"), std::string::npos) << wrong.error().message;
  // The required readers refuse null, while the optional readers below treat null like an absent
  // member.
  EXPECT_FALSE(common::required_string(object, "n"));

  EXPECT_EQ(common::optional_string(object, "absent").value(), std::nullopt);
  EXPECT_EQ(common::optional_string(object, "n").value(), std::nullopt);
  EXPECT_EQ(common::optional_string(object, "s").value(), "text");
  EXPECT_FALSE(common::optional_string(object, "bad"));

  EXPECT_EQ(common::required_u32(object, "u").value(), 7u);
  // -7 fails as u32 but reads as i64 on the next lines.
  EXPECT_FALSE(common::required_u32(object, "i"));
  EXPECT_EQ(common::optional_u32(object, "n").value(), std::nullopt);
  EXPECT_EQ(common::required_i64(object, "i").value(), -7);
  EXPECT_EQ(common::optional_i64(object, "absent").value(), std::nullopt);
  EXPECT_EQ(common::optional_bool(object, "b").value(), false);
  EXPECT_FALSE(common::optional_bool(object, "u"));

  // Looking up a member in a non-object yields nullptr rather than an error.
  EXPECT_EQ(common::find_member(Json::array(), "s"), nullptr);
}
