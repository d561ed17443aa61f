/*
 * Answers each control call of the loop with its no-op: Self not gone, nothing fired, message not
 * taken.
 */
#include "live/wrapper/seams.hpp"

namespace live::wrapper {

bool check_orphan(WrapperState&) { return false; }

void fire_echo_commune_if_due(WrapperState&) {}

bool handle_fire_echo_commune_arm(WrapperState&, std::string_view) { return false; }

FileDropOutcome handle_file_drop_arm(WrapperState&, std::string_view) { return FileDropOutcome::Miss; }

}  // namespace live::wrapper
