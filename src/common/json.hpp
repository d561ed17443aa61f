#pragma once
// Strict JSON reading and never-failing writing, shared by every reader of the program's records
// and of the JSON that reaches it from outside.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace common {

using Json = nlohmann::ordered_json;

// Deeper nesting fails the parse, so that nothing downstream recurses without bound.
inline constexpr int JSON_MAX_DEPTH = 128;

// Parses a text that holds exactly one JSON value with nothing but JSON whitespace around it.
// Fails on a byte-order mark, on a key given twice in any object at any depth, on nesting deeper
// than JSON_MAX_DEPTH, on ill-formed UTF-8 and on anything after the value.
Result<Json> parse_json_strict(std::string_view text);

// A key given twice in one object: the keys and array indexes (in decimal) that lead from the top to
// that object, and the key.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;

  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

struct ParsedJson {
  Json value;
  std::vector<RepeatedKey> repeated_keys;
};

// As parse_json_strict, except that a key given twice in one object is not refused: the later value
// takes the first one's place, and the repeat is listed.
Result<ParsedJson> parse_json_noting_repeats(std::string_view text);

// The text of a record whose own members are `own_keys`, parsed as parse_json_strict does except that
// a key repeated inside the value of a member the record does not know is no fault: that value is not
// the record's. A repeat in the record's own object, or inside one of its own members, fails with
// "duplicate field `KEY`"; a record that is not an object has no unknown members.
Result<Json> parse_record_json(std::string_view text, std::span<const std::string_view> own_keys);

// The compact text of a value: no whitespace, no final newline; only '"', '\\' and characters
// below U+0020 are escaped, everything else is written as UTF-8. Never throws: ill-formed UTF-8
// inside a string is written as U+FFFD.
std::string to_compact_json(const Json& value);

// The same pretty-printed with two-space indentation, without a final newline.
std::string to_pretty_json(const Json& value);

// What a value is, for failure texts: "null", "integer `5`", "string \"x\"", "map" ...
std::string describe_json(const Json& value);

// Value readers: the value itself must have the form, else "invalid type: ..., expected ...".
// A u32 or i64 is a JSON integer (no fraction, no exponent) within range; a number out of range
// fails with "invalid value: ...".
Result<std::string> string_value(const Json& value);
Result<std::optional<std::string>> nullable_string_value(const Json& value);  // null gives nothing
Result<std::uint32_t> u32_value(const Json& value);
Result<std::optional<std::uint32_t>> nullable_u32_value(const Json& value);  // null gives nothing
Result<std::int64_t> i64_value(const Json& value);
Result<bool> bool_value(const Json& value);

// The member `key` of an object, or null when it has none (or is not an object).
const Json* find_member(const Json& object, std::string_view key);

// Member readers. A missing required member fails with "missing field `KEY`"; a missing or null
// optional member gives nothing; a value of the wrong form fails naming the member.
Result<std::string> required_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<std::uint32_t> required_u32(const Json& object, std::string_view key);
Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key);
Result<std::int64_t> required_i64(const Json& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_i64(const Json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key);

}  // namespace common
