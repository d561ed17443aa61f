#pragma once
// Text at the Windows boundary: the system speaks UTF-16, the rest of the program UTF-8. Only the
// win32 sources include this.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

// The system's text for an error code (GetLastError, WSAGetLastError), without the trailing line break;
// "error N" when the system has none.
std::string error_text(std::uint32_t code);

}  // namespace platform::win32
