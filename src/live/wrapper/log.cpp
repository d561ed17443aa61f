/*
 * Formats and appends the wrapper's log. Each message gets a local-clock prefix. A block body is
 * cut at a UTF-8 boundary within the cap, split on line feeds and prefixed line by line. Every
 * append goes through append_private with its result dropped, so a failed write loses only that
 * text.
 */
#include "live/wrapper/log.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace live::wrapper {

namespace {

constexpr std::string_view kBlockPrefix = ">>>  ";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest front of `text` that is at most `cap` bytes and does not end inside a UTF-8 character.
std::size_t cut_point(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text.size();
  // Backing up from the cap over continuation bytes stops on the lead byte of the split character,
  // which is left out: for "abcd" then the two bytes of "é", a cap of 5 hits a continuation byte
  // and cuts at 4.
  std::size_t cut = cap;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return cut;
}

}  // namespace

std::filesystem::path wrapper_log_path(std::string_view psyche_id) {
  return common::perch_dir(psyche_id) / "wrapper.log";
}

std::string format_log_line(std::string_view message) {
  return fmt::format("[{}] {}\n", common::now_local_clock(), message);
}

std::string format_block_body(std::string_view body, std::size_t cap) {
  if (common::is_blank(body)) return fmt::format("{}(empty)\n", kBlockPrefix);
  const std::size_t kept = cut_point(body, cap);
  std::string_view rest = body.substr(0, kept);
  std::string out;
  out.reserve(rest.size() + rest.size() / 16 + 64);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Only a carriage return right before a line feed is dropped; a last line without a line feed
    // keeps its carriage return.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.append(kBlockPrefix).append(line).push_back('\n');
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  // The count is in bytes of the whole body, so a 100-byte body cut at 62 reports 38 more bytes.
  if (kept < body.size()) out += fmt::format("{}… ({} more bytes)\n", kBlockPrefix, body.size() - kept);
  return out;
}

void log_to(const std::filesystem::path& log_path, std::string_view message) {
  (void)platform::append_private(log_path, format_log_line(message));
}

void log_block(const std::filesystem::path& log_path, std::string_view header, std::string_view body) {
  log_to(log_path, header);
  (void)platform::append_private(log_path, format_block_body(body));
}

void log(const WrapperState& state, std::string_view message) { log_to(state.log_path, message); }

void log_block(const WrapperState& state, std::string_view header, std::string_view body) {
  log_block(state.log_path, header, body);
}

}  // namespace live::wrapper
