#include "platform/startup.hpp"

#include <windows.h>

#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win32/text.hpp"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

namespace {

bool output_was_missing = false;

}  // namespace

// A handle the process was started without is never handed to a file opened later, as a POSIX
// descriptor number would be: only its absence is noted.
void fill_closed_standard_streams() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  output_was_missing = out == nullptr || out == INVALID_HANDLE_VALUE;
}

bool started_without_output() { return output_was_missing; }

// Windows reads an image's pages ahead through its own prefetcher; nothing is asked here.
void map_program_image() {}

// The Windows heap keeps its own large blocks; nothing is asked here.
void keep_large_blocks_on_heap() {}

// The C runtime opens the standard streams in text mode, which writes "\r\n" for every "\n", and on
// reading drops "\r" and stops at Ctrl+Z.
void use_binary_standard_streams() {
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
}

}  // namespace platform
