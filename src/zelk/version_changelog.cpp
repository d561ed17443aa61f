/*
 * Decides, at each Stop hook, whether the plugin was upgraded since the user last saw a version,
 * and if so builds the block that asks about the changelog. The last seen version lives in a small
 * JSON sentinel in the home. version_prompt compares it with the running version, moves it forward
 * before anything is shown, and reads CHANGELOG.md from the plugin root; parse_changelog and
 * sections_between then give the dates and the count of versions passed. build_block_reason fills
 * one of two instruction templates through substitute, and run_version_prompt prints the text as a
 * block reply on stdout. primer_offer and run_version_remind also write the same sentinel.
 */
#include "zelk/version_changelog.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/primer.hpp"

namespace zelk::version_changelog {

namespace {

namespace fs = std::filesystem;

// A leading kBom is dropped both from the whole changelog and from each heading line, so a file
// saved with it still parses.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSentinelName = "last-seen-version.json";
// Put into the block's changelog_path tag as written, with the variable left unexpanded.
constexpr std::string_view kChangelogRef = "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md";

// Its {question}, {date_suffix}, {old} and {new} are filled by substitute in build_block_reason.
// The <old_date>-style names are tag names of the block, not placeholders, and stay as they are.
constexpr std::string_view kResolvedInstructions =
    R"TXT(Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QEV plugin update.

Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "{question}"{date_suffix}.

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 section where {old} < version <= {new}, verbatim markdown. Preserve the original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / Reverted). OMIT any "### BTS" subsection entirely — those are behind-the-scenes notes the user does not want to see. If a version has only a "### BTS" subsection with no user-facing content, render the H2 header and date alone with a single line "(no user-facing changes this release)". Render in the order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do show.

