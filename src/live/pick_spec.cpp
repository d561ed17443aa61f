/*
 * Builds the JSON spec that drives the choice of an agent for a session, and prints it as one
 * compact line. Without a name, build_roster reads the live-agent id registry, drops ids that fail
 * the kept id rule, splits the rest by whether a session holds them, and sorts each part newest
 * first. choose_spec then picks a prompt-new, all-live, auto or pick spec from how many agents are
 * offline and live. With a name, resolve reports whether the name is valid, in the registry and
 * held by a session, and which other repositories its perches record. Repositories are compared by
 * canonical, lexically normalised paths.
 */
#include "live/pick_spec.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/self_record.hpp"
#include "zelk/dispatch.hpp"

namespace live {

namespace fs = std::filesystem;
using common::Json;

namespace {

// At most this many choices go into a spec's options array, while the body text lists them all.
constexpr std::size_t OPTIONS_SHOWN = 3;
// The repo prefix for starter ids is cut to this many bytes.
constexpr std::size_t PREFIX_MAX = 52;

constexpr std::string_view NEW_QUESTION = "No agents in this repo's history yet. Pick a starter or type your own.";
constexpr std::string_view PICK_QUESTION = "Which agent to launch?";
constexpr std::string_view ALL_LIVE_QUESTION =
    "All known agents in this repo are currently live. Fork one or type a fresh name in Other.";
constexpr std::string_view NEW_AGENT_LABEL = "New agent";
constexpr std::string_view NEW_AGENT_DESCRIPTION = "a fresh agent under a new id you give";

struct Roster {
  std::vector<Candidate> live;
  std::vector<Candidate> offline;
  std::int64_t now = 0;
  fs::path cwd;  // canonical
};

// This is empty when the current directory cannot be read, and is the path as given when it cannot
// be made canonical.
fs::path canonical_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  fs::path canonical = fs::canonical(cwd, ec);
  return ec ? cwd : canonical;
}

std::vector<common::agent_ids::AgentEntry> registry_entries() {
  return common::agent_ids::read_from(common::agent_ids::LIVE_AGENT_IDS_PATH).ids;
}

Json option(std::string label, std::string description) {
  Json o = Json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

// "- {label} — {description}"
std::string body_line(std::string_view label, std::string_view description) {
  return fmt::format("- {} \u2014 {}", label, description);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Roster build_roster() {
  Roster roster;
  // The time is clamped at 0 so that a clock set before the epoch gives no negative ages.
  roster.now = std::max<std::int64_t>(common::unix_now(), 0);
  roster.cwd = canonical_cwd();
  for (auto& entry : registry_entries()) {
    // Registry text may be edited by hand: an id that could leave the perch folder is never looked up
    // or offered.
    if (!common::validate_kept_agent_id(entry.id)) continue;
    // The candidate's epoch is the registry's last_active time converted to UNIX seconds.
    Candidate candidate{std::move(entry.id), common::agent_ids::iso_to_epoch(entry.last_active)};
    (wrapper::held_by_a_session(candidate.id) ? roster.live : roster.offline).push_back(std::move(candidate));
  }
  // Both lists are sorted newest first, with ties broken by id, so the options shown are the most
  // recently active agents.
  sort_candidates(roster.live);
  sort_candidates(roster.offline);
  return roster;
}

std::optional<std::string> cwd_prefix() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // A root directory has no filename, so it gives no prefix.
  if (ec || !cwd.has_filename()) return std::nullopt;
  std::string name = common::path_to_utf8(cwd.filename());
  if (!common::is_valid_utf8(name)) return std::nullopt;
  return starter_pool_repo_prefix(name);
}

Json prompt_new_spec() {
  const auto prefix = cwd_prefix();
  // Starter ids get the prefix and a hyphen when there is one: in a folder named "my.app" the
  // prefix is "myapp", so a starter "x" is offered as "myapp-x".
  auto label = [&](std::string_view id) { return prefix ? fmt::format("{}-{}", *prefix, id) : std::string(id); };
  Json options = Json::array();
  // The first OPTIONS_SHOWN starters become options, and the body lists the whole pool.
  for (std::size_t i = 0; i < OPTIONS_SHOWN; ++i) {
    options.push_back(option(label(STARTER_POOL[i].id), std::string(STARTER_POOL[i].description)));
  }
  std::vector<std::string> lines;
  for (const auto& starter : STARTER_POOL) lines.push_back(body_line(label(starter.id), starter.description));
  Json spec = Json::object();
  spec["kind"] = "prompt-new";
  spec["header"] = "Agent";
  spec["question"] = NEW_QUESTION;
  spec["options"] = std::move(options);
  // The doubled braces are fmt escapes and print as {1,64}.
  spec["body_addendum"] = fmt::format(
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
      "Full starter pool:\n{}\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{{1,64}}.)",
      join_lines(lines));
  return spec;
}

// This is used when exactly one agent is offline: the spec names it and asks nothing.
Json auto_spec(const Candidate& only) {
  Json spec = Json::object();
  spec["kind"] = "auto";
  spec["id"] = only.id;
  return spec;
}

Json pick_spec(const Roster& roster) {
  Json options = Json::array();
  std::vector<std::string> lines;
  for (const auto& candidate : roster.offline) {
    std::string age = common::relative_time(candidate.epoch, roster.now);
    // Every offline candidate is listed in the body, but only the first three also become options.
    if (options.size() < OPTIONS_SHOWN) options.push_back(option(candidate.id, age));
    lines.push_back(body_line(candidate.id, age));
  }
  Json spec = Json::object();
  spec["kind"] = "pick";
  spec["header"] = "Agent";
  spec["question"] = PICK_QUESTION;
  spec["options"] = std::move(options);
  spec["body_addendum"] =
      fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)", join_lines(lines));
  return spec;
}

// A missing record or a record with no cwd counts as this repo.
std::string_view repo_tag(const Candidate& candidate, const fs::path& cwd) {
  auto record = common::read_perch_record(common::perch_dir(candidate.id));
  if (!record || !record->cwd) return "this repo";
  return is_same_repo(common::path_from_utf8(*record->cwd), cwd) ? "this repo" : "other repo";
}

Json all_live_spec(const Roster& roster) {
  Json options = Json::array();
  // Only the three most recent live agents are offered, each as a fork.
  for (std::size_t i = 0; i < roster.live.size() && i < OPTIONS_SHOWN; ++i) {
    const Candidate& candidate = roster.live[i];
    options.push_back(option(fmt::format("Fork {}", candidate.id),
                             fmt::format("live ({}, {})", common::relative_time(candidate.epoch, roster.now),
                                         repo_tag(candidate, roster.cwd))));
  }
  // Claude Code's question tool refuses a question with fewer than two options; a fresh agent is the
  // other choice the question already names.
  if (options.size() < 2) options.push_back(option(std::string(NEW_AGENT_LABEL), std::string(NEW_AGENT_DESCRIPTION)));
  Json spec = Json::object();
  spec["kind"] = "all-live";
  spec["header"] = "Agent";
  spec["question"] = ALL_LIVE_QUESTION;
  spec["options"] = std::move(options);
  return spec;
}

Json choose_spec() {
  Roster roster = build_roster();
  // With no agents at all, the user is asked for a new one, and when all are live, forks are
  // offered. A single offline agent is taken automatically, and otherwise the user picks. Live
  // agents are left out once any agent is offline.
  if (roster.live.empty() && roster.offline.empty()) return prompt_new_spec();
  if (roster.offline.empty()) return all_live_spec(roster);
  if (roster.offline.size() == 1) return auto_spec(roster.offline.front());
  return pick_spec(roster);
}

Json resolve_spec(const std::string& name, std::optional<std::string> error, bool in_history, bool live,
                  const std::vector<std::string>& other_repos) {
  Json spec = Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // The error key is present only for an invalid name.
  if (error) spec["error"] = *std::move(error);
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  Json repos = Json::array();
  for (const auto& repo : other_repos) repos.push_back(repo);
  spec["other_repos"] = std::move(repos);
  return spec;
}

Json resolve(const std::string& name) {
  // An invalid name is reported with its flags false and no other repos, and nothing is looked up.
  if (auto valid = common::validate_kept_agent_id(name); !valid) {
    return resolve_spec(name, "invalid id: " + valid.error().message(), false, false, {});
  }
  const auto entries = registry_entries();
  const bool in_history =
      std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.id == name; });
  const fs::path cwd = canonical_cwd();
  bool live = false;
  std::vector<std::string> other_repos;
  auto add = [&](std::string repo) {
    if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end()) {
      other_repos.push_back(std::move(repo));
    }
  };
  for (const auto& perch : common::enumerate_perches()) {
    // Worker perches and perches recording another zelk id are skipped.
    if (common::is_worker_perch(perch.id) || perch.info.zelk_id != name) continue;
    // The name is live when any matching perch is held by a session.
    live = live || wrapper::held_by_a_session(perch.path, perch.info);
    if (!perch.info.cwd) {
      // A perch with no recorded cwd adds "<unknown>" only when the name is not in the registry
      // history.
      if (!in_history) add("<unknown>");
    } else if (!is_same_repo(common::path_from_utf8(*perch.info.cwd), cwd)) {
      // A perch in another repository adds that path's final component, and add keeps each repo
      // name only once.
      if (auto repo = final_name(common::path_from_utf8(*perch.info.cwd))) add(*std::move(repo));
    }
  }
  return resolve_spec(name, std::nullopt, in_history, live, other_repos);
}

