#include "common/git_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// Files larger than this are left to git: a reference list of a repository with many tags, say.
constexpr std::uintmax_t kMaxGitFileBytes = std::uintmax_t{4} << 20;

// A small regular file's content (links followed); nothing when it is anything else or unreadable.
std::optional<std::string> small_git_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxGitFileBytes) return std::nullopt;
  return read_file_bytes(file);
}

std::string_view git_line_trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view git_first_line(std::string_view s) { return s.substr(0, std::min(s.find('\n'), s.size())); }

// A path read from one of git's pointer files, relative to the folder that holds the file.
fs::path git_pointed_path(const fs::path& holder, std::string_view text) {
  fs::path p = path_from_utf8(text);
  return p.is_absolute() ? p : holder / p;
}

bool is_object_id_text(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A branch name that git itself would take as it stands; anything else is left to git.
bool plain_branch_name(std::string_view name) {
  if (name.empty() || name == "@" || name.back() == '/' || name.back() == '.' || !is_valid_utf8(name)) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

// Whether git would give the branch a longer short name because another reference answers to the
// short one first: a top-level file of that name, "refs/<name>" or the tag "<name>".
bool branch_shadowed(const GitFolders& folders, std::string_view branch) {
  const fs::path name = path_from_utf8(branch);
  for (const fs::path& candidate : {folders.git_dir / name, folders.common_dir / name, folders.git_dir / "refs" / name,
                                    folders.common_dir / "refs" / name, folders.common_dir / "refs" / "tags" / name}) {
    if (exists_no_follow(candidate)) return true;
  }
  const fs::path packed = folders.common_dir / "packed-refs";
  if (!exists_no_follow(packed)) return false;
  const auto text = small_git_file(packed);
  if (!text) return true;
  for (const std::string& ref : {" refs/" + std::string(branch), " refs/tags/" + std::string(branch)}) {
    for (std::size_t at = text->find(ref); at != std::string::npos; at = text->find(ref, at + 1)) {
      const std::size_t end = at + ref.size();
      if (end == text->size() || (*text)[end] == '\n' || (*text)[end] == '\r') return true;
    }
  }
  return false;
}

// ---- the configuration file ----

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lowered(a) == ascii_lowered(b); }

// A value as git reads it, from after its "=" to the end of its line: blanks around it dropped, runs
// of blanks inside it kept as spaces, quotes taken out, the escapes \\ \" \n \t \b, and a comment
// ("#", ";") outside quotes ending it. Nothing for what this reader does not take apart (a value
// continued on the next line, an unknown escape, an open quote).
std::optional<std::string> git_config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!quoted && (c == '#' || c == ';')) break;
    if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (!out.empty()) ++spaces;
      continue;
    }
    out.append(spaces, ' ');
    spaces = 0;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\') {
      if (++i == raw.size()) return std::nullopt;
      switch (raw[i]) {
        case '\\': case '"': out += raw[i]; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        default: return std::nullopt;
      }
      continue;
    }
    out += c;
  }
  if (quoted) return std::nullopt;
  return out;
}

// Whether the text holds any of the words (lower case), in any case.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = ascii_lowered(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Takes the next line off `rest` and gives it without its leading blanks.
std::string_view next_config_line(std::string_view& rest) {
  const std::size_t end = std::min(rest.find('\n'), rest.size());
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Where a configuration line stands: in the section [remote "origin"], in another one, or in one this
// reader does not take apart.
enum class ConfigSection { Origin, Other, Unknown };

// Reads a section header at the start of `line` ("[" already there); gives the section and leaves in
// `line` what follows the "]" (a key may follow on the same line).
ConfigSection config_section_header(std::string_view& line) {
  line.remove_prefix(1);
  std::size_t i = 0;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-' || line[i] == '.')) ++i;
  const std::string_view name = line.substr(0, i);
  if (i < line.size() && line[i] == ']') {
    line.remove_prefix(i + 1);
    // The old form [remote.origin] names the same remote.
    return ascii_lowered(name).starts_with("remote.") ? ConfigSection::Unknown : ConfigSection::Other;
  }
  if (name.find('.') != std::string_view::npos) return ConfigSection::Unknown;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] != '"') return ConfigSection::Unknown;
  std::string sub;
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    sub += line[i];
  }
  if (i + 1 >= line.size() || line[i + 1] != ']') return ConfigSection::Unknown;
  line.remove_prefix(i + 2);
  return ascii_iequals(name, "remote") && sub == "origin" ? ConfigSection::Origin : ConfigSection::Other;
}

