#pragma once
// What the hooks say for a perch inside a Claude Code session: the <zelk_messages> block of waiting
// messages, and which perch belongs to the calling session (by its Claude Code process, or by its
// session id with the small `.session-cache` in the zelkery folder as a fast path).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/zelkery.hpp"

namespace common {

// Longest <zelk_messages> text, in bytes, before it is cut and the truncation line is added.
inline constexpr std::size_t ZELK_MESSAGES_MAX_BYTES = 9500;

// The marker of a notice that needs no acknowledgment.
inline constexpr std::string_view WORKING_PERCH_NOTICE_MARKER = "[WORKING_PERCH_NOTICE]";

// One waiting message as the hooks show it; `from` is empty for an anonymous message. A message read
// only in part carries in `cut` how many of its bytes `body` lacks.
struct PendingMessage {
  std::string from;
  std::string body;
  std::size_t cut = 0;

  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

// A drained spool text split back into sender and body: a "__REPLY_TO__:{from}" first line names the
// sender, any other text is an anonymous body.
PendingMessage pending_from_drained(std::string_view drained);

// Whether the body carries WORKING_PERCH_NOTICE_MARKER anywhere.
bool is_informational(std::string_view body);
// "info" for an informational body, else "high".
std::string_view classify_priority(std::string_view body);
// The priority of one message: "info" as above, else "normal" from a psyche (a sender ending in
// "-psyche"), else "high".
std::string_view message_priority(std::string_view from, std::string_view body);

// "&", "<" and ">" become "&amp;", "&lt;" and "&gt;"; quotes and line breaks stay.
std::string escape_xml_text(std::string_view text);

// The block, how many of its messages it shows whole (from the front), and whether it shows the one
// after those by its head.
struct ZelkMessagesBlock {
  std::string text;
  std::size_t whole = 0;
  bool head = false;
};

// The <zelk_messages> block of the messages for the perch `reader_id`, within the byte limit with its
// closing instruction: messages are shown whole from the front while they fit, and the rest is left
// for later, with the truncation line. A first message too large to fit whole is shown by its head,
// with its size and how to read it whole (a poll of `reader_id`), so that it never holds up the
// messages behind it.
ZelkMessagesBlock render_zelk_messages(const std::vector<PendingMessage>& messages, std::string_view reader_id = {});
// The text of render_zelk_messages.
std::string format_zelk_messages(const std::vector<PendingMessage>& messages);

// A perch that can speak for a session: it had its "ready" file when it was read (the entry's `ready`)
// and its state is not psyche, spine or touch (working perches count). Its process is not checked.
bool is_self_perch(const PerchEntry& entry);

// The self perches of `perches`, in their order.
std::vector<PerchEntry> select_self_perches(std::vector<PerchEntry> perches);
// The self perches of the zelkery folder, in enumeration order.
std::vector<PerchEntry> list_self_perches();

// The first of `selves` whose record's parent_pid is `claude_pid`; records without one never match.
std::optional<PerchEntry> self_perch_by_parent_pid(const std::vector<PerchEntry>& selves, std::uint32_t claude_pid);
// The first of `selves` whose record carries `session_id`; an empty id matches nothing.
std::optional<PerchEntry> self_perch_by_session(const std::vector<PerchEntry>& selves, std::string_view session_id);

// The self perch of the calling Claude Code process (get_parent_pid), or nothing.
std::optional<std::string> find_perch_by_parent_pid();

// The self perch whose record carries the session id, answered from the session cache when it knows the
// id and the perch still carries it; otherwise from one enumeration, falling back to the perch of the
// calling Claude Code process, whose record then receives the session id. Nothing for an empty id.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
// The same, giving the whole entry (a nested perch's folder included).
std::optional<PerchEntry> resolve_session_perch(std::string_view session_id);

// Writes the session id into the record of the flat perch `perch_id`, keeping its other keys, their
// order and any unknown keys; the file is replaced atomically and only when the value changes.
Result<void> patch_session_id(std::string_view perch_id, std::string_view session_id);
Result<void> patch_session_id_at(const fs::path& perch, std::string_view session_id);

// {zelkery}/.session-cache.
fs::path session_cache_path();
// Removes the session cache; every failure, a missing file included, is ignored.
void clear_session_cache();

}  // namespace common
