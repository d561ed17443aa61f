#include "common/repo_names.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/git.hpp"
#include "common/git_files.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The final name of a directory when it has one that is text; a root has none.
std::optional<std::string> final_name(const fs::path& dir) {
  std::string name = path_to_utf8(dir.filename());
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The repository name of the `origin` remote of the checkout at `checkout`, as the repository's
// configuration gives it, or as git reports it for `dir` when that cannot be read; or nothing.
std::optional<std::string> origin_name(const fs::path& dir, const fs::path& checkout) {
  if (!git_environment_redirects()) {
    if (auto folders = git_folders_of(checkout)) {
      if (auto origin = origin_url_from_files(*folders); origin.known) {
        if (!origin.url || !is_valid_utf8(*origin.url)) return std::nullopt;
        return parse_remote_basename(*origin.url);
      }
    }
  }
  auto url = run_git_with_timeout({"-C", path_to_utf8(dir), "remote", "get-url", "origin"}, std::nullopt,
                                  REMOTE_QUERY_TIMEOUT);
  // The runner decodes lossily: a replacement character means git's answer was not UTF-8.
  if (!url || url->find(REPLACEMENT_CHARACTER) != std::string::npos) return std::nullopt;
  return parse_remote_basename(*url);
}

}  // namespace

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  if (auto checkout = checkout_of(cwd)) {
    if (auto folder = final_name(*checkout)) {
      std::vector<std::string> names{*folder};
      if (auto remote = origin_name(cwd, *checkout); remote && *remote != names.front()) names.push_back(*remote);
      return names;
    }
  }
  if (auto own = final_name(cwd)) return {*own};
  return {};
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string_view name = url.substr(url.rfind('/') + 1);  // npos + 1 is 0: the whole text
  name = name.substr(name.rfind(':') + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  // The name becomes a folder and a branch of the tracked store: it must name exactly one of each.
  if (!check_perch_id(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace common
