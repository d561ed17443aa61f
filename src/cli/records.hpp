#pragma once
// The command records: one plain struct per command with its arguments as fields, in the order the
// command declares them. A record is built from the parser's matches and handed to one handler.
// Integers arrive over their whole range, unchecked; a handler that turns one into a duration or a
// size clamps it first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.hpp"

namespace cli {

// ---- the `live` group ----

struct LiveStartArgs {
  std::string id{};
  std::optional<std::uint64_t> period{};  // seconds
  bool operator==(const LiveStartArgs&) const = default;
};

struct LiveStopArgs {
  std::optional<std::string> id{};
  bool all = false;
  bool operator==(const LiveStopArgs&) const = default;
};

struct LiveListArgs {
  bool all = false;
  bool offline = false;  // never together with `all`
  bool here = false;
  bool verbose = false;
  bool operator==(const LiveListArgs&) const = default;
};

struct LiveCommuneArgs {
  std::optional<std::string> self_id{};
  bool operator==(const LiveCommuneArgs&) const = default;
};

struct LivePulseWaitArgs {
  std::uint64_t seconds = 0;
  bool operator==(const LivePulseWaitArgs&) const = default;
};

struct LiveListPsychesArgs {
  bool operator==(const LiveListPsychesArgs&) const = default;
};

struct LivePsycheDownloadArgs {
  std::optional<std::string> self_id{};
  bool for_signoff = false;  // the read /qev:signoff makes: waits for the saves on their way
  bool operator==(const LivePsycheDownloadArgs&) const = default;
};

struct LiveClearPsycheArgs {
  std::optional<std::string> self_id{};
  bool operator==(const LiveClearPsycheArgs&) const = default;
};

struct LiveSuppressDriftArgs {
  std::string self_id{};
  std::string project{};
  bool operator==(const LiveSuppressDriftArgs&) const = default;
};

struct LiveReviveArgs {
  std::string id{};
  std::optional<std::uint64_t> period{};  // seconds
  bool operator==(const LiveReviveArgs&) const = default;
};

struct LiveBootSpineArgs {
  std::string id{};
  bool operator==(const LiveBootSpineArgs&) const = default;
};

struct LiveSignoffArgs {
  std::string id{};
  std::optional<std::string> has_psyche{};  // free text; the handler decides which words mean yes
  std::optional<std::string> message{};
  bool operator==(const LiveSignoffArgs&) const = default;
};

struct LiveAmendSignoffArgs {
  std::string self_id{};
  std::vector<std::string> message{};
  bool operator==(const LiveAmendSignoffArgs&) const = default;
};

struct LiveForkArgs {
  std::string src{};
  std::string new_id{};
  std::optional<std::uint64_t> period{};  // seconds
  bool operator==(const LiveForkArgs&) const = default;
};

struct LivePickSpecArgs {
  std::optional<std::string> resolve{};
  bool operator==(const LivePickSpecArgs&) const = default;
};

// One alternative per `live` subcommand, in the order help lists them.
using LiveCommand =
    std::variant<LiveStartArgs, LiveStopArgs, LiveListArgs, LiveCommuneArgs, LivePulseWaitArgs, LiveListPsychesArgs,
                 LivePsycheDownloadArgs, LiveClearPsycheArgs, LiveSuppressDriftArgs, LiveReviveArgs,
                 LiveBootSpineArgs, LiveSignoffArgs, LiveAmendSignoffArgs, LiveForkArgs, LivePickSpecArgs>;

// ---- top-level commands ----

struct SetupArgs {
  std::string id{};
  std::string mode = "listen";
  bool operator==(const SetupArgs&) const = default;
};

struct PollArgs {
  std::string id{};
  std::string mode = "listen";
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 500;  // milliseconds
  std::optional<std::string> session_id{};
  std::optional<std::uint64_t> pulse_interval{};  // seconds; a given 0 differs from absent
  bool once = false;
  bool operator==(const PollArgs&) const = default;
};

struct SendArgs {
  std::string target{};
  std::optional<std::string> from{};
  std::optional<std::string> reply_to{};
  bool deferred = false;
  bool operator==(const SendArgs&) const = default;
};

struct RingArgs {
  std::string target{};
  std::optional<std::string> from{};
  bool operator==(const RingArgs&) const = default;
};

struct ListArgs {
  bool all = false;
  bool offline = false;  // never together with `all`
  bool here = false;
  bool verbose = false;
  bool operator==(const ListArgs&) const = default;
};

struct WhoamiArgs {
  bool operator==(const WhoamiArgs&) const = default;
};

struct StopArgs {
  std::optional<std::string> id{};
  bool all = false;
  bool operator==(const StopArgs&) const = default;
};

struct CleanupSessionArgs {
  std::optional<std::string> session_id{};
  bool operator==(const CleanupSessionArgs&) const = default;
};

struct GsdSetupArgs {
  bool operator==(const GsdSetupArgs&) const = default;
};

struct RebootArgs {
  std::optional<std::string> id{};
  bool operator==(const RebootArgs&) const = default;
};

struct SignoffArgs {  // deprecated
  std::string id{};
  std::optional<std::string> has_psyche{};
  bool operator==(const SignoffArgs&) const = default;
};

struct StashArgs {  // deprecated
  std::string id{};
  std::optional<std::string> has_psyche{};
  bool operator==(const StashArgs&) const = default;
};

struct ReplyArgs {  // deprecated
  std::string sender{};
  std::optional<std::string> my_id{};
  bool operator==(const ReplyArgs&) const = default;
};

struct SessionResumeArgs {
  bool operator==(const SessionResumeArgs&) const = default;
};

struct PluginSessionStartArgs {
  bool operator==(const PluginSessionStartArgs&) const = default;
};

struct LiveArgs {
  LiveCommand command{};
  bool operator==(const LiveArgs&) const = default;
};

struct NewAlarmArgs {
  std::string self_id{};
  std::string time_spec{};
  std::optional<std::filesystem::path> message_file{};
  std::vector<std::string> message{};
  bool operator==(const NewAlarmArgs&) const = default;
};

struct VersionRemindArgs {  // deprecated
  std::string old{};
  bool operator==(const VersionRemindArgs&) const = default;
};

struct HookSubagentStartArgs {
  bool operator==(const HookSubagentStartArgs&) const = default;
};

struct HookSubagentStopArgs {
  bool operator==(const HookSubagentStopArgs&) const = default;
};

struct ListWorkingArgs {
  std::optional<std::string> self_id{};
  bool operator==(const ListWorkingArgs&) const = default;
};

struct PsycheWrapperArgs {
  std::string self_id{};
  std::uint64_t period = 0;  // seconds; 0 schedules no pulse
  std::uint32_t gen = 0;
  std::string session_name{};
  bool operator==(const PsycheWrapperArgs&) const = default;
};

struct SpineWrapperArgs {
  std::string spine_id{};
  std::string touch_id{};
  bool operator==(const SpineWrapperArgs&) const = default;
};

struct TouchWrapperArgs {
  std::string spine_id{};
  std::string touch_id{};
  bool operator==(const TouchWrapperArgs&) const = default;
};

struct HookCheckArgs {
  bool operator==(const HookCheckArgs&) const = default;
};

struct HookIdleArgs {
  bool operator==(const HookIdleArgs&) const = default;
};

struct HookPromptArgs {
  bool operator==(const HookPromptArgs&) const = default;
};

struct HookStopArgs {
  bool operator==(const HookStopArgs&) const = default;
};

struct HookSessionEndArgs {
  bool operator==(const HookSessionEndArgs&) const = default;
};

struct DoctorArgs {
  bool fix = false;
  bool operator==(const DoctorArgs&) const = default;
};

struct EchoCommuneArgs {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid{};
  std::string self_id{};
  std::string psyche_id{};
  bool queued = false;  // echo the sessions the agent was taken from, never the named one as its own
  bool operator==(const EchoCommuneArgs&) const = default;
};

// One alternative per top-level command, in the order the tree holds them.
using Commands =
    std::variant<SetupArgs, PollArgs, SendArgs, RingArgs, ListArgs, WhoamiArgs, StopArgs, CleanupSessionArgs,
                 GsdSetupArgs, RebootArgs, SignoffArgs, StashArgs, ReplyArgs, SessionResumeArgs,
                 PluginSessionStartArgs, LiveArgs, NewAlarmArgs, VersionRemindArgs, HookSubagentStartArgs,
                 HookSubagentStopArgs, ListWorkingArgs, PsycheWrapperArgs, SpineWrapperArgs, TouchWrapperArgs,
                 HookCheckArgs, HookIdleArgs, HookPromptArgs, HookStopArgs, HookSessionEndArgs, DoctorArgs,
                 EchoCommuneArgs>;

// The root record. `command` is present whenever a command line names a command.
struct Cli {
  std::optional<Commands> command{};
  bool operator==(const Cli&) const = default;
};

// Readers from the root's matches. Values are moved out of `m`.
std::expected<Cli, ParseError> read_cli(Matches& m);
std::expected<Commands, ParseError> read_commands(Matches& m);
// Reads the matches of the `live` command (its chosen subcommand) into a LiveCommand.
std::expected<LiveCommand, ParseError> read_live_command(Matches& m);

// The command name as typed in usage, for messages: "send", "live start".
std::string command_name(const Commands& command);
std::string command_name(const LiveCommand& command);

// Debug renderings for diagnostics: `Poll { id: "a", ..., session_id: absent, pulse_interval: present(5) }`.
std::string debug_string(const Cli& cli);
std::string debug_string(const Commands& command);
std::string debug_string(const LiveCommand& command);

}  // namespace cli
