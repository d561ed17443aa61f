/*
 * Builds the one-time primer text: a fixed block of instructions for the assistant, wrapped in a
 * `<qev-primer>` element that also carries the running program's version. The instructions have
 * the assistant ask the user whether to show a short guide, then either print the guide verbatim
 * or acknowledge and move on.
 */
#include "zelk/primer.hpp"

#include <string_view>

#include "common/version.hpp"

namespace zelk::primer {

namespace {

// The raw-string delimiter `TXT` lets the text hold quotes, backticks and line feeds as written;
// it is inserted into the element unchanged.
constexpr std::string_view kInstructions = R"TXT(The QEV plugin was just installed on this machine. This is a one-time primer prompt.

Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):
  1. "Yes" — show the primer
  2. "Skip" — skip the primer

Question wording (verbatim): "The QEV plugin is installed! Do you want a brief primer?"

If the user picks "Yes", reply in chat with EXACTLY the content below, inside a fenced ``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the steps, do NOT change the slash command names:

--- QEV Getting Started ---
1. Start a live agent: Call `/live` in any session
2. `/clear` whenever you want: Your live agent will retain the important details across sessions.
3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens routinely in the background, too
4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have your live agent do it!
5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the live agent's background "psyche" will capture everything from before the session ended

If the user picks "Skip", reply with a single brief acknowledgment (one short sentence) and continue with whatever the user does next.

Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever after this invocation.)TXT";

}  // namespace

std::string build_primer_body() {
  // The version comes before the instructions, each in its own child element, with the
  // instructions on lines of their own.
  std::string out = "<qev-primer>\n  <version>";
  out += common::program_version();
  out += "</version>\n  <instructions>\n";
  out += kInstructions;
  out += "\n  </instructions>\n</qev-primer>";
  return out;
}

}  // namespace zelk::primer
