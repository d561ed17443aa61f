#include "common/event.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <utility>

#include "common/whitespace.hpp"

namespace common {

namespace {

constexpr std::string_view kEnvelopeOpen = "<EVENT ";
constexpr std::string_view kEnvelopeClose = "</EVENT>";
constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";

// Fixed bytes of a piece line around its body, with a seq of up to 9 characters: the first piece
// carries its attributes and one more space, the others carry none.
constexpr std::size_t kFirstPieceOverhead = 56;
constexpr std::size_t kRestPieceOverhead = 55;
constexpr std::size_t kMinPieceBudget = 32;

// A control character a terminal would act on: C0 (tab aside), DEL, and C1 in its UTF-8 form (0xC2
// then 0x80-0x9F). Gives its length in bytes at `at`, or 0 for anything else.
std::size_t control_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
  if (c == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// Writes the control character of `length` bytes at `at` as a character reference ("&#x1B;").
void append_control(std::string& out, std::string_view text, std::size_t at, std::size_t length) {
  const auto c = static_cast<unsigned char>(text[at + length - 1]);
  out += fmt::format("&#x{:02X};", c);
}

// The line break at `at`, a line feed or a carriage return and line feed: its length, or 0.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return 1;
  if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return 2;
  return 0;
}

// Which bytes are copied as they stand: a table per mode, so that the scan over a run of plain
// characters, most of every body, costs a load and a test per byte.
using PlainBytes = std::array<bool, 256>;

constexpr PlainBytes plain_bytes(bool markup) {
  PlainBytes plain{};
  for (int u = 0; u < 256; ++u) {
    const bool control = (u < 0x20 && u != '\t') || u == 0x7F || u == 0xC2;
    const bool escaped = markup && (u == '&' || u == '<' || u == '>' || u == '"');
    plain[static_cast<std::size_t>(u)] = !control && !escaped;
  }
  return plain;
}

constexpr PlainBytes kPlainInMarkup = plain_bytes(true);
constexpr PlainBytes kPlainInText = plain_bytes(false);

// Appends `text` so that it stays on one line and moves no terminal: with `markup`, "&", "<", ">" and
// the double quote are escaped; with `breaks`, each line break (a line feed, or a carriage return and
// line feed) becomes "<br>"; every other control character becomes a character reference. Runs of
// plain characters are copied whole: bodies are mostly plain text.
void append_escaped(std::string& out, std::string_view text, bool markup, bool breaks) {
  const PlainBytes& plain_table = markup ? kPlainInMarkup : kPlainInText;
  const auto plain = [&plain_table](char c) { return plain_table[static_cast<unsigned char>(c)]; };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t at = start;
    while (at < text.size() && plain(text[at])) ++at;
    out.append(text.substr(start, at - start));
    if (at == text.size()) break;
    std::size_t length = 1;
    if (const std::size_t br = breaks ? line_break_at(text, at) : 0) {
      out += "<br>";
      length = br;
    } else if (const std::size_t control = control_at(text, at)) {
      append_control(out, text, at, control);
      length = control;
    } else {
      switch (text[at]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(text[at]); break;  // a 0xC2 that starts no C1 control
      }
    }
    start = at + length;
  }
}

void append_attr_escaped(std::string& out, std::string_view text) { append_escaped(out, text, true, false); }

struct FiredAlarm {
  std::string_view target;
  std::string_view fired;
  std::string_view message;
};

// Reads "TIMED PULSE (target=X; fired=Y): M", the text a fired alarm leaves in its agent's spool.
std::optional<FiredAlarm> parse_fired_alarm(std::string_view body) {
  constexpr std::string_view kPrefix = "TIMED PULSE (";
  if (!body.starts_with(kPrefix)) return std::nullopt;
  std::string_view after = body.substr(kPrefix.size());
  const std::size_t close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = after.substr(0, close);
  std::string_view message = after.substr(close + 1);
  if (message.starts_with(": ")) message.remove_prefix(2);

  constexpr std::string_view kTarget = "target=";
  constexpr std::string_view kFired = "fired=";
  if (!inner.starts_with(kTarget)) return std::nullopt;
  inner.remove_prefix(kTarget.size());
  const std::size_t semi = inner.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view target = inner.substr(0, semi);
  std::string_view rest = trim_start(inner.substr(semi + 1));
  if (!rest.starts_with(kFired)) return std::nullopt;
  const std::string_view fired = rest.substr(kFired.size());
  // A time holding a line feed is none the program wrote: such a text is read as a plain message.
  if (target.find('\n') != std::string_view::npos || fired.find('\n') != std::string_view::npos) return std::nullopt;
  return FiredAlarm{target, fired, message};
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A character reference "&#xHH;" that the escapers write for a control character at `at`: the
// character and the reference's length.
std::optional<std::pair<std::string, std::size_t>> control_reference_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kLength = 6;  // "&#x" two hex digits ";"
  if (at + kLength > text.size() || text.substr(at, 3) != "&#x" || text[at + 5] != ';') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 3; i < at + 5; ++i) {
    const char c = text[i];
    const unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
    if (digit > 15) return std::nullopt;
    value = value * 16 + digit;
  }
  if (value < 0x20 || value == 0x7F) return std::pair{std::string(1, static_cast<char>(value)), kLength};
  if (value >= 0x80 && value <= 0x9F) {
    return std::pair{std::string{static_cast<char>(0xC2), static_cast<char>(value)}, kLength};
  }
  return std::nullopt;
}

}  // namespace

