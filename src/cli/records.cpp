/*
 * Turns the Matches of a parse into typed records and renders records back as debug text. Each
 * record type has a describe specialization giving its debug name, its command name and the
 * argument ids that fill its fields through member pointers. read_chosen picks the variant
 * alternative whose command name equals the chosen subcommand's name, read_record fills its fields
 * in description order through FieldReader overloads picked by field type, and debug_record walks
 * the same descriptions, so one table drives both reading and printing. The live group nests: its
 * record holds a LiveCommand read from the next level down.
 */
#include "cli/records.hpp"

#include <cstdio>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "common/utf8.hpp"

namespace cli {

namespace {

// ---- what each record is called and which argument fills which field ----

template <class R, class T>
struct Field {
  // Must equal the Arg id in the tree, since values are looked up by it.
  std::string_view name;  // the argument id, which is the field's name
  T R::*member;
};

// Deduces the record and field type from the member pointer, so each entry needs only the id and
// &R::member.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

template <class... F>
struct Description {
  std::string_view variant;  // the name in debug output
  std::string_view command;  // the name as typed on the command line
  std::tuple<F...> fields;   // in declaration order
};

template <class... F>
constexpr Description<F...> describe_as(std::string_view variant, std::string_view command, F... fields) {
  return {variant, command, std::tuple<F...>{fields...}};
}

// Declared without a body: using describe on a record that has no specialization fails to compile.
template <class R>
constexpr auto describe();

template <>
constexpr auto describe<SetupArgs>() {
  // Field order here is the order in which fields are read and printed.
  return describe_as("Setup", "setup", field("id", &SetupArgs::id), field("mode", &SetupArgs::mode));
}
template <>
constexpr auto describe<PollArgs>() {
  return describe_as("Poll", "poll", field("id", &PollArgs::id), field("mode", &PollArgs::mode),
                     field("setup", &PollArgs::setup), field("live", &PollArgs::live),
                     field("psyche", &PollArgs::psyche), field("timeout", &PollArgs::timeout),
                     field("session_id", &PollArgs::session_id), field("pulse_interval", &PollArgs::pulse_interval),
                     field("once", &PollArgs::once));
}
template <>
constexpr auto describe<SendArgs>() {
  return describe_as("Send", "send", field("target", &SendArgs::target), field("from", &SendArgs::from),
                     field("reply_to", &SendArgs::reply_to), field("deferred", &SendArgs::deferred));
}
template <>
constexpr auto describe<RingArgs>() {
  return describe_as("Ring", "ring", field("target", &RingArgs::target), field("from", &RingArgs::from));
}
template <>
constexpr auto describe<ListArgs>() {
  return describe_as("List", "list", field("all", &ListArgs::all), field("offline", &ListArgs::offline),
                     field("here", &ListArgs::here), field("verbose", &ListArgs::verbose));
}
template <>
constexpr auto describe<WhoamiArgs>() {
  // No fields: reading fills nothing and the debug output is the bare name "Whoami".
  return describe_as("Whoami", "whoami");
}
template <>
constexpr auto describe<StopArgs>() {
  return describe_as("Stop", "stop", field("id", &StopArgs::id), field("all", &StopArgs::all));
}
template <>
constexpr auto describe<CleanupSessionArgs>() {
  return describe_as("CleanupSession", "cleanup-session", field("session_id", &CleanupSessionArgs::session_id));
}
template <>
constexpr auto describe<GsdSetupArgs>() {
  return describe_as("GsdSetup", "gsd-setup");
}
template <>
constexpr auto describe<RebootArgs>() {
  return describe_as("Reboot", "reboot", field("id", &RebootArgs::id));
}
template <>
constexpr auto describe<SignoffArgs>() {
  return describe_as("Signoff", "signoff", field("id", &SignoffArgs::id),
                     field("has_psyche", &SignoffArgs::has_psyche));
}
template <>
constexpr auto describe<StashArgs>() {
  return describe_as("Stash", "stash", field("id", &StashArgs::id), field("has_psyche", &StashArgs::has_psyche));
}
template <>
constexpr auto describe<ReplyArgs>() {
  return describe_as("Reply", "reply", field("sender", &ReplyArgs::sender), field("my_id", &ReplyArgs::my_id));
}
template <>
constexpr auto describe<SessionResumeArgs>() {
  return describe_as("SessionResume", "session-resume");
}
template <>
constexpr auto describe<PluginSessionStartArgs>() {
  return describe_as("PluginSessionStart", "plugin-session-start");
}
template <>
constexpr auto describe<LiveArgs>() {
  // The id is unused for this field; the LiveCommand overload of FieldReader::read reads the
  // subcommand chosen below live instead.
  return describe_as("Live", "live", field("command", &LiveArgs::command));
}
template <>
constexpr auto describe<NewAlarmArgs>() {
  return describe_as("NewAlarm", "new-alarm", field("self_id", &NewAlarmArgs::self_id),
                     field("time_spec", &NewAlarmArgs::time_spec), field("message_file", &NewAlarmArgs::message_file),
                     field("message", &NewAlarmArgs::message));
}
template <>
constexpr auto describe<VersionRemindArgs>() {
  return describe_as("VersionRemind", "version-remind", field("old", &VersionRemindArgs::old));
}
template <>
constexpr auto describe<HookSubagentStartArgs>() {
  return describe_as("HookSubagentStart", "hook-subagent-start");
}
template <>
constexpr auto describe<HookSubagentStopArgs>() {
  return describe_as("HookSubagentStop", "hook-subagent-stop");
}
template <>
constexpr auto describe<ListWorkingArgs>() {
  return describe_as("ListWorking", "list-working", field("self_id", &ListWorkingArgs::self_id));
}
template <>
constexpr auto describe<PsycheWrapperArgs>() {
  // The command string is compared byte for byte with Matches::name, so it must spell the tree's
  // name exactly, leading underscore included.
  return describe_as("PsycheWrapper", "_psyche-wrapper", field("self_id", &PsycheWrapperArgs::self_id),
                     field("period", &PsycheWrapperArgs::period), field("gen", &PsycheWrapperArgs::gen),
                     field("session_name", &PsycheWrapperArgs::session_name));
}
template <>
constexpr auto describe<SpineWrapperArgs>() {
  return describe_as("SpineWrapper", "_spine-wrapper", field("spine_id", &SpineWrapperArgs::spine_id),
                     field("touch_id", &SpineWrapperArgs::touch_id));
}
template <>
constexpr auto describe<TouchWrapperArgs>() {
  return describe_as("TouchWrapper", "_touch-wrapper", field("spine_id", &TouchWrapperArgs::spine_id),
                     field("touch_id", &TouchWrapperArgs::touch_id));
}
template <>
constexpr auto describe<HookCheckArgs>() {
  return describe_as("HookCheck", "hook-check");
}
template <>
constexpr auto describe<HookIdleArgs>() {
  return describe_as("HookIdle", "hook-idle");
}
template <>
constexpr auto describe<HookPromptArgs>() {
  return describe_as("HookPrompt", "hook-prompt");
}
template <>
constexpr auto describe<HookStopArgs>() {
  return describe_as("HookStop", "hook-stop");
}
template <>
constexpr auto describe<HookSessionEndArgs>() {
  return describe_as("HookSessionEnd", "hook-session-end");
}
template <>
constexpr auto describe<DoctorArgs>() {
  return describe_as("Doctor", "doctor", field("fix", &DoctorArgs::fix));
}
template <>
constexpr auto describe<EchoCommuneArgs>() {
  return describe_as("EchoCommune", "_echo-commune", field("force", &EchoCommuneArgs::force),
                     field("forward_to_self", &EchoCommuneArgs::forward_to_self),
                     field("session_uuid", &EchoCommuneArgs::session_uuid),
                     field("self_id", &EchoCommuneArgs::self_id), field("psyche_id", &EchoCommuneArgs::psyche_id),
                     field("queued", &EchoCommuneArgs::queued));
}

template <>
constexpr auto describe<LiveStartArgs>() {
  return describe_as("Start", "start", field("id", &LiveStartArgs::id), field("period", &LiveStartArgs::period));
}
template <>
constexpr auto describe<LiveStopArgs>() {
  // Same command name as StopArgs; read_chosen compares names only among the alternatives of the
  // variant being read.
  return describe_as("Stop", "stop", field("id", &LiveStopArgs::id), field("all", &LiveStopArgs::all));
}
template <>
constexpr auto describe<LiveListArgs>() {
  // Same fields as ListArgs; each record type still needs its own description.
  return describe_as("List", "list", field("all", &LiveListArgs::all), field("offline", &LiveListArgs::offline),
                     field("here", &LiveListArgs::here), field("verbose", &LiveListArgs::verbose));
}
template <>
constexpr auto describe<LiveCommuneArgs>() {
  return describe_as("Commune", "commune", field("self_id", &LiveCommuneArgs::self_id));
}
template <>
constexpr auto describe<LivePulseWaitArgs>() {
  return describe_as("PulseWait", "pulse-wait", field("seconds", &LivePulseWaitArgs::seconds));
}
template <>
constexpr auto describe<LiveListPsychesArgs>() {
  return describe_as("ListPsyches", "list-psyches");
}
template <>
constexpr auto describe<LivePsycheDownloadArgs>() {
  return describe_as("PsycheDownload", "psyche-download", field("self_id", &LivePsycheDownloadArgs::self_id),
                     field("for_signoff", &LivePsycheDownloadArgs::for_signoff));
}
template <>
constexpr auto describe<LiveClearPsycheArgs>() {
  return describe_as("ClearPsyche", "clear-psyche", field("self_id", &LiveClearPsycheArgs::self_id));
}
template <>
constexpr auto describe<LiveSuppressDriftArgs>() {
  return describe_as("SuppressDrift", "suppress-drift", field("self_id", &LiveSuppressDriftArgs::self_id),
                     field("project", &LiveSuppressDriftArgs::project));
}
template <>
constexpr auto describe<LiveReviveArgs>() {
  return describe_as("Revive", "revive", field("id", &LiveReviveArgs::id), field("period", &LiveReviveArgs::period));
}
template <>
constexpr auto describe<LiveBootSpineArgs>() {
  return describe_as("BootSpine", "boot-spine", field("id", &LiveBootSpineArgs::id));
}
template <>
constexpr auto describe<LiveSignoffArgs>() {
  return describe_as("Signoff", "signoff", field("id", &LiveSignoffArgs::id),
                     field("has_psyche", &LiveSignoffArgs::has_psyche), field("message", &LiveSignoffArgs::message));
}
template <>
constexpr auto describe<LiveAmendSignoffArgs>() {
  return describe_as("AmendSignoff", "amend-signoff", field("self_id", &LiveAmendSignoffArgs::self_id),
                     field("message", &LiveAmendSignoffArgs::message));
}
template <>
constexpr auto describe<LiveForkArgs>() {
  return describe_as("Fork", "fork", field("src", &LiveForkArgs::src), field("new_id", &LiveForkArgs::new_id),
                     field("period", &LiveForkArgs::period));
}
template <>
constexpr auto describe<LivePickSpecArgs>() {
  return describe_as("PickSpec", "pick-spec", field("resolve", &LivePickSpecArgs::resolve));
}

// ---- reading ----

std::unexpected<ParseError> reader_error(ErrorKind kind, std::string text) {
  // Reader errors carry no path or usage line, unlike the parser's, and always count as failures.
  return std::unexpected(ParseError{kind, std::move(text), "", "", true});
}

// Takes each field's value out of one command's matches; the first missing required value is the error.
class FieldReader {
 public:
  // The reader moves values out of m and erases them, so the same matches cannot be read twice.
  explicit FieldReader(Matches& m) : m_(m) {}

