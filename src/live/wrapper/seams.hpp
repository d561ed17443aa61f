#pragma once
// The loop's calls into its control parts: the file-drop arm and the recovery of abandoned drops
// (file_drop.cpp), the forced echo-commune fire and its cadence (echo_fire.cpp), and the check whether
// Self is gone (orphan.cpp).
// A message that a control arm does not take is resumed like any other.
#include <string_view>

#include "live/wrapper/state.hpp"

namespace live::wrapper {

// The file-drop arm's answer: not a drop (go on with the message), handled (next iteration), or a
// signoff drop that has ended the psyche (end the loop).
enum class FileDropOutcome { Miss, Continue, BreakLoop };

// True when Self is confirmed gone and the loop must end.
bool check_orphan(WrapperState& state);

// Starts an echo commune when one is due; may set a one-poll pulse override.
void fire_echo_commune_if_due(WrapperState& state);

// True when `message` was a FIRE_ECHO_COMMUNE_NOW control line and has been handled.
bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view message);

// The file-drop arm for one message.
FileDropOutcome handle_file_drop_arm(WrapperState& state, std::string_view message);

// Gives back, under the drop's name, the commune drops that a consumer which has ended (a wrapper
// stopped or killed during the run) left claimed, so that Self's listener announces them again and the
// context download can fold them. A signoff drop is left to the download, which folds it: given back,
// it would end this wrapper at its announcement. Drops of either kind whose run had ended before their
// consumer did are removed, never fed again.
void recover_abandoned_drops(WrapperState& state);

}  // namespace live::wrapper
