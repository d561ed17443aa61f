#pragma once
// Drift suppression: the user's "Don't ask again" to the project-drift question, kept as one empty
// marker file per (agent, project) pair under <home>/suppressions. Only the file's existence counts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace live {

// <home>/suppressions, created (with its parents) when nothing is there; a failure to create it is
// ignored and the path returned all the same.
std::filesystem::path suppressions_dir();

// suppressions_dir() / "<self_id>__<project>.marker". Neither value is checked.
std::filesystem::path suppression_marker_path(std::string_view self_id, std::string_view project);

// Whether the pair has a marker. Values outside the agent id rule are never suppressed and touch
// nothing; a home that cannot be had counts as no marker.
bool is_suppressed(std::string_view self_id, std::string_view project);

// Writes the pair's empty marker. Errors: "INVALID_ID:<value>" for the first value (self_id first)
// outside the agent id rule, with nothing created; "failed to create suppression dir: <reason>";
// "failed to write suppression marker: <reason>".
std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project);

}  // namespace live

namespace zelk {
// `live suppress-drift SELF_ID PROJECT`: nothing on stdout and exit 0 on success; the error text on
// stderr and exit 1 otherwise.
int run_live_suppress_drift(const cli::LiveSuppressDriftArgs& args);
}  // namespace zelk
