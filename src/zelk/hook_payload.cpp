#include "zelk/hook_payload.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_set>
#include <utility>

#include "common/hook_output.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "platform/input.hpp"

namespace zelk {

namespace {

// Reads the string members of a few top-level keys from one JSON object without building the rest:
// nested values are parsed (and so checked) but never stored, so a payload's size or its number of
// keys costs only the reading. A top-level key given twice, nesting deeper than JSON_MAX_DEPTH or text
// that is not one strict JSON object fails the whole read.
class TopLevelStrings {
 public:
  explicit TopLevelStrings(std::initializer_list<std::string_view> keys) : keys_(keys), values_(keys.size()) {}

  bool read(std::string_view text) {
    try {
      return nlohmann::json::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false) &&
             top_was_object_;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The value of keys[i] when it was a non-empty string.
  std::optional<std::string> nonempty(std::size_t i) const {
    if (!values_[i] || values_[i]->empty()) return std::nullopt;
    return values_[i];
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar(); }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }
  bool string(std::string& value) {
    if (depth_ == 1 && current_ < keys_.size()) values_[current_] = std::move(value);
    return scalar();
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_was_object_ = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    if (depth_ != 1) return true;
    if (!seen_.insert(key).second) return false;
    current_ = keys_.size();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (key == keys_[i]) current_ = i;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool scalar() {
    if (depth_ == 1) current_ = keys_.size();
    return true;
  }
  bool open() {
    // A key of ours that holds a container holds no string.
    if (depth_ == 1 && current_ < keys_.size()) values_[current_].reset();
    if (depth_ == 1) current_ = keys_.size();
    return ++depth_ <= common::JSON_MAX_DEPTH;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::vector<std::string_view> keys_;
  std::vector<std::optional<std::string>> values_;
  std::unordered_set<std::string> seen_;
  std::size_t current_ = 0;
  int depth_ = 0;
  bool top_was_object_ = false;
};

}  // namespace

HookPayload parse_hook_payload(std::string_view text) {
  HookPayload payload;
  // The parser would skip a byte-order mark, and take a NUL byte for the end of the text.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return payload;
  TopLevelStrings reader({"session_id", "hook_event_name", "agent_id", "notification_type"});
  if (!reader.read(text)) return payload;
  payload.session_id = reader.nonempty(0);
  payload.hook_event_name = reader.nonempty(1);
  payload.agent_id = reader.nonempty(2);
  payload.notification_type = reader.nonempty(3);
  return payload;
}

std::optional<std::vector<std::optional<std::string>>> payload_strings(std::string_view text,
                                                                       std::initializer_list<std::string_view> keys) {
  std::vector<int> occurrences(keys.size(), 0);
  bool nested_value = false;   // one of `keys` holds an object or an array
  std::size_t current = keys.size();  // which of `keys` the top-level member being read is, if any
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      current = keys.size();
      std::size_t i = 0;
      for (std::string_view key : keys) {
        if (parsed == key) {
          ++occurrences[i];
          current = i;
        }
        ++i;
      }
    }
    // Only the top level is looked at: nested objects and arrays are parsed but never built, so a
    // payload nested millions deep costs no memory.
    const bool container = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
    if (container && depth == 1 && current < keys.size()) nested_value = true;
    return !(container && depth >= 1);
  };
  auto doc = nlohmann::json::parse(text.begin(), text.end(), count_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || nested_value) return std::nullopt;
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  std::size_t i = 0;
  for (std::string_view key : keys) {
    if (occurrences[i++] > 1) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      values.emplace_back();
    } else if (it->is_string()) {
      values.emplace_back(it->get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return values;
}

std::optional<std::string> read_all_capped(std::FILE* in, std::size_t max) {
  std::string text;
  bool over = false;
  // Left uninitialised: zeroing it would touch 16 pages of stack that a payload of a few hundred
  // bytes never reaches, and a fresh page costs a fault each.
  std::array<char, 65536> buffer;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && !over) {
      if (text.size() + n > max) {
        over = true;
        text.clear();
        text.shrink_to_fit();
      } else {
        text.append(buffer.data(), n);
      }
    }
    if (n < buffer.size()) break;
  }
  if (over || std::ferror(in)) return std::nullopt;
  return text;
}

bool FirstJsonValueEnd::feed(std::string_view piece) {
  for (const char c : piece) {
    if (done_ || open_ended_) break;
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        open_ended_ = true;
      }
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        done_ = depth_ == 0;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      done_ = --depth_ <= 0;
    }
  }
  return done_;
}

std::optional<std::string> read_hook_input(const InputReader& read, std::size_t max) {
  using Clock = std::chrono::steady_clock;
  const auto give_up_at = platform::input_clock_now() + HOOK_INPUT_WAIT;
  std::string text;
  bool over = false;
  FirstJsonValueEnd value;
  std::optional<Clock::time_point> value_whole_at;
  // Left uninitialised: zeroing it would touch 16 pages of stack that a payload of a few hundred
  // bytes never reaches, and a fresh page costs a fault each.
  std::array<char, 65536> buffer;
  for (;;) {
    const auto deadline = value_whole_at ? std::min(give_up_at, *value_whole_at + HOOK_INPUT_GRACE) : give_up_at;
    auto got = read(buffer, deadline);
    if (!got) return std::nullopt;
    if (!*got || **got == 0) break;
    const std::string_view piece(buffer.data(), **got);
    if (!value_whole_at && value.feed(piece)) value_whole_at = platform::input_clock_now();
    if (over) continue;
    if (text.size() + piece.size() > max) {
      over = true;
      text.clear();
      text.shrink_to_fit();
    } else {
      text.append(piece);
    }
  }
  if (over) return std::nullopt;
  return text;
}

std::optional<std::string> read_hook_input() { return read_hook_input(platform::read_input_until); }

HookPayload read_hook_payload() {
  auto text = read_hook_input();
  if (!text) return {};
  return parse_hook_payload(*text);
}

std::string hook_context_line(std::string_view event_name, std::string_view context) {
  common::Json inner = common::Json::object();
  inner["hookEventName"] = std::string(event_name);
  inner["additionalContext"] = std::string(context);
  common::Json outer = common::Json::object();
  outer["hookSpecificOutput"] = std::move(inner);
  return common::to_compact_json(outer) + "\n";
}

std::string answer_event_name(const HookPayload& payload, std::string_view fallback) {
  static constexpr std::array<std::string_view, 5> kTakesContext = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                                                    "SessionStart", "SubagentStart"};
  if (payload.hook_event_name) {
    for (std::string_view name : kTakesContext) {
      if (*payload.hook_event_name == name) return std::string(name);
    }
  }
  return std::string(fallback);
}

std::optional<common::PerchEntry> session_perch(const HookPayload& payload) {
  if (payload.session_id) return common::resolve_session_perch(*payload.session_id);
  auto claude = common::get_parent_pid();
  if (!claude) return std::nullopt;
  return common::self_perch_by_parent_pid(common::list_self_perches(), *claude);
}

std::optional<common::PerchEntry> subagent_perch(std::string_view agent_id) {
  if (agent_id.empty()) return std::nullopt;
  for (common::PerchEntry& entry : common::list_self_perches()) {
    if (entry.info.state == common::PerchState::Working && entry.info.agent_id == agent_id) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<common::fs::path> hook_zelkery_dir() {
  auto dir = common::try_zelkery_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

}  // namespace zelk
