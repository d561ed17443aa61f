#include "common/json.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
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

// Builds the value as the library's own DOM parser does, refusing as it goes a key given twice in one
// object and nesting deeper than JSON_MAX_DEPTH. Each key is looked up once, by the insertion itself.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(Json& root) : root_(root) {}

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
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [at, inserted] = members.emplace(key, Json());
    if (!inserted) throw Refused{fmt::format("duplicate field `{}`", key)};
    slot_ = &at->second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // Places a value where the parse stands: the root, the next element of the open array, or the value
  // of the key just read. Returns where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    *slot_ = std::move(value);
    return slot_;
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
  std::vector<Json*> open_;  // the containers still open, outermost first
  Json* slot_ = nullptr;     // the value of the key read last
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // The parser would skip a byte-order mark silently; a record file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON text");
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it; a raw
  // NUL is never valid JSON, inside a string or out.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the JSON text");

  try {
    Json root;
    StrictDomBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    return root;
  } catch (const Refused& refused) {
    return fail(refused.message);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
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
