#include "common/agent_ids.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace common::agent_ids {

namespace fs = std::filesystem;

namespace {

// A bump waits this long for another writer of the same registry before it gives up.
constexpr std::chrono::milliseconds kIdsLockWait{10000};

enum class FileState { Missing, Unreadable, NotUtf8, Malformed, Read };

struct Loaded {
  LiveAgentIds registry;
  FileState state = FileState::Missing;
  std::string detail;  // the parser's message for Malformed
};

// When the file was last written, in UTC; the epoch when that cannot be told.
std::string backfill_time(const fs::path& path) {
  auto modified = platform::modification_time(path);
  if (!modified) return iso_utc_at(0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
  return iso_utc_at(seconds < 0 ? 0 : seconds);
}

std::uint32_t version_of(const Json& top) {
  const Json* version = find_member(top, "version");
  if (version == nullptr) return 1;
  auto value = u32_value(*version);
  return value ? *value : 1;
}

std::optional<AgentEntry> entry_from(const Json& element, const std::string& backfill) {
  if (element.is_string()) return AgentEntry{element.get<std::string>(), backfill};
  if (!element.is_object()) return std::nullopt;
  const Json* id = find_member(element, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  const Json* active = find_member(element, "last_active");
  const bool has_time = active != nullptr && active->is_string() && !active->get_ref<const std::string&>().empty();
  return AgentEntry{id->get<std::string>(), has_time ? active->get<std::string>() : backfill};
}

Loaded load(const fs::path& path) {
  Loaded loaded;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    loaded.state = FileState::Unreadable;
    return loaded;
  }
  if (!fs::exists(status)) return loaded;
  auto text = fs::is_directory(status) ? std::nullopt : read_file_bytes(path);
  if (!text) {
    loaded.state = FileState::Unreadable;
    return loaded;
  }
  if (!is_valid_utf8(*text)) {
    loaded.state = FileState::NotUtf8;
    return loaded;
  }
  auto parsed = parse_registry(*text, backfill_time(path));
  if (!parsed) {
    loaded.state = FileState::Malformed;
    loaded.detail = parsed.error().message;
    return loaded;
  }
  loaded.registry = *std::move(parsed);
  loaded.state = FileState::Read;
  return loaded;
}

// A name for the kept copy that sorts by time and is valid on every file system (no colons).
fs::path bad_copy_path(const fs::path& path) {
  std::string stamp = current_iso_utc();
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  return fs::path(path).concat(".bad-" + stamp);
}

// Moves an unreadable registry out of the way so that the fresh one never overwrites its bytes.
// Says once on stderr what happened; false when the file could not be moved (the bump then stops).
bool keep_unreadable(const fs::path& path, const Loaded& loaded) {
  const fs::path kept = bad_copy_path(path);
  if (auto moved = platform::rename_no_replace(path, kept); !moved) {
    std::fprintf(stderr, "[agent_ids] cannot move unreadable registry %s aside to %s: %s — bump skipped\n",
                 path.string().c_str(), kept.string().c_str(), moved.error().message.c_str());
    return false;
  }
  if (loaded.state == FileState::Malformed) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — kept as %s, starting a fresh registry\n",
                 path.string().c_str(), loaded.detail.c_str(), kept.string().c_str());
  } else {
    std::fprintf(stderr, "[agent_ids] %s is not UTF-8 text — kept as %s, starting a fresh registry\n",
                 path.string().c_str(), kept.string().c_str());
  }
  return true;
}

fs::path lock_path_for(const fs::path& path) { return fs::path(path).concat(".lock"); }

Result<void> ensure_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  return {};
}

}  // namespace

Result<LiveAgentIds> parse_registry(std::string_view text, std::string_view backfill) {
  if (!is_valid_utf8(text)) return fail("not UTF-8 text");
  auto top = parse_json_strict(text);
  if (!top) return std::unexpected(top.error());
  LiveAgentIds registry;
  registry.version = version_of(*top);
  if (const Json* last_used = find_member(*top, "last_used"); last_used != nullptr && last_used->is_string()) {
    registry.last_used = last_used->get<std::string>();
  }
  const Json* ids = find_member(*top, "ids");
  if (ids == nullptr || !ids->is_array()) return registry;
  const std::string fill(backfill);
  for (const Json& element : *ids) {
    if (auto entry = entry_from(element, fill)) registry.ids.push_back(*std::move(entry));
  }
  return registry;
}

LiveAgentIds read_from(const fs::path& path) {
  Loaded loaded = load(path);
  if (loaded.state == FileState::Malformed) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — treating as empty\n", path.string().c_str(),
                 loaded.detail.c_str());
  }
  return std::move(loaded.registry);
}

std::string compose_registry(const LiveAgentIds& registry) {
  Json ids = Json::array();
  for (const auto& entry : registry.ids) {
    Json object = Json::object();
    object["id"] = entry.id;
    object["last_active"] = entry.last_active;
    ids.push_back(std::move(object));
  }
  Json top = Json::object();
  top["version"] = 2;
  top["ids"] = std::move(ids);
  top["last_used"] = registry.last_used;
  return to_pretty_json(top);
}

Result<void> write_to(const fs::path& path, const LiveAgentIds& registry) {
  if (auto parent = ensure_parent(path); !parent) return parent;
  return atomic_write_string_unique(path, compose_registry(registry));
}

void bump(const fs::path& path, std::string_view agent_id, BumpTrigger trigger) {
  if (!ensure_parent(path)) return;
  auto lock = platform::lock_file(lock_path_for(path), kIdsLockWait);
  if (!lock) {
    std::fprintf(stderr, "[agent_ids] registry %s is busy: %s — bump skipped\n", path.string().c_str(),
                 lock.error().message.c_str());
    return;
  }
  Loaded loaded = load(path);
  if (loaded.state == FileState::Unreadable) {
    std::fprintf(stderr, "[agent_ids] cannot read %s — left as it is, bump skipped\n", path.string().c_str());
    return;
  }
  if ((loaded.state == FileState::NotUtf8 || loaded.state == FileState::Malformed) && !keep_unreadable(path, loaded)) {
    return;
  }
  LiveAgentIds& registry = loaded.registry;
  const std::string now = current_iso_utc();
  bool found = false;
  for (auto& entry : registry.ids) {
    if (entry.id == agent_id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) registry.ids.push_back(AgentEntry{std::string(agent_id), now});
  if (trigger == BumpTrigger::Start || trigger == BumpTrigger::Revive) registry.last_used = std::string(agent_id);
  registry.version = 2;
  (void)write_to(path, registry);
}

std::string current_iso_utc() { return now_iso_utc(); }

std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace common::agent_ids
