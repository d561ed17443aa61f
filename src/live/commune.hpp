#pragma once
// A commune is Self's update to its own psyche: the text is wrapped in a one-line `commune` envelope,
// stamped with the local time and the current project's provenance, and handed to the psyche perch
// (live when its listener is up, else into its spool); then the agent's commune cursor moves and the
// project's LIVE_AGENT_IDS.json records the agent as active. Nothing is committed or written into the
// context files.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/git.hpp"

namespace live {

struct CommuneOutcome {
  std::string psyche_id;  // "<self_id>-psyche"
  bool live = false;      // the listener was judged alive and the envelope went to delivery
};

// The commune of `body` (trimmed first) to the agent's psyche. Errors: "INVALID_ID:<id>", "empty
// commune body", "NO_PERCH:<id>-psyche has no perch (start a live session first)", and "commune not
// stored: <reason>" when the envelope was neither delivered nor spooled; after an error no cursor or
// registry entry has moved.
common::Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

// `<EVENT type="commune" timestamp="TS" machine=...>BODY</EVENT>`: the timestamp as given, the body
// escaped once by event_body_escape, never trimmed. Pure: the wrapper builds drop-file communes with it.
std::string compose_commune_payload(std::string_view timestamp, const common::Stamp& stamp, std::string_view body);

// Whether the psyche perch counts as listening: its "ready" file exists and either its record holds no
// numeric pid (missing, unparsable, "BUSY") or the recorded pid, failing that the recorded parent pid,
// is a running process.
bool psyche_listener_alive(std::string_view psyche_id);

// Whether the perch's info.json exists (whatever it holds).
bool perch_info_exists(std::string_view id);

}  // namespace live
