// EVENT assembly and splitting: a message body and its sender id come from any other process. The
// line poll prints for it must stay one line that the reader can take apart (only the writer's own
// markup outside the escaped values), and a split line must give back its body byte for byte in
// pieces that respect the limit and never cut a character.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/event.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kClose = "</EVENT>";
constexpr std::string_view kPartClose = "</EVENT-PART>";

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether a text holds a control character a terminal would act on: C0 but the tab, DEL, or C1 in its
// UTF-8 form.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

// An escaped value holds no quote and no angle bracket, except the "<br>" a body escape writes, and no
// control character (a line feed among them).
void check_escaped(std::string_view escaped, bool body) {
  std::string rest(escaped);
  if (body) {
    // A space stands for each "<br>", so that no bytes are joined that the line keeps apart.
    for (std::size_t at = rest.find("<br>"); at != std::string::npos; at = rest.find("<br>", at)) rest.replace(at, 4, " ");
  }
  FUZZ_CHECK(!holds_control(rest));
  FUZZ_CHECK(rest.find_first_of("<>\"") == std::string::npos);
}

// Pieces of a split line: each within `max`, numbered 1..n, one id, and together the original body.
void check_split(std::string_view line, std::size_t max) {
  const auto pieces = common::chunk_if_oversized(line, max);
  FUZZ_CHECK(!pieces.empty());
  if (pieces.size() == 1 && pieces.front() == line) return;
  FUZZ_CHECK(line.size() > max);
  FUZZ_CHECK(line.starts_with("<EVENT") && line.ends_with(kClose));

  const std::size_t open_end = line.find('>');
  const std::string_view body = line.substr(open_end + 1, line.size() - kClose.size() - open_end - 1);
  const bool valid = common::is_valid_utf8(body);
  std::string joined;
  std::string id;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const std::string seq =
        "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) + "\" id=\"";
    FUZZ_CHECK(piece.starts_with(seq));
    FUZZ_CHECK(piece.ends_with(kPartClose));
    const std::string this_id = piece.substr(seq.size(), 8);
    if (i == 0) id = this_id;
    FUZZ_CHECK(this_id == id);
    // The opening tag of a piece ends at its first '>': the attributes it copies were cut at the
    // line's own first '>', so they hold none.
    const std::size_t piece_open_end = piece.find('>');
    FUZZ_CHECK(piece_open_end != std::string::npos);
    joined += piece.substr(piece_open_end + 1, piece.size() - kPartClose.size() - piece_open_end - 1);
    if (valid) {
      FUZZ_CHECK(piece.size() <= max);
      // No cut inside a character: every prefix of pieces of a well-formed body is well-formed.
      FUZZ_CHECK(common::is_valid_utf8(joined));
    }
  }
  FUZZ_CHECK(joined == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string self_id = in.ConsumeRandomLengthString(80);
  // A sender id never holds a line feed: send refuses one, and a wake frame's sender is its first line.
  std::string from = in.ConsumeBool() ? self_id : in.ConsumeRandomLengthString(80);
  std::replace(from.begin(), from.end(), '\n', ' ');
  const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(0, 2000);
  const std::string body = in.ConsumeRemainingBytesAsString();

  const std::string attr = common::event_attr_escape(from);
  check_escaped(attr, false);
  const std::string escaped_body = common::event_body_escape(body);
  check_escaped(escaped_body, true);

  const auto line = common::assemble_event_line(self_id, from, body);
  const bool notice = from != self_id && body.find("[WORKING_PERCH_NOTICE]") != std::string::npos;
  FUZZ_CHECK(line.has_value() != notice);
  if (line) {
    // Whatever was sent, the line is one line that cannot drive a terminal.
    FUZZ_CHECK(!holds_control(*line));
    if (common::body_is_typed_event_envelope(body)) {
      // An envelope keeps its markup as written; only what would break the line is written otherwise.
      FUZZ_CHECK(*line == common::event_line_escape(body));
      if (!holds_control(body)) FUZZ_CHECK(*line == body);
    } else {
      // One line, one closing tag: nothing the sender wrote can end the line or the element early.
      FUZZ_CHECK(line->find('\n') == std::string::npos);
      FUZZ_CHECK(line->starts_with("<EVENT type=\""));
      FUZZ_CHECK(line->ends_with(kClose));
      FUZZ_CHECK(count(*line, kClose) == 1);
      FUZZ_CHECK(count(*line, "<EVENT") == 1);
      if (line->starts_with("<EVENT type=\"msg\"")) {
        FUZZ_CHECK(*line == "<EVENT type=\"msg\" from=\"" + attr + "\">" + escaped_body + std::string(kClose));
      }
    }
    check_split(*line, max);
  }
  check_split(body, max);
  return 0;
}
