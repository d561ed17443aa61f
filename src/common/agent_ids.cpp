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

// A time of the file as UTC text; times before 1970 give the epoch.
std::string backfill_time(platform::SystemTime modified) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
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

// Reads the registry `name` in its folder. Nothing at the name is the empty registry; anything there
// that is not a regular file (a symbolic link, which is never followed, a folder, a fifo) is unreadable.
Loaded load(const platform::Folder& folder, const fs::path& name) {
  Loaded loaded;
  auto file = platform::read_regular_file_in(folder, name);
  if (!file) {
    if (file.error().refusal != platform::RegularFileRefusal::Missing) loaded.state = FileState::Unreadable;
    return loaded;
  }
  if (!is_valid_utf8(file->bytes)) {
    loaded.state = FileState::NotUtf8;
    return loaded;
  }
  auto parsed = parse_registry(file->bytes, backfill_time(file->modified));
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
  fs::path copy = path;
  return copy += ".bad-" + stamp;
}

// Moves an unreadable registry out of the way, inside its folder, so that the fresh one never
// overwrites its bytes. Says once on stderr what happened; false when the file could not be moved (the
// bump then stops).
bool keep_unreadable(const platform::Folder& folder, const fs::path& path, const Loaded& loaded) {
  const fs::path kept = bad_copy_path(path);
  if (auto moved = platform::rename_no_replace_in(folder, path.filename(), kept.filename()); !moved) {
    std::fprintf(stderr, "[agent_ids] cannot move unreadable registry %s aside to %s: %s — bump skipped\n",
                 path_to_utf8(path).c_str(), path_to_utf8(kept).c_str(), moved.error().message.c_str());
    return false;
  }
  if (loaded.state == FileState::Malformed) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — kept as %s, starting a fresh registry\n",
                 path_to_utf8(path).c_str(), loaded.detail.c_str(), path_to_utf8(kept).c_str());
  } else {
    std::fprintf(stderr, "[agent_ids] %s is not UTF-8 text — kept as %s, starting a fresh registry\n",
                 path_to_utf8(path).c_str(), path_to_utf8(kept).c_str());
  }
  return true;
}

fs::path lock_path_for(const fs::path& path) {
  fs::path lock = path;
  return lock += ".lock";
}

// The registry's folder (the project's ".claude"), made when missing and opened as a real folder: one
// that is a symbolic link is refused, so that nothing is read, locked or written outside the project
// through it.
Result<platform::Folder> open_registry_folder(const fs::path& path, bool create) {
  const fs::path parent = path.parent_path();
  if (create) {
    if (auto made = platform::create_project_folders(parent); !made) return std::unexpected(made.error());
  }
  return platform::open_real_folder(parent);
}

Result<void> write_in(const platform::Folder& folder, const fs::path& path, const LiveAgentIds& registry) {
  return platform::replace_file_in(folder, path.filename(), compose_registry(registry));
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
  auto folder = open_registry_folder(path, false);
  if (!folder) return LiveAgentIds{};
  Loaded loaded = load(*folder, path.filename());
  if (loaded.state == FileState::Malformed) {
    std::fprintf(stderr, "[agent_ids] malformed JSON at %s: %s — treating as empty\n", path_to_utf8(path).c_str(),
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
  auto folder = open_registry_folder(path, true);
  if (!folder) return std::unexpected(folder.error());
  return write_in(*folder, path, registry);
}

void bump(const fs::path& path, std::string_view agent_id, BumpTrigger trigger) {
  auto folder = open_registry_folder(path, true);
  if (!folder) {
    std::fprintf(stderr, "[agent_ids] cannot use the folder of %s: %s — bump skipped\n", path_to_utf8(path).c_str(),
                 folder.error().message.c_str());
    return;
  }
  auto lock = platform::lock_file_in(*folder, lock_path_for(path).filename(), kIdsLockWait);
  if (!lock) {
    std::fprintf(stderr, "[agent_ids] cannot lock registry %s: %s — bump skipped\n", path_to_utf8(path).c_str(),
                 lock.error().message.c_str());
    return;
  }
  Loaded loaded = load(*folder, path.filename());
  if (loaded.state == FileState::Unreadable) {
    std::fprintf(stderr, "[agent_ids] cannot read %s — left as it is, bump skipped\n", path_to_utf8(path).c_str());
    return;
  }
  if ((loaded.state == FileState::NotUtf8 || loaded.state == FileState::Malformed) &&
      !keep_unreadable(*folder, path, loaded)) {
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
  (void)write_in(*folder, path, registry);
}

std::string current_iso_utc() { return now_iso_utc(); }

std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace common::agent_ids
