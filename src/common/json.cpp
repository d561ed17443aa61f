#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace common {
namespace {

// Thrown from the parse callback to stop at the first refused construct; never leaves this file.
struct Refused {
  std::string message;
};

std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json(value), expected));
}

std::unexpected<Error> in_field(std::string_view key, const Error& error) {
  return fail(fmt::format("field `{}`: {}", key, error.message));
}

template <class T, class Read>
Result<T> required_member(const Json& object, std::string_view key, Read read) {
  const Json* member = find_member(object, key);
  if (!member) return fail(fmt::format("missing field `{}`", key));
  auto value = read(*member);
  if (!value) return in_field(key, value.error());
  return *std::move(value);
}

template <class T, class Read>
Result<std::optional<T>> optional_member(const Json& object, std::string_view key, Read read) {
  const Json* member = find_member(object, key);
  if (!member || member->is_null()) return std::optional<T>{};
  auto value = read(*member);
  if (!value) return in_field(key, value.error());
  return std::optional<T>{*std::move(value)};
}

// Builds the value as the library's own DOM parser does, refusing nesting deeper than JSON_MAX_DEPTH
// and, by the caller's choice, refusing a key given twice in one object or noting where it stood. The
// later value of a repeated key takes the first one's place. Keys are looked up through an index once
// an object grows past a few members, so an object of many keys is read in linear time.
class DomBuilder {
 public:
  DomBuilder(Json& root, bool refuse_repeats, std::vector<RepeatedKey>& repeats)
      : root_(root), refuse_repeats_(refuse_repeats), repeats_(repeats) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) { return put(Json(value)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Open& object = open_.back();
    auto& members = static_cast<Members&>(object.value->get_ref<Json::object_t&>());
    if (const auto at = find(object, members, key)) {
      if (refuse_repeats_) throw Refused{fmt::format("duplicate field `{}`", key)};
      repeats_.push_back(RepeatedKey{path(), key});
      slot_key_ = &members[*at].first;
      slot_ = &members[*at].second;
      return true;
    }
    members.emplace_back(key, Json());
    if (object.index) {
      object.index->emplace(key, members.size() - 1);
    } else if (members.size() > kLinearLookupMembers) {
      object.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) object.index->emplace(members[i].first, i);
    }
    slot_key_ = &members.back().first;
    slot_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  using Members = Json::object_t::Container;
  static constexpr std::size_t kLinearLookupMembers = 16;

  // A container still open, with where it stands in its parent: under a key, or at an array index.
  struct Open {
    Json* value = nullptr;
    const std::string* key = nullptr;
    std::size_t index_in_parent = 0;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key to member, for large objects
  };

  static std::optional<std::size_t> find(const Open& object, const Members& members, const std::string& key) {
    if (object.index) {
      const auto hit = object.index->find(key);
      if (hit == object.index->end()) return std::nullopt;
      return hit->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key) return i;
    }
    return std::nullopt;
  }

  // The keys and indexes that lead from the top to the innermost open container.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < open_.size(); ++i) {
      out.push_back(open_[i].key ? *open_[i].key : fmt::format("{}", open_[i].index_in_parent));
    }
    return out;
  }

  // Places a value where the parse stands: the root, the next element of the open array, or the value
  // of the key just read. Returns where it went, and under which key or at which index.
  Open place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return Open{&root_, nullptr, 0, nullptr};
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return Open{&elements.back(), nullptr, elements.size() - 1, nullptr};
    }
    *slot_ = std::move(value);
    // The key stays where it is while this value is open: its object gains no member meanwhile.
    return Open{slot_, slot_key_, 0, nullptr};
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (open_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) throw Refused{"recursion limit exceeded"};
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  bool refuse_repeats_;
  std::vector<RepeatedKey>& repeats_;
  std::vector<Open> open_;  // the containers still open, outermost first
  Json* slot_ = nullptr;    // the value of the key read last
  const std::string* slot_key_ = nullptr;  // and that key
};

Result<ParsedJson> parse_json(std::string_view text, bool refuse_repeats) {
  // The parser would skip a byte-order mark silently; a record file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON text");
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it; a raw
  // NUL is never valid JSON, inside a string or out.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the JSON text");

  try {
    ParsedJson parsed;
    DomBuilder builder(parsed.value, refuse_repeats, parsed.repeated_keys);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    return parsed;
  } catch (const Refused& refused) {
    return fail(refused.message);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  auto parsed = parse_json(text, true);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->value);
}

Result<ParsedJson> parse_json_noting_repeats(std::string_view text) { return parse_json(text, false); }

Result<Json> parse_record_json(std::string_view text, std::span<const std::string_view> own_keys) {
  auto parsed = parse_json(text, false);
  if (!parsed) return std::unexpected(parsed.error());
  for (const RepeatedKey& repeat : parsed->repeated_keys) {
    const bool own = !parsed->value.is_object() || repeat.path.empty() ||
                     std::find(own_keys.begin(), own_keys.end(), repeat.path.front()) != own_keys.end();
    if (own) return fail(fmt::format("duplicate field `{}`", repeat.key));
  }
  return std::move(parsed->value);
}

std::string to_compact_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};  // only allocation can fail here
  }
}

std::string to_pretty_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", to_compact_json(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", to_compact_json(value));
    case Json::value_t::string:
      return fmt::format("string {}", to_compact_json(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> string_value(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> nullable_string_value(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = string_value(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{*std::move(text)};
}

Result<std::uint32_t> u32_value(const Json& value) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: {}, expected u32", describe_json(value)));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(max)) {
      return fail(fmt::format("invalid value: {}, expected u32", describe_json(value)));
    }
    return static_cast<std::uint32_t>(n);
  }
  return invalid_type(value, "u32");
}

Result<std::optional<std::uint32_t>> nullable_u32_value(const Json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>{};
  auto n = u32_value(value);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>{*n};
}

Result<std::int64_t> i64_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: {}, expected i64", describe_json(value)));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return invalid_type(value, "i64");
}

Result<bool> bool_value(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &*it;
  }
  return nullptr;
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  return required_member<std::string>(object, key, string_value);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  return optional_member<std::string>(object, key, string_value);
}

Result<std::uint32_t> required_u32(const Json& object, std::string_view key) {
  return required_member<std::uint32_t>(object, key, u32_value);
}

Result<std::optional<std::uint32_t>> optional_u32(const Json& object, std::string_view key) {
  return optional_member<std::uint32_t>(object, key, u32_value);
}

Result<std::int64_t> required_i64(const Json& object, std::string_view key) {
  return required_member<std::int64_t>(object, key, i64_value);
}

Result<std::optional<std::int64_t>> optional_i64(const Json& object, std::string_view key) {
  return optional_member<std::int64_t>(object, key, i64_value);
}

Result<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
  return optional_member<bool>(object, key, bool_value);
}

}  // namespace common