std::string event_attr_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string value;
  value.reserve(text.size());
  // One pass: what an entity stands for is never read as the start of another ("&amp;lt;" is "&lt;").
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '&') {
      bool decoded = false;
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(at).starts_with(entity)) {
          value.push_back(c);
          at += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
      if (auto control = control_reference_at(text, at)) {
        value += control->first;
        at += control->second;
        continue;
      }
    }
    value.push_back(text[at++]);
  }
  return value;
}

std::string event_attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_attr_escaped(out, text);
  return out;
}

std::string event_body_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true, true);
  return out;
}

std::string event_line_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false, true);
  return out;
}

bool body_is_typed_event_envelope(std::string_view body) {
  return body.size() > 7 && body.starts_with(kEnvelopeOpen) && body.ends_with(kEnvelopeClose);
}

std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body) {
  // Working perches announce themselves to their parent; those notices are noise in the agent's stream.
  if (from != self_id && body.find(kWorkingPerchNotice) != std::string_view::npos) return std::nullopt;
  // An envelope goes out as it was written, but on one line: line breaks a writer left in it (the program's
  // own writers leave none) would print the rest as lines of their own, as if from other senders.
  if (body_is_typed_event_envelope(body)) return event_line_escape(body);
  if (from == self_id) {
    if (auto alarm = parse_fired_alarm(body)) {
      return fmt::format(R"(<EVENT type="alarm" target-time="{}" current-time="{}">{}</EVENT>)",
                         event_attr_escape(alarm->target), event_attr_escape(alarm->fired),
                         event_body_escape(alarm->message));
    }
  }
  return fmt::format(R"(<EVENT type="msg" from="{}">{}</EVENT>)", event_attr_escape(from), event_body_escape(body));
}

std::string event_part_id(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto seed = nanos < 0 ? std::uint32_t{0} : static_cast<std::uint32_t>(nanos);
  const std::uint32_t mixed = seed * std::uint32_t{0x7F4A7C15};
  return fmt::format("{:08x}", mixed);
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max) {
  auto alone = [&] { return std::vector<std::string>{std::string(line)}; };
  if (line.size() <= max) return alone();

  if (!line.starts_with('<')) return alone();
  const std::size_t gt = line.find('>', 1);
  if (gt == std::string_view::npos) return alone();
  const std::string_view tag = line.substr(1, gt - 1);
  std::string_view name = tag;
  std::string_view attrs;
  if (const std::size_t space = tag.find(' '); space != std::string_view::npos) {
    name = tag.substr(0, space);
    attrs = trim(tag.substr(space + 1));
  }
  if (name != "EVENT") return alone();
  if (line.size() - (gt + 1) < kEnvelopeClose.size() || !line.ends_with(kEnvelopeClose)) return alone();
  const std::string_view body = line.substr(gt + 1, line.size() - kEnvelopeClose.size() - (gt + 1));

  auto budget_after = [&](std::size_t overhead) { return max > overhead ? max - overhead : 0; };
  const std::size_t first_budget = budget_after(attrs.size() + kFirstPieceOverhead);
  const std::size_t rest_budget = budget_after(kRestPieceOverhead);
  if (first_budget < kMinPieceBudget || rest_budget < kMinPieceBudget) return alone();

  // All cut points first, so the piece count is known before any piece is written.
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  std::size_t budget = first_budget;
  while (start < body.size()) {
    std::size_t end = start + budget;
    if (end >= body.size()) {
      end = body.size();
    } else {
      while (end > start && is_continuation_byte(body[end])) --end;
      if (end == start) {
        // Only reachable for a run of stray continuation bytes longer than the budget.
        end = start + budget;
        while (end < body.size() && is_continuation_byte(body[end])) ++end;
      }
    }
    ends.push_back(end);
    start = end;
    budget = rest_budget;
  }
  // A padded opening tag can leave an empty body: printing the line whole loses nothing.
  if (ends.empty()) return alone();

  const std::string id = event_part_id(std::chrono::system_clock::now());
  std::vector<std::string> pieces;
  pieces.reserve(ends.size());
  start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::string_view piece = body.substr(start, ends[i] - start);
    if (i == 0 && !attrs.empty()) {
      pieces.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}" {}>{}</EVENT-PART>)", i + 1, ends.size(), id,
                                   attrs, piece));
    } else {
      pieces.push_back(
          fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}">{}</EVENT-PART>)", i + 1, ends.size(), id, piece));
    }
    start = ends[i];
  }
  return pieces;
}

std::string event_output(std::string_view line, bool psyche_perch) {
  if (psyche_perch) return fmt::format("{}\n", line);
  std::string out;
  for (const auto& piece : chunk_if_oversized(line, EVENT_LINE_THRESHOLD)) {
    out += piece;
    out.push_back('\n');
  }
  return out;
}

bool emit_event_line(std::FILE* out, std::string_view line, bool psyche_perch) {
  const std::string text = event_output(line, psyche_perch);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fflush(out) == 0 && written;
}

}  // namespace common
