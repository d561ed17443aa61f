// The spine's reading of dead-psyche reports: any agent can send the spine a message, so the text is
// anything. A found id is a non-empty run of id characters taken from right after the first marker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "live/boot_spine.hpp"

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto id = live::extract_psyche_dead_id(text);
  const std::size_t marker = text.find(live::PSYCHE_DEAD_MARKER);
  if (marker == std::string_view::npos) {
    FUZZ_CHECK(!id);
    return 0;
  }
  if (!id) return 0;
  FUZZ_CHECK(!id->empty());
  for (char c : *id) FUZZ_CHECK(is_id_char(c));
  // The id is a slice of the message, after the first marker and before any "<" or line feed.
  FUZZ_CHECK(id->data() >= text.data() + marker + live::PSYCHE_DEAD_MARKER.size());
  FUZZ_CHECK(id->data() + id->size() <= text.data() + text.size());
  const std::string_view between(text.data() + marker, static_cast<std::size_t>(id->data() - text.data()) - marker);
  FUZZ_CHECK(between.find_first_of("<\n") == std::string_view::npos);
  return 0;
}
