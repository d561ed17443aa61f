/*
 * Cuts out the body between a named opening and closing tag by plain substring search, and splits
 * a context update into its live and project slices, with the whole trimmed payload as the live
 * slice when neither tag is found.
 */
#include "common/envelope.hpp"

#include "common/whitespace.hpp"

namespace common {

std::optional<std::string> extract_tag(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  const std::size_t open_at = text.find(open);
  if (open_at == std::string_view::npos) return std::nullopt;
  const std::size_t body_at = open_at + open.size();
  // The search for the close starts at the body, so a closing tag before the opening one is
  // skipped: "</t><t>x</t>" gives "x".
  const std::size_t close_at = text.find(close, body_at);
  if (close_at == std::string_view::npos) return std::nullopt;
  return std::string(trim(text.substr(body_at, close_at - body_at)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice slices{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  if (!slices.live && !slices.project) slices.live = std::string(trim(payload));
  return slices;
}

}  // namespace common
