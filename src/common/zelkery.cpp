#include "common/zelkery.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/fatal.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common {

namespace {

// A home folder that cannot be had: the fixed message and the system's reason.
struct DirFailure {
  std::string_view message;
  std::string reason;
};

// Why `dir` could not be made, naming it, and naming what stands in its way when a part of its path is
// something other than a folder (a QEV_HOME that names a file, say).
std::string dir_failure_reason(const fs::path& dir, const std::error_code& ec) {
  std::string reason = fmt::format("{}: {}", path_to_utf8(dir), ec.message());
  for (fs::path up = dir; up.has_relative_path() && up != up.parent_path(); up = up.parent_path()) {
    std::error_code look;
    const auto st = fs::status(up, look);
    if (!fs::exists(st)) continue;
    if (fs::is_directory(st)) break;
    reason += fmt::format(" ({} is a file, not a folder", path_to_utf8(up));
    const auto home = platform::get_env_nonempty("QEV_HOME");
    if (home && path_from_utf8(*home) == up) reason += "; point QEV_HOME at a folder";
    reason += ")";
    break;
  }
  return reason;
}

// Creates `dir` with its parents when nothing exists there.
std::expected<void, DirFailure> make_dir(const fs::path& dir, std::string_view failure_message) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::create_directories(dir, ec);
  // Another process may have created it in between: that is success too.
  std::error_code look;
  if (ec && !fs::is_directory(dir, look)) return std::unexpected(DirFailure{failure_message, dir_failure_reason(dir, ec)});
  return {};
}

// The same, where a failure ends the process.
void ensure_dir(const fs::path& dir, std::string_view failure_message) {
  if (auto made = make_dir(dir, failure_message); !made) fatal(made.error().message, made.error().reason);
}

// Creates a missing home, private to this user: it holds other agents' messages and memory.
std::expected<void, DirFailure> make_home(const fs::path& home, std::string_view failure_message) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(home, ec))) return {};
  fs::create_directories(home, ec);
  // Another process may have created it in between: that is success too.
  std::error_code look;
  if (ec && !fs::is_directory(home, look)) return std::unexpected(DirFailure{failure_message, dir_failure_reason(home, ec)});
  (void)platform::set_private_dir_mode(home);
  return {};
}

// What the program keeps directly in a home. A home named by QEV_HOME may be a folder that holds the
// user's other files too.
constexpr std::array<std::string_view, 7> kHomeEntries = {"zelkery", "psyches", "status", "pulses", "bin",
                                                          "suppressions", "last-seen-version.json"};
// The folders among them, whose owner and modes decide who can plant files in the home.
constexpr std::array<std::string_view, 6> kHomeFolders = {"zelkery", "psyches", "status",
                                                          "pulses",  "bin",     "suppressions"};
// The entries no other program or user would name so: in a folder named by QEV_HOME that the program
// did not make, only these are taken for its own (never a "bin" or "status" of the user's).
constexpr std::array<std::string_view, 5> kOwnNamedEntries = {"zelkery", "psyches", "pulses", "suppressions",
                                                              "last-seen-version.json"};

// Marks a home whose entries were tightened.
constexpr std::string_view kPrivateStamp = ".private-modes";

enum class HomeOrigin { Named, Default };

// Homes from before the program kept its files private may hold files and folders other users can
// read. They are tightened once, at the first open, and a stamp in the home says so. Everything the
// program makes is private from the start, so what is left loose is an old home's: the default home
// is the program's own folder (it is made private as a whole), while in a folder named by QEV_HOME
// only the entries with the program's own names are touched.
void tighten_once(const fs::path& home, HomeOrigin origin) {
  std::error_code ec;
  const fs::path stamp = home / kPrivateStamp;
  if (fs::exists(fs::symlink_status(stamp, ec)) || !fs::is_directory(fs::symlink_status(home, ec))) return;
  bool tightened = true;
  if (origin == HomeOrigin::Default) {
    tightened = platform::set_private_dir_mode(home).has_value();
    for (std::string_view entry : kHomeEntries) {
      tightened = platform::restrict_tree_to_owner(home / entry).has_value() && tightened;
    }
  } else {
    for (std::string_view entry : kOwnNamedEntries) {
      tightened = platform::restrict_tree_to_owner(home / entry).has_value() && tightened;
    }
  }
  // Left unstamped after a failure, so that the next process tries again.
  if (tightened) (void)platform::create_private_exclusive(stamp);
}

