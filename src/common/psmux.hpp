#pragma once
// Client side of the terminal multiplexer that may be installed in the home's bin folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

inline constexpr const char* PSMUX_FILE_NAME = "psmux.exe";

struct PsmuxError {
  std::error_code code;  // std::errc::no_such_file_or_directory when the multiplexer is not installed
  std::string message;
};

struct Psmux {
  std::filesystem::path exe;  // full path of the multiplexer

  // Finds the multiplexer in the home's bin folder (creating the folder when missing). Any existing
  // entry of that name is accepted; it is neither opened nor run.
  static std::expected<Psmux, PsmuxError> create();
};

// "--- [INCOMING] message from {sender} ---", a line feed, then the body unchanged; nothing escaped,
// nothing appended.
std::string frame_message(std::string_view sender_id, std::string_view body);

}  // namespace common
