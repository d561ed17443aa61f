#pragma once
// The command lines with which zelk runs itself. Each is the argument list after the program path;
// the child parses it against the same tree, so every vector here must parse back to the record
// that the caller meant. When a positional value begins with a hyphen, the options move ahead of a
// lone "--" and the positionals follow it; otherwise each vector has the layout described below.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct PollArgs;

// The wrapper's inner poll on the psyche perch. "--pulse-interval" is left out for 0, because a zero
// interval would end every poll at once with a pulse; "--once" stays last so the child exits after
// one delivery.
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval);

// `_psyche-wrapper`: a first start by `live start` and a hand-off successor alike, so that the
// successor parses like a first start.
std::vector<std::string> psyche_wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                             std::string_view session_name);

// The echo commune fire: the cadence fire passes neither flag; a forced fire passes "--force" and,
// when asked, "--forward-to-self". The flags stand before the positionals.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

// The echo commune fire when Self is gone: always forced, never forwarded (Self has no inbox left).
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// The echo commune fire for the sessions the agent was taken from: forced, "--queued", naming the oldest
// of them (`session_uuid`), so that a run that finds them echoed already does nothing.
std::vector<std::string> build_queued_echo_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id, bool forward_to_self);

// The successor of a `poll` that hands over to a newer executable: the same request, so that a short
// poll stays short (MODE, "--once", the pulse interval, the time-out and the session id go along),
// except "--setup", as the perch is registered by then. "--psyche" wins over "--live"; the time-out is
// left out at its default.
std::vector<std::string> argv_rewrite(const PollArgs& request);

// The spine and touch loops; the spine's id comes first in both.
std::vector<std::string> spine_wrapper_args(std::string_view spine_id, std::string_view touch_id);
std::vector<std::string> touch_wrapper_args(std::string_view spine_id, std::string_view touch_id);

}  // namespace cli