// Refuses one of the program's folders in the home when another user owns it or may write in it.
std::expected<void, DirFailure> vet_home_folder(const fs::path& home, std::string_view entry) {
  if (auto why = platform::unsafe_home_folder_reason(home / entry)) {
    return std::unexpected(DirFailure{
        "Refusing an unsafe home",
        fmt::format("{}: {}; only you may own and write to the home's folders", path_to_utf8(home / entry), *why)});
  }
  return {};
}

// Refuses a home in which another user could plant messages, records or links: the home itself and
// the program's folders in it must belong to this user, and no one else may write in them. A folder
// that is missing is no danger (it is made private when made).
std::expected<void, DirFailure> vet_home(const fs::path& home) {
  if (auto why = platform::unsafe_home_folder_reason(home)) {
    return std::unexpected(DirFailure{
        "Refusing an unsafe home",
        fmt::format("{}: {}; use a folder of your own that only you can write to", path_to_utf8(home), *why)});
  }
  for (std::string_view entry : kHomeFolders) {
    if (auto safe = vet_home_folder(home, entry); !safe) return safe;
  }
  return {};
}

std::atomic<bool> zelkery_hook_home_check{false};

// The checks a home gets once per process (a process resolves its home many times, nearly always the
// same one): the refusal of an unsafe home, then the one-time tightening of an old one. A home named
// anew (QEV_HOME changed) is checked anew. A hook, whose start is on every tool call, settles for one
// look at a home shut to everyone else and at the perch folder it reads: nothing else in such a home is
// within another user's reach, and the other folders' modes and the tightening are left to the next
// command that is no hook.
std::expected<void, DirFailure> vet_home_once(const fs::path& home, HomeOrigin origin) {
  static std::mutex mutex;
  static std::string vetted;
  static std::optional<DirFailure> refusal;
  std::string key = path_to_utf8(home);
  std::lock_guard lock(mutex);
  if (vetted.empty() || vetted != key) {
    vetted = std::move(key);
    refusal.reset();
    if (zelkery_hook_home_check.load(std::memory_order_relaxed) && platform::folder_shut_to_others(home)) {
      if (auto safe = vet_home_folder(home, "zelkery"); !safe) refusal = std::move(safe.error());
    } else if (auto safe = vet_home(home); !safe) {
      refusal = std::move(safe.error());
    } else {
      tighten_once(home, origin);
    }
  }
  if (refusal) return std::unexpected(*refusal);
  return {};
}

// The variables a home is found by where this program runs, for the message when none is set.
constexpr std::string_view kNoHomeMessage =
#ifdef _WIN32
    "LOCALAPPDATA or USERPROFILE must be set on Windows";
constexpr std::string_view kNoHomeReason = "no home directory variable is set";
#else
    "QEV_HOME, XDG_DATA_HOME or HOME must be set";
constexpr std::string_view kNoHomeReason = "none of them is set";
#endif

