#include "common/envelope.hpp"

#include "common/utf8.hpp"

namespace common {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the character that ends just before byte `end` (a lone or stray byte counts as one).
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto ch = decode_utf8(text, begin);
    if (!ch || !is_white_space(ch->code_point)) break;
    begin += ch->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_char_start(text, end);
    const auto ch = decode_utf8(text, start);
    if (!ch || start + ch->length != end || !is_white_space(ch->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> extract_tag(std::string_view text, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  const std::size_t open_at = text.find(open);
  if (open_at == std::string_view::npos) return std::nullopt;
  const std::size_t body_at = open_at + open.size();
  const std::size_t close_at = text.find(close, body_at);
  if (close_at == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode_whitespace(text.substr(body_at, close_at - body_at)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice slices{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  if (!slices.live && !slices.project) slices.live = std::string(trim_unicode_whitespace(payload));
  return slices;
}

}  // namespace common