// ---- configuration outside the repository ----

// Whether a variable git reads as a boolean is set to true. A value git would refuse counts as false,
// which only makes the reader look at one file more.
bool git_env_true(const char* name) {
  const auto value = platform::get_env(name);
  if (!value) return false;
  const std::string lower = ascii_lowered(*value);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  return !lower.empty() && std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         lower.find_first_not_of('0') != std::string::npos;
}

std::optional<fs::path> env_path(const char* name) {
  auto value = platform::get_env_nonempty(name);
  if (!value) return std::nullopt;
  return path_from_utf8(*value);
}

// The folders git may take for the user's home: HOME, and on Windows, where git finds a home of its
// own when HOME is unset, HOMEDRIVE with HOMEPATH and USERPROFILE as well.
std::vector<fs::path> home_folders() {
  std::vector<fs::path> homes;
  if (auto home = env_path("HOME")) homes.push_back(*home);
#ifdef _WIN32
  auto drive = platform::get_env_nonempty("HOMEDRIVE");
  auto path = platform::get_env_nonempty("HOMEPATH");
  if (drive && path) homes.push_back(path_from_utf8(*drive + *path));
  if (auto profile = env_path("USERPROFILE")) homes.push_back(*profile);
#endif
  return homes;
}

// The configuration files git reads besides the repository's own: the system's (GIT_CONFIG_SYSTEM,
// else the "etc" folder of the installation of the git on PATH and, on POSIX, /etc; on Windows also
// %PROGRAMDATA%\Git), unless GIT_CONFIG_NOSYSTEM says not to; and the user's (GIT_CONFIG_GLOBAL, else
// ~/.gitconfig and the XDG file). Where git's choice cannot be known without asking it, every
// candidate is listed: one too many only leaves the answer to git.
std::vector<fs::path> outer_config_files() {
  std::vector<fs::path> files;
  if (!git_env_true("GIT_CONFIG_NOSYSTEM")) {
    if (auto system = platform::get_env("GIT_CONFIG_SYSTEM")) {
      files.push_back(path_from_utf8(*system));
    } else {
#ifdef _WIN32
      if (auto data = env_path("PROGRAMDATA")) files.push_back(*data / "Git" / "config");
#else
      files.emplace_back("/etc/gitconfig");
#endif
      // <prefix>/bin/git reads <prefix>/etc/gitconfig; Git for Windows also keeps git.exe one folder
      // deeper (mingw64\bin) with the file at the top of the installation.
      if (auto git = platform::find_executable("git")) {
        const fs::path prefix = git->parent_path().parent_path();
        files.push_back(prefix / "etc" / "gitconfig");
#ifdef _WIN32
        files.push_back(prefix.parent_path() / "etc" / "gitconfig");
#endif
      }
    }
  }
  if (auto global = platform::get_env("GIT_CONFIG_GLOBAL")) {
    files.push_back(path_from_utf8(*global));
    return files;
  }
  const auto homes = home_folders();
  if (auto xdg = env_path("XDG_CONFIG_HOME")) {
    files.push_back(*xdg / "git" / "config");
  } else {
    for (const fs::path& home : homes) files.push_back(home / ".config" / "git" / "config");
  }
  for (const fs::path& home : homes) files.push_back(home / ".gitconfig");
  return files;
}

// Whether a configuration file outside the repository could change what git gives as the origin's
// URL: it rewrites URLs, includes other files, has a section of the origin remote (or one this reader
// does not take apart), or is there but cannot be read. A missing file and a device (the null device
// that GIT_CONFIG_GLOBAL=/dev/null names) say nothing.
bool outer_config_may_change_origin(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::character) return false;
  if (ec) return true;
  const auto text = small_git_file(file);
  if (!text) return true;
  if (mentions_any(*text, {"include", "insteadof"})) return true;
  for (std::string_view rest = *text; !rest.empty();) {
    std::string_view line = next_config_line(rest);
    if (line.starts_with('[') && config_section_header(line) != ConfigSection::Other) return true;
  }
  return false;
}

