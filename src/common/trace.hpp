#pragma once
// The QEV_TRACE switch for extra diagnostic lines on stderr.

namespace common {

inline constexpr const char* TRACE_ENV = "QEV_TRACE";

// True when QEV_TRACE is set to UTF-8 text that is neither empty nor exactly "0". Read at every
// call, so a change within the process counts from the next call.
bool trace_enabled();

}  // namespace common
