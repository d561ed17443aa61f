#include "live/boot_spine.hpp"

#include <algorithm>

#include "common/whitespace.hpp"

namespace live {

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
  const std::size_t marker = message.find(PSYCHE_DEAD_MARKER);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(marker + PSYCHE_DEAD_MARKER.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  const std::string_view id = common::trim(rest);
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
  return id;
}

}  // namespace live