// Whether a configuration file outside the repository could change the origin's URL. Settings passed
// in the environment (GIT_CONFIG_COUNT, GIT_CONFIG_PARAMETERS) do not count: the origin query runs git
// with them cleared, as every store run does, so they never reach its answer either.
bool outside_configuration_may_change_origin() {
  const auto files = outer_config_files();
  return std::any_of(files.begin(), files.end(), outer_config_may_change_origin);
}

}  // namespace

std::optional<fs::path> checkout_of(const fs::path& dir) {
  std::error_code ec;
  const fs::path start = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  // Walked on the path's text, each parent a prefix of it, so that no level takes a path apart twice.
  const fs::path::string_type& text = start.native();
  const std::size_t root = start.root_path().native().size();
  const auto separator = [](fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; };
  std::size_t end = text.size();
  for (;;) {
    fs::path::string_type probe(text, 0, end);
    if (probe.empty() || !separator(probe.back())) probe += fs::path::preferred_separator;
    for (char c : std::string_view(".git")) probe += static_cast<fs::path::value_type>(c);
    if (exists_no_follow(fs::path(std::move(probe)))) return fs::path(text.substr(0, end));
    if (end <= root) return std::nullopt;
    while (end > root && separator(text[end - 1])) --end;
    while (end > root && !separator(text[end - 1])) --end;
    while (end > root && separator(text[end - 1])) --end;
  }
}

bool git_environment_redirects() {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"}) {
    if (platform::get_env(name)) return true;
  }
  return false;
}

std::optional<GitFolders> git_folders_of(const fs::path& checkout) {
  const fs::path dot_git = checkout / ".git";
  std::error_code ec;
  GitFolders folders;
  if (fs::is_directory(dot_git, ec)) {
    folders.git_dir = dot_git;
  } else {
    // A worktree's or a submodule's ".git" file: "gitdir: <path>".
    const auto text = small_git_file(dot_git);
    if (!text) return std::nullopt;
    std::string_view line = git_line_trimmed(git_first_line(*text));
    if (!line.starts_with("gitdir: ")) return std::nullopt;
    line.remove_prefix(8);
    if (line.empty()) return std::nullopt;
    folders.git_dir = git_pointed_path(checkout, line);
    if (!fs::is_directory(folders.git_dir, ec)) return std::nullopt;
  }
  folders.common_dir = folders.git_dir;
  if (exists_no_follow(folders.git_dir / "commondir")) {
    const auto text = small_git_file(folders.git_dir / "commondir");
    if (!text) return std::nullopt;
    const std::string_view line = git_line_trimmed(git_first_line(*text));
    if (line.empty()) return std::nullopt;
    folders.common_dir = git_pointed_path(folders.git_dir, line);
    if (!fs::is_directory(folders.common_dir, ec)) return std::nullopt;
  }
  return folders;
}

std::optional<std::string> head_branch_from_files(const GitFolders& folders) {
  const fs::path head = folders.git_dir / "HEAD";
  std::error_code ec;
  // A HEAD that is a link (as very old git made it) points at the branch's own file.
  if (fs::symlink_status(head, ec).type() != fs::file_type::regular) return std::nullopt;
  const auto text = small_git_file(head);
  if (!text) return std::nullopt;
  std::string_view line = git_line_trimmed(git_first_line(*text));
  if (!line.starts_with("ref:")) return is_object_id_text(line) ? std::optional<std::string>("") : std::nullopt;
  line.remove_prefix(4);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view kHeads = "refs/heads/";
  if (!line.starts_with(kHeads)) return std::nullopt;
  const std::string_view branch = line.substr(kHeads.size());
  // A repository that keeps its references in a table names ".invalid" here, which no branch can be.
  if (!plain_branch_name(branch) || branch_shadowed(folders, branch)) return std::nullopt;
  return std::string(branch);
}