  2. "Yes, highlights only" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 sections where {old} < version <= {new}. Draw ONLY from the "### Added", "### Changed", "### Fixed", "### Removed", "### Deprecated", "### Security", and "### Reverted" subsections. Do NOT draw from "### BTS" subsections — those are behind-the-scenes notes and must never appear in highlights. Pick the most impactful user-facing items across the range. Append exactly this pointer at the end: "See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail."

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: "Yes, full changelog" prints ALL interim H2 sections (not just the endpoints).

After completing the user's choice, return control to whatever the user was working on before this prompt.)TXT";

// Used when the changelog could not be read; only {old} and {new} are filled in here.
constexpr std::string_view kDegradedInstructions =
    R"TXT(Render an AskUserQuestion to confirm whether the user wants to acknowledge the QEV plugin update.

The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.

Before invoking AskUserQuestion, write one short pre-question line such as: "QEV plugin updated v{old} → v{new}. Detailed changelog not available right now."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: respond briefly that the changelog file is not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  2. "Yes, highlights only" — On selection: respond briefly that the changelog file is not available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

After completing the user's choice, return control to whatever the user was working on before this prompt.)TXT";

// Replaces every "{name}" in `text`; the values are inserted as they are, never searched again.
std::string substitute(std::string_view text, const std::vector<std::pair<std::string_view, std::string_view>>& vars) {
  std::string out;
  out.reserve(text.size() + 64);
  // At each '{' every name is tried in order, and a hit needs the name followed at once by '}'.
  // Unknown names and a lone '{' are copied as they stand: with old="1.2.0", "{old} {x}" becomes
  // "1.2.0 {x}".
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : vars) {
        if (text.substr(i + 1).starts_with(name) && text.substr(i + 1 + name.size()).starts_with('}')) {
          out += value;
          // Skips the name and both braces: for "{new}" that is 3 + 2 = 5 characters.
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

fs::path sentinel_path() { return common::qev_home() / kSentinelName; }

// The date of the first entry with exactly that version. The view points into `entries` and is
// valid only as long as it is.
std::optional<std::string_view> date_of(const std::vector<ChangelogEntry>& entries, VersionTriple version) {
  for (const auto& e : entries) {
    if (e.version == version) return std::string_view(e.date);
  }
  return std::nullopt;
}

}  // namespace

std::string current_version() {
#ifndef NDEBUG
  // Debug builds only: lets a test run as any version. The value is not checked here; callers
  // parse it.
  if (auto v = platform::get_env_nonempty("QEV_OVERRIDE_PKG_VERSION")) return *v;
#endif
  return std::string(common::program_version());
}

bool is_plain_semver(std::string_view text) {
  int parts = 0;
  size_t run = 0;
  for (char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (is_digit(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

std::optional<VersionTriple> parse_semver_tuple(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  // is_plain_semver guarantees exactly two dots, so k never passes 2 and every other character
  // below is a digit.
  std::uint32_t part[3] = {0, 0, 0};
  int k = 0;
  std::uint64_t value = 0;
  // Runs one step past the end so that the last part is stored like the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      part[k++] = static_cast<std::uint32_t>(value);
      value = 0;
      continue;
    }
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after each digit, so a part such as 4294967296 is rejected before the 64-bit
    // accumulator could overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return VersionTriple{part[0], part[1], part[2]};
}

std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view line) {
  if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = common::trim_end(line);  // Unicode white space, "\r" included
  if (!line.starts_with("## [")) return std::nullopt;
  line.remove_prefix(4);
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After trailing white space is gone, what follows the bracket must be " - " plus a
  // ten-character date: 3 + 10 = 13 characters.
  if (rest.size() != 13 || !rest.starts_with(" - ")) return std::nullopt;
  std::string_view date = rest.substr(3);
  for (size_t i = 0; i < date.size(); ++i) {
    // Checks only the shape YYYY-MM-DD: dashes at offsets 4 and 7 and digits everywhere else. The
    // values are not checked as a calendar date.
    bool ok = (i == 4 || i == 7) ? date[i] == '-' : is_digit(date[i]);
    if (!ok) return std::nullopt;
  }
  return std::pair{*version, std::string(date)};
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  // Only the text's first kBom is stripped here; parse_h2 strips one from each line it is given.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<ChangelogEntry> entries;
  std::vector<std::string_view> body;
  // Gives the lines gathered since the last heading to the newest entry. Lines before the first
  // heading have no entry and are never gathered.
  auto close_entry = [&] {
    if (entries.empty()) return;
    std::string joined;
    for (size_t i = 0; i < body.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += body[i];
    }
    entries.back().body = std::move(joined);
    body.clear();
  };
  size_t start = 0;
  // Splits on '\n'. A final newline adds no empty line, so a heading, then "a", then a newline
  // gives one entry with body "a".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // A '\r' is removed only from lines that end in a newline. A last unterminated line keeps it
    // in the body, although parse_h2 trims it for the heading check.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // A heading closes the open entry before it starts its own, so each body holds exactly the
    // lines between two headings.
    if (auto h = parse_h2(line)) {
      close_entry();
      entries.push_back(ChangelogEntry{h->first, std::move(h->second), {}});
    } else if (!entries.empty()) {
      body.push_back(line);
    }
  }
  close_entry();
  return entries;
}

std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, VersionTriple low,
                                                    VersionTriple high) {
  std::vector<const ChangelogEntry*> out;
  for (const auto& e : entries) {
    // low is exclusive and high inclusive. For entries 1.3.0, 1.2.1, 1.2.0 and 1.1.0, with low
    // 1.1.0 and high 1.3.0, the result is 1.2.0, 1.2.1 and 1.3.0: three steps.
    if (low < e.version && e.version <= high) out.push_back(&e);
  }
  // Stable, so duplicate headings for one version keep their file order. The pointers are valid
  // only while `entries` is unchanged.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->version < b->version; });
  return out;
}

std::optional<std::string> read_sentinel() {
  auto text = common::read_file_bytes(sentinel_path());
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad JSON. A discarded value is not an
  // object, so it reads as absent.
  auto doc = common::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& version = it->get_ref<const std::string&>();
  // A value that is not plain semver reads as absent, which lets version_prompt repair it.
  if (!is_plain_semver(version)) return std::nullopt;
  return version;
}

common::Result<void> write_sentinel(std::string_view version) {
  // The version is spliced into the JSON unescaped. Each caller in this file passes text that has
  // already passed is_plain_semver or parse_semver_tuple, so only digits and dots appear.
  return common::atomic_write_string(sentinel_path(), fmt::format(R"({{"version":"{}"}})", version));
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date, std::optional<std::string_view> new_date,
                               std::uint64_t step_count, bool changelog_resolved) {
  std::string_view od = old_date.value_or("");
  std::string_view nd = new_date.value_or("");
  // The tag says NOT_RESOLVED when the file could not be read, so the block itself shows which
  // template follows.
  std::string_view changelog_path = changelog_resolved ? kChangelogRef : std::string_view("NOT_RESOLVED");
  // For example, old 1.2.0, new 1.5.0 and step_count 3 give "QEV plugin updated v1.2.0 → v1.5.0 (3
  // versions). Print changelog?".
  std::string question =
      step_count == 1
          ? fmt::format("QEV plugin updated v{} → v{}. Print changelog?", old_version, new_version)
          : fmt::format("QEV plugin updated v{} → v{} ({} versions). Print changelog?", old_version, new_version,
                        step_count);
  // Release dates are shown only when both are known; one missing date drops them both.
  std::string date_suffix = !od.empty() && !nd.empty() ? fmt::format(" (released {} → released {})", od, nd) : "";
  std::string instructions =
      changelog_resolved
          ? substitute(kResolvedInstructions,
                       {{"question", question}, {"date_suffix", date_suffix}, {"old", old_version}, {"new", new_version}})
          : substitute(kDegradedInstructions, {{"old", old_version}, {"new", new_version}});
  // The tags carry the values unescaped, and a missing date leaves its tag empty.
  std::string out = "<qev-version-changelog>\n";
  out += fmt::format("  <old>{}</old>\n", old_version);
  out += fmt::format("  <new>{}</new>\n", new_version);
  out += fmt::format("  <old_date>{}</old_date>\n", od);
  out += fmt::format("  <new_date>{}</new_date>\n", nd);
  out += fmt::format("  <step_count>{}</step_count>\n", step_count);
  out += fmt::format("  <changelog_path>{}</changelog_path>\n", changelog_path);
  out += "  <instructions>\n";
  out += instructions;
  out += "\n  </instructions>\n</qev-version-changelog>";
  return out;
}

int run_version_remind(std::string_view old_version) {
  // A part too large for a version number would read as no version at all, and silence every notice.
  if (!parse_semver_tuple(old_version)) {
    std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
    return 1;
  }
  // Recording OLD as the last seen version makes the next Stop treat the running version as an
  // upgrade from OLD, so its notice is shown again.
  if (auto written = write_sentinel(old_version); !written) {
    fmt::print(stderr, "error: write sentinel: {}\n", written.error().message);
    return 1;
  }
  return 0;
}

std::optional<std::string> version_prompt() {
  const std::string current = current_version();
  auto current_triple = parse_semver_tuple(current);
  if (!current_triple) return std::nullopt;

  auto last_seen = read_sentinel();
  // read_sentinel gives nothing both for a missing file and for a damaged one; the existence check
  // below tells the two apart.
  if (!last_seen) {
    // A new installation's primer is for the start of an attended session: a Stop reply reads as a hook
    // problem there, and in print mode it would take the place of the answer.
    if (common::exists_no_follow(sentinel_path())) (void)write_sentinel(current);
    return std::nullopt;
  }
  auto old_triple = parse_semver_tuple(*last_seen);
  if (!old_triple) {
    // Plain semver with a part too large to compare, as only a hand could write it: repaired, like an
    // unreadable one, so that later versions are announced again.
    (void)write_sentinel(current);
    return std::nullopt;
  }
  // A current version that is equal or older, as after a downgrade, gives no notice and leaves the
  // sentinel as it is.
  if (*old_triple >= *current_triple) return std::nullopt;

  std::optional<std::string> changelog;
  // The changelog is read before the sentinel moves. Without CLAUDE_PLUGIN_ROOT, or without a
  // readable file, it stays empty and the degraded block is built.
  if (auto root = platform::get_env_nonempty("CLAUDE_PLUGIN_ROOT")) changelog = common::read_file_bytes(common::path_from_utf8(*root) / "CHANGELOG.md");
  // Moved before the block is returned, and a failed write gives no block at all: a notice that
  // could not be recorded would otherwise return at every Stop.
  if (!write_sentinel(current)) return std::nullopt;

  // Without the changelog there are no dates and no count, so the step count is 1.
  if (!changelog) return build_block_reason(*last_seen, current, std::nullopt, std::nullopt, 1, false);
  auto entries = parse_changelog(*changelog);
  // An upgrade is at least one step, even when the changelog lacks the versions in between.
  std::uint64_t steps = std::max<std::uint64_t>(1, sections_between(entries, *old_triple, *current_triple).size());
  // Dates come from the headings whose versions equal the old and new versions exactly. A version
  // with no heading gives an empty date and no date suffix.
  return build_block_reason(*last_seen, current, date_of(entries, *old_triple), date_of(entries, *current_triple),
                            steps, true);
}

std::optional<std::string> primer_offer() {
  const std::string current = current_version();
  // Any sentinel, readable or not, means this installation was seen before.
  if (!is_plain_semver(current) || common::exists_no_follow(sentinel_path())) return std::nullopt;
  // Written before it is offered: a primer that could not be recorded would be offered at every start.
  if (!write_sentinel(current)) return std::nullopt;
  return primer::build_primer_body();
}

int run_version_prompt() {
  try {
    // The sentinel lives in the home; a home that cannot be had would end the process, and a Stop hook
    // must never fail the session that runs it.
    if (!common::try_zelkery_dir()) return 0;
    auto reason = version_prompt();
    if (!reason) return 0;
    // Printed as one compact JSON line with decision "block" and the reason, flushed before the
    // hook returns.
    common::Json reply;
    reply["decision"] = "block";
    reply["reason"] = *reason;
    std::string line = common::to_compact_json(reply);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } catch (const std::exception&) {
    // The turn ends whatever happened here.
  }
  return 0;
}

}  // namespace zelk::version_changelog

namespace zelk {

// Entry of the `version-remind` command, passing its OLD argument through.
int run_version_remind(const cli::VersionRemindArgs& args) { return version_changelog::run_version_remind(args.old); }

// Entry of the Stop hook; its arguments are not used.
int run_hook_stop(const cli::HookStopArgs&) { return version_changelog::run_version_prompt(); }

}  // namespace zelk
