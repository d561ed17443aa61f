/*
 * Builds the argument vectors zelk hands to a child copy of itself, each passed through assemble,
 * which puts the command name first and then orders the positionals and options. Poll and wrapper
 * vectors ask for positionals first, and the echo-commune vectors ask for options first. Whenever
 * any positional is a hyphen followed by more characters, assemble ignores the requested order and
 * puts the options, then a lone "--", then the positionals. Each builder only decides which words
 * appear; the child parses them back against the tree in tree.cpp.
 */
#include "cli/self_argv.hpp"

#include <algorithm>
#include <utility>

#include "cli/records.hpp"

namespace cli {

namespace {

enum class Order { PositionalsFirst, OptionsFirst };

// The vector in its usual order; but a positional that begins with a hyphen would be read by the
// child as an option (an id "--setup" would turn into a flag), so then the options go first and
// the positionals follow a lone "--".
std::vector<std::string> assemble(const char* command, std::vector<std::string> positionals,
                                  std::vector<std::string> options, Order order) {
  // A lone "-" is not counted because the size must be above 1; "-x" or "--setup" flips the
  // layout.
  const bool hyphenated = std::ranges::any_of(positionals, [](const std::string& p) {
    return p.size() > 1 && p.front() == '-';
  });
  std::vector<std::string> args{command};
  // Words are moved out of the by-value vectors, so the callers' own strings are untouched.
  auto add = [&args](std::vector<std::string>& words) {
    for (auto& w : words) args.push_back(std::move(w));
  };
  // This test comes before the order choice, so it overrides both orders: positionals
  // {"-a","listen"} with options {"--once"} give "poll --once -- -a listen".
  if (hyphenated) {
    add(options);
    args.emplace_back("--");
    add(positionals);
  } else if (order == Order::PositionalsFirst) {
    add(positionals);
    add(options);
  } else {
    add(options);
    add(positionals);
  }
  return args;
}

}  // namespace

// With psyche_id "p" and interval 5, this gives "poll p listen --psyche --pulse-interval 5
// --once"; with interval 0 the two pulse words are dropped.
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval) {
  std::vector<std::string> options{"--psyche"};
  if (pulse_interval > 0) {
    options.emplace_back("--pulse-interval");
    options.push_back(std::to_string(pulse_interval));
  }
  options.emplace_back("--once");
  return assemble("poll", {std::string(psyche_id), "listen"}, std::move(options), Order::PositionalsFirst);
}

// Period and gen are written in decimal with no options, so the vector is "_psyche-wrapper", then
// self_id, period, gen and session_name.
std::vector<std::string> psyche_wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                             std::string_view session_name) {
  return assemble("_psyche-wrapper",
                  {std::string(self_id), std::to_string(period), std::to_string(gen), std::string(session_name)},
                  {}, Order::PositionalsFirst);
}

// With force true and forward_to_self false, this gives "_echo-commune --force UUID SELF PSYCHE";
// with both false, no flags appear at all.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
  std::vector<std::string> options;
  if (force) options.emplace_back("--force");
  if (forward_to_self) options.emplace_back("--forward-to-self");
  return assemble("_echo-commune", {std::string(session_uuid), std::string(self_id), std::string(psyche_id)},
                  std::move(options), Order::OptionsFirst);
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
  return build_inner_argv(session_uuid, self_id, psyche_id, /*force=*/true, /*forward_to_self=*/false);
}

// Unlike build_inner_argv, "--force" is always present, and "--queued" is added after the optional
// "--forward-to-self".
std::vector<std::string> build_queued_echo_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id, bool forward_to_self) {
  std::vector<std::string> options{"--force"};
  if (forward_to_self) options.emplace_back("--forward-to-self");
  options.emplace_back("--queued");
  return assemble("_echo-commune", {std::string(session_uuid), std::string(self_id), std::string(psyche_id)},
                  std::move(options), Order::OptionsFirst);
}

// MODE is always passed positionally, even when it is "listen", and request.setup is never read.
std::vector<std::string> argv_rewrite(const PollArgs& request) {
  std::vector<std::string> options;
  if (request.psyche) {
    options.emplace_back("--psyche");
  } else if (request.live) {
    options.emplace_back("--live");
  }
  // The request is compared with a default-built PollArgs, so the 500 default is stated in one
  // place; a timeout of 0 still yields "--timeout 0".
  if (request.timeout != PollArgs{}.timeout) {
    options.emplace_back("--timeout");
    options.push_back(std::to_string(request.timeout));
  }
  // In the same word: a session id may begin with a hyphen.
  if (request.session_id) options.push_back("--session-id=" + *request.session_id);
  // Presence is tested, not the value, so a given 0 is forwarded as "--pulse-interval 0", unlike
  // in inner_poll_args.
  if (request.pulse_interval) {
    options.emplace_back("--pulse-interval");
    options.push_back(std::to_string(*request.pulse_interval));
  }
  if (request.once) options.emplace_back("--once");
  return assemble("poll", {request.id, request.mode}, std::move(options), Order::PositionalsFirst);
}

std::vector<std::string> spine_wrapper_args(std::string_view spine_id, std::string_view touch_id) {
  return assemble("_spine-wrapper", {std::string(spine_id), std::string(touch_id)}, {}, Order::PositionalsFirst);
}

std::vector<std::string> touch_wrapper_args(std::string_view spine_id, std::string_view touch_id) {
  return assemble("_touch-wrapper", {std::string(spine_id), std::string(touch_id)}, {}, Order::PositionalsFirst);
}

}  // namespace cli
