/*
 * Splits the answer into lines without carriage returns and scans them with one open-marker state
 * that ``` fences suspend, collecting complete markers and the reasons others were dropped.
 * route_markers then logs those reasons and picks each marker's target: the answered message's
 * sender for REPLY, Self for NOTIFY. It refuses content that looks like a control message or a
 * target that fails the perch-id check, and delivers the rest from the psyche perch, logging every
 * delivery that is lost or throws.
 */
#include "live/wrapper/markers.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/event.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/log.hpp"
#include "zelk/poll.hpp"
#include "zelk/send.hpp"

namespace live::wrapper {

namespace {

// Only closes an open marker; a line "@@END" never opens one.
constexpr std::string_view kEnd = "END";

// The type of a marker line ("@@" and one or more of A-Z and "_", nothing else once trimmed).
std::optional<std::string_view> marker_type(std::string_view line) {
  std::string_view t = common::trim(line);
  // "@@" alone has no type. "  @@REPLY " trims to "REPLY", while "@@reply" fails in the loop
  // below.
  if (!t.starts_with("@@") || t.size() == 2) return std::nullopt;
  t.remove_prefix(2);
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  }
  // The view points into `line`, and so into the answer.
  return t;
}

bool is_fence(std::string_view line) { return common::trim(line).starts_with("```"); }

// An empty line in the middle is kept, but nothing follows a final line feed: "a\r\n\nb\n" gives
// "a", "", "b".
std::vector<std::string_view> lines_without_cr(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

// Characters, not bytes: the count is what a reader of the log compares with the message.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // A byte that does not decode counts as one character and moves on by one byte, so the loop
  // always advances.
  for (std::size_t i = 0; i < text.size(); ++n) {
    auto c = common::decode_utf8(text, i);
    i += c ? c->length : 1;
  }
  return n;
}

// Why the content may not be delivered as a message, or nothing when it may.
std::optional<std::string_view> refusal(std::string_view content) {
  if (is_init_signoff_envelope(content)) return "holds a signoff envelope";
  if (common::body_is_typed_event_envelope(content)) return "is a typed envelope";
  return std::nullopt;
}

}  // namespace

ParsedMarkers parse_markers(std::string_view response) {
  ParsedMarkers parsed;
  struct Open {
    std::string type;
    std::string content;
  };
  std::optional<Open> open;
  bool in_fence = false;

  // Called only while a marker is open; the content is trimmed before the emptiness test, so
  // whitespace-only content counts as empty.
  auto close = [&](bool ended) {
    if (!ended) {
      parsed.problems.push_back(fmt::format("unclosed @@{} dropped", open->type));
    } else if (std::string_view body = common::trim(open->content); body.empty()) {
      parsed.problems.push_back(fmt::format("empty @@{} dropped", open->type));
    } else {
      parsed.markers.push_back({open->type, std::string(body)});
    }
    open.reset();
  };

  for (std::string_view line : lines_without_cr(response)) {
    // The opening fence line turns scanning off, and the closing one turns it back on.
    if (is_fence(line)) in_fence = !in_fence;
    // A fence line is never a marker line itself. Fence lines and fenced lines still fall through
    // to an open marker's content, so a fenced "@@END" does not close it.
    const auto type = in_fence || is_fence(line) ? std::nullopt : marker_type(line);
    if (type && *type == kEnd) {
      if (open) {
        close(true);
      } else {
        parsed.problems.push_back("stray @@END ignored");
      }
      continue;
    }
    if (type) {
      if (open) close(false);  // an opening inside an open marker: the first was never closed
      open = Open{std::string(*type), {}};
      continue;
    }
    if (open) {
      // Joins the lines with line feeds and keeps blank lines; the first line gets no separator.
      if (!open->content.empty()) open->content.push_back('\n');
      open->content.append(line);
    }
  }
  // The answer ended with a marker still open.
  if (open) close(false);
  return parsed;
}

namespace {

bool is_psyche_perch_id(std::string_view id) { return id.ends_with(PSYCHE_SUFFIX); }

}  // namespace

std::string reply_target(const WrapperState& state, std::string_view message) {
  auto from = zelk::parse_event_from_attr(message);
  // A message with no `from`, or one from any psyche perch, is answered to Self.
  if (!from || is_psyche_perch_id(*from)) return state.self_id;
  return *from;
}

void route_markers(const WrapperState& state, std::string_view response, std::string_view message) {
  const ParsedMarkers parsed = parse_markers(response);
  for (const auto& problem : parsed.problems) log(state, fmt::format("[MARKER] {}", problem));
  for (const auto& marker : parsed.markers) {
    std::string target;
    if (marker.type == "REPLY") {
      target = reply_target(state, message);
      // The target was already chosen; these branches only log why Self receives it.
      if (const auto from = zelk::parse_event_from_attr(message); from == state.psyche_id) {
        log(state, fmt::format("[MARKER] REPLY addressed to the psyche itself; sending it to {}", state.self_id));
      } else if (from && is_psyche_perch_id(*from)) {
        log(state, fmt::format("[MARKER] REPLY addressed to psyche {}; psyches do not answer psyches, sending it to {}",
                               *from, state.self_id));
      }
    } else if (marker.type == "NOTIFY") {
      target = state.self_id;
    } else {
      log(state, fmt::format("[MARKER] unknown marker type: {}", marker.type));
      continue;
    }
    if (auto why = refusal(marker.content)) {
      log(state, fmt::format("[MARKER] refused {} to {}: content {}", marker.type, target, *why));
      continue;
    }
    // The target is refused when the check's result tests false.
    if (auto bad = common::check_perch_id(target); !bad) {
      log(state, fmt::format("[MARKER] refused {}: target '{}' is not a perch id", marker.type, target));
      continue;
    }
    log(state, fmt::format("[MARKER] {} to {}: {} chars", marker.type, target, char_count(marker.content)));
    // Starts as lost, so a delivery that throws is logged as not delivered.
    bool lost = true;
    try {
      lost = zelk::deliver_message(target, state.psyche_id, marker.content) == zelk::DeliveryRoad::Lost;
    } catch (...) {
      // The next marker and the loop go on whatever one delivery ran into.
    }
    if (lost) log(state, fmt::format("[MARKER] {} to {} could not be delivered", marker.type, target));
  }
}

}  // namespace live::wrapper
