/*
 * Locates the multiplexer executable in the bin folder, failing with a not-found error when
 * nothing stands there, and frames an incoming message's text with its sender's id.
 */
#include "common/psmux.hpp"

#include <fmt/core.h>

#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace common {

std::expected<Psmux, PsmuxError> Psmux::create() {
  std::filesystem::path exe = bin_dir() / PSMUX_FILE_NAME;
  std::error_code ec;
  auto st = std::filesystem::status(exe, ec);
  // A status that cannot be read counts as missing, so either case returns
  // no_such_file_or_directory.
  if (ec || !std::filesystem::exists(st)) {
    return std::unexpected(PsmuxError{std::make_error_code(std::errc::no_such_file_or_directory),
                                      fmt::format("{} not found at {}", PSMUX_FILE_NAME, path_to_utf8(exe))});
  }
  return Psmux{exe};
}

std::string frame_message(std::string_view sender_id, std::string_view body) {
  return fmt::format("--- [INCOMING] message from {} ---\n{}", sender_id, body);
}

}  // namespace common