std::expected<fs::path, DirFailure> resolve_home() {
  if (auto home = platform::get_env_nonempty("QEV_HOME")) {
    fs::path p = path_from_utf8(*home);
    if (auto made = make_home(p, "Failed to create QEV_HOME directory"); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (auto safe = vet_home_once(p, HomeOrigin::Named); !safe) return std::unexpected(std::move(safe.error()));
    return p;
  }
  fs::path p;
  if (auto local = platform::get_env_nonempty("LOCALAPPDATA")) {
    p = path_from_utf8(*local) / "qev";
  } else if (auto profile = platform::get_env("USERPROFILE")) {
    p = path_from_utf8(*profile) / "AppData" / "Local" / "qev";
  } else if (auto xdg = platform::get_env_nonempty("XDG_DATA_HOME")) {
    p = path_from_utf8(*xdg) / "qev";
  } else if (auto home = platform::get_env_nonempty("HOME")) {
    p = path_from_utf8(*home) / ".local" / "share" / "qev";
  } else {
    return std::unexpected(DirFailure{kNoHomeMessage, std::string(kNoHomeReason)});
  }
  if (auto made = make_home(p, "Failed to create qev home directory"); !made) return std::unexpected(std::move(made.error()));
  if (auto safe = vet_home_once(p, HomeOrigin::Default); !safe) return std::unexpected(std::move(safe.error()));
  return p;
}

fs::path tracked_child(std::string_view a, std::string_view b = {}) {
  fs::path p = tracked_root() / path_from_utf8(a);
  if (!b.empty()) p /= path_from_utf8(b);
  return p;
}

}  // namespace

void use_hook_home_check() { zelkery_hook_home_check.store(true, std::memory_order_relaxed); }

fs::path qev_home() {
  auto home = resolve_home();
  if (!home) fatal(home.error().message, home.error().reason);
  return *home;
}

fs::path zelkery_dir() {
  fs::path p = qev_home() / "zelkery";
  ensure_dir(p, "Failed to create zelkery directory");
  return p;
}

Result<fs::path> try_zelkery_dir() {
  auto home = resolve_home();
  if (!home) return fail(fmt::format("{}: {}", home.error().message, home.error().reason));
  fs::path p = *home / "zelkery";
  if (auto made = make_dir(p, "Failed to create zelkery directory"); !made) {
    return fail(fmt::format("{}: {}", made.error().message, made.error().reason));
  }
  return p;
}

Result<fs::path> try_qev_home() {
  auto home = resolve_home();
  if (!home) return fail(fmt::format("{}: {}", home.error().message, home.error().reason));
  return *home;
}

Result<fs::path> try_tracked_root() {
  auto home = try_qev_home();
  if (!home) return home;
  fs::path p = *home / "psyches" / "tracked";
  if (auto made = make_dir(p, "Failed to create psyche directory"); !made) {
    return fail(fmt::format("{}: {}", made.error().message, made.error().reason));
  }
  return p;
}

fs::path tracked_root() {
  fs::path p = qev_home() / "psyches" / "tracked";
  ensure_dir(p, "Failed to create psyche directory");
  return p;
}

fs::path status_dir() {
  fs::path p = qev_home() / "status";
  ensure_dir(p, "Failed to create status directory");
  return p;
}

fs::path pulse_dir() {
  fs::path p = qev_home() / "pulses";
  ensure_dir(p, "Failed to create pulse directory");
  return p;
}

fs::path bin_dir() {
  fs::path p = qev_home() / "bin";
  ensure_dir(p, "Failed to create bin dir");
  return p;
}

fs::path seed_path() { return tracked_child("seed"); }
fs::path agent_worktree_path(std::string_view agent_id) { return tracked_child("agents", agent_id); }
fs::path tracked_agent_info_path(std::string_view agent_id) { return agent_worktree_path(agent_id) / "info.json"; }
fs::path project_worktree_path(std::string_view project) {
  return tracked_child("projects", project_store_name(project));
}
fs::path echo_input_path(std::int64_t epoch) { return tracked_child(fmt::format("echo-input-{}.jsonl", epoch)); }
std::string agent_branch_name(std::string_view agent_id) { return "a-" + std::string(agent_id); }
std::string project_branch_name(std::string_view project) { return "p-" + project_store_name(project); }

