// The wake frame from a sender to a listening poll, and the EVENT line the poll makes of it. The frame
// text comes from any process that reaches the port; splitting it into sender and body must undo what
// the writer did, and whatever the text, the line printed for it stays one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/event.hpp"
#include "common/listener.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const common::WakeMessage message = common::split_wake_frame(text);
  // The sender is the first line only.
  FUZZ_CHECK(message.from.find('\n') == std::string::npos);

  // Written again, the message reads back the same (a sender needs the header, so an anonymous body
  // that looks like one is the one text that cannot round-trip).
  const std::string rewritten = common::wake_frame_text(message.from, message.body);
  FUZZ_CHECK(rewritten.size() == common::wake_frame_text_size(message.from, message.body));
  if (!message.from.empty() || !message.body.starts_with(common::REPLY_TO_HEADER)) {
    FUZZ_CHECK(common::split_wake_frame(rewritten) == message);
  }
  const std::string bytes = common::encode_wake_frame(rewritten);
  FUZZ_CHECK(bytes.size() == rewritten.size() + 4);
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(bytes[3])};
  FUZZ_CHECK(n == rewritten.size());

  // The poll's line for it: one line unless the body is a whole typed envelope, which passes as sent.
  for (const std::string& self : {std::string("target"), message.from}) {
    const auto line = common::assemble_event_line(self, message.from, message.body);
    if (!line || common::body_is_typed_event_envelope(message.body)) continue;
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    for (const std::string& piece : common::chunk_if_oversized(*line, common::EVENT_LINE_THRESHOLD)) {
      FUZZ_CHECK(piece.find('\n') == std::string::npos);
    }
  }
  return 0;
}
