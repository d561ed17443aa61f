#include "common/git.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// The well-formed UTF-8 character at `pos`: its code point and length; length 0 when the bytes there
// are not well-formed (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
  char32_t cp;
  std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {c, 1};
  std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return {0, 0};
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    if (d.len == 0) {
      out.append(REPLACEMENT);
      ++i;
    } else {
      out.append(s.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The length of the white-space character that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = decode_at(s, end - len);
    if (d.len == len) return is_white_space(d.cp) ? len : 0;
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = white_space_before(s, s.size())) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto d = decode_at(s, 0);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return trim_end(s);
}

// The text before the first line feed, without a carriage return right before it.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

std::string attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string to_string(const GitError& error) {
  switch (error.kind) {
    case GitErrorKind::SpawnFailed: return "git: spawn failed (binary missing?)";
    case GitErrorKind::TimedOut: return "git: timed out";
    case GitErrorKind::NonZeroExit: return fmt::format("git: nonzero exit: {}", trim(error.detail));
    case GitErrorKind::Io: return fmt::format("git: io error: {}", error.detail);
  }
  return "git: unknown error";
}

std::optional<std::uint64_t> parse_git_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_commit_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string cap_first_line(std::string_view text, std::size_t max_chars) {
  std::string line = lossy_utf8(trim(first_line(text)));
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < line.size(); ++count) {
    if (count == max_chars) return line.substr(0, pos) + std::string(ELLIPSIS);
    pos += decode_at(line, pos).len;
  }
  return line;
}

std::string cap_subject_72(std::string_view subject) { return cap_first_line(subject, 72); }

std::string trailer_value(std::string_view value) { return std::string(trim_end(first_line(value))); }

std::string yaml_quote(std::string_view value) {
  bool quote = value.find_first_of(":#\"") != std::string_view::npos ||
               (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Stamp::event_attrs() const {
  std::string out;
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format(" {}=\"{}\"", name, attr_escape(value));
  };
  add("machine", machine);
  add("project", project);
  if (branch) add("branch", *branch);
  if (head_sha) add("head_sha", *head_sha);
  if (head_subject) add("head_subject", *head_subject);
  return out;
}

std::string Stamp::commit_trailers(TrailerScope scope) const {
  std::string out = "Machine: " + trailer_value(machine);
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format("\n{}: {}", name, trailer_value(value));
  };
  if (scope == TrailerScope::Agent) add("Project", project);
  if (branch) add("Branch", *branch);
  if (head_sha) add("Head-SHA", *head_sha);
  if (head_subject) add("Head-Subject", *head_subject);
  return out;
}

std::string Stamp::yaml_frontmatter() const {
  std::string out = "---\n";
  auto add = [&](std::string_view name, std::string_view value) {
    out += fmt::format("{}: {}\n", name, yaml_quote(value));
  };
  add("machine", machine);
  add("project", project);
  if (branch) add("branch", *branch);
  if (head_sha) add("head_sha", *head_sha);
  if (head_subject) add("head_subject", *head_subject);
  out += "---\n";
  return out;
}

}  // namespace common