  const std::optional<ParseError>& error() const { return error_; }

  // Plain fields are required: an absent value, or one of another type, sets the error. Flags
  // always pass, since parse_leaf stores false for flags not given.
  void read(std::string_view name, std::string& out) { required(name, out); }
  void read(std::string_view name, std::uint64_t& out) { required(name, out); }
  void read(std::string_view name, std::uint32_t& out) { required(name, out); }
  void read(std::string_view name, bool& out) { required(name, out); }
  // Optional fields stay empty when the argument has no value, as for an option neither given nor
  // defaulted.
  void read(std::string_view name, std::optional<std::string>& out) { out = take<std::string>(name); }
  void read(std::string_view name, std::optional<std::uint64_t>& out) { out = take<std::uint64_t>(name); }
  void read(std::string_view name, std::optional<std::filesystem::path>& out) {
    out = take<std::filesystem::path>(name);
  }
  // Drains every value of the argument, so a trailing list lands whole and in typed order.
  void read(std::string_view name, std::vector<std::string>& out) {
    while (auto word = take<std::string>(name)) out.push_back(std::move(*word));
  }
  // Reads from m_.chosen, the level below this one; a failure there becomes this record's error.
  void read(std::string_view, LiveCommand& out) {
    if (error_) return;
    auto live = read_live_command(m_);
    if (live) {
      out = std::move(*live);
    } else {
      error_ = live.error();
    }
  }

