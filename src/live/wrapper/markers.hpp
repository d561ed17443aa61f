#pragma once
// The markers in the psyche's answer, and where they go. A marker is a block of lines:
//
//   @@REPLY
//   the content, any number of lines
//   @@END
//
// opened by a line whose trimmed text is "@@" and an upper-case type, closed by a line whose trimmed text
// is "@@END". Lines inside ``` fences are not scanned, so an answer that shows the syntax in a code
// example sends nothing. REPLY goes to the sender of the message that was answered, NOTIFY to Self.
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

struct Marker {
  std::string type;     // "REPLY", "NOTIFY", or any other upper-case type
  std::string content;  // the lines between the opening and "@@END", joined by line feeds, trimmed

  friend bool operator==(const Marker&, const Marker&) = default;
};

struct ParsedMarkers {
  std::vector<Marker> markers;        // complete markers with content, in answer order
  std::vector<std::string> problems;  // why a marker was dropped (unclosed, empty, a stray "@@END")
};

ParsedMarkers parse_markers(std::string_view response);

// Where a REPLY to `message` goes: the sender named by its first EVENT's `from` attribute, or Self
// when it names none. A psyche never replies to a psyche: a reply addressed to a psyche perch (this
// one or another agent's) goes to Self. Answering itself would loop for ever, and two psyches that
// answer each other's replies would too, each bounce a paid run.
std::string reply_target(const WrapperState& state, std::string_view message);

// Delivers the markers of a psyche's answer to `message` from the psyche perch, logging each. A REPLY
// whose content is a whole typed envelope or holds a signoff opening is refused: delivered, it would
// be taken for a control message by the receiver.
void route_markers(const WrapperState& state, std::string_view response, std::string_view message);

}  // namespace live::wrapper
