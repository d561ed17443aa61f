/*
 * Renders waiting messages into the size-capped <zelk_messages> block that hooks print, and finds
 * the self perch of a calling Claude Code session. Rendering escapes each sender and body, then
 * adds whole messages while the block plus its closing instruction stays within
 * ZELK_MESSAGES_MAX_BYTES. A first message too large to fit is shown only by its head. Session
 * lookup tries the `.session-cache` object in the zelkery folder, then one enumeration by session
 * id, then by the parent Claude Code pid. A hit is saved to the cache; a pid hit also writes the
 * session id into the perch record, so the next lookup takes the faster path.
 */
#include "common/hook_output.hpp"

#include <fmt/core.h>

#include <system_error>
#include <utility>

#include "common/event.hpp"
#include "common/hints.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"

namespace common {

namespace {

// A drained spool text starting with this header carries its sender on the rest of its first line.
constexpr std::string_view kReplyToHeader = "__REPLY_TO__:";

constexpr std::string_view kHighInstruction =
    "[ZELK SYSTEM - HIGHEST PRIORITY] You have received high-priority zelk messages above. STOP your current task "
    "and acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";

constexpr std::string_view kInfoInstruction =
    "[ZELK SYSTEM] Informational zelk messages above \xE2\x80\x94 no acknowledgment needed. Continue your current task.";

constexpr std::string_view kTruncationLine = "\n[Messages truncated. Run $ZELK poll to see remaining.]";

// The session cache keeps this many sessions; the oldest entry goes first.
constexpr std::size_t kSessionCacheEntries = 32;

// A single high message makes the whole block ask for acknowledgment; a block of only "normal"
// messages gets no instruction at all.
std::string_view instruction_for(bool any_high, bool any_info) {
  if (any_high) return kHighInstruction;
  if (any_info) return kInfoInstruction;
  return {};
}

std::string opening_tag(std::string_view from, std::string_view priority) {
  // The sender stands in an attribute, so it is escaped like every attribute, quote included.
  return fmt::format("<zelk_message from=\"{}\" priority=\"{}\">", event_attr_escape(from), priority);
}

// The start of `text`, ending on a character boundary, whose text after `escape` takes at most `room`
// bytes.
std::string_view prefix_that_fits(std::string_view text, std::size_t room, std::string (*escape)(std::string_view)) {
  std::size_t cost = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // A UTF-8 lead byte is stepped over together with its continuation bytes (10xxxxxx), so a
    // multi-byte character is never split.
    std::size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // The cost counts the escaped form: with escape_xml_text and room 5, "a&b" gives "a", because
    // "&" costs 5 bytes and 1+5 exceeds 5.
    cost += escape(text.substr(end, next - end)).size();
    if (cost > room) break;
    end = next;
  }
  return text.substr(0, end);
}


// The folder a perch of the cache lives in: flat, or nested under its parent.
std::optional<fs::path> cached_perch_path(const Json& entry, const fs::path& zelkery) {
  if (!entry.is_object()) return std::nullopt;
  auto id = optional_string(entry, "id");
  auto parent = optional_string(entry, "parent");
  // `id` must be present and carry a value; `parent` must be present, and a `parent` without a
  // value marks a flat perch.
  if (!id || !*id || !parent) return std::nullopt;
  if (!check_perch_id(**id)) return std::nullopt;
  if (!*parent) return zelkery / path_from_utf8(**id);
  if (!check_perch_id(**parent)) return std::nullopt;
  return zelkery / path_from_utf8(**parent) / "nested" / path_from_utf8(**id);
}

Json cache_entry_for(const PerchEntry& entry) {
  Json value = Json::object();
  value["id"] = entry.id;
  fs::path folder = entry.path.parent_path();
  // Only a perch inside a `nested` folder gets `parent`, the name of the folder above `nested`.
  if (folder.filename() == "nested") value["parent"] = path_to_utf8(folder.parent_path().filename());
  return value;
}

// The cache as a JSON object of session id to perch; a missing or damaged cache is an empty one.
Json read_session_cache(const fs::path& path) {
  auto text = read_file_bytes(path);
  // Any read or parse failure, or a top level that is not an object, yields an empty cache, which
  // the next write starts afresh.
  if (!text) return Json::object();
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// A failed write is ignored, since resolve_session_perch falls back to enumeration when the cache
// has no usable entry.
void write_session_cache(const fs::path& path, const Json& cache) {
  (void)atomic_write_string_unique(path, to_compact_json(cache));
}

void remember_session(std::string_view session_id, const PerchEntry& entry) {
  const fs::path path = session_cache_path();
  Json cache = read_session_cache(path);
  Json value = cache_entry_for(entry);
  const std::string key(session_id);
  if (auto it = cache.find(key); it != cache.end()) {
    // An identical entry leaves the file untouched; a changed one is erased, so the key is
    // re-added last as the newest.
    if (*it == value) return;
    cache.erase(it);
  }
  while (cache.size() >= kSessionCacheEntries) cache.erase(cache.begin());
  // The new key goes last, after evictions from the front: with 32 entries the oldest is dropped,
  // leaving 31 plus this one.
  cache[key] = std::move(value);
  write_session_cache(path, cache);
}

void forget_session(std::string_view session_id) {
  const fs::path path = session_cache_path();
  Json cache = read_session_cache(path);
  // Nothing erased means nothing is written.
  if (cache.erase(std::string(session_id)) == 0) return;
  write_session_cache(path, cache);
}

// The perch the cache names for the session, when it is still a self perch that carries the id.
std::optional<PerchEntry> cached_session_perch(std::string_view session_id) {
  fs::path zelkery = zelkery_dir();
  Json cache = read_session_cache(zelkery / ".session-cache");
  const Json* entry = find_member(cache, session_id);
  if (entry == nullptr) return std::nullopt;
  auto path = cached_perch_path(*entry, zelkery);
  if (!path) return std::nullopt;
  auto info = read_perch_record(*path);
  // The record must still carry this session id, so a stale cache entry for a perch now held by
  // another session is not returned.
  if (!info || info->session_id != session_id) return std::nullopt;
  // `ready` is read again from the ready file here, because is_self_perch depends on it.
  PerchEntry found{path_to_utf8(path->filename()), std::move(*info), *path, exists_no_follow(ready_file_at(*path))};
  if (!is_self_perch(found)) return std::nullopt;
  return found;
}

}  // namespace

PendingMessage pending_from_drained(std::string_view drained) {
  if (drained.starts_with(kReplyToHeader)) {
    std::string_view rest = drained.substr(kReplyToHeader.size());
    // Without a line break after the header, the whole text, header included, becomes an anonymous
    // body.
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
      return PendingMessage{std::string(rest.substr(0, nl)), std::string(rest.substr(nl + 1))};
    }
  }
  return PendingMessage{std::string(), std::string(drained)};
}

