/*
 * Reads the provenance stamp from a fenced head block at the very start of a context text, and
 * strips that block off. find_head_block serves both: the text must open with exactly "---\n", the
 * block ends at the first "\n---\n", and a block over FRONTMATTER_MAX_LINES is not a head block.
 * parse_frontmatter_text then reads the block one line at a time as "key: value", and any bad line
 * rejects the whole stamp.
 */
#include "live/frontmatter.hpp"

#include <string>

#include "common/utf8.hpp"
#include "platform/fs.hpp"

namespace live {

namespace {

constexpr std::string_view kOpeningFence = "---\n";
constexpr std::string_view kClosingFence = "\n---\n";

struct HeadBlock {
  std::string_view lines;  // between the fences, without the closing fence's own line feed
  std::size_t end;         // offset of the first byte after the closing fence
};

// For "---\nmachine: a\n---\nbody", rest is "machine: a\n---\nbody", close is 10, the lines are
// "machine: a" and end is 4 + 10 + 5 = 19, the offset of "body".
std::optional<HeadBlock> find_head_block(std::string_view text) {
  if (!text.starts_with(kOpeningFence)) return std::nullopt;
  const std::string_view rest = text.substr(kOpeningFence.size());
  // An empty block "---\n---\n" has no "\n---\n" after its opening fence, so it gives no head
  // block.
  const std::size_t close = rest.find(kClosingFence);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view block = rest.substr(0, close);
  // Lines are counted as line feeds plus one, so a single line with no feed counts as 1 and blank
  // lines count too.
  std::size_t lines = 1;
  for (char c : block) lines += c == '\n' ? 1 : 0;
  if (lines > FRONTMATTER_MAX_LINES) return std::nullopt;
  return HeadBlock{block, kOpeningFence.size() + close + kClosingFence.size()};
}

// A key may hold only lower-case ASCII letters and underscores, and an empty key fails.
bool is_key(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return !key.empty();
}

// A value wrapped in double quotes loses them; "\\" and "\"" inside become one character each.
std::string unquote(std::string_view value) {
  // A value shorter than two bytes, or one that does not both open and close with a quote, is kept
  // exactly, quotes included.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash before any other character, or at the end, is kept as written, so the escape
    // pair "\n" stays two characters.
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) ++i;
    out += inner[i];
  }
  return out;
}

}  // namespace

std::optional<common::Stamp> parse_frontmatter_text(std::string_view text) {
  const auto head = find_head_block(text);
  if (!head) return std::nullopt;
  std::optional<std::string> machine, project, branch, head_sha, head_subject;
  std::string_view rest = head->lines;
  // The last line has no line feed, so `more` turns false on it and the loop reads it once and
  // stops.
  for (bool more = true; more;) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    more = eol != std::string_view::npos;
    if (more) rest.remove_prefix(eol + 1);
    if (line.empty()) continue;
    // The separator must be a colon followed by a space, so a line "machine:" with nothing after
    // it rejects the whole block.
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || !is_key(line.substr(0, colon))) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    std::string value = unquote(line.substr(colon + 2));
    if (key == "machine") {
      machine = std::move(value);
    } else if (key == "project") {
      project = std::move(value);
    } else if (key == "branch") {
      branch = std::move(value);
    } else if (key == "head_sha") {
      head_sha = std::move(value);
    } else if (key == "head_subject") {
      head_subject = std::move(value);
    }
  }
  // Branch, head sha and head subject may be missing; only machine and project are required.
  if (!machine || !project) return std::nullopt;
  return common::Stamp{std::move(*machine), std::move(*project), std::move(branch), std::move(head_sha),
                       std::move(head_subject)};
}

std::optional<common::Stamp> parse_yaml_frontmatter(const std::filesystem::path& path) {
  const auto text = platform::read_file(path);
  // An unreadable file or bytes that are not UTF-8 give no stamp before any parsing is tried.
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return parse_frontmatter_text(*text);
}

std::string_view strip_frontmatter(std::string_view text) {
  const auto head = find_head_block(text);
  // The returned view points into `text` and starts at the first byte after the closing fence.
  return head ? text.substr(head->end) : text;
}

}  // namespace live