std::optional<bool> index_has_unmerged_entries(const fs::path& index) {
  if (!exists_no_follow(index)) return false;
  const auto bytes = small_git_file(index);
  if (!bytes) return std::nullopt;
  const std::string_view data = *bytes;
  const auto byte_at = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])); };
  const auto u32_at = [&](std::size_t at) {
    return (byte_at(at) << 24) | (byte_at(at + 1) << 16) | (byte_at(at + 2) << 8) | byte_at(at + 3);
  };
  constexpr std::size_t kHeader = 12;
  if (data.size() < kHeader || !data.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = u32_at(4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = u32_at(8);
  // Ten 32-bit fields (times, device, inode, mode, ids, size), a SHA-1 object id, then 16 bits of flags.
  // A repository of SHA-256 ids shifts every field after the id: the name checks below then fail, and
  // the answer is left to git.
  constexpr std::size_t kFlagsAt = 40 + 20;
  constexpr std::size_t kNameAt = kFlagsAt + 2;
  constexpr std::uint32_t kNameLengthMask = 0x0fff;
  constexpr std::uint32_t kExtendedFlag = 0x4000;
  std::size_t at = kHeader;
  std::size_t previous_name = 0;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    const std::size_t start = at;
    if (data.size() < start + kNameAt) return std::nullopt;
    const std::uint32_t flags = (byte_at(start + kFlagsAt) << 8) | byte_at(start + kFlagsAt + 1);
    at = start + kNameAt;
    if ((flags & kExtendedFlag) != 0) {
      if (version < 3) return std::nullopt;
      at += 2;
    }
    std::size_t name_length = 0;
    if (version == 4) {
      // The name is the previous one less the bytes a variable-length number says, and then a suffix.
      std::uint64_t strip = 0;
      for (int read = 0;; ++read) {
        if (at >= data.size() || read == 8) return std::nullopt;
        const std::uint32_t b = byte_at(at++);
        strip = (strip << 7) | (b & 0x7f);
        if ((b & 0x80) == 0) break;
        ++strip;
      }
      const std::size_t end = data.find('\0', at);
      if (end == std::string_view::npos || strip > previous_name) return std::nullopt;
      name_length = previous_name - strip + (end - at);
      at = end + 1;
    } else {
      const std::size_t end = data.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      name_length = end - at;
      // The entry is padded with one to eight NUL bytes to a multiple of eight.
      const std::size_t padded = ((end - start) + 8) & ~std::size_t{7};
      if (data.size() < start + padded) return std::nullopt;
      for (std::size_t pad = end; pad < start + padded; ++pad) {
        if (data[pad] != '\0') return std::nullopt;
      }
      at = start + padded;
    }
    // A name of 0xfff bytes or more keeps only that in its flags.
    const std::size_t flagged = flags & kNameLengthMask;
    if (name_length == 0 || (flagged < kNameLengthMask ? name_length != flagged : name_length < flagged)) {
      return std::nullopt;
    }
    previous_name = name_length;
    if (((flags >> 12) & 3) != 0) return true;
  }
  return false;
}

OriginFromFiles origin_url_from_files(const GitFolders& folders) {
  const auto text = small_git_file(folders.common_dir / "config");
  if (!text) return {};
  // What another file or a rewrite could add to or change in the answer: left to git.
  if (mentions_any(*text, {"include", "insteadof", "worktreeconfig"})) return {};
  if (outside_configuration_may_change_origin()) return {};
  ConfigSection section = ConfigSection::Other;
  for (std::string_view rest = *text; !rest.empty();) {
    std::string_view line = next_config_line(rest);
    if (line.starts_with('[')) {
      section = config_section_header(line);
      if (section == ConfigSection::Unknown) return {};
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    }
    if (section != ConfigSection::Origin || line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-')) ++i;
    if (!ascii_iequals(line.substr(0, i), "url")) continue;
    line.remove_prefix(i);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('=')) return {};
    auto value = git_config_value(line.substr(1));
    if (!value || value->empty()) return {};
    return {true, std::move(*value)};
  }
  // Remotes may also be kept in the files of git's earliest days.
  for (const char* legacy : {"remotes", "branches"}) {
    if (exists_no_follow(folders.common_dir / legacy / "origin")) return {};
  }
  return {true, std::nullopt};
}

}  // namespace common