bool is_informational(std::string_view body) { return body.find(WORKING_PERCH_NOTICE_MARKER) != std::string_view::npos; }

std::string_view classify_priority(std::string_view body) { return is_informational(body) ? "info" : "high"; }

std::string_view message_priority(std::string_view from, std::string_view body) {
  if (is_informational(body)) return "info";
  // A psyche sender ranks "normal", which needs no instruction, unlike "high".
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escaping byte by byte is sound for UTF-8, since none of the three characters can occur inside
  // a multi-byte sequence.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

ZelkMessagesBlock render_zelk_messages(const std::vector<PendingMessage>& messages, std::string_view reader_id) {
  constexpr std::string_view kOpen = "<zelk_messages>\n";
  constexpr std::string_view kClose = "</zelk_messages>\n\n";
  constexpr std::string_view kEndMessage = "</zelk_message>\n";
  ZelkMessagesBlock block;
  std::string entries;
  bool any_high = false;
  bool any_info = false;
  // The size of the block with `more` bytes of entries and the instruction those priorities call for.
  const auto size_with = [&](std::size_t more, bool high, bool info) {
    return kOpen.size() + entries.size() + more + kClose.size() + instruction_for(high, info).size();
  };
  for (const PendingMessage& m : messages) {
    // A message read only in part is never shown whole: at the front it takes the head path below;
    // further back it ends the run and stays waiting.
    if (m.cut > 0) break;
    const std::string_view priority = message_priority(m.from, m.body);
    std::string entry = opening_tag(m.from, priority) + escape_xml_text(m.body) + std::string(kEndMessage);
    // The flags include the candidate, so size_with charges the instruction the block would then
    // need; adding a high message can swap the info instruction for the longer high one.
    const bool high = any_high || priority == "high";
    const bool info = any_info || priority == "info";
    // The first message that does not fit ends the run, even if a smaller one behind it would fit,
    // so order is kept.
    if (size_with(entry.size(), high, info) > ZELK_MESSAGES_MAX_BYTES) break;
    entries += entry;
    any_high = high;
    any_info = info;
    ++block.whole;
  }
  if (block.whole == 0 && !messages.empty()) {
    // The first message alone does not fit: its head stands for it, so the messages behind it come next.
    const PendingMessage& m = messages.front();
    const std::string_view priority = message_priority(m.from, m.body);
    // `total` is the full size: the bytes held plus the `cut` bytes left unread.
    const std::size_t total = m.body.size() + m.cut;
    const bool high = priority == "high";
    const bool info = priority == "info";
    // The room left after `fixed` bytes, held at zero rather than wrapping below it when the frame
    // alone passes the limit.
    const auto room_after = [&](std::size_t fixed) {
      return ZELK_MESSAGES_MAX_BYTES - std::min(ZELK_MESSAGES_MAX_BYTES, size_with(fixed, high, info));
    };
    // The note is sized with `total` in both places, the widest `shown` can be, so the real note
    // with a smaller shown count never needs more room.
    const std::size_t frame = hints::message_cut_note(total, total, reader_id).size() + kEndMessage.size();
    // Only a sender too long for the block itself is cut too.
    const std::string_view from = prefix_that_fits(m.from, room_after(opening_tag("", priority).size() + frame),
                                                   event_attr_escape);
    const std::string tag = opening_tag(from, priority);
    // The body gets the room the actual tag leaves, after the sender was fitted against an
    // empty-sender tag with the same frame.
    const std::string_view head = prefix_that_fits(m.body, room_after(tag.size() + frame), escape_xml_text);
    entries = tag + escape_xml_text(head) + hints::message_cut_note(head.size(), total, reader_id) +
              std::string(kEndMessage);
    any_high = priority == "high";
    any_info = priority == "info";
    block.head = true;
  }
  block.text.reserve(size_with(0, any_high, any_info) + kTruncationLine.size());
  block.text.append(kOpen).append(entries).append(kClose).append(instruction_for(any_high, any_info));
  // The truncation line appears when any message is neither whole nor shown by its head; it is
  // added outside the size check, so it is not counted against ZELK_MESSAGES_MAX_BYTES.
  if (block.whole + (block.head ? 1 : 0) < messages.size()) block.text += kTruncationLine;
  return block;
}

std::string format_zelk_messages(const std::vector<PendingMessage>& messages) {
  return render_zelk_messages(messages, {}).text;
}

bool is_self_perch(const PerchEntry& entry) {
  switch (entry.info.state) {
    case PerchState::Psyche:
    case PerchState::Spine:
    case PerchState::Touch:
      return false;
    default:
      break;
  }
  return entry.ready;
}

std::vector<PerchEntry> select_self_perches(std::vector<PerchEntry> perches) {
  std::vector<PerchEntry> selves;
  selves.reserve(perches.size());
  for (PerchEntry& entry : perches) {
    if (is_self_perch(entry)) selves.push_back(std::move(entry));
  }
  return selves;
}

std::vector<PerchEntry> list_self_perches() { return select_self_perches(enumerate_perches()); }

std::optional<PerchEntry> self_perch_by_parent_pid(const std::vector<PerchEntry>& selves, std::uint32_t claude_pid) {
  for (const PerchEntry& entry : selves) {
    // The first match wins, so of two records with the same parent_pid the one enumerated earlier
    // is returned.
    if (entry.info.parent_pid == claude_pid) return entry;
  }
  return std::nullopt;
}

std::optional<PerchEntry> self_perch_by_session(const std::vector<PerchEntry>& selves, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  for (const PerchEntry& entry : selves) {
    if (entry.info.session_id == session_id) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> find_perch_by_parent_pid() {
  auto claude = get_parent_pid();
  if (!claude) return std::nullopt;
  auto found = self_perch_by_parent_pid(list_self_perches(), *claude);
  if (!found) return std::nullopt;
  return found->id;
}

std::optional<PerchEntry> resolve_session_perch(std::string_view session_id) {
  // An empty id would match every record without a session and then be written over a real one.
  if (session_id.empty()) return std::nullopt;
  // Lookup order: cache, then a record carrying the session id, then the calling Claude Code
  // process.
  if (auto cached = cached_session_perch(session_id)) return cached;
  std::vector<PerchEntry> selves = list_self_perches();
  if (auto found = self_perch_by_session(selves, session_id)) {
    remember_session(session_id, *found);
    return found;
  }
  // The pid fallback covers a session id that no record carries yet, such as a new session of a
  // perch that already exists.
  auto claude = get_parent_pid();
  std::optional<PerchEntry> found;
  if (claude) found = self_perch_by_parent_pid(selves, *claude);
  if (!found) {
    // A miss drops this id from the cache, so no stale entry for it remains.
    forget_session(session_id);
    return std::nullopt;
  }
  // The record heals itself: the next lookup finds it by the session id.
  if (patch_session_id_at(found->path, session_id)) {
    // Record and cache are updated only after the patch succeeds; on failure the perch is still
    // returned and will be found by pid again next time.
    found->info.session_id = std::string(session_id);
    remember_session(session_id, *found);
  }
  return found;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
  auto found = resolve_session_perch(session_id);
  if (!found) return std::nullopt;
  return found->id;
}

Result<void> patch_session_id(std::string_view perch_id, std::string_view session_id) {
  if (auto ok = check_perch_id(perch_id); !ok) return ok;
  return patch_session_id_at(perch_dir(perch_id), session_id);
}

Result<void> patch_session_id_at(const fs::path& perch, std::string_view session_id) {
  const fs::path path = info_file_at(perch);
  auto text = read_file_bytes(path);
  if (!text) return fail(fmt::format("cannot read {}", path_to_utf8(path)));
  // Only a record that reads whole is rewritten: a half-written one is left for its writer.
  if (auto record = InfoJson::from_json(*text); !record) return fail(record.error().message);
  auto value = parse_perch_record_json(*text);
  if (!value || !value->is_object()) return fail(fmt::format("{} is not a JSON object", path_to_utf8(path)));
  // operator[] creates `session_id` at the end when it is absent, so every other key stays in
  // place.
  Json& slot = (*value)["session_id"];
  if (slot.is_string() && slot.get_ref<const std::string&>() == session_id) return {};
  slot = std::string(session_id);
  return atomic_write_string_unique(path, to_compact_json(*value));
}

fs::path session_cache_path() { return zelkery_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing.
  fs::remove(session_cache_path(), ec);
}

}  // namespace common
