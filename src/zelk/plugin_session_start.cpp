#include "zelk/plugin_session_start.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/fire_echo.hpp"
#include "common/hook_output.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "live/pick_spec.hpp"
#include "platform/env.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/hook_payload.hpp"
#include "zelk/plugin_env.hpp"
#include "zelk/resume.hpp"
#include "zelk/send.hpp"
#include "zelk/version_changelog.hpp"

namespace zelk::plugin_session_start {

namespace {

constexpr std::string_view kEvent = "SessionStart";

bool present(const char* name) { return platform::get_env(name).has_value(); }

// The session id of the payload, when it reads for the session-id steps and is not empty.
std::optional<std::string> payload_session(std::string_view payload) {
  auto values = payload_strings(payload, {"session_id"});
  if (!values || !(*values)[0] || (*values)[0]->empty()) return std::nullopt;
  return std::move(*(*values)[0]);
}

// The pick spec for the picker. Without a perch home the picker has nothing to offer but an empty spec.
std::string pick_spec_text(const SessionPerches& perches) {
  if (!perches.home) return {};
  return common::to_compact_json(live::build_spec(std::nullopt));
}

}  // namespace

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  return AutoPickEnvSnapshot{
      .handoff_child = present("ZELK_HANDOFF_CHILD"),
      .trampoline_guard = present("QEV_TRAMPOLINE_GUARD"),
      .echo_commune = present("ZELK_ECHO_COMMUNE"),
      .skip_resume = present("ZELK_SKIP_RESUME"),
      .team_name = present("CLAUDE_CODE_TEAM_NAME"),
  };
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view payload) {
  auto values = payload_strings(payload, {"source", "agent_type"});
  if (!values) return {};
  return AutoPickSourceInput{std::move((*values)[0]), std::move((*values)[1])};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool has_attached_perch) {
  if (input.source != "startup") return false;
  if (input.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  // A session that already owns a perch gets its active-perch context instead.
  return !has_attached_perch;
}

bool session_attended() {
  if (auto attended = platform::get_env("CLAUDE_CODE_SESSION_ATTENDED")) return *attended == "1";
  // Hosts that do not say it name their interactive front end "cli".
  return platform::get_env("CLAUDE_CODE_ENTRYPOINT") == std::optional<std::string>("cli");
}

bool should_offer_primer(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool attended) {
  if (input.source != "startup" && input.source != "resume") return false;
  if (input.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard || env.echo_commune || env.skip_resume || env.team_name) return false;
  return attended;
}

std::string auto_pick_context(std::string_view spec_json) {
  return fmt::format("<qev-live-auto-pick>\n{}\n</qev-live-auto-pick>", spec_json);
}

void emit_auto_pick(std::string_view spec_json) {
  std::fputs(hook_context_line(kEvent, auto_pick_context(spec_json)).c_str(), stdout);
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source) {
  if (!common::is_claude_uuid_shape(prior)) return std::nullopt;
  return fmt::format("{}{} forward_to_self=true source={}", common::FIRE_ECHO_COMMUNE_NOW_PREFIX, prior, source);
}

void dispatch_fire_echo_commune(std::string_view perch_id, std::string_view prior, std::string_view source) {
  auto body = build_fire_echo_commune_body(prior, source);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  try {
    deliver_body(fmt::format("{}-psyche", perch_id), perch_id, *body);
  } catch (const std::exception&) {
    // The psyche misses one early commune; its own cadence still runs it later.
  }
}

common::PerchSieve start_sieve(std::optional<std::uint32_t> claude, std::vector<std::string> sessions) {
  if (!claude) return {};
  return [claude = *claude, sessions = std::move(sessions)](std::string_view id, const common::InfoJsonGlance& glance) {
    if (glance.parent_pid == claude) return true;
    if (std::find(sessions.begin(), sessions.end(), glance.session_id) != sessions.end()) return true;
    return !glance.parent_pid && !common::is_worker_perch(id);
  };
}

SessionPerches SessionPerches::load(std::string_view payload) {
  SessionPerches view;
  // The one probe of the home: every later lookup may then use the resolvers that end the process on
  // a home they cannot make, since it exists.
  if (!hook_zelkery_dir()) return view;
  view.home = true;
  view.claude = common::get_parent_pid();
  // Most perches belong to other sessions: the scan drops them before it parses their records.
  std::vector<std::string> sessions;
  if (auto session = payload_session(payload)) sessions.push_back(std::move(*session));
  if (auto inherited = platform::get_env_nonempty("ZELK_SESSION_ID")) sessions.push_back(std::move(*inherited));
  view.perches = common::enumerate_perches(common::PerchScan::Records, start_sieve(view.claude, std::move(sessions)));
  return view;
}

std::optional<common::PerchEntry> SessionPerches::attached() const {
  if (!claude) return std::nullopt;
  for (const common::PerchEntry& entry : perches) {
    if (entry.info.parent_pid == claude && common::is_self_perch(entry)) return entry;
  }
  return std::nullopt;
}

std::optional<common::PerchEntry> SessionPerches::by_session(std::string_view session_id) const {
  if (session_id.empty()) return std::nullopt;
  for (const common::PerchEntry& entry : perches) {
    if (entry.info.session_id == session_id && common::is_self_perch(entry)) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> snapshot_prior_session_id(std::string_view payload, const SessionPerches& perches) {
  if (!payload_session(payload)) return std::nullopt;
  // Never by session id: the record must be read as it was before this start changes it.
  auto perch = perches.attached();
  if (!perch || perch->info.session_id.empty()) return std::nullopt;
  return perch->info.session_id;
}

void refresh_info_json_session_id(std::string_view payload, SessionPerches& perches) {
  auto session = payload_session(payload);
  if (!session) return;
  // A perch that carries the session already has nothing to write: its record was read moments ago.
  if (perches.by_session(*session)) return;
  auto perch = perches.attached();
  if (!perch || !common::patch_session_id_at(perch->path, *session)) return;
  for (common::PerchEntry& entry : perches.perches) {
    if (entry.path == perch->path) entry.info.session_id = *session;
  }
}

std::optional<common::PerchEntry> resolve_agent_id_for_reorientation(const SessionPerches& perches) {
  // Hooks never see the environment file's exports: a ZELK_SESSION_ID here was inherited from whatever
  // started Claude Code, possibly another agent's session. Its perch counts only when this process
  // may own it.
  if (const auto inherited = platform::get_env_nonempty("ZELK_SESSION_ID")) {
    auto named = perches.by_session(*inherited);
    if (named && (!named->info.parent_pid || named->info.parent_pid == perches.claude)) return named;
  }
  return perches.attached();
}

bool inject_reorientation_if_needed(std::string_view payload, const std::optional<std::string>& prior,
                                    const SessionPerches& perches) {
  if (payload.empty()) return false;
  auto input = payload_strings(payload, {"source", "agent_type"});
  if (!input) return false;
  const auto& source = (*input)[0];
  if ((*input)[1]) return false;
  if (present("CLAUDE_CODE_TEAM_NAME")) return false;
  if (source != "clear" && source != "compact") return false;
  auto perch = resolve_agent_id_for_reorientation(perches);
  if (!perch) return false;
  const bool is_live = perch->info.state == common::PerchState::Live;
  resume::inject_reorientation(*perch, is_live, *source, payload_session(payload));
  std::fflush(stdout);
  if (is_live && prior) dispatch_fire_echo_commune(perch->id, *prior, *source);
  return true;
}

void run() {
  (void)plugin_env::write_env_vars();
  std::string payload = read_hook_input().value_or(std::string());
  if (!common::is_valid_utf8(payload)) payload.clear();
  plugin_env::write_session_id(payload);
  SessionPerches perches = SessionPerches::load(payload);
  const auto prior = snapshot_prior_session_id(payload, perches);
  refresh_info_json_session_id(payload, perches);
  plugin_env::version_trampoline();
  plugin_env::sync_settings_json();
  if (inject_reorientation_if_needed(payload, prior, perches)) return;

  const auto env = AutoPickEnvSnapshot::capture();
  const auto input = parse_auto_pick_source_input(payload);
  const bool pick = should_emit_auto_pick(env, input, perches.attached().has_value());
  // Context, not a Stop reply: the user sees no hook problem, and an answer stays the answer.
  std::optional<std::string> primer;
  if (perches.home && should_offer_primer(env, input, session_attended())) primer = version_changelog::primer_offer();
  const std::string resumed =
      perches.home ? resume::resume_context(perches.perches, perches.claude, payload_session(payload)) : std::string();
  if (!pick && !primer) {
    std::fputs(resumed.c_str(), stdout);
    return;
  }
  // Claude Code takes a hook's context from its stdout only when the whole of it is one JSON object:
  // the blocks that come with the primer or the picker go into the same object.
  std::string context = primer.value_or("");
  if (pick) context += (context.empty() ? "" : "\n") + auto_pick_context(pick_spec_text(perches));
  if (!resumed.empty()) context += "\n" + resumed;
  std::fputs(hook_context_line(kEvent, context).c_str(), stdout);
}

}  // namespace zelk::plugin_session_start

namespace zelk {

int run_plugin_session_start(const cli::PluginSessionStartArgs&) {
  try {
    plugin_session_start::run();
  } catch (const std::exception&) {
    // Whatever failed, the session starts.
  }
  return 0;
}

}  // namespace zelk