// The path with trailing separators and a trailing "." gone, and ".." or "." inside resolved by name.
fs::path comparable(const fs::path& path) {
  // "/a/b/" stays "/a/b/" after normalising, with an empty filename, so parent_path gives "/a/b";
  // "/" has no relative path and is kept.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

void sort_candidates(std::vector<Candidate>& candidates) {
  // stable_sort with the id as tie-breaker keeps the order the same for equal epochs on every run.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.epoch != b.epoch) return a.epoch > b.epoch;
    return a.id < b.id;
  });
}

Json build_spec(const std::optional<std::string>& name) { return name ? resolve(*name) : choose_spec(); }

std::optional<std::string> starter_pool_repo_prefix(std::string_view base_name) {
  std::string kept;
  for (char c : base_name) {
    // Only ASCII letters, digits, '-' and '_' are kept. Every other byte is dropped, each byte of
    // a multi-byte character included, and nothing is added after 52 bytes.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (ok && kept.size() < PREFIX_MAX) kept += c;
  }
  // A name with no allowed byte gives no prefix.
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool is_same_repo(const fs::path& recorded, const fs::path& canonical_cwd) {
  // An empty path on either side never counts as the same repo.
  if (recorded.empty() || canonical_cwd.empty()) return false;
  std::error_code ec;
  // A recorded path that no longer resolves is compared as it was written.
  fs::path canonical = fs::canonical(recorded, ec);
  return comparable(ec ? recorded : canonical) == comparable(canonical_cwd);
}

std::optional<std::string> final_name(const fs::path& path) {
  std::optional<fs::path> last;
  // The components after the root are walked with empty and "." parts skipped, so "/x/y/." and
  // "/x/y/" both give "y".
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // A path that ends in "..", or has nothing after its root, has no final name.
  if (!last || *last == "..") return std::nullopt;
  return common::path_to_utf8(*last);
}

}  // namespace live

namespace zelk {

// One compact line, the form the SessionStart auto-pick shows as well.
int run_live_pick_spec(const cli::LivePickSpecArgs& args) {
  // With --resolve, the named agent is resolved; otherwise a choice spec is built from the
  // registry.
  const std::string line = common::to_compact_json(live::build_spec(args.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace zelk