namespace {

bool is_store_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Longest name used as it stands: "p-", the name and git's ".lock" stay within a file name's 255 bytes.
constexpr std::size_t PLAIN_STORE_NAME_MAX = 200;
// How much of a derived name keeps the folder's own letters before its hash.
constexpr std::size_t DERIVED_STORE_NAME_PREFIX = 48;

// 64-bit FNV-1a: a stable fingerprint of the folder name's bytes, the same on every machine.
std::uint64_t store_name_fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string project_store_name(std::string_view project) {
  bool plain = !project.empty() && project.size() <= PLAIN_STORE_NAME_MAX && project.front() != '-';
  for (char c : project) plain = plain && is_store_name_char(c);
  if (plain) return std::string(project);
  std::string prefix;
  for (char c : project.substr(0, DERIVED_STORE_NAME_PREFIX)) prefix += is_store_name_char(c) ? c : '_';
  if (prefix.empty() || prefix.front() == '-') prefix.insert(prefix.begin(), '_');
  return fmt::format("{}-{:016x}", prefix, store_name_fingerprint(project));
}

std::optional<fs::path> claude_config_dir() {
  if (auto dir = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) return path_from_utf8(*dir);
  if (auto profile = platform::get_env_nonempty("USERPROFILE")) return path_from_utf8(*profile) / ".claude";
  if (auto home = platform::get_env_nonempty("HOME")) return path_from_utf8(*home) / ".claude";
  return std::nullopt;
}

fs::path claude_projects_root() {
  if (auto dir = claude_config_dir()) return *dir / "projects";
  fatal("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset", "no home directory variable is set");
}

TranscriptLookup find_self_transcript(std::string_view session_uuid, std::string_view self_id) {
  const fs::path root = claude_projects_root();
  const std::string file = std::string(session_uuid) + ".jsonl";
  std::vector<fs::path> candidates;
  if (auto info = read_perch_record(perch_dir(self_id)); info && info->cwd && !info->cwd->empty()) {
    candidates.push_back(root / encode_project_path(path_from_utf8(*info->cwd)) / file);
  }
  std::error_code ec;
  candidates.push_back(root / encode_project_path(fs::current_path(ec)) / file);
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) return {c, true};
  }
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (fs::is_regular_file(dir.path() / file, ec)) return {dir.path() / file, true};
  }
  return {candidates.front(), false};
}

std::string encode_project_path(const fs::path& path) {
  std::string text = to_lossy_utf8(path_to_utf8(path));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // One dash per non-ASCII character, not per byte.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    out.push_back('-');
    i += len;
  }
  return out;
}

std::string to_forward_slash(const fs::path& path) {
  std::string text = to_lossy_utf8(path_to_utf8(path));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

fs::path perch_dir(std::string_view id) { return zelkery_dir() / path_from_utf8(id); }
fs::path info_file(std::string_view id) { return info_file_at(perch_dir(id)); }
fs::path ready_file(std::string_view id) { return ready_file_at(perch_dir(id)); }
fs::path inbox_dir(std::string_view id) { return inbox_dir_at(perch_dir(id)); }
fs::path info_file_at(const fs::path& perch) { return perch / "info.json"; }
fs::path ready_file_at(const fs::path& perch) { return perch / "ready"; }
fs::path inbox_dir_at(const fs::path& perch) { return perch / "inbox"; }

fs::path nested_perch_dir(std::string_view parent_id, std::string_view child_id) {
  return perch_dir(parent_id) / "nested" / path_from_utf8(child_id);
}

std::vector<fs::path> perch_dirs_of(std::string_view id) {
  std::vector<fs::path> dirs{perch_dir(id)};
  constexpr std::string_view kPsyche = "-psyche";
  if (is_worker_perch(id)) {
    dirs.push_back(nested_perch_dir(id.substr(0, id.rfind("-w")), id));
  } else if (id.size() > kPsyche.size() && id.ends_with(kPsyche)) {
    dirs.push_back(nested_perch_dir(id.substr(0, id.size() - kPsyche.size()), id));
  }
  return dirs;
}

fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }

bool is_worker_perch(std::string_view id) {
  auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view number = id.substr(at + 2);
  if (number.empty()) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The last component, when the path sits directly in a folder named "nested".
std::optional<std::string> nested_leaf(const fs::path& path) {
  fs::path trimmed = path.has_filename() ? path : path.parent_path();
  if (!trimmed.has_filename() || !trimmed.has_parent_path()) return std::nullopt;
  if (trimmed.parent_path().filename() != "nested") return std::nullopt;
  std::string leaf = path_to_utf8(trimmed.filename());
  if (to_lossy_utf8(leaf) != leaf) return std::nullopt;
  return leaf;
}

}  // namespace

bool is_worker_perch_path(const fs::path& path) {
  auto leaf = nested_leaf(path);
  return leaf && is_worker_perch(*leaf);
}

bool is_psyche_perch_path(const fs::path& path) {
  auto leaf = nested_leaf(path);
  return leaf && leaf->size() >= 7 && leaf->ends_with("-psyche");
}

void write_commune_cursor(std::string_view id, PreciseTime at) {
  if (at.seconds < 0) at = {};
  (void)atomic_write_string_unique(last_commune_epoch_path(id), fmt::format("{}.{:09}", at.seconds, at.nanos));
}

namespace {

std::optional<std::int64_t> cursor_seconds(std::string_view digits) {
  const std::size_t digits_at = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (digits.size() == digits_at || digits.find_first_not_of("0123456789", digits_at) != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

PreciseTime read_commune_cursor(std::string_view id) {
  constexpr std::int32_t END_OF_SECOND = 999'999'999;
  const PreciseTime unread{0, END_OF_SECOND};
  auto text = read_file_bytes(last_commune_epoch_path(id));
  if (!text) return unread;
  const std::string_view trimmed = trim(*text);
  const std::size_t dot = trimmed.find('.');
  const auto seconds = cursor_seconds(trimmed.substr(0, dot));
  if (!seconds) return unread;
  if (dot == std::string_view::npos) return {*seconds, END_OF_SECOND};
  const std::string_view fraction = trimmed.substr(dot + 1);
  if (fraction.empty() || fraction.size() > 9 || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
    return unread;
  }
  std::int32_t nanos = 0;
  for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return {*seconds, nanos};
}

std::string generate_session_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ns < 0) fatal("System clock before UNIX epoch");
  return fmt::format("{}-{}", ns, platform::current_pid());
}

namespace {

// A C0 control (line feed, carriage return, escape ...), DEL, or a C1 control (U+0080 to U+009F, two
// bytes in UTF-8): any of them in an id could add or rewrite a line wherever the id is printed.
bool has_control_character(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(id[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<void> check_perch_id(std::string_view id) {
  if (id.empty()) return fail("invalid perch id: empty");
  if (id == "." || id == "..") return fail(fmt::format("invalid perch id: '{}'", id));
  if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return fail(fmt::format("invalid perch id {}: it may not contain '/', '\\', ':' or NUL", quoted_form(id)));
  }
  // The perch home keeps its own files (the listener registry, its lock) beside the perch folders.
  if (id.front() == '.') return fail(fmt::format("invalid perch id {}: it may not begin with '.'", quoted_form(id)));
  if (has_control_character(id)) {
    return fail(fmt::format("invalid perch id {}: it may not contain control characters", quoted_form(id)));
  }
  return {};
}

fs::path atomic_temp_path(const fs::path& path) {
  std::string name = path_to_utf8(path.filename());
  if (name.empty() || name == "." || name == ".." || to_lossy_utf8(name) != name) {
    return (name == "." || name == ".." || name.empty() ? path : path.parent_path()) / "epoch.tmp";
  }
  fs::path temp = path;
  return temp += ".tmp";
}

namespace {

std::atomic<std::uint64_t> unique_temp_counter{0};

Result<void> write_then_rename(const fs::path& tmp, const fs::path& path, std::string_view contents) {
  if (auto written = platform::write_file(tmp, contents); !written) return written;
  return platform::replace_file(tmp, path);
}

}  // namespace

Result<void> atomic_write_string(const fs::path& path, std::string_view contents) {
  return write_then_rename(atomic_temp_path(path), path, contents);
}

fs::path unique_atomic_temp_path(const fs::path& path) {
  fs::path shared = atomic_temp_path(path);
  fs::path unique = shared;
  return unique += fmt::format(".{}.{}", platform::current_pid(), ++unique_temp_counter);
}

Result<void> atomic_write_string_unique(const fs::path& path, std::string_view contents) {
  fs::path tmp = unique_atomic_temp_path(path);
  auto written = write_then_rename(tmp, path, contents);
  if (!written) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return written;
}

namespace {

// What a read of a record file gives: the content, or nothing.
std::optional<std::string> file_content_or_warn(std::expected<std::string, platform::RegularFileError> read) {
  if (read) return std::move(*read);
  // Something planted where a record belongs (a fifo, a device, a huge file) is skipped, and said once
  // per read; what is simply not there, or a folder, or a file that cannot be opened, reads as missing.
  const auto refusal = read.error().refusal;
  if (refusal == platform::RegularFileRefusal::NotRegular || refusal == platform::RegularFileRefusal::TooLarge) {
    std::fputs(fmt::format("WARNING: {}; skipped\n", read.error().message).c_str(), stderr);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> read_record_lines(const fs::path& path) {
  std::vector<std::string> lines;
  const auto text = read_file_bytes(path);
  if (!text) return lines;
  for (auto line : split_lines(*text)) {
    if (!trim(line).empty()) lines.emplace_back(trim(line));
  }
  return lines;
}

Result<void> write_record_lines(const fs::path& path, std::vector<std::string> lines, std::size_t kept) {
  if (lines.size() > kept) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kept));
  if (lines.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  return atomic_write_string(path, text);
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  return file_content_or_warn(platform::read_small_file(path, MAX_RECORD_BYTES));
}

namespace {

// "2026-05-20T08:00:00Z" -> "20260520T080000Z": the time in a file name, without the colons that
// some file systems refuse.
std::string file_name_time(std::string_view iso) {
  std::string out;
  for (char c : iso) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

std::optional<fs::path> set_aside_file(const fs::path& file, std::string_view now_iso) {
  std::string base = fmt::format("{}.bad-{}", path_to_utf8(file.filename()), file_name_time(now_iso));
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = file.parent_path() / path_from_utf8(n == 1 ? base : fmt::format("{}-{}", base, n));
    if (platform::rename_no_replace(file, aside)) return aside;
    if (!exists_no_follow(aside)) break;  // the move failed for another reason than a taken name
  }
  return std::nullopt;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

namespace {

// Removes a file (or a link) and never a folder; a folder standing where a marker should be stays.
void remove_file_only(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return;
  fs::remove(path, ec);
}

bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

thread_local std::optional<std::uint64_t> g_remove_grace_override;

bool remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = path_to_utf8(path.filename());
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<fs::path> child_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !kind_ec) out.push_back(it->path());
  }
  return out;
}

namespace {

std::optional<InfoJson> parse_perch_record(const std::optional<std::string>& text) {
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto info = InfoJson::from_json(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

}  // namespace

std::optional<InfoJson> read_perch_record(const fs::path& perch) {
  return parse_perch_record(read_file_bytes(info_file_at(perch)));
}

void soft_stop_perch(const fs::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) remove_file_only(perch / marker);
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch), ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".msg") remove_file_only(it->path());
  }
}

bool is_perch_online(std::string_view id) { return is_perch_online_at(perch_dir(id)); }

namespace {

bool has_ready_file(const fs::path& perch) {
  return exists_no_follow(ready_file_at(perch));
}

bool holder_alive(const InfoJson& record) {
  auto pid = record.pid.as_number();
  if (!pid) return true;  // a text pid ("BUSY") holds the perch without a process to check
  return platform::is_process_alive(*pid);
}

}  // namespace

bool is_perch_online_at(const fs::path& perch) {
  if (!has_ready_file(perch)) return false;
  auto info = read_perch_record(perch);
  return info && holder_alive(*info);
}

bool is_perch_online_at(const fs::path& perch, const InfoJson& record) {
  return has_ready_file(perch) && holder_alive(record);
}

bool is_perch_online(const PerchEntry& entry) {
  if (entry.online) return *entry.online;
  return entry.ready && holder_alive(entry.info);
}

void set_remove_grace_override(std::optional<std::uint64_t> seconds) { g_remove_grace_override = seconds; }

bool safe_to_remove(const fs::path& perch) {
  if (exists_no_error(info_file_at(perch))) return true;
  const std::uint64_t grace = g_remove_grace_override.value_or(REMOVE_GRACE_SECS);
  auto modified = platform::modification_time(perch);
  if (!modified) return true;
  auto now = std::chrono::system_clock::now();
  if (*modified > now) return true;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count();
  return static_cast<std::uint64_t>(age) >= grace;
}

namespace {

// Whether the processes that records name are alive, each asked once per scan: a session's workers
// name the session's own process, so a listing would otherwise ask about one process many times.
class LivenessOnce {
 public:
  bool holder_alive(const InfoJson& record) {
    auto pid = record.pid.as_number();
    if (!pid) return common::holder_alive(record);
    {
      std::lock_guard lock(mutex_);
      if (auto known = known_.find(*pid); known != known_.end()) return known->second;
    }
    const bool alive = platform::is_process_alive(*pid);
    std::lock_guard lock(mutex_);
    known_.emplace(*pid, alive);
    return alive;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, bool> known_;
};

// What a scan needs besides the open folder: where it is, what it has learnt of the processes, and
// which perches its caller wants.
struct ScanContext {
  const platform::Folder& folder;
  const fs::path& root;
  PerchScan scan;
  LivenessOnce liveness;
  const PerchSieve& sieve;
  // With a sieve, the names of the folders directly in the zelkery: a nested perch of such a name hides
  // that flat perch whenever its record reads, so it is always read in full.
  std::unordered_set<std::string> flat_names;
};

bool sieved_out(const ScanContext& ctx, const std::string& leaf, bool nested, const std::optional<std::string>& text) {
  if (!ctx.sieve || !text || (nested && ctx.flat_names.contains(leaf))) return false;
  const auto glance = InfoJson::glance(*text);
  return glance && !ctx.sieve(leaf, *glance);
}

// One perch read from the open zelkery folder: its record, then whether "ready" stands beside it.
// `leaf` is the perch folder's own name.
std::optional<PerchEntry> scan_perch(ScanContext& ctx, const fs::path& relative, const std::string& leaf, bool nested) {
  const auto text = file_content_or_warn(platform::read_file_in(ctx.folder, relative / "info.json", MAX_RECORD_BYTES));
  if (sieved_out(ctx, leaf, nested, text)) return std::nullopt;
  auto info = parse_perch_record(text);
  if (!info) return std::nullopt;
  auto id = utf8_name(relative);
  if (!id) return std::nullopt;
  PerchEntry entry{std::move(*id), std::move(*info), ctx.root / relative,
                   platform::exists_in(ctx.folder, relative / "ready"), {}};
  // As is_perch_online judges an entry, with each process asked once.
  if (ctx.scan == PerchScan::WithOnline) entry.online = entry.ready && ctx.liveness.holder_alive(entry.info);
  return entry;
}

// What one folder directly in the zelkery holds: its own perch and those nested in it.
struct ScannedFolder {
  std::optional<PerchEntry> flat;
  std::vector<PerchEntry> nested;
};

ScannedFolder scan_folder(ScanContext& ctx, const fs::path& name) {
  ScannedFolder out;
  out.flat = scan_perch(ctx, name, path_to_utf8(name), false);
  // No separate check that "nested" is a folder: listing one that is missing simply gives nothing.
  const fs::path nested = name / "nested";
  for (const fs::path& child : platform::child_folders_in(ctx.folder, nested)) {
    if (auto entry = scan_perch(ctx, nested / child, path_to_utf8(child), true)) out.nested.push_back(std::move(*entry));
  }
  return out;
}

// Folders per thread below which a thread costs more to start than it saves.
constexpr std::size_t kFoldersPerThread = 128;
constexpr unsigned kMaxScanThreads = 4;

// Runs work(i) once for every i below `count`. A long listing spends nearly all its time waiting on
// small reads and probes of separate files, so a few threads share it; a short one stays on this
// thread. A thread that cannot be started leaves its share to the others.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const auto threads = std::min<std::size_t>({cores, kMaxScanThreads, count / kFoldersPerThread});
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

std::vector<PerchEntry> enumerate_perches(PerchScan scan, const PerchSieve& sieve) {
  std::vector<PerchEntry> entries;
  std::vector<bool> nested_flags;  // beside entries: whether the perch lies in a "nested" folder
  std::unordered_set<std::string> nested_ids;
  const fs::path root = zelkery_dir();
  // Every name below is looked up from the open folder: a walk of two or three components instead of
  // the whole path, several times per perch.
  auto folder = platform::open_folder(root);
  if (!folder) return entries;
  const std::vector<fs::path> names = platform::child_folders_in(*folder, {});
  std::vector<ScannedFolder> scanned(names.size());
  ScanContext ctx{*folder, root, scan, {}, sieve, {}};
  if (sieve) {
    for (const fs::path& name : names) ctx.flat_names.insert(path_to_utf8(name));
  }
  for_each_index(names.size(), [&](std::size_t i) { scanned[i] = scan_folder(ctx, names[i]); });
  std::size_t found = 0;
  for (const ScannedFolder& one : scanned) found += (one.flat ? 1 : 0) + one.nested.size();
  entries.reserve(found);
  nested_flags.reserve(found);
  for (ScannedFolder& one : scanned) {
    if (one.flat) {
      entries.push_back(std::move(*one.flat));
      nested_flags.push_back(false);
    }
    for (PerchEntry& entry : one.nested) {
      nested_ids.insert(entry.id);
      entries.push_back(std::move(entry));
      nested_flags.push_back(true);
    }
  }
  if (nested_ids.empty()) return entries;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!nested_flags[i] && nested_ids.contains(entries[i].id)) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return entries;
}

std::uint64_t sweep_own_orphaned_workers(std::string_view self_id) {
  if (!check_perch_id(self_id)) return 0;
  const std::string prefix = std::string(self_id) + "-w";
  std::uint64_t removed = 0;
  for (const fs::path& dir : child_dirs(perch_dir(self_id) / "nested")) {
    if (!is_worker_perch_path(dir)) continue;
    auto name = utf8_name(dir);
    if (!name || !name->starts_with(prefix)) continue;
    if (is_perch_online_at(dir) || !safe_to_remove(dir)) continue;
    if (remove_tree(dir)) ++removed;
  }
  for (const fs::path& dir : child_dirs(zelkery_dir())) {
    auto name = utf8_name(dir);
    if (!name || !name->starts_with(prefix) || !is_worker_perch(*name)) continue;
    if (is_perch_online(*name) || !safe_to_remove(dir)) continue;
    if (remove_tree(dir)) ++removed;
  }
  return removed;
}

}  // namespace common