 private:
  template <class T>
  std::optional<T> take(std::string_view name) {
    // Once an error is set every call gives nullopt, so later fields are left untouched.
    if (error_) return std::nullopt;
    auto it = m_.values.find(std::string(name));
    if (it == m_.values.end() || it->second.empty()) return std::nullopt;
    // std::get_if gives null when the stored alternative differs from T, for example a U32 value
    // read into a std::uint64_t field.
    T* value = std::get_if<T>(&it->second.front());
    if (value == nullptr) return std::nullopt;
    T out = std::move(*value);
    // Erasing the front lets repeated calls walk a list one word at a time.
    it->second.erase(it->second.begin());
    return out;
  }

  template <class T>
  void required(std::string_view name, T& out) {
    if (error_) return;
    if (auto value = take<T>(name)) {
      out = std::move(*value);
    } else {
      // required returns early once error_ is set, so only the first missing field is named.
      error_ = reader_error(ErrorKind::MissingRequiredArgument,
                            fmt::format("the following required argument was not provided: {}", name))
                   .error();
    }
  }

  Matches& m_;
  std::optional<ParseError> error_;
};

template <class R>
std::expected<R, ParseError> read_record(Matches& m) {
  // Value-initialized, so fields left unread after an error keep zero or empty values, though the
  // record is then discarded.
  R record{};
  FieldReader reader(m);
  // A comma fold over the description's fields in order; each read picks its overload from the
  // member's type, so a field type without an overload fails to compile.
  std::apply([&](const auto&... f) { (reader.read(f.name, record.*(f.member)), ...); }, describe<R>().fields);
  if (reader.error()) return std::unexpected(*reader.error());
  return record;
}

template <class R, class Variant>
void read_if_named(Matches& m, std::optional<std::expected<Variant, ParseError>>& out) {
  // Stops once out is set, so if two alternatives of one variant share a command name only the
  // first in variant order is ever read.
  if (out || m.name != describe<R>().command) return;
  auto record = read_record<R>(m);
  if (record) {
    out = Variant{std::move(*record)};
  } else {
    out = std::unexpected(record.error());
  }
}

// Reads the subcommand chosen below `parent` into the alternative of `Variant` that bears its name.
template <class Variant>
std::expected<Variant, ParseError> read_chosen(Matches& parent) {
  // A level without a chosen subcommand gives MissingSubcommand.
  if (!parent.chosen) {
    return reader_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
  }
  Matches& m = *parent.chosen;
  std::optional<std::expected<Variant, ParseError>> out;
  // An immediately invoked template lambda expands read_if_named over every alternative index in
  // order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_if_named<std::variant_alternative_t<I, Variant>>(m, out), ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  // No alternative bore the chosen name: the tree holds a command that this variant has no record
  // for.
  if (!out) {
    return reader_error(ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", m.name));
  }
  return std::move(*out);
}

// ---- debug rendering ----

std::string quote_text(std::string_view text) {
  // Escapes quote, backslash, \n, \r and \t, and other bytes below 0x20 as \xNN, so byte 0x01
  // gives \x01. Bytes from 0x7f up, UTF-8 included, are copied as they are.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Room for the four characters of \xNN and the terminator.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_value(const std::string& v) { return quote_text(v); }
// Paths are shown through their UTF-8 form and quoted like text.
std::string debug_value(const std::filesystem::path& v) { return quote_text(common::path_to_utf8(v)); }
std::string debug_value(bool v) { return v ? "true" : "false"; }
std::string debug_value(std::uint64_t v) { return std::to_string(v); }
std::string debug_value(std::uint32_t v) { return std::to_string(v); }
// A nested live command is shown through its own debug string.
std::string debug_value(const LiveCommand& v) { return debug_string(v); }

template <class T>
std::string debug_value(const std::optional<T>& v) {
  // Optional fields show as present(value) or absent.
  return v ? fmt::format("present({})", debug_value(*v)) : "absent";
}

// A list shows as ["a", "b"], each item quoted.
std::string debug_value(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", quote_text(v[i]));
  out += ']';
  return out;
}

// Produces "Name { field: value, field: value }" from the description, or the bare name for a
// record without fields.
template <class R>
std::string debug_record(const R& record) {
  std::string out(describe<R>().variant);
  // Decided at compile time, so records without fields never instantiate the field loop and print
  // no braces.
  if constexpr (std::tuple_size_v<decltype(describe<R>().fields)> > 0) {
    bool first = true;
    out += " {";
    std::apply(
        [&](const auto&... f) {
          ((out += fmt::format("{}{}: {}", first ? " " : ", ", f.name, debug_value(record.*(f.member))),
            first = false),
           ...);
        },
        describe<R>().fields);
    out += " }";
  }
  return out;
}

}  // namespace

std::expected<Cli, ParseError> read_cli(Matches& m) {
  // Without a chosen subcommand the Cli comes back with no command, not as an error.
  if (!m.chosen) return Cli{};
  auto command = read_commands(m);
  if (!command) return std::unexpected(command.error());
  return Cli{std::move(*command)};
}

std::expected<Commands, ParseError> read_commands(Matches& m) { return read_chosen<Commands>(m); }

std::expected<LiveCommand, ParseError> read_live_command(Matches& m) { return read_chosen<LiveCommand>(m); }

std::string command_name(const Commands& command) {
  return std::visit(
      [](const auto& record) -> std::string {
        using R = std::decay_t<decltype(record)>;
        // LiveArgs names its nested command instead of itself, giving "live start".
        if constexpr (std::is_same_v<R, LiveArgs>) {
          return command_name(record.command);
        } else {
          return std::string(describe<R>().command);
        }
      },
      command);
}

std::string command_name(const LiveCommand& command) {
  return std::visit(
      [](const auto& record) {
        // Every live command's name gets the "live " prefix.
        return fmt::format("live {}", describe<std::decay_t<decltype(record)>>().command);
      },
      command);
}

std::string debug_string(const Cli& cli) {
  if (!cli.command) return "Cli { command: absent }";
  // Doubled braces are fmt's escape for literal { and }.
  return fmt::format("Cli {{ command: present({}) }}", debug_string(*cli.command));
}

std::string debug_string(const Commands& command) {
  return std::visit([](const auto& record) { return debug_record(record); }, command);
}

std::string debug_string(const LiveCommand& command) {
  return std::visit([](const auto& record) { return debug_record(record); }, command);
}

}  // namespace cli
