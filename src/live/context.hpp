#pragma once
// The download payload: the one text through which a live agent's own session (Self) receives its
// durable context from the tracked store.
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace live {

// The comment that asks Self to put the project-drift question to the user (472 bytes, 12 lines).
inline constexpr std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

// Every message telling the plugin's live skill that an agent has no stored context opens with this,
// the agent id following directly.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

// In order: "<memformat>" block, stored stamp, current stamp with its two commit counts, the drift
// directive, the live context body (head block stripped), the project context, and the pending drops
// folded now. Nothing when the id breaks the agent id rule, when none of the memory format, live
// context, project context or a pending drop is there, or when the home cannot be had. A payload
// printed into a Self session names that session: what it holds of the stored live context and of the
// current project's is then recorded as shown to it (record_shown; both empty when nothing is stored),
// for its signoff to keep what it was not shown.
std::optional<std::string> download_payload(std::string_view self_id,
                                            const std::optional<std::string>& session = std::nullopt);

// The payload as a new session receives it: the pulse log is cut from the live context body only, so
// the project context and the pending drops after it are still injected.
std::optional<std::string> download_payload_for_injection(std::string_view self_id,
                                                          const std::optional<std::string>& session = std::nullopt);

// The text up to its first line that begins "## Pulse Log (gen", with its trailing white space
// removed and one "\n" added; the text unchanged when no line begins so.
std::string strip_pulse_log(std::string_view text);

// `live psyche-download [SELF_ID] [--for-signoff]`: prints the payload (exit 0), or "NO-CONTEXT:<id> (no
// stored context)" on stderr (exit 1). Without SELF_ID the calling session's own perch gives the id. The
// payload, or for NO-CONTEXT an empty context, is recorded as shown to the session the command runs in
// (ZELK_SESSION_ID), when it names one. With `for_signoff` (the read /qev:signoff makes before the final
// words) the agent's echo communes queued or running are done first, as a signoff waits for them
// (zelk::finish_pending_echoes, within SIGNOFF_ECHO_BUDGET, one "WAITING:" line on stderr when there is
// anything to wait for), the session's signoff is noted as begun (zelk::note_signoff_read: an echo of
// its own words begun after this read leaves them to its final words), and nothing stored is said in a
// line on stdout, with exit 0.
int run_download(const std::optional<std::string>& self_id, bool for_signoff = false);

}  // namespace live

namespace zelk {
int run_live_psyche_download(const cli::LivePsycheDownloadArgs& args);
}  // namespace zelk
